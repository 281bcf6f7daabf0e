// A whole boot of the real image (KelvaneDxe.efi) on a board made from the
// input (root bridges with any descriptors, functions with any config
// bytes, chipset services, variables, HOBs, a flash map, any boot flow),
// with or without an S3 resume, and the reports kelvane-sim writes of it.
#include "Board/Import.h"
#include "Board/PciIds.h"
#include "Run/Report.h"
#include "Run/Simulation.h"
#include "Fuzz/FuzzSupport.h"

using namespace kelvane::host;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  SimulationOptions Options;
  Options.S3 = In.Bool ();
  Board B = fuzz::DecodeBoard (In);
  try {
    ValidateBoard (B, "fuzz");
  } catch (const BoardError &) {
    return 0;
  }

  SimulationResult R;
  try {
    R = RunSimulation (B, Options);
  } catch (const BoardError &) {
    return 0;
  }
  static const PciIds NoNames;
  FormatTextReport (R, NoNames);
  JsonReportText (R, NoNames);
  FormatLspciDump (R.FinalConfig);
  return 0;
}
