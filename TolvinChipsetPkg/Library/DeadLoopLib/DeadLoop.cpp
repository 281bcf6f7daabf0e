// The dead loop that a failed assertion can end in, and the locator that
// first says where it was entered from: the caller's address, the loaded
// image that holds it (found by scanning down for its "MZ" header), the
// image's name from its CodeView debug path, its base and the offset.
//
// Every header field is read byte-wise: images are not trusted to be aligned.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DeadLoopLib.h>
#include <Library/DebugLib.h>
#include <Guid/ModuleInfo.h>
#include <IndustryStandard/PeImage.h>

KELVANE_EXTERN_C_BEGIN

volatile UINTN *volatile mCpuDeadLoopIndex = nullptr;

KELVANE_EXTERN_C_END

namespace {

// Offsets from the "PE\0\0" signature.
constexpr UINTN PeMachineOffset        = 0x04;
constexpr UINTN PeMagicOffset          = 0x18;
constexpr UINTN Pe32RvaCountOffset     = 0x74;
constexpr UINTN Pe32DebugDirOffset     = 0xA8;
constexpr UINTN Pe32PlusRvaCountOffset = 0x84;
constexpr UINTN Pe32PlusDebugDirOffset = 0xB8;
constexpr UINTN DosLfanewOffset        = 0x3C;
constexpr UINTN TeDebugDirOffset       = 0x20;
constexpr UINTN TeStrippedSizeOffset   = 0x06;

}  // namespace

UINT16
EFIAPI
DeadLoopRead16 (
  IN UINTN Address
  )
{
  return ReadUnaligned16 (reinterpret_cast<CONST UINT16 *>(Address));
}

UINT32
EFIAPI
DeadLoopRead32 (
  IN UINTN Address
  )
{
  return ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(Address));
}

// The path stands behind each CodeView signature's fixed header. TE images
// keep their RVAs relative to the unstripped image: the adjustment is the TE
// header's size minus the bytes the image tool stripped.
VOID *
EFIAPI
PeCoffLoaderGetPdbPointer (
  IN VOID *Pe32Data
  )
{
  if (Pe32Data == NULL) {
    ASSERT (Pe32Data != NULL);
    return NULL;
  }

  UINTN Image  = reinterpret_cast<UINTN>(Pe32Data);
  UINTN Header = Image;
  if (DeadLoopRead16 (Image) == EFI_IMAGE_DOS_SIGNATURE) {
    Header = Image + (DeadLoopRead32 (Image + DosLfanewOffset) & 0xFFFF);
  }

  UINTN  Entries;
  UINTN  Adjustment;
  UINT32 DirectorySize;
  if (DeadLoopRead16 (Header) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    UINT32 VirtualAddress = DeadLoopRead32 (Header + TeDebugDirOffset);
    DirectorySize = DeadLoopRead32 (Header + TeDebugDirOffset + 4);
    if (VirtualAddress == 0) {
      return NULL;
    }
    // May be negative: unsigned arithmetic wraps to the right address.
    Adjustment = sizeof (EFI_TE_IMAGE_HEADER) - static_cast<UINTN>(DeadLoopRead16 (Header + TeStrippedSizeOffset));
    Entries    = Header + VirtualAddress + Adjustment;
  } else if (DeadLoopRead32 (Header) == EFI_IMAGE_NT_SIGNATURE) {
    UINT16  Machine = DeadLoopRead16 (Header + PeMachineOffset);
    UINT16  Magic   = DeadLoopRead16 (Header + PeMagicOffset);
    BOOLEAN Pe32Plus;
    if (Machine == IMAGE_FILE_MACHINE_I386) {
      Pe32Plus = FALSE;
    } else if (Machine == IMAGE_FILE_MACHINE_X64 || Machine == IMAGE_FILE_MACHINE_IA64) {
      if (Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return NULL;
      }
      Pe32Plus = TRUE;
    } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      Pe32Plus = FALSE;
    } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      Pe32Plus = TRUE;
    } else {
      return NULL;
    }

    UINT32 RvaCount = DeadLoopRead32 (Header + (Pe32Plus ? Pe32PlusRvaCountOffset : Pe32RvaCountOffset));
    if (RvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
      return NULL;
    }
    UINTN Directory = Header + (Pe32Plus ? Pe32PlusDebugDirOffset : Pe32DebugDirOffset);
    DirectorySize = DeadLoopRead32 (Directory + 4);
    Entries       = Image + DeadLoopRead32 (Directory);
    Adjustment    = 0;
  } else {
    return NULL;
  }

  if (DirectorySize == 0) {
    return NULL;
  }

  for (UINTN Offset = 0; Offset < DirectorySize; Offset += sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    UINTN Entry = Entries + Offset;
    if (DeadLoopRead32 (Entry + OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) != EFI_IMAGE_DEBUG_TYPE_CODEVIEW ||
        DeadLoopRead32 (Entry + OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData)) == 0) {
      continue;
    }
    UINTN CodeView = Image + DeadLoopRead32 (Entry + OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA)) + Adjustment;
    switch (DeadLoopRead32 (CodeView)) {
      case CODEVIEW_SIGNATURE_NB10:
        return reinterpret_cast<VOID *>(CodeView + sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY));
      case CODEVIEW_SIGNATURE_RSDS:
        return reinterpret_cast<VOID *>(CodeView + sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY));
      case CODEVIEW_SIGNATURE_MTOC:
        return reinterpret_cast<VOID *>(CodeView + sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY));
      default:
        break;
    }
  }
  return NULL;
}

