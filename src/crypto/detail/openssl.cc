#include "crypto/detail/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdlib>

#include "core/diag.h"

namespace crypto::detail {

void OpenSslFree::operator()(void* p) const { OPENSSL_free(p); }

core::Error OpenSslError(core::Errc code, std::string_view what) {
  std::string message(what);
  // The oldest entry is the innermost failure; the later ones only repeat it
  // from further up OpenSSL's own call chain.
  unsigned long first = ERR_get_error();
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    if (reason != nullptr) {
      message.append(": ").append(reason);
    } else {
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      message.append(": ").append(buf);
    }
  }
  ERR_clear_error();
  return core::Error{code, std::move(message)};
}

void ClearOpenSslErrors() { ERR_clear_error(); }

void Fatal(std::string_view what) {
  core::DiagLine(OpenSslError(core::Errc::kInternal, what).message);
  std::abort();
}

core::Result<BioPtr> ReadBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return core::Fail(core::Errc::kInvalidArgument, "input too large");
  }
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return std::unexpected(OpenSslError(core::Errc::kInternal, "allocate buffer"));
  return bio;
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(len));
}

core::Result<PkeyPtr> PrivateKeyFromSeed(std::span<const uint8_t> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(OpenSslError(core::Errc::kInternal, "load Ed25519 private key"));
  return key;
}

int RefusePassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return -1; }

}  // namespace crypto::detail
