// Readable names for statuses and GUIDs, for logs, reports and test output.
#include "Platform/Platform.h"

#include <Guid/Guids.h>
#include <Guid/ModuleInfo.h>
#include <Protocol/CpList.h>
#include <Protocol/DebugMask.h>
#include <Protocol/DxeChipsetServices.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/Hash.h>
#include <Protocol/Hii.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Pcd.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/StatusCode.h>
#include <Protocol/VrelRegistration.h>

#include <fmt/format.h>

#include <cstring>

namespace kelvane::host {

// Turns status codes and GUIDs into text and looks GUIDs up by name. Both directions for GUIDs
// walk the same constant table from the top, so a GUID and its name cannot drift apart. Equality
// here compares the 16 raw bytes, which is sound because the structure's 4, 2, 2 and 8 byte fields
// leave no padding between them. An unknown status or GUID still prints, as its number, while an
// unknown name yields null. Nothing here changes after start-up, and no call depends on an earlier
// one.
bool operator== (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0; }

// Searches a fixed table for an exact match on the full status value, so the error bit takes part
// in the comparison: a warning and an error that share a low number stay distinct.
std::string StatusName (EFI_STATUS Status)
{
  struct Entry {
    EFI_STATUS  Value;
    const char *Name;
  };
  // Static, so the table is set up once and not on every call. A code added here must pair a value
  // with its own spelling, since the text is returned as it stands.
  static const Entry Names[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
  };
  // A linear walk is enough for a table this short; if two entries had equal values, the earlier
  // one would win.
  for (const Entry &E : Names) {
    if (E.Value == Status) {
      return E.Name;
    }
  }
  // The width of 18 counts the 0x prefix, leaving 16 zero-padded digits for a 64-bit status. A
  // value of 0x7F, which has no entry, comes out as 0x000000000000007f.
  return fmt::format ("{:#018x}", Status);
}

// Writes the registry form in upper case with leading zeros kept, so equal GUIDs give equal text
// and the result is 36 characters long.
std::string GuidToString (const EFI_GUID &G)
{
  // The first three fields print as numbers and the last eight bytes in memory order, split two
  // and six. A Data1 of 0x1A gives 0000001A.
  return fmt::format ("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", G.Data1, G.Data2, G.Data3,
                      G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
}

// Every GUID the firmware headers define, by its name in code: the one table
// of names for logs, reports and board files.
const NamedGuid kGuidNames[] = {
    {&gEfiHobListGuid, "gEfiHobListGuid"},
    {&gEfiDxeServicesTableGuid, "gEfiDxeServicesTableGuid"},
    {&gEfiEventExitBootServicesGuid, "gEfiEventExitBootServicesGuid"},
    {&gEfiEventBeforeExitBootServicesGuid, "gEfiEventBeforeExitBootServicesGuid"},
    {&gTscFrequencyGuid, "gTscFrequencyGuid", true},
    {&gDebugMessageConfigGuid, "gDebugMessageConfigGuid", true},
    {&gMdeModulePkgTokenSpaceGuid, "gMdeModulePkgTokenSpaceGuid"},
    {&gFlashMapTokenSpaceGuid, "gFlashMapTokenSpaceGuid"},
    {&gFlashMapSkuRegionTypeGuid, "gFlashMapSkuRegionTypeGuid", true},
    {&gVariableRegionTypeGuid, "gVariableRegionTypeGuid", true},
    {&gBootScriptDataLockBoxGuid, "gBootScriptDataLockBoxGuid"},
    {&gBootScriptTableBaseLockBoxGuid, "gBootScriptTableBaseLockBoxGuid"},
    {&gBootScriptBootTimeLockBoxGuid, "gBootScriptBootTimeLockBoxGuid"},
    {&gBootScriptSmmPrivateDataLockBoxGuid, "gBootScriptSmmPrivateDataLockBoxGuid"},
    {&gEfiSmmLockBoxCommunicationGuid, "gEfiSmmLockBoxCommunicationGuid"},
    {&gEfiCallerIdGuid, "gEfiCallerIdGuid"},
    {&gCpListProtocolGuid, "gCpListProtocolGuid"},
    {&gEfiDebugMaskProtocolGuid, "gEfiDebugMaskProtocolGuid"},
    {&gDxeChipsetServicesProtocolGuid, "gDxeChipsetServicesProtocolGuid"},
    {&gEfiPciEnumerationCompleteProtocolGuid, "gEfiPciEnumerationCompleteProtocolGuid"},
    {&gEfiDxeSmmReadyToLockProtocolGuid, "gEfiDxeSmmReadyToLockProtocolGuid"},
    {&gEfiSmmReadyToLockProtocolGuid, "gEfiSmmReadyToLockProtocolGuid"},
    {&gSmmExitBootServicesProtocolGuid, "gSmmExitBootServicesProtocolGuid"},
    {&gSmmLegacyBootProtocolGuid, "gSmmLegacyBootProtocolGuid"},
    {&gEfiHashProtocolGuid, "gEfiHashProtocolGuid"},
    {&gEfiHashAlgorithmSha256Guid, "gEfiHashAlgorithmSha256Guid"},
    {&gEfiHiiStringProtocolGuid, "gEfiHiiStringProtocolGuid"},
    {&gEfiHiiDatabaseProtocolGuid, "gEfiHiiDatabaseProtocolGuid"},
    {&gEfiHiiConfigRoutingProtocolGuid, "gEfiHiiConfigRoutingProtocolGuid"},
    {&gEfiHiiFontProtocolGuid, "gEfiHiiFontProtocolGuid"},
    {&gEfiHiiImageProtocolGuid, "gEfiHiiImageProtocolGuid"},
    {&gEfiLoadedImageProtocolGuid, "gEfiLoadedImageProtocolGuid"},
    {&gEfiPcdProtocolGuid, "gEfiPcdProtocolGuid"},
    {&gGetPcdInfoProtocolGuid, "gGetPcdInfoProtocolGuid"},
    {&gEfiPciRootBridgeIoProtocolGuid, "gEfiPciRootBridgeIoProtocolGuid"},
    {&gEfiSmmBase2ProtocolGuid, "gEfiSmmBase2ProtocolGuid"},
    {&gEfiSmmCommunicationProtocolGuid, "gEfiSmmCommunicationProtocolGuid"},
    {&gEfiSmmVariableProtocolGuid, "gEfiSmmVariableProtocolGuid"},
    {&gEfiStatusCodeRuntimeProtocolGuid, "gEfiStatusCodeRuntimeProtocolGuid"},
    {&gEfiStatusCodeSpecificDataGuid, "gEfiStatusCodeSpecificDataGuid"},
    {&gEfiStatusCodeDataTypeDebugGuid, "gEfiStatusCodeDataTypeDebugGuid"},
    {&gVrelRegistrationProtocolGuid, "gVrelRegistrationProtocolGuid"},
};

// A view of the static table, not a copy: it stays valid for the life of the program, and its
// order is the order in which the lookups search.
std::span<const NamedGuid> GuidNames () { return kGuidNames; }

// Falls back on GuidToString for a GUID outside the table, so the result is usable in a message
// either way. That fallback text is not a name GuidByName can find.
std::string GuidName (const EFI_GUID &Guid)
{
  for (const NamedGuid &E : kGuidNames) {
    // Compares the GUIDs themselves through the operator above, not their addresses, so a caller's
    // own copy of a GUID is found too.
    if (*E.Guid == Guid) {
      return std::string (E.Name);
    }
  }
  return GuidToString (Guid);
}

// The reverse of GuidName. The match is exact and case-sensitive, and the registry form of a GUID
// is not parsed.
const EFI_GUID *GuidByName (std::string_view Name)
{
  for (const NamedGuid &E : kGuidNames) {
    if (E.Name == Name) {
      // Points at the GUID variable the table refers to, so the caller does not own it and must
      // not free it.
      return E.Guid;
    }
  }
  // Null means the name is not in the table; callers have to test for it before they dereference.
  return nullptr;
}

}  // namespace kelvane::host
