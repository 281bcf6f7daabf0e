/*
 * Turns the extended data of a UEFI status code into readable text. DecodeStatusCode checks the
 * data header, picks a kind from the data type GUID and passes the record behind the header to the
 * debug message or assertion decoder. Debug messages go through a small printf-like formatter that
 * takes packed 8-byte arguments in order and follows string, GUID and time pointers through a
 * MemoryReader. Lengths are checked before the fixed-offset reads, which do no bounds tests
 * themselves. Bad records come back as a result marked Malformed, and unreadable pointers as a
 * bracketed note in the text.
 */
#include "StatusCode/StatusCodeDecoder.h"

#include <Guid/StatusCodeDataTypeDebug.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kelvane::host {
namespace {

// Field widths and precisions beyond this come from garbage, not from a
// message anyone wrote; clamping keeps a bad record from growing the text.
constexpr size_t MaxFieldWidth = 512;
// A string argument longer than this is shown cut.
constexpr size_t MaxStringLength = 4096;
// The step at which reads are split. On a host with larger pages the split still works, since a
// chunk that stays inside 4096 aligned bytes cannot straddle two bigger pages.
constexpr size_t PageSize = 4096;

// The caller must make sure that Offset and Offset + 1 lie inside Bytes. Reading single bytes
// makes alignment and host byte order irrelevant: 34 12 gives 0x1234.
uint16_t Le16 (std::span<const uint8_t> Bytes, size_t Offset)
{
  return static_cast<uint16_t>(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

uint32_t Le32 (std::span<const uint8_t> Bytes, size_t Offset)
{
  // The upper half is widened to unsigned before the shift; a uint16_t would promote to int, and
  // shifting 0x8000 by 16 would not fit there.
  return static_cast<uint32_t>(Le16 (Bytes, Offset)) | (static_cast<uint32_t>(Le16 (Bytes, Offset + 2)) << 16);
}

uint64_t Le64 (std::span<const uint8_t> Bytes, size_t Offset)
{
  return static_cast<uint64_t>(Le32 (Bytes, Offset)) | (static_cast<uint64_t>(Le32 (Bytes, Offset + 4)) << 32);
}

// Needs sizeof (EFI_GUID) bytes from Offset on. The copy is there because a GUID inside a record
// may sit at an address not aligned for EFI_GUID, so casting the pointer would not do.
EFI_GUID GuidAt (std::span<const uint8_t> Bytes, size_t Offset)
{
  EFI_GUID Guid;
  std::memcpy (&Guid, Bytes.data () + Offset, sizeof (Guid));
  return Guid;
}

// A bytewise compare is enough because EFI_GUID is 16 bytes without padding.
bool SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// Reads page by page so a string that ends just before unmapped memory is
// still read whole.
size_t ReadSome (const MemoryReader &Memory, uint64_t Address, std::span<uint8_t> Buffer)
{
  size_t Done = 0;
  while (Done < Buffer.size ()) {
    uint64_t At = Address + Done;
    // The chunk ends at the next page boundary or at the end of the buffer. For 64 bytes at 0x1FF0
    // the first chunk is 16 bytes and the second, at 0x2000, is 48; if the second page is unmapped
    // the first 16 bytes are still delivered.
    size_t Chunk = std::min (Buffer.size () - Done, static_cast<size_t>(PageSize - At % PageSize));
    size_t Got = Memory (At, Buffer.subspan (Done, Chunk));
    // Capped at Chunk so that a reader reporting more than it was asked for cannot push Done past
    // the buffer.
    Done += std::min (Got, Chunk);
    if (Got < Chunk) {
      break;
    }
  }
  // May be less than the buffer size, down to 0; callers compare it with what they need.
  return Done;
}

// Encodes one 16-bit code unit in one to three bytes: 0x41 stays one byte, 0xE9 becomes C3 A9 and
// 0x20AC becomes E2 82 AC. Values above 0xFFFF have no branch, so callers pass at most 16 bits.
// Text is taken by value so that a caller can move its string in and get it back extended.
std::string AppendUtf8 (std::string Text, uint32_t CodeUnit)
{
  if (CodeUnit < 0x80) {
    Text += static_cast<char>(CodeUnit);
  } else if (CodeUnit < 0x800) {
    Text += static_cast<char>(0xC0 | (CodeUnit >> 6));
    Text += static_cast<char>(0x80 | (CodeUnit & 0x3F));
  } else if (CodeUnit >= 0xD800 && CodeUnit <= 0xDFFF) {
    Text += '?';  // a lone surrogate: UCS-2 has no pairs
  } else {
    Text += static_cast<char>(0xE0 | (CodeUnit >> 12));
    Text += static_cast<char>(0x80 | ((CodeUnit >> 6) & 0x3F));
    Text += static_cast<char>(0x80 | (CodeUnit & 0x3F));
  }
  return Text;
}

// The flags, width and precision written between a '%' and its conversion.
struct FieldFormat {
  bool   Left = false;
  bool   Plus = false;
  bool   Space = false;
  bool   Zero = false;
  bool   Long = false;
  size_t Width = 0;
  // Empty when no '.' was written, which differs from a precision of 0: any given precision
  // switches off zero padding, and a string precision of 0 yields no text.
  std::optional<size_t> Precision;
};

// Text as long as the width or longer is returned whole; the width never cuts.
std::string Pad (std::string Body, const FieldFormat &Field)
{
  if (Body.size () >= Field.Width) {
    return Body;
  }
  std::string Fill (Field.Width - Body.size (), ' ');
  return Field.Left ? Body + Fill : Fill + Body;
}

// Takes the absolute value and the sign apart, so one path serves signed and unsigned numbers.
// Steps are ordered: precision zeros, then the sign, then zero fill, then spaces. For example, -7
// with precision 3 and width 6 gives "  -007".
std::string FormatInteger (uint64_t Magnitude, bool Negative, bool Signed, unsigned Base, const FieldFormat &Field)
{
  std::string Digits = Base == 16 ? fmt::format ("{:X}", Magnitude) : fmt::format ("{}", Magnitude);
  if (Field.Precision && Digits.size () < *Field.Precision) {
    Digits.insert (0, *Field.Precision - Digits.size (), '0');
  }
  std::string Sign;
  if (Negative) {
    Sign = "-";
  } else if (Signed && Field.Plus) {
    Sign = "+";
  } else if (Signed && Field.Space) {
    Sign = " ";
  }
  // Zeros go between sign and digits, so -42 with '0' and width 6 becomes "-00042". Left alignment
  // or a precision turns this off and leaves the filling to Pad. The size test also keeps the
  // unsigned subtraction below from wrapping.
  if (Field.Zero && !Field.Left && !Field.Precision && Sign.size () + Digits.size () < Field.Width) {
    Digits.insert (0, Field.Width - Sign.size () - Digits.size (), '0');
  }
  return Pad (Sign + Digits, Field);
}

std::string PointerNote (std::string_view What, uint64_t Address)
{
  return fmt::format ("<{} at 0x{:X}>", What, Address);
}

// The conversions of the debug message record, argument by argument as the
// module packed them: every taken argument is one 8-byte slot.
class MessageFormatter {
 public:
  // Keeps a view of the slots and a reference to the reader, so both must outlive the formatter.
  // Slots must span all DEBUG_INFO_ARGUMENT_SLOTS slots, since Take checks only the slot number.
  MessageFormatter (std::span<const uint8_t> Slots, const MemoryReader &Memory) : Slots_ (Slots), Memory_ (Memory) {}

  // Returns nullopt as soon as a conversion or a '*' asks for a slot beyond the last one; the text
  // built so far is dropped. The position in the slots carries on between calls, so one formatter
  // serves one message.
  std::optional<std::string> Format (std::string_view FormatString)
  {
    std::string Out;
    for (size_t Index = 0; Index < FormatString.size (); Index++) {
      if (FormatString[Index] != '%') {
        Out += FormatString[Index];
        continue;
      }
      size_t Start = Index;
      FieldFormat Field;
      bool InPrecision = false;
      bool WidthDigits = false;
      // Collects flags, width and precision in any order until a character that is none of them,
      // which is the conversion. Index is left on that character, and the outer loop's increment
      // then steps over it.
      for (Index++; Index < FormatString.size (); Index++) {
        char Character = FormatString[Index];
        if (Character == '.') {
          InPrecision = true;
          // Set to 0 at once, so "%.d" has a precision of 0 and the digit branch below can
          // dereference it.
          Field.Precision = 0;
        } else if (Character == '-') {
          Field.Left = true;
        } else if (Character == '+') {
          Field.Plus = true;
        } else if (Character == ' ') {
          Field.Space = true;
        } else if (Character >= '0' && Character <= '9') {
          size_t Digit = static_cast<size_t>(Character - '0');
          if (InPrecision) {
            Field.Precision = std::min (*Field.Precision * 10 + Digit, MaxFieldWidth);
          } else if (Character == '0' && !WidthDigits) {
            Field.Zero = true;
          } else {
            Field.Width = std::min (Field.Width * 10 + Digit, MaxFieldWidth);
            WidthDigits = true;
          }
        } else if (Character == 'l' || Character == 'L') {
          Field.Long = true;
        } else if (Character == '*') {
          // The slot for '*' is taken here, before Convert takes the one for the value, which
          // matches the order of the arguments: "%*d" with slots 5 and 42 prints 42 in a field of
          // 5.
          std::optional<uint64_t> Given = Take ();
          if (!Given) {
            return std::nullopt;
          }
          // Clamped as 64 bits before narrowing, so a garbage slot ends up as MaxFieldWidth.
          size_t Value = static_cast<size_t>(std::min<uint64_t>(*Given, MaxFieldWidth));
          if (InPrecision) {
            Field.Precision = Value;
          } else {
            Field.Width = Value;
          }
        } else {
          break;
        }
      }
      if (Index >= FormatString.size ()) {
        // A trailing '%' or '%' and flags took nothing: shown as written.
        Out += FormatString.substr (Start);
        break;
      }
      // The last argument is the whole specification from '%' to the conversion, for example
      // "%5q", so that an unknown one can be shown unchanged.
      std::optional<std::string> Text = Convert (FormatString[Index], Field, FormatString.substr (Start, Index - Start + 1));
      if (!Text) {
        return std::nullopt;
      }
      Out += *Text;
    }
    return Out;
  }

 private:
  // Next_ is shared by '*' and the conversions and advances only on success. Slot n starts at byte
  // n * DEBUG_INFO_SLOT_SIZE.
  std::optional<uint64_t> Take ()
  {
    if (Next_ >= DEBUG_INFO_ARGUMENT_SLOTS) {
      return std::nullopt;
    }
    return Le64 (Slots_, DEBUG_INFO_SLOT_SIZE * Next_++);
  }

  // Gives the text of one conversion, padded to its width, or nullopt when the slots have run out.
  // A conversion letter added to the switch must also be added to the list below, or it is shown
  // as written and its slot is left for the next conversion.
  std::optional<std::string> Convert (char Conversion, const FieldFormat &Field, std::string_view Written)
  {
    // The conversions that take an argument take exactly one slot.
    if (std::string_view ("duxXpcrasSgt").find (Conversion) == std::string_view::npos) {
      // '%' prints itself; anything else takes nothing, as the module packed
      // it, and is shown as written.
      return Conversion == '%' ? std::string ("%") : std::string (Written);
    }
    std::optional<uint64_t> Slot = Take ();
    if (!Slot) {
      return std::nullopt;
    }
    switch (Conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        // Without 'l' only the low 32 bits count; whatever the upper half of the slot holds is
        // ignored.
        uint64_t Value = Field.Long ? *Slot : (*Slot & 0xFFFFFFFFull);
        if (Conversion == 'd') {
          // The detour through int32_t extends the sign: a slot of 0xFFFFFFFF prints as -1 without
          // 'l' and as 4294967295 with it.
          int64_t Signed = Field.Long ? static_cast<int64_t>(Value) : static_cast<int64_t>(static_cast<int32_t>(Value));
          // Negated as unsigned, because the most negative int64_t has no positive counterpart and
          // negating it as signed would overflow.
          uint64_t Magnitude = Signed < 0 ? 0 - static_cast<uint64_t>(Signed) : static_cast<uint64_t>(Signed);
          return FormatInteger (Magnitude, Signed < 0, true, 10, Field);
        }
        if (Conversion == 'u') {
          return FormatInteger (Value, false, false, 10, Field);
        }
        // Hexadecimal digits are upper case; %X pads with zeros up to the width.
        FieldFormat Hex = Field;
        // With 0x2A, "%4X" gives "002A" and "%4x" gives "  2A".
        Hex.Zero = Field.Zero || Conversion == 'X';
        return FormatInteger (Value, false, false, 16, Hex);
      }
      case 'p':
        // The whole slot is printed, whether or not 'l' was written.
        return FormatInteger (*Slot, false, false, 16, Field);
      case 'c': {
        uint32_t CodeUnit = static_cast<uint32_t>(*Slot & 0xFFFF);
        // A zero character adds no byte to the text, so a log line does not end up with an
        // embedded NUL; the field is still padded.
        return Pad (CodeUnit == 0 ? std::string () : AppendUtf8 ({}, CodeUnit), Field);
      }
      case 'r':
        return Pad (StatusText (*Slot), Field);
      case 'a':
      case 's':
      case 'S':
        return Pad (String (*Slot, Conversion, Field.Precision), Field);
      case 'g':
        return Pad (Guid (*Slot), Field);
      default:  // 't'
        return Pad (Time (*Slot), Field);
    }
  }

  // %a is ASCII and %S UCS-2. %s is read as ASCII unless the string plainly
  // is UCS-2 (a character with a zero high byte followed by another such
  // code unit), since both kinds of caller exist.
  std::string String (uint64_t Address, char Conversion, std::optional<size_t> Precision)
  {
    if (Address == 0) {
      return "<null string>";
    }
    // Without a reader the address is shown in place of the string, so a record can be decoded
    // where the module's memory is not reachable.
    if (!Memory_) {
      return PointerNote ("string", Address);
    }
    // Precision bounds the characters read, not just those shown, so an unterminated string
    // printed with "%.8a" is read for 8 characters at most.
    size_t Limit = std::min (Precision.value_or (MaxStringLength), MaxStringLength);
    if (Limit == 0) {
      return {};
    }
    bool Wide = Conversion == 'S';
    if (Conversion == 's') {
      std::array<uint8_t, 4> Head{};
      size_t Got = ReadSome (Memory_, Address, Head);
      // The bytes 41 00 42 00 count as UCS-2, and so does the one-character string 41 00 00 00, as
      // Head[2] is not looked at. "OK" fails on its second byte and is ASCII. With fewer than four
      // readable bytes the string is taken as ASCII.
      Wide = Got == Head.size () && Head[0] != 0 && Head[1] == 0 && Head[3] == 0;
    }
    std::string Text;
    size_t Unit = Wide ? 2 : 1;
    std::vector<uint8_t> Bytes (Limit * Unit);
    // Asks for the full limit since the length is not known yet. A short read is normal when the
    // string lies near the end of mapped memory, and the loop below uses what arrived.
    size_t Got = ReadSome (Memory_, Address, Bytes);
    if (Got < Unit) {
      return PointerNote ("unreadable string", Address);
    }
    // Ends at the terminator, at the last complete unit read or at the limit, whichever comes
    // first. Half a UCS-2 unit at the end of a short read is dropped.
    for (size_t Offset = 0; Offset + Unit <= Got && Offset / Unit < Limit; Offset += Unit) {
      uint32_t CodeUnit = Wide ? Le16 (Bytes, Offset) : Bytes[Offset];
      if (CodeUnit == 0) {
        break;
      }
      if (Wide) {
        Text = AppendUtf8 (std::move (Text), CodeUnit);
      } else {
        Text += static_cast<char>(CodeUnit);
      }
    }
    return Text;
  }

  // The bytes a %g or %t argument points to. False when they cannot be read,
  // with Note set to what is shown instead.
  bool ReadPointee (uint64_t Address, std::string_view What, std::span<uint8_t> Bytes, std::string &Note)
  {
    if (Address == 0) {
      Note = fmt::format ("<null {}>", What);
    } else if (!Memory_) {
      // Unlike a string, which is shown as far as it can be read, a GUID or time is all or
      // nothing: a partial read counts as unreadable.
      Note = PointerNote (What, Address);
    } else if (ReadSome (Memory_, Address, Bytes) != Bytes.size ()) {
      Note = PointerNote (fmt::format ("unreadable {}", What), Address);
    } else {
      return true;
    }
    return false;
  }

  std::string Guid (uint64_t Address)
  {
    std::array<uint8_t, sizeof (EFI_GUID)> Bytes{};
    std::string Note;
    if (!ReadPointee (Address, "guid", Bytes, Note)) {
      return Note;
    }
    return GuidText (GuidAt (Bytes, 0));
  }

  // As the firmware shows a time: month/day/year  hour:minute.
  std::string Time (uint64_t Address)
  {
    std::array<uint8_t, sizeof (EFI_TIME)> Bytes{};
    std::string Note;
    if (!ReadPointee (Address, "time", Bytes, Note)) {
      return Note;
    }
    // Offsets follow EFI_TIME: year in bytes 0 and 1, then month, day, hour and minute. Seconds
    // and time zone are not shown.
    return fmt::format ("{:02}/{:02}/{:04}  {:02}:{:02}", Bytes[2], Bytes[3], Le16 (Bytes, 0), Bytes[4], Bytes[5]);
  }

  std::span<const uint8_t> Slots_;
  const MemoryReader &Memory_;
  // Index of the next unread slot.
  size_t Next_ = 0;
};

// The result keeps Kind, so a broken debug message can still be told from a broken assertion. The
// angle brackets set the explanation apart from text a module wrote.
DecodedStatusCode Malformed (StatusCodeKind Kind, std::string Why)
{
  DecodedStatusCode Result;
  Result.Kind = Kind;
  Result.Malformed = true;
  // Formatted rather than "<" + Why + ">": gcc's -O2 -Wrestrict misreads the
  // inlined insert at the front of a moved-from string as an overlapping copy.
  Result.Text = fmt::format ("<{}>", Why);
  return Result;
}

// Bits 16 to 23 of Value, the subclass, are left out of both comparisons, so an assertion from any
// software subclass matches, not only one from a boot services driver.
bool IsAssertion (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value)
{
  // An unrecovered error in software with the illegal-software-state code.
  return (Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE &&
         (Type & EFI_STATUS_CODE_SEVERITY_MASK) == EFI_ERROR_UNRECOVERED &&
         (Value & 0xFF000000u) == (EFI_SOFTWARE_DXE_BS_DRIVER & 0xFF000000u) &&
         (Value & 0x0000FFFFu) == EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
}

std::string Describe (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value)
{
  return fmt::format ("status code type 0x{:08X} value 0x{:08X}", Type, Value);
}

}  // namespace

namespace {

// Reads this process's own memory through the kernel, so an unmapped address gives an error return
// where a plain load would crash. Buffer should stay within one page; ReadSome sees to that.
size_t ReadProcessPage (uint64_t Address, std::span<uint8_t> Buffer)
{
  iovec Local{Buffer.data (), Buffer.size ()};
  iovec Remote{reinterpret_cast<void *>(Address), Buffer.size ()};
  ssize_t Got = process_vm_readv (getpid (), &Local, 1, &Remote, 1, 0);
  if (Got >= 0) {
    return static_cast<size_t>(Got);
  }
  // Only a missing or forbidden system call leads to the fallback. Other errors, such as EFAULT
  // for an unmapped address, mean that there is nothing to read.
  if (errno != ENOSYS && errno != EPERM) {
    return 0;
  }
  // Where the system call is not allowed, /proc/self/mem refuses unmapped
  // memory the same way.
  int Fd = open ("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return 0;
  }
  ssize_t Read = pread (Fd, Buffer.data (), Buffer.size (), static_cast<off_t>(Address));
  close (Fd);
  return Read > 0 ? static_cast<size_t>(Read) : 0;
}

}  // namespace

MemoryReader ProcessMemoryReader ()
{
  // A read is all or nothing per page, so it goes page by page and stops at
  // the first page that is not mapped.
  return [](uint64_t Address, std::span<uint8_t> Buffer) -> size_t {
    // Address 0 is refused before any system call.
    if (Address == 0) {
      return 0;
    }
    return ReadSome ([](uint64_t At, std::span<uint8_t> Part) { return ReadProcessPage (At, Part); }, Address, Buffer);
  };
}

// The first three fields are printed as numbers and the last eight bytes in memory order, split
// two and six, in upper case.
std::string GuidText (const EFI_GUID &Guid)
{
  return fmt::format ("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                      Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                      Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}

// An error has the top bit set and its remaining bits index Errors; a warning indexes Warnings
// directly. For example, 0x800000000000000E gives index 14, "Not Found". The position in a table
// is the code, so entries must not be moved, and a nullptr holds the place of a code without a
// name, which ends up as "Unknown Status".
std::string StatusText (EFI_STATUS Status)
{
  static constexpr const char *Errors[] = {
    "Success",             "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",     "Buffer Too Small",     "Not Ready",          "Device Error",
    "Write Protected",     "Out of Resources",     "Volume Corrupt",     "Volume Full",
    "No Media",            "Media changed",        "Not Found",          "Access Denied",
    "No Response",         "No mapping",           "Time out",           "Not started",
    "Already started",     "Aborted",              "ICMP Error",         "TFTP Error",
    "Protocol Error",      "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",        nullptr,                nullptr,              "End of File",
    "Invalid Language",    "Compromised Data",     "IP Address Conflict", "HTTP Error",
  };
  static constexpr const char *Warnings[] = {
    nullptr, "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
    "Warning Buffer Too Small", "Warning Stale Data", "Warning File System", "Warning Reset Required",
  };
  // Tested by itself because its value has a further high bit set, so it would miss the Errors
  // table and be reported as unknown.
  if (Status == EFI_NOT_AVAILABLE_YET) {
    return "Not Available Yet";
  }
  uint64_t Code = Status & ~MAX_BIT;
  if ((Status & MAX_BIT) != 0 && Code < std::size (Errors) && Errors[Code] != nullptr) {
    return Errors[Code];
  }
  if (Status == 0) {
    return Errors[0];
  }
  if ((Status & MAX_BIT) == 0 && Status < std::size (Warnings) && Warnings[Status] != nullptr) {
    return Warnings[Status];
  }
  return fmt::format ("Unknown Status 0x{:X}", Status);
}

DecodedStatusCode DecodeDebugMessageRecord (std::span<const uint8_t> Record, const MemoryReader &Memory)
{
  // Must come first: the reads of the error level and the argument slots below rely on it. "<="
  // leaves room for at least the terminator of an empty format string.
  if (Record.size () <= DEBUG_INFO_FORMAT_OFFSET) {
    return Malformed (StatusCodeKind::DebugMessage,
                      fmt::format ("debug message record of {} bytes: no room for a format string", Record.size ()));
  }
  std::span<const uint8_t> FormatArea = Record.subspan (DEBUG_INFO_FORMAT_OFFSET);
  auto Nul = std::find (FormatArea.begin (), FormatArea.end (), uint8_t{0});
  if (Nul == FormatArea.end ()) {
    return Malformed (StatusCodeKind::DebugMessage,
                      fmt::format ("debug message record of {} bytes: format string not terminated", Record.size ()));
  }
  // A view into Record, not a copy. Bytes behind the terminator are ignored.
  std::string_view FormatString (reinterpret_cast<const char *>(FormatArea.data ()), static_cast<size_t>(Nul - FormatArea.begin ()));

  MessageFormatter Formatter (Record.subspan (DEBUG_INFO_ARGUMENTS_OFFSET, DEBUG_INFO_ARGUMENT_SLOTS * DEBUG_INFO_SLOT_SIZE), Memory);
  std::optional<std::string> Text = Formatter.Format (FormatString);
  // The format string is quoted unexpanded here, so the log still shows which message it was.
  if (!Text) {
    return Malformed (StatusCodeKind::DebugMessage,
                      fmt::format ("debug message \"{}\" needs more than {} argument slots", FormatString, DEBUG_INFO_ARGUMENT_SLOTS));
  }
  DecodedStatusCode Result;
  Result.Kind = StatusCodeKind::DebugMessage;
  Result.ErrorLevel = Le32 (Record, 0);
  Result.Text = std::move (*Text);
  return Result;
}

DecodedStatusCode DecodeAssertionRecord (std::span<const uint8_t> Record, std::string_view Module)
{
  // The 2 stands for the two terminators, the least that an empty file name and an empty
  // expression take up.
  if (Record.size () < DEBUG_ASSERT_FILE_NAME_OFFSET + 2) {
    return Malformed (StatusCodeKind::Assertion,
                      fmt::format ("assertion record of {} bytes: no room for file name and expression", Record.size ()));
  }
  std::span<const uint8_t> Strings = Record.subspan (DEBUG_ASSERT_FILE_NAME_OFFSET);
  auto FileEnd = std::find (Strings.begin (), Strings.end (), uint8_t{0});
  // The search for the second terminator starts only if the first was found; otherwise FileEnd + 1
  // would lie past the end. Either one missing leaves DescriptionEnd at the end, so one test
  // covers both.
  auto DescriptionEnd = FileEnd == Strings.end () ? Strings.end () : std::find (FileEnd + 1, Strings.end (), uint8_t{0});
  if (DescriptionEnd == Strings.end ()) {
    return Malformed (StatusCodeKind::Assertion,
                      fmt::format ("assertion record of {} bytes: file name or expression not terminated", Record.size ()));
  }
  AssertionInfo Info;
  Info.FileName.assign (Strings.begin (), FileEnd);
  Info.Description.assign (FileEnd + 1, DescriptionEnd);
  Info.LineNumber = Le32 (Record, DEBUG_ASSERT_LINE_NUMBER_OFFSET);

  DecodedStatusCode Result;
  Result.Kind = StatusCodeKind::Assertion;
  Result.Text = fmt::format ("ASSERT [{}] {}({}): {}", Module, Info.FileName, Info.LineNumber, Info.Description);
  Result.Assertion = std::move (Info);
  return Result;
}

// Data is the status code's data including its header. Empty data is normal and gives just the
// type and value.
DecodedStatusCode DecodeStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                    std::span<const uint8_t> Data, std::string_view Module,
                                    const MemoryReader &Memory)
{
  if (Data.empty ()) {
    DecodedStatusCode Result;
    Result.Text = Describe (Type, Value);
    return Result;
  }
  if (Data.size () < sizeof (EFI_STATUS_CODE_DATA)) {
    return Malformed (StatusCodeKind::Other,
                      fmt::format ("{}: data of {} bytes, shorter than its header", Describe (Type, Value), Data.size ()));
  }

  EFI_GUID DataType = GuidAt (Data, OFFSET_OF (EFI_STATUS_CODE_DATA, Type));
  // Decided before the sizes are checked, so that a Malformed result below already carries the
  // right kind. The debug GUID is enough by itself, while the specific data GUID is an assertion
  // only together with a matching type and value.
  StatusCodeKind Kind = StatusCodeKind::Other;
  if (SameGuid (DataType, gEfiStatusCodeDataTypeDebugGuid)) {
    Kind = StatusCodeKind::DebugMessage;
  } else if (SameGuid (DataType, gEfiStatusCodeSpecificDataGuid) && IsAssertion (Type, Value)) {
    Kind = StatusCodeKind::Assertion;
  }

  size_t HeaderSize = Le16 (Data, 0);
  size_t Size = Le16 (Data, 2);
  // The header may be longer than the structure; the record then starts behind the longer one.
  // With a header of 20 and a size of 8, Data needs at least 28 bytes, and surplus bytes are
  // ignored. Both values are 16 bits wide, so their sum cannot overflow.
  if (HeaderSize < sizeof (EFI_STATUS_CODE_DATA) || HeaderSize + Size > Data.size ()) {
    return Malformed (Kind, fmt::format ("{}: header of {} and data of {} bytes in {} bytes", Describe (Type, Value),
                                         HeaderSize, Size, Data.size ()));
  }
  std::span<const uint8_t> Record = Data.subspan (HeaderSize, Size);

  switch (Kind) {
    case StatusCodeKind::DebugMessage:
      return DecodeDebugMessageRecord (Record, Memory);
    case StatusCodeKind::Assertion:
      return DecodeAssertionRecord (Record, Module);
    case StatusCodeKind::Other:
      break;
  }
  DecodedStatusCode Result;
  // Data of a type not decoded here is not an error: the text names its GUID and size, and
  // Malformed is not set.
  Result.Text = fmt::format ("{} with {} bytes of {} data", Describe (Type, Value), Size, GuidText (DataType));
  return Result;
}

}  // namespace kelvane::host
