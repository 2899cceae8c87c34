// The data methods of the peer server: index exchange, block reads and the
// three kinds of push. Every method admits only paired devices, resolves the
// folder the caller names, and sends every path from the request through
// SafeJoin before touching the disk.
#include "p2p/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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
#include "tracking/blocks.h"
#include "tracking/remove.h"
#include "tracking/scanner.h"
#include "util/util.h"

namespace p2p {
namespace {

namespace fs = std::filesystem;

// Only the permission bits a peer may ask for: set-id and sticky bits never
// travel between devices.
constexpr uint32_t kPermissionBits = 0777;

// Owns one open file descriptor.
using core::ReadFullAt;
using core::UniqueFd;
using core::WriteAllAt;

grpc::Status Unauthenticated(std::string message) {
  return {grpc::StatusCode::UNAUTHENTICATED, std::move(message)};
}
grpc::Status Internal(std::string message) {
  return {grpc::StatusCode::INTERNAL, std::move(message)};
}
// A write to the stream failed: the caller went away, so nobody reads this.
grpc::Status StreamClosed() { return {grpc::StatusCode::CANCELLED, "stream closed by peer"}; }

// Last-resort guard of a handler body: nothing thrown inside may reach the
// gRPC runtime, which would end the process.
template <class Body>
grpc::Status Guarded(std::string_view method, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    logging::Error(kCategory, "{} failed: {}", method, e.what());
  } catch (...) {
    logging::Error(kCategory, "{} failed: unknown exception", method);
  }
  return Internal("internal error");
}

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

// A file being written beside its target under the target's name followed
// by ".tmp-tessary-push". Registered with the temp-file registry for as long
// as it exists, so no clean-up removes it meanwhile; removed when dropped
// unless it was renamed into place.
class PushTemp {
 public:
  PushTemp(PushTemp&& o) noexcept
      : lease_(std::move(o.lease_)), fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  PushTemp& operator=(PushTemp&&) = delete;
  PushTemp(const PushTemp&) = delete;
  PushTemp& operator=(const PushTemp&) = delete;
  ~PushTemp() {
    (void)fd_.Close("");
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // REQUIRES: the caller holds the path lock of `target`; `registry` may be
  // null and otherwise outlives the result.
  static core::Result<PushTemp> Create(const fs::path& target,
                                       tracking::TempFileRegistry* registry) {
    PushTemp t;
    std::string path = target.string() + std::string(tracking::kPushTempSuffix);
    if (registry != nullptr) t.lease_ = registry->Register(path);
    // A name left behind, or planted, must never be written through: a
    // symbolic link would carry our bytes elsewhere, a hard link would change
    // another file. Remove the name itself, then create it afresh; O_EXCL
    // with O_NOFOLLOW refuses anything that reappears meanwhile.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(core::ErrnoError(errno, "open " + path));
    t.fd_ = UniqueFd(fd);
    t.path_ = std::move(path);
    return t;
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Gives the file its times and, when `mode` is not 0, its permission bits,
  // through the open descriptor so no link is ever followed. Failures are
  // not fatal: the content is what matters.
  void ApplyMetadata(const google::protobuf::Timestamp& modified, uint32_t mode) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(modified.seconds());
    ts.tv_nsec = (modified.nanos() >= 0 && modified.nanos() < 1'000'000'000) ? modified.nanos() : 0;
    const timespec times[2] = {ts, ts};
    if (::futimens(fd_.get(), times) != 0) {
      logging::Debug(kCategory, "set times of '{}': {}", path_, std::strerror(errno));
    }
    if (mode != 0 && ::fchmod(fd_.get(), static_cast<mode_t>(mode & kPermissionBits)) != 0) {
      logging::Debug(kCategory, "set mode of '{}': {}", path_, std::strerror(errno));
    }
  }

  core::Result<void> Close() { return fd_.Close("close " + path_); }

  // Renames the file onto `target`, replacing what is there (a link there is
  // replaced, never followed). Afterwards nothing is removed on drop.
  core::Result<void> CommitTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(core::ErrnoError(errno, "rename " + path_));
    }
    path_.clear();
    return {};
  }

 private:
  PushTemp() = default;

