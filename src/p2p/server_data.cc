// The data methods of the peer server: index exchange, block reads and the
// three kinds of push. Every method admits only paired devices, resolves the
// folder the caller names, and sends every path from the request through
// SafeJoin before touching the disk.
#include "p2p/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "p2p/handler_guard.h"
#include "p2p/index_delta.h"
#include "state/file_index.h"
#include "state/peer_index.h"
#include "tracking/blocks.h"
#include "tracking/conflict_name.h"
#include "tracking/remove.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"
#include "util/util.h"

namespace p2p {
namespace {

namespace fs = std::filesystem;

using tracking::kPermissionBits;

// Owns one open file descriptor.
using core::ReadFullAt;
using core::UniqueFd;
using core::WriteAllAt;

// Index messages of more entries than this are followed by giving freed
// memory back to the system.
constexpr int kTrimAfterEntries = 4096;

grpc::Status Internal(std::string message) {
  return {grpc::StatusCode::INTERNAL, std::move(message)};
}
// A write to the stream failed: the caller went away, so nobody reads this.
grpc::Status StreamClosed() { return {grpc::StatusCode::CANCELLED, "stream closed by peer"}; }


// Gives the activity signal again once kActivityInterval has passed, so a
// long transfer keeps the peer alive without a callback per chunk.
class ActivityClock {
 public:
  explicit ActivityClock(std::function<void()> signal)
      : signal_(std::move(signal)), last_(std::chrono::steady_clock::now()) {}

  void Tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ > kActivityInterval) {
      signal_();
      last_ = now;
    }
  }

 private:
  std::function<void()> signal_;
  std::chrono::steady_clock::time_point last_;
};

// A registered transfer, completed on every way out of the call that
// registered it. It counts as failed unless the call said otherwise, so an
// early return or an exception never shows up as a success in the history.
class TransferGuard {
 public:
  explicit TransferGuard(tracking::IStatsTracker* stats) : stats_(stats) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (id_.empty()) return;
    try {
      if (ok_) {
        stats_->CompleteTransfer(id_);
      } else {
        stats_->CompleteTransferWithStatus(id_, false, reason_.empty() ? "interrupted" : reason_);
      }
    } catch (...) {
      // A destructor must not throw; the history row is lost, nothing else.
    }
  }

  // Folder label and ID are both the folder ID as the caller named it, the
  // peer's name its ID: that is all a serving node knows of the other side's
  // view.
  void Register(std::string id, core::TransferType type, const std::string& rel,
                const std::string& requested_folder, const core::PeerId& peer,
                int64_t total_size) {
    id_ = std::move(id);
    stats_->RegisterTransfer(id_, type, rel, requested_folder, core::FolderId(requested_folder),
                             peer, peer.str(), total_size);
  }
  void Progress(int64_t bytes) {
    if (!id_.empty()) stats_->UpdateTransfer(id_, bytes);
  }
  void Fail(std::string reason) { reason_ = std::move(reason); }
  void Succeed() { ok_ = true; }

 private:
  tracking::IStatsTracker* stats_;
  std::string id_;
  std::string reason_;
  bool ok_ = false;
};

// A file of the folder opened to be read for a peer: beneath the root, no
// link followed, not blocking; anything but a regular file is kNotFound.
core::Result<UniqueFd> OpenServed(const std::string& root, const std::string& rel) {
  auto dir = util::OpenRoot(root);
  if (!dir) return std::unexpected(dir.error());
  auto fd = util::OpenBeneath(dir->get(), rel, O_RDONLY | O_NONBLOCK);
  // Whatever keeps it from being opened (absent, a link on the way, no
  // access), to a peer there is no such file.
  if (!fd) return core::Fail(core::Errc::kNotFound, fd.error().message);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::ErrnoError(errno, "stat " + rel));
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Errc::kInvalidArgument, rel + " is not a regular file");
  }
  return fd;
}

// A directory a peer pushed, made beneath the folder root.
core::Result<void> MakeDirectory(const std::string& root, const std::string& rel) {
  auto dir = util::OpenRoot(root);
  if (!dir) return std::unexpected(dir.error());
  auto made = util::MakeDirsBeneath(dir->get(), rel, 0755);
  if (!made) return std::unexpected(made.error());
  return {};
}

// Why a version modified at `modified` may not replace `base`: this node
// holds, or deleted, the path later than that. Nothing when it may.
std::optional<std::string> NewerHere(const std::optional<core::FileMetadata>& base,
                                     int64_t modified) {
  if (!base || base->modified <= modified) return std::nullopt;
  return fmt::format("{} ({} at {}, pushed {})", kNewerVersionHeld,
                     base->is_deleted ? "deleted" : "modified", base->modified, modified);
}

