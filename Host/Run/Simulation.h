// A kelvane-sim run on a board, and what it observed. The stages, one file
// each in this folder: Module (load the driver), BootFlow (the events),
// Attribution (who wrote what), S3Check, Report. The flow:
//   1. build the platform from the board (BoardPlatform.h);
//   2. load the module (the built KelvaneDxe.efi, or the native host build)
//      and call its entry: the constructors run in order;
//   3. run the board's boot flow events in order: PCI enumeration complete
//      (the walk programs every function), DXE SMM ready to lock (the boot
//      script is closed, locked and saved), exit boot services, and S3 resume
//      (power-cycle the devices, replay the saved script, check every value
//      came back).
// The result holds every function in walk order with its value, writer and
// register, the configuration writes, the boot script as closed at ready to
// lock, the status codes, the lock boxes, the published TSC frequency, the
// S3 check and the final configuration spaces.
#ifndef KELVANE_HOST_RUN_SIMULATION_H_
#define KELVANE_HOST_RUN_SIMULATION_H_

#include "Board/BoardFunction.h"
#include "Board/BootEvent.h"
#include "Board/PciLocation.h"
#include "Board/Writers.h"
#include "Devices/PciConfigSpace.h"
#include "Loader/Watchdog.h"
#include "Module/Installed.h"
#include "Platform/Platform.h"
#include "Smm/BootScriptDecoder.h"
#include "StatusCode/StatusCodeDecoder.h"

#include <Uefi.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

struct Board;
class SmmEnvironment;

// The names the platform gives the driver's module and its SMM copy (the
// call log's and the findings' module).
inline constexpr std::string_view kDriverName = "KelvaneDxe";
inline constexpr std::string_view kSmmCopyName = "KelvaneSmm";
// The SMM library module: what a board runs in SMM beside the driver, a
// module carrying the boot script library (its constructors and its SMM
// branch), built from the same library sources (Host/Module/SmmLibrary).
inline constexpr std::string_view kSmmLibraryName = "KelvaneSmmLib";

// When SMM ready to lock is signalled against the DXE SMM ready-to-lock
// dispatch:
//   IplFirst   from a TPL_CALLBACK notification registered before the driver
//              loads, as a board's SMM IPL registers its own: it runs first,
//              with the DXE protocol installed;
//   AfterDxe   after every DXE ready-to-lock notification has run;
//   BeforeDxe  before the DXE protocol is even installed (no board does).
enum class SmmLockOrder { IplFirst, AfterDxe, BeforeDxe };
std::string_view SmmLockOrderName (SmmLockOrder Order);  // "ipl-first", "after-dxe", "before-dxe"
std::optional<SmmLockOrder> SmmLockOrderNamed (std::string_view Name);

struct SimulationOptions {
  bool Native = false;                         // the host build instead of the image
  std::string NativeVariant = "KelvaneDxeNative";
  std::filesystem::path Image = DefaultImagePath ();  // the installed image, else the built one
  bool S3 = false;                             // add s3_resume to the flow when the board has none
  // The platform's TSC rate in place of the board's cpu.tsc_frequency_hz
  // (kelvane-sim --host-tsc: this machine's, MeasureHostTscHz).
  std::optional<uint64_t> TscHz;
  // Also load the driver a second time into SMM (InSmm TRUE, its own SMST),
  // as an SMM driver carrying the same libraries would be, with the SMM
  // points following the DXE ones: it takes the boot script over at ready
  // to lock. Its walks are not attributed; its entries are in the script.
  bool SmmCopy = false;
  // Where SMM ready to lock comes (SmmLockOrder): by default as boards order
  // it, together with the SMM library module boards carry.
  SmmLockOrder LockOrder = SmmLockOrder::IplFirst;
  // Load the SMM library module into SMM after the driver (when the board
  // has SMM), as a board's SMM driver carrying the boot script library is.
  bool SmmLibrary = true;
  // A register programmed on a segment other than 0 (which no boot script
  // entry can address) fails the S3 check instead of being left to the platform.
  bool StrictS3 = false;
  // Overrides the board's "DebugMessageConfig" variable.
  std::optional<std::vector<uint8_t>> DebugMessageConfig;
  // Called right before each S3 resume, with the SMM side holding the saved
  // lock boxes (tests use it to damage the saved script).
  std::function<void (SmmEnvironment &)> BeforeS3;
  // How long the module's entry, and each boot flow event, may take before
  // the process ends naming where the module was (Loader/Watchdog.h); 0: no limit.
  std::chrono::milliseconds Watchdog = DefaultWatchdogTimeout;
  // Called once, right before the driver's entry, when every module the run
  // loads is in memory (OpenModulesAhead) and the watchdog is up: from here
  // on only module code and the platform run (the sandbox's filter goes in).
  std::function<void ()> BeforeEntry;
  // The final configuration spaces as what the boot changed, not as bytes:
  // FinalConfig stays empty and SimulationResult::Changes says how each
  // function differs from the board's. For a caller that holds the board
  // itself (the sandbox's parent, while its child runs the board): the run
  // then never copies nor writes a board byte.
  bool FinalConfigAsChanges = false;
  // The boot script as the table alone, undecoded: its reader decodes it
  // (DecodeSnapshotIfUndecoded), so the run does not hold both forms.
  bool LeaveBootScriptUndecoded = false;
};

