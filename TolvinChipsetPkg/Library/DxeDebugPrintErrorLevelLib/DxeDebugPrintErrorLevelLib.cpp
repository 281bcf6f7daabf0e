// The current print level. It starts at the build default, is loaded once
// from the "DebugMessageConfig" variable or, while the variable service is
// not ready yet, from the GUID HOB an earlier phase left, and can be read and
// changed at any time through the EFI_DEBUG_MASK_PROTOCOL installed on the
// image handle.
//
// GetDebugPrintErrorLevel is called for every message that passes the call
// site, also from notifications at raised TPL; above TPL_CALLBACK it reads no
// variable and only answers the current mask. Two loads that race (a
// notification printing while a load is in progress) read the same data and
// store the same mask, so no lock is taken.
#include <PiDxe.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Guid/Guids.h>

KELVANE_EXTERN_C_BEGIN

// Set by the constructor; while null the level is the build default and no
// service is touched.
EFI_SYSTEM_TABLE *mDebugPrintErrorLevelSystemTable = nullptr;
UINT32           mDebugPrintErrorLevel = _PCD_VALUE_PcdDebugPrintErrorLevel;
// Set once the configuration gave a final answer; it is not consulted again.
BOOLEAN          mDebugPrintErrorLevelLoaded = FALSE;
EFI_EVENT        mDebugPrintErrorLevelExitBootServicesEvent = nullptr;
BOOLEAN          mDebugPrintErrorLevelBootServicesEnded = FALSE;

EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask
};

KELVANE_EXTERN_C_END

namespace {

constexpr CHAR16 DebugMessageConfigName[] = u"DebugMessageConfig";

// Presets 0 to 4; any higher preset silences everything.
constexpr UINT32 DebugMessageConfigPresets[] = {
  _PCD_VALUE_PcdDebugPrintErrorLevel,
  0x00000040u,  // informational
  0x80000000u,  // error
  0x00000002u,  // warning
  0xFFFFFFCFu,  // everything but 0x10 and 0x20
};

// The class bit of each switch byte, offsets 5 to 21: the message classes in
// ascending bit order with the error class last. Bit 27 cannot be chosen.
constexpr UINT32 DebugMessageConfigClasses[] = {
  0x00000001u, 0x00000002u, 0x00000004u, 0x00000008u, 0x00000040u, 0x00000080u,
  0x00000100u, 0x00000400u, 0x00001000u, 0x00004000u, 0x00010000u, 0x00020000u,
  0x00080000u, 0x00100000u, 0x00200000u, 0x00400000u, 0x80000000u,
};
static_assert (DEBUG_MESSAGE_CONFIG_FIRST_CLASS + ARRAY_SIZE (DebugMessageConfigClasses) == 22,
               "the class switches end at offset 21");

}  // namespace

UINT32
EFIAPI
DebugMessageConfigToMask (
  IN CONST UINT8 *Config
  )
{
  if (Config[DEBUG_MESSAGE_CONFIG_CUSTOM] == 0) {
    UINT8 Preset = Config[DEBUG_MESSAGE_CONFIG_PRESET];
    return Preset < ARRAY_SIZE (DebugMessageConfigPresets) ? DebugMessageConfigPresets[Preset] : 0;
  }

  UINT32 Mask = 0;
  for (UINTN Index = 0; Index < ARRAY_SIZE (DebugMessageConfigClasses); Index++) {
    if (Config[DEBUG_MESSAGE_CONFIG_FIRST_CLASS + Index] != 0) {
      Mask |= DebugMessageConfigClasses[Index];
    }
  }
  return Mask;
}