PushBlockRequest WithoutData(const PushBlockRequest& msg) {
  PushBlockRequest m = msg;
  m.clear_data();
  return m;
}

// Writes the chunk of `msg` and of every message after it until the final
// one or the end of the stream; `on_chunk(bytes)` after each write. Returns
// the bytes received.
//
// With a `base` file (changed ranges only), chunks must come in file order
// and every gap before, between and after them is copied from `base` at the
// same offsets, up to `total` bytes; `base_short` is set when `base` ends
// before a gap does.
template <class OnChunk>
core::Result<int64_t> Receive(grpc::ServerReader<PushBlockRequest>* reader, PushBlockRequest& msg,
                              tracking::StagedFile& staged, int base, int64_t total,
                              bool& base_short, OnChunk&& on_chunk) {
  int64_t received = 0;
  int64_t filled = 0;  // with a base: every byte before this is in place
  auto fill_to = [&](int64_t upto) -> core::Result<void> {
    auto c = staged.CopyRange(base, filled, upto - filled);
    if (!c) {
      base_short = c.error().code == core::Errc::kCorrupt;
      return c;
    }
    filled = upto;
    return {};
  };
  for (bool more = true; more; more = !msg.is_final() && reader->Read(&msg)) {
    if (msg.data().empty()) continue;
    const auto len = static_cast<int64_t>(msg.data().size());
    if (base >= 0) {
      if (msg.offset() < filled || msg.offset() > total) {
        return core::Fail(core::Errc::kPeer,
                          fmt::format("changed range at {} out of order (after {} of {})",
                                      msg.offset(), filled, total));
      }
      if (auto f = fill_to(msg.offset()); !f) return std::unexpected(f.error());
    }
    if (auto w = staged.Write(msg.data(), msg.offset()); !w) return std::unexpected(w.error());
    filled = msg.offset() + len;
    received += len;
    on_chunk(len);
  }
  if (base >= 0 && filled < total) {
    if (auto f = fill_to(total); !f) return std::unexpected(f.error());
  }
  return received;
}

// The file at `rel` opened as the base of a push of changed ranges: only
// when it is exactly `version` and still the file that version was indexed
// from. The reason otherwise.
core::Result<UniqueFd> OpenPushBase(const std::string& root, const std::string& rel,
                                    const std::optional<core::FileMetadata>& row,
                                    const std::string& version) {
  if (!row || row->is_deleted || row->is_directory) {
    return core::Fail(core::Errc::kNotFound, "no indexed file here");
  }
  if (row->version_hash != version) {
    return core::Fail(core::Errc::kNotFound, "a different version is indexed here");
  }
  auto fd = OpenServed(root, rel);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::ErrnoError(errno, "stat " + rel));
  if (!tracking::IsIndexedVersion(st, *row)) {
    return core::Fail(core::Errc::kNotFound, "changed since it was indexed");
  }
  return fd;
}

constexpr std::string_view kNotRegular = "not a regular file";

// Why a deletion from a peer must leave `full` alone, given the index row
// the path had before the request; empty when the removal may go ahead
// (which still keeps anything changed after the deletion).
std::optional<std::string> KeptFromDeletion(const std::optional<core::FileMetadata>& row,
                                            const fs::path& full) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;  // nothing there to lose
  if (!row || row->is_deleted) return "not in this node's index";
  if (row->is_directory) {
    return S_ISDIR(st.st_mode) ? std::nullopt
                               : std::optional<std::string>("a file where the index has a directory");
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::string(kNotRegular);
  // Indexed, but what is on disk now is not what was indexed: an edit the
  // peer has never seen.
  if (!tracking::IsIndexedVersion(st, *row)) {
    return "changed since it was indexed";
  }
  return std::nullopt;
}

// What is wrong with a caller's summary-first request; empty when nothing
// is. The group size and count bound what answering it costs.
std::string CheckSummaryRequest(const BlockListRequest& req) {
  constexpr int32_t kMaxGroupBlocks = 1 << 16;
  constexpr int kMaxGroups = 1 << 17;
  if (req.group_blocks() < 1 || req.group_blocks() > kMaxGroupBlocks) {
    return fmt::format("{} blocks per group", req.group_blocks());
  }
  if (req.groups_size() > kMaxGroups) return fmt::format("{} groups", req.groups_size());
  for (const int32_t g : req.groups()) {
    if (g < 0) return fmt::format("group {}", g);
  }
  return {};
}

