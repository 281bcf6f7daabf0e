/*
 * Looks up the HII protocols once at start-up and keeps them in globals. The lookups go through
 * gBS, so the boot services pointer has to be set before the constructor runs.
 */
#include <Uefi.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>

EFI_HII_STRING_PROTOCOL         *gHiiString = nullptr;
EFI_HII_DATABASE_PROTOCOL       *gHiiDatabase = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL           *gHiiFont = nullptr;
EFI_HII_IMAGE_PROTOCOL          *gHiiImage = nullptr;

// Start-up step 2. String, database and configuration routing are required
// (each failure asserted); font and image are optional on a platform.
EFI_STATUS
EFIAPI
UefiHiiServicesLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_STATUS Status;

  Status = gBS->LocateProtocol (&gEfiHiiStringProtocolGuid, NULL, (VOID **) &gHiiString);
  ASSERT_EFI_ERROR (Status);

  Status = gBS->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, NULL, (VOID **) &gHiiDatabase);
  ASSERT_EFI_ERROR (Status);

  Status = gBS->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, (VOID **) &gHiiConfigRouting);
  ASSERT_EFI_ERROR (Status);

  // The status is ignored for both optional protocols, so code using them must test the pointers
  // first.
  gBS->LocateProtocol (&gEfiHiiFontProtocolGuid, NULL, (VOID **) &gHiiFont);
  gBS->LocateProtocol (&gEfiHiiImageProtocolGuid, NULL, (VOID **) &gHiiImage);

  // Success is returned whatever the lookups gave, so this status does not tell which protocols
  // were found.
  return EFI_SUCCESS;
}
