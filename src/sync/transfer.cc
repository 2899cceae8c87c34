#include "sync/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/fd.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "tracking/blocks.h"
#include "tracking/scanner.h"
#include "util/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kChunkBytes = 131072;
constexpr int64_t kWritebackBytes = 1 << 20;

using core::UniqueFd;

core::Error StatusError(const grpc::Status& s) {
  return core::Error{core::Errc::kPeer, s.error_message().empty()
                                            ? "rpc failed with code " + std::to_string(s.error_code())
                                            : s.error_message()};
}

std::chrono::system_clock::time_point In(std::chrono::seconds d) {
  return std::chrono::system_clock::now() + d;
}

// Which blocks of the list `path` already holds at their own offsets.
std::vector<bool> AvailableBlocks(const std::string& path,
                                  const google::protobuf::RepeatedPtrField<p2p::BlockInfo>& blocks) {
  std::vector<bool> have(static_cast<size_t>(blocks.size()), false);
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return have;
  std::vector<uint8_t> buf(4 << 20);
  for (int i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.size() < 0) continue;
    if (static_cast<size_t>(b.size()) > buf.size()) buf.resize(static_cast<size_t>(b.size()));
    auto n = core::ReadFullAt(
        f.get(), std::span<char>(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(b.size())),
        b.offset());
    if (!n || *n != static_cast<size_t>(b.size())) continue;
    const auto& strong = b.strong_hash();
    have[static_cast<size_t>(i)] = tracking::ValidateBlock(
        std::span<const uint8_t>(buf.data(), *n), b.size(), b.weak_hash(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(strong.data()), strong.size()));
  }
  return have;
}

void SetTimesAndMode(const std::string& path, const core::FileMetadata& m) {
  timespec ts[2] = {{m.modified, 0}, {m.modified, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  if (m.file_mode != 0) ::chmod(path.c_str(), m.file_mode & 07777);
  (void)util::ApplyParentOwnership(path);
}

}  // namespace

core::Result<void> TransferManager::Commit(const core::FileMetadata& remote,
                                           const SyncFolder& folder, const std::string& target,
                                           const std::string& temp) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(core::ErrnoError(errno, "rename " + temp));
  }
  SetTimesAndMode(target, remote);
  (void)link_.db->UpdateFile(folder.local.id, remote.relative_path, remote.size, remote.modified,
                             remote.version_hash, false, remote.file_mode);
  return {};
}

core::Result<void> TransferManager::SyncFile(const core::FileMetadata& remote,
                                             const SyncFolder& folder) {
  auto target_path = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!target_path) return std::unexpected(target_path.error());
  const std::string target = target_path->string();
  if (remote.is_directory) {
    if (auto made = util::MakeDirs(target, 0755); !made) return made;
    (void)util::ApplyParentOwnership(target);
    return {};
  }
  const std::string temp = target + std::string(tracking::kDownloadTempSuffix);
  auto guard = link_.path_locks->Lock(target);
  // The peer may have pushed this very version while we waited for the lock.
  if (tracking::HoldsVersion(*link_.db, folder.local.id, remote.relative_path, target,
                             remote.version_hash, remote.size)) {
    logging::Debug(kCategory, "Already have '{}' at this version", remote.relative_path);
    return {};
  }
  tracking::TempFileRegistry::Lease lease;
  if (link_.temp_files) lease = link_.temp_files->Register(temp);

  const std::string id = folder.local.id.str() + "-" + remote.relative_path;
  link_.stats->RegisterTransfer(id, core::TransferType::kDownload, remote.relative_path,
                                folder.local.label, folder.local.id, link_.peer_id,
                                link_.peer_name, remote.size);
  struct stat st {};
  const bool target_exists = ::lstat(target.c_str(), &st) == 0;
  const bool temp_exists = ::lstat(temp.c_str(), &st) == 0;
  core::Result<void> r;
  if (!target_exists && !temp_exists) {
    logging::Debug(kCategory, "Fast path: streaming new file '{}' ({} bytes)", remote.relative_path,
                   remote.size);
    r = StreamDownload(remote, folder, target, temp, id);
  } else {
    r = BlockDownload(remote, folder, target, temp, id);
  }
  link_.stats->CompleteTransferWithStatus(id, r.has_value(), r ? "" : r.error().message);
  return r;
}

