// A directory under the system's temp dir, removed with everything in it.
#ifndef KELVANE_HOST_TESTS_BOARD_TEMP_DIR_H_
#define KELVANE_HOST_TESTS_BOARD_TEMP_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host::test {

// Gives a test its own uniquely named directory for as long as the object lives, and writes files
// at paths relative to it, creating missing parent directories.
class TempDir {
 public:
  TempDir () {
    std::string Pattern = (std::filesystem::temp_directory_path () / "kelvane-board-XXXXXX").string ();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    Path_ = ::mkdtemp (Pattern.data ());
  }
  ~TempDir () {
    std::error_code Ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all (Path_, Ec);
  }
  const std::filesystem::path &Path () const { return Path_; }

  std::filesystem::path Write (const std::filesystem::path &Rel, std::string_view Data) const {
    auto P = Path_ / Rel;
    std::filesystem::create_directories (P.parent_path ());
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // path is returned.
    std::ofstream (P, std::ios::binary).write (Data.data (), static_cast<std::streamsize> (Data.size ()));
    return P;
  }
  std::filesystem::path Write (const std::filesystem::path &Rel, const std::vector<uint8_t> &Data) const {
    return Write (Rel, std::string_view (reinterpret_cast<const char *> (Data.data ()), Data.size ()));
  }

 private:
  std::filesystem::path Path_;
};

}  // namespace kelvane::host::test

#endif
