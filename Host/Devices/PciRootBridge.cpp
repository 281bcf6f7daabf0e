/*
 * Puts a simulated PCI configuration space behind the UEFI root bridge protocol. A call through
 * the protocol table lands in a static member, which finds its object by the table's address, lets
 * the platform inject a fault, and then hands reads and writes to Access. Access decodes the
 * address, checks the call as a whole and moves the elements between the caller's buffer and the
 * function's space, logging as it goes. PciMachine groups root bridges by segment and bus and
 * points them at one shared log. Ignored writes refer to log entries by position, so the log and
 * that list have to be trimmed together.
 */
#include "Devices/PciRootBridge.h"

#include <Protocol/LoadedImage.h>  // Platform.h names it
#include "Platform/Platform.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

// The live instances by protocol address: FromProtocol never reads through
// a pointer that is not one of ours.
std::unordered_map<const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, PciRootBridge *> &LiveInstances ()
{
  // Built on first use, inside the first root bridge's constructor, so even a root bridge with
  // static storage finds the map ready and is destroyed before it.
  static std::unordered_map<const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, PciRootBridge *> Live;
  return Live;
}

// The last register of the 4 KiB extended space, inclusive: the range checks compare with > and
// not >=.
constexpr uint32_t MaxRegister = 0xFFF;

// The width enumeration runs 8, 16, 32, 64 bits in three groups of four (plain, FIFO, fill), so
// the low two bits give the size whatever the group: EfiPciWidthFifoUint16 is 5, 5 & 3 is 1, and 1
// << 1 is 2 bytes.
unsigned ElementBytes (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width)
{
  return 1u << ((unsigned) Width & 3u);
}

