/*
 * Packs configuration accesses into fixed-size records and expands them again on reading. Append
 * swaps the root bridge, segment and any failure status for table indices and refuses an access
 * whose location AccessAt would not rebuild; operator[] reverses this through the same tables.
 * Size_ decides which records exist, so mapped blocks may reach beyond it.
 */
#include "Devices/PciAccessLog.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::host {

PciAccess AccessAt (uint64_t Address)
{
  PciAccess A;
  A.Address = Address;
  A.Bus = (uint8_t) (Address >> 24);
  A.Device = (uint8_t) (Address >> 16);
  A.Function = (uint8_t) (Address >> 8);
  // For 0x0000010002030010 the upper half gives register 0x100 and the low byte 0x10 is ignored;
  // bus is 2, device 3, function 0.
  A.Register = (Address >> 32) != 0 ? (uint32_t) (Address >> 32) : (uint32_t) (Address & 0xFF);
  return A;
}

void PciAccessLog::Unmap::operator() (Record *Block) const
{
  munmap (Block, BlockBytes);
}

// Anonymous pages: untouched ones cost nothing until a record lands there.
PciAccessLog::Block PciAccessLog::MapBlock ()
{
  void *At = mmap (nullptr, BlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (At == MAP_FAILED) {
    throw std::bad_alloc ();
  }
  return Block (static_cast<Record *> (At));
}

PciAccess PciAccessLog::operator[] (size_t I) const
{
  const Record &R = Blocks_[I / BlockRecords][I % BlockRecords];
  PciAccess     A = AccessAt (R.Address);
  A.Value = R.Value;
  A.Status = R.Status == 0 ? EFI_SUCCESS : Statuses_[R.Status - 1];
  A.Via = Sources_[R.Source].Via;
  A.Segment = Sources_[R.Source].Segment;
  A.Width = (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH) R.Width;
  A.Bytes = R.Bytes;
  A.Write = R.Write != 0;
  return A;
}

uint16_t PciAccessLog::SourceOf (const PciRootBridge *Via, uint32_t Segment)
{
  auto Is = [&] (const Source &S) { return S.Via == Via && S.Segment == Segment; };
  // The bounds test matters after Release, when LastSource_ is 0 and Sources_ is empty.
  if (LastSource_ < Sources_.size () && Is (Sources_[LastSource_])) {
    return LastSource_;
  }
  auto It = std::find_if (Sources_.begin (), Sources_.end (), Is);
  if (It == Sources_.end ()) {
    // With 65,536 entries the last index is 65,535, the highest a uint16_t holds.
    if (Sources_.size () > UINT16_MAX) {
      throw std::invalid_argument ("access log: more than 65,536 distinct root bridges and segments");
    }
    It = Sources_.insert (Sources_.end (), {Via, Segment});
  }
  LastSource_ = (uint16_t) (It - Sources_.begin ());
  return LastSource_;
}

void PciAccessLog::Append (const PciAccess &Access)
{
  const PciAccess Decoded = AccessAt (Access.Address);
  if (Access.Bus != Decoded.Bus || Access.Device != Decoded.Device || Access.Function != Decoded.Function ||
      Access.Register != Decoded.Register) {
    throw std::invalid_argument (fmt::format ("access log: {:02x}:{:02x}.{:x}+{:#x} is not where address {:#x} points",
                                              Access.Bus, Access.Device, Access.Function, Access.Register,
                                              Access.Address));
  }
  // Any value the width's type holds fits the record's byte; the count of bytes need not.
  if (Access.Bytes > 15) {
    // The record has four bits for the count, so 16 would be stored as 0.
    throw std::invalid_argument (fmt::format ("access log: {} bytes do not fit a record", Access.Bytes));
  }
  const uint16_t Source = SourceOf (Access.Via, Access.Segment);
  uint32_t       Status = 0;
  if (Access.Status != EFI_SUCCESS) {
    if (Statuses_.size () >= UINT32_MAX) {
      throw std::invalid_argument ("access log: too many accesses that did not succeed");
    }
    Statuses_.push_back (Access.Status);
    // Taken after the push, so the first failure stores 1 and is read from Statuses_[0].
    Status = (uint32_t) Statuses_.size ();
  }
  // Blocks left over from EraseIf or Clear are refilled before another is mapped. With one block,
  // record 65,536 opens the second at slot 0.
  if (Size_ == Blocks_.size () * BlockRecords) {
    Blocks_.push_back (MapBlock ());
  }
  Record &R = Blocks_[Size_ / BlockRecords][Size_ % BlockRecords];
  R.Address = Access.Address;
  R.Value = Access.Value;
  R.Status = Status;
  R.Source = Source;
  R.Width = (uint8_t) Access.Width;
  R.Bytes = (uint8_t) (Access.Bytes & 0xF);
  R.Write = Access.Write ? 1 : 0;
  ++Size_;
}

void PciAccessLog::EraseIf (const std::function<bool (const PciAccess &)> &Drop)
{
  size_t Kept = 0;
  for (size_t I = 0; I < Size_; ++I) {
    if (Drop ((*this)[I])) {
      continue;
    }
    if (Kept != I) {
      // Kept never passes I, so no unread record is overwritten. The raw copy keeps its indices
      // valid because EraseIf leaves both tables alone.
      Blocks_[Kept / BlockRecords][Kept % BlockRecords] = Blocks_[I / BlockRecords][I % BlockRecords];
    }
    ++Kept;
  }
  Size_ = Kept;
}

void PciAccessLog::Clear ()
{
  Size_ = 0;
  Blocks_.resize (std::min<size_t> (Blocks_.size (), 1));
  // No record is left to refer to a status; Sources_ stays for the next appends.
  Statuses_.clear ();
}

void PciAccessLog::Release ()
{
  // Swapping with an empty vector also frees the storage, which clear () would keep, and
  // destroying the blocks unmaps them.
  std::vector<Block> ().swap (Blocks_);
  Size_ = 0;
  std::vector<Source> ().swap (Sources_);
  LastSource_ = 0;
  std::vector<EFI_STATUS> ().swap (Statuses_);
}

}  // namespace kelvane::host
