// The pieces of the server that need no socket: the relay fast path, the
// identity checks, PINs and the guessing throttle.
#include <gtest/gtest.h>

#include <set>

#include "server/discovery/pins.h"
#include "server/discovery/wire.h"

namespace discovery_server {
namespace {

// The scanner is stricter than a JSON parser. The "escape in data" row is valid JSON whose data
// would decode to QU/D, yet it must be refused, as must an extra or repeated member. Member order
// and blanks between tokens do not matter, and empty data is accepted.
TEST(ScanRelayData, AcceptsOnlyThePlainShape) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* sid;
    const char* data;
  };
  const Case kCases[] = {
      {"compact", R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QUJD"}})", true, "s1", "QUJD"},
      {"sorted keys and spaces", R"( { "payload" : { "data" : "" , "sessionId" : "x" } , "type" : "relay_data" } )",
       true, "x", ""},
      {"other type", R"({"type":"relay_close","payload":{"sessionId":"s1","data":"QUJD"}})", false, "", ""},
      {"escape in data", R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QU\/D"}})", false, "", ""},
      {"extra member", R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QUJD","x":"y"}})", false, "", ""},
      {"number data", R"({"type":"relay_data","payload":{"sessionId":"s1","data":5}})", false, "", ""},
      {"missing data", R"({"type":"relay_data","payload":{"sessionId":"s1"}})", false, "", ""},
      {"duplicate session", R"({"type":"relay_data","payload":{"sessionId":"a","sessionId":"b","data":""}})", false,
       "", ""},
      {"trailing garbage", R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QUJD"}}x)", false, "", ""},
      {"unterminated", R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QUJD)", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = ScanRelayData(c.text);
    // ASSERT, because a wrong answer must end the test before the fields of an empty result are
    // read below.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->session_id, c.sid);
      EXPECT_EQ(v->data, c.data);
    }
  }
}

// Reads the built text back with the full JSON parser, so the builder is checked independently of
// the scanner. The data uses + / and = to show that they arrive unchanged.
TEST(ScanRelayData, ForwardedTextIsTheSameMessage) {
  std::string m = RelayDataMessage("s-1", "QUJD+/==");
  Json j = Json::parse(m);
  EXPECT_EQ(j["type"], "relay_data");
  EXPECT_EQ(j["payload"]["sessionId"], "s-1");
  EXPECT_EQ(j["payload"]["data"], "QUJD+/==");
}

TEST(Identity, Checks) {
  struct Case {
    const char* text;
    bool device_id, base64, safe_id;
  };
  // The three checks are independent: the empty text passes as base64 but not as a safe id, and a
  // device id fails as base64 because of its dashes. The third row drops a dash and adds a digit,
  // so it keeps the right length of 36 and only the dash positions can give it away. The fourth
  // ends in g, which is no hex digit.
  const Case kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, false, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, false, true},
      {"0f8fad5bd9cb-469f-a165-70867728950e1", false, false, true},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false, true},
      {"QUJD+/==", false, true, true},
      {"QUJD\n", false, false, false},
      {"a\"b", false, false, false},
      {"", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDeviceId(c.text), c.device_id);
    EXPECT_EQ(IsBase64Text(c.text), c.base64);
    EXPECT_EQ(IsSafeId(c.text), c.safe_id);
  }
  // One character repeated 65 times, each acceptable by itself, so only the length can refuse it.
  EXPECT_FALSE(IsSafeId(std::string(65, 'a')));
}

TEST(Identity, Base64CheckFindsABadByteAnywhereInALongText) {
  std::string good;
  // The pattern has 19 characters and repeats, so = also lands in the middle of the text. The
  // check is thus about which bytes occur, not about where padding stands.
  for (size_t i = 0; i < 1000; ++i) good += "ABCXYZabcxyz0189+/="[i % 19];
  ASSERT_TRUE(IsBase64Text(good));
  // Every position, so both the wide loop and the tail see a bad byte; the
  // bytes just outside each range of the alphabet.
  for (char bad : {'@', '[', '`', '{', '.', ':', '\0', '\x80', '\xff', ' '}) {
    // The text is 37 bytes long, which is no multiple of 8, 16 or 32, so a loop over such blocks
    // leaves a tail. Positions 37 to 39 wrap round to 0 to 2.
    for (size_t pos = 0; pos < 40; ++pos) {
      std::string s = good.substr(0, 37);
      s[pos % s.size()] = bad;
      ASSERT_FALSE(IsBase64Text(s)) << "byte " << int(static_cast<unsigned char>(bad)) << " at " << pos;
    }
    std::string s = good;
    // Deep inside the long text, far from both ends.
    s[517] = bad;
    EXPECT_FALSE(IsBase64Text(s));
  }
}

TEST(Pins, SixDigitsSingleUseAndExpiring) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = RandomPin();
    ASSERT_EQ(p.size(), 6u);
    ASSERT_EQ(p.find_first_not_of("0123456789"), std::string::npos) << p;
    seen.insert(p);
  }
  // With a million possible PINs, 200 draws hold 19900 pairs and so about 0.02 expected repeats.
  // Ten or more repeats would point to a broken generator, not to bad luck.
  EXPECT_GT(seen.size(), 190u) << "PINs repeat far more than chance allows";

  // The argument is the lifetime, in the same unit as the times passed in: issued at 1000, a PIN
  // expires at 1300. It still works at 1299 and no longer at 1300, so the expiry time itself is
  // excluded.
  PinBook book(300);
  auto a = book.Issue("dev-a", "A", "key-a", 1000);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->second, 1300);
  auto found = book.Redeem(a->first, 1299);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->device_id, "dev-a");
  EXPECT_FALSE(book.Redeem(a->first, 1299).has_value()) << "a PIN works once";

  auto b = book.Issue("dev-b", "B", "key-b", 1000);
  EXPECT_FALSE(book.Redeem(b->first, 1300).has_value()) << "expired at its expiry time";

  auto c1 = book.Issue("dev-c", "C", "key-c", 1000);
  auto c2 = book.Issue("dev-c", "C", "key-c", 1001);
  // Two random PINs can be equal, if rarely. The old text would then be the live PIN, and
  // redeeming it here would use it up before the check below.
  if (c1->first != c2->first) {
    EXPECT_FALSE(book.Redeem(c1->first, 1002).has_value()) << "a new PIN replaces the old";
  }
  EXPECT_TRUE(book.Redeem(c2->first, 1002).has_value());
  // Nothing may linger: two PINs were redeemed, one was replaced, and the expired one of dev-b
  // must be gone as well.
  EXPECT_EQ(book.size(), 0u);
}

TEST(GuessThrottle, BlocksAfterTenFailuresPerAddressWithinTheWindow) {
  GuessThrottle t;
  // Failures land at 1000 to 1009. The check comes before each record, so the tenth guess is still
  // let through with nine failures on the books.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(t.Blocked("10.0.0.1", 1000 + i));
    t.RecordFailure("10.0.0.1", 1000 + i);
  }
  EXPECT_TRUE(t.Blocked("10.0.0.1", 1010));
  EXPECT_FALSE(t.Blocked("10.0.0.2", 1010)) << "other addresses are not affected";
  // The window slides over single failures. At 1599 the one from 1000 is 599 old and still counts,
  // making ten; at 1600 it drops out and nine remain, which is below the limit.
  EXPECT_TRUE(t.Blocked("10.0.0.1", 1599));
  EXPECT_FALSE(t.Blocked("10.0.0.1", 1600)) << "the oldest failure left the window";
}

}  // namespace
}  // namespace discovery_server