// The not-implemented members: this root bridge decodes configuration space only.
EFI_STATUS EFIAPI PollUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                                   UINT64, UINT64, UINT64 *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IoMemUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                                    VOID *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CopyMemUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                                      UINTN)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MapUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *, VOID **)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmapUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateBufferUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                             VOID **, UINT64)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBufferUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, VOID *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FlushNothing (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *)
{
  return EFI_SUCCESS;
}
// Either pointer may be null, but not both. Zero in both answers means no attribute is supported
// and none is set, which agrees with SetAttributes refusing every call.
EFI_STATUS EFIAPI GetAttributesNone (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *Supports, UINT64 *Attributes)
{
  if (Supports == nullptr && Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Supports != nullptr) {
    *Supports = 0;
  }
  if (Attributes != nullptr) {
    *Attributes = 0;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetAttributesUnsupported (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64, UINT64 *, UINT64 *)
{
  return EFI_UNSUPPORTED;
}

// A call of a root bridge member counts against the current platform's armed
// faults (FailCall ("Pci.Read", N)); a failed call touches nothing and is not
// in the access log.
EFI_STATUS PlatformFault (const char *Member)
{
  // Without a current platform no fault can be armed, so a root bridge also works on its own.
  Platform *P = Platform::CurrentOrNull ();
  return P != nullptr ? P->TakeFault (Member) : EFI_SUCCESS;
}

}  // namespace

// The value is padded to two hex digits per byte of the access, so its width shows the access
// size: a 2-byte read prints as "R 0000:00:1f.3+0x0a w2 = 0xffff". A status is appended only when
// it is not EFI_SUCCESS.
std::string Describe (const PciAccess &Access)
{
  return fmt::format ("{} {:04x}:{:02x}:{:02x}.{:x}+0x{:02x} w{} = 0x{:0{}x}{}", Access.Write ? "W" : "R", Access.Segment,
                      Access.Bus, Access.Device, Access.Function, Access.Register, Access.Bytes, Access.Value,
                      Access.Bytes * 2, Access.Status == EFI_SUCCESS ? "" : fmt::format (" ({:#x})", Access.Status));
}

// ---- AcpiResourceList ---------------------------------------------------------

AcpiResourceList &AcpiResourceList::Qword (uint8_t ResType, uint64_t Min, uint64_t Max)
{
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D {};
  D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  // The length field leaves out the descriptor's own 3-byte header, the type byte and the 16-bit
  // length: 46 - 3 = 43.
  D.Len = (UINT16) (sizeof (D) - 3);
  D.ResType = ResType;
  D.AddrRangeMin = Min;
  D.AddrRangeMax = Max;
  // Both ends are inclusive: buses 0x00..0x7F give 0x80. The comparison covers an empty range, as
  // Memory (0x1000, 0) asks for Max 0xFFF and gets length 0.
  D.AddrLen = Max >= Min ? Max - Min + 1 : 0;
  const uint8_t *P = reinterpret_cast<const uint8_t *> (&D);
  Bytes_.insert (Bytes_.end (), P, P + sizeof (D));
  return *this;
}

// Appended without any check, so a descriptor with a wrong length or an early end tag goes out
// just as given.
AcpiResourceList &AcpiResourceList::Raw (std::vector<uint8_t> Bytes)
{
  Bytes_.insert (Bytes_.end (), Bytes.begin (), Bytes.end ());
  return *this;
}

std::vector<uint8_t> AcpiResourceList::End () const
{
  // Works on a copy, so the list itself stays without an end tag and can be extended and ended
  // again.
  std::vector<uint8_t> Out = Bytes_;
  Out.push_back (ACPI_END_TAG_DESCRIPTOR);
  Out.push_back (0);
  return Out;
}

// ---- PciRootBridge ------------------------------------------------------------

uint64_t PciRootBridge::EfiAddress (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register)
{
  uint64_t Base = EFI_PCI_ADDRESS (Bus, Device, Function, 0);
  // Access decodes both forms. For 00:02.0, register 0x10 gives 0x20010, while register 0x100
  // gives 0x10000020000, with the register in the upper half and the low byte 0.
  return Register < 0x100 ? (Base | Register) : (Base | ((uint64_t) Register << 32));
}

PciRootBridge::PciRootBridge (uint32_t Segment, uint8_t FirstBus, uint8_t LastBus)
    : Segment_ (Segment), FirstBus_ (FirstBus), LastBus_ (LastBus)
{
  if (FirstBus > LastBus) {
    throw std::invalid_argument (fmt::format ("root bridge {:04x}: bus range {:02x}..{:02x} is empty", Segment, FirstBus, LastBus));
  }
  // Fields not assigned below, such as ParentHandle, stay null.
  std::memset (&Protocol_, 0, sizeof (Protocol_));
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &Rb = Protocol_;
  Rb.PollMem = PollUnsupported;
  Rb.PollIo = PollUnsupported;
  Rb.Mem = {IoMemUnsupported, IoMemUnsupported};
  Rb.Io = {IoMemUnsupported, IoMemUnsupported};
  Rb.Pci = {PciRead, PciWrite};
  Rb.CopyMem = CopyMemUnsupported;
  Rb.Map = MapUnsupported;
  Rb.Unmap = UnmapUnsupported;
  Rb.AllocateBuffer = AllocateBufferUnsupported;
  Rb.FreeBuffer = FreeBufferUnsupported;
  Rb.Flush = FlushNothing;
  Rb.GetAttributes = GetAttributesNone;
  Rb.SetAttributes = SetAttributesUnsupported;
  Rb.Configuration = Configuration;
  Rb.SegmentNumber = Segment;
  // Keyed by the address of a member, so the object must stay where it was built; that is why it
  // cannot be copied.
  LiveInstances ()[&Protocol_] = this;
  // The subtraction is done in int and widened before the 1 is added, so 0x00..0xFF gives 256
  // entries and not 0. Each stays null until its bus gets a function.
  ByBus_.resize (size_t (LastBus - FirstBus) + 1);
  Descriptors_ = AcpiResourceList ().Bus (FirstBus, LastBus).End ();
}

PciRootBridge::~PciRootBridge ()
{
  // From here on FromProtocol answers null for this address.
  LiveInstances ().erase (&Protocol_);
}

PciConfigSpace &PciRootBridge::AddFunction (uint8_t Bus, uint8_t Device, uint8_t Function, PciConfigSpace Space)
{
  if (!Decodes (Bus)) {
    throw std::invalid_argument (fmt::format ("function {:02x}:{:02x}.{:x}: bus outside root bridge {:04x} ({:02x}..{:02x})",
                                              Bus, Device, Function, Segment_, FirstBus_, LastBus_));
  }
  // Device and function share one byte as the slot index, with 31 and 7 giving 0xFF, the last
  // slot. Larger values would run into another function's slot or past the table.
  if (Device > 31 || Function > 7) {
    throw std::invalid_argument (fmt::format ("function {:02x}:{:02x}.{:x}: device above 31 or function above 7", Bus,
                                              Device, Function));
  }
  // Replacing assigns into the existing map node, so references and slot pointers handed out
  // earlier stay valid and see the new contents.
  auto [It, Inserted] = Functions_.insert_or_assign (Key (Bus, Device, Function), std::move (Space));
  auto &Slots = ByBus_[Bus - FirstBus_];
  // A bus gets its table of 256 pointers with its first function, so empty buses cost one null
  // pointer each.
  if (!Slots) {
    Slots = std::make_unique<std::array<PciConfigSpace *, 256>> ();
    Slots->fill (nullptr);
  }
  (*Slots)[(Device << 3) | Function] = &It->second;
  return It->second;
}

PciConfigSpace *PciRootBridge::Function (uint8_t Bus, uint8_t Device, uint8_t Function)
{
  // Checked first because the bus offset and the slot index below are used without further bounds
  // checks.
  if (!Decodes (Bus) || Device > 31 || Function > 7) {
    return nullptr;
  }
  const auto &Slots = ByBus_[Bus - FirstBus_];
  return Slots ? (*Slots)[(Device << 3) | Function] : nullptr;
}

std::vector<PciAccess> PciRootBridge::Accesses () const
{
  std::vector<PciAccess> Out;
  // The log may hold other root bridges' accesses too, so entries are picked by the root bridge
  // that made them.
  for (const PciAccess &A : *Log_) {
    if (A.Via == this) {
      Out.push_back (A);
    }
  }
  return Out;
}

void PciRootBridge::ClearAccesses ()
{
  if (Log_ == &OwnLog_) {
    Log_->EraseIf ([this] (const PciAccess &A) { return A.Via == this; });
    OwnIgnored_.clear ();
    return;
  }
  // A machine's log: its ignored writes point into the log by position. This
  // root bridge's go with its accesses, the others follow their access to
  // its new place.
  std::vector<size_t> Gone;  // positions of this root bridge's accesses, ascending
  // Gathered before anything is erased, since the ignored writes still hold positions in the
  // untrimmed log. The ascending order is what allows the binary search below.
  for (size_t I = 0; I < Log_->size (); ++I) {
    if ((*Log_)[I].Via == this) {
      Gone.push_back (I);
    }
  }
  std::vector<IgnoredWrite> Kept;
  for (IgnoredWrite W : *Ignored_) {
    if (W.Access) {
      // The iterator's distance from the start is the number of dropped entries before this
      // access. With Gone = {1, 4}, an ignored write at 4 is dropped with its access, and one at 5
      // moves to 5 - 2 = 3.
      auto It = std::lower_bound (Gone.begin (), Gone.end (), *W.Access);
      if (It != Gone.end () && *It == *W.Access) {
        continue;
      }
      *W.Access -= static_cast<size_t>(It - Gone.begin ());
    } else if (W.Segment == Segment_ && Decodes (W.Bus)) {
      continue;  // an unlogged write of this root bridge's (the 0xCF8 path)
    }
    Kept.push_back (W);
  }
  *Ignored_ = std::move (Kept);
  // The moved positions are right only if exactly the entries in Gone disappear, so this test must
  // match the one that filled it.
  Log_->EraseIf ([this] (const PciAccess &A) { return A.Via == this; });
}

// Replaces any earlier condition. Access asks it for each element before touching the space,
// passing the value to be written or, for a read, what the buffer holds. Refused calls and the
// unlogged ConfigRead and ConfigWrite do not consult it.
void PciRootBridge::FailAccesses (std::function<bool (const PciAccess &)> Which, EFI_STATUS Status)
{
  FaultWhich_ = std::move (Which);
  FaultStatus_ = Status;
}

EFI_HANDLE PciRootBridge::Install (Platform &P)
{
  // A handle already held is returned as it is, whatever P is. PciMachine::Install can therefore
  // be called again after more root bridges were added.
  if (Handle_ == nullptr) {
    Handle_ = P.InstallProtocol (gEfiPciRootBridgeIoProtocolGuid, Protocol ());
  }
  return Handle_;
}

PciRootBridge *PciRootBridge::FromProtocol (const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol)
{
  auto It = LiveInstances ().find (Protocol);
  return It == LiveInstances ().end () ? nullptr : It->second;
}

void PciRootBridge::PowerCycle ()
{
  // Only register contents are reset: the set of functions, the log, the ignored writes and the
  // armed faults stay.
  for (auto &[Key, Space] : Functions_) {
    Space.PowerCycle ();
  }
}

uint32_t PciRootBridge::ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width)
{
  // The parameter Function hides the method of that name, hence the explicit this.
  PciConfigSpace *Space = this->Function (Bus, Device, Function);
  if (Space == nullptr) {
    // Width 2 gives (1 << 16) - 1 = 0xFFFF. Width 4 is kept apart because shifting a 32-bit value
    // by 32 is undefined.
    return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
  }
  return Space->Read (Register, Width);
}

