#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/detail/openssl.h"
#include "testing/temp_dir.h"

namespace crypto {
namespace {

using detail::BioPtr;
using detail::PkeyPtr;
using detail::X509Ptr;

constexpr int64_t kTenYears = 3650LL * 24 * 60 * 60;
constexpr std::string_view kDeviceId = "5f0e8a7c-3b1d-4e2f-9a6b-0c1d2e3f4a5b";

X509Ptr ReadX509(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<uint8_t> ToDer(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(std::max(len, 0)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return detail::BioContents(bio.get());
}

std::string KeyToPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr, const char* password = nullptr) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr, const_cast<char*>(password));
  return detail::BioContents(bio.get());
}

// A PEM block of the right name that claims legacy encryption, which is
// where OpenSSL would otherwise prompt for a password.
std::string WithEncryptionHeader(std::string pem) {
  size_t body = pem.find('\n') + 1;
  pem.insert(body, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  return pem;
}

// A certificate as some other software would make one: a P-256 key and a
// subject of several attributes.
std::string ForeignCertificatePem() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1234);
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                               0);
  };
  add("C", "DE");
  add("O", "Example Ltd");
  add("CN", "peer.example");
  add("1.2.3.4.5", "custom");
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return ToPem(cert.get());
}

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = GenerateKeypair();
    ASSERT_TRUE(kp) << kp.error().message;
    keys_ = *kp;
    before_ = time(nullptr);
    auto pem = GenerateTlsCertificate(keys_, kDeviceId);
    after_ = time(nullptr);
    ASSERT_TRUE(pem) << pem.error().message;
    pem_ = *pem;
  }

  Keypair keys_;
  CertificatePem pem_;
  int64_t before_ = 0, after_ = 0;
};

TEST_F(CertificateTest, ParsesBackToWhatWasAskedFor) {
  EXPECT_TRUE(pem_.certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem_.private_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto info = ParseCertificatePem(pem_.certificate);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->serial, 1);
  EXPECT_EQ(info->common_name, kDeviceId);
  EXPECT_EQ(info->subject_attributes, std::vector<std::string>{"CN=" + std::string(kDeviceId)});
  EXPECT_TRUE(info->is_ed25519);
  EXPECT_EQ(info->public_key, keys_.public_key);
  EXPECT_GE(info->not_before, before_);
  EXPECT_LE(info->not_before, after_);
  EXPECT_EQ(info->not_after - info->not_before, kTenYears);
  EXPECT_TRUE(info->self_signature_valid);

  auto stored = ParsePrivateKeyPem(pem_.private_key);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, keys_);
}

TEST_F(CertificateTest, NamesAndExtensionsAsX509SeesThem) {
  X509Ptr cert = ReadX509(pem_.certificate);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ED25519);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  int critical = -1;
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);

  // Exactly these three extensions, with these critical flags; in particular
  // no subject alternative name.
  struct Ext {
    int nid;
    int critical;
  };
  const Ext want[] = {{NID_key_usage, 1}, {NID_ext_key_usage, 0}, {NID_basic_constraints, 1}};
  ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
  for (const Ext& e : want) {
    SCOPED_TRACE(OBJ_nid2sn(e.nid));
    int at = X509_get_ext_by_NID(cert.get(), e.nid, -1);
    ASSERT_GE(at, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), at)), e.critical);
  }
}

