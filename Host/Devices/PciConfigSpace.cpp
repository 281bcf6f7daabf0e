/*
 * Keeps one full image of boot bytes and records everything else as sorted, sparse differences
 * from it: current values, reset values, mask runs and write-once ranges. A read takes the current
 * entry for a byte, or else its boot byte; a bus write passes the write-once check and then the
 * mask before Put updates the differences. Because the lists are searched by bisection or scanned
 * in order, each change must keep them ascending. The builder only records calls, and Build
 * replays them on a new space in an order where later steps rely on earlier ones.
 */
#include "Devices/PciConfigSpace.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

constexpr uint32_t StatusOffset = 0x06;
constexpr uint16_t StatusCapabilityList = 0x0010;
// Drops the multi-function bit, so header type 0x81 counts as layout 1.
constexpr uint8_t  HeaderLayoutMask = 0x7F;
constexpr uint8_t  LayoutCardBus = 2;
constexpr uint32_t CapPointerOffset = 0x34;
constexpr uint32_t CardBusCapPointerOffset = 0x14;
constexpr uint8_t  SubsystemIdCapability = 0x0D;

// Callers run this before they touch a byte, so a bad width throws with nothing changed. The
// four-element arrays in Write and Build also rely on a width of at most 4.
void CheckWidth (unsigned Width)
{
  if (Width != 1 && Width != 2 && Width != 4) {
    throw std::invalid_argument (fmt::format ("PCI config access width {} (expected 1, 2 or 4)", Width));
  }
}

void CheckSize (size_t Size)
{
  if (Size != PciConfigSpace::ConventionalSize && Size != PciConfigSpace::ExtendedSize) {
    throw std::invalid_argument (fmt::format ("PCI config space of {} bytes (expected 256 or 4096)", Size));
  }
}

}  // namespace

PciConfigSpace::PciConfigSpace (size_t Size)
{
  CheckSize (Size);
  Boot_.assign (Size, 0);
}

PciConfigSpace PciConfigSpace::FromBytes (std::span<const uint8_t> Bytes)
{
  return FromBytes (std::vector<uint8_t> (Bytes.begin (), Bytes.end ()));
}

PciConfigSpace PciConfigSpace::FromBytes (std::vector<uint8_t> &&Bytes)
{
  // Checked before the move, so a vector of the wrong size is still intact in the caller's hands
  // when this throws.
  CheckSize (Bytes.size ());
  // The Unsized constructor leaves Boot_ empty, which avoids allocating and zeroing an image that
  // the next step replaces.
  PciConfigSpace Space{Unsized{}};
  Space.Boot_ = std::move (Bytes);
  return Space;
}

uint8_t PciConfigSpace::BootByte (uint32_t Offset) const
{
  return Offset < Boot_.size () ? Boot_[Offset] : 0xFF;
}

void PciConfigSpace::BootBytes (std::vector<uint8_t> &Out) const
{
  Out.assign (Boot_.begin (), Boot_.end ());
}

std::vector<uint8_t> PciConfigSpace::Bytes () const
{
  std::vector<uint8_t> Out (Boot_);
  for (const ConfigByte &B : Now_) {
    Out[B.Offset] = B.Value;
  }
  return Out;
}

void PciConfigSpace::AppendChangedSinceBoot (std::vector<ConfigByte> &Out) const
{
  Out.insert (Out.end (), Now_.begin (), Now_.end ());
}

// The current differences in Now_ are not applied; only Changed decides what is laid over the boot
// bytes. The sparse lists are emptied along with the image because their offsets are used to index
// Boot_ unchecked, and would point outside an empty one.
std::vector<uint8_t> PciConfigSpace::ReleaseBytes (std::span<const ConfigByte> Changed)
{
  std::vector<uint8_t> Out = std::move (Boot_);
  for (const ConfigByte &B : Changed) {
    if (B.Offset < Out.size ()) {
      Out[B.Offset] = B.Value;
    }
  }
  Boot_.clear ();
  Now_.clear ();
  Mask_.reset ();
  Reset_.clear ();
  WriteOnce_.clear ();
  return Out;
}

