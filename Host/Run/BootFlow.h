// Stage: the board's boot flow events, run in order on a started module, and
// what the platform saw meanwhile (the access log's stretches, every
// function's bytes at the points the later stages compare, the boot script,
// the status codes, the lock boxes).
#ifndef KELVANE_HOST_RUN_BOOT_FLOW_H_
#define KELVANE_HOST_RUN_BOOT_FLOW_H_

#include "Board/PciLocation.h"
#include "Devices/ChipsetServices.h"
#include "Devices/PciConfigSpace.h"
#include "Devices/PciRootBridge.h"
#include "Run/Simulation.h"
#include "Smm/S3Resume.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace kelvane::host {

class Platform;
struct BoardPlatform;

// Every function's bytes at one point of the flow, in location order. A
// function captured from the machine is kept as the bytes that differ from
// its boot bytes, which are read from the machine's function: the machine
// must outlive the state. A run captures four of these; kept whole, they
// would be four more copies of every configuration space.
class ConfigState {
 public:
  // One function's bytes in the state.
  class View {
   public:
    size_t  Size () const { return Size_; }
    uint8_t At (size_t Offset) const;  // Offset < Size ()
    std::vector<uint8_t> Bytes () const;
    // A view captured from the machine: its function, and the bytes that
    // differ from that function's boot bytes. Null and empty otherwise.
    const PciConfigSpace *Space () const { return Space_; }
    std::span<const PciConfigSpace::ConfigByte> Changed () const { return {Changed_, ChangedCount_}; }

   private:
    friend class ConfigState;
    const PciConfigSpace             *Space_ = nullptr;  // else Raw_
    const uint8_t                    *Raw_ = nullptr;
    const PciConfigSpace::ConfigByte *Changed_ = nullptr;
    size_t                            ChangedCount_ = 0;
    size_t                            Size_ = 0;
  };

  // Room for that many functions and changed bytes.
  void Reserve (size_t Functions, size_t Changed);
  // The function's bytes now, as what differs from its boot bytes.
  void Capture (const PciLocation &L, const PciConfigSpace &Space);
  // A copy of the bytes themselves (a state made without a machine).
  void Add (const PciLocation &L, std::span<const uint8_t> Bytes);

  std::optional<View> Find (const PciLocation &L) const;
  size_t      Size () const { return D_ ? D_->Entries.size () : 0; }
  PciLocation LocationAt (size_t I) const;
  View        ViewAt (size_t I) const;

 private:
  struct Entry {
    uint64_t              Key;    // segment, bus, device, function
    const PciConfigSpace *Space;  // null: Begin..+Count are bytes of Raw_
    uint32_t              Begin, Count;
  };
  void Insert (const Entry &E);

  struct Data {
    std::vector<Entry>                      Entries;  // ascending keys
    std::vector<PciConfigSpace::ConfigByte> Changed;
    std::vector<uint8_t>                    Raw;
  };
  // Shared by copies (a state is made once, then read; a copy made to be
  // changed gets its own first): a whole segment's state is megabytes.
  Data &Own ();
  std::shared_ptr<Data> D_ = std::make_shared<Data> ();
};

std::optional<ConfigState::View> FindState (const ConfigState &State, const PciLocation &L);
// Width bytes (1..8) at Offset, little-endian; bytes past the end read 0xFF,
// as a config read there does.
uint64_t ReadState (std::span<const uint8_t> Bytes, uint32_t Offset, unsigned Width);
uint64_t ReadState (const ConfigState::View &Bytes, uint32_t Offset, unsigned Width);

// The stretch of the access log one enumeration-complete walk made.
struct WalkSpan {
  size_t First = 0, Last = 0;
};

// A walk another module (an SMM copy) made on the same event.
struct OtherWalk {
  WalkSpan    Span;
  std::string Module;
};

// The last S3 resume: every function before the power cycle and after the
// replay, and the replay itself.
struct S3Replay {
  bool           HasSmm = true;  // false: nothing ran, there are no lock boxes
  ConfigState    Before, After;
  S3ResumeReport Report;
  // The replay's writes that a write-once register ignored (one written
  // again by firmware at power-on keeps the board's value), in order.
  std::vector<IgnoredWrite> Ignored;
};

struct BootFlowRecord {
  PciAccessSpan              Log;       // every config access of the whole flow
  std::span<const IgnoredWrite> Ignored;  // the writes of the flow a write-once register ignored
  std::vector<WalkSpan>      Walks;
  size_t                     OtherWalks = 0;    // walks of other modules on the same events
  std::vector<OtherWalk>     OtherWalkSpans;    // and where each is in the log
  size_t                     BootAccesses = 0;  // accesses before the first S3 resume
  size_t                     LastResumeAccesses = 0;  // accesses before the last S3 resume (else all)
  std::vector<WalkSpan>      Resumes;           // each resume's power cycle and replay in the log
  BootScriptSnapshot         BootScript;        // as closed at ready to lock (else at the end)
  ConfigState                BootState;         // before the first S3 resume (else at the end)
  ConfigState                EndState;          // after the whole flow
  std::optional<S3Replay>    LastS3;
  std::vector<ChipsetSsidCall> ChipsetCalls;
  std::vector<StatusCodeEntry> StatusCodes;
  std::vector<LockBoxEntry>    LockBoxes;
  std::optional<uint64_t>      TscFrequencyHz;
};

// DecodeScript false: the boot script snapshot is left undecoded, for a
// caller whose reader decodes it (DecodeSnapshotIfUndecoded).
// At the first DXE SMM ready-to-lock event SMM ready to lock is signalled
// too (the lock box service locks), at the point LockOrder names: with
// IplFirst the SMM side's own notification, registered before the driver
// (SmmEnvironment::FollowDxePoints), has done it inside the dispatch; with
// AfterDxe it comes after every DXE notification has run, with BeforeDxe
// before the DXE protocol is installed.
// Each event must be over within Watchdog (Loader/Watchdog.h; 0: no limit).
// WalkOf names the module whose walks are the record's Walks (the DXE copy);
// the walks other copies make on the same events (an SMM copy) are counted
// in OtherWalks and stay in the log.
BootFlowRecord RunBootFlow (Platform &P, const BoardPlatform &BP, const std::vector<BootEvent> &Flow,
                            const std::function<void (SmmEnvironment &)> &BeforeS3,
                            std::chrono::milliseconds Watchdog = DefaultWatchdogTimeout,
                            const std::string &WalkOf = "KelvaneDxe", SmmLockOrder LockOrder = SmmLockOrder::AfterDxe,
                            bool DecodeScript = true);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_BOOT_FLOW_H_
