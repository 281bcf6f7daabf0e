// EFI_HASH_PROTOCOL over OpenSSL's SHA-256: GetHashSize answers 32 for the
// SHA-256 algorithm GUID, Hash digests one message into the caller's buffer.
// Other algorithms, and Extend (continuing an earlier hash), are refused with
// EFI_UNSUPPORTED; a message that does not lie wholly in memory the platform
// gave out (Platform::GaveOut) with EFI_ACCESS_DENIED, unread. Every call is recorded; a test can make the next call of a
// member fail, or make GetHashSize report another size.
#ifndef KELVANE_HOST_DEVICES_HASH_PROTOCOL_H_
#define KELVANE_HOST_DEVICES_HASH_PROTOCOL_H_

#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <Protocol/Hash.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

using Sha256Digest = std::array<uint8_t, 32>;

// OpenSSL's libcrypto is not linked in: a run whose board has no flash map
// and no hash protocol never needs it, and loading it costs more than such a
// run's work. LoadSha256 opens the library (dlopen of Library, by default the
// versioned libcrypto.so.3) and looks up its SHA-256 once per process; later
// calls return at once. It throws std::runtime_error naming the library and
// the loader's reason when it cannot. A run calls it while it builds the
// platform for a board that needs it, before the module's entry: from then on
// the process may be fenced off from opening files. A failed call leaves
// nothing loaded, so a later call can still succeed.
inline constexpr const char *CryptoLibrary = "libcrypto.so.3";
void LoadSha256 (const char *Library = CryptoLibrary);
// Digests Data; loads the library first if no one has.
Sha256Digest Sha256 (std::span<const uint8_t> Data);

struct HashCall {
  std::string Member;        // "GetHashSize" or "Hash"
  EFI_GUID    Algorithm{};
  bool        Extend = false;
  uint64_t    Message = 0;   // address
  uint64_t    MessageSize = 0;
  EFI_STATUS  Result = EFI_SUCCESS;
  std::string Refused;       // why a message was not read (EFI_ACCESS_DENIED), else empty
  std::string Module;        // the module that called, "" for the platform
};

class HashProtocol {
 public:
  // Installs the protocol on a new handle of P's database; P keeps it alive.
  // Loads SHA-256 first (LoadSha256), so the module's calls need no loading.
  static HashProtocol &Install (Platform &P);

  explicit HashProtocol (Platform &P);
  HashProtocol (const HashProtocol &) = delete;
  HashProtocol &operator= (const HashProtocol &) = delete;

  EFI_HASH_PROTOCOL *Protocol () { return &Instance_.Protocol; }
  EFI_HANDLE         Handle () const { return Handle_; }
  void               Uninstall ();

  const std::vector<HashCall> &Calls () const { return Calls_; }
  size_t HashCount () const;  // calls of Hash
  void   ClearCalls () { Calls_.clear (); }

  // The next call of Member ("GetHashSize" or "Hash") fails with Status.
  void FailNext (const std::string &Member, EFI_STATUS Status);
  // GetHashSize reports Size instead of 32 (none: back to 32).
  void SetReportedSize (std::optional<UINTN> Size) { ReportedSize_ = Size; }

 private:
  struct Instance {
    EFI_HASH_PROTOCOL Protocol;
    HashProtocol     *Owner;
  };
  static HashProtocol &Of (const EFI_HASH_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetHashSizeThunk (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, UINTN *HashSize);
  static EFI_STATUS EFIAPI HashThunk (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                                      const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Hash);
  EFI_STATUS Record (HashCall Call);
  std::optional<EFI_STATUS> TakeFault (const std::string &Member);

  Platform             &P_;
  Instance              Instance_;
  EFI_HANDLE            Handle_ = nullptr;
  std::vector<HashCall> Calls_;
  std::vector<std::pair<std::string, EFI_STATUS>> Faults_;
  std::optional<UINTN>  ReportedSize_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_HASH_PROTOCOL_H_
