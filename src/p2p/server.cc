/*
 * Runs the node's gRPC endpoint for peers: it listens on a primary and a loopback port, ties each
 * caller to a device by its TLS certificate, and answers handshake, folder list, unpair and share
 * offer calls. Handlers authenticate first, then compare the ID in the request with the
 * certificate's, and only then read or change device state. Received indexes take another path:
 * QueueIndex parks them in pending_indexes_, and one worker thread hands them to the callbacks in
 * the options. Shutdown stops the server before that worker. The free functions convert file
 * metadata to and from the wire and bound what a peer's message may cost or claim.
 */
#include "p2p/server.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "core/time.h"
#include "logging/logging.h"
#include "p2p/identity.h"
#include "util/util.h"

namespace p2p {
namespace {

grpc::Status Unauthenticated(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

int64_t Now() { return core::ToUnixSeconds(core::Clock::now()); }

// The error's message goes to the log and also into the status, so the caller reads it too.
grpc::Status Internal(std::string_view what, const core::Error& e) {
  logging::Error(kCategory, "{}: {}", what, e.message);
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}: {}", what, e.message));
}

}  // namespace

// Times are sent in whole seconds: the nanosecond field is always 0, even when the local entry has
// a finer time.
void ToWire(const core::FileMetadata& in, FileMetadata* out) {
  out->set_relative_path(in.relative_path);
  out->mutable_modified()->set_seconds(in.modified);
  out->mutable_modified()->set_nanos(0);
  out->set_size(in.size);
  out->set_version_hash(in.version_hash);
  out->set_is_deleted(in.is_deleted);
  out->set_is_directory(in.is_directory);
  out->set_file_mode(in.file_mode);
}

// Limits only times ahead of this node's clock; past times pass unchanged. If the allowed skew
// were 300, then at now = 1000 a claimed 5000 becomes 1300, while 1200 and 900 stay as they are.
int64_t ClampPeerTime(int64_t unix_seconds, int64_t now_unix) {
  const int64_t limit = now_unix + kMaxPeerClockSkew.count();
  return std::min(unix_seconds, limit);
}

int64_t ClampPeerTime(int64_t unix_seconds) { return ClampPeerTime(unix_seconds, Now()); }

// The time is clamped, but the path is copied as the peer sent it, so it must still go through a
// check such as SafeJoin before it names a local file. Nanoseconds outside 0 to 999,999,999 become
// 0.
core::FileMetadata FromWire(const FileMetadata& in) {
  core::FileMetadata m;
  m.relative_path = in.relative_path();
  m.modified = ClampPeerTime(in.modified().seconds());
  const int32_t nanos = in.modified().nanos();
  // A clamped time is the limit itself, not a moment within its second.
  m.modified_nanos = (m.modified == in.modified().seconds() && nanos >= 0 && nanos < 1'000'000'000)
                         ? nanos
                         : 0;
  m.size = in.size();
  m.version_hash = in.version_hash();
  m.is_deleted = in.is_deleted();
  m.is_directory = in.is_directory();
  m.file_mode = in.file_mode();
  return m;
}

// Works from the cheapest check to the dearest: total size, then a count of entries over the raw
// bytes, then the real parse, then path lengths. max_cost_bytes is a budget for the message's
// bytes plus kIndexEntryCostBytes for each entry, so many tiny entries are refused before memory
// is spent on them.
core::Result<IndexUpdateRequest> ParseIndexMessage(grpc::ByteBuffer& raw, size_t max_cost_bytes) {
  namespace pb = google::protobuf;
  using pb::internal::WireFormatLite;
  const size_t bytes = raw.Length();
  if (bytes > max_cost_bytes) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("index too large: {} bytes", bytes));
  }
  // Entries are counted on the wire first: parsed, each costs far more than
  // its bytes, and a tiny entry takes two bytes to send.
  {
    grpc::ProtoBufferReader reader(&raw);
    pb::io::CodedInputStream in(&reader);
    // The size was already held to max_cost_bytes above, so the stream's own limit is raised out
    // of the way.
    in.SetTotalBytesLimit(INT_MAX);
    constexpr uint32_t kFilesTag =
        WireFormatLite::MakeTag(IndexUpdateRequest::kFilesFieldNumber,
                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    size_t entries = 0;
    // ReadTag returns 0 at the end of the input but also on a bad tag; the ConsumedEntireMessage
    // test after the loop tells the two apart.
    for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
      if (tag == kFilesTag) {
        uint32_t len = 0;
        // A length above INT_MAX turns negative in the cast, and Skip fails on a negative count,
        // so it is reported as a truncated entry.
        if (!in.ReadVarint32(&len) || !in.Skip(static_cast<int>(len))) {
          return core::Fail(core::Errc::kCorrupt, "malformed index: truncated entry");
        }
        ++entries;
        // The subtraction cannot wrap, because bytes was checked against max_cost_bytes above, and
        // dividing avoids an overflowing product. With a budget of 1000, 200 bytes and a cost of
        // 100 per entry, 8 entries pass and the ninth fails as "more than 8 entries".
        if (entries > (max_cost_bytes - bytes) / kIndexEntryCostBytes) {
          return core::Fail(core::Errc::kInvalidArgument,
                            fmt::format("index too large: more than {} entries in {} bytes",
                                        entries - 1, bytes));
        }
        continue;
      }
      // Other fields, unknown ones included, are skipped without being counted, so a peer that
      // sends additional fields is still understood.
      if (!WireFormatLite::SkipField(&in, tag)) {
        return core::Fail(core::Errc::kCorrupt, "malformed index: bad field");
      }
    }
    if (!in.ConsumedEntireMessage() || !reader.status().ok()) {
      return core::Fail(core::Errc::kCorrupt, "malformed index: unreadable");
    }
  }
  IndexUpdateRequest msg;
  if (!grpc::SerializationTraits<IndexUpdateRequest>::Deserialize(&raw, &msg).ok()) {
    // The usual cause: a name that is not UTF-8 in a string field.
    return core::Fail(core::Errc::kCorrupt, "malformed index: message does not parse");
  }
  // The budget bounds the message as a whole; this bounds each single path. One path that is too
  // long rejects the entire index rather than just its entry.
  for (const FileMetadata& f : msg.files()) {
    if (f.relative_path().size() > kMaxPathBytes) {
      return core::Fail(core::Errc::kCorrupt,
                        fmt::format("malformed index: a path of {} bytes",
                                    f.relative_path().size()));
    }
  }
  return msg;
}

