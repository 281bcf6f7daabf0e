// The SMM system table (SMST) and the SMM notification function type.
#ifndef KELVANE_PI_SMM_CIS_H_
#define KELVANE_PI_SMM_CIS_H_

#include <Uefi.h>

// The callback is handed the GUID, interface and handle of the installation, so it needs no lookup
// of its own.
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN)(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(IN CONST VOID *SystemTable, IN CONST EFI_GUID *Guid, IN VOID *Table, IN UINTN TableSize);
typedef EFI_STATUS (EFIAPI *EFI_SMM_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (EFIAPI *EFI_SMM_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol, IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
// A null Function cancels the registration named by *Registration.
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration);
// BufferSize is in bytes, not handles. It brings in the room at Buffer and takes back the size
// used or, with EFI_BUFFER_TOO_SMALL, the size needed; two handles take 16.
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol, IN VOID *SearchKey, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);

typedef struct {
  VOID *Read;
  VOID *Write;
} EFI_SMM_IO_ACCESS2;

// Two Read/Write pairs of untyped pointers, 4 * 8 = 32 bytes. They hold the place of the I/O
// services in the table; calling one needs a cast to its real function type.
typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;
static_assert (sizeof (EFI_SMM_CPU_IO2_PROTOCOL) == 32, "");

#define SMM_SMST_SIGNATURE  SIGNATURE_32 ('S', 'M', 'S', 'T')

// The firmware builds this table and callers reach its members by offset, so member order and size
// are a binary contract: inserting, removing or resizing one shifts the members behind it.
typedef struct {
  EFI_TABLE_HEADER                      Hdr;
  CHAR16                               *SmmFirmwareVendor;
  // Ends at 0x24; 4 bytes of padding follow, so that the next pointer starts at 0x28.
  UINT32                                SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2  SmmInstallConfigurationTable;
  // Embedded by value, not through a pointer: it fills 0x30 to 0x4F, which puts SmmAllocatePool at
  // 0x50.
  EFI_SMM_CPU_IO2_PROTOCOL              SmmIo;
  EFI_SMM_ALLOCATE_POOL                 SmmAllocatePool;
  EFI_SMM_FREE_POOL                     SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES                SmmAllocatePages;
  EFI_SMM_FREE_PAGES                    SmmFreePages;
  VOID                                 *SmmStartupThisAp;
  UINTN                                 CurrentlyExecutingCpu;
  UINTN                                 NumberOfCpus;
  // CpuSaveStateSize and CpuSaveState point to arrays indexed by CPU number, with NumberOfCpus
  // entries in each.
  UINTN                                *CpuSaveStateSize;
  VOID                                **CpuSaveState;
  // Counts the entries of SmmConfigurationTable and is the bound for a search through it.
  UINTN                                 NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE              *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE    SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE  SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL               SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY      SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE                 SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL               SmmLocateProtocol;
  VOID                                 *SmiManage;
  VOID                                 *SmiHandlerRegister;
  VOID                                 *SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;
// A shifted member stops the build here instead of sending a call through the wrong pointer. For
// example, SmmLocateProtocol is five pointers after SmmInstallProtocolInterface: 0xA8 + 5 * 8 =
// 0xD0.
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8, "");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "");
static_assert (sizeof (EFI_SMM_SYSTEM_TABLE2) == 0xF0, "");

#endif  // KELVANE_PI_SMM_CIS_H_
