// The configuration access log: every element of every Pci.Read and
// Pci.Write call, in order, as a compact record that readers get back as a
// whole PciAccess.
//
// A boot of a full segment logs half a million elements, so a record keeps
// only what cannot be worked out from the rest: the EFI PCI address and the
// value, the width as passed and the element's bytes, the direction, and two
// small indices. Bus, device, function and register come from the address
// (as the root bridge decodes it); the root bridge and segment are one of
// the log's sources; a status other than EFI_SUCCESS (a refused call, an
// injected failure: a handful per boot) is kept whole in a side table.
// Records live in fixed blocks, so the log grows without ever copying what
// it holds, and a record, once appended, stays where it is until the log is
// cleared.
//
//   PciAccessLog Log;
//   Log.Append (Access);          // std::invalid_argument if it cannot be kept exactly
//   PciAccess A = Log[0];         // the record as appended
//   for (const PciAccess &A : PciAccessSpan (Log).first (N)) { ... }
#ifndef KELVANE_HOST_DEVICES_PCI_ACCESS_LOG_H_
#define KELVANE_HOST_DEVICES_PCI_ACCESS_LOG_H_

#include <Protocol/PciRootBridgeIo.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace kelvane::host {

class PciRootBridge;

// One element of a Pci.Read or Pci.Write call (a call with Count n logs n).
struct PciAccess {
  uint64_t   Address = 0;   // EFI PCI address of this element
  uint64_t   Value = 0;     // read: what the buffer holds after it (the caller's preset if it failed); write: the value offered
  EFI_STATUS Status = EFI_SUCCESS;
  const PciRootBridge *Via = nullptr;  // the root bridge the access went through
  uint32_t   Segment = 0;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width = EfiPciWidthUint8;  // as passed
  uint32_t   Register = 0;  // bits 7..0, or bits 63..32 when those are non-zero
  unsigned   Bytes = 1;     // 1, 2, 4 or 8
  bool       Write = false;
  uint8_t    Bus = 0, Device = 0, Function = 0;
};

// The location fields of an access at Address, as a root bridge decodes
// them: bus, device and function from bits 31..8, the register from bits
// 63..32 when those are non-zero, else from bits 7..0.
PciAccess AccessAt (uint64_t Address);

class PciAccessLog;

// Walks a log's records in order, handing out each expanded record by value.
class PciAccessIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::input_iterator_tag;  // it hands out values, not references
  using value_type = PciAccess;
  using difference_type = std::ptrdiff_t;
  using reference = PciAccess;

  PciAccessIterator () = default;
  PciAccessIterator (const PciAccessLog *Log, size_t At) : Log_ (Log), At_ (At) {}

  PciAccess operator* () const;
  PciAccess operator[] (difference_type N) const { return *(*this + N); }
  PciAccessIterator &operator++ () { ++At_; return *this; }
  PciAccessIterator  operator++ (int) { PciAccessIterator Was = *this; ++At_; return Was; }
  PciAccessIterator &operator-- () { --At_; return *this; }
  PciAccessIterator  operator-- (int) { PciAccessIterator Was = *this; --At_; return Was; }
  PciAccessIterator &operator+= (difference_type N) { At_ = size_t (difference_type (At_) + N); return *this; }
  PciAccessIterator &operator-= (difference_type N) { At_ = size_t (difference_type (At_) - N); return *this; }
  friend PciAccessIterator operator+ (PciAccessIterator It, difference_type N) { return It += N; }
  friend PciAccessIterator operator+ (difference_type N, PciAccessIterator It) { return It += N; }
  friend PciAccessIterator operator- (PciAccessIterator It, difference_type N) { return It -= N; }
  friend difference_type operator- (const PciAccessIterator &A, const PciAccessIterator &B)
  {
    return difference_type (A.At_) - difference_type (B.At_);
  }
  friend bool operator== (const PciAccessIterator &A, const PciAccessIterator &B) { return A.At_ == B.At_; }
  friend auto operator<=> (const PciAccessIterator &A, const PciAccessIterator &B) { return A.At_ <=> B.At_; }

 private:
  const PciAccessLog *Log_ = nullptr;
  size_t              At_ = 0;
};