// Reduces gRPC's peer string to the host. "ipv4:HOST:4000" gives "HOST" and "ipv6:[::1]:4000"
// gives "::1"; an empty string stays empty.
std::string ExtractRemoteAddress(std::string_view peer) {
  if (peer.empty()) return {};
  // gRPC names the transport first: "ipv4:", "ipv6:", "unix:".
  if (size_t colon = peer.find(':'); colon != std::string_view::npos &&
                                     (peer.starts_with("ipv4:") || peer.starts_with("ipv6:"))) {
    peer.remove_prefix(colon + 1);
  }
  peer = std::string_view(peer);
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  size_t last = peer.rfind(':');
  // Several colons without brackets mean a bare IPv6 address, whose last group must not be cut off
  // as if it were a port.
  if (last == std::string_view::npos || peer.find(':') != last) return std::string(peer);
  return std::string(peer.substr(0, last));
}

// Only kPermission is a verdict on the peer and becomes UNAUTHENTICATED. Other errors, such as a
// database that cannot answer, become INTERNAL, so the peer does not take a local failure for a
// refusal.
grpc::Status AuthFailure(const core::Error& e, bool with_reason) {
  if (e.code == core::Errc::kPermission) {
    return Unauthenticated(with_reason ? "auth failed: " + e.message : "auth failed");
  }
  return Internal("authenticate", e);
}

Server::Server(Options options)
    : options_(std::move(options)), folders_(*options_.db), devices_(*options_.db) {
  // ExchangeIndex reads its message as bytes: the typed handler would parse
  // it before we could tell a stream that ended from one whose message did
  // not parse, and before we could count what the message will cost.
  constexpr int kExchangeIndexMethod = 1;  // position in the service definition
  // The index must follow the order of methods in the service definition: if a method is inserted
  // before ExchangeIndex, the constant has to change too, or this handler replaces the wrong one.
  // The service takes ownership of the handler.
  MarkMethodStreamed(
      kExchangeIndexMethod,
      new grpc::internal::BidiStreamingHandler<Server, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](Server* self, grpc::ServerContext* ctx,
             grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
            return self->ServeIndexExchange(ctx, stream);
          },
          this));
  // Started in the constructor body, when every member the worker uses has been constructed.
  index_worker_ = std::jthread([this](std::stop_token stop) { RunIndexTasks(stop); });
}

Server::~Server() { Shutdown(); }

