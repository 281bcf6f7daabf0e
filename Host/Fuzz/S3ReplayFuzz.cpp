// The S3 resume path on a damaged saved boot script: the default board boots
// the real image, then before the resume the input overwrites bytes of the
// saved table (any offset, any bytes) and of the table base lock box. The
// resume either replays the table or refuses it with an error; the report
// names what came back and what did not.
#include "Board/DefaultBoard.h"
#include "Board/PciIds.h"
#include "Run/Report.h"
#include "Run/Simulation.h"
#include "Fuzz/FuzzSupport.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>

#include <vector>

using namespace kelvane::host;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  static const Board Default = DefaultBoard ();
  fuzz::FuzzInput In (Data, Size);
  struct Damage {
    bool                 Base;  // the table base lock box instead of the table
    uint64_t             Offset;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Damage> Damages;
  for (unsigned N = 0; N < 8 && !In.Empty (); N++) {
    uint8_t Shape = In.U8 ();
    Damage D;
    D.Base = (Shape & 0x80) != 0;
    D.Offset = (Shape & 0x40) != 0 ? In.U64 () : In.U16 ();
    D.Bytes = In.Bytes (1 + (Shape & 0x1F));
    Damages.push_back (std::move (D));
  }

  SimulationOptions Options;
  Options.S3 = true;
  Options.BeforeS3 = [&Damages] (SmmEnvironment &Smm) {
    for (const Damage &D : Damages) {
      Smm.AllowMemory (D.Bytes.data (), D.Bytes.size ());
      Smm.LockBoxes ().Update (D.Base ? gBootScriptTableBaseLockBoxGuid : gBootScriptDataLockBoxGuid, D.Offset,
                               reinterpret_cast<uintptr_t> (D.Bytes.data ()), D.Bytes.size ());
    }
  };
  SimulationResult R = RunSimulation (Default, Options);
  if (!R.S3.has_value ()) {
    fuzz::Fail ("the boot ran no S3 resume");
  }
  static const PciIds NoNames;
  FormatTextReport (R, NoNames);
  return 0;
}
