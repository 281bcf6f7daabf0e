/*
 * Turns raw input bytes into typed fields and whole boards, and keeps one loaded copy of the
 * native module reusable across inputs. The reader's single cursor is shared by the decoders, so
 * the order of their reads is the input format: moving a read changes what existing inputs mean.
 * Loading the module records its writable bytes, attaching a platform writes them back, and
 * detaching clears the link so the next platform can attach. Constructors and module calls need an
 * attached platform.
 */
#include "Fuzz/FuzzSupport.h"

#include "Board/Board.h"
#include "Module/NativeModule.h"

#include <Guid/Guids.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane::host::fuzz {

void Fail (const std::string &What)
{
  std::fprintf (stderr, "fuzz: %s\n", What.c_str ());
  std::abort ();
}

// ---- FuzzInput ---------------------------------------------------------------

uint8_t FuzzInput::U8 ()
{
  return Pos_ < Size_ ? Data_[Pos_++] : 0;
}

uint16_t FuzzInput::U16 ()
{
  // The low byte is read in its own statement because the operands of | have no fixed evaluation
  // order. Bytes 34 12 give 0x1234; a lone 34 gives 0x0034.
  uint16_t Low = U8 ();
  return static_cast<uint16_t> (Low | (U8 () << 8));
}

uint32_t FuzzInput::U32 ()
{
  uint32_t Low = U16 ();
  return Low | (static_cast<uint32_t> (U16 ()) << 16);
}

uint64_t FuzzInput::U64 ()
{
  uint64_t Low = U32 ();
  return Low | (static_cast<uint64_t> (U32 ()) << 32);
}

std::vector<uint8_t> FuzzInput::Bytes (size_t Count)
{
  // Clamping to what is left keeps Pos_ from passing Size_, so a large Count yields a short or
  // empty vector.
  size_t N = std::min (Count, Left ());
  std::vector<uint8_t> Out (Data_ + Pos_, Data_ + Pos_ + N);
  Pos_ += N;
  return Out;
}

std::span<const uint8_t> FuzzInput::Rest ()
{
  std::span<const uint8_t> Out (Data_ + std::min (Pos_, Size_), Left ());
  Pos_ = Size_;
  return Out;
}

// ---- Firmware ------------------------------------------------------------------

namespace {

// The module's writable bytes include the sanitizers' red zones around its
// globals: copied past the sanitizer, byte by byte (volatile, so no compiler
// turns the loop into an intercepted memcpy).
__attribute__ ((no_sanitize ("address"), noinline)) void CopyRaw (volatile uint8_t *To, const volatile uint8_t *From,
                                                                    size_t Size)
{
  // Both ranges must hold Size bytes, as nothing is checked here, not even by the sanitizer.
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
}

struct Segments {
  uintptr_t Lo = UINTPTR_MAX, Hi = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> Writable;  // [start, end)
  uintptr_t RelroStart = 0, RelroEnd = 0;
};

}  // namespace

Firmware &Firmware::Get ()
{
  // Never unmapped: its coverage counters stay registered with libFuzzer.
  static Firmware *Instance = new Firmware ();
  return *Instance;
}