// The name begins after the last '\' or '/' among the path's first
// BufferSize - 10 characters; it is copied up to its first dot (its NUL
// counting as one), and "efi" goes behind the dot. The reserve keeps room
// for the suffix and its NUL.
EFI_STATUS
EFIAPI
GetModuleNameFromImage (
  IN  VOID  *Image,
  OUT CHAR8 *Buffer,
  IN  UINTN BufferSize
  )
{
  if (Image == NULL || Buffer == NULL || BufferSize <= DEAD_LOOP_NAME_RESERVE) {
    return EFI_INVALID_PARAMETER;
  }

  CONST CHAR8 *PdbPath = static_cast<CONST CHAR8 *>(PeCoffLoaderGetPdbPointer (Image));
  if (PdbPath == NULL) {
    return EFI_NOT_FOUND;
  }

  UINTN Limit = BufferSize - DEAD_LOOP_NAME_RESERVE;
  UINTN Start = 0;
  for (UINTN Index = 0; PdbPath[Index] != '\0' && Index < Limit; Index++) {
    if (PdbPath[Index] == '\\' || PdbPath[Index] == '/') {
      Start = Index + 1;
    }
  }

  CONST CHAR8 *Name = PdbPath + Start;
  UINTN NameSize = AsciiStrSize (Name);
  for (UINTN Index = 0; Index < NameSize && Index < Limit; Index++) {
    CHAR8 Character = Name[Index] == '\0' ? '.' : Name[Index];
    Buffer[Index] = Character;
    if (Character == '.') {
      Buffer[Index + 1] = 'e';
      Buffer[Index + 2] = 'f';
      Buffer[Index + 3] = 'i';
      Buffer[Index + 4] = '\0';
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID
EFIAPI
PrintCallerModule (
  IN UINTN Address
  )
{
  if (Address == 0) {
    return;
  }

  UINTN ImageBase = 0;
  UINTN Probe = Address & ~static_cast<UINTN>(DEAD_LOOP_SCAN_STEP - 1);
  for (UINTN Count = 0; Count < DEAD_LOOP_SCAN_PROBES && Probe != 0; Count++) {
    if (DeadLoopRead16 (Probe) == EFI_IMAGE_DOS_SIGNATURE) {
      ImageBase = Probe;
      break;
    }
    Probe -= DEAD_LOOP_SCAN_STEP;
  }

  if (ImageBase == 0) {
    DEBUG ((DEAD_LOOP_MESSAGE_LEVEL, "Cannot find Module base address...\n"));
    return;
  }

  CHAR8 Name[DEAD_LOOP_NAME_SIZE];
  ZeroMem (Name, sizeof (Name));
  if (!EFI_ERROR (GetModuleNameFromImage (reinterpret_cast<VOID *>(ImageBase), Name, sizeof (Name)))) {
    DEBUG ((DEAD_LOOP_MESSAGE_LEVEL, "Module[%a], 0x%x:0x%x\n", Name, ImageBase, Address - ImageBase));
  } else {
    DEBUG ((DEAD_LOOP_MESSAGE_LEVEL, "Module[%g], 0x%x:0x%x\n", &gEfiCallerIdGuid, ImageBase, Address - ImageBase));
  }
}

// Reports its caller, then spins until the loop variable, re-read from
// memory on every pass, becomes non-zero. Its address is published in
// mCpuDeadLoopIndex while it spins; a dead loop entered inside another
// (from an interrupt) publishes its own and restores the outer one.
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  UINTN CallerAddress = reinterpret_cast<UINTN>(__builtin_return_address (0));

  DEBUG ((DEAD_LOOP_MESSAGE_LEVEL, "CpuDeadLoop, Caller address: 0x%x\n", CallerAddress));
  PrintCallerModule (CallerAddress);

  volatile UINTN Index = 0;
  volatile UINTN *Outer = mCpuDeadLoopIndex;
  mCpuDeadLoopIndex = &Index;
  while (Index == 0) {
  }
  mCpuDeadLoopIndex = Outer;
}
