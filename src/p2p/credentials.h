// Transport set-up shared by the peer server and its clients: mutually
// authenticated TLS with the devices' self-signed certificates, the message
// size limits and keep-alive settings both ends must agree on.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "p2p/limits.h"

namespace p2p {

inline constexpr int kMaxMessageBytes = 104857600;
// Streams one connection may carry at once; a client beyond it waits for a
// stream to end rather than costing the server another thread.
inline constexpr int kMaxConcurrentStreams = kDefaultMaxCallsPerPeer;
// Clients ping idle connections every 30 s and give up after 10 s.
inline constexpr int kKeepaliveTimeMs = 30000;
inline constexpr int kKeepaliveTimeoutMs = 10000;

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Error: "failed to load TLS credentials: <cause>".
core::Result<TlsIdentity> LoadTlsIdentity(const std::string& cert_path,
                                          const std::string& key_path);

// Requires a client certificate but verifies no chain: devices are
// self-signed, and who a caller is gets decided per call against the paired
// devices.
std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const TlsIdentity& identity);

// Server-side transport settings: limits (message size, streams per
// connection), keep-alive tolerance for the clients' pings, and no
// SO_REUSEPORT (a second process must not silently share the port).
void ConfigureServer(grpc::ServerBuilder& builder);

// Credentials that accept the server only when its certificate names
// `expected` and carries `expected_key`.
std::shared_ptr<grpc::ChannelCredentials> MakeChannelCredentials(
    const TlsIdentity& identity, const core::PeerId& expected,
    const crypto::PublicKey& expected_key);

grpc::ChannelArguments ChannelArgs();

// A channel to a peer at `target` ("host:port"). Every streaming call made
// through it is cancelled once it has neither sent nor received anything for
// `stream_idle_timeout`, whatever its deadline: a peer that stops answering
// mid-stream must not hold a transfer for the rest of it.
std::shared_ptr<grpc::Channel> Dial(
    const std::string& target, const TlsIdentity& identity, const core::PeerId& expected,
    const crypto::PublicKey& expected_key,
    std::chrono::milliseconds stream_idle_timeout = kDefaultStreamIdleTimeout);

}  // namespace p2p