TEST_F(CertificateTest, SecondCertificateDiffersOnlyInValidityAndSignature) {
  auto again = GenerateTlsCertificate(keys_, kDeviceId);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->private_key, pem_.private_key);

  // Pin both validity periods to the same instant; what is left of the
  // to-be-signed part must then be byte for byte the same.
  auto normalized_tbs = [](std::string_view pem) {
    X509Ptr cert = ReadX509(pem);
    EXPECT_TRUE(cert);
    if (!cert) return std::vector<uint8_t>{};
    std::unique_ptr<ASN1_TIME, detail::FreeWith<ASN1_TIME_free>> fixed(ASN1_TIME_set(nullptr, 1'000'000'000));
    X509_set1_notBefore(cert.get(), fixed.get());
    X509_set1_notAfter(cert.get(), fixed.get());
    int len = i2d_re_X509_tbs(cert.get(), nullptr);
    std::vector<uint8_t> tbs(static_cast<size_t>(std::max(len, 0)));
    unsigned char* p = tbs.data();
    i2d_re_X509_tbs(cert.get(), &p);
    return tbs;
  };
  std::vector<uint8_t> first = normalized_tbs(pem_.certificate);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(normalized_tbs(again->certificate), first);
}

TEST_F(CertificateTest, OpenSslCommandLineReadsBothFiles) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "cert.pem", pem_.certificate);
  testing_support::WriteFile(dir / "key.pem", pem_.private_key);

  CommandResult cert = RunCommand("openssl x509 -noout -text -in '" + (dir / "cert.pem").string() + "'");
  ASSERT_EQ(cert.status, 0) << cert.output;
  std::string upper = cert.output;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_NE(upper.find("SIGNATURE ALGORITHM: ED25519"), std::string::npos) << cert.output;
  EXPECT_NE(upper.find("PUBLIC KEY ALGORITHM: ED25519"), std::string::npos) << cert.output;
  for (const std::string& want : std::vector<std::string>{
           "Version: 3 (0x2)",
           "Serial Number: 1 (0x1)",
           "Issuer: CN = " + std::string(kDeviceId),
           "Subject: CN = " + std::string(kDeviceId),
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
           "Authentication\n",
           "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
       }) {
    EXPECT_NE(cert.output.find(want), std::string::npos) << "missing: " << want << "\n" << cert.output;
  }

  CommandResult key = RunCommand("openssl pkey -noout -text -in '" + (dir / "key.pem").string() + "'");
  ASSERT_EQ(key.status, 0) << key.output;
  EXPECT_NE(key.output.find("ED25519 Private-Key"), std::string::npos) << key.output;
}

TEST_F(CertificateTest, MatchesOnlyItsOwnIdentity) {
  auto other_keys = GenerateKeypair();
  ASSERT_TRUE(other_keys);
  auto other = GenerateTlsCertificate(*other_keys, kDeviceId);
  ASSERT_TRUE(other) << other.error().message;
  const std::string id(kDeviceId);

  struct Case {
    const char* name;
    std::string cert, key, device_id;
    Keypair keys;
    bool want;
  };
  const Case cases[] = {
      {"own pair", pem_.certificate, pem_.private_key, id, keys_, true},
      {"another device id", pem_.certificate, pem_.private_key, NewUuidV4(), keys_, false},
      {"device id prefix", pem_.certificate, pem_.private_key, id.substr(0, 35), keys_, false},
      {"another key pair", pem_.certificate, pem_.private_key, id, *other_keys, false},
      {"key file of another key", pem_.certificate, other->private_key, id, keys_, false},
      {"certificate of another key", other->certificate, pem_.private_key, id, keys_, false},
      {"files swapped", pem_.private_key, pem_.certificate, id, keys_, false},
      {"empty files", "", "", id, keys_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateMatches(c.cert, c.key, c.device_id, c.keys), c.want);
  }
}

TEST_F(CertificateTest, DerAndPemDescribeTheSameCertificate) {
  X509Ptr cert = ReadX509(pem_.certificate);
  ASSERT_TRUE(cert);
  std::vector<uint8_t> der = ToDer(cert.get());
  auto from_pem = ParseCertificatePem(pem_.certificate);
  auto from_der = ParseCertificateDer(der);
  ASSERT_TRUE(from_pem && from_der);
  EXPECT_EQ(from_der->subject_attributes, from_pem->subject_attributes);
  EXPECT_EQ(from_der->public_key, from_pem->public_key);
  EXPECT_EQ(from_der->not_after, from_pem->not_after);
  EXPECT_TRUE(from_der->self_signature_valid);

  // The signature is the last thing in the encoding.
  std::vector<uint8_t> tampered = der;
  tampered.back() ^= 0x01;
  auto bad_sig = ParseCertificateDer(tampered);
  ASSERT_TRUE(bad_sig) << bad_sig.error().message;
  EXPECT_FALSE(bad_sig->self_signature_valid);
  EXPECT_EQ(bad_sig->public_key, keys_.public_key);

  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    const char* why;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"truncated", {der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2)}, ""},
      {"trailing byte", trailing, "1 trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCertificateDer(c.der);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message.starts_with("failed to parse certificate")) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find(c.why), std::string::npos) << parsed.error().message;
  }
}

