// The peer server: the receiving end of the peer service. It admits only
// paired devices (Handshake alone answers an unpaired caller, to tell it
// so), resolves the folder a caller names to a local folder it may use,
// keeps every path inside that folder, and serves index exchange, block
// reads and pushes.
//
// The server keeps no state between calls beyond what is in the database,
// the received indexes waiting for the passive-sync worker, and the count of
// each caller's open streams (see CallLimits).
// Thread safety: gRPC runs every call on its own thread; the callbacks are
// called from those threads and must be safe to call concurrently.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/queue.h"
#include "core/semaphore.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "p2p/credentials.h"
#include "p2p/limits.h"
#include "p2p/tessary.grpc.pb.h"
#include "state/devices.h"
#include "state/folders.h"
#include "state/state.h"
#include "tracking/stats.h"
#include "tracking/rules.h"
#include "tracking/served.h"
#include "tracking/temp_files.h"

namespace p2p {

inline constexpr std::string_view kCategory = "P2P";
inline constexpr size_t kChunkBytes = 131072;
// The data of one message of a whole-file stream. Readers take each message
// at the running offset whatever its size, so this is the sender's choice;
// fewer, larger messages cost both ends less per byte.
inline constexpr size_t kStreamChunkBytes = size_t{1} << 20;
inline constexpr int64_t kBlockSize = 65536;
// A long transfer shows the peer is alive at most this often.
inline constexpr std::chrono::seconds kActivityInterval{5};

using OnPeerConnectedFunc = std::function<void(const core::PeerId& peer, const std::string& name,
                                               const std::string& remote_host)>;
using OnPeerActivityFunc = std::function<void(const core::PeerId& peer)>;
using OnIndexReceivedFunc =
    std::function<void(const core::PeerId& peer, const core::FolderId& local_folder,
                       std::vector<core::FileMetadata> files)>;
// The peer's index of the folder was stored (state::PeerIndex) with changes
// not planned yet.
using OnIndexStoredFunc =
    std::function<void(const core::PeerId& peer, const core::FolderId& local_folder)>;

// A block summary of a path this node is receiving right now would describe
// a file about to be replaced: the caller is told so and comes back later.
inline constexpr std::string_view kTransferUnderWay = "a transfer into this path is under way";
// A push older than what this node holds or deleted at the path is refused
// with this text: the pusher's plan was overtaken, nothing failed.
inline constexpr std::string_view kNewerVersionHeld = "this node holds a newer version";

// What one batch of files may hold, either way: files, bytes of each file,
// bytes in all. A larger file, or more, moves one call per file.
inline constexpr int kMaxBatchFiles = 256;
inline constexpr int64_t kMaxBatchFileBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxBatchBytes = int64_t{16} << 20;

// How far ahead of this node's clock a peer's time may be. Clocks of paired
// devices drift a little; a time further ahead would win every
// last-writer-wins comparison until the world caught up with it.
inline constexpr std::chrono::seconds kMaxPeerClockSkew{300};

// `unix_seconds` from a peer, limited to `now_unix` plus kMaxPeerClockSkew.
// Every modification or deletion time a peer sends goes through here before
// it is compared or stored.
int64_t ClampPeerTime(int64_t unix_seconds, int64_t now_unix);
// The same against the current time.
int64_t ClampPeerTime(int64_t unix_seconds);

// Wire <-> index records. Times on the wire keep whole seconds from us;
// received nanoseconds are dropped, as the index keeps seconds. FromWire
// takes an entry from a peer: its time is clamped (ClampPeerTime) and
// nanoseconds outside 0..999999999 are dropped.
void ToWire(const core::FileMetadata& in, FileMetadata* out);
core::FileMetadata FromWire(const FileMetadata& in);

// What one received index may cost: the wire bytes plus this much for every
// entry it holds once parsed (message, record, map node), so four million
// empty entries in 20 MB count for what they would take in memory.
inline constexpr size_t kIndexEntryCostBytes = 512;
inline constexpr size_t kDefaultMaxIndexCostBytes = size_t{512} << 20;
// Received indexes parsed at once, all callers together, and how long a
// further one waits for its turn before it is refused as busy: each may
// cost up to max_index_cost_bytes.
inline constexpr int kMaxIndexesAtOnce = 4;
inline constexpr std::chrono::seconds kIndexTurnWait{10};
// No relative path a peer sends may be longer than this.
inline constexpr size_t kMaxPathBytes = 4096;

// Parses one IndexUpdateRequest as received, counting its entries before
// building any of them. Errors: kInvalidArgument "index too large: ..." when the
// cost exceeds `max_cost_bytes`; kCorrupt when the bytes are not a valid
// message (a name that is not UTF-8, a truncated field) or a path is longer
// than kMaxPathBytes.
core::Result<IndexUpdateRequest> ParseIndexMessage(grpc::ByteBuffer& raw, size_t max_cost_bytes);

// The host part of a gRPC peer string ("ipv4:10.0.0.2:5000" -> "10.0.0.2",
// "ipv6:[::1]:5000" -> "::1"); the whole address without a port part; ""
// for none.
std::string ExtractRemoteAddress(std::string_view grpc_peer);

// The answer to a caller that Authenticate did not admit: UNAUTHENTICATED
// with `refusal` as its text when the caller was refused (kPermission),
// INTERNAL when this node could not decide (its database failed), so a
// passing fault of ours is never reported to the peer as "not paired".
// Handshake and ExchangeIndex tell the caller why ("auth failed: <why>");
// the other methods answer the bare refusal.
grpc::Status AuthFailure(const core::Error& e, bool with_reason = false);

class Server final : public Tessary::Service {
 public:
  struct Options {
    core::PeerId node_id;
    std::string node_name;
    state::DB* db = nullptr;                    // required; outlives the server
    tracking::IStatsTracker* stats = nullptr;   // required; outlives the server
    tracking::PathLocks* path_locks = nullptr;  // required; shared with downloads
    tracking::TempFileRegistry* temp_files = nullptr;  // may be null
    tracking::ServedFiles* served_files = nullptr;     // may be null; shared with uploads
    // The folders' ignore rules, shared with the scanner; may be null, and
    // the server then compiles each folder's rules on demand by itself.
    tracking::RuleSets* rules = nullptr;
    // Transfers into a path under way on this node, shared with downloads;
    // may be null (no coordination).
    tracking::PathLocks* transfer_claims = nullptr;
    std::string cert_path;
    std::string key_path;
    OnPeerConnectedFunc on_peer_connected;
    OnPeerActivityFunc on_peer_activity;
    // A whole index from a peer that speaks only the base protocol.
    OnIndexReceivedFunc on_index_received;
    // A sequence-numbered index, stored before the answer.
    OnIndexStoredFunc on_index_stored;
    // Resource bounds; the defaults suit a node, tests make them small.
    // A stream that neither sends nor receives for this long is cancelled.
    std::chrono::milliseconds stream_idle_timeout = kDefaultStreamIdleTimeout;
    // Streams one caller (one client certificate) may have open at once.
    int max_calls_per_peer = kDefaultMaxCallsPerPeer;
    // Threads the server may use for calls, all callers together.
    int max_threads = kDefaultMaxServerThreads;
    // See ParseIndexMessage.
    size_t max_index_cost_bytes = kDefaultMaxIndexCostBytes;
  };

