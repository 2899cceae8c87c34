// Transport set-up shared by the peer server and its clients: mutually
// authenticated TLS with the devices' self-signed certificates, the message
// size limits and keep-alive settings both ends must agree on.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/types.h"
#include "crypto/crypto.h"

namespace p2p {

inline constexpr int kMaxMessageBytes = 104857600;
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

// Server-side transport settings: limits, keep-alive tolerance for the
// clients' pings, and no SO_REUSEPORT (a second process must not silently
// share the port).
void ConfigureServer(grpc::ServerBuilder& builder);

// Credentials that accept the server only when its certificate names
// `expected` and carries `expected_key`.
std::shared_ptr<grpc::ChannelCredentials> MakeChannelCredentials(
    const TlsIdentity& identity, const core::PeerId& expected,
    const crypto::PublicKey& expected_key);

grpc::ChannelArguments ChannelArgs();

// A channel to a peer at `target` ("host:port").
std::shared_ptr<grpc::Channel> Dial(const std::string& target, const TlsIdentity& identity,
                                    const core::PeerId& expected,
                                    const crypto::PublicKey& expected_key);

}  // namespace p2p
