#include "Io/InputFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvane::host {

namespace {

// What a descriptor is when it is not a regular file; empty for one.
std::string_view NotRegular (mode_t Mode) {
  if (S_ISREG (Mode)) return {};
  if (S_ISDIR (Mode)) return "is a folder, not a regular file";
  if (S_ISFIFO (Mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR (Mode)) return "is a character device, not a regular file";
  if (S_ISBLK (Mode)) return "is a block device, not a regular file";
  if (S_ISSOCK (Mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

// "67108864 bytes (64 MiB)"; "1000 bytes".
std::string LimitText (uint64_t Bytes) {
  const std::string Unit = ByteCountText (Bytes);
  return Unit == fmt::format ("{} bytes", Bytes) ? Unit : fmt::format ("{} bytes ({})", Bytes, Unit);
}

}  // namespace

std::string ByteCountText (uint64_t Bytes) {
  static constexpr std::pair<uint64_t, const char *> kUnits[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto &[Unit, Name] : kUnits)
    if (Bytes >= Unit && Bytes % Unit == 0) return fmt::format ("{} {}", Bytes / Unit, Name);
  return fmt::format ("{} bytes", Bytes);
}

InputFile::InputFile (int Fd, bool Owned, std::string Label, const InputKind &Kind)
    : Fd_ (Fd), Owned_ (Owned), Label_ (std::move (Label)), Kind_ (Kind) {}

InputFile::InputFile (InputFile &&Other) noexcept
    : Fd_ (std::exchange (Other.Fd_, -1)), Owned_ (Other.Owned_), Label_ (std::move (Other.Label_)), Kind_ (Other.Kind_),
      Size_ (Other.Size_), Read_ (Other.Read_) {}

InputFile::~InputFile () {
  if (Owned_ && Fd_ >= 0) ::close (Fd_);
}

InputFile InputFile::Open (const std::filesystem::path &Path, const InputKind &Kind, std::string Label) {
  if (Label.empty ()) Label = Path.string ();
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  const int Fd = ::open (Path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) throw InputError (fmt::format ("{}: cannot read: {}", Label, std::strerror (errno)));
  InputFile File (Fd, true, std::move (Label), Kind);
  File.CheckType ();
  return File;
}

InputFile InputFile::StandardInput (const InputKind &Kind, std::string Label) {
  InputFile File (STDIN_FILENO, false, std::move (Label), Kind);
  File.CheckType ();
  return File;
}

void InputFile::CheckType () {
  struct stat St {};
  if (::fstat (Fd_, &St) != 0) throw InputError (fmt::format ("{}: cannot read: {}", Label_, std::strerror (errno)));
  const std::string_view Why = NotRegular (St.st_mode);
  // Standard input may be a pipe or a terminal: "-" asks for that. A folder
  // there reads nothing, so it is refused like a named one.
  if (!Why.empty () && (Owned_ || S_ISDIR (St.st_mode))) throw InputError (fmt::format ("{}: {}", Label_, Why));
  if (!Why.empty ()) return;
  const uint64_t Size = static_cast<uint64_t> (St.st_size);
  if (Size > Kind_.MaxBytes)
    throw InputError (
        fmt::format ("{}: is {} bytes; the most {} can be is {}", Label_, Size, Kind_.Noun, LimitText (Kind_.MaxBytes)));
  Size_ = Size;
}

size_t InputFile::ReadSome (char *Buffer, size_t Capacity) {
  for (;;) {
    const ssize_t Got = ::read (Fd_, Buffer, Capacity);
    if (Got >= 0) return static_cast<size_t> (Got);
    if (errno == EINTR) continue;
    // Standard input handed over non-blocking: wait for it as a blocking
    // read would.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd Wait{Fd_, POLLIN, 0};
      if (::poll (&Wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw InputError (fmt::format ("{}: read error: {}", Label_, std::strerror (errno)));
  }
}

void InputFile::Count (size_t Got) {
  Read_ += Got;
  if (Size_ && Read_ > *Size_)
    throw InputError (fmt::format ("{}: grew past the {} bytes it had when opened while it was read; refusing a file "
                                   "still being written",
                                   Label_, *Size_));
  if (Read_ > Kind_.MaxBytes)
    throw InputError (fmt::format ("{}: more than {}, the most {} can be; refusing to read further", Label_,
                                   LimitText (Kind_.MaxBytes), Kind_.Noun));
}

std::string InputFile::ReadAll () {
  std::string Data;
  if (Size_) {
    // One buffer of the size fstat gave, filled by as few reads as the
    // kernel allows; then one byte more must find the end.
    Data.resize (static_cast<size_t> (*Size_ > Read_ ? *Size_ - Read_ : 0));
    size_t Got = 0;
    while (Got < Data.size ()) {
      const size_t N = ReadSome (Data.data () + Got, Data.size () - Got);
      if (N == 0) break;  // shrunk: what it holds now
      Got += N;
    }
    Data.resize (Got);
    Count (Got);
    char Extra;
    Count (ReadSome (&Extra, 1));
    return Data;
  }
  for (;;) {
    const size_t Old = Data.size ();
    Data.resize (Old + kInputChunkBytes);
    const size_t N = ReadSome (Data.data () + Old, kInputChunkBytes);
    Data.resize (Old + N);
    Count (N);
    if (N == 0) return Data;
  }
}

size_t InputFile::ReadChunk (std::span<char> Buffer) {
  if (Buffer.empty ()) return 0;
  const size_t N = ReadSome (Buffer.data (), Buffer.size ());
  Count (N);
  return N;
}

std::string ReadInputFile (const std::filesystem::path &Path, const InputKind &Kind, std::string Label) {
  return InputFile::Open (Path, Kind, std::move (Label)).ReadAll ();
}

}  // namespace kelvane::host
