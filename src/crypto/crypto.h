// The node's cryptography: its Ed25519 device identity, the self-signed TLS
// certificate built from that identity, and the small encodings and digests
// the other subsystems share (Base64, hex, SHA-256, random UUIDs).
//
// Everything sits on OpenSSL 3. Operations that can fail on their input return
// core::Result; the few that cannot (signing with a well-formed key, hashing,
// drawing random bytes) return plain values and abort the process if OpenSSL
// itself breaks, which only happens when memory or the random source is gone.
// All functions are safe to call from any thread; a Sha256 object is not
// shared between threads.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace crypto {

inline constexpr size_t kPublicKeySize = 32, kPrivateKeySize = 64, kSignatureSize = 64;
inline constexpr size_t kSha256Size = 32;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using PrivateKey = std::array<uint8_t, kPrivateKeySize>;  // 32-byte seed followed by the 32-byte public key
using Signature = std::array<uint8_t, kSignatureSize>;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// ---- Encodings -------------------------------------------------------------

// Standard alphabet (RFC 4648 section 4), with padding.
std::string Base64Encode(std::span<const uint8_t> data);

// The inverse of Base64Encode and nothing else: no whitespace, no URL-safe
// alphabet, no missing or extra padding, no stray bits after the last byte.
// Keys arrive through this, so a sloppy text never silently becomes other
// bytes. The error message says what was wrong and where.
core::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// A random version-4 UUID, 36 lowercase hyphenated characters.
std::string NewUuidV4();

// Lowercase, two characters per byte.
std::string HexEncode(std::span<const uint8_t> data);

// ---- SHA-256 ---------------------------------------------------------------

// Streaming SHA-256. Feed it with Update, then call Finish or FinishHex once.
// REQUIRES: no Update or Finish after the first Finish (checked; aborts).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  Sha256Digest Finish();
  std::string FinishHex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool finished_ = false;
};

std::string Sha256Hex(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view data);

// ---- Device identity -------------------------------------------------------

struct Keypair {
  PublicKey public_key{};
  PrivateKey private_key{};

  std::string PublicKeyString() const;   // Base64, 44 chars
  std::string PrivateKeyString() const;  // Base64, 88 chars

  // Ed25519 (RFC 8032, pure, no context). Uses the seed half of private_key.
  Signature Sign(std::span<const uint8_t> message) const;
  // False for a signature of the wrong length, never an error.
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  bool operator==(const Keypair&) const = default;
};

// Checks an Ed25519 signature against any key bytes a peer sent us. False on
// a key or signature of the wrong length or a key that is not a curve point.
bool VerifySignature(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

// A fresh identity. Error text: "failed to generate keypair: <cause>".
core::Result<Keypair> GenerateKeypair();

// Decodes the text forms written by PublicKeyString and PrivateKeyString.
// Errors "failed to decode public key: <cause>" / "failed to decode private
// key: <cause>", also for a decoded length other than 32 / 64 bytes, so a
// wrong length never reaches signing. The two halves are taken as given; a
// private key whose embedded public key differs is not rejected here.
core::Result<Keypair> LoadKeypair(std::string_view public_key_b64, std::string_view private_key_b64);

// ---- TLS certificate -------------------------------------------------------

struct CertificatePem {
  std::string certificate;  // "-----BEGIN CERTIFICATE-----"
  std::string private_key;  // unencrypted PKCS#8, "-----BEGIN PRIVATE KEY-----"
};

// A self-signed X.509 v3 certificate for the device: serial 1, subject and
// issuer CN=<device_id> only, valid from now for 3650 days, key usage
// digitalSignature+keyEncipherment (critical), extended key usage serverAuth+
// clientAuth, basic constraints CA:FALSE (critical), signed with the device
// key itself. Errors: "failed to create certificate: <cause>" (including
// keys whose public half does not belong to its private half, and a device ID
// that is empty or longer than 64 characters) / "failed to marshal private
// key: <cause>".
core::Result<CertificatePem> GenerateTlsCertificate(const Keypair& keys, std::string_view device_id);

// What the node needs to know about a certificate, ours or a peer's.
struct CertificateInfo {
  std::string common_name;                     // the first CN of the subject, "" if none
  std::vector<std::string> subject_attributes;  // every subject RDN in order, "CN=...", "O=..."
  PublicKey public_key{};                       // all zero unless is_ed25519
  bool is_ed25519 = false;
  int64_t serial = 0;  // 0 when the serial does not fit in 64 bits
  int64_t not_before = 0, not_after = 0;  // Unix seconds
  // The certificate's signature checks out against its own public key. Says
  // nothing about the issuer name.
  bool self_signature_valid = false;
};

// Both fail ("failed to parse certificate: <cause>") only when the input is
// not a readable certificate; an unknown key type or a bad signature is
// reported in the fields instead. The PEM form reads the first "CERTIFICATE"
// block; the DER form rejects trailing bytes.
core::Result<CertificateInfo> ParseCertificatePem(std::string_view pem);
core::Result<CertificateInfo> ParseCertificateDer(std::span<const uint8_t> der);

// An unencrypted PKCS#8 "PRIVATE KEY" block holding an Ed25519 key, as a full
// Keypair with the public key derived from the seed.
core::Result<Keypair> ParsePrivateKeyPem(std::string_view pem);

// Can the certificate and key files on disk be reused for this identity? True
// only when the certificate's CN is device_id, its key is keys.public_key, and
// the key PEM holds exactly keys.private_key. Unparseable input is false.
bool CertificateMatches(std::string_view cert_pem, std::string_view key_pem, std::string_view device_id,
                        const Keypair& keys);

}  // namespace crypto
