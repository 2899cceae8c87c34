/*
 * Moves many small files to or from a peer in one streaming call. GroupIntoBatches cuts the
 * planned operations into units, and Download or Push then carries out one unit and returns an
 * outcome per operation, at the same position as in the input. An outcome is either a result or
 * `run_alone`, which leaves the file to a transfer of its own. A peer that answers UNIMPLEMENTED
 * sets features_.no_batches, after which both methods hand everything back without a call.
 */
#include "sync/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/fd.h"
#include "logging/logging.h"
#include "p2p/server.h"
#include "state/file_index.h"
#include "tracking/group_commit.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"
#include "util/util.h"

namespace sync_engine {
namespace {

using namespace std::chrono_literals;

// A batch of at most this much takes no longer than one large file would.
constexpr auto kBatchDeadline = 10min;

// Falls back to the numeric status code when the status carries no text, so the message is never
// blank after the colon.
core::Error CallError(std::string_view what, const grpc::Status& s) {
  return core::Error{
      PeerErrc(s),
      fmt::format("{}: {}", what,
                  s.error_message().empty()
                      ? fmt::format("rpc failed with code {}", static_cast<int>(s.error_code()))
                      : s.error_message())};
}

// Both bounds are inclusive: an empty file and one of exactly kMaxBatchFileBytes qualify. A
// negative size does not.
bool SmallFile(const core::FileMetadata& m) {
  return !m.is_directory && !m.is_deleted && m.size >= 0 && m.size <= p2p::kMaxBatchFileBytes;
}

// A new small file the fast path would fetch whole: nothing indexed to
// replace and nothing at the target.
bool BatchableDownload(const SyncOp& op, const std::filesystem::path& root) {
  // Download dereferences `remote_meta` without checking it, and relies on this test having been
  // made.
  if (op.action != Action::kDownload || !op.remote_meta || !SmallFile(*op.remote_meta)) {
    return false;
  }
  if (op.local_meta && !op.local_meta->is_deleted) return false;
  auto target = util::ResolveInFolder(root, op.relative_path);
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as something in the way. An error
  // other than ENOENT, such as a directory that may not be searched, also keeps the file out of
  // the batch.
  return target && ::lstat(target->c_str(), &st) != 0 && errno == ENOENT;
}

// Looks at the indexed size only. Push measures the file again when it opens it.
bool BatchableUpload(const SyncOp& op) {
  return op.action == Action::kUpload && op.local_meta && SmallFile(*op.local_meta);
}

// One open batch of a kind, cut when the next file would pass its bounds.
struct OpenBatch {
  OpUnit ops;
  int64_t bytes = 0;
  // Asked before the file is added, so a batch already at kMaxBatchFiles refuses, while one that
  // would reach kMaxBatchBytes exactly still accepts.
  bool Fits(int64_t size) const {
    return ops.size() < static_cast<size_t>(p2p::kMaxBatchFiles) &&
           bytes + size <= p2p::kMaxBatchBytes;
  }
};

// Registration, progress and completion of a download must all use this same id. Push appends a
// suffix, so both directions of one path stay apart.
std::string DownloadId(const SyncFolder& folder, const std::string& rel) {
  return folder.local.id.str() + "-" + rel;
}

}  // namespace

// The units hold pointers into `ops`, which must outlive them and must not be reallocated
// meanwhile.
std::vector<OpUnit> GroupIntoBatches(std::span<const SyncOp> ops, const std::filesystem::path& root,
                                     bool batches) {
  std::vector<OpUnit> units;
  units.reserve(ops.size());
  OpenBatch downloads, uploads;
  auto flush = [&](OpenBatch& b) {
    if (b.ops.empty()) return;
    units.push_back(std::move(b.ops));
    // Resets the byte count along with the moved-out list; a stale count would cut the next batch
    // too early.
    b = OpenBatch{};
  };
  for (const SyncOp& op : ops) {
    OpenBatch* into = nullptr;
    int64_t size = 0;
    if (batches && BatchableDownload(op, root)) {
      into = &downloads;
      size = op.remote_meta->size;
    } else if (batches && BatchableUpload(op)) {
      into = &uploads;
      size = op.local_meta->size;
    }
    if (into == nullptr) {
      // Goes out at once, ahead of a batch still open, so units need not follow the order of
      // `ops`: small download A, large file X, small download B gives X, then A with B.
      units.push_back({&op});
      continue;
    }
    // A run of one kind ends where the other begins: the downloads are
    // not held back behind the uploads that follow them.
    flush(into == &downloads ? uploads : downloads);
    // On an empty batch the flush does nothing and the file is added anyway, so every file ends up
    // in some unit.
    if (!into->Fits(size)) flush(*into);
    into->ops.push_back(&op);
    into->bytes += size;
  }
  // At most one of the two still holds anything, because adding to one kind flushes the other.
  flush(downloads);
  flush(uploads);
  return units;
}

// Works in stages: claim and stage each target, request the files in one call, match the answer to
// them in order, verify, then place the good ones as a group together with their index rows. One
// bad file fails alone; a broken stream fails only the files not yet verified.
std::vector<BatchOutcome> BatchTransfer::Download(std::span<const SyncOp* const> ops,
                                                  const SyncFolder& folder) {
  std::vector<BatchOutcome> out(ops.size());
  if (features_.no_batches) {
    for (BatchOutcome& o : out) o.run_alone = true;
    return out;
  }
  // A file taken into the call: its temporary file and its claim.
  struct Pending {
    // Index into `ops` and `out`. `pending` is shorter whenever an operation was settled before
    // the call, so its own positions do not match theirs.
    size_t op;
    std::optional<tracking::StagedFile> staged;  // empty once failed or grouped
    std::optional<tracking::PathLocks::Guard> claim;
    std::optional<size_t> in_group;
    // Set when the file failed for a reason of its own, so the general error of a cut stream does
    // not replace it.
    bool decided = false;
  };
  std::vector<Pending> pending;
  pending.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const core::FileMetadata& remote = *ops[i]->remote_meta;
    auto target = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
    if (!target) {
      out[i].result = std::unexpected(target.error());
      continue;
    }
    std::optional<tracking::PathLocks::Guard> claim;
    if (link_.transfer_claims != nullptr) {
      // A push of this file from the peer is under way: the single download
      // waits for it, which a batch must not.
      auto held = link_.transfer_claims->TryLockFor(*target, 0ms);
      if (!held) {
        out[i].run_alone = true;
        continue;
      }
      claim.emplace(std::move(*held));
    }
    // Held for this turn of the loop only, covering the checks and the staging but not the network
    // call. The claim, in contrast, moves into `pending` and lasts until the method returns.
    const auto guard = link_.path_locks->Lock(*target);
    if (tracking::HoldsVersion(*link_.db, folder.local.id, remote.relative_path, *target,
                               remote.version_hash, remote.size)) {
      continue;  // the peer pushed this very version meanwhile
    }
    struct stat st {};
    const bool in_progress =
        link_.temp_files != nullptr &&
        link_.temp_files->IsActive(target->string() + std::string(tracking::kDownloadTempSuffix));
    // Repeats the planning check, since the target may have appeared since. The order matters:
    // errno is read only right after a failed lstat.
    if (in_progress || ::lstat(target->c_str(), &st) == 0 || errno != ENOENT) {
      out[i].run_alone = true;
      continue;
    }
    auto staged = tracking::StagedFile::Create(folder.local.local_path, remote.relative_path,
                                               {.size = remote.size,
                                                .expected_hash = remote.version_hash,
                                                .reuse_download_temp = false,
                                                .registry = link_.temp_files,
                                                // Only new files come this way.
                                                .concurrent_copy_name = {}});
    if (!staged) {
      out[i].result = std::unexpected(staged.error());
      continue;
    }
    pending.push_back({.op = i,
                       .staged = std::move(*staged),
                       .claim = std::move(claim),
                       .in_group = std::nullopt,
                       .decided = false});
  }
  if (pending.empty()) return out;