// Returns the current print level, loading the configuration first while it
// has not given a final answer:
//  - the variable read returns anything but EFI_NOT_AVAILABLE_YET: final. On
//    success (warnings included) the buffer is mapped to the new mask; on an
//    error (absent, larger than 23 bytes, unreadable) the mask stays;
//  - EFI_NOT_AVAILABLE_YET and a HOB with exactly 8 data bytes: final, the
//    HOB's first 4 bytes are the mask;
//  - EFI_NOT_AVAILABLE_YET and no such HOB: not final, the next call retries.
// Nothing is loaded above TPL_CALLBACK, nor once boot services have ended.
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  EFI_SYSTEM_TABLE *SystemTable = mDebugPrintErrorLevelSystemTable;
  if (SystemTable == nullptr) {
    return FixedPcdGet32 (PcdDebugPrintErrorLevel);
  }
  if (mDebugPrintErrorLevelLoaded || mDebugPrintErrorLevelBootServicesEnded) {
    return mDebugPrintErrorLevel;
  }

  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_TPL CurrentTpl = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  BootServices->RestoreTPL (CurrentTpl);
  if (CurrentTpl > TPL_CALLBACK) {
    return mDebugPrintErrorLevel;
  }

  // A shorter variable leaves the bytes behind its end as zero.
  UINT8 Config[DEBUG_MESSAGE_CONFIG_SIZE];
  ZeroMem (Config, sizeof (Config));
  UINTN DataSize = sizeof (Config);
  EFI_STATUS Status = SystemTable->RuntimeServices->GetVariable (
                        const_cast<CHAR16 *>(DebugMessageConfigName),
                        &gDebugMessageConfigGuid,
                        nullptr,
                        &DataSize,
                        Config
                        );

  if (Status == EFI_NOT_AVAILABLE_YET) {
    VOID *Hob = GetFirstGuidHob (&gDebugMessageConfigGuid);
    if (Hob == nullptr || GET_GUID_HOB_DATA_SIZE (Hob) != DEBUG_MESSAGE_CONFIG_HOB_DATA_SIZE) {
      return mDebugPrintErrorLevel;
    }
    mDebugPrintErrorLevelLoaded = TRUE;
    mDebugPrintErrorLevel = ReadUnaligned32 (static_cast<CONST UINT32 *>(GET_GUID_HOB_DATA (Hob)));
    return mDebugPrintErrorLevel;
  }

  mDebugPrintErrorLevelLoaded = TRUE;
  if (!EFI_ERROR (Status)) {
    mDebugPrintErrorLevel = DebugMessageConfigToMask (Config);
  }
  return mDebugPrintErrorLevel;
}

// Runs at exit boot services: from then on no load of the configuration is
// tried, since it would call boot services.
VOID
EFIAPI
DebugPrintErrorLevelExitBootServicesNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  mDebugPrintErrorLevelBootServicesEnded = TRUE;
}

// Start-up step 6. Installs the debug mask protocol on the image handle and,
// if that worked, arms the exit-boot-services notification; then tries the
// first load. Returns the event creation's status, or the installation's
// error when the installation failed (no event is created then).
EFI_STATUS
EFIAPI
DxeDebugPrintErrorLevelLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  mDebugPrintErrorLevelSystemTable = SystemTable;
  mDebugPrintErrorLevel = FixedPcdGet32 (PcdDebugPrintErrorLevel);

  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces (
                        &Handle,
                        &gEfiDebugMaskProtocolGuid,
                        &mDebugMaskProtocol,
                        NULL
                        );
  if (!EFI_ERROR (Status)) {
    Status = BootServices->CreateEventEx (
                             EVT_NOTIFY_SIGNAL,
                             TPL_CALLBACK,
                             DebugPrintErrorLevelExitBootServicesNotify,
                             nullptr,
                             &gEfiEventExitBootServicesGuid,
                             &mDebugPrintErrorLevelExitBootServicesEvent
                             );
  }

  GetDebugPrintErrorLevel ();
  return Status;
}

// Last of the tear-down. The current mask keeps its last value.
EFI_STATUS
EFIAPI
DxeDebugPrintErrorLevelLibDestructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  if (mDebugPrintErrorLevelExitBootServicesEvent != nullptr) {
    BootServices->CloseEvent (mDebugPrintErrorLevelExitBootServicesEvent);
    mDebugPrintErrorLevelExitBootServicesEvent = nullptr;
  }
  return BootServices->UninstallMultipleProtocolInterfaces (
                         ImageHandle,
                         &gEfiDebugMaskProtocolGuid,
                         &mDebugMaskProtocol,
                         NULL
                         );
}

// Does not load the configuration. Returns EFI_INVALID_PARAMETER for a null
// CurrentDebugMask, else EFI_SUCCESS.
EFI_STATUS
EFIAPI
GetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN OUT UINTN               *CurrentDebugMask
  )
{
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mDebugPrintErrorLevel;
  return EFI_SUCCESS;
}

// The low 32 bits become the current mask. A load still pending replaces it
// when it succeeds; the loaded flag is not touched. Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL *This,
  IN UINTN                   NewDebugMask
  )
{
  mDebugPrintErrorLevel = static_cast<UINT32>(NewDebugMask);
  return EFI_SUCCESS;
}