class PciAccessLog {
 public:
  // Records per block (1.5 MiB, a whole number of pages): a grow is one
  // block more and copies nothing.
  static constexpr size_t BlockRecords = size_t (1) << 16;

  PciAccessLog () = default;
  PciAccessLog (const PciAccessLog &) = delete;
  PciAccessLog &operator= (const PciAccessLog &) = delete;
  PciAccessLog (PciAccessLog &&) = default;  // the records stay where they are
  PciAccessLog &operator= (PciAccessLog &&) = default;

  size_t size () const { return Size_; }
  bool   empty () const { return Size_ == 0; }
  // Record I (below size ()), expanded.
  PciAccess operator[] (size_t I) const;
  PciAccess back () const { return (*this)[Size_ - 1]; }
  PciAccessIterator begin () const { return {this, 0}; }
  PciAccessIterator end () const { return {this, Size_}; }

  // Keeps Access at the end. std::invalid_argument, appending nothing, when
  // its bus, device, function or register is not the one its address names
  // (AccessAt), or it has more than 15 bytes, or it would be the 65,537th
  // distinct root bridge and segment.
  void Append (const PciAccess &Access);
  // Keeps the records for which Drop answers false, in order.
  void EraseIf (const std::function<bool (const PciAccess &)> &Drop);
  // Every record goes; the first block stays for the next ones.
  void Clear ();
  // Every record goes, and the memory with them.
  void Release ();

 private:
  struct Record {
    uint64_t Address;
    uint64_t Value;
    uint32_t Status;  // 0: EFI_SUCCESS, else 1 + its index in Statuses_
    uint16_t Source;  // index in Sources_
    uint8_t  Width;
    uint8_t  Bytes : 4;
    uint8_t  Write : 1;
  };
  static_assert (sizeof (Record) == 24, "a record is 24 bytes");
  static constexpr size_t BlockBytes = sizeof (Record) * BlockRecords;
  static_assert (BlockBytes % 4096 == 0, "a block is whole pages");

  struct Source {
    const PciRootBridge *Via;
    uint32_t             Segment;
  };

  // A block is a mapping of its own: releasing the log hands its pages back
  // to the system at once, whatever the allocator keeps of what it freed.
  struct Unmap {
    void operator() (Record *Block) const;
  };
  using Block = std::unique_ptr<Record[], Unmap>;
  static Block MapBlock ();

  uint16_t SourceOf (const PciRootBridge *Via, uint32_t Segment);

  std::vector<Block>      Blocks_;
  size_t                  Size_ = 0;
  std::vector<Source>     Sources_;
  uint16_t                LastSource_ = 0;  // the last append's: the next one nearly always has the same
  std::vector<EFI_STATUS> Statuses_;
};

inline PciAccess PciAccessIterator::operator* () const { return (*Log_)[At_]; }

// Records First .. First + size () - 1 of a log, read as expanded records.
// It stays valid while the log grows, until the log is cleared, erased from
// or released.
class PciAccessSpan {
 public:
  PciAccessSpan () = default;
  PciAccessSpan (const PciAccessLog &Log) : Log_ (&Log), Count_ (Log.size ()) {}  // the whole log as it is now
  PciAccessSpan (const PciAccessLog &Log, size_t First, size_t Count) : Log_ (&Log), First_ (First), Count_ (Count) {}

  size_t    size () const { return Count_; }
  bool      empty () const { return Count_ == 0; }
  PciAccess operator[] (size_t I) const { return (*Log_)[First_ + I]; }
  PciAccess back () const { return (*this)[Count_ - 1]; }
  PciAccessIterator begin () const { return {Log_, First_}; }
  PciAccessIterator end () const { return {Log_, First_ + Count_}; }
  // The first min (Count, size ()) records.
  PciAccessSpan first (size_t Count) const
  {
    PciAccessSpan Out = *this;
    Out.Count_ = std::min (Count, Count_);
    return Out;
  }

 private:
  const PciAccessLog *Log_ = nullptr;
  size_t First_ = 0, Count_ = 0;
};

static_assert (std::random_access_iterator<PciAccessIterator>);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PCI_ACCESS_LOG_H_
