#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace crypto {
namespace {

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> ArrayFromHex(std::string_view hex) {
  std::vector<uint8_t> v = FromHex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

struct RfcCase {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr RfcCase kRfc8032[] = {
    {"test 1 (empty message)", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const RfcCase& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    Keypair kp;
    kp.public_key = ArrayFromHex<kPublicKeySize>(c.public_key);
    kp.private_key = ArrayFromHex<kPrivateKeySize>(std::string(c.seed) + c.public_key);
    std::vector<uint8_t> message = FromHex(c.message);
    Signature sig = kp.Sign(message);
    EXPECT_EQ(HexEncode(sig), c.signature);
    EXPECT_TRUE(kp.Verify(message, sig));
    EXPECT_TRUE(VerifySignature(kp.public_key, message, FromHex(c.signature)));
  }
}

TEST(Keypair, GeneratedPairSurvivesItsTextForm) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp) << kp.error().message;
  EXPECT_TRUE(std::equal(kp->public_key.begin(), kp->public_key.end(), kp->private_key.begin() + 32));

  std::string pub = kp->PublicKeyString();
  std::string priv = kp->PrivateKeyString();
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(priv.size(), 88u);
  auto loaded = LoadKeypair(pub, priv);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->public_key, kp->public_key);
  EXPECT_EQ(loaded->private_key, kp->private_key);

  // A loaded pair signs exactly as the original: Ed25519 is deterministic.
  const std::vector<uint8_t> msg = {1, 2, 3};
  EXPECT_EQ(loaded->Sign(msg), kp->Sign(msg));

  auto other = GenerateKeypair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key, kp->public_key);
  EXPECT_NE(other->private_key, kp->private_key);
}

TEST(Keypair, VerifyRejectsAnyTampering) {
  auto kp = GenerateKeypair();
  auto other = GenerateKeypair();
  ASSERT_TRUE(kp && other);
  const std::vector<uint8_t> msg = {'p', 'a', 'i', 'r', ' ', 'm', 'e'};
  const Signature sig = kp->Sign(msg);

  auto flipped = [](auto bytes, size_t i) {
    bytes[i] ^= 0x01;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const std::vector<uint8_t> good_sig(sig.begin(), sig.end());
  const std::vector<uint8_t> good_key(kp->public_key.begin(), kp->public_key.end());
  std::vector<uint8_t> long_sig = good_sig;
  long_sig.push_back(0);

  struct Case {
    const char* name;
    std::vector<uint8_t> key, message, signature;
    bool want;
  };
  const Case cases[] = {
      {"untouched", good_key, msg, good_sig, true},
      {"first signature byte", good_key, msg, flipped(sig, 0), false},
      {"last signature byte", good_key, msg, flipped(sig, 63), false},
      {"message byte", good_key, flipped(msg, 3), good_sig, false},
      {"empty message", good_key, {}, good_sig, false},
      {"another key", {other->public_key.begin(), other->public_key.end()}, msg, good_sig, false},
      {"key not a curve point", std::vector<uint8_t>(32, 0xff), msg, good_sig, false},
      {"short signature", good_key, msg, {good_sig.begin(), good_sig.end() - 1}, false},
      {"long signature", good_key, msg, long_sig, false},
      {"empty signature", good_key, msg, {}, false},
      {"short key", {good_key.begin(), good_key.end() - 1}, msg, good_sig, false},
      {"long key", std::vector<uint8_t>(33, 1), msg, good_sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifySignature(c.key, c.message, c.signature), c.want);
    if (c.key == good_key) {
      EXPECT_EQ(kp->Verify(c.message, c.signature), c.want);
    }
  }
}

TEST(Keypair, LoadRejectsBadTextWithTheKeyNamed) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  const std::string pub = kp->PublicKeyString();
  const std::string priv = kp->PrivateKeyString();
  const std::vector<uint8_t> bytes31(31, 7);

  struct Case {
    const char* name;
    std::string public_text, private_text;
    const char* prefix;
    const char* why;
  };
  const Case cases[] = {
      {"private not base64", pub, "not base64!", "failed to decode private key: ", "not a multiple of 4"},
      // Built by append: `"*" + priv.substr(1)` inlines into a memcpy that
      // GCC 12 at -O3 falsely reports as overlapping (-Wrestrict).
      {"private with a stray character", pub, std::string(1, '*').append(priv, 1),
       "failed to decode private key: ",
       "illegal character '*' at offset 0"},
      {"public not base64", "@@@@", priv, "failed to decode public key: ", "illegal character '@'"},
      {"public too short", Base64Encode(bytes31), priv, "failed to decode public key: ",
       "decoded length is 31 bytes, want 32"},
      {"public empty", "", priv, "failed to decode public key: ", "decoded length is 0 bytes, want 32"},
      {"private only 32 bytes", pub, pub, "failed to decode private key: ", "decoded length is 32 bytes, want 64"},
      {"arguments swapped", priv, pub, "failed to decode public key: ", "decoded length is 64 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadKeypair(c.public_text, c.private_text);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with(c.prefix)) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.why), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace crypto