// Gives an insertion point, not proof of a match: with entries at 0x04 and 0x10, At 0x05 gives
// index 1, and At 0x11 gives 2, the size of the list. Callers must therefore check both the end
// and the offset.
size_t PciConfigSpace::NowAt (size_t At) const
{
  return size_t (std::lower_bound (Now_.begin (), Now_.end (), At,
                                   [] (const ConfigByte &B, size_t Where) { return B.Offset < Where; }) -
                 Now_.begin ());
}

uint8_t PciConfigSpace::Current (size_t At) const
{
  if (Now_.empty ()) {
    return Boot_[At];
  }
  const size_t I = NowAt (At);
  return I < Now_.size () && Now_[I].Offset == At ? Now_[I].Value : Boot_[At];
}

// Keeps the rule that Now_ lists a byte only while it differs from its boot value, on which
// ChangedSinceBootCount depends. With boot value 0x00, putting 0x06 inserts an entry, and putting
// 0x00 again erases it. At must lie inside the space, as Boot_ is indexed without a check.
void PciConfigSpace::Put (size_t At, uint8_t Value)
{
  auto       It = Now_.begin () + std::ptrdiff_t (NowAt (At));
  const bool Listed = It != Now_.end () && It->Offset == At;
  if (Value == Boot_[At]) {
    if (Listed) {
      Now_.erase (It);
    }
  } else if (Listed) {
    It->Value = Value;
  } else {
    Now_.insert (It, ConfigByte{(uint16_t) At, Value});
  }
}

uint8_t PciConfigSpace::MaskAt (size_t At) const
{
  if (!Mask_) {
    return 0xFF;
  }
  // The last run starting at or before At.
  auto It = std::upper_bound (Mask_->begin (), Mask_->end (), At,
                              [] (size_t Where, const MaskRun &R) { return Where < R.Offset; });
  // No run starts at or before At, so there is nothing to step back to. Otherwise the run found
  // may still end too early: with runs 0..3 and 6..11, At 5 steps back to the first run, which
  // ends before it, and the answer is 0xFF.
  if (It == Mask_->begin ()) {
    return 0xFF;
  }
  --It;
  return At < (size_t) It->Offset + It->Length ? It->Mask : 0xFF;
}

// Copy on write: without the copy, a mask change here would also change every space that shares
// the runs. The returned reference is good only while Mask_ keeps pointing at the same vector.
std::vector<PciConfigSpace::MaskRun> &PciConfigSpace::OwnMask ()
{
  if (!Mask_) {
    Mask_ = std::make_shared<std::vector<MaskRun>> ();
  } else if (Mask_.use_count () > 1) {
    Mask_ = std::make_shared<std::vector<MaskRun>> (*Mask_);
  }
  return *Mask_;
}

// The pointers are compared first, so spaces that already share skip the comparison of the runs.
// When either space has no mask vector, nothing changes.
void PciConfigSpace::ShareMaskWith (const PciConfigSpace &Other)
{
  if (Mask_ && Other.Mask_ && Mask_ != Other.Mask_ && *Mask_ == *Other.Mask_) {
    Mask_ = Other.Mask_;
  }
}

