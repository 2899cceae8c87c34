#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"
#include "crypto/crypto.h"

namespace crypto {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Base64Case {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* text;
};

TEST(Base64, KnownVectorsBothWays) {
  const Base64Case cases[] = {
      // RFC 4648 section 10.
      {"empty", {}, ""},
      {"f", Bytes("f"), "Zg=="},
      {"fo", Bytes("fo"), "Zm8="},
      {"foo", Bytes("foo"), "Zm9v"},
      {"foob", Bytes("foob"), "Zm9vYg=="},
      {"fooba", Bytes("fooba"), "Zm9vYmE="},
      {"foobar", Bytes("foobar"), "Zm9vYmFy"},
      // The two characters that differ from the URL-safe alphabet.
      {"plus and slash", {0xfb, 0xff}, "+/8="},
      {"zero bytes", {0, 0, 0, 0}, "AAAAAA=="},
  };
  for (const Base64Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), uint8_t{0});
  for (size_t len : {254u, 255u, 256u}) {  // each padding length
    std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
    auto decoded = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, data);
  }
}

struct BadBase64Case {
  const char* name;
  std::string_view text;
  const char* why;
};

TEST(Base64, RejectsAnythingButCanonicalText) {
  const BadBase64Case cases[] = {
      {"one char", "Z", "invalid base64 length 1: not a multiple of 4"},
      {"missing padding", "Zg", "invalid base64 length 2: not a multiple of 4"},
      {"short padding", "Zg=", "invalid base64 length 3: not a multiple of 4"},
      {"punctuation", "Zm9v!A==", "illegal character '!' at offset 4"},
      {"newline", "Zm9\nYg==", "illegal character 0x0a at offset 3"},
      {"space", "Zm9v Zg=", "illegal character 0x20 at offset 4"},
      {"non-ascii", "Zm9v\xc3\xa9==", "illegal character 0xc3 at offset 4"},
      {"nul byte", std::string_view("Zm\0v", 4), "illegal character 0x00 at offset 2"},
      {"url-safe alphabet", "-_8=", "illegal character '-' at offset 0"},
      {"padding then data", "Zg==Zg==", "misplaced padding at offset 2"},
      {"three pads", "Z===", "misplaced padding at offset 1"},
      {"only padding", "====", "misplaced padding at offset 0"},
      {"data after pad", "Zg=a", "misplaced padding at offset 2"},
      {"stray bits before ==", "Zh==", "non-zero trailing bits at offset 1"},
      {"stray bits before =", "Zm9=", "non-zero trailing bits at offset 2"},
  };
  for (const BadBase64Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code, core::Errc::kInvalidArgument);
    EXPECT_NE(decoded.error().message.find(c.why), std::string::npos) << decoded.error().message;
  }
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode({}), "");
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xf0, 0xff, 0xab, 0x09};
  EXPECT_EQ(HexEncode(bytes), "000ff0ffab09");
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUuidV4();
    SCOPED_TRACE(u);
    ASSERT_EQ(u.size(), 36u);
    EXPECT_TRUE(core::IsUuidText(u));
    for (size_t pos = 0; pos < u.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(u[pos], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(u[pos]), std::string_view::npos);
      }
    }
    EXPECT_EQ(u[14], '4');                                            // version
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string::npos);  // RFC 4122 variant
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

struct ShaCase {
  const char* name;
  std::string input;
  const char* hex;
};

TEST(Sha256, KnownVectors) {
  const ShaCase cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const ShaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    EXPECT_EQ(Sha256Hex(Bytes(c.input)), c.hex);
    Sha256 h;
    h.Update(c.input);
    EXPECT_EQ(HexEncode(h.Finish()), c.hex);
  }
}

TEST(Sha256, StreamingInPiecesEqualsOneShot) {
  // One million 'a' is the long FIPS 180-2 vector; feeding it in uneven
  // pieces crosses the 64-byte block boundary at every offset.
  const std::string million(1'000'000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  ASSERT_EQ(Sha256Hex(million), want);
  for (size_t piece : {1u, 63u, 64u, 65u, 4097u}) {
    SCOPED_TRACE(piece);
    Sha256 h;
    for (size_t off = 0; off < million.size(); off += piece) {
      h.Update(std::string_view(million).substr(off, piece));
    }
    EXPECT_EQ(h.FinishHex(), want);
  }
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.Update("ab");
  Sha256 b = std::move(a);
  b.Update(Bytes("c"));
  EXPECT_EQ(b.FinishHex(), Sha256Hex("abc"));
}

TEST(Sha256DeathTest, SecondFinishAborts) {
  Sha256 h;
  h.Update("abc");
  h.Finish();
  EXPECT_DEATH(h.Finish(), "finished twice");
  EXPECT_DEATH(h.Update("more"), "update after finish");
}

}  // namespace
}  // namespace crypto
