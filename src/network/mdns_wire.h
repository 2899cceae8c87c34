// The multicast DNS wire format (RFC 1035 messages as RFC 6762 uses them):
// a parser for packets from the network, which are untrusted, and a writer
// for what this node sends.
//
// The parser is bounds-checked on every read and bounds what a packet may
// cost: record counts are capped before anything is allocated, a compressed
// name may only point backwards (so it cannot loop) and may follow at most
// kMaxPointerJumps pointers, and a name may not exceed 255 octets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace network::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;

// The top bit of a question's class asks for a unicast reply; of a record's
// class, it tells the receiver to flush older records of that name and type.
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8400;  // QR + AA

inline constexpr size_t kMaxPacket = 9000;
inline constexpr size_t kMaxQuestions = 32;
inline constexpr size_t kMaxRecords = 64;  // answers + authority + additional
inline constexpr size_t kMaxNameOctets = 255;
inline constexpr int kMaxPointerJumps = 16;

struct Question {
  std::string name;  // dotted, without the trailing dot: "_tessary._tcp.local"
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool unicast_response = false;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool cache_flush = false;
  uint32_t ttl = 0;
  // Decoded data; which fields mean something depends on `type`.
  std::string target{};            // PTR: the instance; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt{};  // TXT, in order
  std::array<uint8_t, 16> addr{};  // A: first 4 bytes; AAAA: all 16
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  // Answer, authority and additional sections in order; a receiver treats
  // them alike, so the section a record came from is not kept.
  std::vector<Record> records;
  uint16_t answer_count = 0;  // how many of `records` were answers

  bool is_response() const { return (flags & 0x8000) != 0; }
};

core::Result<Message> ParseMessage(std::span<const uint8_t> packet);

// Writes `m` without name compression. Every section count is taken from the
// vectors: all records go into the answer section.
core::Result<std::vector<uint8_t>> BuildMessage(const Message& m);

// DNS names compare without regard to ASCII case.
bool NameEquals(std::string_view a, std::string_view b);

}  // namespace network::mdns