// Cuts Offset..End out of the existing runs, then inserts the new run and joins it with equal
// neighbours. For example, setting bytes 2..3 to 0xF0 inside a run 0..7 of mask 0 shortens that
// run to 0..1, adds 4..7 with mask 0, and puts the new run between them.
void PciConfigSpace::SetMask (uint32_t Offset, uint32_t Length, uint8_t Mask)
{
  if (Offset >= Boot_.size () || Length == 0) {
    return;
  }
  // Added in 64 bits so that a large Length is clipped to the space instead of wrapping round to a
  // small end.
  const uint32_t End = (uint32_t) std::min<uint64_t> ((uint64_t) Offset + Length, Boot_.size ());
  auto RunEnd = [] (const MaskRun &R) { return (uint32_t) R.Offset + R.Length; };
  std::vector<MaskRun> &Runs = OwnMask ();
  // The first run that ends after Offset; runs before it are untouched.
  auto It = std::lower_bound (Runs.begin (), Runs.end (), Offset,
                              [&] (const MaskRun &R, uint32_t Where) { return RunEnd (R) <= Where; });
  if (It != Runs.end () && It->Offset < Offset) {
    const MaskRun Left = *It;
    It->Length = (uint16_t) (Offset - It->Offset);
    ++It;
    if (RunEnd (Left) > End) {
      // The new run lies inside this one: what follows it keeps the old mask.
      It = Runs.insert (It, MaskRun{(uint16_t) End, (uint16_t) (RunEnd (Left) - End), Left.Mask});
    }
  }
  // Runs that lie wholly inside the new range are replaced by it.
  while (It != Runs.end () && RunEnd (*It) <= End) {
    It = Runs.erase (It);
  }
  if (It != Runs.end () && It->Offset < End) {
    // The length must be worked out first, because RunEnd needs the run's old offset.
    It->Length = (uint16_t) (RunEnd (*It) - End);
    It->Offset = (uint16_t) End;
  }
  // A byte in no run already counts as fully writable, so cutting the old runs away is all that is
  // needed.
  if (Mask == 0xFF) {
    return;
  }
  // Joined with a neighbour of the same mask, so a register set byte by byte
  // stays one run.
  if (It != Runs.begin () && RunEnd (*(It - 1)) == Offset && (It - 1)->Mask == Mask) {
    --It;
    It->Length = (uint16_t) (End - It->Offset);
  } else {
    It = Runs.insert (It, MaskRun{(uint16_t) Offset, (uint16_t) (End - Offset), Mask});
  }
  // Filling a gap can join three runs into one: with mask 0 on 0..3 and 5..7, setting byte 4 first
  // extends the left run to 0..4, then takes in the right one to give 0..7.
  if (It + 1 != Runs.end () && (It + 1)->Offset == End && (It + 1)->Mask == Mask) {
    It->Length = (uint16_t) (RunEnd (*(It + 1)) - It->Offset);
    Runs.erase (It + 1);
  }
}

uint32_t PciConfigSpace::Read (uint32_t Offset, unsigned Width) const
{
  CheckWidth (Width);
  uint32_t Value = 0;
  for (unsigned I = 0; I < Width; I++) {
    // The 64-bit sum keeps an offset near the top of the 32-bit range from wrapping to byte 0. An
    // access may straddle the end: a 2-byte read at 0xFF of a 256-byte space whose last byte is
    // 0x12 gives 0xFF12.
    uint64_t At = (uint64_t) Offset + I;
    uint8_t  Byte = At < Boot_.size () ? Current ((size_t) At) : 0xFF;
    Value |= (uint32_t) Byte << (8 * I);
  }
  return Value;
}

bool PciConfigSpace::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  CheckWidth (Width);
  bool Lost = false;
  // A range is used up once the whole write is in, so one 32-bit write fills
  // all four bytes of a write-once register.
  size_t   Reached[4] = {};
  unsigned ReachedCount = 0;
  for (unsigned I = 0; I < Width; I++) {
    uint64_t At = (uint64_t) Offset + I;
    if (At >= Boot_.size ()) {
      continue;
    }
    if (!WriteOnce_.empty ()) {
      if (const size_t Range = WriteOnceIndex ((uint32_t) At); Range < WriteOnce_.size ()) {
        // Only this byte is dropped; other bytes of the same write that lie outside used ranges
        // still land.
        if (WriteOnce_[Range].Used) {
          Lost = true;
          continue;
        }
        // Each byte adds at most one range and a range is listed once, so four slots are enough.
        if (std::find (Reached, Reached + ReachedCount, Range) == Reached + ReachedCount) {
          Reached[ReachedCount++] = Range;
        }
      }
    }
    const uint8_t New = (uint8_t) (Value >> (8 * I));
    const uint8_t Mask = MaskAt (At);
    // Bits outside the mask keep their current value: 0xA5 written with 0x3C under mask 0x0F
    // becomes 0xAC.
    Put (At, (uint8_t) ((Current (At) & ~Mask) | (New & Mask)));
  }
  // The whole range is used up even if the write reached only part of it, or if the masks let no
  // bit change.
  for (unsigned I = 0; I < ReachedCount; I++) {
    WriteOnce_[Reached[I]].Used = true;
  }
  return Lost;
}

