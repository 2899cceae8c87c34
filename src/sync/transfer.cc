/*
 * Moves one file, directory, deletion or rename at a time between a local folder and one peer over
 * gRPC. A download resolves its target, claims a staged temporary file under the path lock, fills
 * it by stream or by blocks, and then passes through Commit, which verifies it, swaps it in and
 * updates the index. A push sends the open file in ordered chunks, after first trying to send only
 * changed blocks where the peer supports that. Failures come back as core::Result values, with
 * gRPC statuses mapped to error kinds by PeerErrc. Locks, stats and the database are shared
 * through link_.
 */
#include "sync/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <vector>

#include "core/fd.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "state/file_index.h"
#include "sync/delta.h"
#include "tracking/blocks.h"
#include "tracking/conflict_name.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"
#include "tracking/stream_writer.h"
#include "util/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Size of each chunk in a whole-file push, 128 KiB. PushFile also takes a read shorter than this
// as the end of the file.
constexpr size_t kChunkBytes = 131072;

using core::UniqueFd;

}  // namespace

// Callers act on the kind, not the text: SyncFile drops its leftover temporary file on kNotFound
// and keeps it on the others. Codes without a case of their own, PERMISSION_DENIED among them,
// become kPeer.
core::Errc PeerErrc(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return core::Errc::kUnreachable;
    case grpc::StatusCode::NOT_FOUND:
      return core::Errc::kNotFound;
    default:
      return core::Errc::kPeer;
  }
}

namespace {

// Meant for a status that is not OK. A status without text still gives a usable message:
// UNAVAILABLE with an empty message becomes "rpc failed with code 14".
core::Error StatusError(const grpc::Status& s) {
  return core::Error{PeerErrc(s), s.error_message().empty()
                                            ? "rpc failed with code " + std::to_string(s.error_code())
                                            : s.error_message()};
}

// gRPC deadlines are absolute points in time, so the duration is added to the clock at the moment
// of the call. Call it right before the RPC starts, or the allowance is already partly spent.
std::chrono::system_clock::time_point In(std::chrono::seconds d) {
  return std::chrono::system_clock::now() + d;
}

// Does `fd` hold block `b` at its own offset?
bool HoldsBlock(int fd, const p2p::BlockInfo& b, std::string& buf) {
  // The caller passes the same buffer for block after block, so its memory is reused instead of
  // being allocated each time.
  buf.resize(static_cast<size_t>(b.size()));
  auto n = core::ReadFullAt(fd, buf, b.offset());
  // A short read means the file ends inside or before this block, so the block counts as absent. A
  // read error is treated the same way, and the block is simply fetched again.
  if (!n || *n != buf.size()) return false;
  const auto& strong = b.strong_hash();
  return tracking::ValidateBlock(
      std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), b.size(), b.weak_hash(),
      std::span(reinterpret_cast<const uint8_t*>(strong.data()), strong.size()));
}

// The size and hash come from the remote entry, so the staged file is checked against what the
// peer's index promised and not against what its stream delivers. The conflict name carries the
// time of staging, not the time of the commit.
tracking::StageOptions DownloadOptions(const core::FileMetadata& remote,
                                       tracking::TempFileRegistry* registry,
                                       std::string_view peer_name) {
  return {.size = remote.size,
          .expected_hash = remote.version_hash,
          .reuse_download_temp = true,
          .registry = registry,
          .concurrent_copy_name =
              tracking::ConflictFileName(remote.relative_path, peer_name, core::Clock::now())};
}

}  // namespace

core::Result<void> TransferManager::Commit(const core::FileMetadata& remote,
                                           const SyncFolder& folder, tracking::StagedFile& staged,
                                           const std::optional<core::FileMetadata>& base,
                                           std::optional<tracking::PathLocks::Guard>& lock) {
  // The id is rebuilt from folder and path and has to equal the one SyncFile registered, or the
  // status would go to another entry.
  link_.stats->SetTransferStatus(TransferId(folder, remote), "verifying");
  // The content is checked before the lock is taken here, so hashing a large file does not hold up
  // other writers of the path.
  if (auto ok = staged.Verify(); !ok) {
    return std::unexpected(core::Wrap(ok.error(), "integrity check failed"));
  }
  // The lock is already held when SyncFile had no registry and kept its guard. Locking again here
  // would then wait on this very call.
  if (!lock) lock.emplace(link_.path_locks->Lock(staged.target()));
  auto done = staged.Commit(base, {.modified = remote.modified,
                                   .modified_nanos = remote.modified_nanos,
                                   .mode = remote.file_mode});
  if (done) {
    // The index row is written while the path lock is still held, so another holder of that lock
    // does not find the new file beside the old row. The stamp is read only after the staged file
    // has been committed.
    done = link_.db->UpdateFile(folder.local.id, remote.relative_path, remote.size,
                                remote.modified, remote.version_hash, false,
                                remote.file_mode & tracking::kPermissionBits,
                                staged.committed_stamp());
  }
  lock.reset();
  return done;
}

