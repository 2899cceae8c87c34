#include "p2p/credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <utility>
#include <vector>

#include "p2p/identity.h"
#include "util/util.h"

namespace p2p {
namespace {

namespace gx = grpc::experimental;

// Each stream's receive window, fixed. Left to grow with the library's
// bandwidth estimate, it let a reader that falls behind the network (one
// that hashes and writes a large file on a busy machine) hold 50 to 100 MB
// of received, unread data. 2 MiB in flight still fills 500 Mbit/s with
// 30 ms round trips, and loopback transfers measured no slower than with
// 4 or 8 MiB.
constexpr int kStreamWindowBytes = 2 << 20;

// Checks the server's certificate during the TLS handshake, so a client
// never sends a byte to an impostor.
class PeerVerifier final : public gx::ExternalCertificateVerifier {
 public:
  PeerVerifier(core::PeerId expected, crypto::PublicKey key)
      : expected_(std::move(expected)), key_(key) {}

  bool Verify(gx::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    const grpc::string_ref pem = request->peer_cert();
    auto ok = CheckPeerCertificate(std::string_view(pem.data(), pem.size()), expected_, key_);
    *sync_status = ok ? grpc::Status::OK
                      : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ok.error().message);
    return true;  // answered synchronously
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  const core::PeerId expected_;
  const crypto::PublicKey key_;
};

}  // namespace

core::Result<TlsIdentity> LoadTlsIdentity(const std::string& cert_path,
                                          const std::string& key_path) {
  auto cert = util::ReadFile(cert_path);
  if (!cert) return core::WrapFail(std::move(cert.error()), "failed to load TLS credentials");
  auto key = util::ReadFile(key_path);
  if (!key) return core::WrapFail(std::move(key.error()), "failed to load TLS credentials");
  if (!crypto::ParsePrivateKeyPem(*key)) {
    return core::Fail(core::Errc::kCorrupt, "failed to load TLS credentials: unusable key file");
  }
  return TlsIdentity{std::move(*cert), std::move(*key)};
}

std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const TlsIdentity& identity) {
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{identity.private_key_pem, identity.certificate_pem}});
  gx::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  return gx::TlsServerCredentials(options);
}

void ConfigureServer(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Tolerate the clients' keep-alive pings, also on idle connections,
  // instead of answering them with "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kKeepaliveTimeMs / 2);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
}

std::shared_ptr<grpc::ChannelCredentials> MakeChannelCredentials(
    const TlsIdentity& identity, const core::PeerId& expected,
    const crypto::PublicKey& expected_key) {
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{identity.private_key_pem, identity.certificate_pem}});
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(false);  // no chain: the verifier decides
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      gx::ExternalCertificateVerifier::Create<PeerVerifier>(expected, expected_key));
  return gx::TlsCredentials(options);
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each dial gets its own connection: two engines must not share one
  // subchannel that a third party then closes.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A peer that was not up yet is usually up a moment later (both ends of a
  // pair start at about the same time); the library's default back-off
  // would refuse every call to it for a second or more, then for minutes.
  // The "minimum" back-off is left alone: the library also uses it as the
  // time a connection attempt (TCP, TLS handshake, first SETTINGS) may take,
  // and a loaded machine easily needs more than a fraction of a second.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  return args;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target, const TlsIdentity& identity,
                                    const core::PeerId& expected,
                                    const crypto::PublicKey& expected_key,
                                    std::chrono::milliseconds stream_idle_timeout) {
  grpc::ChannelArguments args = ChannelArgs();
  // Devices have no host names in their certificates, only their ID.
  args.SetSslTargetNameOverride(expected.str());
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(MakeClientIdleInterceptor(stream_idle_timeout));
  return gx::CreateCustomChannelWithInterceptors(
      target, MakeChannelCredentials(identity, expected, expected_key), args,
      std::move(interceptors));
}

}  // namespace p2p