  // Files are listed in the order of `pending`, and the reading loop expects the answer in that
  // same order.
  p2p::FilesRequest req;
  req.set_folder_id(folder.remote_id);
  for (const Pending& p : pending) {
    p2p::WantedFile* w = req.add_files();
    w->set_relative_path(ops[p.op]->relative_path);
    w->set_size(ops[p.op]->remote_meta->size);
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kBatchDeadline);
  auto reader = link_.client->RequestFiles(&ctx, req);
  tracking::GroupCommit group(*link_.path_locks);
  std::vector<tracking::TransferOutcome> finished;
  bool registered = false;
  // Deferred until the first message, so a peer without this call leaves no registered transfers
  // behind for files that are then fetched singly. Later calls do nothing.
  auto register_all = [&] {
    if (std::exchange(registered, true)) return;
    for (const Pending& p : pending) {
      const core::FileMetadata& remote = *ops[p.op]->remote_meta;
      link_.stats->RegisterTransfer(DownloadId(folder, remote.relative_path),
                                    core::TransferType::kDownload, remote.relative_path,
                                    folder.local.label, folder.local.id, link_.peer_id,
                                    link_.peer_name, remote.size);
    }
  };
  auto fail = [&](Pending& p, core::Error e) {
    out[p.op].result = std::unexpected(std::move(e));
    p.decided = true;
    p.staged.reset();
  };