  tracking::TempFileRegistry::Lease lease_;  // released last, after the unlink
  UniqueFd fd_;
  std::string path_;  // empty once committed
};

// Opens a file whose content is reused, without following a final link.
// Anything but a regular file is refused: a FIFO or a device would block the
// call or never end.
core::Result<UniqueFd> OpenRegularNoFollow(const fs::path& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  if (::fstat(fd.get(), st) != 0) {
    return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));
  }
  if (!S_ISREG(st->st_mode)) {
    return core::Fail(core::Errc::kInvalidArgument, path.string() + " is not a regular file");
  }
  return fd;
}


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
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return "not a regular file";
  // Indexed, but what is on disk now is not what was indexed: an edit the
  // peer has never seen.
  if (static_cast<int64_t>(st.st_size) != row->size) return "changed since it was indexed";
  if (row->stamp.known() &&
      (st.st_ino != row->stamp.inode ||
       st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec != row->stamp.mtime_ns)) {
    return "changed since it was indexed";
  }
  return std::nullopt;
}

}  // namespace

grpc::Status Server::ServeIndexExchange(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
  return Guarded("ExchangeIndex", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated(fmt::format("auth failed: {}", peer.error().message));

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
    IndexUpdateRequest resp;
    // The caller's name for the folder, which may differ from ours.
    resp.set_folder_id(req->folder_id());
    resp.mutable_files()->Reserve(static_cast<int>(index->size()));
    for (const auto& [path, meta] : *index) ToWire(meta, resp.add_files());
    grpc::ByteBuffer out;
    bool own = false;
    if (!grpc::SerializationTraits<IndexUpdateRequest>::Serialize(resp, &out, &own).ok()) {
      return Internal("failed to encode local index");
    }
    req->Clear();
    resp.Clear();
    // Sending waits on the caller's reading; a caller that stops reading
    // must not keep others from their turn.
    turn.GiveBack();
    if (!stream->Write(out)) return StreamClosed();
    return grpc::Status::OK;
  });
}

grpc::Status Server::GetBlockList(grpc::ServerContext* ctx, const BlockListRequest* req,
                                  BlockListResponse* resp) {
  return Guarded("GetBlockList", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated("auth failed");
    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return folder.error();
    auto path = SafeJoin(*folder, req->relative_path());
    if (!path) return {grpc::StatusCode::PERMISSION_DENIED, "path traversal detected"};

    // Looked at first so that a FIFO or device is never opened: that would
    // block this call.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return {grpc::StatusCode::NOT_FOUND, "file not found"};
      }
      logging::Error(kCategory, "Sig computation failed: {}",
                     core::ErrnoError(errno, "stat " + *path).message);
      return Internal("io error");
    }
    if (!S_ISREG(st.st_mode)) {
      logging::Error(kCategory, "Sig computation failed: {} is not a regular file", *path);
      return Internal("io error");
    }
    // The list describes the content as it is now; the version the caller
    // expects is not compared.
    auto sig = tracking::ComputeFileSignature(*path, kBlockSize);
    if (!sig) {
      if (sig.error().code == core::Errc::kNotFound) {
        return {grpc::StatusCode::NOT_FOUND, "file not found"};
      }
      logging::Error(kCategory, "Sig computation failed: {}", sig.error().message);
      return Internal("io error");
    }
    resp->mutable_blocks()->Reserve(static_cast<int>(sig->blocks.size()));
    for (const tracking::BlockSignature& b : sig->blocks) {
      BlockInfo* info = resp->add_blocks();
      info->set_offset(b.offset);
      info->set_size(b.size);
      info->set_weak_hash(b.weak_hash);
      info->set_strong_hash(b.strong_hash.data(), b.strong_hash.size());
    }
    return grpc::Status::OK;
  });
}