core::Result<void> Server::Start(const std::string& primary_address) {
  auto identity = LoadTlsIdentity(options_.cert_path, options_.key_path);
  if (!identity) return std::unexpected(identity.error());
  auto creds = MakeServerCredentials(*identity);
  grpc::ServerBuilder builder;
  ConfigureServer(builder);
  // Every call holds a thread for as long as it runs; past this many, new
  // calls are refused with RESOURCE_EXHAUSTED instead of new threads.
  grpc::ResourceQuota quota("tessary-peer-server");
  quota.SetMaxThreads(options_.max_threads);
  builder.SetResourceQuota(quota);
  // The factory and its interceptors hold a reference to *limits_, so it must not be replaced or
  // freed while server_ is alive.
  limits_ = std::make_unique<CallLimits>(CallLimits::Options{
      .max_calls_per_peer = options_.max_calls_per_peer,
      .stream_idle_timeout = options_.stream_idle_timeout,
  });
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(limits_->MakeFactory());
  builder.experimental().SetInterceptorCreators(std::move(factories));
  builder.AddListeningPort(primary_address, creds, &port_);
  // Port 0 lets the system pick a free port, which is written to relay_port_ once the server
  // starts. The listener uses the same credentials as the primary one, so relayed callers also
  // prove themselves by certificate.
  builder.AddListeningPort("127.0.0.1:0", creds, &relay_port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  // A failed bind leaves port_ at 0, so the port is tested as well as the server pointer.
  if (!server_ || port_ == 0) {
    server_.reset();
    return core::Fail(core::Errc::kIo, "listen " + primary_address + ": address unavailable");
  }
  logging::Info(kCategory, "Serving secondary listener (relay)");
  logging::Info(kCategory, "gRPC server listening on {}", primary_address);
  return {};
}

// local_port is the loopback port from which the relayed connection reaches this server;
// RemoteAddress finds the same number in the peer string. A second note for a port replaces the
// first.
void Server::NoteRelayedPeer(int local_port, const core::PeerId& peer) {
  std::lock_guard lock(relayed_mu_);
  relayed_[local_port] = peer;
}

// The system reuses port numbers, so an entry left behind would label a later, unrelated loopback
// connection as relayed.
void Server::ForgetRelayedPeer(int local_port) {
  std::lock_guard lock(relayed_mu_);
  relayed_.erase(local_port);
}

// For a relayed connection the socket address is merely loopback, so the caller's device ID is
// returned in its place. Any other connection, including a loopback one whose port was not noted,
// gets its host address.
std::string Server::RemoteAddress(const grpc::ServerContext& ctx, const core::PeerId& caller) {
  const std::string peer = ctx.peer();
  constexpr std::string_view kLoopback = "ipv4:127.0.0.1:";
  if (peer.starts_with(kLoopback)) {
    int port = 0;
    const char* first = peer.data() + kLoopback.size();
    const char* last = peer.data() + peer.size();
    // The whole remainder must be a number; a partial parse could match another connection's port.
    if (auto [end, ec] = std::from_chars(first, last, port); ec == std::errc() && end == last) {
      std::optional<core::PeerId> claimed;
      {
        std::lock_guard lock(relayed_mu_);
        if (auto it = relayed_.find(port); it != relayed_.end()) claimed = it->second;
      }
      if (claimed) {
        // The announced ID is used for this warning alone. The result is the ID from the
        // certificate, so a wrong announcement cannot rename the caller.
        if (*claimed != caller) {
          logging::Warn(kCategory, "Relayed connection announced as {} authenticated as {}",
                        claimed->str(), caller.str());
        }
        return caller.str();
      }
    }
  }
  return ExtractRemoteAddress(peer);
}

// The first call does the work; later ones return at once, even if the first is still running.
// Running calls get two seconds before they are cancelled, and Wait returns before the queue
// closes. Must not be called from an index callback, since the worker would then try to join
// itself.
void Server::Shutdown() {
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
  index_tasks_.Close();
  index_worker_.request_stop();
  if (index_worker_.joinable()) index_worker_.join();
}

// files holds a received index to hand over, while nullopt means the index is already stored and
// only needs announcing. A key waits in the queue at most once: if two indexes of one folder
// arrive from a peer before the worker takes the first, one callback runs, with the second.
void Server::QueueIndex(const core::PeerId& peer, const core::FolderId& folder,
                        std::optional<std::vector<core::FileMetadata>> files) {
  IndexKey key{peer.str(), folder.str()};
  std::lock_guard lock(pending_mu_);
  auto [it, fresh] = pending_indexes_.insert_or_assign(key, std::move(files));
  if (!fresh) {
    logging::Debug(kCategory, "ExchangeIndex: a newer index of folder {} from {} replaces the "
                   "waiting one", folder.str(), peer.str());
    return;
  }
  // When the queue refuses the key, the entry must go too. Left in place, it would make each later
  // index of this folder look like a replacement for a waiting one, and its key would never be
  // pushed.
  if (!index_tasks_.TryPush(std::move(key))) {
    pending_indexes_.erase(it);
    logging::Warn(kCategory,
                  "ExchangeIndex: dropping received index of folder {} from {}: too many "
                  "pending; the next periodic sync covers it",
                  folder.str(), peer.str());
  }
}

// pending_mu_ is released before the callback, so a slow callback does not block QueueIndex. An
// index arriving meanwhile finds no entry and queues its key again. With a single worker,
// callbacks run one at a time.
void Server::RunIndexTasks(std::stop_token stop) {
  while (auto key = index_tasks_.Pop(stop)) {
    std::optional<std::vector<core::FileMetadata>> files;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_indexes_.find(*key);
      if (it == pending_indexes_.end()) continue;
      files = std::move(it->second);
      pending_indexes_.erase(it);
    }
    // An exception leaving a thread function ends the process, so a failed callback is logged and
    // the loop goes on with the next key.
    try {
      if (!files) {
        if (options_.on_index_stored) {
          options_.on_index_stored(core::PeerId(key->first), core::FolderId(key->second));
        }
        continue;
      }
      if (!options_.on_index_received) continue;
      options_.on_index_received(core::PeerId(key->first), core::FolderId(key->second),
                                 std::move(*files));
    } catch (const std::exception& e) {
      logging::Error(kCategory, "Index handling failed: {}", e.what());
    }
  }
}