void AddBlock(const tracking::BlockSignature& b, BlockListResponse* resp) {
  BlockInfo* info = resp->add_blocks();
  info->set_offset(b.offset);
  info->set_size(b.size);
  info->set_weak_hash(b.weak_hash);
  info->set_strong_hash(b.strong_hash.data(), b.strong_hash.size());
}

// A summary-first block list of the file open at `fd`: the summary alone
// (strong hashes only, one read of the file), or the blocks of the groups
// asked for (only those read), so an edit costs its groups and not the
// whole list.
grpc::Status AnswerSummaryFirst(const BlockListRequest& req, int fd, BlockListResponse* resp) {
  if (auto bad = CheckSummaryRequest(req); !bad.empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "invalid block summary request: " + bad};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Internal("io error");
  const int64_t group = req.group_blocks();
  resp->set_group_blocks(req.group_blocks());
  resp->set_block_size(static_cast<int32_t>(kBlockSize));
  resp->set_file_size(st.st_size);
  auto failed = [](const core::Error& e) {
    logging::Error(kCategory, "Sig computation failed: {}", e.message);
    return Internal("io error");
  };
  if (req.summary_only()) {
    auto sig = tracking::ComputeBlockSignatures(fd, {.block_size = kBlockSize, .weak = false});
    if (!sig) return failed(sig.error());
    // Described as read: a file that changed size meanwhile says so.
    resp->set_file_size(sig->blocks.empty() ? 0
                                            : sig->blocks.back().offset + sig->blocks.back().size);
    for (const tracking::GroupHash& h : tracking::SummarizeBlocks(sig->blocks, group)) {
      resp->add_group_hashes(h.data(), h.size());
    }
    return grpc::Status::OK;
  }
  std::vector<int32_t> groups(req.groups().begin(), req.groups().end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (const int32_t g : groups) {
    // Groups past the end of the file have nothing to list.
    auto sig = tracking::ComputeBlockSignatures(
        fd, {.block_size = kBlockSize, .first_block = g * group, .max_blocks = group});
    if (!sig) return failed(sig.error());
    if (sig->blocks.empty()) break;
    for (const tracking::BlockSignature& b : sig->blocks) AddBlock(b, resp);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status Server::ServeIndexExchange(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
  return Guarded(kCategory, "ExchangeIndex", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error(), /*with_reason=*/true);

    grpc::ByteBuffer raw;
    if (!stream->Read(&raw)) {
      if (ctx->IsCancelled()) return {grpc::StatusCode::CANCELLED, "index exchange cancelled"};
      // A client always sends its index first, an empty folder's too; a
      // stream without one is broken, and answering it as if all were well
      // would let the caller take our index as the whole conversation.
      logging::Warn(kCategory, "ExchangeIndex from {}: the stream ended before an index",
                    peer->str());
      return {grpc::StatusCode::INVALID_ARGUMENT, "no index received"};
    }
    // Taken only once the bytes are here, so a stream that sends nothing
    // never holds a turn; parsed, an index costs many times its bytes.
    if (!index_turns_.TryAcquireFor(kIndexTurnWait)) {
      logging::Warn(kCategory, "ExchangeIndex from {} refused: too many indexes at once",
                    peer->str());
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "busy: too many index exchanges at once"};
    }
    struct Turn {
      core::Semaphore* turns;
      ~Turn() { GiveBack(); }
      void GiveBack() {
        if (turns != nullptr) std::exchange(turns, nullptr)->Release();
      }
    } turn{&index_turns_};
    auto req = ParseIndexMessage(raw, options_.max_index_cost_bytes);
    if (!req) {
      logging::Warn(kCategory, "ExchangeIndex from {} refused: {}", peer->str(),
                    req.error().message);
      const bool too_large = req.error().code == core::Errc::kInvalidArgument;
      return {too_large ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::INVALID_ARGUMENT,
              req.error().message};
    }
    logging::Info(kCategory, "ExchangeIndex for folder {} from {}", req->folder_id(), peer->str());
    Activity(*peer);

    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) {
      logging::Debug(kCategory, "ExchangeIndex: Folder access denied/not found: {} (peer {})",
                     req->folder_id(), peer->str());
      return {grpc::StatusCode::NOT_FOUND, "folder not found or access denied"};
    }

    const int received_entries = req->files_size();
    IndexUpdateRequest resp;
    // The caller's name for the folder, which may differ from ours.
    resp.set_folder_id(req->folder_id());
    if (IsSequenced(*req)) {
      if (grpc::Status s = ExchangeSequenced(*peer, folder->id, *req, resp); !s.ok()) return s;
    } else {
      if (options_.on_index_received) {
        std::vector<core::FileMetadata> files;
        files.reserve(static_cast<size_t>(req->files_size()));
        for (const FileMetadata& f : req->files()) files.push_back(FromWire(f));
        req->clear_files();  // the records above are all that is kept
        // The passive sync this starts must not hold up the answer.
        QueueIndex(*peer, folder->id, std::move(files));
      }
      auto index = options_.db->GetIndex(folder->id);
      if (!index) {
        logging::Error(kCategory, "ExchangeIndex: read index of {}: {}", folder->id.str(),
                       index.error().message);
        return Internal("failed to read local index");
      }
      resp.mutable_files()->Reserve(static_cast<int>(index->size()));
      for (const auto& [path, meta] : *index) ToWire(meta, resp.add_files());
    }
    grpc::ByteBuffer out;
    bool own = false;
    if (!grpc::SerializationTraits<IndexUpdateRequest>::Serialize(resp, &out, &own).ok()) {
      return Internal("failed to encode local index");
    }
    const bool large = resp.files_size() + received_entries > kTrimAfterEntries;
    req->Clear();
    resp.Clear();
    // Sending waits on the caller's reading; a caller that stops reading
    // must not keep others from their turn.
    turn.GiveBack();
    const bool written = stream->Write(out);
    // A large index leaves much freed memory behind; an idle node gives it
    // back.
    if (large) ::malloc_trim(0);
    if (!written) return StreamClosed();
    return grpc::Status::OK;
  });
}