grpc::Status Server::RequestBlocks(grpc::ServerContext* ctx, const BlockRequest* req,
                                   grpc::ServerWriter<BlockResponse>* writer) {
  return Guarded("RequestBlocks", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated("auth failed");
    Activity(*peer);
    ActivityClock clock([this, &peer] { Activity(*peer); });

    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return folder.error();
    const std::string& rel = req->relative_path();
    auto path = SafeJoin(*folder, rel);
    if (!path) return {grpc::StatusCode::PERMISSION_DENIED, "invalid path"};

    // Not blocking on open, and only regular files: a FIFO or a device
    // would hold this call forever.
    const UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      logging::Debug(kCategory, "RequestBlocks: {}", core::ErrnoError(errno, *path).message);
      return {grpc::StatusCode::NOT_FOUND, "file open failed"};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Internal("file stat failed");
    if (!S_ISREG(st.st_mode)) {
      logging::Debug(kCategory, "RequestBlocks: {} is not a regular file", *path);
      return {grpc::StatusCode::NOT_FOUND, "file open failed"};
    }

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
        buf.resize(kChunkBytes);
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
        if (*n < kChunkBytes) break;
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

    auto sig = tracking::ComputeFileSignature(*path, kBlockSize);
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
  return Guarded("PushBlocks", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated("auth failed");
    Activity(*peer);
    ActivityClock clock([this, &peer] { Activity(*peer); });

    // Metadata comes from the first message alone.
    PushBlockRequest first;
    std::optional<LocalFolder> folder;
    fs::path target;
    // Declared in this order so that on the way out the temporary file goes
    // first, then the transfer is completed, then the path lock is released.
    std::optional<tracking::PathLocks::Guard> lock;
    TransferGuard transfer(options_.stats);
    std::optional<PushTemp> temp;
    int64_t received = 0;
    // Chunks normally arrive in order: hash them on the way in rather than
    // reading the whole file back. Anything out of order falls back to the
    // read-back.
    crypto::Sha256 inline_hash;
    bool in_order = true;

    PushBlockRequest msg;
    for (;;) {
      clock.Tick();
      if (!reader->Read(&msg)) break;

      if (!folder) {
        first = msg;
        first.clear_data();
        auto resolved = ResolveLocalFolder(first.folder_id(), *peer);
        if (!resolved) return {grpc::StatusCode::NOT_FOUND, "folder not found or access denied"};
        folder = std::move(*resolved);
        auto joined = SafeJoin(*folder, first.relative_path());
        if (!joined) return {grpc::StatusCode::PERMISSION_DENIED, "invalid path"};
        target = *joined;

        if (first.is_directory()) {
          if (auto made = util::MakeDirs(target, 0755); !made) {
            logging::Warn(kCategory, "PushBlocks: {}", made.error().message);
            return Internal("failed to create directory");
          }
          (void)util::ApplyParentOwnership(target);
          resp->set_success(true);
          return grpc::Status::OK;
        }
        if (first.total_size() < 0) {
          return Internal(fmt::format("write failed: negative total size {}", first.total_size()));
        }
        if (auto made = util::MakeDirs(target.parent_path(), 0755); !made) {
          logging::Warn(kCategory, "PushBlocks: {}", made.error().message);
          return Internal("failed to create parent directory");
        }
        (void)util::ApplyParentOwnership(target.parent_path());

        // Held through the rename and the index update: another push of the
        // same path shares the temporary file name.
        lock.emplace(options_.path_locks->Lock(target));
        // Both peers may move the same file at once (our download and their
        // push); whichever comes second finds the work done.
        if (tracking::HoldsVersion(*options_.db, folder->id, first.relative_path(), target,
                                   first.version_hash(), first.total_size())) {
          logging::Debug(kCategory, "PushBlocks of '{}' from {}: this version is already here",
                         first.relative_path(), peer->str());
          // Under the path lock no push writes the temporary name, so a
          // leftover there is stale: a push leaves none behind.
          ::unlink((target.string() + std::string(tracking::kPushTempSuffix)).c_str());
          resp->set_success(true);
          return grpc::Status::OK;
        }
        auto created = PushTemp::Create(target, options_.temp_files);
        if (!created) {
          return Internal(fmt::format("failed to create temp file: {}", created.error().message));
        }
        temp.emplace(std::move(*created));
        transfer.Register(fmt::format("{}-{}-push", first.folder_id(), first.relative_path()),
                          core::TransferType::kDownload, first.relative_path(),
                          first.folder_id(), *peer, first.total_size());
        logging::Debug(kCategory, "PushBlocks started for '{}' from {} (size: {})",
                       first.relative_path(), peer->str(), first.total_size());
      }

      if (!msg.data().empty()) {
        const int64_t offset = msg.offset();
        const auto len = static_cast<int64_t>(msg.data().size());
        // The file may never grow past the size announced: a sender that
        // writes elsewhere is broken or hostile, and could fill the disk.
        if (offset < 0 || offset > first.total_size() || len > first.total_size() - offset) {
          std::string why = fmt::format("chunk of {} bytes at offset {} outside total size {}",
                                        len, offset, first.total_size());
          logging::Warn(kCategory, "PushBlocks of '{}' from {}: {}", first.relative_path(),
                        peer->str(), why);
          transfer.Fail(why);
          return Internal("write failed: " + why);
        }
        if (auto w = WriteAllAt(temp->fd(), msg.data(), offset); !w) {
          logging::Warn(kCategory, "PushBlocks: {}: {}", temp->path(), w.error().message);
          transfer.Fail(w.error().message);
          return Internal("write failed");
        }
        if (in_order && offset == received) {
          inline_hash.Update(std::string_view(msg.data()));
        } else {
          in_order = false;
        }
        options_.stats->AddDownloaded(len);
        transfer.Progress(len);
        received += len;
      }
      if (msg.is_final()) break;
    }

    // A stream that ended because the caller went away is not a file.
    if (ctx->IsCancelled()) {
      transfer.Fail("push cancelled");
      return {grpc::StatusCode::CANCELLED, "push cancelled"};
    }
    // No message at all: nothing to create.
    if (!temp) {
      resp->set_success(true);
      return grpc::Status::OK;
    }

    const std::string& rel = first.relative_path();
    auto fail = [&](std::string message) {
      logging::Warn(kCategory, "PushBlocks of '{}' from {} failed: {}", rel, peer->str(), message);
      transfer.Fail(message);
      resp->set_success(false);
      resp->set_error_message(std::move(message));
      return grpc::Status::OK;
    };
    struct stat st {};
    if (::fstat(temp->fd(), &st) != 0) {
      return fail(fmt::format("hash computation failed: {}",
                              core::ErrnoError(errno, "stat " + temp->path()).message));
    }
    core::Result<std::string> hash;
    if (in_order && received == static_cast<int64_t>(st.st_size)) {
      hash = inline_hash.FinishHex();
    } else {
      hash = tracking::HashRegularFile(temp->path());
    }
    if (!hash) return fail(fmt::format("hash computation failed: {}", hash.error().message));
    if (*hash != first.version_hash()) {
      return fail(fmt::format("hash mismatch: expected {}, got {}", first.version_hash(), *hash));
    }
    // Times and mode only once the content is known good, so a restrictive
    // mode never keeps us from reading the file back.
    temp->ApplyMetadata(first.modified(), first.file_mode());
    if (auto closed = temp->Close(); !closed) {
      transfer.Fail(closed.error().message);
      return Internal("write failed");
    }
    if (auto renamed = temp->CommitTo(target); !renamed) {
      return fail(fmt::format("rename failed: {}", renamed.error().message));
    }
    (void)util::ApplyParentOwnership(target);

    // Access may have ended while the file was arriving.
    if (auto again = ResolveLocalFolder(first.folder_id(), *peer)) {
      auto updated = options_.db->UpdateFile(again->id, rel, static_cast<int64_t>(st.st_size),
                                             first.modified().seconds(), *hash,
                                             /*is_directory=*/false, first.file_mode());
      if (!updated) {
        logging::Warn(kCategory, "PushBlocks: index '{}': {}", rel, updated.error().message);
      }
    }
    logging::Info(kCategory, "PushBlocks completed for '{}' from {} ({} bytes)", rel, peer->str(),
                  received);
    transfer.Succeed();
    resp->set_success(true);
    return grpc::Status::OK;
  });
}