// Returns the device ID proven by the certificate. With require_paired false, an unpaired caller
// also gets its ID back, but no stored key vouches for it, so the handler must check pairing
// before trusting the name.
core::Result<core::PeerId> Server::Authenticate(grpc::ServerContext* ctx, bool require_paired) {
  auto auth = ctx->auth_context();
  if (!auth) return core::Fail(core::Errc::kPermission, "no peer information in context");
  auto type = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (type.empty()) return core::Fail(core::Errc::kPermission, "no peer information in context");
  const std::string_view kind(type.front().data(), type.front().size());
  if (kind != GRPC_TLS_TRANSPORT_SECURITY_TYPE && kind != GRPC_SSL_TRANSPORT_SECURITY_TYPE) {
    return core::Fail(core::Errc::kPermission, "unexpected auth info type");
  }
  auto certs = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (certs.empty()) return core::Fail(core::Errc::kPermission, "no client certificate found");
  auto cert = CallerCertificate(std::string_view(certs.front().data(), certs.front().size()));
  if (!cert) return std::unexpected(cert.error());
  // First the name alone, to find whose key to compare with.
  auto named = CheckPeerCertificate(*cert, std::nullopt, std::nullopt);
  if (!named) return named;
  auto stored = StoredDeviceKey(devices_, *named);
  if (!stored) return std::unexpected(stored.error());
  // The outer result says the lookup worked; the inner optional is empty for a device that is not
  // paired.
  if (!*stored) {
    if (require_paired) return core::Fail(core::Errc::kPermission, "peer not paired");
    return named;
  }
  return CheckPeerCertificate(*cert, *named, *stored);
}

// Results are keyed by the full PEM text, so a certificate differing in a single byte is parsed
// anew. Failed parses are not remembered.
core::Result<crypto::CertificateInfo> Server::CallerCertificate(std::string_view pem) {
  // Only the parse is remembered: whether the key is still the paired one
  // is asked of the database on every call, so unpairing takes effect at once.
  constexpr size_t kMaxRemembered = 64;
  {
    std::lock_guard lock(cert_mu_);
    if (auto it = parsed_certs_.find(std::string(pem)); it != parsed_certs_.end()) return it->second;
  }
  auto parsed = crypto::ParseCertificatePem(pem);
  if (!parsed) return parsed;
  // The lock is not held while parsing, so two calls may parse the same certificate; emplace then
  // keeps the first result. At 64 entries the map is emptied before the new one goes in, which
  // bounds its memory without tracking age.
  std::lock_guard lock(cert_mu_);
  if (parsed_certs_.size() >= kMaxRemembered) parsed_certs_.clear();
  parsed_certs_.emplace(std::string(pem), *parsed);
  return parsed;
}

