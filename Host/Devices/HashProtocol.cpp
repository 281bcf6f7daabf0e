#include "Devices/HashProtocol.h"

#include <fmt/format.h>
// The declarations only: the functions are looked up in the library at run time.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kelvane::host {

namespace {

// What a digest needs from libcrypto, complete before Loaded is set.
struct CryptoFunctions {
  decltype (&EVP_Digest) Digest = nullptr;
  const EVP_MD          *Sha256 = nullptr;  // fetched once, kept for the process
};
CryptoFunctions         gCrypto;
std::atomic<bool>       gCryptoLoaded{false};
std::mutex              gCryptoLock;

template <typename Function>
Function Lookup (void *Handle, const char *Library, const char *Name)
{
  void *Address = dlsym (Handle, Name);
  if (Address == nullptr) {
    throw std::runtime_error (fmt::format ("SHA-256: {} has no {} (OpenSSL 3 is needed)", Library, Name));
  }
  return reinterpret_cast<Function> (Address);
}

}  // namespace

void LoadSha256 (const char *Library)
{
  if (gCryptoLoaded.load (std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> Lock (gCryptoLock);
  if (gCryptoLoaded.load (std::memory_order_relaxed)) {
    return;
  }
  // Local: nothing else in the process binds to OpenSSL's names.
  void *Handle = dlopen (Library, RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    const char *Why = dlerror ();
    throw std::runtime_error (fmt::format ("SHA-256: cannot load OpenSSL's {} (Debian: libssl3): {}", Library,
                                           Why != nullptr ? Why : "unknown reason"));
  }
  try {
    auto Init = Lookup<decltype (&OPENSSL_init_crypto)> (Handle, Library, "OPENSSL_init_crypto");
    auto Fetch = Lookup<decltype (&EVP_MD_fetch)> (Handle, Library, "EVP_MD_fetch");
    CryptoFunctions Loaded;
    Loaded.Digest = Lookup<decltype (&EVP_Digest)> (Handle, Library, "EVP_Digest");
    // A digest of simulated flash needs neither the system's openssl.cnf
    // (providers, properties) nor the legacy name tables of every cipher and
    // digest, and the process's exit need not tear OpenSSL down: together
    // that is most of what the first digest would cost.
    if (Init (OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                  OPENSSL_INIT_NO_ATEXIT,
              nullptr) != 1) {
      throw std::runtime_error (fmt::format ("SHA-256: {}: OPENSSL_init_crypto failed", Library));
    }
    Loaded.Sha256 = Fetch (nullptr, "SHA2-256", nullptr);
    if (Loaded.Sha256 == nullptr) {
      throw std::runtime_error (fmt::format ("SHA-256: {} offers no SHA2-256 digest", Library));
    }
    gCrypto = Loaded;
  } catch (...) {
    dlclose (Handle);
    throw;
  }
  // The handle stays open for the process: gCrypto points into the library.
  gCryptoLoaded.store (true, std::memory_order_release);
}

Sha256Digest Sha256 (std::span<const uint8_t> Data)
{
  LoadSha256 ();
  Sha256Digest Digest{};
  unsigned int Length = 0;
  if (gCrypto.Digest (Data.data (), Data.size (), Digest.data (), &Length, gCrypto.Sha256, nullptr) != 1 ||
      Length != Digest.size ()) {
    throw std::runtime_error ("SHA-256: OpenSSL EVP_Digest failed");
  }
  return Digest;
}

HashProtocol &HashProtocol::Install (Platform &P)
{
  LoadSha256 ();
  auto H = std::make_shared<HashProtocol> (P);
  P.Keep (H);
  H->Handle_ = P.InstallProtocol (gEfiHashProtocolGuid, H->Protocol ());
  return *H;
}

HashProtocol::HashProtocol (Platform &P) : P_ (P)
{
  Instance_.Protocol.GetHashSize = GetHashSizeThunk;
  Instance_.Protocol.Hash = HashThunk;
  Instance_.Owner = this;
}

void HashProtocol::Uninstall ()
{
  if (Handle_ != nullptr) {
    P_.UninstallProtocol (Handle_, gEfiHashProtocolGuid, Protocol ());
    Handle_ = nullptr;
  }
}

size_t HashProtocol::HashCount () const
{
  size_t N = 0;
  for (const HashCall &C : Calls_) {
    N += C.Member == "Hash";
  }
  return N;
}

void HashProtocol::FailNext (const std::string &Member, EFI_STATUS Status)
{
  if (Member != "GetHashSize" && Member != "Hash") {
    throw std::invalid_argument ("HashProtocol::FailNext: no member \"" + Member + "\"");
  }
  Faults_.emplace_back (Member, Status);
}

std::optional<EFI_STATUS> HashProtocol::TakeFault (const std::string &Member)
{
  for (auto It = Faults_.begin (); It != Faults_.end (); ++It) {
    if (It->first == Member) {
      EFI_STATUS S = It->second;
      Faults_.erase (It);
      return S;
    }
  }
  return std::nullopt;
}

HashProtocol &HashProtocol::Of (const EFI_HASH_PROTOCOL *This)
{
  return *reinterpret_cast<const Instance *> (This)->Owner;
}

EFI_STATUS HashProtocol::Record (HashCall Call)
{
  const ModuleContext *M = P_.CurrentModule ();
  Call.Module = M != nullptr ? M->Name : "";
  Calls_.push_back (Call);
  return Call.Result;
}

EFI_STATUS EFIAPI HashProtocol::GetHashSizeThunk (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                                  UINTN *HashSize)
{
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HashProtocol &H = Of (This);
  HashCall Call;
  Call.Member = "GetHashSize";
  Call.Algorithm = HashAlgorithm != nullptr ? *HashAlgorithm : EFI_GUID{};
  if (auto Fault = H.TakeFault ("GetHashSize")) {
    Call.Result = *Fault;
  } else if (HashAlgorithm == nullptr || HashSize == nullptr) {
    Call.Result = EFI_INVALID_PARAMETER;
  } else if (!(*HashAlgorithm == gEfiHashAlgorithmSha256Guid)) {
    Call.Result = EFI_UNSUPPORTED;
  } else {
    *HashSize = H.ReportedSize_.value_or (sizeof (EFI_SHA256_HASH));
  }
  return H.Record (Call);
}

EFI_STATUS EFIAPI HashProtocol::HashThunk (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                           BOOLEAN Extend, const UINT8 *Message, UINT64 MessageSize,
                                           EFI_HASH_OUTPUT *Hash)
{
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HashProtocol &H = Of (This);
  HashCall Call;
  Call.Member = "Hash";
  Call.Algorithm = HashAlgorithm != nullptr ? *HashAlgorithm : EFI_GUID{};
  Call.Extend = Extend != FALSE;
  Call.Message = (uint64_t) (uintptr_t) Message;
  Call.MessageSize = MessageSize;
  if (auto Fault = H.TakeFault ("Hash")) {
    Call.Result = *Fault;
  } else if (HashAlgorithm == nullptr || Hash == nullptr || Hash->Buffer == nullptr ||
             (Message == nullptr && MessageSize != 0)) {
    Call.Result = EFI_INVALID_PARAMETER;
  } else if (!(*HashAlgorithm == gEfiHashAlgorithmSha256Guid) || Extend) {
    Call.Result = EFI_UNSUPPORTED;
  } else if (!H.P_.GaveOut (Call.Message, MessageSize)) {
    // The address and length come from the flash map, which a board (or a
    // damaged map) can point anywhere: only memory the platform gave out is read.
    Call.Result = EFI_ACCESS_DENIED;
    Call.Refused = fmt::format ("message {:#x}+{:#x} lies outside memory the platform gave out", Call.Message,
                                MessageSize);
  } else {
    Sha256Digest D = Sha256 (std::span<const uint8_t> (Message, (size_t) MessageSize));
    // The caller sized its buffer by GetHashSize's answer: write no more.
    size_t Size = std::min<size_t> (H.ReportedSize_.value_or (D.size ()), D.size ());
    std::copy_n (D.begin (), Size, static_cast<uint8_t *> (Hash->Buffer));
  }
  return H.Record (Call);
}

}  // namespace kelvane::host