// A folder whose id prints as 7 and the path "docs/a.txt" give "7-docs/a.txt". PushFile adds
// "-push" to the same pattern, so an upload and a download of one path are tracked apart.
std::string TransferManager::TransferId(const SyncFolder& folder, const core::FileMetadata& remote) {
  return folder.local.id.str() + "-" + remote.relative_path;
}

core::Result<void> TransferManager::SyncFile(const core::FileMetadata& remote,
                                             const SyncFolder& folder) {
  // What the download may replace: the version indexed as it starts. A
  // local edit saved meanwhile no longer matches it and is kept.
  auto base = state::FileIndex(*link_.db).Lookup(folder.local.id, remote.relative_path);
  // Without a base, Commit could not tell a local edit from the version it may replace, so a
  // failed lookup ends the call before anything is fetched.
  if (!base) return std::unexpected(base.error());
  return SyncFile(remote, folder, *base);
}

core::Result<void> TransferManager::SyncFile(const core::FileMetadata& remote,
                                             const SyncFolder& folder,
                                             const std::optional<core::FileMetadata>& base) {
  // The relative path comes from the peer's entry, so it is resolved against the folder before any
  // use. The resulting string is also the key for both the transfer claim and the path lock.
  auto target_path = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!target_path) return std::unexpected(target_path.error());
  const std::string target = target_path->string();
  // A directory has no content to stage or verify: it is created below the opened root and the
  // call ends, without a transfer entry or an index update here. The mode is 0755 whatever the
  // remote entry says.
  if (remote.is_directory) {
    auto root = util::OpenRoot(folder.local.local_path);
    if (!root) return std::unexpected(root.error());
    auto made = util::MakeDirsBeneath(root->get(), remote.relative_path, 0755);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  // Declared outside the locked block below because the download and the commit use it after that
  // block's guard is gone.
  std::optional<tracking::StagedFile> staged;
  // Held only to claim the temporary file: the download itself runs
  // unlocked, so a stalled peer holds up no other writer of this path.
  // Without a registry to claim it in, the lock is the claim and is kept.
  std::optional<tracking::PathLocks::Guard> claim;
  // A push of this file from the peer may be under way: let it finish
  // rather than fetch the same bytes alongside it.
  const std::optional<tracking::PathLocks::Guard> in_flight =
      link_.transfer_claims != nullptr
          ? link_.transfer_claims->TryLockFor(target, tracking::kTransferPatience)
          : std::nullopt;
  {
    // Taken after the wait for a push in progress, so the check below sees what that push left
    // behind. The wait has a time limit and its outcome is not tested: when it runs out, the
    // download goes ahead without the transfer claim.
    auto guard = link_.path_locks->Lock(target);
    // The peer may have pushed this very version meanwhile.
    if (tracking::HoldsVersion(*link_.db, folder.local.id, remote.relative_path, target,
                               remote.version_hash, remote.size)) {
      logging::Debug(kCategory, "Already have '{}' at this version", remote.relative_path);
      // Leaves before the transfer is registered, so a file that is already current never shows up
      // in the stats.
      return {};
    }
    const std::string temp = target + std::string(tracking::kDownloadTempSuffix);
    // Two downloads of one target would write to the same temporary file. Testing and claiming
    // happen under one lock, so a second caller cannot slip in between; it gets kCancelled.
    if (link_.temp_files != nullptr && link_.temp_files->IsActive(temp)) {
      return core::Fail(core::Errc::kCancelled,
                        "another download of '" + remote.relative_path + "' is in progress");
    }
    auto created =
        tracking::StagedFile::Create(folder.local.local_path, remote.relative_path,
                                     DownloadOptions(remote, link_.temp_files, link_.peer_name));
    if (!created) return std::unexpected(created.error());
    staged.emplace(std::move(*created));
    // Moving the guard out of the block keeps the path locked through the download until Commit
    // releases it. With a registry the guard ends at the closing brace instead, and Commit takes
    // the lock anew.
    if (link_.temp_files == nullptr) claim.emplace(std::move(guard));
  }

  const std::string id = TransferId(folder, remote);
  link_.stats->RegisterTransfer(id, core::TransferType::kDownload, remote.relative_path,
                                folder.local.label, folder.local.id, link_.peer_id,
                                link_.peer_name, remote.size);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the target counts as existing even when it
  // points nowhere.
  const bool target_exists = ::lstat(target.c_str(), &st) == 0;
  core::Result<void> r;
  // Streaming is chosen only when there is nothing to reuse. An existing target or a leftover
  // temporary file may already hold some of the blocks, which makes comparing hashes first
  // worthwhile.
  if (!target_exists && !staged->reused()) {
    logging::Debug(kCategory, "Fast path: streaming new file '{}' ({} bytes)", remote.relative_path,
                   remote.size);
    r = StreamDownload(remote, folder, *staged, id);
  } else {
    r = BlockDownload(remote, folder, *staged, id);
  }
  // Only a completed download reaches Commit. On failure the target has not been touched.
  if (r) r = Commit(remote, folder, *staged, base, claim);
  // A download cut off midway keeps what arrived for the next attempt; one
  // the peer answered with "no such file" has none, and the path may well
  // be deleted everywhere next, leaving the leftover to nobody.
  if (!r && r.error().code == core::Errc::kNotFound) staged->Abandon();
  if (r) {
    logging::Info(kCategory, "Downloaded '{}' from {} ({} bytes)", remote.relative_path,
                  link_.peer_name, remote.size);
  }
  // Runs on success and failure alike, so the entry registered above does not stay open.
  link_.stats->CompleteTransferWithStatus(id, r.has_value(), r ? "" : r.error().message);
  return r;
}