  explicit Server(Options options);
  ~Server() override;  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS identity and serves the service on `primary_address`
  // ("0.0.0.0:50051"; port 0 picks one) and on a loopback-only listener
  // that relayed connections are bridged into. Returns once both listen.
  // Errors: "failed to load TLS credentials: ...", "listen <address>: ...".
  core::Result<void> Start(const std::string& primary_address);
  int port() const { return port_; }
  // The loopback listener that relayed connections are bridged into.
  int relay_port() const { return relay_port_; }
  // A bridge connected to relay_port() from loopback port `local_port`
  // carries relayed peer `peer`: its handshake reports the caller's ID as
  // its remote address instead of 127.0.0.1, which is no address to reach
  // it by. The ID reported is the one its certificate proves; `peer` is what
  // the discovery server claimed, and a mismatch is only logged.
  void NoteRelayedPeer(int local_port, const core::PeerId& peer);
  void ForgetRelayedPeer(int local_port);
  // Ends every call and joins the server's own threads. Idempotent.
  void Shutdown();
  // Streaming calls in progress, all callers together (0 before Start).
  int calls_in_progress() const { return limits_ ? limits_->InFlight() : 0; }

  grpc::Status Handshake(grpc::ServerContext* ctx, const HandshakeRequest* req,
                         HandshakeResponse* resp) override;
  grpc::Status GetSharedFolders(grpc::ServerContext* ctx, const GetSharedFoldersRequest* req,
                                GetSharedFoldersResponse* resp) override;
  grpc::Status Unpair(grpc::ServerContext* ctx, const UnpairRequest* req,
                      UnpairResponse* resp) override;
  grpc::Status NotifyPendingShare(grpc::ServerContext* ctx, const NotifyPendingShareRequest* req,
                                  NotifyPendingShareResponse* resp) override;

