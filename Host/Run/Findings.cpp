#include "Run/Findings.h"

#include "Run/Simulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>

namespace kelvane::host {

namespace {

constexpr std::string_view kWalkers[] = {kDriverName, kSmmCopyName};
// The boot script library runs in SMM in the SMM library module, and in the
// SMM copy of the whole driver.
constexpr std::string_view kSmmLibrary[] = {kSmmLibraryName, kSmmCopyName};

constexpr std::string_view kInSmmAfterEntry =
    " called in SMM after the module's entry point (an SMM notification, SMI handler or Communicate dispatch), where "
    "SMM code has only the SMST; served";

// The boot script library's SMM notifications find the DXE SMM ready-to-lock
// protocol, and its lock box client the SMM communication protocol, through
// the boot services it captured.
bool LockBoxClientLocateInSmm (const Finding &F) {
  for (std::string_view Protocol : {"gEfiDxeSmmReadyToLockProtocolGuid", "gEfiSmmCommunicationProtocolGuid"})
    if (F.What == fmt::format ("{}: a boot service{}", Protocol, kInSmmAfterEntry)) return true;
  return false;
}

// Its lock box client sends each request through the DXE communication
// protocol.
bool LockBoxClientCommunicateInSmm (const Finding &F) {
  return F.What == fmt::format ("the DXE SMM communication protocol{}", kInSmmAfterEntry);
}

// The walk reads each device's class word (register 0x0a of function 0) on
// every bus from the root bridge's first bus to that bus plus one at least:
// on a root bridge of one bus the next bus is outside it and every read of it
// is refused.
bool PastOneBusRootBridge (const Finding &F) {
  static const std::regex Text (
      R"(address 0x([0-9a-f]+): bus 0x([0-9a-f]+) is outside the root bridge's buses 0x([0-9a-f]+)\.\.0x([0-9a-f]+); refused with EFI_INVALID_PARAMETER)");
  std::smatch M;
  const std::string What = F.What;
  if (F.Tpl != TPL_NOTIFY || !std::regex_match (What, M, Text)) return false;
  const uint64_t Address = std::stoull (M[1], nullptr, 16);
  const unsigned long Bus = std::stoul (M[2], nullptr, 16), First = std::stoul (M[3], nullptr, 16),
                      Last = std::stoul (M[4], nullptr, 16);
  const bool ClassWordOfFunction0 = (Address & 0xFFFF'FFFF'0000'FFFFull) == 0x0A;
  return ClassWordOfFunction0 && First == Last && Bus == Last + 1 && ((Address >> 24) & 0xFF) == Bus;
}

// A status code report's pool request: a 20-byte header and at most the 204
// bytes of a debug message or assertion record.
bool StatusCodeRecordSize (unsigned long Size) { return Size > 20 && Size <= 20 + 204; }

// The status code report, asked for pool at TPL_NOTIFY or below only.
bool StatusCodePoolAtBootTimeEnd (const Finding &F) {
  static const std::regex Text (
      R"(EfiBootServicesData ([0-9]+) bytes: memory allocation services may not be used in an exit-boot-services notification; the call is refused with EFI_UNSUPPORTED)");
  std::smatch M;
  const std::string What = F.What;
  if (F.Tpl > TPL_NOTIFY || !std::regex_match (What, M, Text)) return false;
  return StatusCodeRecordSize (std::stoul (M[1]));
}

// The status code report's own calls, each made through the boot services
// the module captured or through the DXE status code protocol: the TPL probe
// (RaiseTPL to TPL_HIGH_LEVEL, RestoreTPL back), the record's pool and its
// release, the lookup of the status code protocol and the report itself.
bool StatusCodeReportInSmm (const Finding &F) {
  if (F.Service == "ReportStatusCode") return F.What == fmt::format ("the DXE status code protocol{}", kInSmmAfterEntry);
  const std::string Suffix = fmt::format (": a boot service{}", kInSmmAfterEntry);
  if (!F.What.ends_with (Suffix)) return false;
  const std::string Detail = F.What.substr (0, F.What.size () - Suffix.size ());
  static const std::regex Tpl ("TPL_[A-Z]+"), Pool ("EfiBootServicesData ([0-9]+) bytes"), Address ("0x[0-9a-f]+");
  std::smatch M;
  if (F.Service == "RaiseTPL") return Detail == "TPL_HIGH_LEVEL";
  if (F.Service == "RestoreTPL") return std::regex_match (Detail, Tpl);
  if (F.Service == "AllocatePool") return std::regex_match (Detail, M, Pool) && StatusCodeRecordSize (std::stoul (M[1]));
  if (F.Service == "FreePool") return std::regex_match (Detail, Address);
  return F.Service == "LocateProtocol" && Detail == "gEfiStatusCodeRuntimeProtocolGuid";
}

constexpr std::string_view kPciRead[] = {"Pci.Read"};
constexpr std::string_view kAllocatePool[] = {"AllocatePool"};
constexpr std::string_view kLocateProtocol[] = {"LocateProtocol"};
constexpr std::string_view kCommunicate[] = {"Communicate"};
constexpr std::string_view kStatusCodeReport[] = {"RaiseTPL", "RestoreTPL", "AllocatePool", "FreePool", "LocateProtocol",
                                                  "ReportStatusCode"};

constexpr std::array<KnownFinding, 5> kKnown = {{
    {"walk-past-one-bus-root-bridge", kPciRead, kWalkers,
     "at TPL_NOTIFY, the class word (register 0x0a) of a device's function 0 on the bus right after the one bus a "
     "root bridge decodes (`bus B is outside the root bridge's buses A..A`, B = A + 1)",
     "The walk's bus range starts at the root bridge's first bus with that bus plus one as its end, and the end of the "
     "root bridge's own range is never read, so on a root bridge of one bus (a server's uncore bus 0xfe) it probes the "
     "next bus's 32 device slots. A refused read keeps its preset 0xffff, which the walk takes for nothing there: what "
     "it programs is unchanged.",
     PastOneBusRootBridge},
    {"smm-status-code-pool-at-boot-time-end", kAllocatePool, kSmmLibrary,
     "at TPL_NOTIFY or below, in an exit-boot-services notification, of EfiBootServicesData and 21 to 224 bytes (a "
     "status code's 20-byte header and a debug message or assertion record of at most 204 bytes)",
     "When SMM boot time ends, which comes inside the exit-boot-services notifications, the boot script library in "
     "SMM restores the script lock box and saves the boot-time copy and its SMM record into lock boxes; what it "
     "prints there (the lock box client's messages at the informational level, a failed assertion) goes through the "
     "status code report, which asks pool for each message's data at TPL_NOTIFY or below. Refused, it sends the "
     "message from a buffer in its own frame: every message arrives and every lock box is saved.",
     StatusCodePoolAtBootTimeEnd},
    {"smm-library-status-code-report", kStatusCodeReport, kSmmLibrary,
     "in SMM after the entry point (an SMM notification): the status code report's RaiseTPL to TPL_HIGH_LEVEL and "
     "RestoreTPL, AllocatePool of EfiBootServicesData and 21 to 224 bytes and its FreePool, LocateProtocol of "
     "gEfiStatusCodeRuntimeProtocolGuid, and the DXE status code protocol's ReportStatusCode",
     "The boot script library reports its messages and failed assertions through the module's status code report, "
     "a DXE library, wherever it runs: it learns the TPL with RaiseTPL and RestoreTPL, takes the record's pool, finds "
     "the status code protocol and sends through it, all through the boot services it captured. In SMM that is the "
     "case when the library asserts, as it does at the lock and at the end of boot time on a board whose boot script "
     "has no entry (the script lock box cannot be saved from a table that was never created). Before exit boot "
     "services has ended, which is when its notifications run, the boot services table is still there and answers: "
     "every message and assertion arrives.",
     StatusCodeReportInSmm},
    {"smm-library-lock-box-client-locate", kLocateProtocol, kSmmLibrary,
     "in SMM after the entry point (an SMM notification), of gEfiDxeSmmReadyToLockProtocolGuid or "
     "gEfiSmmCommunicationProtocolGuid",
     "The boot script library's SMM branch runs its DXE ready-to-lock step from the SMM ready-to-lock notification "
     "(it looks for the DXE protocol through the boot services), and its lock box client, a DXE library, looks for the "
     "SMM communication protocol through the boot services before every request, from the SMM notifications too. "
     "Before exit boot services has ended, which is when both notifications run, the boot services table is still "
     "there and answers: the table is closed and every lock box is saved.",
     LockBoxClientLocateInSmm},
    {"smm-library-lock-box-client-communicate", kCommunicate, kSmmLibrary,
     "in SMM after the entry point (an SMM notification)",
     "The lock box client sends each request through the DXE communication protocol, also from the boot script "
     "library's SMM notifications; called in SMM, the communication protocol hands the request to its handler at "
     "once, so the lock box service serves it as SMM code's: every save, attribute change and restore is done.",
     LockBoxClientCommunicateInSmm},
}};

}  // namespace

std::span<const KnownFinding> KnownFindings () { return kKnown; }

const KnownFinding *KnownFindingOf (const Finding &F) {
  for (const KnownFinding &K : kKnown)
    if (std::find (K.Services.begin (), K.Services.end (), F.Service) != K.Services.end () &&
        std::find (K.Modules.begin (), K.Modules.end (), F.Module) != K.Modules.end () &&
        K.Matches (F))
      return &K;
  return nullptr;
}

std::vector<Finding> FailingFindings (const std::vector<Finding> &Findings) {
  std::vector<Finding> Out;
  for (const Finding &F : Findings)
    if (!KnownFindingOf (F)) Out.push_back (F);
  return Out;
}

size_t FailingFindingCount (const SimulationResult &R) {
  return size_t (std::count_if (R.Findings.begin (), R.Findings.end (), [] (const Finding &F) { return !KnownFindingOf (F); }));
}

size_t KnownFindingCount (const SimulationResult &R) { return R.Findings.size () - FailingFindingCount (R); }

std::optional<std::string> FindingsVerdict (const SimulationResult &R) {
  const std::vector<Finding> Failing = FailingFindings (R.Findings);
  if (Failing.empty ()) return std::nullopt;
  Finding First = Failing.front ();
  First.ReturnAddress = 0;  // where it returns to is in the report
  return fmt::format ("{} platform finding{}: {}{}", Failing.size (), Failing.size () == 1 ? "" : "s", FindingText (First),
                      Failing.size () == 1 ? "" : " (the first)");
}

std::string StableFindingText (std::string_view What) {
  static const std::regex Address ("0x[0-9a-fA-F]{5,}");
  return std::regex_replace (std::string (What), Address, "<address>");
}

std::string KnownFindingsTable () {
  std::string Out = "| tag | service | from | which findings | why they do not fail the run |\n|---|---|---|---|---|\n";
  for (const KnownFinding &K : kKnown) {
    std::string Modules;
    for (std::string_view M : K.Modules) Modules += fmt::format ("{}`{}`", Modules.empty () ? "" : ", ", M);
    std::string Services;
    for (std::string_view S : K.Services) Services += fmt::format ("{}`{}`", Services.empty () ? "" : ", ", S);
    Out += fmt::format ("| `{}` | {} | {} | {} | {} |\n", K.Name, Services, Modules, K.Rule, K.Reason);
  }
  return Out;
}

}  // namespace kelvane::host
