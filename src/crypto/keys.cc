#include "crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "crypto/detail/openssl.h"

namespace crypto {
namespace {

// The library's exit-time cleanup deletes its per-thread keys while gRPC's
// own threads may still be running and using it; a thread that ends after
// that loses its error state (and any of them may touch freed tables).
// Leaving the cleanup to process exit costs nothing. It has to be the first
// initialisation call of the process, hence a constructor in the file every
// TLS user links.
[[gnu::constructor]] void KeepLibraryUntilProcessExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

constexpr size_t kSeedSize = 32;

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

std::span<const uint8_t> SeedOf(const PrivateKey& key) { return std::span(key).first<kSeedSize>(); }

template <size_t N>
core::Result<std::array<uint8_t, N>> DecodeFixed(std::string_view text, std::string_view what) {
  auto bytes = Base64Decode(text);
  if (!bytes) return core::WrapFail(std::move(bytes.error()), what);
  if (bytes->size() != N) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("{}: decoded length is {} bytes, want {}", what, bytes->size(), N));
  }
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

core::Result<Keypair> KeypairFromPkey(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519") != 1) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("not an Ed25519 key but {}", EVP_PKEY_get0_type_name(key)));
  }
  Keypair kp;
  size_t seed_len = kSeedSize;
  size_t pub_len = kPublicKeySize;
  if (EVP_PKEY_get_raw_private_key(key, kp.private_key.data(), &seed_len) != 1 || seed_len != kSeedSize ||
      EVP_PKEY_get_raw_public_key(key, kp.public_key.data(), &pub_len) != 1 || pub_len != kPublicKeySize) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "extract raw Ed25519 key"));
  }
  std::copy(kp.public_key.begin(), kp.public_key.end(), kp.private_key.begin() + kSeedSize);
  return kp;
}

}  // namespace

std::string Keypair::PublicKeyString() const { return Base64Encode(public_key); }
std::string Keypair::PrivateKeyString() const { return Base64Encode(private_key); }

Signature Keypair::Sign(std::span<const uint8_t> message) const {
  // With a 32-byte seed nothing here depends on the input: a failure means
  // OpenSSL cannot allocate, and there is no signature to hand back.
  auto key = detail::PrivateKeyFromSeed(SeedOf(private_key));
  if (!key) detail::Fatal(key.error().message);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::Fatal("allocate signing context");
  // Ed25519 hashes internally, so no digest is named; passing one would be
  // an error (and Ed25519ph is a different scheme).
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key->get(), nullptr) != 1) {
    detail::Fatal("start Ed25519 signature");
  }
  Signature sig{};
  size_t sig_len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, detail::DataOrEmpty(message), message.size()) != 1 ||
      sig_len != sig.size()) {
    detail::Fatal("Ed25519 sign");
  }
  return sig;
}

bool Keypair::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  return VerifySignature(public_key, message, signature);
}

bool VerifySignature(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), detail::DataOrEmpty(message),
                             message.size()) == 1;
  // A bad signature from a peer is an answer, not an error worth keeping.
  detail::ClearOpenSslErrors();
  return ok;
}

core::Result<Keypair> GenerateKeypair() {
  detail::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "failed to generate keypair"));
  auto kp = KeypairFromPkey(key.get());
  if (!kp) return core::WrapFail(std::move(kp.error()), "failed to generate keypair");
  return kp;
}

core::Result<Keypair> LoadKeypair(std::string_view public_key_b64, std::string_view private_key_b64) {
  auto pub = DecodeFixed<kPublicKeySize>(public_key_b64, "failed to decode public key");
  if (!pub) return std::unexpected(std::move(pub.error()));
  auto priv = DecodeFixed<kPrivateKeySize>(private_key_b64, "failed to decode private key");
  if (!priv) return std::unexpected(std::move(priv.error()));
  return Keypair{*pub, *priv};
}

core::Result<Keypair> ParsePrivateKeyPem(std::string_view pem) {
  constexpr std::string_view kWhat = "failed to parse private key";
  auto bio = detail::ReadBio(pem);
  if (!bio) return core::WrapFail(std::move(bio.error()), kWhat);
  unsigned char* raw_der = nullptr;
  long der_len = 0;
  char* raw_name = nullptr;
  // Only an unencrypted PKCS#8 block is ours; the refusing callback makes an
  // encrypted one fail rather than prompt for a password.
  if (PEM_bytes_read_bio(&raw_der, &der_len, &raw_name, PEM_STRING_PKCS8INF, bio->get(), detail::RefusePassword,
                         nullptr) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, fmt::format("{}: read PEM block", kWhat)));
  }
  detail::OpenSslBuffer<unsigned char> der(raw_der);
  detail::OpenSslBuffer<char> name(raw_name);
  const unsigned char* p = der.get();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len));
  if (!info || p != der.get() + der_len) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, fmt::format("{}: decode PKCS#8", kWhat)));
  }
  detail::PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, fmt::format("{}: load key", kWhat)));
  }
  auto kp = KeypairFromPkey(key.get());
  if (!kp) return core::WrapFail(std::move(kp.error()), kWhat);
  return kp;
}

}  // namespace crypto