core::Result<void> TransferManager::StreamDownload(const core::FileMetadata& remote,
                                                   const SyncFolder& folder,
                                                   const std::string& target,
                                                   const std::string& temp,
                                                   const std::string& id) {
  const std::string parent = util::ParentOf(target);
  if (auto made = util::MakeDirs(parent, 0755); !made) return made;
  (void)util::ApplyParentOwnership(parent);
  UniqueFd f(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (f.get() < 0) return std::unexpected(core::ErrnoError(errno, "create " + temp));
  auto fail = [&](core::Error e) -> core::Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };

  grpc::ClientContext ctx;
  ctx.set_deadline(In(30min));
  p2p::BlockRequest req;
  req.set_folder_id(folder.remote_id);
  req.set_relative_path(remote.relative_path);
  req.add_block_indices(-1);
  auto reader = link_.client->RequestBlocks(&ctx, req);
  p2p::BlockResponse resp;
  int64_t offset = 0;
  // The stream is written strictly in order, so the bytes are hashed as they
  // are written instead of reading the whole file back afterwards.
  crypto::Sha256 sha;
  int64_t flushed = 0;
  while (reader->Read(&resp)) {
    if (!resp.success()) {
      ctx.TryCancel();
      reader->Finish();
      return fail(core::Error{core::Errc::kPeer, "stream error: " + resp.error_message()});
    }
    if (auto w = core::WriteAllAt(f.get(), resp.data(), offset); !w) {
      ctx.TryCancel();
      reader->Finish();
      return fail(w.error());
    }
    sha.Update(std::string_view(resp.data()));
    const auto n = static_cast<int64_t>(resp.data().size());
    offset += n;
    // Start writing back what has arrived, so the final flush of a large
    // file does not wait for all of it at once.
    if (offset - flushed >= kWritebackBytes) {
      ::sync_file_range(f.get(), flushed, offset - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = offset;
    }
    link_.stats->AddDownloaded(n);
    link_.stats->UpdateTransfer(id, n);
  }
  if (grpc::Status s = reader->Finish(); !s.ok()) {
    return fail(core::Wrap(StatusError(s), "stream request failed"));
  }
  if (::fsync(f.get()) != 0) return fail(core::ErrnoError(errno, "fsync " + temp));
  ::close(f.release());
  link_.stats->SetTransferStatus(id, "verifying");
  const std::string hash = sha.FinishHex();
  if (hash != remote.version_hash) {
    return fail(core::Error{core::Errc::kCorrupt,
                            fmt::format("integrity check failed. Expected {}, got {}",
                                        remote.version_hash, hash)});
  }
  if (auto c = Commit(remote, folder, target, temp); !c) return fail(c.error());
  logging::Info(kCategory, "Stream downloaded '{}' from {} ({} bytes)", remote.relative_path,
                link_.peer_name, offset);
  return {};
}

core::Result<void> TransferManager::BlockDownload(const core::FileMetadata& remote,
                                                  const SyncFolder& folder,
                                                  const std::string& target,
                                                  const std::string& temp,
                                                  const std::string& id) {
  link_.stats->SetTransferStatus(id, "analyzing");
  p2p::BlockListResponse list;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(30min));
    p2p::BlockListRequest req;
    req.set_folder_id(folder.remote_id);
    req.set_relative_path(remote.relative_path);
    req.set_version_hash(remote.version_hash);
    if (grpc::Status s = link_.client->GetBlockList(&ctx, req, &list); !s.ok()) {
      return std::unexpected(core::Wrap(StatusError(s), "get block list failed"));
    }
  }
  const auto& blocks = list.blocks();
  const std::vector<bool> in_target = AvailableBlocks(target, blocks);
  const std::vector<bool> in_temp = AvailableBlocks(temp, blocks);
  std::vector<int> needed;
  for (int i = 0; i < blocks.size(); ++i) {
    if (!in_target[static_cast<size_t>(i)] && !in_temp[static_cast<size_t>(i)]) needed.push_back(i);
  }

  // Prepare the temporary file: the right length, and every block the old
  // file already has copied over.
  {
    const std::string parent = util::ParentOf(target);
    if (auto made = util::MakeDirs(parent, 0755); !made) return made;
    UniqueFd p(::open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (p.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + temp));
    const int64_t end = blocks.empty() ? 0 : blocks[blocks.size() - 1].offset() +
                                                 blocks[blocks.size() - 1].size();
    if (::ftruncate(p.get(), static_cast<off_t>(end)) != 0) {
      return std::unexpected(core::ErrnoError(errno, "truncate " + temp));
    }
    std::optional<UniqueFd> t;
    std::string buf;
    for (int i = 0; i < blocks.size(); ++i) {
      if (!in_target[static_cast<size_t>(i)] || in_temp[static_cast<size_t>(i)]) continue;
      if (!t) {
        t.emplace(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (t->get() < 0) break;
      }
      buf.resize(static_cast<size_t>(blocks[i].size()));
      auto n = core::ReadFullAt(t->get(), buf, blocks[i].offset());
      if (!n || *n != buf.size()) continue;
      (void)core::WriteAllAt(p.get(), buf, blocks[i].offset());
    }
    if (::fsync(p.get()) != 0) return std::unexpected(core::ErrnoError(errno, "fsync " + temp));
  }

  if (!needed.empty()) {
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
    UniqueFd p(::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (p.get() < 0) {
      ctx.TryCancel();
      reader->Finish();
      return std::unexpected(core::ErrnoError(errno, "open " + temp));
    }
    p2p::BlockResponse resp;
    core::Result<void> failure;
    while (failure && reader->Read(&resp)) {
      if (!resp.success()) {
        failure = core::Fail(core::Errc::kPeer, "remote error: " + resp.error_message());
      } else if (resp.index() < 0 || resp.index() >= blocks.size()) {
        failure = core::Fail(core::Errc::kPeer, "received invalid block index");
      } else if (auto w = core::WriteAllAt(p.get(), resp.data(), blocks[resp.index()].offset()); !w) {
        failure = w;
      } else {
        const auto n = static_cast<int64_t>(resp.data().size());
        link_.stats->AddDownloaded(n);
        link_.stats->UpdateTransfer(id, n);
      }
    }
    if (!failure) {
      ctx.TryCancel();
      reader->Finish();
      return failure;
    }
    if (grpc::Status s = reader->Finish(); !s.ok()) return std::unexpected(StatusError(s));
    if (::fsync(p.get()) != 0) return std::unexpected(core::ErrnoError(errno, "fsync " + temp));
  }

  link_.stats->SetTransferStatus(id, "verifying");
  auto hash = tracking::HashRegularFile(temp);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != remote.version_hash) {
    ::unlink(temp.c_str());
    return core::Fail(core::Errc::kCorrupt,
                      fmt::format("integrity check failed after download. Expected {}, got {}",
                                  remote.version_hash, *hash));
  }
  // A failed rename leaves the verified temporary file for the next attempt.
  if (auto c = Commit(remote, folder, target, temp); !c) return c;
  logging::Info(kCategory, "Downloaded '{}' from {} ({} bytes)", remote.relative_path,
                link_.peer_name, remote.size);
  return {};
}