// Every function's bytes as the boot left them, against the board's own
// (SimulationOptions::FinalConfigAsChanges): what FinalConfig holds, kept as
// small as a whole segment's run needs.
struct FinalChanges {
  struct Function {
    PciLocation Location;
    bool        Whole = false;  // Bytes holds every byte (a function the board does not hold)
    uint32_t    Size = 0;       // of the space, 256 or 4096
    uint32_t    Begin = 0, Count = 0;  // its stretch of Bytes
  };
  std::vector<Function> Functions;  // location order
  // Each function's bytes that differ from the board's, ascending offsets.
  std::vector<PciConfigSpace::ConfigByte> Bytes;
};

// Why a bus write left its register as it was: a write-once register that
// had taken a write since the last reset ignores every later one.
inline constexpr std::string_view kWriteOnceAlreadyWritten = "write-once register already written";

// A bus write that a write-once register ignored.
struct IgnoredWriteOutcome {
  uint32_t Register = 0;
  unsigned Bytes = 0;
  uint32_t Offered = 0;  // the value written
  uint32_t Kept = 0;     // the value the register kept
};

// A write of the S3 resume's replay that a write-once register ignored.
struct ResumeIgnoredWrite {
  PciLocation         Location;
  IgnoredWriteOutcome Write;
};

// Who programmed a function's subsystem ID: Board/Writers.h.

struct FunctionOutcome {
  unsigned    Walk = 1;                    // which enumeration-complete walk visited it (1-based)
  PciLocation Location;
  uint16_t    VendorId = 0, DeviceId = 0;  // as the walk read them
  uint32_t    SsidSvid = 0;                // the value given to the writer (the driver's choice)
  Writer      WrittenBy = Writer::None;
  std::optional<uint32_t>   Register;      // the register the value went to
  std::optional<uint32_t>   ReadBack;      // that register as the boot flow left it (before any S3 resume)
  std::optional<EFI_STATUS> ChipsetResult; // what ProgramChipsetSsid answered, when called
  uint32_t    ConfigSize = 0;              // bytes of its configuration space (256 or 4096)
  // The subsystem ID register as the input held it (what the machine's own
  // firmware left there): Register, or where the subsystem ID lives when the
  // writer's register is not known. Null where it cannot be read.
  std::optional<uint32_t> SsidSvidBefore;
  // The first write of this visit that a write-once register ignored
  // (kWriteOnceAlreadyWritten): what was offered and what the register kept.
  std::optional<IgnoredWriteOutcome> WriteIgnored;
};

// What the boot did to a function's subsystem ID: a new value, the one it
// had, nobody programmed it, or its value before is not known.
enum class SsidChange { Changes, Keeps, Unprogrammed, Unknown };
SsidChange ChangeOf (const FunctionOutcome &F);

// A function of the board that no walk handed to the subsystem ID step.
struct UnreachedFunction {
  PciLocation Location;
  uint16_t    VendorId = 0, DeviceId = 0;
  std::string Reason;  // why the walk passed it by
};

struct ConfigWriteRecord {
  uint32_t Segment = 0;
  uint64_t Address = 0;   // EFI PCI address
  uint32_t Width = 0;     // EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH code (2: 32 bits)
  uint64_t Value = 0;
};

struct BootScriptSnapshot {
  bool     Present = false;     // a private data record and a table exist
  bool     Locked = false;      // closed at the DXE SMM ready-to-lock point
  uint64_t Base = 0;
  uint32_t ScriptLength = 0;    // from the private data record (terminator not counted)
  uint16_t PageCount = 0;
  std::vector<uint8_t> Table;   // from the base through the terminator (ScriptLength bytes while open)
  DecodedBootScript Decoded;
};
// Decodes S's table when the run left it undecoded (LeaveBootScriptUndecoded).
void DecodeSnapshotIfUndecoded (BootScriptSnapshot &S);

struct StatusCodeEntry {
  uint32_t       Type = 0;
  uint32_t       Value = 0;
  StatusCodeKind Kind = StatusCodeKind::Other;
  std::string    Text;
  std::string    Module;
};

struct LockBoxEntry {
  EFI_GUID Guid{};
  uint64_t Home = 0;
  uint64_t Length = 0;
  uint64_t Attributes = 0;
};

// The S3 check's reason for a register at or past the end of its function's
// configuration space (0x100 of a 256-byte function).
inline constexpr std::string_view kBeyondConfigSpace = "register beyond the function's configuration space";

// What the resume did to one register: a register the boot programmed came
// back, did not come back although an entry restores it, was never in the
// boot script, or lies on a segment the boot script cannot address; or a
// replayed write landed where the boot programmed nothing (a stray write),
// or at an address where no function answers.
enum class S3Verdict { CameBack, DidNotComeBack, NotInScript, LeftToPlatform, StrayWrite, NoFunction };
std::string_view S3VerdictName (S3Verdict V);  // "came_back", "did_not_come_back", ...

