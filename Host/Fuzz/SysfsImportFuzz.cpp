// The sysfs importer on trees made from the input in a temp directory:
// function directories below pci<domain>:<bus> host bridge directories and
// below each other, bus/pci/devices entries as links to them (or as plain
// directories, dangling links, links in a loop), and config files of any
// size, or config entries that are directories or links. Every link stays
// inside the tree. A tree it accepts survives the board file round trip.
#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Fuzz/FuzzSupport.h"

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kelvane::host;
namespace fs = std::filesystem;

namespace {

const fs::path &Root ()
{
  // In memory where the machine has it: the tree is made and removed per input.
  std::error_code Ec;
  static const fs::path Dir = (fs::is_directory ("/dev/shm", Ec) ? fs::path ("/dev/shm") : fs::temp_directory_path ()) /
                              fmt::format ("kelvane-fuzz-sysfs-{}", getpid ());
  return Dir;
}

// A function name as sysfs writes it, or now and then one that is slightly off.
std::string FunctionName (fuzz::FuzzInput &In)
{
  uint8_t Shape = In.U8 ();
  if ((Shape & 0xE0) == 0xE0) {  // free text, made safe to be one path component
    std::string Name;
    for (uint8_t C : In.Bytes (1 + In.Below (14))) {
      Name += (C == '/' || C == 0) ? '_' : static_cast<char> (C);
    }
    return (Name == "." || Name == "..") ? Name + "_" : Name;
  }
  unsigned Domain = (Shape & 0x10) != 0 ? In.U16 () : Shape & 1;
  unsigned Bus = In.U8 ();
  unsigned Device = (Shape & 0x08) != 0 ? In.U8 () : In.Below (32);
  unsigned Function = (Shape & 0x04) != 0 ? In.Below (16) : In.Below (8);
  return fmt::format ("{:04x}:{:02x}:{:02x}.{:x}", Domain, Bus, Device, Function);
}

void WriteFile (const fs::path &Path, const std::vector<uint8_t> &Bytes)
{
  std::ofstream (Path, std::ios::binary).write (reinterpret_cast<const char *> (Bytes.data ()), std::streamsize (Bytes.size ()));
}

std::vector<uint8_t> ConfigBytes (fuzz::FuzzInput &In)
{
  static constexpr size_t Sizes[] = {256, 4096, 64, 0, 255, 257, 4097};
  uint8_t Shape = In.U8 ();
  size_t Size = (Shape & 0x80) != 0 ? In.U16 () % 5000 : Sizes[Shape % std::size (Sizes)];
  std::vector<uint8_t> Head = In.Bytes (In.Below (64));
  std::vector<uint8_t> Bytes (Size, 0);
  for (size_t K = 0; K < Head.size () && K < Size; K++) {
    Bytes[K] = Head[K];
  }
  return Bytes;
}

void Build (fuzz::FuzzInput &In)
{
  const fs::path Devices = Root () / "bus/pci/devices";
  fs::create_directories (Devices);
  fs::create_directories (Root () / "devices");
  std::vector<fs::path> Made;  // function directories, for nesting
  for (unsigned Step = 0; Step < 12 && !In.Empty (); Step++) {
    uint8_t Op = In.U8 ();
    std::string Name = FunctionName (In);
    std::error_code Ec;
    switch (Op & 3) {
      case 0: {  // a function directory with its config, and its entry
        fs::path Parent = Root () / "devices";
        if ((Op & 0x04) != 0 && !Made.empty ()) {
          Parent = Made[In.Below (Made.size ())];
        } else if ((Op & 0x08) != 0) {
          Parent /= fmt::format ("pci{:04x}:{:02x}", (Op & 0x10) != 0 ? In.U16 () : 0, In.U8 ());
        }
        fs::path Dir = Parent / Name;
        fs::create_directories (Dir, Ec);
        WriteFile (Dir / "config", ConfigBytes (In));
        Made.push_back (Dir);
        if ((Op & 0x20) != 0) {
          fs::create_directory (Devices / Name, Ec);  // a plain directory, not a link
          WriteFile (Devices / Name / "config", ConfigBytes (In));
        } else {
          fs::create_directory_symlink (fs::relative (Dir, Devices), Devices / Name, Ec);
        }
        break;
      }
      case 1:  // an entry that leads nowhere, to itself, or to the directory holding it
        if ((Op & 0x0C) == 0) {
          fs::create_symlink ("../../../devices/missing", Devices / Name, Ec);
        } else if ((Op & 0x0C) == 4) {
          fs::create_symlink (Name, Devices / Name, Ec);
        } else {
          fs::create_directory_symlink (".", Devices / Name, Ec);
        }
        break;
      case 2: {  // an entry whose config is a directory or a link to another function's
        fs::create_directory (Devices / Name, Ec);
        if ((Op & 0x04) != 0 && !Made.empty ()) {
          // The entry may itself be a link that loops, which relative () cannot
          // resolve: then there is no link to make, and the input goes on.
          const fs::path Target = fs::relative (Made[In.Below (Made.size ())] / "config", Devices / Name, Ec);
          if (!Ec) fs::create_symlink (Target, Devices / Name / "config", Ec);
        } else if ((Op & 0x08) != 0) {
          fs::create_symlink ("config", Devices / Name / "config", Ec);
        } else {
          fs::create_directory (Devices / Name / "config", Ec);
        }
        break;
      }
      default:  // a plain file among the entries
        WriteFile (Devices / Name, In.Bytes (In.Below (8)));
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  std::error_code Ec;
  fs::remove_all (Root (), Ec);
  fuzz::FuzzInput In (Data, Size);
  Build (In);

  Board B;
  try {
    B = ImportSysfs (Root () / "bus/pci/devices");
  } catch (const BoardError &) {
    fs::remove_all (Root (), Ec);
    return 0;
  }
  fs::remove_all (Root (), Ec);

  std::string Written = BoardToJson (B);
  Board Again;
  try {
    Again = ParseBoardJson (Written, "again.json");
  } catch (const BoardError &E) {
    fuzz::Fail (std::string ("the written board file does not read back: ") + E.what ());
  }
  Again.Source = B.Source;
  if (!(Again == B)) {
    fuzz::Fail ("the written board file reads back as another board");
  }
  return 0;
}