grpc::Status Server::ExchangeSequenced(const core::PeerId& peer, const core::FolderId& folder,
                                       IndexUpdateRequest& req, IndexUpdateRequest& resp) {
  if (req.sequence() < 0 || req.base_sequence() < 0 || req.peer_sequence() < 0 ||
      req.base_sequence() > req.sequence()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "malformed index: bad sequence numbers"};
  }
  std::vector<core::FileMetadata> files;
  files.reserve(static_cast<size_t>(req.files_size()));
  for (const FileMetadata& f : req.files()) files.push_back(FromWire(f));
  req.clear_files();
  state::PeerIndex copy(*options_.db, peer, folder);
  auto stored = copy.Store({req.index_id(), req.sequence()}, req.base_sequence(), files,
                           options_.max_index_cost_bytes / kIndexEntryCostBytes);
  files = {};
  if (!stored) {
    logging::Warn(kCategory, "ExchangeIndex from {} refused: {}", peer.str(),
                  stored.error().message);
    if (stored.error().code == core::Errc::kInvalidArgument) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, stored.error().message};
    }
    return Internal("failed to store the index");
  }
  if (*stored == state::Stored::kMissingBase) {
    // Nothing is planned against a copy that lacks changes.
    logging::Info(kCategory, "ExchangeIndex from {}: changes on an index we do not hold; asking "
                  "for the whole index", peer.str());
    resp.set_send_whole(true);
  } else if (*stored == state::Stored::kApplied && options_.on_index_stored) {
    QueueIndex(peer, folder, std::nullopt);
  }
  if (auto acked = copy.SetAcked({req.peer_index_id(), req.peer_sequence()}); !acked) {
    return Internal("failed to store the index");
  }
  auto progress = copy.Progress();
  if (!progress) return Internal("failed to store the index");
  resp.set_peer_index_id(progress->held.index_id);
  resp.set_peer_sequence(progress->held.sequence);
  if (auto filled = FillOwnIndex(*options_.db, folder, {req.peer_index_id(), req.peer_sequence()},
                                 resp);
      !filled) {
    logging::Error(kCategory, "ExchangeIndex: read index of {}: {}", folder.str(),
                   filled.error().message);
    return Internal("failed to read local index");
  }
  return grpc::Status::OK;
}

