// A PE32+ header at the very start of the host module's code, so the host
// build looks to the dead-loop locator as the image does: its scan down from
// a return address in the module stops at this "MZ" instead of running off
// the shared object's first page, and the CodeView path names the module.
// The linker puts .text.unlikely input sections first in .text, below every
// function of the module. (An optimised build may put cold parts of
// functions there too, ahead of this header; the test build is not optimised.)
#include <Uefi.h>
#include <Guid/ModuleInfo.h>
#include <IndustryStandard/PeImage.h>

struct HOST_IMAGE_HEADER {
  EFI_IMAGE_DOS_HEADER                Dos;
  EFI_IMAGE_NT_HEADERS64              Nt;
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY     Debug;
  EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY CodeView;
  CHAR8                               Path[32];
};
static_assert (OFFSET_OF (HOST_IMAGE_HEADER, Nt) == sizeof (EFI_IMAGE_DOS_HEADER), "the PE header follows the DOS header");
static_assert (OFFSET_OF (HOST_IMAGE_HEADER, Debug) % 4 == 0, "");

KELVANE_EXTERN_C_BEGIN
extern const HOST_IMAGE_HEADER gKelvaneHostImageHeader;
KELVANE_EXTERN_C_END

namespace {

constexpr HOST_IMAGE_HEADER MakeHostImageHeader ()
{
  HOST_IMAGE_HEADER Header{};
  Header.Dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  Header.Dos.e_lfanew = OFFSET_OF (HOST_IMAGE_HEADER, Nt);
  Header.Nt.Signature = EFI_IMAGE_NT_SIGNATURE;
  Header.Nt.FileHeader.Machine = IMAGE_FILE_MACHINE_X64;
  Header.Nt.FileHeader.SizeOfOptionalHeader = sizeof (EFI_IMAGE_OPTIONAL_HEADER64);
  Header.Nt.OptionalHeader.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  Header.Nt.OptionalHeader.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  Header.Nt.OptionalHeader.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  Header.Nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress = OFFSET_OF (HOST_IMAGE_HEADER, Debug);
  Header.Nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].Size = sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  Header.Debug.Type = EFI_IMAGE_DEBUG_TYPE_CODEVIEW;
  Header.Debug.SizeOfData = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) + sizeof (Header.Path);
  Header.Debug.RVA = OFFSET_OF (HOST_IMAGE_HEADER, CodeView);
  Header.CodeView.Signature = CODEVIEW_SIGNATURE_RSDS;
  constexpr CHAR8 Path[] = KELVANE_MODULE_BASE_NAME ".so";
  static_assert (sizeof (Path) <= sizeof (Header.Path), "");
  for (UINTN Index = 0; Index < sizeof (Path); Index++) {
    Header.Path[Index] = Path[Index];
  }
  return Header;
}

}  // namespace

KELVANE_EXTERN_C_BEGIN

__attribute__ ((section (".text.unlikely.kelvane_image_header"), used, aligned (16)))
constexpr HOST_IMAGE_HEADER gKelvaneHostImageHeader = MakeHostImageHeader ();

KELVANE_EXTERN_C_END