core::Result<void> TransferManager::StreamDownload(const core::FileMetadata& remote,
                                                   const SyncFolder& folder,
                                                   tracking::StagedFile& staged,
                                                   const std::string& id) {
  grpc::ClientContext ctx;
  // Bounded like the whole-file stream; a peer that stops sending midway
  // is cut off sooner by the channel's idle limit.
  ctx.set_deadline(In(30min));
  p2p::BlockRequest req;
  req.set_folder_id(folder.remote_id);
  req.set_relative_path(remote.relative_path);
  // The single index -1 asks for the whole file as one stream, where BlockDownload lists real
  // block numbers.
  req.add_block_indices(-1);
  auto reader = link_.client->RequestBlocks(&ctx, req);
  p2p::BlockResponse resp;
  // Cancelling comes first because Finish waits for the call to end, and a peer still sending
  // would otherwise hold it up.
  auto stop = [&](core::Error e) -> core::Result<void> {
    ctx.TryCancel();
    // The stream is abandoned; its status says nothing more than `e`.
    (void)reader->Finish();
    return std::unexpected(std::move(e));
  };
  // Written in order, so the staged file hashes as it goes; never past the
  // size the peer announced.
  tracking::StreamWriter writer(staged);
  while (reader->Read(&resp)) {
    if (!resp.success()) {
      return stop(core::Error{core::Errc::kPeer, "stream error: " + resp.error_message()});
    }
    if (auto w = writer.Append(resp.data()); !w) return stop(w.error());
    // Bytes are counted only once they have been appended, so the progress shown does not run
    // ahead of the staged file.
    const auto n = static_cast<int64_t>(resp.data().size());
    link_.stats->AddDownloaded(n);
    link_.stats->UpdateTransfer(id, n);
  }
  // Read returns false both at the normal end and on a broken connection. Only the status from
  // Finish tells the two apart.
  if (grpc::Status s = reader->Finish(); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "stream request failed"));
  }
  return writer.Finish();
}