  size_t cur = 0;     // the file the next piece belongs to
  bool open = false;  // some of it has arrived
  std::optional<core::Error> broken;
  p2p::FileChunk msg;
  while (reader->Read(&msg)) {
    register_all();
    if (cur >= pending.size()) {
      broken = core::Error{core::Errc::kPeer, "batch answer: more files than were asked for"};
      break;
    }
    Pending& p = pending[cur];
    const std::string& rel = ops[p.op]->relative_path;
    // The first piece of a file must name it; later ones may repeat the name or leave it blank. If
    // 'b' arrives while 'a' has had no final piece, the answer is broken, as its bytes could land
    // in the wrong file.
    if ((!open || !msg.relative_path().empty()) && msg.relative_path() != rel) {
      broken = core::Error{core::Errc::kPeer, fmt::format("batch answer: '{}' where '{}' was due",
                                                          msg.relative_path(), rel)};
      break;
    }
    open = true;
    if (msg.failed()) {
      fail(p, core::Error{core::Errc::kPeer, "stream error: " + msg.error_message()});
    } else if (p.staged && !msg.data().empty()) {
      // Never past the size asked for: the staged file refuses it.
      if (auto w = p.staged->Write(msg.data(), msg.offset()); !w) {
        fail(p, w.error());
      } else {
        const auto n = static_cast<int64_t>(msg.data().size());
        link_.stats->AddDownloaded(n);
        link_.stats->UpdateTransfer(DownloadId(folder, rel), n);
      }
    }
    // A file whose write failed still has its pieces read and dropped up to the final one, which
    // keeps `cur` in step with the peer. A `failed` message ends the file at once.
    if (msg.failed() || msg.is_final()) {
      // An empty file gets here without a write, on a final piece that carries no data.
      if (p.staged) {
        link_.stats->SetTransferStatus(DownloadId(folder, rel), "verifying");
        if (auto ok = p.staged->Verify(); !ok) {
          fail(p, core::Wrap(ok.error(), "integrity check failed"));
        } else {
          const core::FileMetadata& remote = *ops[p.op]->remote_meta;
          // Nothing is placed yet: the group takes over the staged file, and `in_group` is the way
          // back to it after the commit.
          p.in_group = group.Add(std::move(*p.staged), ops[p.op]->local_meta,
                                 {.modified = remote.modified,
                                  .modified_nanos = remote.modified_nanos,
                                  .mode = remote.file_mode});
          p.staged.reset();
        }
      }
      open = false;
      ++cur;
    }
  }
  grpc::Status status;
  if (broken) {
    // Cancelled before Finish, which waits for the call to end and could otherwise wait on a peer
    // that keeps sending.
    ctx.TryCancel();
    // Abandoned by us: its status says no more than `broken`.
    (void)reader->Finish();
  } else {
    status = reader->Finish();
  }
  // Taken as "not supported" only if no message arrived. The staged files are dropped on return,
  // and each file starts over alone.
  if (!registered && status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    logging::Info(kCategory, "{} does not take batched files; fetching one file per call",
                  link_.peer_name);
    features_.no_batches = true;
    for (const Pending& p : pending) out[p.op].run_alone = true;
    return out;
  }
  // Covers a call that failed before its first message, so those files are still reported as
  // failed transfers.
  register_all();
  // A call can end with OK and still leave files out, which counts as data loss here. The value
  // matters only to files that are neither grouped nor decided.
  const core::Error cut = broken ? *broken
                                 : CallError("batch download failed",
                                             status.ok() ? grpc::Status(grpc::StatusCode::DATA_LOSS,
                                                                        "the answer ended early")
                                                         : status);
  for (Pending& p : pending) {
    if (!p.in_group && !p.decided) fail(p, cut);
  }

