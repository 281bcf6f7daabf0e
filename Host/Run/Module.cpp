#include "Run/Module.h"

#include "Board/BoardError.h"

#include "Loader/LoadedImage.h"
#include "Loader/PeImage.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

#include <fstream>
#include <iterator>
#include <map>

namespace kelvane::host {

namespace {

// Image files read ahead (ReadModuleFilesAhead), by path as the options name them.
std::map<std::filesystem::path, std::vector<uint8_t>> &ImagesRead ()
{
  static std::map<std::filesystem::path, std::vector<uint8_t>> Images;
  return Images;
}

void ReadImageAhead (const std::filesystem::path &Path)
{
  if (ImagesRead ().count (Path)) return;
  std::ifstream In (Path, std::ios::binary);
  if (!In) return;  // the load says why, as it would have
  std::vector<uint8_t> Bytes ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  if (In.bad ()) return;
  ImagesRead ().emplace (Path, std::move (Bytes));
}

class NativeFace : public Module {
 public:
  NativeFace (Platform &P, const ModuleLoadOptions &Options) : Variant_ (Options.Variant) {
    NativeModuleOptions O;
    O.Variant = Options.Variant;
    O.Name = Options.Name;
    O.InSmm = Options.InSmm;
    O.CodeType = Options.CodeType;
    M_ = NativeModule::Load (P, O);
  }
  EFI_STATUS Start () override { return M_->Start (); }
  EFI_HANDLE ImageHandle () const override { return M_->ImageHandle (); }
  Face       Which () const override { return Face::Native; }
  std::optional<std::vector<HookEntry>> HookTable () const override {
    const HookEntry *T = M_->Sym<const HookEntry> ("mSubsystemIdHookTable");
    if (!T) return std::nullopt;
    std::vector<HookEntry> Out;
    for (size_t I = 0; I < 256 && T[I].Hook; ++I) Out.push_back (T[I]);
    return Out;
  }
  std::string Describe () const override { return "native build (" + Variant_ + ")"; }

 private:
  std::string                   Variant_;
  std::unique_ptr<NativeModule> M_;
};

class ImageFace : public Module {
 public:
  ImageFace (Platform &P, const ModuleLoadOptions &Options)
      : Path_ (Options.Image.empty () ? ImageVariantPath (Options.Variant) : Options.Image) {
    const std::filesystem::path &Path = Path_;
    try {
      const LoadedImageOptions Load{.Name = Options.Name, .InSmm = Options.InSmm, .CodeType = Options.CodeType, .Watchdog = Options.Watchdog};
      if (auto It = ImagesRead ().find (Path); It != ImagesRead ().end ())
        I_ = LoadedImage::Load (P, It->second, Load, Path.filename ().string ());
      else
        I_ = LoadedImage::Load (P, Path, Load);
    } catch (const ImageError &E) {
      // An image that cannot be read or loaded is bad input, named by its path.
      std::string       What = E.what ();
      const std::string Name = Path.filename ().string ();
      if (What.rfind (Path.string (), 0) != 0)
        What = What.rfind (Name + ": ", 0) == 0 ? Path.string () + What.substr (Name.size ())
                                                : Path.string () + ": " + What;
      throw BoardError (What + " (build it, or run the native build with --native)");
    }
  }
  EFI_STATUS Start () override { return I_->Start (); }
  EFI_HANDLE ImageHandle () const override { return I_->ImageHandle (); }
  Face       Which () const override { return Face::Image; }
  std::optional<std::vector<HookEntry>> HookTable () const override { return std::nullopt; }
  std::string Describe () const override { return "KelvaneDxe.efi (" + Path_.string () + ")"; }

 private:
  std::filesystem::path        Path_;
  std::unique_ptr<LoadedImage> I_;
};

}  // namespace

// The run's clock moves by a fixed cost per port access and by nothing else
// the module does itself: the image's pause never reaches the platform, so
// the host build's costs nothing either, and both faces see the same time.
// 1,030 ns is about an LPC bus cycle, and it puts the end of the TSC
// calibration on the same timer read whatever the timer's phase when it
// starts: the 3580-tick window (1,000,127 ns) is always first seen crossed
// by the 971st read after the start, 1,000,130 ns on, so every board
// publishes its rate +130 ppm (the window alone accounts for +127).
constexpr uint64_t PortAccessCostNs = 1030;

void OneClockForBothFaces (Platform &P) {
  P.SetPauseStepNs (0);
  P.SetIoCostNs (PortAccessCostNs);
}

std::string_view FaceName (Face F) { return F == Face::Native ? "Native" : "Image"; }

std::filesystem::path ImageVariantPath (const std::string &Variant) {
  const std::filesystem::path Product = KELVANE_EFI_IMAGE_PATH;
  if (Variant == "KelvaneDxeNative") return Product;
  return Product.parent_path () / (Variant + ".efi");
}

std::unique_ptr<Module> LoadModule (Platform &P, const ModuleLoadOptions &Options) {
  if (Options.Which == Face::Native) return std::make_unique<NativeFace> (P, Options);
  return std::make_unique<ImageFace> (P, Options);
}

std::unique_ptr<Module> LoadModule (Platform &P, const SimulationOptions &Options) {
  ModuleLoadOptions O;
  O.Which = Options.Native ? Face::Native : Face::Image;
  O.Variant = Options.NativeVariant;
  O.Image = Options.Image;
  O.Watchdog = Options.Watchdog;
  return LoadModule (P, O);
}

void ReadModuleFilesAhead (const SimulationOptions &Options)
{
  if (Options.Native) {
    // A file that cannot be read is left to its load, which says so as it
    // always has (and a board without SMM never loads the SMM library module).
    auto ReadAhead = [] (const std::string &Variant) {
      try {
        NativeModule::ReadAhead (Variant);
      } catch (const std::runtime_error &) {
      }
    };
    ReadAhead (Options.NativeVariant);
    if (Options.SmmLibrary) ReadAhead (std::string (kSmmLibraryName));
    return;
  }
  ReadImageAhead (Options.Image);
  if (Options.SmmLibrary) ReadImageAhead (SmmLibraryImagePath ());
}

void OpenModulesAhead (const SimulationOptions &Options, bool BoardHasSmm)
{
  // An image needs nothing more than its bytes: its pages come from the platform.
  if (!Options.Native) return;
  if (Options.SmmLibrary && BoardHasSmm) NativeModule::OpenAhead (std::string (kSmmLibraryName));
  if (Options.SmmCopy) NativeModule::OpenAhead (Options.NativeVariant);
}

}  // namespace kelvane::host