core::Result<void> TransferManager::PushFile(const core::FileMetadata& local,
                                             const SyncFolder& folder) {
  auto path = util::ResolveInFolder(folder.local.local_path, local.relative_path);
  if (!path) return std::unexpected(path.error());
  if (link_.served != nullptr &&
      link_.served->TakeIfUnchanged(link_.peer_id, folder.local.id, local.relative_path, *path)) {
    logging::Debug(kCategory, "'{}' was fetched whole by {} since the plan; not pushing it",
                   local.relative_path, link_.peer_name);
    return {};
  }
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
    writer->Write(msg);
    writer->WritesDone();
    if (grpc::Status s = writer->Finish(); !s.ok()) return std::unexpected(StatusError(s));
    if (!resp.success()) return core::Fail(core::Errc::kPeer, "push failed: " + resp.error_message());
    return {};
  }

  UniqueFd f(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) {
    return std::unexpected(core::Wrap(core::ErrnoError(errno, path->string()),
                                      "failed to open local file"));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    return std::unexpected(core::Wrap(core::ErrnoError(errno, path->string()), "failed to stat file"));
  }
  const int64_t size = st.st_size;
  const std::string id = folder.local.id.str() + "-" + local.relative_path + "-push";
  link_.stats->RegisterTransfer(id, core::TransferType::kUpload, local.relative_path,
                                folder.local.label, folder.local.id, link_.peer_id,
                                link_.peer_name, size);
  auto done = [&](core::Result<void> r) {
    link_.stats->CompleteTransferWithStatus(id, r.has_value(), r ? "" : r.error().message);
    return r;
  };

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
      ctx.TryCancel();
      writer->Finish();
      return done(std::unexpected(core::Wrap(std::move(read.error()), "read error")));
    }
    const auto n = static_cast<int64_t>(*read);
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