void PciConfigSpace::Store (uint32_t Offset, unsigned Width, uint32_t Value)
{
  CheckWidth (Width);
  for (unsigned I = 0; I < Width; I++) {
    uint64_t At = (uint64_t) Offset + I;
    if (At < Boot_.size ()) {
      Put (At, (uint8_t) (Value >> (8 * I)));
    }
  }
}

// Call this before SetReset for the same byte: a later SetPowerOn makes the reset value follow the
// new boot value and so discards the one set earlier.
void PciConfigSpace::SetPowerOn (uint32_t Offset, unsigned Width, uint32_t Value)
{
  CheckWidth (Width);
  for (unsigned I = 0; I < Width; I++) {
    uint64_t At = (uint64_t) Offset + I;
    if (At < Boot_.size ()) {
      // The byte is its boot value from now on, and its value now.
      Boot_[At] = (uint8_t) (Value >> (8 * I));
      // An entry left in Now_ would hide the new boot value from Current.
      auto It = Now_.begin () + std::ptrdiff_t (NowAt (At));
      if (It != Now_.end () && It->Offset == At) {
        Now_.erase (It);
      }
      if (!Reset_.empty ()) {
        // The reset value follows: a reset equal to the boot value is not listed.
        SetReset ((uint32_t) At, std::span<const uint8_t> (&Boot_[At], 1));
      }
    }
  }
}

// Emptying Now_ returns each byte to its boot value, after which only the listed reset values need
// putting. The write-once ranges come last because WriteBootBytes merges into the reset values: a
// byte with boot value 0x11 and reset value 0x00 ends as 0x11 if writable, but stays 0x00 if
// read-only.
void PciConfigSpace::PowerCycle ()
{
  Now_.clear ();
  for (const ConfigByte &R : Reset_) {
    Put (R.Offset, R.Value);
  }
  for (WriteOnceRange &Range : WriteOnce_) {
    Range.Used = false;
    if (Range.WrittenBeforeBoot) {
      WriteBootBytes (Range);
      Range.Used = true;
    }
  }
}

// Changes only what the next PowerCycle will put in place; the current value stays. A byte equal
// to its boot value is removed from the list, so a missing entry means that reset and boot agree.
void PciConfigSpace::SetReset (uint32_t Offset, std::span<const uint8_t> Bytes)
{
  for (size_t I = 0; I < Bytes.size (); I++) {
    uint64_t At = (uint64_t) Offset + I;
    if (At >= Boot_.size ()) {
      break;
    }
    auto It = std::lower_bound (Reset_.begin (), Reset_.end (), At,
                                [] (const ConfigByte &R, uint64_t Where) { return R.Offset < Where; });
    const bool Listed = It != Reset_.end () && It->Offset == At;
    if (Bytes[I] == BootByte ((uint32_t) At)) {
      if (Listed) {
        Reset_.erase (It);
      }
    } else if (Listed) {
      It->Value = Bytes[I];
    } else {
      Reset_.insert (It, ConfigByte{(uint16_t) At, Bytes[I]});
    }
  }
}

uint8_t PciConfigSpace::ResetValue (uint32_t Offset) const
{
  if (Offset >= Boot_.size ()) {
    return 0xFF;
  }
  auto It = std::lower_bound (Reset_.begin (), Reset_.end (), Offset,
                              [] (const ConfigByte &R, uint32_t Where) { return R.Offset < Where; });
  return It != Reset_.end () && It->Offset == Offset ? It->Value : BootByte (Offset);
}

std::optional<uint32_t> PciConfigSpace::SubsystemIdRegister () const
{
  if ((HeaderType () & HeaderLayoutMask) == 0) {
    return 0x2C;
  }
  for (uint8_t Offset : CapabilityOffsets ()) {
    if (Read (Offset, 1) == SubsystemIdCapability) {
      // The register takes bytes 4..7 of the capability. One at 0xF8 just fits in 256 bytes, while
      // one at 0xFC would end at 0x104 and gives nullopt.
      if ((size_t) Offset + 8 > Boot_.size ()) {
        return std::nullopt;
      }
      return Offset + 4u;
    }
  }
  return std::nullopt;
}