core::Result<void> TransferManager::BlockDownload(const core::FileMetadata& remote,
                                                  const SyncFolder& folder,
                                                  tracking::StagedFile& staged,
                                                  const std::string& id) {
  link_.stats->SetTransferStatus(id, "analyzing");
  // The old file's blocks: what the peer's summary is compared with, and
  // where unchanged ranges are copied from.
  std::optional<core::UniqueFd> old;
  // Failing to open the old file is no error: without it nothing can be copied, and the blocks
  // come from the leftover temporary file or the peer.
  if (auto root = util::OpenRoot(folder.local.local_path)) {
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO with no writer. The
    // check below then admits regular files only.
    if (auto fd = util::OpenBeneath(root->get(), remote.relative_path, O_RDONLY | O_NONBLOCK)) {
      if (struct stat st {}; ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        old.emplace(std::move(*fd));
      }
    }
  }
  p2p::BlockListRequest ask;
  ask.set_folder_id(folder.remote_id);
  ask.set_relative_path(remote.relative_path);
  ask.set_version_hash(remote.version_hash);
  // An empty old file has nothing to compare: the whole list in one call.
  struct stat old_st {};
  const bool comparable = old && ::fstat(old->get(), &old_st) == 0 && old_st.st_size > 0;
  // A descriptor of -1 stands for no old file to compare.
  auto compared = CompareBlocks(*link_.client, ask, remote.size, comparable ? old->get() : -1);
  if (!compared) return std::unexpected(compared.error());
  const PeerBlockList& list = compared->theirs;
  const auto& own = compared->ours.blocks;

  // Blocks the old file holds (by the peer's summary or its listed hash)
  // are copied from it a run at a time; of the rest, those the leftover
  // temporary file holds stay and the others are fetched. Whatever the
  // hashes said, the whole is verified before it replaces anything.
  std::vector<int> needed;
  std::string buf;
  int64_t run_start = 0, run_end = 0;
  auto copy_run = [&]() -> core::Result<void> {
    if (run_end == run_start) return {};
    auto c = staged.CopyRange(old->get(), run_start, run_end - run_start);
    run_start = run_end;
    return c;
  };
  for (int64_t i = 0; i < list.count(); ++i) {
    // A null entry is a block the peer did not list because the summaries already agreed on it, so
    // it counts as held.
    const p2p::BlockInfo* b = list.Listed(i);
    const auto k = static_cast<size_t>(i);
    // The offset and size must match as well as the hash, because the copy goes to the same place
    // it came from. Content that has merely shifted by a byte is not found. The hash lengths are
    // compared first so memcmp stays within both buffers.
    const bool held =
        b == nullptr ||
        (k < own.size() && own[k].offset == b->offset() && own[k].size == b->size() &&
         b->strong_hash().size() == own[k].strong_hash.size() &&
         std::memcmp(b->strong_hash().data(), own[k].strong_hash.data(),
                     own[k].strong_hash.size()) == 0);
    if (held) {
      // Adjacent held blocks join into one copy. With 131072-byte blocks where 0, 1 and 3 are
      // held, the run grows to 0..262144, block 2 flushes it, and block 3 at 393216 starts a new
      // run because run_end is still 262144.
      if (run_end != list.OffsetOf(i)) run_start = list.OffsetOf(i);
      run_end = list.OffsetOf(i) + list.SizeOf(i);
      continue;
    }
    // Block i is not held, so the run before it ends here and is copied before the block is dealt
    // with.
    if (auto c = copy_run(); !c) return c;
    // A fresh staged file has nothing worth hashing, so the disk read is made only for a reused
    // one.
    if (staged.reused() && HoldsBlock(staged.fd(), *b, buf)) {
      staged.MarkPresent(b->offset(), b->size());
    } else {
      needed.push_back(static_cast<int>(i));
    }
  }
  // A run that reaches the last block has no missing block after it to flush it.
  if (auto c = copy_run(); !c) return c;
  if (needed.empty()) return {};

  link_.stats->SetTransferStatus(id, "transferring");
  grpc::ClientContext ctx;
  // Bounded like the whole-file stream; a peer that stops sending midway
  // is cut off sooner by the channel's idle limit.
  ctx.set_deadline(In(30min));
  p2p::BlockRequest req;
  req.set_folder_id(folder.remote_id);
  req.set_relative_path(remote.relative_path);
  for (int i : needed) req.add_block_indices(i);
  auto reader = link_.client->RequestBlocks(&ctx, req);
  p2p::BlockResponse resp;
  core::Result<void> failure;
  // The name reads backwards: `failure` tests true while it holds no error, so the loop runs until
  // the first problem or the end of the stream.
  while (failure && reader->Read(&resp)) {
    if (!resp.success()) {
      // The index is checked before SizeOf and OffsetOf use it, and the length must be exact so a
      // write covers its own block and no neighbour. Blocks may arrive in any order, since each is
      // placed by its index. One that never arrives is not noticed here; verification in Commit
      // catches it.
      failure = core::Fail(core::Errc::kPeer, "remote error: " + resp.error_message());
    } else if (resp.index() < 0 || resp.index() >= list.count() ||
               static_cast<int64_t>(resp.data().size()) != list.SizeOf(resp.index())) {
      failure = core::Fail(core::Errc::kPeer, "received an invalid block");
    } else if (auto w = staged.Write(resp.data(), list.OffsetOf(resp.index())); !w) {
      failure = w;
    } else {
      const auto n = static_cast<int64_t>(resp.data().size());
      link_.stats->AddDownloaded(n);
      link_.stats->UpdateTransfer(id, n);
    }
  }
  if (!failure) {
    ctx.TryCancel();
    // The stream is abandoned; its status says nothing more than `failure`.
    (void)reader->Finish();
    return failure;
  }
  if (grpc::Status s = reader->Finish(); !s.ok()) return std::unexpected(StatusError(s));
  return {};
}