std::string Server::CopyNameOf(const core::PeerId& peer) {
  // Without its name (unreadable just now) the copy bears the peer's id.
  auto name = devices_.Name(peer);
  // Falls back to the ID in three cases: the lookup failed, there is no name, or the name is
  // empty.
  return name && *name && !(*name)->empty() ? **name : peer.str();
}

void Server::Activity(const core::PeerId& peer) {
  if (options_.on_peer_activity) options_.on_peer_activity(peer);
}

// The requested ID may be this node's own folder ID or the caller's ID for a folder linked to a
// local one; the own ID is tried first. Later steps must use the returned local ID and path, not
// the requested ID.
Server::FolderResult Server::ResolveLocalFolder(const std::string& requested,
                                                const core::PeerId& caller) {
  auto own = folders_.Get(core::FolderId(requested));
  if (!own) return std::unexpected(Internal("resolve folder", own.error()));
  std::optional<core::Folder> candidate = std::move(*own);
  if (!candidate) {
    auto linked = devices_.LinkedFolder(requested, caller);
    if (!linked) return std::unexpected(Internal("resolve folder", linked.error()));
    candidate = std::move(*linked);
  }
  if (!candidate) {
    logging::Warn(kCategory, "resolveLocalFolder: ID {} not found locally or via links", requested);
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND,
                                        fmt::format("folder {} not found on remote", requested)));
  }
  // Both routes end here, so neither knowing a folder's ID nor having a link grants access by
  // itself. The check uses the local ID.
  auto allowed = devices_.MayAccess(candidate->id, caller);
  if (!allowed) return std::unexpected(Internal("resolve folder", allowed.error()));
  if (!*allowed) {
    logging::Warn(kCategory, "Access denied for peer {} to folder {} (LocalID: {})", caller.str(),
                  requested, candidate->id.str());
    return std::unexpected(grpc::Status(
        grpc::StatusCode::PERMISSION_DENIED,
        fmt::format("remote access denied for peer {} to folder {}", caller.str(), requested)));
  }
  return LocalFolder{candidate->id, candidate->local_path};
}

// Turns a peer's relative path into a local one, or returns nullopt when it does not resolve
// within the folder or this node's rules ignore it. Callers must treat nullopt as a refusal and
// not fall back to the raw path.
std::optional<std::string> Server::SafeJoin(const LocalFolder& folder, const std::string& rel) {
  auto joined = util::ResolveInFolder(folder.path, rel);
  if (!joined) {
    logging::Warn(kCategory, "Refused path '{}' in folder {}: {}", rel, folder.id.str(),
                  joined.error().message);
    return std::nullopt;
  }
  tracking::RuleSets& sets = options_.rules != nullptr ? *options_.rules : own_rules_;
  if (sets.For(folder.id, folder.path)->Ignores(rel)) {
    logging::Warn(kCategory, "Refused path '{}' in folder {}: ignored by this node", rel,
                  folder.id.str());
    return std::nullopt;
  }
  return joined->string();
}

core::Result<std::vector<SharedFolderInfo>> Server::SharedFoldersFor(const core::PeerId& caller) {
  auto shared = devices_.SharedWith(caller);
  if (!shared) return std::unexpected(std::move(shared.error()));
  std::vector<SharedFolderInfo> out;
  out.reserve(shared->size());
  for (auto& s : *shared) {
    SharedFolderInfo info;
    info.set_folder_id(std::move(s.id));
    info.set_label(std::move(s.label));
    info.set_file_count(s.file_count);
    info.set_total_size(s.total_size);
    out.push_back(std::move(info));
  }
  return out;
}

