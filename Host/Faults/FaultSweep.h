// The fault sweep: a full boot of a board (entry, PCI enumeration complete,
// ready to lock, exit boot services, S3 resume) with one service call made
// to fail, and what it left behind, compared with the boot that failed
// nothing.
//
//   BootRecord Free = RunFaultBoot (Board, Build, std::nullopt);
//   for (const FaultPoint &Point : PointsOf (Free))       // every call of the boot
//     Classify (Free, RunFaultBoot (Board, Build, Point), Point);
//
// A point is the Nth call of a service counted from the module's entry: the
// platform's services (the tables, the protocols it serves, the root bridge
// members, notification dispatches) or the SMM side's (the SMST services,
// InSmm, Communicate, the lock box commands).
#ifndef KELVANE_HOST_FAULTS_FAULT_SWEEP_H_
#define KELVANE_HOST_FAULTS_FAULT_SWEEP_H_


#include "Loader/Watchdog.h"

#include <Uefi.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

struct Board;

enum class FaultDomain { Platform, Smm };

struct FaultPoint {
  FaultDomain Domain = FaultDomain::Platform;
  std::string Service;
  unsigned    Nth = 1;
  unsigned    Count = 1;  // 2: calls Nth and Nth + 1 of the service both fail
  auto operator<=> (const FaultPoint &) const = default;
};

// "platform:Pcd.Get64#7", "smm:SmmAllocatePool#2", a pair "platform:Pci.Read#7+8";
// Parse answers nullopt for text that is not in that form.
std::string               PointName (const FaultPoint &Point);
std::optional<FaultPoint> ParsePoint (const std::string &Text);

// The status a point's call fails with: what that service returns when it
// really fails (no memory for allocations and creations, not found for
// look-ups, a device error for devices and variables).
EFI_STATUS FaultStatusFor (const FaultPoint &Point);

struct FaultBuild {
  bool Native = false;  // the host build (libKelvaneDxeNative.so) instead of KelvaneDxe.efi
  std::filesystem::path Image = KELVANE_EFI_IMAGE_PATH;
};

// How the boot runs, beside the build: the lock order and an SMM copy of the
// driver, as kelvane-sim runs them, and the watchdog on the entry and on
// every boot flow event (a hang ends the process naming where it stopped).
struct FaultConfig {
  bool SmmCopy = false;       // the same build loaded again into SMM after the entry
  bool SmmLockFirst = false;  // SMM ready to lock before the DXE ready-to-lock notifications
  std::chrono::milliseconds Watchdog = DefaultWatchdogTimeout;
};

// A configuration write of the boot (before the first S3 resume) that
// reached its register.
struct SeenWrite {
  std::string Function;  // "0000:00:1f.3"
  uint32_t    Register = 0;
  unsigned    Bytes = 0;
  uint64_t    Value = 0;
  auto operator<=> (const SeenWrite &) const = default;
};

// A configuration access of the boot that failed (the armed fault, or a
// root bridge refusing it).
struct FailedAccess {
  std::string Function;
  uint32_t    Register = 0;
  bool        Write = false;
  auto operator<=> (const FailedAccess &) const = default;
};

// A register the S3 check by function found lost after the resume.
struct LostRegister {
  std::string Function;
  uint32_t    Register = 0;
  std::string Detail;  // expected, after, and the check's reason
  auto operator<=> (const LostRegister &) const = default;
};

// What one boot left that a fault may change. Compared field by field.
struct BootRecord {
  bool        Reached = true;         // the armed point's call happened (always true without one)
  EFI_STATUS  Entry = EFI_SUCCESS;    // the module's entry point
  std::vector<std::string> ConfigWrites;  // root bridge writes before the S3 resume, in order
  std::vector<std::string> LockBoxes;     // GUID, length and CRC of each saved lock box
  std::vector<std::string> S3Failures;    // resume errors and registers that did not come back
  std::vector<std::string> Assertions;
  std::vector<std::string> Errors;        // error-level debug messages
  // What the outcome judgement compares: the writes that reached their
  // registers, the boot script's PCI configuration write entries as closed
  // ("00:1f.3+0x2c w4 = 0x..."), the registers the S3 check by function lost,
  // and the boot's failed accesses.
  std::vector<SeenWrite>    Writes;
  std::vector<std::string>  ScriptEntries;
  uint32_t                  ScriptLength = 0;  // the boot script's bytes, its terminator not counted
  std::vector<LostRegister> Lost;
  std::vector<FailedAccess> FailedAccesses;
  bool   TscPublished = false;
  // Each install of the TSC frequency table from the module's entry on, in
  // order: the module that made it ("KelvaneDxe", the SMM copy's
  // "KelvaneSmm") and its status.
  std::vector<std::pair<std::string, EFI_STATUS>> TscInstalls;
  // The ledgers after the whole flow, with the module still loaded.
  size_t Pool = 0, Pages = 0, Events = 0, Smram = 0, DoubleFrees = 0;
  size_t PoolOverruns = 0;  // pool buffers written past their end
  // The sizes of the pool buffers left that no configuration table entry
  // points into (a published table's buffer is the table's, not an orphan).
  std::vector<size_t> OrphanPool;
  // Calls counted from the entry to the first S3 resume (only those that
  // could have been failed): the resume's replay is the platform's own work.
  std::map<std::string, size_t> PlatformCalls, SmmCalls;
};