grpc::Status Server::GetBlockList(grpc::ServerContext* ctx, const BlockListRequest* req,
                                  BlockListResponse* resp) {
  return Guarded(kCategory, "GetBlockList", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return folder.error();
    auto path = SafeJoin(*folder, req->relative_path());
    if (!path) return {grpc::StatusCode::PERMISSION_DENIED, "path traversal detected"};

    // Opened beneath the folder root without following any link, so a
    // directory swapped for a link since the check leads nowhere; not
    // blocking on open, and only regular files: a FIFO or a device would
    // hold this call forever.
    auto fd = OpenServed(folder->path, req->relative_path());
    if (!fd) {
      if (fd.error().code == core::Errc::kNotFound) {
        return {grpc::StatusCode::NOT_FOUND, "file not found"};
      }
      logging::Error(kCategory, "Sig computation failed: {}", fd.error().message);
      return Internal("io error");
    }
    // The list describes the content as it is now; the version the caller
    // expects is not compared.
    if (req->group_blocks() != 0) {
      // Our download of this path and the caller's push of it would
      // otherwise both hash the whole file on each side, only for one of
      // them to find the work done.
      if (options_.transfer_claims != nullptr &&
          !options_.transfer_claims->TryLockFor(*path, std::chrono::milliseconds(0))) {
        return {grpc::StatusCode::ABORTED, std::string(kTransferUnderWay)};
      }
      return AnswerSummaryFirst(*req, fd->get(), resp);
    }
    auto sig = tracking::ComputeFileSignature(fd->get(), kBlockSize);
    if (!sig) {
      logging::Error(kCategory, "Sig computation failed: {}", sig.error().message);
      return Internal("io error");
    }
    resp->mutable_blocks()->Reserve(static_cast<int>(sig->blocks.size()));
    for (const tracking::BlockSignature& b : sig->blocks) AddBlock(b, resp);
    return grpc::Status::OK;
  });
}

grpc::Status Server::RequestBlocks(grpc::ServerContext* ctx, const BlockRequest* req,
                                   grpc::ServerWriter<BlockResponse>* writer) {
  return Guarded(kCategory, "RequestBlocks", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    Activity(*peer);
    ActivityClock clock([this, &peer] { Activity(*peer); });

    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return folder.error();
    const std::string& rel = req->relative_path();
    auto path = SafeJoin(*folder, rel);
    if (!path) return {grpc::StatusCode::PERMISSION_DENIED, "invalid path"};

    // Beneath the root, no link followed, never blocking, regular only.
    auto opened = OpenServed(folder->path, rel);
    if (!opened) {
      logging::Debug(kCategory, "RequestBlocks: {}", opened.error().message);
      return {grpc::StatusCode::NOT_FOUND, "file open failed"};
    }
    const UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Internal("file stat failed");

    TransferGuard transfer(options_.stats);
    const std::string transfer_id = fmt::format("{}-{}-upload", req->folder_id(), rel);
    BlockResponse msg;
    msg.set_success(true);

    if (req->block_indices_size() == 1 && req->block_indices(0) == -1) {
      logging::Debug(kCategory, "Streaming entire file '{}' to {} (fast path)", rel, peer->str());
      transfer.Register(transfer_id, core::TransferType::kUpload, rel, req->folder_id(), *peer,
                        st.st_size);
      int64_t offset = 0;
      for (;;) {
        clock.Tick();
        // Read straight into the message: one copy of each chunk fewer.
        std::string& buf = *msg.mutable_data();
        buf.resize(kStreamChunkBytes);
        auto n = ReadFullAt(fd.get(), buf, offset);
        if (!n) {
          transfer.Fail(n.error().message);
          return Internal(fmt::format("read error: {}", n.error().message));
        }
        if (*n == 0) break;
        const auto len = static_cast<int64_t>(*n);
        options_.stats->AddUploaded(len);
        transfer.Progress(len);
        buf.resize(*n);
        if (!writer->Write(msg)) {
          transfer.Fail("stream closed by peer");
          return StreamClosed();
        }
        offset += len;
        if (*n < kStreamChunkBytes) break;
      }
      // Only a file that did not change while it was read is one version
      // the peer now has.
      struct stat after {};
      if (options_.served_files != nullptr && ::fstat(fd.get(), &after) == 0 &&
          tracking::FileStamp::Of(after) == tracking::FileStamp::Of(st)) {
        options_.served_files->Record(*peer, folder->id, rel, tracking::FileStamp::Of(st));
      }
      transfer.Succeed();
      return grpc::Status::OK;
    }

    auto sig = tracking::ComputeFileSignature(fd.get(), kBlockSize);
    if (!sig) {
      logging::Debug(kCategory, "RequestBlocks: {}", sig.error().message);
      return Internal("file changed or unreadable");
    }
    transfer.Register(transfer_id, core::TransferType::kUpload, rel, req->folder_id(), *peer,
                      st.st_size);
    logging::Debug(kCategory, "Sending {} blocks of '{}' to {}", req->block_indices_size(), rel,
                   peer->str());
    std::string buf(static_cast<size_t>(kBlockSize), '\0');
    const auto count = static_cast<int64_t>(sig->blocks.size());
    for (const int32_t index : req->block_indices()) {
      clock.Tick();
      // Indices the file does not have are skipped without a message.
      if (index < 0 || index >= count) continue;
      const tracking::BlockSignature& block = sig->blocks[static_cast<size_t>(index)];
      auto n = ReadFullAt(fd.get(), std::span(buf).first(static_cast<size_t>(block.size)),
                          block.offset);
      if (!n) {
        transfer.Fail(n.error().message);
        return Internal("read error");
      }
      // A file that shrank since the signature sends what is there; the
      // receiver checks every block against its hash.
      const auto len = static_cast<int64_t>(*n);
      options_.stats->AddUploaded(len);
      transfer.Progress(len);
      msg.set_index(index);
      msg.set_data(buf.data(), *n);
      if (!writer->Write(msg)) {
        transfer.Fail("stream closed by peer");
        return StreamClosed();
      }
    }
    transfer.Succeed();
    return grpc::Status::OK;
  });
}