void PciConfigSpace::ResetSubsystemIdToZero ()
{
  std::optional<uint32_t> Register = SubsystemIdRegister ();
  if (!Register) {
    return;
  }
  uint8_t Reset[4];
  for (unsigned I = 0; I < 4; I++) {
    // Keeps only the bits the bus cannot write: boot value 0x5A with mask 0xF0 resets to 0x0A. The
    // mask is read now, so later mask changes do not alter this reset value.
    Reset[I] = (uint8_t) (BootByte (*Register + I) & ~MaskAt (*Register + I));
  }
  SetReset (*Register, Reset);
}

void PciConfigSpace::SetWriteOnce (uint32_t Offset, unsigned Length, bool WrittenBeforeBoot)
{
  if (Offset >= Boot_.size () || Length == 0) {
    return;
  }
  const uint16_t Clipped = (uint16_t) std::min<uint64_t> (Length, Boot_.size () - Offset);
  auto It = std::lower_bound (WriteOnce_.begin (), WriteOnce_.end (), Offset,
                              [] (const WriteOnceRange &R, uint32_t Where) { return R.Offset < Where; });
  // Checking the two neighbours is enough, as the ranges are sorted and do not overlap. With
  // 0x2C+4 present, 0x2E+2 is refused because the earlier range ends at 0x30, while 0x30+4 only
  // touches it and is accepted.
  const bool OverlapsNext = It != WriteOnce_.end () && Offset + Clipped > It->Offset;
  const bool OverlapsPrevious = It != WriteOnce_.begin () && (uint32_t) (It - 1)->Offset + (It - 1)->Length > Offset;
  if (OverlapsNext || OverlapsPrevious) {
    throw std::invalid_argument (fmt::format ("write-once range {:#x}+{} overlaps another", Offset, Clipped));
  }
  WriteOnce_.insert (It, WriteOnceRange{(uint16_t) Offset, Clipped, WrittenBeforeBoot, WrittenBeforeBoot});
}

std::optional<bool> PciConfigSpace::WriteOnceUsed (uint32_t Offset) const
{
  const size_t Range = WriteOnceIndex (Offset);
  return Range < WriteOnce_.size () ? std::optional<bool> (WriteOnce_[Range].Used) : std::nullopt;
}

size_t PciConfigSpace::WriteOnceIndex (uint32_t Offset) const
{
  // Stops at the first range that starts beyond Offset, which is right only while the list is
  // ascending.
  for (size_t I = 0; I < WriteOnce_.size () && WriteOnce_[I].Offset <= Offset; I++) {
    if (Offset < (uint32_t) WriteOnce_[I].Offset + WriteOnce_[I].Length) {
      return I;
    }
  }
  return WriteOnce_.size ();
}

void PciConfigSpace::WriteBootBytes (const WriteOnceRange &Range)
{
  for (uint32_t At = Range.Offset; At < (uint32_t) Range.Offset + Range.Length; At++) {
    const uint8_t Mask = MaskAt (At);
    Put (At, (uint8_t) ((Current (At) & ~Mask) | (BootByte (At) & Mask)));
  }
}

void PciConfigSpace::SetWriteMask (uint32_t Offset, unsigned Width, uint32_t Mask)
{
  CheckWidth (Width);
  for (unsigned I = 0; I < Width; I++) {
    uint64_t At = (uint64_t) Offset + I;
    if (At < Boot_.size ()) {
      // Set byte by byte, with SetMask joining equal neighbours: a 32-bit mask of 0x0000FFFF at
      // 0x10 leaves one run, 0x12..0x13 with mask 0.
      SetMask ((uint32_t) At, 1, (uint8_t) (Mask >> (8 * I)));
    }
  }
}

void PciConfigSpace::SetReadOnly (uint32_t Offset, unsigned Length)
{
  SetMask (Offset, Length, 0);
}

uint8_t PciConfigSpace::WriteMask (uint32_t Offset) const
{
  // MaskAt would report 0xFF beyond the space, where writes are in fact dropped, so the bounds
  // check has to come first.
  return Offset < Boot_.size () ? MaskAt (Offset) : 0;
}