grpc::Status Server::PushDelete(grpc::ServerContext* ctx, const PushDeleteRequest* req,
                                PushDeleteResponse* resp) {
  return Guarded("PushDelete", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated("auth failed");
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
    auto before = options_.db->GetFile(folder->id, rel);
    if (!before) {
      return answer(false, fmt::format("failed to read index: {}", before.error().message));
    }
    const std::optional<core::FileMetadata>& row = *before;
    if (row && row->is_deleted && row->modified >= deleted_at) {
      logging::Debug(kCategory, "PushDelete of '{}': already deleted here since", rel);
      return answer(true, "");
    }
    if (auto kept = KeptFromDeletion(row, *path)) {
      logging::Info(kCategory, "Deletion kept '{}': {}", rel, *kept);
    } else if (auto removed = tracking::RemoveDeletedPath(*options_.db, folder->id, *path, rel,
                                                          deleted_at, kCategory);
               !removed) {
      logging::Warn(kCategory, "PushDelete warning - failed to remove file: {}",
                    removed.error().message);
      return answer(false, fmt::format("failed to remove: {}", removed.error().message));
    }
    // Recorded only now, so that the checks above saw the index as it was.
    // A kept file is re-indexed by the scanner as the newer version.
    if (auto marked = options_.db->MarkDeleted(folder->id, rel, deleted_at, req->version_hash());
        !marked) {
      return answer(false, fmt::format("failed to create tombstone: {}", marked.error().message));
    }
    logging::Info(kCategory, "PushDelete completed for '{}' from {}", rel, peer->str());
    return answer(true, "");
  });
}

