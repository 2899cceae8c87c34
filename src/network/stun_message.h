// The STUN Binding exchange on the wire (RFC 5389): the 20-byte request we
// send and a bounds-checked reader for the server's answer.
//
// This file depends on nothing but the standard library and the C socket
// headers, so the fuzzer can be built from it alone with another compiler.
// The reader treats every byte as hostile: it never reads past the datagram
// nor past the length the message declares, whichever ends first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace network::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kHeaderSize = 20;
// Larger answers are truncated by the read; the walk then stops at the
// datagram's end like for any other short message.
inline constexpr size_t kMaxResponseSize = 1024;

using TransactionId = std::array<uint8_t, 12>;

enum class Family : uint8_t { kIPv4 = 0x01, kIPv6 = 0x02 };

struct MappedAddress {
  Family family = Family::kIPv4;
  std::string ip;  // dotted quad or RFC 5952 text
  uint16_t port = 0;
};

// `error` is empty exactly when `address` holds the answer.
struct ParseOutcome {
  std::string error;
  MappedAddress address;
  bool ok() const { return error.empty(); }
};

std::array<uint8_t, kHeaderSize> BuildBindingRequest(const TransactionId& id);

// Reads a Binding Success Response to the request `expected`. Only mapped
// addresses of family `want` (the family of the socket that asked) count: an
// answer about another family cannot describe that socket. An XOR-MAPPED-
// ADDRESS wins over a MAPPED-ADDRESS wherever it appears, because middleboxes
// that rewrite addresses inside payloads leave the XORed form alone; within
// one kind the first that parses wins.
ParseOutcome ParseBindingResponse(std::span<const uint8_t> datagram, const TransactionId& expected,
                                  Family want);

}  // namespace network::stun
