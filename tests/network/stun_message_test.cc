/*
 * Checks the layout of a STUN Binding request and the parsing of responses on plain byte vectors,
 * without sockets. Small builders wrap an address in an attribute and attributes in a message, and
 * a table pairs each datagram with the address or the error text it must give. Several rows start
 * from a good answer and bend it in one place to reach a particular check. Sample answers from the
 * standard and a walk over every prefix of a good answer then test the framing further.
 */
#include "network/stun_message.h"

#include <gtest/gtest.h>

#include "stun_wire.h"

namespace network {
namespace {

using stun::Family;
using testing::AddressValue;
using testing::Attr;
using testing::Bytes;
using testing::Message;

constexpr stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Differs from kId in the last byte only, so a comparison that stopped short would take the two
// for equal.
constexpr stun::TransactionId kOtherId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
// This is 2001:db8::1 as 16 bytes in network order.
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// The declared length is left to Message here; rows about a wrong length call Message themselves
// and pass one.
Bytes Ok(std::vector<Attr> attrs) {
  return Message(stun::kBindingSuccess, stun::kMagicCookie, kId, attrs);
}
// Family code 1 is IPv4 and 2 is IPv6. The ID is passed along because the mask for an IPv6 address
// uses it after the cookie; IPv4 needs the cookie alone.
Attr Xor4(uint16_t port, Bytes ip) {
  return {stun::kAttrXorMappedAddress, AddressValue(true, 1, port, ip, kId)};
}
Attr Plain4(uint16_t port, Bytes ip) {
  return {stun::kAttrMappedAddress, AddressValue(false, 1, port, ip, kId)};
}

TEST(StunMessage, BindingRequestLayout) {
  const auto m = stun::BuildBindingRequest(kId);
  // Type 0x0001, a length of zero because no attributes follow, the magic cookie, then the ID: 20
  // bytes, with the numbers in network order.
  const Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8,
                      9,    10,   11,   12};
  EXPECT_EQ(Bytes(m.begin(), m.end()), want);
}

struct Case {
  const char* name;
  Bytes datagram;
  // Serves twice: as the family the parser is asked for and, on success, as the family the result
  // must carry.
  Family want;
  std::string error;  // empty: success with ip/port below
  std::string ip;
  uint16_t port;
};

std::vector<Case> Cases() {
  // Port bytes 0xE0 0x3A on the wire are 0xE03A ^ 0x2112 = 49448.
  Bytes raw_xor = {0x00, 0x01, 0xE0, 0x3A, 192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xA4, 1 ^ 0x42};
  Bytes xor_then_more = Ok({Xor4(4000, {198, 51, 100, 9})});
  Bytes truncated_tail = xor_then_more;
  // The good answer is 32 bytes: 20 of header, 4 of attribute header and 8 of value. One byte less
  // leaves an attribute that promises 8 bytes and holds 7.
  truncated_tail.resize(truncated_tail.size() - 1);
  // The last argument overrides the declared length. 0xFFFF reaches far past the 12 bytes that
  // follow the header, but the attribute itself is whole, so its address is still expected.
  Bytes long_declared = Message(stun::kBindingSuccess, stun::kMagicCookie, kId,
                                {Xor4(4000, {198, 51, 100, 9})}, 0xFFFF);
  // A declared length of 8 covers the attribute's 4-byte header and half of its value. The address
  // is refused although the datagram holds all of it, so the walk is bound by the declared length
  // as well as by the datagram.
  Bytes short_declared = Message(stun::kBindingSuccess, stun::kMagicCookie, kId,
                                 {Xor4(4000, {198, 51, 100, 9})}, 8);
  // An attribute claiming 12 bytes of value with only 8 behind it.
  Bytes past_end = Ok({Xor4(4000, {198, 51, 100, 9})});
  // Bytes 22 and 23 are the first attribute's length field, after the 20-byte header and the
  // 2-byte attribute type.
  past_end[22] = 0;
  past_end[23] = 12;
  // A MAPPED-ADDRESS whose value is cut short by the datagram, followed by
  // nothing: the walk stops, nothing is read beyond the end.
  Bytes cut = Ok({Plain4(5, {10, 0, 0, 5})});
  // Leaves 29 bytes, and so 5 of the 8 value bytes.
  cut.resize(cut.size() - 3);
  Bytes header19 = Ok({});
  // One byte short of a full header, the largest size that must be refused as too short.
  header19.resize(19);
  // The cookie is wrong in its lowest bit only: 0x2112A443 instead of 0x2112A442.
  Bytes wrong_cookie = Message(stun::kBindingSuccess, 0x2112A443, kId, {Xor4(1, {1, 1, 1, 1})});
  // Values are padded to a multiple of 4, so in the row with odd attributes the 5-byte and the
  // 1-byte value are each followed by 3 bytes of padding. A walk that added only the length would
  // take padding for the next attribute's header.
  return {
      {"xor v4, port from raw bytes", Ok({{stun::kAttrXorMappedAddress, raw_xor}}), Family::kIPv4,
       "", "192.0.2.1", 49448},
      {"mapped v4", Ok({Plain4(3478, {203, 0, 113, 5})}), Family::kIPv4, "", "203.0.113.5", 3478},
      {"xor wins over an earlier mapped",
       Ok({Plain4(1111, {10, 1, 1, 1}), Xor4(2222, {10, 2, 2, 2})}), Family::kIPv4, "", "10.2.2.2",
       2222},
      {"first of two xor wins", Ok({Xor4(1, {10, 0, 0, 1}), Xor4(2, {10, 0, 0, 2})}),
       Family::kIPv4, "", "10.0.0.1", 1},
      {"odd attribute padded before the address",
       Ok({{0x8022, {'a', 'b', 'c', 'd', 'e'}}, {0x8028, {7}}, Xor4(77, {10, 7, 7, 7})}),
       Family::kIPv4, "", "10.7.7.7", 77},
      {"short xor passed over, mapped used",
       Ok({{stun::kAttrXorMappedAddress, {0, 1, 0, 1}}, Plain4(9, {10, 9, 9, 9})}), Family::kIPv4,
       "", "10.9.9.9", 9},
      {"xor v6", Ok({{stun::kAttrXorMappedAddress, AddressValue(true, 2, 6000, kV6, kId)}}),
       Family::kIPv6, "", "2001:db8::1", 6000},
      {"mapped v6", Ok({{stun::kAttrMappedAddress, AddressValue(false, 2, 6001, kV6, kId)}}),
       Family::kIPv6, "", "2001:db8::1", 6001},
      {"v6 value cut to v4 size",
       Ok({{stun::kAttrXorMappedAddress, AddressValue(true, 2, 6000, {1, 2, 3, 4}, kId)}}),
       Family::kIPv6, "no mapped address in STUN response", "", 0},
      {"only v6 when asking over v4",
       Ok({{stun::kAttrXorMappedAddress, AddressValue(true, 2, 6000, kV6, kId)}}), Family::kIPv4,
       "no mapped address in STUN response", "", 0},
      {"v4 when asking over v6", Ok({Xor4(1, {1, 2, 3, 4})}), Family::kIPv6,
       "no mapped address in STUN response", "", 0},
      {"unknown family", Ok({{stun::kAttrXorMappedAddress, AddressValue(true, 3, 1, {1, 2, 3, 4}, kId)}}),
       Family::kIPv4, "no mapped address in STUN response", "", 0},
      {"no attributes", Ok({}), Family::kIPv4, "no mapped address in STUN response", "", 0},
      {"19 bytes", header19, Family::kIPv4,
       "STUN response too short", "", 0},
      {"empty", {}, Family::kIPv4, "STUN response too short", "", 0},
      {"error response type",
       Message(0x0111, stun::kMagicCookie, kId, {Xor4(1, {1, 1, 1, 1})}), Family::kIPv4,
       "unexpected STUN message type: 0x0111", "", 0},
      {"request echoed", Message(0x0001, stun::kMagicCookie, kId, {}), Family::kIPv4,
       "unexpected STUN message type: 0x0001", "", 0},
      {"wrong cookie", wrong_cookie, Family::kIPv4, "invalid magic cookie", "", 0},
      {"other transaction",
       Message(stun::kBindingSuccess, stun::kMagicCookie, kOtherId, {Xor4(1, {1, 1, 1, 1})}),
       Family::kIPv4, "transaction ID mismatch", "", 0},
      {"declared length past the datagram", long_declared, Family::kIPv4, "", "198.51.100.9",
       4000},
      {"declared length ends before the attribute", short_declared, Family::kIPv4,
       "no mapped address in STUN response", "", 0},
      {"attribute length past the end", past_end, Family::kIPv4,
       "no mapped address in STUN response", "", 0},
      {"last byte missing", truncated_tail, Family::kIPv4, "no mapped address in STUN response",
       "", 0},
      {"value cut by the datagram", cut, Family::kIPv4, "no mapped address in STUN response", "",
       0},
  };
}

TEST(StunMessage, ParseBindingResponse) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the datagram's size, so a read past its end is a
    // heap overflow that the sanitizer build reports.
    const Bytes exact = c.datagram;
    // An address of the other family counts as no address at all, which is what the rows with
    // mismatched families expect.
    const auto got = stun::ParseBindingResponse(exact, kId, c.want);
    EXPECT_EQ(got.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.address.ip, c.ip);
      EXPECT_EQ(got.address.port, c.port);
      EXPECT_EQ(got.address.family, c.want);
    }
  }
}