grpc::Status Server::PushBlocks(grpc::ServerContext* ctx,
                                grpc::ServerReader<PushBlockRequest>* reader,
                                PushBlockResponse* resp) {
  return Guarded(kCategory, "PushBlocks", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    Activity(*peer);
    ActivityClock clock([this, &peer] { Activity(*peer); });

    // Metadata comes from the first message alone. A sender always sends
    // one, so none means the stream ended early or its message did not
    // parse: never a successful push.
    PushBlockRequest msg;
    if (!reader->Read(&msg)) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "no push received"};
    }
    auto folder = ResolveLocalFolder(msg.folder_id(), *peer);
    if (!folder) return {grpc::StatusCode::NOT_FOUND, "folder not found or access denied"};
    const std::string rel = msg.relative_path();
    auto target = SafeJoin(*folder, rel);
    if (!target) return {grpc::StatusCode::PERMISSION_DENIED, "invalid path"};
    TransferGuard transfer(options_.stats);
    auto answer = [&](bool ok, std::string message) {
      if (!ok) {
        logging::Warn(kCategory, "PushBlocks of '{}' from {} refused: {}", rel, peer->str(),
                      message);
        transfer.Fail(message);
      }
      resp->set_success(ok);
      resp->set_error_message(std::move(message));
      return grpc::Status::OK;
    };

    if (msg.is_directory()) {
      if (auto made = MakeDirectory(folder->path, rel); !made) {
        logging::Warn(kCategory, "PushBlocks: {}", made.error().message);
        return Internal("failed to create directory");
      }
      return answer(true, "");
    }
    if (msg.total_size() < 0) {
      return Internal(fmt::format("write failed: negative total size {}", msg.total_size()));
    }
    // Both peers may move the same file at once (our download and their
    // push); whichever comes second waits a while for the first and then
    // finds the work done.
    const std::optional<tracking::PathLocks::Guard> in_flight =
        options_.transfer_claims != nullptr
            ? options_.transfer_claims->TryLockFor(*target, tracking::kTransferPatience)
            : std::nullopt;
    if (tracking::HoldsVersion(*options_.db, folder->id, rel, *target, msg.version_hash(),
                               msg.total_size())) {
      logging::Debug(kCategory, "PushBlocks of '{}' from {}: this version is already here", rel,
                     peer->str());
      return answer(true, "");
    }
    // What the push may replace: the version indexed now. A newer one stays.
    auto base = state::FileIndex(*options_.db).Lookup(folder->id, rel);
    if (!base) return answer(false, base.error().message);
    const int64_t modified = ClampPeerTime(msg.modified().seconds());
    if (auto why = NewerHere(*base, modified)) return answer(false, *why);
    // Changed ranges only: the rest is taken from the version named, and
    // only if this node holds exactly that one; otherwise nothing is
    // touched and the distinct answer has the sender push the file whole.
    auto base_mismatch = [&](const std::string& why) {
      resp->set_base_mismatch(true);
      return answer(false, "base version not held: " + why);
    };
    std::optional<UniqueFd> push_base;
    if (!msg.base_version_hash().empty()) {
      auto opened = OpenPushBase(folder->path, rel, *base, msg.base_version_hash());
      if (!opened) return base_mismatch(opened.error().message);
      push_base.emplace(std::move(*opened));
    }
    const PushBlockRequest first = WithoutData(msg);
    auto staged = tracking::StagedFile::Create(folder->path, rel,
                                               {.size = first.total_size(),
                                                .expected_hash = first.version_hash(),
                                                .reuse_download_temp = false,
                                                .registry = options_.temp_files,
                                                .concurrent_copy_name = tracking::ConflictFileName(
                                                    rel, CopyNameOf(*peer), core::Clock::now())});
    if (!staged) return Internal(fmt::format("failed to create temp file: {}", staged.error().message));
    transfer.Register(fmt::format("{}-{}-push", first.folder_id(), rel),
                      core::TransferType::kDownload, rel, first.folder_id(), *peer,
                      first.total_size());
    logging::Debug(kCategory, "PushBlocks started for '{}' from {} (size: {})", rel, peer->str(),
                   first.total_size());

    // Received into the temporary file without any lock: a stalled sender
    // holds up nobody else's work on this path.
    bool base_short = false;
    auto received = Receive(reader, msg, *staged, push_base ? push_base->get() : -1,
                            first.total_size(), base_short, [&](int64_t len) {
      clock.Tick();
      options_.stats->AddDownloaded(len);
      transfer.Progress(len);
    });
    if (!received) {
      logging::Warn(kCategory, "PushBlocks of '{}' from {}: {}", rel, peer->str(),
                    received.error().message);
      if (base_short) return base_mismatch(received.error().message);
      transfer.Fail(received.error().message);
      return Internal("write failed: " + received.error().message);
    }
    // A stream that ended because the caller went away is not a file.
    if (ctx->IsCancelled()) {
      transfer.Fail("push cancelled");
      return {grpc::StatusCode::CANCELLED, "push cancelled"};
    }
    if (auto ok = staged->Verify(); !ok) {
      // Built on a base that was not what it claimed to be (changed in
      // place, same stamp): the whole file will do.
      if (push_base) return base_mismatch(ok.error().message);
      return answer(false, ok.error().message);
    }

    const auto lock = options_.path_locks->Lock(*target);
    if (auto done = staged->Commit(*base, {.modified = modified,
                                           .modified_nanos = first.modified().nanos(),
                                           .mode = first.file_mode()});
        !done) {
      return answer(false, done.error().message);
    }
    // Access may have ended while the file was arriving.
    if (auto again = ResolveLocalFolder(first.folder_id(), *peer)) {
      if (auto updated = options_.db->UpdateFile(
              again->id, rel, first.total_size(), modified, first.version_hash(),
              /*is_directory=*/false, first.file_mode() & kPermissionBits,
              staged->committed_stamp());
          !updated) {
        return answer(false, fmt::format("index update failed: {}", updated.error().message));
      }
    }
    logging::Info(kCategory, "PushBlocks completed for '{}' from {} ({} bytes)", rel, peer->str(),
                  *received);
    transfer.Succeed();
    return answer(true, "");
  });
}

