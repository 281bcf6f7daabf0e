// The built KelvaneDxe.efi as the DXE dispatcher sees it, read with the LLVM
// object tools: a PE32+ EFI boot-service driver for x86-64 whose entry is
// _ModuleEntryPoint, relocatable (DIR64 base relocations) and debuggable
// (a CodeView entry naming its PDB).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace {

const std::filesystem::path Image = KELVANE_EFI_IMAGE_PATH;

std::string RunTool (const std::string &Tool, const std::string &Args)
{
  // The versioned name is what Debian installs; the plain one may be absent.
  for (const char *Suffix : {"", "-14"}) {
    std::string Command = Tool + Suffix + " " + Args + " 2>/dev/null";
    std::unique_ptr<FILE, int (*) (FILE *)> Pipe (popen (Command.c_str (), "r"), pclose);
    if (!Pipe) {
      continue;
    }
    std::string Out;
    std::array<char, 4096> Buf;
    size_t N;
    while ((N = fread (Buf.data (), 1, Buf.size (), Pipe.get ())) > 0) {
      Out.append (Buf.data (), N);
    }
    if (!Out.empty ()) {
      return Out;
    }
  }
  ADD_FAILURE () << Tool << " produced nothing for " << Args << " (is llvm installed?)";
  return {};
}

std::string Field (const std::string &Text, const std::string &Name)
{
  std::smatch M;
  std::regex Re ("\\n\\s*" + Name + ": ([^\\n]*)");
  return std::regex_search (Text, M, Re) ? M[1].str () : std::string ();
}

class EfiImage : public ::testing::Test {
 protected:
  void SetUp () override
  {
    ASSERT_TRUE (std::filesystem::exists (Image)) << Image << " is not built";
    RecordProperty ("ImageBytes", std::to_string (std::filesystem::file_size (Image)));
  }
};

TEST_F (EfiImage, IsAnX64Pe32PlusBootServiceDriver)
{
  std::string H = RunTool ("llvm-readobj", "--file-headers " + Image.string ());
  EXPECT_EQ (Field (H, "Magic"), "0x20B") << "PE32+";
  EXPECT_EQ (Field (H, "Machine"), "IMAGE_FILE_MACHINE_AMD64 (0x8664)");
  EXPECT_EQ (Field (H, "Subsystem"), "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)");
}

TEST_F (EfiImage, EntryPointIsModuleEntryPoint)
{
  std::string H = RunTool ("llvm-readobj", "--file-headers --sections " + Image.string ());
  unsigned long Entry = std::stoul (Field (H, "AddressOfEntryPoint"), nullptr, 16);

  // The PDB's public symbol gives section:offset; the section table its RVA.
  std::filesystem::path Pdb = Image;
  Pdb.replace_extension (".pdb");
  std::string Publics = RunTool ("llvm-pdbutil", "dump --publics " + Pdb.string ());
  std::smatch M;
  ASSERT_TRUE (std::regex_search (Publics, M, std::regex ("`_ModuleEntryPoint`\\s*\\n\\s*flags = function, addr = (\\d+):(\\d+)")))
    << "no public _ModuleEntryPoint in " << Pdb;
  unsigned Section = std::stoul (M[1].str ());
  unsigned long Offset = std::stoul (M[2].str ());
  std::vector<unsigned long> SectionRvas;
  std::regex VaRe ("VirtualAddress: (0x[0-9A-Fa-f]+)");
  for (auto It = std::sregex_iterator (H.begin (), H.end (), VaRe); It != std::sregex_iterator (); ++It) {
    SectionRvas.push_back (std::stoul ((*It)[1].str (), nullptr, 16));
  }
  ASSERT_GE (SectionRvas.size (), Section);
  EXPECT_EQ (Entry, SectionRvas[Section - 1] + Offset);
}

TEST_F (EfiImage, HasDir64BaseRelocationsOnly)
{
  std::string R = RunTool ("llvm-readobj", "--coff-basereloc " + Image.string ());
  size_t Dir64 = 0, Other = 0;
  std::regex TypeRe ("Type: (\\w+)");
  for (auto It = std::sregex_iterator (R.begin (), R.end (), TypeRe); It != std::sregex_iterator (); ++It) {
    std::string T = (*It)[1].str ();
    if (T == "DIR64") {
      Dir64++;
    } else if (T != "ABSOLUTE") {  // ABSOLUTE only pads a block
      Other++;
    }
  }
  EXPECT_GT (Dir64, 0u) << "pointer tables need DIR64 fix-ups when the image is moved";
  EXPECT_EQ (Other, 0u) << "an x64 image has no other fix-up kind";
}

TEST_F (EfiImage, HasACodeViewDebugEntryNamingItsPdb)
{
  std::string D = RunTool ("llvm-readobj", "--coff-debug-directory " + Image.string ());
  EXPECT_EQ (Field (D, "Type"), "CodeView (0x2)");
  EXPECT_EQ (Field (D, "PDBFileName"), "KelvaneDxe.pdb");
}

// The image is built for size (a driver lives in flash; about 16 KiB):
// 20 KiB is the bound. On failure the sections say where the bytes went.
// Packing the file must not loosen the memory layout: every section starts
// on its own page, so each gets its own protection, and the image says it
// runs with non-executable data.
TEST_F (EfiImage, FitsIn20KiBWithPageAlignedNxCompatibleSections)
{
  const uintmax_t Bytes = std::filesystem::file_size (Image);
  std::string     H = RunTool ("llvm-readobj", "--file-headers --sections " + Image.string ());
  std::string     Sections;
  std::regex      SectionRe ("Name: (\\S+)[\\s\\S]*?VirtualSize: (0x[0-9A-Fa-f]+)[\\s\\S]*?RawDataSize: (\\d+)");
  for (auto It = std::sregex_iterator (H.begin (), H.end (), SectionRe); It != std::sregex_iterator (); ++It) {
    Sections += "\n  " + (*It)[1].str () + "  " + std::to_string (std::stoul ((*It)[2].str (), nullptr, 16)) +
                " bytes in memory, " + (*It)[3].str () + " in the file";
  }
  EXPECT_LE (Bytes, 20u * 1024) << Image << " is " << Bytes << " bytes; headers " << Field (H, "SizeOfHeaders")
                                << ", sections:" << Sections;
  EXPECT_FALSE (Sections.empty ());
  EXPECT_EQ (Field (H, "SectionAlignment"), "4096");
  EXPECT_NE (H.find ("IMAGE_DLL_CHARACTERISTICS_NX_COMPAT"), std::string::npos);
}

}  // namespace
