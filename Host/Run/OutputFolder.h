// Writing a run's output files so that a reader never sees half of one, and
// a path the run did not make never sends them elsewhere: each file is
// written under a temporary name in its own folder, checked on every write
// and on close, then renamed into place; names below the folder are opened
// without following symlinks; a lock file held with flock keeps a second run
// out of a folder while one writes into it (the kernel drops the lock with a
// killed run, so none is ever stale).
#ifndef KELVANE_HOST_RUN_OUTPUT_FOLDER_H_
#define KELVANE_HOST_RUN_OUTPUT_FOLDER_H_

#include "Run/JsonStream.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Writes a file's bytes into the sink it is given, piece by piece, so the
// file is never held whole.
using TextProducer = std::function<void (const TextSink &Sink)>;

// The lock file's name in a folder a run writes into.
inline constexpr std::string_view kOutputLockName = ".kelvane-sim.lock";

class OutputFolder {
 public:
  // Makes Dir (with its parents) unless it exists, opens and locks it.
  // Refused (BoardError, naming Option): Dir not a folder or not writable,
  // another run holding its lock, or one of Names below it that is not a
  // regular file (a symlink, a folder, ...). Temporary files a killed run
  // left are removed.
  OutputFolder (const std::filesystem::path &Dir, std::string_view Option, const std::vector<std::string_view> &Names);
  ~OutputFolder ();
  OutputFolder (const OutputFolder &) = delete;
  OutputFolder &operator= (const OutputFolder &) = delete;

  // Name's bytes, whole, or the old file (or none) kept and
  // std::runtime_error naming the file and why.
  void Write (std::string_view Name, std::string_view Bytes) const;
  // The same with the bytes Produce hands its sink, written as they come;
  // when Produce throws, the old file (or none) is kept and the exception
  // goes on.
  void Write (std::string_view Name, const TextProducer &Produce) const;
  void Remove (std::string_view Name) const;
  // The same, into the folder Folder below this one (not followed when it
  // is a symlink).
  void WriteBelow (std::string_view Folder, std::string_view Name, std::string_view Bytes) const;

  // A folder below this one, made unless it exists; refused (BoardError)
  // when Name is a symlink or anything but a folder.
  void MakeFolder (std::string_view Name) const;

  const std::filesystem::path &Path () const { return Dir_; }

 private:
  std::filesystem::path Dir_;
  int                   DirFd_ = -1;
  int                   LockFd_ = -1;
};

// One file written whole as OutputFolder::Write does, in the folder Path
// names (followed as given: the caller chose it).
void WriteFileWhole (const std::filesystem::path &Path, std::string_view Bytes);
void WriteFileWhole (const std::filesystem::path &Path, const TextProducer &Produce);

// Whether the file the run writes at Written is the one at Read (the same
// path once symlinks and dot segments are resolved, or the same file).
bool SameFile (const std::filesystem::path &Written, const std::filesystem::path &Read);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_OUTPUT_FOLDER_H_
