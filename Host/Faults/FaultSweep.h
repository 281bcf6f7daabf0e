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

#include "Board/Board.h"

#include <Uefi.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host {

enum class FaultDomain { Platform, Smm };

struct FaultPoint {
  FaultDomain Domain = FaultDomain::Platform;
  std::string Service;
  unsigned    Nth = 1;
  auto operator<=> (const FaultPoint &) const = default;
};

// "platform:Pcd.Get64#7", "smm:SmmAllocatePool#2"; Parse answers nullopt for
// text that is not in that form.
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

// What one boot left that a fault may change. Compared field by field.
struct BootRecord {
  bool        Reached = true;         // the armed point's call happened (always true without one)
  EFI_STATUS  Entry = EFI_SUCCESS;    // the module's entry point
  std::vector<std::string> ConfigWrites;  // root bridge writes before the S3 resume, in order
  std::vector<std::string> LockBoxes;     // GUID, length and CRC of each saved lock box
  std::vector<std::string> S3Failures;    // resume errors and registers that did not come back
  std::vector<std::string> Assertions;
  bool   TscPublished = false;
  // The ledgers after the whole flow, with the module still loaded.
  size_t Pool = 0, Pages = 0, Events = 0, Smram = 0, DoubleFrees = 0;
  size_t PoolOverruns = 0;  // pool buffers written past their end
  // Calls counted from the entry (only those that could have been failed).
  std::map<std::string, size_t> PlatformCalls, SmmCalls;
};

nlohmann::json ToJson (const BootRecord &R);
BootRecord     BootRecordFromJson (const nlohmann::json &J);  // throws nlohmann::json::exception

// Builds the platform from the board, loads the build, arms Point (if any)
// and runs the entry and the board's boot flow with an S3 resume at the end.
// Throws std::runtime_error when the module cannot be loaded.
BootRecord RunFaultBoot (const Board &B, const FaultBuild &Build, const std::optional<FaultPoint> &Point);

// Every call of the fault-free boot, by domain, service and Nth.
std::vector<FaultPoint> PointsOf (const BootRecord &FaultFree);
// Count points spread evenly over the list (the first and the last
// included), the same ones on every run.
std::vector<FaultPoint> SamplePoints (const std::vector<FaultPoint> &All, size_t Count);

struct FaultOutcome {
  bool        Survived = false;
  std::string Class;  // "same as fault-free", "S3 reported failed; assertion reported", "leaked pool", ...
};

// How a faulted boot that ran to its end differs from the fault-free one.
// Leaks (pool, pages, SMRAM, open events) are failures unless the failed call
// itself explains them: a failed free leaves its buffer, a failed close its
// event. A point that was never reached is not survived either: the sweep
// did not test it.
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