grpc::Status Server::PushDelete(grpc::ServerContext* ctx, const PushDeleteRequest* req,
                                PushDeleteResponse* resp) {
  return Guarded(kCategory, "PushDelete", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    auto answer = [&](bool ok, std::string message) {
      resp->set_success(ok);
      resp->set_error_message(std::move(message));
      return grpc::Status::OK;
    };
    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return answer(false, "folder not found or access denied");
    const std::string& rel = req->relative_path();
    // Refuses "" too: an empty path would name the folder itself.
    auto path = SafeJoin(*folder, rel);
    if (!path) return answer(false, "invalid path");
    logging::Info(kCategory, "PushDelete for '{}' from {}", rel, peer->str());
    // A deletion dated in the future would beat every edit made here until
    // that date.
    const int64_t deleted_at = ClampPeerTime(req->deleted_at().seconds());

    const auto lock = options_.path_locks->Lock(*path);
    // What this node knew of the path before this request decides what may
    // go: the peer can only have deleted a version it got from here.
    auto before = state::FileIndex(*options_.db).Lookup(folder->id, rel);
    if (!before) {
      return answer(false, fmt::format("failed to read index: {}", before.error().message));
    }
    const std::optional<core::FileMetadata>& row = *before;
    if (row && row->is_deleted && row->modified >= deleted_at) {
      logging::Debug(kCategory, "PushDelete of '{}': already deleted here since", rel);
      return answer(true, "");
    }
    // A kept file keeps its row: the index describes the disk, and the
    // file's own version reaches the peer as the newer one it is.
    if (auto kept = KeptFromDeletion(row, *path)) {
      logging::Info(kCategory, "Deletion kept '{}': {}", rel, *kept);
      // Something that is no file content (a FIFO, a device) is never
      // indexed: for the index the version the peer deleted is gone.
      if (*kept == kNotRegular) {
        if (auto marked = options_.db->MarkDeleted(folder->id, rel, deleted_at,
                                                   req->version_hash());
            !marked) {
          return answer(false,
                        fmt::format("failed to create tombstone: {}", marked.error().message));
        }
      }
      return answer(true, "");
    }
    // A directory's deletion covers only the files below it the peer had.
    auto applied = tracking::ApplyPeerDeletion(
        *options_.db, folder->id, *path, rel, deleted_at, req->version_hash(), kCategory,
        tracking::DeletionsKnownTo(*options_.db, *peer, folder->id));
    if (!applied) {
      logging::Warn(kCategory, "PushDelete warning - failed to apply: {}",
                    applied.error().message);
      return answer(false, fmt::format("failed to remove: {}", applied.error().message));
    }
    if (applied->gone) {
      tracking::RemoveDownloadLeftover(folder->path, rel, options_.temp_files);
      logging::Info(kCategory, "PushDelete completed for '{}' from {}", rel, peer->str());
    }
    return answer(true, "");
  });
}

