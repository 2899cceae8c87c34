#include "crypto/crypto.h"

#include <openssl/evp.h>

#include "crypto/detail/openssl.h"

namespace crypto {

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) detail::Fatal("allocate SHA-256 context");
  if (EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) != 1) detail::Fatal("start SHA-256");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (finished_ || !ctx_) detail::Fatal("SHA-256 update after finish or move");
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) detail::Fatal("SHA-256 update");
}

void Sha256::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::Finish() {
  if (finished_ || !ctx_) detail::Fatal("SHA-256 finished twice or after move");
  finished_ = true;
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != digest.size()) {
    detail::Fatal("finish SHA-256");
  }
  return digest;
}

std::string Sha256::FinishHex() { return HexEncode(Finish()); }

std::string Sha256Hex(std::span<const uint8_t> data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

}  // namespace crypto
