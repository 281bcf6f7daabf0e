// The SMM lock box service on a run of requests: parameter blocks of every
// command with any lengths, GUIDs, offsets and attributes, buffers in the
// caller's pages, in SMRAM, at 0 or anywhere; some through the communication
// protocol (any header GUID and MessageLength within the buffer), some
// straight to the handler; frees of the pages a lock box came from, and
// restores in place in between. The service answers each with a status,
// refuses SMRAM to these callers (none runs in SMM) and touches only mapped
// memory: the caller's pages reach past any offset and length drawn here.
#include "Fuzz/FuzzSupport.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Guid/SmmLockBox.h>

#include <cstring>
#include <vector>

using namespace kelvane::host;

namespace {

constexpr UINTN Pages = 4;
// An offset below Pages plus a length below 2 * Pages stays inside.
constexpr UINTN CallerPages = 3 * Pages;

EFI_GUID BoxGuid (fuzz::FuzzInput &In)
{
  EFI_GUID G = {0x5A6B7C8D, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
  G.Data4[7] = In.Below (4);  // a few lock boxes, so requests meet each other's
  return G;
}

// A buffer address: inside the caller's pages (most of the time), inside an
// SMRAM buffer, 0, or any value.
UINT64 Address (fuzz::FuzzInput &In, EFI_PHYSICAL_ADDRESS Caller, UINT64 Smram)
{
  uint8_t Kind = In.U8 ();
  switch (Kind & 3) {
    case 0:
    case 1:
      return Caller != 0 ? Caller + In.U16 () % (Pages * EFI_PAGE_SIZE) : 0;
    case 2:
      return (Kind & 4) != 0 ? Smram + In.U8 () : 0;
    default:
      return In.U64 ();
  }
}

UINT64 Length (fuzz::FuzzInput &In)
{
  return In.Bool () ? In.U16 () % (2 * Pages * EFI_PAGE_SIZE) : In.U64 ();
}

std::vector<uint8_t> Message (fuzz::FuzzInput &In, EFI_PHYSICAL_ADDRESS Caller, UINT64 Smram)
{
  static constexpr size_t Sizes[] = {0, sizeof (LOCK_BOX_PARAMETER_SAVE), sizeof (LOCK_BOX_PARAMETER_UPDATE),
                                     sizeof (LOCK_BOX_PARAMETER_RESTORE), sizeof (LOCK_BOX_PARAMETER_SET_ATTRIBUTES)};
  uint8_t Shape = In.U8 ();
  UINT32 Command = (Shape & 0x80) != 0 ? In.U32 () : Shape % 6;
  size_t Size = Command < std::size (Sizes) && Command != 0 ? Sizes[Command] : 16;
  if ((Shape & 0x40) != 0) {
    Size = In.Below (64);  // short, long or no block at all
  }
  std::vector<uint8_t> M (std::max<size_t> (Size, sizeof (LOCK_BOX_PARAMETER_UPDATE)), 0);
  LOCK_BOX_PARAMETER_HEADER H{Command, static_cast<UINT32> ((Shape & 0x20) != 0 ? In.U32 () : Size), LOCK_BOX_STATUS_UNANSWERED};
  std::memcpy (M.data (), &H, sizeof (H));
  EFI_GUID G = BoxGuid (In);
  std::memcpy (M.data () + 16, &G, sizeof (G));
  auto Put = [&M] (size_t Offset, UINT64 V) { std::memcpy (M.data () + Offset, &V, sizeof (V)); };
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:
    case LOCK_BOX_COMMAND_RESTORE:
      Put (32, Address (In, Caller, Smram));
      Put (40, Length (In));
      break;
    case LOCK_BOX_COMMAND_UPDATE:
      Put (32, Length (In));
      Put (40, Address (In, Caller, Smram));
      Put (48, Length (In));
      break;
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES:
      Put (32, In.Bool () ? In.Below (3) : In.U64 ());
      break;
    default:
      break;
  }
  M.resize (Size);
  return M;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  EFI_PHYSICAL_ADDRESS Caller = 0;
  if (P.BootServices ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, CallerPages, &Caller) != EFI_SUCCESS) {
    fuzz::Fail ("no pages for the caller");
  }
  VOID *Smram = nullptr;
  Smm.Smst ()->SmmAllocatePool (EfiRuntimeServicesData, 256, &Smram);

  for (unsigned Step = 0; Step < 32 && !In.Empty (); Step++) {
    uint8_t Op = In.U8 ();
    switch (Op % 5) {
      case 0:
      case 1: {
        std::vector<uint8_t> M = Message (In, Caller, reinterpret_cast<UINT64> (Smram));
        Smm.LockBoxes ().HandleMessage (M);
        break;
      }
      case 2: {  // through Communicate, the way the client sends it
        std::vector<uint8_t> M = Message (In, Caller, reinterpret_cast<UINT64> (Smram));
        const bool WithSize = (Op & 0x08) == 0;
        // Without CommSize the service trusts MessageLength up to its limit: the
        // buffer is that large, as a real communication buffer would be.
        std::vector<uint8_t> Comm (WithSize ? LOCK_BOX_COMMUNICATE_HEADER_SIZE + M.size () : LOCK_BOX_COMMUNICATE_HEADER_SIZE + (1u << 20), 0);
        EFI_GUID Handler = (Op & 0x10) == 0 ? gEfiSmmLockBoxCommunicationGuid : gDebugMessageConfigGuid;
        UINT64 MessageLength = (Op & 0x20) == 0 ? M.size () : In.U64 () % (Comm.size () + 16);
        std::memcpy (Comm.data (), &Handler, sizeof (Handler));
        std::memcpy (Comm.data () + 16, &MessageLength, sizeof (MessageLength));
        std::memcpy (Comm.data () + LOCK_BOX_COMMUNICATE_HEADER_SIZE, M.data (), M.size ());
        UINTN CommSize = (Op & 0x40) == 0 ? Comm.size () : In.U16 () % (Comm.size () + 1);
        Smm.Communication ()->Communicate (Smm.Communication (), Comm.data (), WithSize ? &CommSize : nullptr);
        break;
      }
      case 3:
        if (Caller != 0) {  // the caller's pages go away: lock boxes saved from them lose their home
          P.BootServices ()->FreePages (Caller, CallerPages);
          Caller = 0;
        }
        break;
      default: {
        std::vector<std::string> Errors;
        Smm.LockBoxes ().RestoreAllInPlace (Errors);
        break;
      }
    }
  }
  if (Smram != nullptr) {
    Smm.Smst ()->SmmFreePool (Smram);
  }
  return 0;
}
