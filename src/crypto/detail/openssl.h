// Owning handles for OpenSSL objects and the glue that turns OpenSSL's error
// queue into our error values. Internal to the crypto subsystem.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace crypto::detail {

template <auto FreeFn>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;

// OPENSSL_free is a macro, so it cannot be a template argument.
struct OpenSslFree {
  void operator()(void* p) const;
};
template <class T>
using OpenSslBuffer = std::unique_ptr<T, OpenSslFree>;

// Builds an Error from OpenSSL's error queue and empties the queue, so a
// stale entry never ends up in an unrelated later message. The message is
// `what`, followed by ": <reason>" when OpenSSL recorded one.
core::Error OpenSslError(core::Errc code, std::string_view what);

// Empties the error queue after an expected failure (a bad signature, a
// parse of untrusted bytes) whose details nobody will read.
void ClearOpenSslErrors();

// For the failures an infallible operation cannot report: OpenSSL out of
// memory, the random source gone. Prints what failed and aborts.
[[noreturn]] void Fatal(std::string_view what);

// A read-only memory BIO over `data`, which must outlive it.
core::Result<BioPtr> ReadBio(std::string_view data);
// Everything written to a memory BIO.
std::string BioContents(BIO* bio);

// An Ed25519 key from the 32-byte seed.
core::Result<PkeyPtr> PrivateKeyFromSeed(std::span<const uint8_t> seed);

// A pem_password_cb that refuses, so an encrypted PEM block fails instead of
// OpenSSL prompting on the terminal.
int RefusePassword(char* buf, int size, int rwflag, void* userdata);

// The pointer OpenSSL gets for a span: never null, since some one-shot
// routines treat a null buffer as an error even with a zero length.
inline const unsigned char* DataOrEmpty(std::span<const uint8_t> s) {
  static constexpr unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace crypto::detail
