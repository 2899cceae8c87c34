// Small socket helpers the lab tests run inside a namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/fd.h"

namespace lab {

enum class Dial { kConnected, kRefused, kNoAnswer };
const char* DialText(Dial d);

// A TCP connection attempt from the calling thread's namespace that waits
// for an answer until `limit`; the socket when connected.
Dial DialTcp(const std::string& ip, uint16_t port, std::chrono::milliseconds limit,
             core::UniqueFd* connected = nullptr);

// Sends `request` on a new connection and reads until the peer closes or
// `limit` passes.
std::string TcpExchange(const std::string& ip, uint16_t port, const std::string& request,
                        std::chrono::milliseconds limit);

}  // namespace lab
