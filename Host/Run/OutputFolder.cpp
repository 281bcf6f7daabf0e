/*
 * Replaces output files as a whole and keeps two runs from writing into one folder at once. The
 * OutputFolder constructor opens the folder, locks a file in it, checks the names to be replaced
 * and only then clears leftovers; later calls work relative to the descriptor it holds. Every
 * write ends in WriteAt, which streams a producer's pieces into a temporary file, closes it and
 * renames it over the final name. WriteFileWhole uses the same path for a single file, without the
 * lock.
 */
#include "Run/OutputFolder.h"

#include "Board/BoardError.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelvane::host {

namespace {

// Temporary names carry this, so a later run in the folder (holding its
// lock) knows them for a killed run's leftovers.
constexpr std::string_view kTempMark = ".kelvane-tmp-";

// Must run before another call can change errno.
std::string Errno () { return std::strerror (errno); }

// Can name a symlink only because the callers stat with AT_SYMLINK_NOFOLLOW.
std::string What (const struct stat &St) {
  switch (St.st_mode & S_IFMT) {
    case S_IFLNK: return "a symlink";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFREG: return "a file";
    default: return "not a regular file";
  }
}

// Writes what Produce hands its sink to Name in the folder DirFd under a
// temporary name, then renames it into place; a failed write, or Produce
// throwing, removes the temporary file. Where names the file in messages.
void WriteAt (int DirFd, const std::string &Name, const TextProducer &Produce, const std::filesystem::path &Where) {
  // The process id and this counter keep names apart: the third write of process 4242, for a.json,
  // uses ".a.json.kelvane-tmp-4242-2". The counter is not atomic, so writes must not overlap
  // across threads.
  static unsigned Serial = 0;
  const std::string Temp = fmt::format (".{}{}{}-{}", Name, kTempMark, getpid (), Serial++);
  // O_EXCL fails on a name that already exists instead of reusing it. The temporary file sits in
  // the target's own folder, so the rename stays within one directory.
  const int Fd = openat (DirFd, Temp.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (Fd < 0) throw std::runtime_error (fmt::format ("{}: cannot write: {}", Where.string (), Errno ()));
  // Does not close Fd; callers do that first.
  auto Fail = [&] (const std::string &Why) {
    unlinkat (DirFd, Temp.c_str (), 0);
    throw std::runtime_error (fmt::format ("{}: cannot write: {}", Where.string (), Why));
  };
  // The first failed write's reason: the rest of the pieces are dropped.
  std::string Failed;
  // Handles short writes by continuing from Done. After a failure it returns quietly instead of
  // throwing, so Produce runs to its end and Failed is looked at afterwards.
  const TextSink Sink = [&] (std::string_view Bytes) {
    size_t Done = 0;
    while (Failed.empty () && Done < Bytes.size ()) {
      const ssize_t N = write (Fd, Bytes.data () + Done, Bytes.size () - Done);
      if (N < 0 && errno == EINTR) continue;
      // A return of 0 counts as a failure, since retrying it could loop forever.
      if (N <= 0) Failed = N < 0 ? Errno () : "nothing written";
      else Done += size_t (N);
    }
  };
  try {
    Produce (Sink);
  } catch (...) {
    close (Fd);
    unlinkat (DirFd, Temp.c_str (), 0);
    throw;
  }
  if (!Failed.empty ()) {
    close (Fd);
    Fail (Failed);
  }
  // Some file systems report a lost write only here.
  if (close (Fd) != 0) Fail (Errno ());
  // Replaces an existing file in one step; until then the old content stays under Name.
  if (renameat (DirFd, Temp.c_str (), DirFd, Name.c_str ()) != 0) Fail (Errno ());
}

// Captures the view, not the bytes, so the producer must be used while the caller's bytes live.
TextProducer Whole (std::string_view Bytes) {
  return [Bytes] (const TextSink &Sink) { Sink (Bytes); };
}

}  // namespace

OutputFolder::OutputFolder (const std::filesystem::path &Dir, std::string_view Option,
                            const std::vector<std::string_view> &Names)
    : Dir_ (Dir) {
  // Closes by hand because the destructor does not run when a constructor throws. The tests rely
  // on both descriptors starting out negative.
  auto Refuse = [&] (const std::string &Why) {
    if (LockFd_ >= 0) close (LockFd_);
    if (DirFd_ >= 0) close (DirFd_);
    throw BoardError (fmt::format ("{}: {}: {}", Option, Dir.string (), Why));
  };
  if (Dir.empty ()) throw BoardError (fmt::format ("{}: no folder given", Option));
  std::error_code Ec;
  if (std::filesystem::exists (Dir, Ec) && !std::filesystem::is_directory (Dir, Ec)) Refuse ("is not a folder");
  std::filesystem::create_directories (Dir, Ec);
  if (Ec) Refuse ("cannot create: " + Ec.message ());
  DirFd_ = open (Dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd_ < 0) Refuse ("cannot open: " + Errno ());
  LockFd_ = openat (DirFd_, std::string (kOutputLockName).c_str (), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (LockFd_ < 0) Refuse ("cannot write into it: " + Errno ());
  // Fails at once instead of waiting for the other run. The lock belongs to the open descriptor,
  // so it lasts until the destructor closes it or the process ends.
  if (flock (LockFd_, LOCK_EX | LOCK_NB) != 0)
    Refuse (errno == EWOULDBLOCK ? "another run is writing into this folder" : "cannot lock: " + Errno ());
  // A name that does not exist yet passes. Checking them all here refuses the folder before the
  // run has replaced anything.
  for (std::string_view N : Names) {
    struct stat St {};
    if (fstatat (DirFd_, std::string (N).c_str (), &St, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG (St.st_mode))
      Refuse (fmt::format ("{} is {}; the run replaces only regular files", N, What (St)));
  }
  // Leftovers of a killed run: only a run holding the lock gets here.
  if (const int Copy = openat (DirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); Copy >= 0) {
    // On success the stream owns Copy and closedir closes it; on failure it must be closed here.
    // Using a separate descriptor keeps DirFd_ open.
    if (DIR *D = fdopendir (Copy)) {
      // Names are gathered first and removed after the scan, so the folder does not change under
      // readdir.
      std::vector<std::string> Stale;
      while (const dirent *E = readdir (D))
        if (std::string_view (E->d_name).find (kTempMark) != std::string_view::npos) Stale.emplace_back (E->d_name);
      closedir (D);
      for (const std::string &S : Stale) unlinkat (DirFd_, S.c_str (), 0);
    } else {
      close (Copy);
    }
  }
}

OutputFolder::~OutputFolder () {
  close (LockFd_);
  close (DirFd_);
}

void OutputFolder::Write (std::string_view Name, std::string_view Bytes) const { Write (Name, Whole (Bytes)); }

void OutputFolder::Write (std::string_view Name, const TextProducer &Produce) const {
  WriteAt (DirFd_, std::string (Name), Produce, Dir_ / Name);
}

// Folder must exist already, as MakeFolder leaves it. O_NOFOLLOW refuses a symlink in its place,
// which would lead the write elsewhere.
void OutputFolder::WriteBelow (std::string_view Folder, std::string_view Name, std::string_view Bytes) const {
  const std::filesystem::path Where = Dir_ / Folder / Name;
  const int Fd = openat (DirFd_, std::string (Folder).c_str (), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) throw std::runtime_error (fmt::format ("{}: cannot write: {}", Where.string (), Errno ()));
  try {
    WriteAt (Fd, std::string (Name), Whole (Bytes), Where);
  } catch (...) {
    close (Fd);
    throw;
  }
  close (Fd);
}

// The result is ignored, so a missing file is no error. Without AT_REMOVEDIR a folder is not
// removed.
void OutputFolder::Remove (std::string_view Name) const { unlinkat (DirFd_, std::string (Name).c_str (), 0); }

void OutputFolder::MakeFolder (std::string_view Name) const {
  const std::string N (Name);
  struct stat       St {};
  if (fstatat (DirFd_, N.c_str (), &St, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR (St.st_mode))
      throw BoardError (fmt::format ("--out: {} is {}; a board's folder must be a folder", (Dir_ / Name).string (), What (St)));
    return;
  }
  // EEXIST is accepted because the folder may appear between the check above and this call;
  // WriteBelow still insists on a real folder when it opens it.
  if (mkdirat (DirFd_, N.c_str (), 0755) != 0 && errno != EEXIST)
    throw BoardError (fmt::format ("--out: {}: cannot create: {}", (Dir_ / Name).string (), Errno ()));
}

void WriteFileWhole (const std::filesystem::path &Path, std::string_view Bytes) { WriteFileWhole (Path, Whole (Bytes)); }

void WriteFileWhole (const std::filesystem::path &Path, const TextProducer &Produce) {
  // A bare "a.json" has an empty parent path, which open would reject, so it becomes ".". The
  // parent is not created.
  const std::filesystem::path Parent = Path.parent_path ().empty () ? "." : Path.parent_path ();
  const int                   DirFd = open (Parent.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) throw std::runtime_error (fmt::format ("{}: cannot write: {}", Path.string (), Errno ()));
  try {
    WriteAt (DirFd, Path.filename ().string (), Produce, Path);
  } catch (...) {
    close (DirFd);
    throw;
  }
  close (DirFd);
}

// The first test catches links to one existing file. It cannot match files that do not exist yet,
// so the paths are then compared in normal form: "out/../a.json" equals "a.json" when out is
// missing.
bool SameFile (const std::filesystem::path &Written, const std::filesystem::path &Read) {
  std::error_code Ec;
  if (std::filesystem::equivalent (Written, Read, Ec) && !Ec) return true;
  const auto A = std::filesystem::weakly_canonical (std::filesystem::absolute (Written), Ec);
  const auto B = std::filesystem::weakly_canonical (std::filesystem::absolute (Read), Ec);
  return A == B;
}

}  // namespace kelvane::host