// One register after the resume.
struct S3Check {
  PciLocation Location;
  uint32_t    Register = 0;
  unsigned    Bytes = 0;
  uint64_t    Expected = 0;    // when the boot ended (before the power cycle)
  uint64_t    Actual = 0;      // after the resume
  bool        Ok = false;      // nothing was lost or damaged here
  std::string Reason;
  S3Verdict   Verdict = S3Verdict::CameBack;
  // Who programmed it at boot ("generic", "chipset services", "hook", or
  // "generic (MODULE)" for another copy's walk); empty for a stray write.
  std::string Writer;
  // The value its writer gave, where the register kept another (read-only bits).
  std::optional<uint64_t> Programmed;
  // The boot script entry that restores it (the last one), or that wrote it.
  std::optional<uint32_t> EntryOffset;
};

struct S3Outcome {
  size_t Replayed = 0;                    // configuration writes replayed successfully
  size_t Programmed = 0;                  // registers the boot programmed, every writer, every segment
  // Every register the boot programmed, in location order, then every stray
  // replayed write, in table order.
  std::vector<S3Check> Checks;
  std::vector<S3Check> Mismatches;        // the checks that fail
  std::vector<S3Check> LeftToPlatform;    // programmed on a segment other than 0: no entry can restore them
  std::vector<std::string> Errors;        // the resume path's own errors (a script that does not decode, ...)
  // The driver programmed nothing: nothing can be lost, so the resume path's
  // errors (no lock boxes, no table) are reported but fail nothing.
  bool NothingProgrammed = false;
  // --strict-s3: a register left to the platform fails the check too.
  bool Strict = false;
  bool Ok () const
  {
    if (NothingProgrammed) return Mismatches.empty ();
    return Mismatches.empty () && Errors.empty () && (!Strict || LeftToPlatform.empty ());
  }
};

struct SimulationResult {
  std::string BoardName, BoardSource;
  std::string Module;                        // "KelvaneDxe.efi (PATH)" or "native build (VARIANT)"
  EFI_STATUS  EntryStatus = EFI_SUCCESS;
  std::optional<EFI_STATUS> SmmCopyEntryStatus;  // with SimulationOptions::SmmCopy
  SmmLockOrder LockOrder = SmmLockOrder::IplFirst;
  // The SMM library module's entry status when it was loaded (none: absent).
  std::optional<EFI_STATUS> SmmLibraryEntryStatus;
  std::vector<BootEvent> Flow;               // the events run, in order
  std::vector<FunctionOutcome> Functions;    // walk order
  std::vector<UnreachedFunction> Unreached;  // board functions no walk visited, in location order
  std::vector<ConfigWriteRecord> ConfigWrites;  // every configuration write before any S3 resume
  BootScriptSnapshot BootScript;
  std::vector<StatusCodeEntry> StatusCodes;
  std::vector<LockBoxEntry> LockBoxes;
  std::optional<uint64_t> TscFrequencyHz;   // the published configuration table
  // Why nothing was published, when nothing was ("ACPI PM timer at port 0x4
  // did not advance: 00:1f.2 absent ..."); empty when a frequency was.
  std::string TscFailure;
  uint64_t TscReferenceHz = 0;              // the rate the platform's TSC ran at
  // (published - reference) / reference in ppm; none when nothing was published.
  std::optional<double> TscErrorPpm () const;
  std::optional<S3Outcome> S3;              // of the last S3 resume
  // The last S3 resume's replayed writes that a write-once register ignored
  // (firmware wrote it again at power-on), in replay order.
  std::vector<ResumeIgnoredWrite> ResumeWritesIgnored;
  // Every function's config space as the boot flow left it, before any S3
  // resume (an S3 resume's outcome is in S3).
  std::vector<BoardFunction> FinalConfig;
  // With SimulationOptions::FinalConfigAsChanges: FinalConfig as what the
  // boot changed, FinalConfig itself left empty.
  FinalChanges Changes;
  // With FinalConfigAsChanges: the board's bytes the machine took over,
  // unwritten. Held here so that the machine's end does not free them: a
  // child forked with the board shares their pages with its parent, and
  // freeing a buffer writes beside it, which would copy every page.
  std::vector<std::vector<uint8_t>> TakenBytes;
  // Every misuse of the platform the whole run saw (module entry, boot flow,
  // S3 resume), in order: none on a healthy board.
  std::vector<Finding> Findings;
  std::vector<std::string> Notes;
};

// Runs the whole flow. Throws BoardError for a board the platform cannot
// take, std::runtime_error when the module cannot be loaded. The second form
// takes the board's functions over instead of copying them (their bytes go
// to the simulated machine, the list becomes FinalConfig), for a caller that
// reads none of them after the run: B is left without functions, everything
// else as it was.
SimulationResult RunSimulation (const Board &B, const SimulationOptions &Options = {});
SimulationResult RunSimulation (Board &&B, const SimulationOptions &Options = {});

// The value the driver chooses for a function (its own IDs, with the two
// fixed replacements), for functions whose value the run could not observe.
uint32_t ChosenSsidSvid (uint16_t VendorId, uint16_t DeviceId);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_SIMULATION_H_
