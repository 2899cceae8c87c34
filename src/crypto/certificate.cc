/*
 * Makes and reads the self-signed Ed25519 certificate that carries a device ID as its common name.
 * GenerateTlsCertificate checks that the key pair belongs together, has BuildCertificate fill and
 * sign the structure, and returns certificate and key as PEM. In the other direction
 * ParseCertificatePem unwraps to DER and hands over to ParseCertificateDer, which has Describe
 * extract the fields. CertificateMatches uses the parsers to tell whether a stored certificate and
 * key still belong to a given identity.
 */
#include "crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "crypto/detail/openssl.h"

namespace crypto {
namespace {

// Ten times 365 days, so the end falls a few days short of ten calendar years.
constexpr long kValidityDays = 3650;

using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, detail::FreeWith<ASN1_BIT_STRING_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, detail::FreeWith<EXTENDED_KEY_USAGE_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, detail::FreeWith<BASIC_CONSTRAINTS_free>>;

// Key usage bit positions from RFC 5280 section 4.2.1.3.
constexpr int kDigitalSignatureBit = 0;
// ASN.1 counts bits from the most significant end, so bits 0 and 2 together make the byte 0xA0.
constexpr int kKeyEnciphermentBit = 2;

// Encodes three extensions into the certificate; the local structures stay owned here and are
// freed on return. X509V3_ADD_DEFAULT fails if an extension already exists, so this must run once
// per certificate, and before signing, because the signature covers the extensions. The argument
// before that flag marks an extension critical: 1 for key usage and basic constraints, 0 for
// extended key usage.
core::Result<void> AddExtensions(X509* cert) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), kDigitalSignatureBit, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), kKeyEnciphermentBit, 1) != 1 ||
      X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "add key usage"));
  }

  // Both purposes are listed so that one certificate serves either end of a TLS connection. The
  // push returns the new element count, hence the test for <= 0.
  ExtKeyUsagePtr eku(EXTENDED_KEY_USAGE_new());
  // OBJ_nid2obj hands out static objects, so the stack may own them: freeing
  // a static ASN1_OBJECT is a no-op.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0 ||
      X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "add extended key usage"));
  }

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "add basic constraints"));
  constraints->ca = 0;  // a leaf: it must never vouch for another key
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "add basic constraints"));
  }
  return {};
}

// Fills a new certificate and signs it last, since any later change to the signed fields would
// invalidate the signature. The key must hold the private half; it remains the caller's.
core::Result<detail::X509Ptr> BuildCertificate(EVP_PKEY* key, std::string_view device_id) {
  detail::X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "allocate certificate"));

  // Extensions require version 3. The serial is 1 in every certificate built here.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "set version and serial"));
  }

  // OpenSSL takes the length as an int and treats a negative one as a request to measure a C
  // string, so the cast below must not wrap.
  if (device_id.size() > static_cast<size_t>(INT_MAX)) {
    return core::Fail(core::Errc::kInvalidArgument, "device ID too long");
  }
  // The subject name belongs to the certificate; the issuer gets a copy.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // OpenSSL checks the text as UTF-8 and limits a common name to 64 characters, so a failure is
  // reported as a bad argument rather than an internal error. A 36-character UUID fits.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(device_id.data()),
                                 static_cast<int>(device_id.size()), -1, 0) != 1) {
    return std::unexpected(
        detail::OpenSslError(core::Errc::kInvalidArgument, fmt::format("set common name {:?}", device_id)));
  }
  // Using the subject as issuer makes the certificate self-issued. The name must be complete by
  // now, because later additions would not reach the copy.
  if (X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "set issuer"));
  }

  // One reading of the clock for both ends, so the period is exactly
  // kValidityDays even when the second ticks between the two calls.
  time_t now = time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, &now) == nullptr) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "set validity"));
  }

  if (X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "set public key"));
  }
  if (auto ext = AddExtensions(cert.get()); !ext) return std::unexpected(std::move(ext.error()));

  // X509_sign_ctx returns the signature size, so success is any positive value, unlike the setters
  // that return 1.
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest: Ed25519 signs the whole to-be-signed structure itself.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      X509_sign_ctx(cert.get(), ctx.get()) <= 0) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "sign certificate"));
  }
  return cert;
}