grpc::Status Server::PushRename(grpc::ServerContext* ctx, const PushRenameRequest* req,
                                PushRenameResponse* resp) {
  return Guarded(kCategory, "PushRename", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    const std::string& src_rel = req->source_path();
    const std::string& dst_rel = req->destination_path();
    auto answer = [&](bool ok, std::string message) {
      if (!ok) {
        logging::Warn(kCategory, "PushRename for '{}' -> '{}' from {} refused: {}", src_rel,
                      dst_rel, peer->str(), message);
      }
      resp->set_success(ok);
      resp->set_error_message(std::move(message));
      return grpc::Status::OK;
    };
    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return answer(false, "folder not found or access denied");
    auto src = SafeJoin(*folder, src_rel);
    auto dst = SafeJoin(*folder, dst_rel);
    if (!src || !dst) return answer(false, "invalid path");
    logging::Info(kCategory, "PushRename for '{}' -> '{}' from {}", src_rel, dst_rel, peer->str());

    // The peer names content it believes we hold at the source. We reuse it
    // only when the source is still exactly what our own index says; any
    // doubt is answered with a refusal, and the peer uploads instead.
    auto source = state::FileIndex(*options_.db).Lookup(folder->id, src_rel);
    if (!source) return answer(false, source.error().message);
    if (!*source || (*source)->is_deleted || (*source)->is_directory) {
      return answer(false, "source is not in the index");
    }
    auto base = state::FileIndex(*options_.db).Lookup(folder->id, dst_rel);
    if (!base) return answer(false, base.error().message);
    const int64_t modified = ClampPeerTime(req->modified().seconds());
    if (auto why = NewerHere(*base, modified)) return answer(false, *why);
    auto root = util::OpenRoot(folder->path);
    if (!root) return answer(false, root.error().message);
    auto in = util::OpenBeneath(root->get(), src_rel, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!in) return answer(false, fmt::format("failed to copy file: {}", in.error().message));
    if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (*source)->size) {
      return answer(false, "source does not match the index");
    }
    auto staged =
        tracking::StagedFile::Create(folder->path, dst_rel,
                                     {.size = (*source)->size,
                                      .expected_hash = (*source)->version_hash,
                                      .reuse_download_temp = false,
                                      .registry = options_.temp_files,
                                      .concurrent_copy_name = tracking::ConflictFileName(
                                          dst_rel, CopyNameOf(*peer), core::Clock::now())});
    if (!staged) return answer(false, fmt::format("failed to copy file: {}", staged.error().message));
    if (auto copied = staged->CopyFrom(in->get()); !copied) {
      return answer(false, fmt::format("failed to copy file: {}", copied.error().message));
    }
    if (auto ok = staged->Verify(); !ok) {
      return answer(false, "source does not match the index: " + ok.error().message);
    }
    const auto lock = options_.path_locks->Lock(*dst);
    if (auto done = staged->Commit(*base, {.modified = modified,
                                           .modified_nanos = req->modified().nanos(),
                                           .mode = req->file_mode()});
        !done) {
      return answer(false, done.error().message);
    }
    if (auto updated = options_.db->UpdateFile(folder->id, dst_rel, (*source)->size,
                                               modified, (*source)->version_hash,
                                               /*is_directory=*/false,
                                               req->file_mode() & kPermissionBits,
                                               staged->committed_stamp());
        !updated) {
      return answer(false, fmt::format("index update failed: {}", updated.error().message));
    }
    options_.stats->AddDownloaded((*source)->size);
    logging::Info(kCategory, "PushRename completed for '{}' -> '{}' from {}", src_rel, dst_rel,
                  peer->str());
    return answer(true, "");
  });
}

}  // namespace p2p