Firmware::Firmware ()
{
  const std::string Path = std::string (KELVANE_NATIVE_MODULE_DIR) + "/libKelvaneDxeNative.so";
  Dl_ = dlopen (Path.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (Dl_ == nullptr) {
    const char *Why = dlerror ();
    Fail (Path + ": " + (Why != nullptr ? Why : "cannot be loaded"));
  }
  // dlsym gives the address of the module's pointer variable, not its value: Attach and Detach
  // write through it.
  Slot_ = reinterpret_cast<KELVANE_HOST_PRIMITIVES **> (dlsym (Dl_, "gKelvaneHostPrimitives"));
  struct link_map *Map = nullptr;
  if (Slot_ == nullptr || dlinfo (Dl_, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) {
    Fail (Path + ": not a Kelvane module");
  }

  struct Search {
    uintptr_t Addr;
    Segments  Found;
  } S{Map->l_addr, {}};
  dl_iterate_phdr (
    [] (struct dl_phdr_info *Info, size_t, void *Data) -> int {
      auto *S = static_cast<Search *> (Data);
      // The load bias picks our module out of all loaded objects; returning 0 moves on to the next
      // object, and the 1 below ends the walk.
      if (Info->dlpi_addr != S->Addr) {
        return 0;
      }
      for (int K = 0; K < Info->dlpi_phnum; K++) {
        const auto &Ph = Info->dlpi_phdr[K];
        uintptr_t Start = Info->dlpi_addr + Ph.p_vaddr;
        uintptr_t End = Start + Ph.p_memsz;
        if (Ph.p_type == PT_LOAD) {
          S->Found.Lo = std::min (S->Found.Lo, Start);
          S->Found.Hi = std::max (S->Found.Hi, End);
          if ((Ph.p_flags & PF_W) != 0) {
            S->Found.Writable.emplace_back (Start, End);
          }
        } else if (Ph.p_type == PT_GNU_RELRO) {
          S->Found.RelroStart = Start;
          S->Found.RelroEnd = End;
        }
      }
      return 1;
    },
    &S);
  if (S.Found.Hi <= S.Found.Lo) {
    Fail (Path + ": no loaded segments");
  }
  Base_ = S.Found.Lo;
  Size_ = S.Found.Hi - S.Found.Lo;
  // Read-only after relocation: skipped (it holds no state anyway).
  for (auto [Start, End] : S.Found.Writable) {
    // Cuts the relocation-only part out of a writable segment, since Attach writing to it would
    // fault. With a segment 0x5000-0x9000 and a read-only part 0x5000-0x6000, nothing is kept
    // before it and 0x6000-0x9000 remains. A part in the middle leaves two ranges.
    if (S.Found.RelroEnd > Start && S.Found.RelroStart < End) {
      if (S.Found.RelroStart > Start) {
        Writable_.push_back ({Start, S.Found.RelroStart - Start});
      }
      Start = std::max (Start, S.Found.RelroEnd);
    }
    if (End > Start) {
      Writable_.push_back ({Start, End - Start});
    }
  }
  // The ranges are saved back to back in Writable_ order, with no offsets stored, so Attach must
  // walk the same list in the same order. The copy is taken after dlopen has relocated the module
  // and run its initializers.
  for (const Range &R : Writable_) {
    size_t At = Pristine_.size ();
    Pristine_.resize (At + R.Size);
    CopyRaw (Pristine_.data () + At, reinterpret_cast<const uint8_t *> (R.Start), R.Size);
  }
}

EFI_HANDLE Firmware::Attach (Platform &P, bool InSmm)
{
  // A second Attach would reset globals the first platform's run still uses.
  if (P_ != nullptr) {
    Fail ("the module is attached to another platform");
  }
  size_t At = 0;
  for (const Range &R : Writable_) {
    CopyRaw (reinterpret_cast<uint8_t *> (R.Start), Pristine_.data () + At, R.Size);
    At += R.Size;
  }
  // Set only after the restore, which may cover the slot itself. The table is a member because the
  // module keeps its address after this function returns.
  Primitives_ = PlatformPrimitives (P);
  *Slot_ = &Primitives_;
  P_ = &P;
  Handle_ = P.CreateImageHandle ("KelvaneDxe", reinterpret_cast<void *> (Base_), Size_, EfiBootServicesCode, InSmm);
  return Handle_;
}

void Firmware::Detach ()
{
  // Without an attached platform only the pointers are cleared, so a repeated Detach does no harm.
  if (P_ != nullptr) {
    P_->ForgetModule (Handle_, reinterpret_cast<void *> (Base_), Size_);
  }
  *Slot_ = nullptr;
  P_ = nullptr;
  Handle_ = nullptr;
}

void Firmware::Construct (std::initializer_list<const char *> Constructors)
{
  using Constructor = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  for (const char *Name : Constructors) {
    // P_ is dereferenced unchecked, so Attach must come first. The returned status is dropped: a
    // failing constructor does not stop the later ones.
    Call<Constructor> (Name, Handle_, P_->SystemTable ());
  }
}

void *Firmware::Symbol (const char *Name) const
{
  // Null for an unknown name; Call turns that into a Fail.
  return dlsym (Dl_, Name);
}

// ---- DecodeBoard ---------------------------------------------------------------

namespace {

constexpr EFI_STATUS ChipsetResults[] = {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_ALREADY_STARTED};

BoardRootBridge DecodeRootBridge (FuzzInput &In)
{
  BoardRootBridge R;
  R.Segment = In.Below (2);
  R.BusStart = In.U8 ();
  R.BusEnd = In.U8 ();
  // The low two bits choose the form, the rest a count: 0x15 takes 5 raw bytes, 0x0E takes 3
  // resources, and forms 0 and 3 leave both lists alone.
  uint8_t Kind = In.U8 ();
  if ((Kind & 3) == 1) {
    R.RawDescriptors = In.Bytes (Kind >> 2);
  } else if ((Kind & 3) == 2) {
    for (unsigned N = (Kind >> 2) % 4; N > 0; N--) {
      AddressSpace A;
      A.ResType = In.U8 ();
      A.GeneralFlags = In.U8 ();
      A.Min = In.U8 ();
      // Either a one-byte or a full 64-bit limit; nothing keeps it at or above Min.
      A.Max = In.Bool () ? In.U8 () : In.U64 ();
      A.Granularity = In.U8 ();
      R.Resources.push_back (A);
    }
  }
  return R;
}

BoardFunction DecodeFunction (FuzzInput &In)
{
  BoardFunction F;
  // One byte steers the layout. 0x2D means 4096 bytes of config space, vendor 0x10DE, a bridge
  // header, a capability list, two patches and segment 0.
  uint8_t Shape = In.U8 ();
  F.Location.Segment = (Shape >> 7) & 1;
  F.Location.Bus = In.U8 ();
  uint8_t DevFn = In.U8 ();
  F.Location.Device = DevFn >> 3;
  F.Location.Function = DevFn & 7;
  F.Config.assign ((Shape & 1) != 0 ? 4096 : 256, 0);
  // A plausible header to start from, so most inputs reach past the vendor check.
  const uint16_t Vendor = (Shape & 2) != 0 ? 0x8086 : 0x10DE;
  F.Config[0] = uint8_t (Vendor), F.Config[1] = uint8_t (Vendor >> 8);
  F.Config[2] = In.U8 (), F.Config[3] = In.U8 ();
  F.Config[0x0E] = (Shape >> 2) & 1;  // header layout 0 or 1; patches may set any other
  if (F.Config[0x0E] == 1) {
    // Class 06, subclass 04 marks a PCI-to-PCI bridge; 0x19 and 0x1A are its secondary and
    // subordinate bus numbers.
    F.Config[0x0A] = 0x04, F.Config[0x0B] = 0x06;
    F.Config[0x19] = In.U8 (), F.Config[0x1A] = In.U8 ();
  }
  if ((Shape & 0x08) != 0) {  // a capability list
    // Bit 4 of the status register announces the list whose first offset sits at 0x34.
    F.Config[0x06] = 0x10;
    F.Config[0x34] = In.U8 ();
  }
  for (unsigned N = (Shape >> 4) & 7; N > 0; N--) {
    // Patches run after the header is filled in, so they may overwrite it, and later ones win.
    // Bytes past the end are dropped: 10 bytes at offset 250 of 256 change only six.
    size_t Offset = In.U16 () % F.Config.size ();
    std::vector<uint8_t> Patch = In.Bytes (In.Below (16));
    for (size_t K = 0; K < Patch.size () && Offset + K < F.Config.size (); K++) {
      F.Config[Offset + K] = Patch[K];
    }
  }
  // Below gives 0 once the input has run out, so this and the next two branches are then taken,
  // here with offset 0 and length 0.
  if (In.Below (8) == 0) {
    F.ReadOnly.push_back ({static_cast<uint16_t> (In.U16 () % F.Config.size ()), static_cast<uint16_t> (In.Below (8))});
  }
  // A power-on state of its own and a write-once register, mostly the
  // subsystem ID register at 0x2c.
  if (In.Below (8) == 0) {
    const uint16_t Offset = In.Bool () ? 0x2C : static_cast<uint16_t> (In.U16 () % F.Config.size ());
    F.Reset.push_back ({Offset, In.Bytes (1 + In.Below (4))});
  }
  if (In.Below (8) == 0) {
    const uint16_t Offset = In.Bool () ? 0x2C : static_cast<uint16_t> (In.U16 () % F.Config.size ());
    // A braced list evaluates left to right, so the length is read before the flag.
    F.WriteOnce.push_back ({Offset, static_cast<uint16_t> (1 + In.Below (8)), In.Bool ()});
  }
  return F;
}

}  // namespace

Board DecodeBoard (FuzzInput &In)
{
  Board B;
  B.Name = "fuzz";
  B.Source = "fuzz";
  uint8_t Flags = In.U8 ();

  for (unsigned N = In.Below (4); N > 0; N--) {
    B.RootBridges.push_back (DecodeRootBridge (In));
  }
  for (unsigned N = In.Below (24); N > 0; N--) {
    B.Functions.push_back (DecodeFunction (In));
  }
  // Without root bridges of its own, the board takes the derived ones (most
  // boards): the walk then reaches the functions instead of refusing early.
  if (B.RootBridges.empty ()) {
    // Must follow the functions, from which the bridges are derived.
    B.RootBridges = DeriveRootBridges (B.Functions);
  }

  if ((Flags & 0x01) != 0) {
    ChipsetServicesDesc C;
    uint8_t Shape = In.U8 ();
    C.Size = (Shape & 1) != 0 ? 48 : In.U8 ();
    C.HasProgramChipsetSsid = (Shape & 2) == 0;
    // The modulus follows the table's size, so adding a status changes what existing inputs
    // select.
    C.DefaultResult = ChipsetResults[In.Below (std::size (ChipsetResults))];
    C.DefaultWrite = (Shape & 4) == 0;
    for (unsigned N = (Shape >> 3) % 4; N > 0; N--) {
      ChipsetRule R;
      uint8_t Which = In.U8 ();
      // Fields whose bit is clear read no input and keep the rule's default. 0x12 draws a device
      // only and clears Write.
      if ((Which & 1) != 0) R.Bus = In.U8 ();
      if ((Which & 2) != 0) R.Device = In.Below (32);
      if ((Which & 4) != 0) R.Function = In.Below (8);
      if ((Which & 8) != 0) R.VendorId = In.U16 ();
      R.Result = ChipsetResults[In.Below (std::size (ChipsetResults))];
      R.Write = (Which & 16) == 0;
      C.Rules.push_back (R);
    }
    B.ChipsetServices = C;
  }
  if ((Flags & 0x02) != 0) {
    B.Variables.push_back ({u"DebugMessageConfig", Guid::FromEfi (gDebugMessageConfigGuid), 0x7, In.Bytes (In.Below (32))});
  }
  if ((Flags & 0x04) != 0) {
    for (unsigned N = In.Below (4); N > 0; N--) {
      // Two GUIDs for up to three HOBs, so the same name can occur more than once.
      Guid Name = Guid::FromEfi (In.Bool () ? gDebugMessageConfigGuid : gFlashMapSkuRegionTypeGuid);
      B.Hobs.push_back ({Name, In.Bytes (In.Below (16))});
    }
  }
  if ((Flags & 0x08) != 0) {
    FlashMapDesc M;
    M.DigestAlgorithm = In.Below (4) == 0 ? 1 : 0;
    M.CorruptChecksum = In.Below (8) == 0;
    M.CurrentSku = In.Below (4);
    for (unsigned N = In.Below (5); N > 0; N--) {
      FlashRegionDesc R;
      uint8_t Shape = In.U8 ();
      R.Type = Guid::FromEfi ((Shape & 1) != 0 ? gFlashMapSkuRegionTypeGuid : gVariableRegionTypeGuid);
      for (size_t K = 0; K < 6; K++) {
        R.Id[K] = In.U8 ();
      }
      // Size (0 to 0x1FFF) and the contents (at most 63 bytes) are drawn independently, so they
      // need not agree.
      R.Size = In.U16 () % 0x2000;
      R.Attributes = (Shape >> 1) & 1;
      R.CorruptDigest = (Shape & 4) != 0;
      R.Contents = In.Bytes (In.Below (64));
      M.Regions.push_back (R);
    }
    B.FlashMap = M;
  }
  if ((Flags & 0x10) != 0) {
    // Drops the board's default flow, which stays when the flag is clear. A count of 0 leaves the
    // flow empty.
    B.BootFlow.clear ();
    for (unsigned N = In.Below (7); N > 0; N--) {
      B.BootFlow.push_back (static_cast<BootEvent> (In.Below (4)));
    }
  }
  B.PmTimerBits = (Flags & 0x20) != 0 ? 32 : 24;
  return B;
}

}  // namespace kelvane::host::fuzz