core::Result<int64_t> UnixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm would take a null pointer to mean the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, "invalid validity time"));
  }
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. Adding up in
  // sys_days keeps the result in UTC, where mktime would apply the local zone.
  auto date = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
              day{static_cast<unsigned>(tm.tm_mday)};
  auto at = sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return at.time_since_epoch().count();
}

// One subject attribute as "CN=value", with the short name OpenSSL knows or
// the dotted OID for one it does not.
core::Result<std::string> DescribeAttribute(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  std::string key;
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) {
    key = OBJ_nid2sn(nid);
  } else {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    // OBJ_obj2txt returns the full length even when the buffer was too small, so a larger n means
    // the OID was cut off; it is refused rather than shown truncated.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
      return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, "unreadable attribute type"));
    }
    key.assign(buf, static_cast<size_t>(n));
  }
  unsigned char* raw = nullptr;
  int len = ASN1_STRING_to_UTF8(&raw, X509_NAME_ENTRY_get_data(entry));
  if (len < 0) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, fmt::format("attribute {}", key)));
  }
  // The converted text was allocated by OpenSSL and is released on every path from here.
  detail::OpenSslBuffer<unsigned char> value(raw);
  // The explicit length keeps embedded NUL bytes, so a value is never shortened to the part before
  // one.
  return key + "=" + std::string(reinterpret_cast<const char*>(value.get()), static_cast<size_t>(len));
}

// Borrows cert and reads its fields. An unreadable subject attribute or validity time fails the
// call; an oversized serial, another key type or a bad self-signature only shows in the returned
// fields.
core::Result<CertificateInfo> Describe(X509* cert) {
  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert);
  bool have_cn = false;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    auto attr = DescribeAttribute(entry);
    if (!attr) return std::unexpected(std::move(attr.error()));
    if (!have_cn && OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName) {
      // The first common name wins; later ones appear only in subject_attributes. The short name
      // holds no '=', so cutting at the first one keeps the value whole: CN=a=b yields a=b.
      info.common_name = attr->substr(attr->find('=') + 1);
      have_cn = true;
    }
    info.subject_attributes.push_back(std::move(*attr));
  }

  // Serials of random 20-byte values are common in other software; they do
  // not fit and read as 0 rather than failing the whole certificate.
  int64_t serial = 0;
  if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)) == 1) info.serial = serial;

  auto not_before = UnixSeconds(X509_get0_notBefore(cert));
  if (!not_before) return std::unexpected(std::move(not_before.error()));
  auto not_after = UnixSeconds(X509_get0_notAfter(cert));
  if (!not_after) return std::unexpected(std::move(not_after.error()));
  info.not_before = *not_before;
  info.not_after = *not_after;

  // A key type OpenSSL cannot load leaves no key; the certificate is still
  // described, just not as ours.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key != nullptr && EVP_PKEY_is_a(key, "ED25519") == 1) {
    // len is the buffer size going in and the number of bytes written coming out, so both are
    // checked.
    size_t len = info.public_key.size();
    info.is_ed25519 =
        EVP_PKEY_get_raw_public_key(key, info.public_key.data(), &len) == 1 && len == info.public_key.size();
    if (!info.is_ed25519) info.public_key = {};
  }
  // Checks the signature against the certificate's own key and nothing else: neither dates nor
  // issuer name play a part.
  info.self_signature_valid = key != nullptr && X509_verify(cert, key) == 1;
  // Failed probes above, such as the serial or the signature, can leave entries in OpenSSL's
  // per-thread error queue that a later report would pick up.
  detail::ClearOpenSslErrors();
  return info;
}

}  // namespace

