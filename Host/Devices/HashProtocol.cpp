#include "Devices/HashProtocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kelvane::host {

namespace {

// SHA-256 as FIPS 180-4 gives it. Written here rather than taken from a
// crypto library: the flash map's digests are all the host needs, and a
// library costs every run its loading at start and its set-up on first use.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t Rotr (uint32_t X, unsigned N) { return (X >> N) | (X << (32 - N)); }

void CompressBlock (uint32_t (&H)[8], const uint8_t *Block)
{
  uint32_t W[64];
  for (unsigned T = 0; T < 16; T++) {
    W[T] = uint32_t (Block[4 * T]) << 24 | uint32_t (Block[4 * T + 1]) << 16 | uint32_t (Block[4 * T + 2]) << 8 |
           uint32_t (Block[4 * T + 3]);
  }
  for (unsigned T = 16; T < 64; T++) {
    const uint32_t S0 = Rotr (W[T - 15], 7) ^ Rotr (W[T - 15], 18) ^ (W[T - 15] >> 3);
    const uint32_t S1 = Rotr (W[T - 2], 17) ^ Rotr (W[T - 2], 19) ^ (W[T - 2] >> 10);
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }
  uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], K = H[7];
  for (unsigned T = 0; T < 64; T++) {
    const uint32_t T1 = K + (Rotr (E, 6) ^ Rotr (E, 11) ^ Rotr (E, 25)) + ((E & F) ^ (~E & G)) + kRoundConstants[T] + W[T];
    const uint32_t T2 = (Rotr (A, 2) ^ Rotr (A, 13) ^ Rotr (A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    K = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  H[0] += A, H[1] += B, H[2] += C, H[3] += D, H[4] += E, H[5] += F, H[6] += G, H[7] += K;
}

}  // namespace

Sha256Digest Sha256 (std::span<const uint8_t> Data)
{
  uint32_t H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t   Whole = Data.size () / 64 * 64;
  for (size_t At = 0; At < Whole; At += 64) {
    CompressBlock (H, Data.data () + At);
  }
  // The tail, a 1 bit, zeros and the length in bits: one block or two.
  uint8_t Tail[128] = {};
  const size_t Rest = Data.size () - Whole;
  std::copy (Data.begin () + (std::ptrdiff_t) Whole, Data.end (), Tail);
  Tail[Rest] = 0x80;
  const size_t   TailLength = Rest < 56 ? 64 : 128;
  const uint64_t Bits = uint64_t (Data.size ()) * 8;
  for (unsigned I = 0; I < 8; I++) {
    Tail[TailLength - 1 - I] = uint8_t (Bits >> (8 * I));
  }
  for (size_t At = 0; At < TailLength; At += 64) {
    CompressBlock (H, Tail + At);
  }
  Sha256Digest Digest{};
  for (unsigned I = 0; I < 8; I++) {
    Digest[4 * I] = uint8_t (H[I] >> 24), Digest[4 * I + 1] = uint8_t (H[I] >> 16);
    Digest[4 * I + 2] = uint8_t (H[I] >> 8), Digest[4 * I + 3] = uint8_t (H[I]);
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
