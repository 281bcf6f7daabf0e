#include "Devices/HashProtocol.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kelvane::host {

Sha256Digest Sha256 (std::span<const uint8_t> Data)
{
  Sha256Digest Digest{};
  unsigned int Length = 0;
  if (EVP_Digest (Data.data (), Data.size (), Digest.data (), &Length, EVP_sha256 (), nullptr) != 1 ||
      Length != Digest.size ()) {
    throw std::runtime_error ("SHA-256: OpenSSL EVP_Digest failed");
  }
  return Digest;
}

HashProtocol &HashProtocol::Install (Platform &P)
{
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
