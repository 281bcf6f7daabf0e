// UEFI base types: status values, handles, events, TPLs, memory types.
#ifndef KELVANE_UEFI_BASE_TYPE_H_
#define KELVANE_UEFI_BASE_TYPE_H_

#include <Base.h>

typedef GUID           EFI_GUID;
// UEFI status values are the base library's return codes under another name, so a status passes
// between the two without conversion.
typedef RETURN_STATUS  EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed in place of the other.
typedef VOID          *EFI_HANDLE;
typedef VOID          *EFI_EVENT;
typedef UINTN          EFI_TPL;
typedef UINT64         EFI_LBA;
typedef UINT64         EFI_PHYSICAL_ADDRESS;
typedef UINT64         EFI_VIRTUAL_ADDRESS;

#define EFI_ERROR(StatusCode)  RETURN_ERROR (StatusCode)

#define EFI_SUCCESS               RETURN_SUCCESS
#define EFI_LOAD_ERROR            RETURN_LOAD_ERROR
#define EFI_INVALID_PARAMETER     RETURN_INVALID_PARAMETER
#define EFI_UNSUPPORTED           RETURN_UNSUPPORTED
#define EFI_BAD_BUFFER_SIZE       RETURN_BAD_BUFFER_SIZE
#define EFI_BUFFER_TOO_SMALL      RETURN_BUFFER_TOO_SMALL
#define EFI_NOT_READY             RETURN_NOT_READY
#define EFI_DEVICE_ERROR          RETURN_DEVICE_ERROR
#define EFI_WRITE_PROTECTED       RETURN_WRITE_PROTECTED
#define EFI_OUT_OF_RESOURCES      RETURN_OUT_OF_RESOURCES
#define EFI_VOLUME_CORRUPTED      RETURN_VOLUME_CORRUPTED
#define EFI_VOLUME_FULL           RETURN_VOLUME_FULL
#define EFI_NO_MEDIA              RETURN_NO_MEDIA
#define EFI_MEDIA_CHANGED         RETURN_MEDIA_CHANGED
#define EFI_NOT_FOUND             RETURN_NOT_FOUND
#define EFI_ACCESS_DENIED         RETURN_ACCESS_DENIED
#define EFI_NO_RESPONSE           RETURN_NO_RESPONSE
#define EFI_NO_MAPPING            RETURN_NO_MAPPING
#define EFI_TIMEOUT               RETURN_TIMEOUT
#define EFI_NOT_STARTED           RETURN_NOT_STARTED
#define EFI_ALREADY_STARTED       RETURN_ALREADY_STARTED
#define EFI_ABORTED               RETURN_ABORTED
#define EFI_ICMP_ERROR            RETURN_ICMP_ERROR
#define EFI_TFTP_ERROR            RETURN_TFTP_ERROR
#define EFI_PROTOCOL_ERROR        RETURN_PROTOCOL_ERROR
#define EFI_INCOMPATIBLE_VERSION  RETURN_INCOMPATIBLE_VERSION
#define EFI_SECURITY_VIOLATION    RETURN_SECURITY_VIOLATION
#define EFI_CRC_ERROR             RETURN_CRC_ERROR
#define EFI_END_OF_MEDIA          RETURN_END_OF_MEDIA
#define EFI_END_OF_FILE           RETURN_END_OF_FILE
#define EFI_INVALID_LANGUAGE      RETURN_INVALID_LANGUAGE
#define EFI_COMPROMISED_DATA      RETURN_COMPROMISED_DATA

// Warnings do not carry the error bit, so EFI_ERROR is false for them; code that cares about a
// truncated or stale result has to compare with the value itself.
#define EFI_WARN_UNKNOWN_GLYPH    RETURN_WARN_UNKNOWN_GLYPH
#define EFI_WARN_DELETE_FAILURE   RETURN_WARN_DELETE_FAILURE
#define EFI_WARN_WRITE_FAILURE    RETURN_WARN_WRITE_FAILURE
#define EFI_WARN_BUFFER_TOO_SMALL RETURN_WARN_BUFFER_TOO_SMALL
#define EFI_WARN_STALE_DATA       RETURN_WARN_STALE_DATA

// Returned by the variable service before it is ready. It has the error bit
// and bit 61 (the PI "OEM" range), so EFI_ERROR is true for it.
#define EFI_NOT_AVAILABLE_YET     ((EFI_STATUS) 0xA000000000000002ull)

// A higher number preempts a lower one: an event notification runs only once the current level is
// below its own, so code raised to TPL_NOTIFY holds back TPL_CALLBACK functions.
#define TPL_APPLICATION  4
#define TPL_CALLBACK     8
#define TPL_NOTIFY       16
#define TPL_HIGH_LEVEL   31

// The numbers are part of the binary interface with the firmware. Inserting or reordering an entry
// would make allocations ask for the wrong type of memory.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  // The two runtime types stay reserved for the firmware after ExitBootServices, while boot
  // services memory becomes free for the operating system.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // An upper bound, 16 here, and not a type that memory can have.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "enums are 32 bits in UEFI tables");
static_assert (EfiReservedMemoryType == 0 && EfiBootServicesData == 4 && EfiRuntimeServicesCode == 5 && EfiRuntimeServicesData == 6, "");

typedef struct {
  UINT16 Year;
  UINT8  Month;
  UINT8  Day;
  UINT8  Hour;
  UINT8  Minute;
  UINT8  Second;
  // Fills offset 7, so that Nanosecond falls on its natural 4-byte boundary at offset 8.
  UINT8  Pad1;
  UINT32 Nanosecond;
  INT16  TimeZone;
  UINT8  Daylight;
  UINT8  Pad2;
} EFI_TIME;
static_assert (sizeof (EFI_TIME) == 16, "");

#define EFI_PAGE_SIZE   0x1000
#define EFI_PAGE_MASK   0xFFF
#define EFI_PAGE_SHIFT  12
// Rounds up: 0x1000 bytes give 1 page, 0x1001 give 2 and 0 gives 0. Testing the remainder avoids
// the overflow that adding the mask first could cause. Size is evaluated twice, so it must have no
// side effects.
#define EFI_SIZE_TO_PAGES(Size)  (((Size) >> EFI_PAGE_SHIFT) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))
// The cast comes before the shift so that a 32-bit count is widened first: 0x100000 pages give
// 0x100000000 bytes instead of 0.
#define EFI_PAGES_TO_SIZE(Pages) ((UINTN)(Pages) << EFI_PAGE_SHIFT)

#endif  // KELVANE_UEFI_BASE_TYPE_H_