// The boards the sweep's matrix builds itself: "default" (the built-in
// board), "dead-timer" (the built-in board with its ACPI PM timer range
// disabled and locked, so no PM timer advances) and "script-past-8-pages"
// (the built-in board with a bridge to 1,392 functions behind it, just enough
// boot script entries to grow the table past 8 pages). Nullopt for another name.
std::optional<Board> SweepBoard (const std::string &Shape);

nlohmann::json ToJson (const BootRecord &R);
BootRecord     BootRecordFromJson (const nlohmann::json &J);  // throws nlohmann::json::exception

// Builds the platform from the board, loads the build (and its SMM copy),
// arms Point (if any) and runs the entry and the board's boot flow with an
// S3 resume at the end; faults still armed at the resume are cleared. Throws
// std::runtime_error when the module cannot be loaded.
BootRecord RunFaultBoot (const Board &B, const FaultBuild &Build, const std::optional<FaultPoint> &Point,
                         const FaultConfig &Config = {});

// Every call of the fault-free boot, by domain, service and Nth.
std::vector<FaultPoint> PointsOf (const BootRecord &FaultFree);
// Every pair of consecutive calls of one service (Nth and Nth + 1).
std::vector<FaultPoint> PairsOf (const BootRecord &FaultFree);
// Count points spread evenly over the list (the first and the last
// included), the same ones on every run.
std::vector<FaultPoint> SamplePoints (const std::vector<FaultPoint> &All, size_t Count);

struct FaultOutcome {
  FaultOutcome () = default;
  FaultOutcome (bool S, std::string C) : Survived (S), Class (std::move (C)) {}
  bool        Survived = false;
  std::string Class;  // "same as fault-free", "S3 reported failed; assertion reported", "leaked pool", ...
  // The outcome judgement: what the boot got wrong with no message (a
  // silent wrong write; the point did not survive), else the prescribed
  // outcome that explains every difference, by its rule's name.
  std::vector<std::string> SilentWrong;
  std::string Prescribed;
};

// An outcome that differs from the fault-free boot's with no message because
// that is the prescribed behaviour: a write, a script entry, a lost value or
// an orphaned buffer it explains is neither a silent wrong write nor a leak.
struct BootDifference {
  enum class Kind { NewRegister, OtherValue, NewScriptEntry, LostRegister, OrphanPool };
  Kind        Which = Kind::NewRegister;
  std::string Function;      // "" for an orphaned buffer
  uint32_t    Register = 0;
  uint64_t    Value = 0;     // the write's or the entry's value; an orphan's size in bytes
  std::string Text;          // how the sweep names it
};
// Every way Faulted differs from FaultFree that the judgement looks at.
std::vector<BootDifference> DifferencesOf (const BootRecord &FaultFree, const BootRecord &Faulted);

struct PrescribedOutcome {
  const char *Name;  // the class it prints as
  const char *Rule;  // the rule it follows, in words
  bool (*Explains) (const FaultPoint &Point, const BootRecord &FaultFree, const BootRecord &Faulted, const BootDifference &D);
};
std::span<const PrescribedOutcome> PrescribedOutcomes ();

// How a faulted boot that ran to its end differs from the fault-free one.
// Leaks (pool, pages, SMRAM, open events, orphaned pool) are failures unless
// the failed call itself explains them: a failed free leaves its buffer, a
// failed close its event. A point that was never reached is not survived
// either: the sweep did not test it. Then the judgement: a write to a
// register or function the fault-free boot never wrote, a value it never
// programmed there, a boot script entry its script lacks, or a register the
// S3 check loses that it kept, is a silent wrong write unless the run
// reported something new (an assertion or an error message) or a prescribed
// outcome explains it.
FaultOutcome Classify (const BootRecord &FaultFree, const BootRecord &Faulted, const FaultPoint &Point);

// The outcome of a boot that did not finish: a crash, a hang or a sanitizer
// report, with the evidence.
struct ProcessEnd {
  int         ExitCode = 0;     // when it exited
  int         Signal = 0;       // when a signal ended it
  bool        TimedOut = false;
  std::string Stderr;
};
// Nullopt when the process ended cleanly; else the failure class
// ("hang", "crash (SIGSEGV)", "sanitizer report", "exit 3").
std::optional<std::string> ProcessFailure (const ProcessEnd &End);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_FAULTS_FAULT_SWEEP_H_
