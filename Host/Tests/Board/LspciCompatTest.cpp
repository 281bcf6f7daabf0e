// kelvane-sim reads every dump of the test corpus (examples/dumps and
// Host/Tests/Board/Dumps: a command line before the first function, a shell
// prompt, CRLF, a byte-order mark, -v text, rows in any order, domains,
// 4096-byte functions) as `lspci -F DUMP -D -xxxx` does: the same functions
// with the same bytes, compared function by function, byte by byte. The
// same holds for a sysfs tree against `lspci -A linux-sysfs`.
//
// One difference is kept on purpose: lspci does not see the function on the
// first line of a file that starts with a UTF-8 byte-order mark (it skips
// that line as text), where kelvane-sim reads it. For such a file the
// reference is lspci's reading of the file without the mark.
#include "Board/Import.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvane::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Function {
  std::string          Address;  // "0000:00:1f.0"
  std::vector<uint8_t> Config;
  bool operator== (const Function &) const = default;
  friend void PrintTo (const Function &F, std::ostream *Os) { *Os << F.Address << " (" << F.Config.size () << " bytes)"; }
};

bool HaveLspci () { return fs::exists ("/usr/bin/lspci"); }

std::string Quoted (const fs::path &P) { return "'" + P.string () + "'"; }

// lspci's print of what it read: headers "DDDD:BB:DD.F ..." and rows "XX: hh ...".
std::vector<Function> ReadByLspci (const std::string &Arguments) {
  std::vector<Function> Out;
  FILE *Pipe = ::popen (("/usr/bin/lspci " + Arguments + " -D -xxxx 2>/dev/null").c_str (), "r");
  if (!Pipe) return Out;
  char Buf[1 << 16];
  while (std::fgets (Buf, sizeof Buf, Pipe)) {
    std::string_view L = Buf;
    while (!L.empty () && (L.back () == '\n' || L.back () == '\r')) L.remove_suffix (1);
    if (L.size () > 12 && L[4] == ':' && L[7] == ':' && L[10] == '.' && L[12] == ' ') {
      Out.push_back ({std::string (L.substr (0, 12)), {}});
    } else if (!Out.empty () && L.find (':') != std::string_view::npos && L.find (':') <= 3) {
      for (size_t I = L.find (':') + 1; I + 3 <= L.size (); I += 3)
        Out.back ().Config.push_back (uint8_t (std::stoi (std::string (L.substr (I + 1, 2)), nullptr, 16)));
    }
  }
  ::pclose (Pipe);
  return Out;
}

std::vector<Function> ReadByUs (const Board &B) {
  std::vector<Function> Out;
  for (const BoardFunction &F : B.Functions) Out.push_back ({F.Location.ToString (), F.Config});
  return Out;
}

std::vector<Function> Sorted (std::vector<Function> V) {
  std::sort (V.begin (), V.end (), [] (const Function &A, const Function &B) { return A.Address < B.Address; });
  return V;
}

std::vector<fs::path> Corpus () {
  std::vector<fs::path> Out;
  for (const char *Dir : {"/examples/dumps", "/Host/Tests/Board/Dumps"})
    for (const auto &E : fs::directory_iterator (fs::path (KELVANE_SOURCE_DIR + std::string (Dir))))
      if (E.path ().extension () == ".txt") Out.push_back (E.path ());
  std::sort (Out.begin (), Out.end ());
  return Out;
}

std::string Slurp (const fs::path &P) {
  std::ifstream In (P, std::ios::binary);
  return std::string ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
}

class LspciCompat : public ::testing::TestWithParam<fs::path> {};

TEST_P (LspciCompat, ReadsTheDumpAsLspciDoes) {
  if (!HaveLspci ()) GTEST_SKIP () << "pciutils is not installed";
  const fs::path Dump = GetParam ();
  std::string    Text = Slurp (Dump);
  TempDir        Tmp;
  fs::path       Reference = Dump;
  if (Text.rfind ("\xEF\xBB\xBF", 0) == 0) Reference = Tmp.Write ("without-bom.txt", Text.substr (3));

  const std::vector<Function> Lspci = ReadByLspci ("-F " + Quoted (Reference));
  ASSERT_FALSE (Lspci.empty ()) << "lspci read nothing from " << Reference;
  const Board B = ImportLspciFile (Dump);
  EXPECT_EQ (ReadByUs (B), Sorted (Lspci));
}

