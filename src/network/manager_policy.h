// The connection manager's rules that depend on nothing but their inputs:
// which address is dialled first, how long a reconnect waits, which
// addresses of a peer are still fresh. Kept apart so they are tested as
// tables.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace network {

// Lower is dialled first. Every candidate is dialled at once, so this only
// orders the starts: a LAN address gets its attempt going before a public one.
int AddressPriority(std::string_view address);

// Sorted by ascending priority; fewer than two entries come back unchanged.
std::vector<std::string> PrioritizeAddresses(std::vector<std::string> addresses);

// The host of "host:port" ("[v6]:port" too); the whole text when it has no
// ':'; "" when it has colons but is no host:port (a bare IPv6 literal).
std::string SplitHost(std::string_view address);

// The host of a public address "ip:port": the text before the first ':'
// unless that is the first character, else the whole text.
std::string PublicHost(std::string_view public_addr);

// Whether `host` is an IPv4 or IPv6 literal.
bool IsIpLiteral(std::string_view host);

// "host:port", bracketing an IPv6 literal.
std::string DialTarget(std::string_view host, int port);

// The wait before reconnect attempt `attempt` (0 for the first one after a
// success): 1, 2, 4, 8, 16, then 30 units for ever.
std::chrono::milliseconds ReconnectDelay(int attempt, std::chrono::milliseconds unit);

// `addresses` without those `last_seen` does not hold, in their order; the
// list unchanged when none would be left, so a peer never loses its last
// addresses to expiry.
std::vector<std::string> FreshAddresses(
    const std::vector<std::string>& addresses,
    const std::map<std::string, std::chrono::steady_clock::time_point>& last_seen);

// Whether a host named by a remote party is one this node may dial: an IP
// literal that is not loopback, link-local, multicast or unspecified.
bool IsRoutableAddress(std::string_view host);

}  // namespace network