  // Maps group positions back to `pending`. With three files of which the second failed, the group
  // holds two and this becomes {0, 2}.
  std::vector<size_t> by_group(group.size());
  for (size_t k = 0; k < pending.size(); ++k) {
    if (pending[k].in_group) by_group[*pending[k].in_group] = k;
  }
  // The callback records all files in `done` with a single index update; its error goes back to
  // the group commit, which yields the result of each file.
  auto placed = group.Commit([&](std::span<const size_t> done) -> core::Result<void> {
    std::vector<core::FileMetadata> rows;
    rows.reserve(done.size());
    for (size_t g : done) {
      // Starts from the peer's metadata, then replaces what must be true of this node: a live
      // file, permission bits only, and the stamp of the file as committed here.
      core::FileMetadata row = *ops[pending[by_group[g]].op]->remote_meta;
      row.is_directory = false;
      row.is_deleted = false;
      row.modified_nanos = 0;
      row.file_mode &= tracking::kPermissionBits;
      row.stamp = group.staged(g).committed_stamp();
      rows.push_back(std::move(row));
    }
    return state::FileIndex(*link_.db).UpdateFiles(folder.local.id, rows);
  });
  for (size_t g = 0; g < placed.size(); ++g) {
    Pending& p = pending[by_group[g]];
    out[p.op].result = std::move(placed[g]);
  }
  // Operations settled before the call are not in `pending`; they were never registered and need
  // no completion.
  for (const Pending& p : pending) {
    const std::string& rel = ops[p.op]->relative_path;
    const auto& r = out[p.op].result;
    if (r) {
      logging::Info(kCategory, "Downloaded '{}' from {} ({} bytes)", rel, link_.peer_name,
                    ops[p.op]->remote_meta->size);
    }
    finished.push_back({DownloadId(folder, rel), r.has_value(), r ? "" : r.error().message});
  }
  tracking::CompleteTransfers(*link_.stats, link_.db, finished);
  return out;
}