core::Result<void> TransferManager::PushFile(const core::FileMetadata& local,
                                             const SyncFolder& folder) {
  // With no known remote version there is nothing to compare with, so the file goes whole.
  return PushFile(local, folder, std::nullopt);
}

core::Result<void> TransferManager::PushFile(const core::FileMetadata& local,
                                             const SyncFolder& folder,
                                             const std::optional<core::FileMetadata>& remote) {
  auto path = util::ResolveInFolder(folder.local.local_path, local.relative_path);
  if (!path) return std::unexpected(path.error());
  // Asked before any call or stats entry is made. A peer that has already fetched this content
  // gets nothing more, and the push counts as done.
  if (link_.served != nullptr &&
      link_.served->TakeIfUnchanged(link_.peer_id, folder.local.id, local.relative_path, *path)) {
    logging::Debug(kCategory, "'{}' was fetched whole by {} since the plan; not pushing it",
                   local.relative_path, link_.peer_name);
    return {};
  }
  // These fields are common to directory, changed-block and whole-file pushes. PushChanged takes
  // the message by value, so what it sets does not leak into the whole-file push that may follow.
  p2p::PushBlockRequest msg;
  msg.set_folder_id(folder.remote_id);
  msg.set_relative_path(local.relative_path);
  msg.set_version_hash(local.version_hash);
  msg.mutable_modified()->set_seconds(local.modified);
  msg.set_file_mode(local.file_mode);

  if (local.is_directory) {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    p2p::PushBlockResponse resp;
    auto writer = link_.client->PushBlocks(&ctx, &resp);
    msg.set_is_directory(true);
    msg.set_is_final(true);
    // The result of Write is not needed: if the stream is broken, Finish reports why. The response
    // is filled in only once Finish returns.
    writer->Write(msg);
    writer->WritesDone();
    if (grpc::Status s = writer->Finish(); !s.ok()) return std::unexpected(StatusError(s));
    if (!resp.success()) return core::Fail(core::Errc::kPeer, "push failed: " + resp.error_message());
    return {};
  }

  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the link's
  // target is not sent in its place.
  UniqueFd f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) {
    return std::unexpected(core::Wrap(core::ErrnoError(errno, path->string()),
                                      "failed to open local file"));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    return std::unexpected(core::Wrap(core::ErrnoError(errno, path->string()), "failed to stat file"));
  }
  // The size comes from the open descriptor, not the index entry, so it describes the file that is
  // about to be read.
  const int64_t size = st.st_size;
  const std::string id = folder.local.id.str() + "-" + local.relative_path + "-push";
  link_.stats->RegisterTransfer(id, core::TransferType::kUpload, local.relative_path,
                                folder.local.label, folder.local.id, link_.peer_id,
                                link_.peer_name, size);
  // Every exit after the registration above goes through this, or the upload would stay listed as
  // running.
  auto done = [&](core::Result<void> r) {
    link_.stats->CompleteTransferWithStatus(id, r.has_value(), r ? "" : r.error().message);
    return r;
  };

  // Only towards a peer that has shown it fills unsent ranges from its own
  // version: one that does not would be left with gaps (and refuse them).
  if (remote && !remote->is_deleted && !remote->is_directory && link_.features != nullptr &&
      link_.features->extensions.load()) {
    // There are three outcomes: an error ends the push, true means the peer now has the file, and
    // false falls through to sending it whole.
    auto changed = PushChanged(msg, *remote, f.get(), size, id);
    if (!changed) return done(std::unexpected(std::move(changed.error())));
    if (*changed) return done({});
  }

  grpc::ClientContext ctx;
  ctx.set_deadline(In(5min));
  p2p::PushBlockResponse resp;
  auto writer = link_.client->PushBlocks(&ctx, &resp);
  msg.set_total_size(size);
  int64_t offset = 0;
  for (;;) {
    // Read straight into the message: one copy of each chunk fewer.
    std::string& chunk = *msg.mutable_data();
    chunk.resize(kChunkBytes);
    auto read = core::ReadFullAt(f.get(), chunk, offset);
    if (!read) {
      // Cancelled instead of closed with WritesDone, so the peer does not take the part sent so
      // far for a finished upload.
      ctx.TryCancel();
      writer->Finish();
      return done(std::unexpected(core::Wrap(std::move(read.error()), "read error")));
    }
    const auto n = static_cast<int64_t>(*read);
    // A 300000-byte file goes as 131072, 131072 and 37856 bytes, the short read marking the last.
    // At exactly 262144 bytes the second chunk is full but reaches the size, so no empty message
    // follows. An empty file sends one empty final message.
    const bool last = *read < kChunkBytes || offset + n >= size;
    chunk.resize(*read);
    msg.set_offset(offset);
    msg.set_is_final(last);
    if (!writer->Write(msg)) {
      // The peer answered early: it may already hold this version.
      grpc::Status s = writer->Finish();
      if (s.ok() && resp.success()) return done({});
      return done(core::Fail(core::Errc::kPeer,
                             "failed to send chunk: " + (s.ok() ? resp.error_message()
                                                                : s.error_message())));
    }
    offset += n;
    link_.stats->UpdateTransfer(id, n);
    if (last) break;
  }
  writer->WritesDone();
  if (grpc::Status s = writer->Finish(); !s.ok()) {
    return done(std::unexpected(core::Wrap(StatusError(s), "failed to complete push")));
  }
  if (!resp.success()) {
    return done(core::Fail(core::Errc::kPeer, "push rejected: " + resp.error_message()));
  }
  done({});
  logging::Info(kCategory, "Pushed '{}' to {} ({} bytes)", local.relative_path, link_.peer_name,
                offset);
  return {};
}