core::Result<CertificatePem> GenerateTlsCertificate(const Keypair& keys, std::string_view device_id) {
  constexpr std::string_view kWhat = "failed to create certificate";
  // The private key begins with its 32-byte seed, from which OpenSSL derives the public half
  // compared below.
  auto key = detail::PrivateKeyFromSeed(std::span(keys.private_key).first<32>());
  if (!key) return core::WrapFail(std::move(key.error()), kWhat);

  // Signing with a seed that belongs to another public key would produce a
  // certificate that never matches this identity, and so would be replaced
  // on every start.
  PublicKey derived{};
  size_t len = derived.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), derived.data(), &len) != 1 || len != derived.size()) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, fmt::format("{}: derive public key", kWhat)));
  }
  if (derived != keys.public_key) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("{}: public key does not belong to the private key", kWhat));
  }

  auto cert = BuildCertificate(key->get(), device_id);
  if (!cert) return core::WrapFail(std::move(cert.error()), kWhat);

  detail::BioPtr cert_out(BIO_new(BIO_s_mem()));
  if (!cert_out || PEM_write_bio_X509(cert_out.get(), cert->get()) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, fmt::format("{}: write PEM", kWhat)));
  }

  detail::BioPtr key_out(BIO_new(BIO_s_mem()));
  // No cipher: the key file is protected by its permissions, and the node
  // has to read it unattended.
  if (!key_out ||
      PEM_write_bio_PrivateKey(key_out.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kInternal, "failed to marshal private key"));
  }
  return CertificatePem{detail::BioContents(cert_out.get()), detail::BioContents(key_out.get())};
}

core::Result<CertificateInfo> ParseCertificateDer(std::span<const uint8_t> der) {
  constexpr std::string_view kWhat = "failed to parse certificate";
  // d2i_X509 takes the length as a long, so the size is checked before the cast.
  if (der.size() > static_cast<size_t>(LONG_MAX)) return core::Fail(core::Errc::kInvalidArgument, "input too large");
  const unsigned char* p = der.data();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, kWhat));
  // d2i_X509 moves p past what it decoded. If 498 of 500 bytes were used, p stops at 498 and the
  // input is refused with 2 trailing bytes.
  if (p != der.data() + der.size()) {
    return core::Fail(core::Errc::kCorrupt,
                      fmt::format("{}: {} trailing bytes", kWhat, der.data() + der.size() - p));
  }
  auto info = Describe(cert.get());
  if (!info) return core::WrapFail(std::move(info.error()), kWhat);
  return info;
}

core::Result<CertificateInfo> ParseCertificatePem(std::string_view pem) {
  constexpr std::string_view kWhat = "failed to parse certificate";
  auto bio = detail::ReadBio(pem);
  if (!bio) return core::WrapFail(std::move(bio.error()), kWhat);
  unsigned char* raw_der = nullptr;
  long der_len = 0;
  char* raw_name = nullptr;
  // The DER goes through the same strict path as a peer's certificate.
  if (PEM_bytes_read_bio(&raw_der, &der_len, &raw_name, PEM_STRING_X509, bio->get(), detail::RefusePassword,
                         nullptr) != 1) {
    return std::unexpected(detail::OpenSslError(core::Errc::kCorrupt, fmt::format("{}: read PEM block", kWhat)));
  }
  // Both buffers came from OpenSSL and are freed on return; the span passed on is valid only
  // during that call, and the result keeps none of it.
  detail::OpenSslBuffer<unsigned char> der(raw_der);
  detail::OpenSslBuffer<char> name(raw_name);
  return ParseCertificateDer(std::span<const uint8_t>(der.get(), static_cast<size_t>(der_len)));
}

// True only when the certificate parses, has an Ed25519 key, names device_id and carries this
// public key, and the stored private key parses to the same pair. A parse failure counts as no
// match, so the caller cannot tell damaged text from another identity's.
bool CertificateMatches(std::string_view cert_pem, std::string_view key_pem, std::string_view device_id,
                        const Keypair& keys) {
  auto info = ParseCertificatePem(cert_pem);
  if (!info || !info->is_ed25519 || info->common_name != device_id || info->public_key != keys.public_key) {
    return false;
  }
  // The certificate holds only the public key, so the key text is compared separately; a matching
  // certificate beside a foreign key would be unusable for TLS.
  auto stored = ParsePrivateKeyPem(key_pem);
  return stored && *stored == keys;
}

}  // namespace crypto
