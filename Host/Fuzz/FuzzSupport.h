// What the fuzz harnesses share: a reader over the input bytes, the product
// module mapped once per process with its globals reset before every input,
// and a board decoded from bytes.
//
// Each harness is one <Name>Fuzz.cpp defining LLVMFuzzerTestOneInput. A
// harness never lets an expected refusal through (BoardError, ImageError):
// those are the reader's answer to bad input. Anything else that escapes, a
// sanitizer report, a trap on a broken round trip or a hang is a fault.
#ifndef KELVANE_HOST_FUZZ_FUZZ_SUPPORT_H_
#define KELVANE_HOST_FUZZ_FUZZ_SUPPORT_H_

#include "Module/Shim/HostPrimitives.h"
#include "Platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvane::host {
struct Board;
}  // namespace kelvane::host

namespace kelvane::host::fuzz {

// Ends the run the way libFuzzer counts as a crash, with the reason on stderr.
[[noreturn]] void Fail (const std::string &What);

// Reads an input front to back in little-endian fields; past the end every
// field reads as zero, so a short input is still a complete one.
class FuzzInput {
 public:
  FuzzInput (const uint8_t *Data, size_t Size) : Data_ (Data), Size_ (Size) {}
  explicit FuzzInput (std::span<const uint8_t> Bytes) : FuzzInput (Bytes.data (), Bytes.size ()) {}

  bool   Empty () const { return Pos_ >= Size_; }
  size_t Left () const { return Empty () ? 0 : Size_ - Pos_; }

  uint8_t  U8 ();
  uint16_t U16 ();
  uint32_t U32 ();
  uint64_t U64 ();
  bool     Bool () { return (U8 () & 1) != 0; }
  // A value in 0..Limit-1 (Limit > 0).
  unsigned Below (unsigned Limit) { return U8 () % Limit; }
  // Up to Count bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes (size_t Count);
  // Bytes of a length read first as one byte (0..255).
  std::vector<uint8_t> Counted () { return Bytes (U8 ()); }
  std::span<const uint8_t> Rest ();

 private:
  const uint8_t *Data_;
  size_t         Size_;
  size_t         Pos_ = 0;
};

// The host build of the module (libKelvaneDxeNative.so), mapped once for the
// whole process: libFuzzer keeps the coverage counters of every object it
// saw, so the module cannot be mapped afresh per input as NativeModule does.
// Instead Attach puts every writable byte of the module back as it was right
// after loading, so each input starts from a module no input has touched.
class Firmware {
 public:
  static Firmware &Get ();

  // Resets the module's globals, points its primitives at P and gives it an
  // image handle on P. One platform at a time; Detach before P goes away.
  EFI_HANDLE Attach (Platform &P, bool InSmm = false);
  void       Detach ();

  void *Symbol (const char *Name) const;

  // Calls a module function with the module current, as NativeModule::Call.
  template <typename F, typename... Args>
  auto Call (const char *Name, Args... A)
  {
    auto *Function = reinterpret_cast<F *> (Symbol (Name));
    if (Function == nullptr) {
      Fail (std::string ("the module has no function ") + Name);
    }
    Platform::ModuleScope Scope (*P_, Handle_);
    return Function (A...);
  }

  EFI_HANDLE ImageHandle () const { return Handle_; }

  // Runs library constructors by name, in the order given, as the start-up
  // list would (each with the image handle and the system table). Harnesses
  // run only those their reader needs: the whole list calibrates the TSC,
  // which costs more than most readers.
  void Construct (std::initializer_list<const char *> Constructors);

 private:
  Firmware ();
  struct Range {
    uintptr_t Start = 0;
    size_t    Size = 0;
  };
  void                   *Dl_ = nullptr;
  KELVANE_HOST_PRIMITIVES **Slot_ = nullptr;
  KELVANE_HOST_PRIMITIVES Primitives_{};
  uintptr_t               Base_ = 0;
  uint64_t                Size_ = 0;
  std::vector<Range>      Writable_;
  std::vector<uint8_t>    Pristine_;
  Platform               *P_ = nullptr;
  EFI_HANDLE              Handle_ = nullptr;
};

// Calls the module function Name (declared by an included firmware header).
#define FW_CALL(Name, ...) \
  (::kelvane::host::fuzz::Firmware::Get ().Call<std::remove_pointer_t<decltype (&Name)>> (#Name, ##__VA_ARGS__))

// Harnesses of the module map it before the first input, so libFuzzer counts
// its coverage from the start (the replay driver maps it on first use).
#define KELVANE_FUZZ_MAP_FIRMWARE_FIRST                                   \
  extern "C" int LLVMFuzzerInitialize (int *Argc, char ***Argv)          \
  {                                                                       \
    ::kelvane::host::fuzz::Firmware::Get ();                              \
    return 0;                                                             \
  }

// Attaches the module to P for a scope.
class Attached {
 public:
  explicit Attached (Platform &P, bool InSmm = false) { Firmware::Get ().Attach (P, InSmm); }
  ~Attached () { Firmware::Get ().Detach (); }
  Attached (const Attached &) = delete;
  Attached &operator= (const Attached &) = delete;
  EFI_HANDLE ImageHandle () const { return Firmware::Get ().ImageHandle (); }
};

// A small board from fuzz bytes: root bridges (bus ranges, QWORD resources
// or raw descriptor bytes), functions (a type 0 or bridge header patched by
// the input, 256 or 4096 bytes), chipset services, a DebugMessageConfig
// variable, GUID HOBs, a flash map and a boot flow. Not yet validated: the
// caller runs ValidateBoard, which may refuse it.
Board DecodeBoard (FuzzInput &In);

}  // namespace kelvane::host::fuzz

#endif  // KELVANE_HOST_FUZZ_FUZZ_SUPPORT_H_