void PciRootBridge::ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                                 uint32_t Value)
{
  PciConfigSpace *Space = this->Function (Bus, Device, Function);
  if (Space != nullptr && Space->Write (Register, Width, Value)) {
    // With no log entry to point at, the position is nullopt, and ClearAccesses recognises the
    // record by segment and bus instead. The read after the write yields the value the register
    // kept.
    Ignored_->push_back ({std::nullopt, Segment_, Bus, Device, Function, Register, Width, Value, Space->Read (Register, Width)});
  }
}

EFI_STATUS EFIAPI PciRootBridge::PciRead (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                          UINT64 Address, UINTN Count, VOID *Buffer)
{
  PciRootBridge *Self = FromProtocol (This);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Asked after the lookup, so a call on an unknown instance does not count against the armed
  // faults, and before Access, so a failed call leaves no log entry even if its arguments were
  // bad.
  EFI_STATUS Fault = PlatformFault ("Pci.Read");
  return Fault != EFI_SUCCESS ? Fault : Self->Access (false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI PciRootBridge::PciWrite (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                           UINT64 Address, UINTN Count, VOID *Buffer)
{
  PciRootBridge *Self = FromProtocol (This);
  if (Self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Fault = PlatformFault ("Pci.Write");
  return Fault != EFI_SUCCESS ? Fault : Self->Access (true, Width, Address, Count, Buffer);
}

// The caller gets a pointer into Descriptors_, not a copy: it must not be freed, and it is good
// only until SetDescriptors replaces the bytes or the root bridge goes.
EFI_STATUS EFIAPI PciRootBridge::Configuration (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources)
{
  PciRootBridge *Self = FromProtocol (This);
  if (Self == nullptr || Resources == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The root bridge's own forced failure comes first, so such a call does not count against the
  // platform's faults.
  if (Self->ConfigurationFault_ != EFI_SUCCESS) {
    return Self->ConfigurationFault_;
  }
  if (EFI_STATUS Fault = PlatformFault ("Configuration"); Fault != EFI_SUCCESS) {
    return Fault;
  }
  *Resources = Self->Descriptors_.data ();
  return EFI_SUCCESS;
}

// Element by element: the plain widths step address and buffer, the FIFO
// widths keep the address, the fill widths keep the buffer element. A 64-bit
// element is two 32-bit halves of the function's space.
EFI_STATUS PciRootBridge::Access (bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                  VOID *Buffer)
{
  // Returned without a log entry or a finding: the element size needs a valid width, and Refused
  // reads the first element from the buffer. A null buffer is rejected even when Count is 0.
  if ((unsigned) Width >= (unsigned) EfiPciWidthMaximum || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const unsigned Bytes = ElementBytes (Width);
  const bool     Fifo = Width >= EfiPciWidthFifoUint8 && Width <= EfiPciWidthFifoUint64;
  const bool     Fill = Width >= EfiPciWidthFillUint8 && Width <= EfiPciWidthFillUint64;

  // Each cast keeps one byte of the address: 0x001F0310 is bus 0, device 0x1F, function 3,
  // register 0x10.
  const uint8_t Bus = (uint8_t) (Address >> 24);
  const uint8_t Device = (uint8_t) (Address >> 16);
  const uint8_t Function = (uint8_t) (Address >> 8);
  // A nonzero upper half is the register and the low byte is then ignored; otherwise the low byte
  // is the register.
  uint32_t      Register = (Address >> 32) != 0 ? (uint32_t) (Address >> 32) : (uint32_t) (Address & 0xFF);
  // One element of the call as the log holds it; Element is where its value
  // lies in the caller's buffer (a write's value, a read's preset).
  auto Logged = [&] (UINT64 ElementAddress, const uint8_t *Element) {
    // Register is captured by reference, so each entry shows the register as the loop below has
    // stepped it.
    PciAccess A;
    A.Write = Write;
    A.Segment = Segment_;
    A.Address = ElementAddress;
    A.Width = Width;
    A.Bytes = Bytes;
    A.Bus = Bus;
    A.Device = Device;
    A.Function = Function;
    A.Register = Register;
    A.Via = this;
    if (Element != nullptr) {
      std::memcpy (&A.Value, Element, Bytes);
    }
    return A;
  };
  // A refused call is a misuse by its caller: a finding, so a driver that
  // relies on it fails the healthy-board checks. It is logged once, as its
  // first element with the status it got, so the log still shows every call
  // the caller made; the buffer (a read keeps its preset) and the registers
  // stay as they were. The report folds findings that differ only in the
  // "address ...: " they start with.
  auto Refused = [&] (const std::string &What) {
    // With Count 0 the buffer need not hold even one element, so none is read from it.
    PciAccess A = Logged (Address, Count != 0 ? static_cast<const uint8_t *> (Buffer) : nullptr);
    A.Status = EFI_INVALID_PARAMETER;
    Log_->Append (A);
    if (Platform *P = Platform::CurrentOrNull (); P != nullptr) {
      P->AddFinding (Write ? "Pci.Write" : "Pci.Read",
                     fmt::format ("address {:#x}: {}; refused with EFI_INVALID_PARAMETER", Address, What));
    }
    return EFI_INVALID_PARAMETER;
  };
  // Device and function arrive as whole bytes and can exceed their 5 and 3 bits. Unchecked, they
  // would find no function and read as all ones, like an absent one.
  if (Device > 31 || Function > 7 || (Address >> 32) > MaxRegister) {
    return Refused ("device, function or register out of range");
  }
  // A root bridge answers only for its own buses; any other is the caller's
  // error, not a master abort.
  if (!Decodes (Bus)) {
    return Refused (fmt::format ("bus {:#x} is outside the root bridge's buses {:#x}..{:#x}", Bus, FirstBus_, LastBus_));
  }
  // FIFO and fill widths are held to this too, and a 64-bit element needs a multiple of 8 although
  // it is carried out as two 32-bit halves.
  if (Register % Bytes != 0) {
    return Refused (fmt::format ("register {:#x} is not aligned to the {}-byte width", Register, Bytes));
  }
  // The whole range is checked before any element is touched, so a refused
  // call leaves the buffer and the registers as they were.
  PciConfigSpace *Space = this->Function (Bus, Device, Function);
  // A FIFO call stays on one element's registers however large Count is. Two 4-byte elements from
  // 0xFC end at 0x103, but at 0xFF with a FIFO width. Count 0 spans nothing, and Last is then
  // simply the register.
  const uint64_t  Span = Count == 0 ? 0 : (Fifo ? Bytes : (uint64_t) Count * Bytes);
  const uint64_t  Last = Count == 0 ? Register : Register + Span - 1;
  if (Last > MaxRegister) {
    return Refused (fmt::format ("{} elements reach register {:#x}, past the end of configuration space", Count, Last));
  }
  // Only a function with extended space answers above 0xFF.
  if (Space != nullptr && Count != 0 && Last > 0xFF && Space->Size () <= 0x100) {
    // A start above 0xFF is worded apart from a run that begins below and crosses over. An absent
    // function does not get here: its registers above 0xFF read as all ones like the rest.
    return Refused (Register > 0xFF
                        ? fmt::format ("register {:#x} is beyond the 256 bytes of a function without extended "
                                       "configuration space", Register)
                        : fmt::format ("{} elements from register {:#x} reach {:#x}, beyond the 256 bytes of a function "
                                       "without extended configuration space", Count, Register, Last));
  }

  // One function for every element of the call (the address steps only the register).
  uint8_t *Element = static_cast<uint8_t *> (Buffer);
  // A Count of 0 that passed the checks succeeds without a log entry. The first entry keeps the
  // address as the caller wrote it; later ones get theirs from EfiAddress.
  for (UINTN I = 0; I < Count; I++) {

    // A read's value is its preset until it succeeds.
    PciAccess A = Logged (I == 0 ? Address : PciRootBridge::EfiAddress (Bus, Device, Function, Register), Element);

    // Decided before the space or the buffer is touched. Elements already done stay done, as the
    // call stops at the failing one without undoing them.
    bool Failed = FaultWhich_ && FaultWhich_ (A);
    if (Failed) {
      A.Status = FaultStatus_;
    } else {
      // Widths of 1, 2 and 4 bytes take one pass. A 64-bit element takes two, with the buffer's
      // first four bytes at Register and the next four at Register + 4.
      for (unsigned Part = 0; Part < Bytes; Part += 4) {
        unsigned PartBytes = Bytes < 4 ? Bytes : 4;
        if (Write) {
          // Cleared first because a 1- or 2-byte write fills only part of it.
          uint32_t Value = 0;
          std::memcpy (&Value, Element + Part, PartBytes);
          if (Space != nullptr && Space->Write (Register + Part, PartBytes, Value)) {
            // The log's size is the position this access will take, which holds only because
            // Append comes after this loop. Both halves of a 64-bit write may be ignored, giving
            // two records with the same position.
            Ignored_->push_back ({Log_->size (), Segment_, Bus, Device, Function, Register + Part, PartBytes, Value,
                                  Space->Read (Register + Part, PartBytes)});
          }
        } else {
          // Only PartBytes of the all-ones value are copied, so a 2-byte read of an absent
          // function gives 0xFFFF.
          uint32_t Value = Space != nullptr ? Space->Read (Register + Part, PartBytes) : 0xFFFFFFFFu;
          std::memcpy (Element + Part, &Value, PartBytes);
        }
      }
      if (!Write) {
        // Until now the entry held the buffer's old contents; a successful read logs what it
        // returned.
        A.Value = 0;
        std::memcpy (&A.Value, Element, Bytes);
      }
    }

    // Appended before the early return, so a failing element shows in the log with its status.
    Log_->Append (A);
    if (Failed) {
      return FaultStatus_;
    }

    if (!Fifo) {
      Register += Bytes;
    }
    if (!Fill) {
      Element += Bytes;
    }
  }
  return EFI_SUCCESS;
}

// ---- PciMachine -----------------------------------------------------------------

PciMachine &PciMachine::Create (Platform &P)
{
  auto Machine = std::make_shared<PciMachine> (P);
  PciMachine &Ref = *Machine;
  // The local pointer's share ends on return, so the returned reference relies on the share the
  // platform keeps.
  P.Keep (Machine);
  return Ref;
}

PciRootBridge &PciMachine::AddRootBridge (uint32_t Segment, uint8_t FirstBus, uint8_t LastBus)
{
  // Held by pointer so that growing the vector does not move a root bridge: the segment table, the
  // live-instance map and installed protocols all keep addresses into it.
  RootBridges_.push_back (std::make_unique<PciRootBridge> (Segment, FirstBus, LastBus));
  PciRootBridge &Rb = *RootBridges_.back ();
  // Done before the root bridge can log anything, because ShareLog only redirects and carries no
  // earlier entries over.
  Rb.ShareLog (Accesses_, Ignored_);
  auto [It, New] = BySegment_.try_emplace (Segment);
  // Only a new segment's table is cleared; a further root bridge in the same segment must leave
  // the entries of those before it.
  if (New) {
    It->second.fill (nullptr);
  }
  // The counter is wider than a byte: a uint8_t would wrap from 0xFF to 0 and never pass a LastBus
  // of 0xFF.
  for (unsigned Bus = FirstBus; Bus <= LastBus; Bus++) {
    // Where ranges overlap the first one added wins: after 00..7F, adding 40..FF claims only
    // 80..FF here.
    if (It->second[Bus] == nullptr) {
      It->second[Bus] = &Rb;
    }
  }
  return Rb;
}

void PciMachine::Install ()
{
  for (auto &Rb : RootBridges_) {
    Rb->Install (P_);
  }
}

PciRootBridge *PciMachine::RootBridgeFor (uint32_t Segment, uint8_t Bus) const
{
  auto It = BySegment_.find (Segment);
  // Any uint8_t bus fits the 256-entry table, so no range check is needed; a bus nobody claimed
  // gives null as well.
  return It == BySegment_.end () ? nullptr : It->second[Bus];
}

PciConfigSpace *PciMachine::Function (uint32_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function) const
{
  // On overlapping buses only the first root bridge added is asked, so a function placed on a
  // later one is not found this way.
  PciRootBridge *Rb = RootBridgeFor (Segment, Bus);
  return Rb == nullptr ? nullptr : Rb->Function (Bus, Device, Function);
}

size_t PciMachine::FunctionCount () const
{
  size_t N = 0;
  for (auto &Rb : RootBridges_) {
    // Counted per root bridge, so functions at the same address on overlapping root bridges each
    // count.
    N += Rb->Functions ().size ();
  }
  return N;
}

void PciMachine::ClearAccesses ()
{
  Accesses_.Clear ();
  Ignored_.clear ();
}

void PciMachine::ReleaseAccesses ()
{
  Accesses_.Release ();
  // clear () would keep the vector's capacity; swapping with an empty temporary frees it when the
  // temporary is destroyed.
  std::vector<IgnoredWrite> ().swap (Ignored_);
}

void PciMachine::PowerCycle ()
{
  // The shared log and the ignored writes are kept, so accesses from before and after the reset
  // stand in one sequence.
  for (auto &Rb : RootBridges_) {
    Rb->PowerCycle ();
  }
}

}  // namespace kelvane::host