// Deletions carry no content, so no transfer is registered. Failure has two layers: the status
// says whether the call worked, and the response whether the peer accepted it. The entry's
// modified time is sent as the time of deletion.
core::Result<void> TransferManager::PushDelete(const core::FileMetadata& local,
                                               const SyncFolder& folder) {
  grpc::ClientContext ctx;
  ctx.set_deadline(In(10s));
  p2p::PushDeleteRequest req;
  req.set_folder_id(folder.remote_id);
  req.set_relative_path(local.relative_path);
  req.mutable_deleted_at()->set_seconds(local.modified);
  req.set_version_hash(local.version_hash);
  p2p::PushDeleteResponse resp;
  if (grpc::Status s = link_.client->PushDelete(&ctx, req, &resp); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "push delete failed"));
  }
  if (!resp.success()) {
    return core::Fail(core::Errc::kPeer, "push delete rejected: " + resp.error_message());
  }
  logging::Info(kCategory, "Pushed deletion of '{}' to {}", local.relative_path, link_.peer_name);
  return {};
}

// Only the two paths, the time and the mode travel, because the peer already has the content.
// `remote_source` is a path on the peer's side, while the destination is the local entry's own
// path.
core::Result<void> TransferManager::PushRename(const core::FileMetadata& local,
                                               const std::string& remote_source,
                                               const SyncFolder& folder) {
  grpc::ClientContext ctx;
  ctx.set_deadline(In(30s));
  p2p::PushRenameRequest req;
  req.set_folder_id(folder.remote_id);
  req.set_source_path(remote_source);
  req.set_destination_path(local.relative_path);
  req.mutable_modified()->set_seconds(local.modified);
  req.set_file_mode(local.file_mode);
  p2p::PushRenameResponse resp;
  if (grpc::Status s = link_.client->PushRename(&ctx, req, &resp); !s.ok()) {
    return std::unexpected(core::Wrap(StatusError(s), "push rename failed"));
  }
  if (!resp.success()) {
    return core::Fail(core::Errc::kPeer, "push rename rejected: " + resp.error_message());
  }
  logging::Info(kCategory, "Pushed rename '{}' -> '{}' to {}", remote_source, local.relative_path,
                link_.peer_name);
  return {};
}

}  // namespace sync_engine
