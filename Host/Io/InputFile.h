// The one way the tool reads an input file: a board, a dump, an image, an
// expected-results file, a sysfs config file, the names database.
//
// Only a regular file is read (or standard input, where the tool takes "-"):
// the file is opened without blocking and refused by the type fstat gives
// for the opened descriptor, so a FIFO, a device or a folder never hangs a
// run or fills its memory. A regular file is refused from its size before a
// byte of it is read when it is larger than its kind allows. It is then read
// whole in large reads into a buffer of that size (ReadAll) or a chunk at a
// time (ReadChunk, for a dump read a line at a time).
//
// A regular file that grows while it is read is refused, never cut: a cut
// board or image would run as something nobody wrote. One that shrinks gives
// what it holds (sysfs shows a non-root user fewer bytes than its size).
//
// This folder depends on nothing else of the host tree, so the loader, the
// board readers and the run stages can all use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::host {

// An input that cannot be read: the message starts with the input's label
// (the option and path, or the path), e.g.
//   "--image: big.efi: is 536870912 bytes; the most an image can be is 67108864 bytes (64 MiB)"
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one kind of input is called and the most it can be. Each layer
// declares the kinds it reads beside its other limits.
struct InputKind {
  std::string_view Noun;      // "an image": "the most an image can be is ..."
  uint64_t         MaxBytes;
};

// The read size of a chunked read (and of standard input read whole).
inline constexpr size_t kInputChunkBytes = 1u << 20;

class InputFile {
 public:
  // Opens Path (O_RDONLY | O_NONBLOCK | O_CLOEXEC) and checks what it is.
  // Label names it in every message; empty: the path.
  // Throws InputError: it cannot be opened ("cannot read: <reason>"), it is
  // not a regular file ("is a FIFO, not a regular file"), or its size is
  // above Kind.MaxBytes.
  static InputFile Open (const std::filesystem::path &Path, const InputKind &Kind, std::string Label = {});
  // Standard input, read with the same limit: a regular file redirected to
  // it is checked from its size, anything else is refused once past it.
  static InputFile StandardInput (const InputKind &Kind, std::string Label = "standard input");

  InputFile (InputFile &&Other) noexcept;
  InputFile &operator= (InputFile &&) = delete;
  InputFile (const InputFile &) = delete;
  ~InputFile ();

  const std::string &Label () const { return Label_; }
  // The size fstat gave; none for standard input that is not a regular file.
  std::optional<uint64_t> Size () const { return Size_; }
  // The open descriptor, for an input mapped rather than read (the names
  // database); it stays the file's until this is destroyed.
  int Descriptor () const { return Fd_; }

  // The rest of the file in one buffer. Throws InputError on a read error,
  // on a file that grew while read, and past the limit (standard input).
  std::string ReadAll ();
  // Up to Buffer.size () bytes; 0 at the end. The same refusals as ReadAll.
  size_t ReadChunk (std::span<char> Buffer);

 private:
  InputFile (int Fd, bool Owned, std::string Label, const InputKind &Kind);
  void   CheckType ();
  size_t ReadSome (char *Buffer, size_t Capacity);
  void   Count (size_t Got);

  int                     Fd_;
  bool                    Owned_;
  std::string             Label_;
  InputKind               Kind_;
  std::optional<uint64_t> Size_;
  uint64_t                Read_ = 0;
};

// InputFile::Open (Path, Kind, Label).ReadAll ().
std::string ReadInputFile (const std::filesystem::path &Path, const InputKind &Kind, std::string Label = {});

// "64 MiB", "8 KiB", "2 GiB", "100 bytes": a limit as a person reads it.
std::string ByteCountText (uint64_t Bytes);

}  // namespace kelvane::host