// Streams the files one after another in a single call, and the peer answers for all of them in
// one response at the end. Files that turn out unsuitable, or whose turn comes after the call has
// ended, are marked to run alone.
std::vector<BatchOutcome> BatchTransfer::Push(std::span<const SyncOp* const> ops,
                                              const SyncFolder& folder) {
  std::vector<BatchOutcome> out(ops.size());
  if (features_.no_batches) {
    for (BatchOutcome& o : out) o.run_alone = true;
    return out;
  }
  // Each file is read only when its turn comes, so a batch costs the
  // memory of one file, not of all of them.
  std::optional<grpc::ClientContext> ctx;
  p2p::PushFilesResponse resp;
  std::unique_ptr<grpc::ClientWriterInterface<p2p::FileChunk>> writer;
  struct Sent {
    size_t op;
    // Size found on disk, which may differ from the indexed one.
    int64_t size;
  };
  std::vector<Sent> sending;
  std::vector<size_t> unsent;  // taken, but the call ended before their turn
  int64_t bytes = 0;
  bool open = true;  // the call takes more
  p2p::FileChunk msg;
  std::string data;
  for (size_t i = 0; i < ops.size(); ++i) {
    const core::FileMetadata& local = *ops[i]->local_meta;
    auto path = util::ResolveInFolder(folder.local.local_path, local.relative_path);
    if (!path) {
      out[i].result = std::unexpected(path.error());
      continue;
    }
    // Asked before `open` is looked at, so a file the peer has already fetched is not sent again
    // even when the call ended early.
    if (link_.served != nullptr &&
        link_.served->TakeIfUnchanged(link_.peer_id, folder.local.id, local.relative_path, *path)) {
      logging::Debug(kCategory, "'{}' was fetched whole by {} since the plan; not pushing it",
                     local.relative_path, link_.peer_name);
      continue;
    }
    if (!open) {
      unsent.push_back(i);
      continue;
    }
    // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO with no writer.
    core::UniqueFd f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Anything but a small regular file goes alone, which reports what is
    // wrong with it.
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > p2p::kMaxBatchFileBytes || bytes + st.st_size > p2p::kMaxBatchBytes) {
      out[i].run_alone = true;
      continue;
    }
    data.resize(static_cast<size_t>(st.st_size));
    // The whole file is read before its first piece goes out, so a read error or a file that
    // shrank sends it alone instead of leaving it half sent in the call.
    auto n = core::ReadFullAt(f.get(), data, 0);
    if (!n || *n != data.size()) {
      out[i].run_alone = true;
      continue;
    }
    bytes += st.st_size;
    // The call starts with the first file that could be read; a batch with nothing to send makes
    // none, and the deadline counts from here.
    if (!writer) {
      ctx.emplace();
      ctx->set_deadline(std::chrono::system_clock::now() + kBatchDeadline);
      writer = link_.client->PushFiles(&*ctx, &resp);
    }
    // Noted before the first write, so a file cut off midway shares the fate of the call and is
    // not taken for one that never started.
    sending.push_back({i, st.st_size});
    size_t at = 0;
    // Runs at least once, so an empty file still sends one message, with no data and is_final set.
    // A file of two and a half chunks sends three, the last one final.
    do {
      msg.Clear();
      // The folder is named once per call, in the very first message.
      if (sending.size() == 1 && at == 0) msg.set_folder_id(folder.remote_id);
      msg.set_relative_path(local.relative_path);
      if (at == 0) {
        msg.set_version_hash(local.version_hash);
        msg.set_total_size(st.st_size);
        msg.mutable_modified()->set_seconds(local.modified);
        msg.set_file_mode(local.file_mode);
      }
      const size_t len = std::min(data.size() - at, p2p::kChunkBytes);
      msg.set_offset(static_cast<int64_t>(at));
      msg.set_data(data.data() + at, len);
      at += len;
      msg.set_is_final(at == data.size());
      // The peer ended the call early; Finish says why.
      open = writer->Write(msg);
    } while (open && at < data.size());
  }
  if (!writer) return out;
  // A failed half-close shows again in Finish.
  if (open) (void)writer->WritesDone();
  // `resp` is filled in only once Finish has returned.
  const grpc::Status status = writer->Finish();
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    logging::Info(kCategory, "{} does not take batched files; pushing one file per call",
                  link_.peer_name);
    features_.no_batches = true;
    for (const Sent& o : sending) out[o.op].run_alone = true;
    for (size_t i : unsent) out[i].run_alone = true;
    return out;
  }
  // The call ended before their turn: each goes on its own, with an
  // outcome of its own.
  for (size_t i : unsent) out[i].run_alone = true;
  // The pointers refer into `resp`. If the peer answers twice for a path, the first answer counts.
  std::map<std::string, const p2p::FileOutcome*> answers;
  for (const p2p::FileOutcome& a : resp.outcomes()) answers.emplace(a.relative_path(), &a);
  std::vector<tracking::TransferOutcome> finished;
  finished.reserve(sending.size());
  for (const Sent& o : sending) {
    const std::string& rel = ops[o.op]->relative_path;
    const int64_t size = o.size;
    if (status.ok()) {
      // Decided before the transfer is registered, so a file handed back here leaves no record of
      // a failed push.
      if (auto it = answers.find(rel); it != answers.end() && it->second->busy()) {
        // The peer is taking this file in already; alone, the push waits
        // for that and then finds the file there.
        out[o.op].run_alone = true;
        continue;
      }
    }
    const std::string id = folder.local.id.str() + "-" + rel + "-push";
    link_.stats->RegisterTransfer(id, core::TransferType::kUpload, rel, folder.local.label,
                                  folder.local.id, link_.peer_id, link_.peer_name, size);
    core::Result<void>& r = out[o.op].result;
    // Without an OK status there are no answers to go by, so every file sent fails, including
    // those whose last piece went out.
    if (!status.ok()) {
      r = std::unexpected(CallError("batch push failed", status));
    } else if (auto it = answers.find(rel); it == answers.end()) {
      r = core::Fail(core::Errc::kPeer, "batch push: no answer for this file");
    } else if (!it->second->success()) {
      r = core::Fail(core::Errc::kPeer, "push rejected: " + it->second->error_message());
    } else {
      // Progress is booked in one step once the peer confirms; bytes of a rejected file are not
      // counted.
      link_.stats->UpdateTransfer(id, size);
      logging::Info(kCategory, "Pushed '{}' to {} ({} bytes)", rel, link_.peer_name, size);
    }
    finished.push_back({id, r.has_value(), r ? "" : r.error().message});
  }
  tracking::CompleteTransfers(*link_.stats, link_.db, finished);
  return out;
}

}  // namespace sync_engine