TEST_F(CertificateTest, PemInputThatIsNoCertificateFails) {
  std::string corrupted = pem_.certificate;
  corrupted[40] = corrupted[40] == 'A' ? 'B' : 'A';  // inside the DER header
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "hello"},
      {"private key block", pem_.private_key},
      {"corrupted body", corrupted},
      {"truncated", pem_.certificate.substr(0, pem_.certificate.size() / 2)},
  };
  for (const auto& [name, pem] : cases) {
    SCOPED_TRACE(name);
    auto parsed = ParseCertificatePem(pem);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message.starts_with("failed to parse certificate: ")) << parsed.error().message;
  }
}

TEST(Certificate, DescribesForeignCertificates) {
  auto info = ParseCertificatePem(ForeignCertificatePem());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->subject_attributes,
            (std::vector<std::string>{"C=DE", "O=Example Ltd", "CN=peer.example", "1.2.3.4.5=custom"}));
  EXPECT_EQ(info->common_name, "peer.example");
  EXPECT_FALSE(info->is_ed25519);
  EXPECT_EQ(info->public_key, PublicKey{});
  EXPECT_EQ(info->serial, 1234);
  EXPECT_EQ(info->not_after - info->not_before, 3600);
  EXPECT_TRUE(info->self_signature_valid);
}

TEST(Certificate, GenerationRejectsUnusableInput) {
  auto keys = GenerateKeypair();
  auto other = GenerateKeypair();
  ASSERT_TRUE(keys && other);
  Keypair mixed = *keys;
  mixed.public_key = other->public_key;

  struct Case {
    const char* name;
    Keypair keys;
    std::string device_id;
    const char* why;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"longest id", *keys, std::string(64, 'a'), nullptr},
      {"empty id", *keys, "", "string too short"},
      {"id over 64 characters", *keys, std::string(65, 'a'), "string too long"},
      {"public key of another pair", mixed, "dev", "public key does not belong to the private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = GenerateTlsCertificate(c.keys, c.device_id);
    if (c.why == nullptr) {
      ASSERT_TRUE(pem) << pem.error().message;
      auto info = ParseCertificatePem(pem->certificate);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->common_name, c.device_id);
      continue;
    }
    ASSERT_FALSE(pem);
    EXPECT_TRUE(pem.error().message.starts_with("failed to create certificate: ")) << pem.error().message;
    EXPECT_NE(pem.error().message.find(c.why), std::string::npos) << pem.error().message;
  }
}

TEST(PrivateKeyPem, AcceptsOnlyPlainEd25519Pkcs8) {
  auto keys = GenerateKeypair();
  ASSERT_TRUE(keys);
  auto pem = GenerateTlsCertificate(*keys, "dev");
  ASSERT_TRUE(pem);
  auto parsed = ParsePrivateKeyPem(pem->private_key);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, *keys);

  auto seed = std::span(keys->private_key).first<32>();
  PkeyPtr ed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ed && ec);

  struct Case {
    const char* name;
    std::string pem;
    const char* why;
  };
  const Case cases[] = {
      {"empty", "", "read PEM block"},
      {"certificate", pem->certificate, "read PEM block"},
      {"EC key", KeyToPem(ec.get()), "not an Ed25519 key but EC"},
      // Encrypted keys fail outright rather than asking for a password.
      {"encrypted PKCS#8", KeyToPem(ed.get(), EVP_aes_128_cbc(), "secret"), "read PEM block"},
      {"encryption header", WithEncryptionHeader(pem->private_key), "read PEM block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKeyPem(c.pem);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().message.starts_with("failed to parse private key: ")) << key.error().message;
    EXPECT_NE(key.error().message.find(c.why), std::string::npos) << key.error().message;
  }
}

}  // namespace
}  // namespace crypto