std::vector<uint8_t> PciConfigSpace::CapabilityOffsets () const
{
  std::vector<uint8_t> Offsets;
  if ((Read (StatusOffset, 2) & StatusCapabilityList) == 0) {
    return Offsets;
  }
  uint32_t PointerRegister = (HeaderType () & HeaderLayoutMask) == LayoutCardBus ? CardBusCapPointerOffset : CapPointerOffset;
  // Clearing the low two bits keeps Next at a multiple of 4 up to 0xFC, so Next / 4 fits the 64
  // entries of Seen. Each pass marks a new entry, so the walk ends even on a loop: if the
  // capability at 0x40 points to 0x40, the result holds 0x40 once.
  uint8_t  Next = (uint8_t) (Read (PointerRegister, 1) & 0xFC);
  bool     Seen[64] = {};
  while (Next != 0 && !Seen[Next / 4]) {
    Seen[Next / 4] = true;
    Offsets.push_back (Next);
    Next = (uint8_t) (Read (Next + 1u, 1) & 0xFC);
  }
  return Offsets;
}

// Works from the current contents, so the header type and the capability list must be in place
// first. A capability linked in afterwards keeps its ID and pointer bytes writable.
void PciConfigSpace::ProtectStandardRegisters ()
{
  SetReadOnly (0x00, 4);  // vendor and device ID
  SetReadOnly (0x06, 2);  // Status (its write-1-to-clear bits are not modelled)
  SetReadOnly (0x08, 4);  // revision, programming interface, class word
  SetReadOnly (0x0E, 1);  // header type
  SetReadOnly ((HeaderType () & HeaderLayoutMask) == LayoutCardBus ? CardBusCapPointerOffset : CapPointerOffset, 1);
  SetReadOnly (0x3D, 1);  // interrupt pin
  for (uint8_t Offset : CapabilityOffsets ()) {
    SetReadOnly (Offset, 2);
  }
}

// ---- PciFunctionBuilder -------------------------------------------------------

PciFunctionBuilder::PciFunctionBuilder (uint16_t VendorId, uint16_t DeviceId) : VendorId_ (VendorId), DeviceId_ (DeviceId) {}