  // ExchangeIndex is served from the received bytes (ServeIndexExchange),
  // not through the generated typed handler: see the constructor.
  grpc::Status GetBlockList(grpc::ServerContext* ctx, const BlockListRequest* req,
                            BlockListResponse* resp) override;
  grpc::Status RequestBlocks(grpc::ServerContext* ctx, const BlockRequest* req,
                             grpc::ServerWriter<BlockResponse>* writer) override;
  grpc::Status PushBlocks(grpc::ServerContext* ctx, grpc::ServerReader<PushBlockRequest>* reader,
                          PushBlockResponse* resp) override;
  grpc::Status PushDelete(grpc::ServerContext* ctx, const PushDeleteRequest* req,
                          PushDeleteResponse* resp) override;
  grpc::Status PushRename(grpc::ServerContext* ctx, const PushRenameRequest* req,
                          PushRenameResponse* resp) override;
  // Batches of small whole files (server_batch.cc): each file of a batch
  // is checked, served or received, and answered on its own.
  grpc::Status RequestFiles(grpc::ServerContext* ctx, const FilesRequest* req,
                            grpc::ServerWriter<FileChunk>* writer) override;
  grpc::Status PushFiles(grpc::ServerContext* ctx, grpc::ServerReader<FileChunk>* reader,
                         PushFilesResponse* resp) override;

 private:
  struct LocalFolder {
    core::FolderId id;
    std::string path;
  };
  using FolderResult = std::expected<LocalFolder, grpc::Status>;

  // The caller's device ID from its client certificate, checked against the
  // key stored at pairing. With `require_paired` (every method but
  // Handshake) a caller without a `devices` row fails too. Refusals are
  // kPermission; a database failure is kInternal (see AuthFailure).
  core::Result<core::PeerId> Authenticate(grpc::ServerContext* ctx, bool require_paired);
  // Folder `requested` as this node knows it: its own folder of that ID, or
  // a folder linked to that remote ID (the caller's own link first).
  // Failures are status 5 / 7, or 13 when the database fails.
  FolderResult ResolveLocalFolder(const std::string& requested, const core::PeerId& caller);
  // Joins and checks a path from the request; empty on refusal. Refuses
  // what the path policy refuses, and every path that is not the folder's
  // content by its rules (ignored, or below an ignored directory) or that
  // names one of this node's transfer temporaries: a peer neither reads nor
  // writes, renames or deletes those.
  std::optional<std::string> SafeJoin(const LocalFolder& folder, const std::string& rel);
  core::Result<std::vector<SharedFolderInfo>> SharedFoldersFor(const core::PeerId& caller);
  // The name a copy of a version `peer`'s push replaces is called after
  // (see tracking::ConflictFileName): its device name, or its id.
  std::string CopyNameOf(const core::PeerId& peer);
  void Activity(const core::PeerId& peer);
  grpc::Status ServeIndexExchange(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream);
  // The sequence-numbered exchange: stores what the caller sent and fills
  // `resp` with what it lacks of ours.
  grpc::Status ExchangeSequenced(const core::PeerId& peer, const core::FolderId& folder,
                                 IndexUpdateRequest& req, IndexUpdateRequest& resp);
  // Hands a received index to on_index_received (nullopt: the stored index
  // to on_index_stored), off the calling thread. At most one index per
  // caller and folder waits: a newer one replaces it.
  void QueueIndex(const core::PeerId& peer, const core::FolderId& folder,
                  std::optional<std::vector<core::FileMetadata>> files);
  void RunIndexTasks(std::stop_token stop);
  // The caller's certificate, parsed once per distinct certificate: every
  // call of a connection presents the same one, and decoding it costs more
  // than serving a small file.
  core::Result<crypto::CertificateInfo> CallerCertificate(std::string_view pem);

  const Options options_;
  state::Folders folders_;  // handles over options_.db
  state::Devices devices_;
  int port_ = 0;
  int relay_port_ = 0;
  core::Semaphore index_turns_{kMaxIndexesAtOnce};
  std::unique_ptr<CallLimits> limits_;  // set by Start; outlives server_, which calls it
  std::unique_ptr<grpc::Server> server_;
  tracking::RuleSets own_rules_;  // used when options_.rules is null

  // The caller's address as callbacks report it (see NoteRelayedPeer).
  std::string RemoteAddress(const grpc::ServerContext& ctx, const core::PeerId& caller);

  std::mutex relayed_mu_;
  std::unordered_map<int, core::PeerId> relayed_;  // guarded by relayed_mu_

  std::mutex cert_mu_;
  std::unordered_map<std::string, crypto::CertificateInfo> parsed_certs_;  // PEM -> parsed


  // Passive syncs started by received indexes run here, one at a time, off
  // the call that delivered them. The queue holds keys; the newest index of
  // each key waits in pending_indexes_, so one caller cannot take more than
  // one slot per folder, and a slow worker never builds up stale indexes.
  using IndexKey = std::pair<std::string, std::string>;  // caller, local folder
  core::BoundedQueue<IndexKey> index_tasks_{64};
  std::mutex pending_mu_;
  std::map<IndexKey, std::optional<std::vector<core::FileMetadata>>>
      pending_indexes_;  // guarded by pending_mu_
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
  std::jthread index_worker_;  // declared last: joined first
};

}  // namespace p2p
