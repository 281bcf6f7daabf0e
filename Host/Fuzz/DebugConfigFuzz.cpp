// The firmware's "DebugMessageConfig" reading (host build of the module): the
// mapping of any 23 bytes to a print level, and the load at start-up and on
// later messages from the variable (any size, or the variable service not
// ready yet) or from the GUID HOBs an earlier phase left: HOBs of any type and
// length, chained as their lengths say, ending in an end-of-list HOB.
#include "Fuzz/FuzzSupport.h"

#include <Guid/Guids.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Pi/PiHob.h>
#include <Protocol/DebugMask.h>
#include "../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kelvane::host;

namespace {

// Room the records may take after the hand-off HOB; the platform's list is larger.
constexpr size_t RecordSpace = 4096;

void WriteHobs (fuzz::FuzzInput &In, Platform &P)
{
  auto *Base = static_cast<uint8_t *> (P.HobList ());
  EFI_HOB_GENERIC_HEADER First;
  std::memcpy (&First, Base, sizeof (First));
  size_t Pos = First.HobLength;
  const size_t Limit = Pos + RecordSpace;
  for (unsigned N = In.Below (6); N > 0; N--) {
    uint8_t Shape = In.U8 ();
    EFI_HOB_GUID_TYPE Hob{};
    Hob.Header.HobType = (Shape & 0x80) != 0 ? In.U16 () : EFI_HOB_TYPE_GUID_EXTENSION;
    // Mostly a GUID HOB of 8 data bytes, the size a configuration HOB has.
    Hob.Header.HobLength = (Shape & 0x40) != 0 ? In.U16 () % 512 : sizeof (EFI_HOB_GUID_TYPE) + 8;
    Hob.Name = (Shape & 0x20) != 0 ? gFlashMapSkuRegionTypeGuid : gDebugMessageConfigGuid;
    if (Pos + sizeof (Hob) + 8 + 512 > Limit) {
      break;
    }
    std::memcpy (Base + Pos, &Hob, sizeof (Hob));
    std::vector<uint8_t> Data = In.Bytes (8);
    std::copy (Data.begin (), Data.end (), Base + Pos + sizeof (Hob));
    if (Hob.Header.HobLength == 0) {
      return;  // the chain stops here: the walk must too
    }
    Pos += Hob.Header.HobLength;
  }
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy (Base + Pos, &End, sizeof (End));
  EFI_PHYSICAL_ADDRESS EndAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS> (Base + Pos);
  std::memcpy (Base + OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &EndAddress, sizeof (EndAddress));
}

}  // namespace

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const uint8_t Flags = In.U8 ();
  std::vector<uint8_t> Config = In.Bytes (DEBUG_MESSAGE_CONFIG_SIZE);
  Config.resize (DEBUG_MESSAGE_CONFIG_SIZE, 0);

  Platform P;
  if ((Flags & 0x01) != 0) {
    P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, In.Bytes (In.Below (40)),
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);
  }
  P.SetVariableServiceAvailable ((Flags & 0x02) == 0);
  WriteHobs (In, P);

  fuzz::Attached Module (P);
  FW_CALL (DebugMessageConfigToMask, Config.data ());
  fuzz::Firmware::Get ().Construct ({"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                                     "HobLibConstructor", "DxeDebugPrintErrorLevelLibConstructor"});
  for (unsigned Step = 0; Step < 8 && !In.Empty (); Step++) {
    uint8_t Op = In.U8 ();
    if ((Op & 1) != 0) {
      P.SetVariableServiceAvailable ((Op & 2) != 0);
    }
    FW_CALL (GetDebugPrintErrorLevel);
    auto *Mask = static_cast<EFI_DEBUG_MASK_PROTOCOL *> (P.HandleInterface (Module.ImageHandle (), gEfiDebugMaskProtocolGuid));
    if (Mask != nullptr && (Op & 4) != 0) {
      UINTN Value = 0;
      Platform::ModuleScope Scope (P, Module.ImageHandle ());
      Mask->GetDebugMask (Mask, &Value);
      Mask->SetDebugMask (Mask, (Op & 8) != 0 ? In.U32 () : Value);
    }
  }
  return 0;
}