// Lets an unpaired caller past Authenticate so that it gets PERMISSION_DENIED with "peer not
// paired" instead of a general authentication failure. An exception from the body becomes an
// INTERNAL status.
grpc::Status Server::Handshake(grpc::ServerContext* ctx, const HandshakeRequest* req,
                               HandshakeResponse* resp) try {
  auto id = Authenticate(ctx, /*require_paired=*/false);
  if (!id) {
    logging::Error(kCategory, "Handshake auth failed: {}", id.error().message);
    return AuthFailure(id.error(), /*with_reason=*/true);
  }
  // The ID in the request is just a claim and must equal the one in the certificate.
  if (id->str() != req->peer_id()) return Unauthenticated("identity mismatch");
  auto paired = devices_.IsPaired(*id);
  if (!paired) return Internal("handshake", paired.error());
  if (!*paired) {
    logging::Debug(kCategory, "Rejected handshake from unpaired peer: {} ({})", req->peer_name(),
                   req->peer_id());
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer not paired");
  }
  // The connection is reported before the folder list is read, so the callback has run even when
  // the handshake then fails with INTERNAL.
  if (options_.on_peer_connected) {
    options_.on_peer_connected(*id, req->peer_name(), RemoteAddress(*ctx, *id));
  }
  auto folders = SharedFoldersFor(*id);
  if (!folders) return Internal("handshake", folders.error());
  logging::Info(kCategory, "Handshake accepted from {} ({}). Sharing {} folders.", req->peer_name(),
                req->peer_id(), folders->size());
  resp->set_peer_id(options_.node_id.str());
  resp->set_peer_name(options_.node_name);
  resp->set_success(true);
  for (auto& f : *folders) *resp->add_shared_folders() = std::move(f);
  return grpc::Status::OK;
} catch (const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
}

grpc::Status Server::GetSharedFolders(grpc::ServerContext* ctx, const GetSharedFoldersRequest* req,
                                      GetSharedFoldersResponse* resp) try {
  auto id = Authenticate(ctx, /*require_paired=*/true);
  if (!id) return AuthFailure(id.error());
  if (id->str() != req->peer_id()) return Unauthenticated("auth failed");
  // Reported only after both identity checks, so a refused call does not count as activity of the
  // device it names.
  Activity(*id);
  auto folders = SharedFoldersFor(*id);
  if (!folders) return Internal("list shared folders", folders.error());
  for (auto& f : *folders) *resp->add_shared_folders() = std::move(f);
  return grpc::Status::OK;
} catch (const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
}

grpc::Status Server::Unpair(grpc::ServerContext* ctx, const UnpairRequest* req,
                            UnpairResponse* resp) try {
  auto id = Authenticate(ctx, /*require_paired=*/true);
  if (!id) return AuthFailure(id.error());
  if (id->str() != req->peer_id()) return Unauthenticated("auth failed");
  // Removes the pairing of the authenticated ID, so a peer can end only its own pairing.
  // Authenticate reads the stored key on every call, which makes the change apply from the next
  // one.
  if (auto r = devices_.Unpair(*id); !r) return Internal("unpair", r.error());
  logging::Info(kCategory, "Unpaired {}", id->str());
  resp->set_success(true);
  return grpc::Status::OK;
} catch (const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
}

grpc::Status Server::NotifyPendingShare(grpc::ServerContext* ctx,
                                        const NotifyPendingShareRequest* req,
                                        NotifyPendingShareResponse* resp) try {
  auto id = Authenticate(ctx, /*require_paired=*/true);
  if (!id) return AuthFailure(id.error());
  if (id->str() != req->peer_id()) return Unauthenticated("auth failed");
  // A request without a folder is answered with status OK and success false, so the sender must
  // look at success and not at the status alone.
  if (!req->has_folder()) {
    resp->set_success(false);
    return grpc::Status::OK;
  }
  const SharedFolderInfo& folder = req->folder();
  state::PendingShare offer;
  offer.remote_folder_id = folder.folder_id();
  // The ID comes from the certificate; the name, label and counts are what the peer says about
  // itself and its folder.
  offer.peer_id = *id;
  offer.peer_name = req->peer_name();
  offer.label = folder.label();
  offer.file_count = folder.file_count();
  offer.total_size = folder.total_size();
  offer.discovered_at = Now();
  // Linking is tried first. If it succeeds, no pending offer is recorded and the folder's sync
  // cooldown is reset, for which options_.stats must be set; otherwise the offer is stored as
  // pending.
  auto linked = devices_.LinkMutualShare(offer);
  if (!linked) return Internal("pending share", linked.error());
  if (*linked) {
    logging::Info(kCategory, "Auto-linked folder {} with {} (detected mutual share/acceptance)",
                  folder.folder_id(), req->peer_name());
    options_.stats->ResetSyncCooldown(core::FolderId(folder.folder_id()));
  } else if (auto r = devices_.RecordPendingShare(offer); !r) {
    return Internal("pending share", r.error());
  }
  resp->set_success(true);
  return grpc::Status::OK;
} catch (const std::exception& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
}

}  // namespace p2p