// The sample answers of RFC 5769 (2.2 and 2.3), byte for byte: a SOFTWARE
// attribute with padding, XOR-MAPPED-ADDRESS, then MESSAGE-INTEGRITY and
// FINGERPRINT, which the reader skips.
TEST(StunMessage, Rfc5769SampleAnswers) {
  const stun::TransactionId id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                  0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const Bytes head_v4 = {0x01, 0x01, 0x00, 0x3c};
  const Bytes head_v6 = {0x01, 0x01, 0x00, 0x48};
  const Bytes common = {0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                        0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b,
                        0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f,
                        0x72, 0x20};
  // The port is masked with the upper half of the cookie: 0xa147 ^ 0x2112 = 0x8055, which is
  // 32853. The IPv6 sample carries the same masked port.
  const Bytes xor_v4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  const Bytes xor_v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                        0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
  // MESSAGE-INTEGRITY and FINGERPRINT: opaque here, only their framing counts.
  Bytes tail = {0x00, 0x08, 0x00, 0x14};
  tail.resize(tail.size() + 20, 0x5a);
  tail.insert(tail.end(), {0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});

  // Takes pointers because an initializer list of vectors would copy every part first.
  auto cat = [](std::initializer_list<const Bytes*> parts) {
    Bytes b;
    for (const Bytes* p : parts) b.insert(b.end(), p->begin(), p->end());
    return b;
  };
  const Bytes v4 = cat({&head_v4, &common, &xor_v4, &tail});
  const Bytes v6 = cat({&head_v6, &common, &xor_v6, &tail});
  // The length field counts what follows the 20-byte header: 16 for SOFTWARE with its padding, 12
  // for the address, 24 and 8 for the tail, which makes 60 or 0x3c. An IPv6 address is 12 bytes
  // longer, giving 72 or 0x48.
  ASSERT_EQ(v4.size(), 20u + 0x3c);
  ASSERT_EQ(v6.size(), 20u + 0x48);

  const auto r4 = stun::ParseBindingResponse(v4, id, Family::kIPv4);
  ASSERT_TRUE(r4.ok()) << r4.error;
  EXPECT_EQ(r4.address.ip, "192.0.2.1");
  EXPECT_EQ(r4.address.port, 32853);
  const auto r6 = stun::ParseBindingResponse(v6, id, Family::kIPv6);
  ASSERT_TRUE(r6.ok()) << r6.error;
  EXPECT_EQ(r6.address.ip, "2001:db8:1234:5678:11:2233:4455:6677");
  EXPECT_EQ(r6.address.port, 32853);
}

TEST(StunMessage, EveryPrefixOfAValidAnswerIsSafe) {
  // Cutting a good answer anywhere never yields a wrong address: either the
  // full attribute is there or the answer is refused.
  const Bytes full = Ok({{0x8022, {'x', 'y', 'z'}}, Xor4(4242, {10, 4, 2, 42})});
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // A vector of its own, so that a read past n bytes leaves the allocation instead of finding
    // the rest of the good answer.
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    const auto got = stun::ParseBindingResponse(prefix, kId, Family::kIPv4);
    if (n == full.size()) {
      EXPECT_TRUE(got.ok()) << got.error;
      EXPECT_EQ(got.address.ip, "10.4.2.42");
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

}  // namespace
}  // namespace network