grpc::Status Server::PushRename(grpc::ServerContext* ctx, const PushRenameRequest* req,
                                PushRenameResponse* resp) {
  return Guarded("PushRename", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return Unauthenticated("auth failed");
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
    std::optional<std::string> expected;
    auto queried = options_.db->Query(
        "SELECT version_hash FROM file_index WHERE folder_id = ? AND relative_path = ? AND "
        "is_deleted = 0 AND is_directory = 0",
        {folder->id.str(), src_rel}, [&](const state::Row& row) -> core::Result<void> {
          expected = row.Text(0);
          return {};
        });
    if (!queried) return answer(false, fmt::format("index lookup failed: {}", queried.error().message));
    if (!expected) return answer(false, "source is not in the index");

    const fs::path dst_path = *dst;
    if (auto made = util::MakeDirs(dst_path.parent_path(), 0755); !made) {
      return answer(false, fmt::format("failed to create directory: {}", made.error().message));
    }
    (void)util::ApplyParentOwnership(dst_path.parent_path());

    const auto lock = options_.path_locks->Lock(dst_path);
    auto temp = PushTemp::Create(dst_path, options_.temp_files);
    if (!temp) return answer(false, fmt::format("failed to copy file: {}", temp.error().message));
    struct stat st {};
    auto in = OpenRegularNoFollow(*src, &st);
    if (!in) return answer(false, fmt::format("failed to copy file: {}", in.error().message));

    crypto::Sha256 sha;
    std::string buf(kChunkBytes, '\0');
    int64_t size = 0;
    for (;;) {
      auto n = ReadFullAt(in->get(), buf, size);
      if (!n) return answer(false, fmt::format("failed to copy file: {}", n.error().message));
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      if (auto w = WriteAllAt(temp->fd(), chunk, size); !w) {
        return answer(false, fmt::format("failed to copy file: {}", w.error().message));
      }
      sha.Update(chunk);
      size += static_cast<int64_t>(*n);
      if (*n < buf.size()) break;
    }
    const std::string hash = sha.FinishHex();
    if (hash != *expected) {
      return answer(false,
                    fmt::format("source does not match the index: expected {}, got {}", *expected,
                                hash));
    }
    temp->ApplyMetadata(req->modified(), req->file_mode());
    if (auto closed = temp->Close(); !closed) {
      return answer(false, fmt::format("failed to copy file: {}", closed.error().message));
    }
    if (auto renamed = temp->CommitTo(dst_path); !renamed) {
      return answer(false, fmt::format("rename failed: {}", renamed.error().message));
    }
    (void)util::ApplyParentOwnership(dst_path);

    if (auto updated = options_.db->UpdateFile(folder->id, dst_rel, size, req->modified().seconds(),
                                               hash, /*is_directory=*/false, req->file_mode());
        !updated) {
      logging::Warn(kCategory, "PushRename: index '{}': {}", dst_rel, updated.error().message);
    }
    options_.stats->AddDownloaded(size);
    logging::Info(kCategory, "PushRename completed for '{}' -> '{}' from {}", src_rel, dst_rel,
                  peer->str());
    return answer(true, "");
  });
}

}  // namespace p2p
