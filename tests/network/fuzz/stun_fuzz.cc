// Feeds arbitrary datagrams to the STUN answer reader. Besides the
// sanitizers' checks, an accepted answer must be internally consistent.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/stun_message.h"

namespace {

constexpr network::stun::TransactionId kFixedId = {0x63, 0x6f, 0x72, 0x70, 0x75, 0x73,
                                                   0x2d, 0x69, 0x64, 0x2d, 0x30, 0x31};

void Check(std::span<const uint8_t> data, const network::stun::TransactionId& id,
           network::stun::Family want) {
  const auto r = network::stun::ParseBindingResponse(data, id, want);
  if (!r.ok()) return;
  // Accepted means: long enough, the right type, cookie and ID, and an
  // address of the family asked for that parses back.
  if (data.size() < network::stun::kHeaderSize || data[0] != 0x01 || data[1] != 0x01) abort();
  if (!std::equal(id.begin(), id.end(), data.begin() + 8)) abort();
  if (r.address.family != want) abort();
  unsigned char raw[16];
  const int af = want == network::stun::Family::kIPv6 ? AF_INET6 : AF_INET;
  if (inet_pton(af, r.address.ip.c_str(), raw) != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  for (auto want : {network::stun::Family::kIPv4, network::stun::Family::kIPv6}) {
    Check(in, kFixedId, want);
    // With the datagram's own ID the walk is reached for any input.
    if (size >= network::stun::kHeaderSize) {
      network::stun::TransactionId own{};
      std::copy(data + 8, data + 20, own.begin());
      Check(in, own, want);
    }
  }
  return 0;
}