PciFunctionBuilder &PciFunctionBuilder::Class (uint16_t ClassWord, uint8_t ProgIf)
{
  ClassWord_ = ClassWord;
  ProgIf_ = ProgIf;
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::HeaderType (uint8_t HeaderType)
{
  HeaderType_ = HeaderType;
  return *this;
}

// Changes only the top bit and keeps the layout. HeaderType replaces the whole byte, so it must
// come first: HeaderType (0x01) then MultiFunction () gives 0x81, but the other order gives 0x01.
PciFunctionBuilder &PciFunctionBuilder::MultiFunction (bool Enabled)
{
  HeaderType_ = (uint8_t) (Enabled ? (HeaderType_ | 0x80) : (HeaderType_ & 0x7F));
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::BridgeBuses (uint8_t Primary, uint8_t Secondary, uint8_t Subordinate)
{
  Buses_ = true;
  Primary_ = Primary;
  Secondary_ = Secondary;
  Subordinate_ = Subordinate;
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::Subsystem (uint32_t SsidSvid)
{
  HasSubsystem_ = true;
  Subsystem_ = SsidSvid;
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::Capability (uint8_t Offset, uint8_t Id, std::vector<uint8_t> Body)
{
  Caps_.push_back ({Offset, Id, std::move (Body)});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::Set (uint32_t Offset, unsigned Width, uint32_t Value)
{
  // Checked here as well as in the space, so a bad width throws at the call that passed it and not
  // later from Build.
  CheckWidth (Width);
  Sets_.push_back ({Offset, Width, Value});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::ReadOnly (uint32_t Offset, unsigned Length)
{
  // The length travels in the Width field and may be any number, since SetReadOnly is not limited
  // to 1, 2 or 4 bytes.
  ReadOnly_.push_back ({Offset, Length, 0});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::WriteMask (uint32_t Offset, unsigned Width, uint32_t Mask)
{
  CheckWidth (Width);
  Masks_.push_back ({Offset, Width, Mask});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::Reset (uint32_t Offset, unsigned Width, uint32_t Value)
{
  CheckWidth (Width);
  Resets_.push_back ({Offset, Width, Value});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::WriteOnce (uint32_t Offset, unsigned Length, bool WrittenBeforeBoot)
{
  WriteOnce_.push_back ({Offset, Length, WrittenBeforeBoot});
  return *this;
}

PciFunctionBuilder &PciFunctionBuilder::Extended (bool Enabled)
{
  Extended_ = Enabled;
  return *this;
}

// The order matters. Raw sets come before ProtectStandardRegisters, which walks the finished
// capability list; explicit masks come after it, so they can open a register it closed; reset
// values follow the last SetPowerOn, which would otherwise discard them. The builder itself is not
// changed, so it can build again.
PciConfigSpace PciFunctionBuilder::Build () const
{
  PciConfigSpace Space (Extended_ ? PciConfigSpace::ExtendedSize : PciConfigSpace::ConventionalSize);
  Space.SetPowerOn (0x00, 2, VendorId_);
  Space.SetPowerOn (0x02, 2, DeviceId_);
  Space.SetPowerOn (0x09, 1, ProgIf_);
  Space.SetPowerOn (0x0A, 2, ClassWord_);
  Space.SetPowerOn (0x0E, 1, HeaderType_);
  if (Buses_) {
    Space.SetPowerOn (0x18, 1, Primary_);
    Space.SetPowerOn (0x19, 1, Secondary_);
    Space.SetPowerOn (0x1A, 1, Subordinate_);
  }
  if (HasSubsystem_) {
    Space.SetPowerOn (0x2C, 4, Subsystem_);
  }
  if (!Caps_.empty ()) {
    // Link is where the next capability's offset goes. Capabilities at 0x50 and then 0x40 give
    // 0x34 = 0x50, 0x51 = 0x40 and 0x41 = 0; the zero ends the list unless another capability
    // overwrites it.
    uint32_t Link = (HeaderType_ & HeaderLayoutMask) == LayoutCardBus ? CardBusCapPointerOffset : CapPointerOffset;
    Space.SetPowerOn (StatusOffset, 2, Space.Read (StatusOffset, 2) | StatusCapabilityList);
    for (const Cap &C : Caps_) {
      Space.SetPowerOn (Link, 1, C.Offset);
      Space.SetPowerOn (C.Offset, 1, C.Id);
      Space.SetPowerOn (C.Offset + 1u, 1, 0);
      for (size_t I = 0; I < C.Body.size (); I++) {
        Space.SetPowerOn ((uint32_t) (C.Offset + 2 + I), 1, C.Body[I]);
      }
      Link = C.Offset + 1u;
    }
  }
  for (const Raw &R : Sets_) {
    Space.SetPowerOn (R.Offset, R.Width, R.Value);
  }
  Space.ProtectStandardRegisters ();
  for (const Raw &R : ReadOnly_) {
    Space.SetReadOnly (R.Offset, R.Width);
  }
  for (const Raw &R : Masks_) {
    Space.SetWriteMask (R.Offset, R.Width, R.Value);
  }
  for (const Raw &R : Resets_) {
    uint8_t Bytes[4];
    for (unsigned I = 0; I < R.Width; I++) {
      Bytes[I] = (uint8_t) (R.Value >> (8 * I));
    }
    Space.SetReset (R.Offset, std::span<const uint8_t> (Bytes, R.Width));
  }
  for (const Once &W : WriteOnce_) {
    Space.SetWriteOnce (W.Offset, W.Length, W.WrittenBeforeBoot);
  }
  return Space;
}

// Returns the builder and not a finished space, so a caller can refine or override the shape
// before Build.
PciFunctionBuilder PciFunctionBuilder::Endpoint (uint16_t VendorId, uint16_t DeviceId, uint16_t ClassWord)
{
  PciFunctionBuilder B (VendorId, DeviceId);
  B.Class (ClassWord);
  return B;
}

PciFunctionBuilder PciFunctionBuilder::Bridge (uint16_t VendorId, uint16_t DeviceId, uint8_t Primary, uint8_t Secondary,
                                               uint8_t Subordinate)
{
  PciFunctionBuilder B (VendorId, DeviceId);
  B.Class (0x0604).HeaderType (0x01).BridgeBuses (Primary, Secondary, Subordinate);
  return B;
}

PciFunctionBuilder PciFunctionBuilder::CardBus (uint16_t VendorId, uint16_t DeviceId)
{
  PciFunctionBuilder B (VendorId, DeviceId);
  B.Class (0x0607).HeaderType (0x02);
  return B;
}

}  // namespace kelvane::host
