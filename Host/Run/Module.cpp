#include "Run/Module.h"

#include "Board/Board.h"

#include "Loader/LoadedImage.h"
#include "Loader/PeImage.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

namespace kelvane::host {

namespace {

class NativeFace : public Module {
 public:
  NativeFace (Platform &P, const std::string &Variant) : Variant_ (Variant) {
    NativeModuleOptions O;
    O.Variant = Variant;
    M_ = NativeModule::Load (P, O);
  }
  EFI_STATUS Start () override { return M_->Start (); }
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
  ImageFace (Platform &P, const std::filesystem::path &Path, std::chrono::milliseconds Watchdog) : Path_ (Path) {
    try {
      I_ = LoadedImage::Load (P, Path, {.Watchdog = Watchdog});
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
  std::optional<std::vector<HookEntry>> HookTable () const override { return std::nullopt; }
  std::string Describe () const override { return "KelvaneDxe.efi (" + Path_.string () + ")"; }

 private:
  std::filesystem::path        Path_;
  std::unique_ptr<LoadedImage> I_;
};

}  // namespace

std::unique_ptr<Module> LoadModule (Platform &P, const SimulationOptions &Options) {
  if (Options.Native) return std::make_unique<NativeFace> (P, Options.NativeVariant);
  return std::make_unique<ImageFace> (P, Options.Image, Options.Watchdog);
}

}  // namespace kelvane::host