// A sysfs tree made from the dump (config, vendor, device and class of each
// function, as lspci's sysfs access wants them): read by kelvane-sim and by
// lspci, both give the dump's functions.
TEST_P (LspciCompat, ReadsASysfsTreeAsLspciDoes) {
  if (!HaveLspci ()) GTEST_SKIP () << "pciutils is not installed";
  const Board Dumped = ImportLspciFile (GetParam ());
  TempDir     Tree;
  for (const BoardFunction &F : Dumped.Functions) {
    const fs::path Dir = fs::path ("devices") / F.Location.ToString ();
    Tree.Write (Dir / "config", F.Config);
    Tree.Write (Dir / "vendor", fmt::format ("0x{:04x}\n", F.VendorId ()));
    Tree.Write (Dir / "device", fmt::format ("0x{:04x}\n", F.DeviceId ()));
    Tree.Write (Dir / "class", fmt::format ("0x{:02x}{:02x}{:02x}\n", F.Config[0x0B], F.Config[0x0A], F.Config[0x09]));
  }
  const std::vector<Function> Lspci = ReadByLspci ("-A linux-sysfs -O sysfs.path=" + Quoted (Tree.Path ()));
  const Board                 B = ImportSysfs (Tree.Path () / "devices");
  EXPECT_EQ (ReadByUs (B), ReadByUs (Dumped));
  EXPECT_EQ (Sorted (Lspci), ReadByUs (Dumped));
}

INSTANTIATE_TEST_SUITE_P (Corpus, LspciCompat, ::testing::ValuesIn (Corpus ()), [] (const auto &Info) {
  std::string Name = Info.param.stem ().string ();
  for (char &C : Name)
    if (!std::isalnum (static_cast<unsigned char> (C))) C = '_';
  return Name;
});

// This machine's own functions, copied out of /sys/bus/pci/devices (config,
// vendor, device, class): kelvane-sim and lspci read the copy alike.
TEST (LspciCompatThisMachine, ReadsACopiedSysfsTreeAsLspciDoes) {
  if (!HaveLspci ()) GTEST_SKIP () << "pciutils is not installed";
  const fs::path Sys = "/sys/bus/pci/devices";
  std::error_code Ec;
  if (!fs::is_directory (Sys, Ec) || fs::is_empty (Sys, Ec)) GTEST_SKIP () << "no " << Sys;
  TempDir Tree;
  for (const auto &E : fs::directory_iterator (Sys, Ec)) {
    std::string Config = Slurp (E.path () / "config");
    if (Config.size () < 256) GTEST_SKIP () << "config spaces are not readable in full here (not root?)";
    const fs::path Dir = fs::path ("devices") / E.path ().filename ();
    Tree.Write (Dir / "config", Config);
    for (const char *Name : {"vendor", "device", "class"}) Tree.Write (Dir / Name, Slurp (E.path () / Name));
  }
  const std::vector<Function> Lspci = ReadByLspci ("-A linux-sysfs -O sysfs.path=" + Quoted (Tree.Path ()));
  const Board                 B = ImportSysfs (Tree.Path () / "devices");
  EXPECT_EQ (ReadByUs (B), Sorted (Lspci));
}

// What lspci skips is skipped, and the report says how many lines.
TEST (LspciCompatNotes, SkippedLinesAreCounted) {
  std::istringstream In ("lspci --vvxxx\n" + Slurp (fs::path (KELVANE_SOURCE_DIR) / "examples/dumps/vm-lspci-vvv-xxx.txt"));
  const Board        B = ImportLspci (In, "log.txt");
  ASSERT_EQ (B.ReadNotes.Lines.size (), 1u);
  EXPECT_THAT (B.ReadNotes.Lines[0], ::testing::MatchesRegex ("[0-9]+ lines of log.txt skipped: .*"));
  std::istringstream Plain (FormatLspciDump (B.Functions));
  EXPECT_TRUE (ImportLspci (Plain, "plain.txt").ReadNotes.Lines.empty ());
}

}  // namespace
}  // namespace kelvane::host
