#include "sync/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "p2p/server.h"
#include "tracking/remove.h"
#include "tracking/scanner.h"
#include "util/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A peer's name as it may appear inside a file name: no separators, no NUL,
// no leading dots (which would hide the copy or climb directories).
std::string SafeNamePart(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '/' && c != '\0') out += c;
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "peer" : out;
}

core::Result<void> CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(core::ErrnoError(errno, "open " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(core::ErrnoError(e, "create " + to));
  }
  std::vector<char> buf(1 << 20);
  core::Result<void> r;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = std::unexpected(core::ErrnoError(errno, "read " + from));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        r = std::unexpected(core::ErrnoError(errno, "write " + to));
        break;
      }
      done += w;
    }
    if (!r) break;
  }
  if (r && ::fsync(out) != 0) r = std::unexpected(core::ErrnoError(errno, "fsync " + to));
  ::close(in);
  ::close(out);
  return r;
}

}  // namespace

std::string ConflictName(const std::string& path, std::string_view peer_name,
                         core::TimePoint now) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && dot >= base;
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  std::time_t t = static_cast<std::time_t>(core::ToUnixSeconds(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  return fmt::format("{}.conflict-{}-{}{}", stem, SafeNamePart(peer_name), stamp, ext);
}

Engine::Engine(const PeerLink& link, Semaphore& semaphore)
    : link_(link), semaphore_(semaphore), transfer_(link) {}

core::Result<Index> Engine::ExchangeMetadata(const SyncFolder& folder, const Index& local) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kIndexExchangeDeadline);
  const std::stop_callback cancel(stop_.get_token(), [&ctx] { ctx.TryCancel(); });
  auto stream = link_.client->ExchangeIndex(&ctx);
  p2p::IndexUpdateRequest req;
  req.set_folder_id(folder.remote_id);
  for (const auto& [path, meta] : local) p2p::ToWire(meta, req.add_files());
  if (!stream->Write(req)) {
    grpc::Status s = stream->Finish();
    return core::Fail(core::Errc::kPeer, "send index: " + s.error_message());
  }
  req.Clear();  // sent; the peer's index may be as large
  // A failed half-close shows again in Finish below.
  (void)stream->WritesDone();
  Index remote;
  // The peer answers with one message. Read() also says false when a
  // message arrived but did not parse (a name that is not UTF-8, for one),
  // and the call still ends OK: only counting what arrived tells that apart
  // from an index that was complete.
  size_t messages = 0;
  p2p::IndexUpdateRequest resp;
  std::optional<core::Error> refused;
  while (stream->Read(&resp)) {
    ++messages;
    // The message is parsed by now; what can still be bounded is what we
    // build from it (the same budget the server applies to ours).
    const size_t entries = remote.size() + static_cast<size_t>(resp.files_size());
    if (entries > p2p::kDefaultMaxIndexCostBytes / p2p::kIndexEntryCostBytes) {
      refused = core::Error{core::Errc::kPeer,
                            fmt::format("exchange index: index too large: {} entries", entries)};
    }
    for (const auto& f : resp.files()) {
      if (refused) break;
      if (f.relative_path().size() > p2p::kMaxPathBytes) {
        refused = core::Error{core::Errc::kPeer,
                              fmt::format("exchange index: malformed index: a path of {} bytes",
                                          f.relative_path().size())};
        break;
      }
      remote[f.relative_path()] = p2p::FromWire(f);
    }
    if (refused) {
      ctx.TryCancel();
      break;
    }
  }
  if (refused) {
    // Cancelled by us: the status says only that.
    (void)stream->Finish();
    return std::unexpected(std::move(*refused));
  }
  if (grpc::Status s = stream->Finish(); !s.ok()) {
    return core::Fail(core::Errc::kPeer, s.error_message().empty()
                                             ? fmt::format("exchange index: code {}",
                                                           static_cast<int>(s.error_code()))
                                             : s.error_message());
  }
  if (messages == 0) {
    return core::Fail(core::Errc::kPeer,
                      "exchange index: the peer sent no index, or one that does not parse");
  }
  return remote;
}

std::vector<SyncOp> Engine::Plan(const Index& local, const Index& remote,
                                 const SyncFolder& folder) {
  const fs::path root = folder.local.local_path;
  PlanChecks checks;
  checks.in_cooldown = [this](std::string_view rel) {
    return link_.stats->IsPathInCooldown(rel);
  };
  checks.local_file_exists = [&root](std::string_view rel) {
    struct stat st {};
    return ::lstat((root / std::string(rel)).c_str(), &st) == 0;
  };
  checks.path_allowed = [&root](std::string_view rel) {
    return util::ResolveInFolder(root, rel).has_value();
  };
  return ComputeSyncPlan(local, remote, checks);
}

void Engine::StartSync(const SyncFolder& folder) {
  std::lock_guard lock(sync_mu_);
  if (stop_.stop_requested()) return;
  logging::Info(kCategory, "StartSync called for folder '{}' (RemoteID: {})", folder.local.label,
                folder.remote_id);
  auto local = link_.db->GetIndex(folder.local.id);
  if (!local) {
    logging::Error(kCategory, "Failed to get local index: {}", local.error().message);
    return;
  }
  logging::Debug(kCategory, "Local index for '{}' has {} items", folder.local.label, local->size());
  auto remote = ExchangeMetadata(folder, *local);
  if (!remote) {
    logging::Error(kCategory, "Metadata exchange failed: {}", remote.error().message);
    link_.stats->ReportError(folder.local.id, link_.peer_name, remote.error().message);
    return;
  }
  auto plan = Plan(*local, *remote, folder);
  if (plan.empty()) return;
  logging::Info(kCategory, "Sync cycle for '{}' with {}: {} operations", folder.local.label,
                link_.peer_name, plan.size());
  ExecutePlan(plan, folder);
}

core::Result<void> Engine::ProcessRemoteIndex(const std::vector<core::FileMetadata>& files,
                                              const SyncFolder& folder) {
  std::lock_guard lock(sync_mu_);
  logging::Info(kCategory, "Processing passive index for '{}' from {}", folder.local.label,
                link_.peer_name);
  auto local = link_.db->GetIndex(folder.local.id);
  if (!local) return std::unexpected(local.error());
  Index remote;
  for (const auto& f : files) remote[f.relative_path] = f;
  auto plan = Plan(*local, remote, folder);
  if (!plan.empty()) ExecutePlan(plan, folder);
  return {};
}

void Engine::ExecutePlan(const std::vector<SyncOp>& plan, const SyncFolder& folder) {
  std::vector<SyncOp> resume, main, pushes, deletions;
  for (const SyncOp& op : plan) {
    if (op.action == Action::kUpload) {
      pushes.push_back(op);
      continue;
    }
    if (op.action == Action::kDelete || op.action == Action::kPushDelete) {
      deletions.push_back(op);
      continue;
    }
    if (op.action == Action::kDownload) {
      struct stat st {};
      auto target = util::ResolveInFolder(folder.local.local_path, op.relative_path);
      if (target &&
          ::lstat((target->string() + std::string(tracking::kDownloadTempSuffix)).c_str(), &st) ==
              0) {
        logging::Debug(kCategory, "Prioritizing '{}' - existing temp file found", op.relative_path);
        resume.push_back(op);
        continue;
      }
    }
    main.push_back(op);
  }
  // The peer plans the mirror image of this plan at the same time (what we
  // push, it pulls). Taking uploads from the far end of the path order makes
  // the two sides meet halfway, each file crossing once, instead of both
  // racing over the same files in the same order.
  main.insert(main.end(), pushes.rbegin(), pushes.rend());
  if (!resume.empty()) {
    logging::Info(kCategory, "Phase 1: Resuming {} partial downloads (temp files exist)",
                  resume.size());
    ExecuteOpsParallel(resume, folder);
  }
  if (!main.empty()) {
    logging::Info(kCategory, "Phase 2: Executing {} sync operations (create/update)", main.size());
    ExecuteOpsParallel(main, folder);
  }
  if (!deletions.empty()) {
    logging::Info(kCategory, "Phase 3: Executing {} deletion operations", deletions.size());
    ExecuteOpsParallel(deletions, folder);
  }
}

void Engine::RunOp(const SyncOp& op, const SyncFolder& folder) {
  core::Result<void> r;
  try {
    r = Execute(op, folder);
  } catch (const std::exception& e) {
    r = core::Fail(core::Errc::kInternal, e.what());
  }
  if (!r) {
    if (r.error().message.find("read-only file system") != std::string::npos ||
        r.error().message.find("Read-only file system") != std::string::npos) {
      logging::Error(kCategory,
                     "CRITICAL: Disk appears to be Read-Only. Please check OS mount "
                     "permissions for {}",
                     folder.local.local_path);
    }
    logging::Error(kCategory, "Op failed for {}: {}", op.relative_path, r.error().message);
    link_.stats->ReportError(folder.local.id, link_.peer_name,
                             fmt::format("{}: {}", op.relative_path, r.error().message));
    link_.stats->ReportSyncFailure(op.relative_path);
  } else {
    link_.stats->ReportSyncSuccess(op.relative_path);
  }
}

void Engine::ExecuteOpsParallel(const std::vector<SyncOp>& ops, const SyncFolder& folder) {
  // Permits are taken here, in list order, and returned by the worker that
  // ran the operation. Workers are reused: a thread is started only when no
  // idle one is waiting, so a phase of ten thousand small files costs as
  // many threads as the permits allow at once, not one each.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<const SyncOp*> queued;
  size_t idle = 0;
  bool finished = false;
  std::vector<std::jthread> workers;
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return !queued.empty() || finished; });
      --idle;
      if (queued.empty()) return;
      const SyncOp* op = queued.front();
      queued.pop_front();
      lock.unlock();
      RunOp(*op, folder);
      lock.lock();
      // Returned under the lock: by the time the dispatcher can queue the
      // next operation, this worker counts as idle and takes it.
      semaphore_.Release();
    }
  };
  for (const SyncOp& op : ops) {
    if (!semaphore_.Acquire(stop_.get_token())) {
      logging::Info(kCategory, "Stopping: {} operations not started", ops.size() - (&op - ops.data()));
      break;
    }
    std::unique_lock lock(mu);
    queued.push_back(&op);
    if (queued.size() <= idle) {
      cv.notify_one();
      continue;
    }
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      // No thread to be had: the workers we have take it in turn, and
      // without any the operation runs here.
      logging::Warn(kCategory, "Could not start a sync worker: {}", e.what());
      if (workers.empty()) {
        queued.pop_back();
        lock.unlock();
        RunOp(op, folder);
        semaphore_.Release();
      }
    }
  }
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  workers.clear();  // joins every worker of this phase
}

core::Result<void> Engine::Execute(const SyncOp& op, const SyncFolder& folder) {
  switch (op.action) {
    case Action::kDelete:
      return PerformDelete(*op.remote_meta, folder);
    case Action::kUpload:
      return transfer_.PushFile(*op.local_meta, folder);
    case Action::kConflict:
      return ResolveConflict(*op.remote_meta, folder);
    case Action::kDownload:
      return transfer_.SyncFile(*op.remote_meta, folder);
    case Action::kLocalCopy: {
      auto r = PerformLocalCopy(op.local_source, *op.remote_meta, folder);
      if (r) return r;
      logging::Info(kCategory, "Local copy source '{}' unusable ({}), falling back to download for '{}'",
                    op.local_source, r.error().message, op.relative_path);
      return transfer_.SyncFile(*op.remote_meta, folder);
    }
    case Action::kPushDelete:
      return transfer_.PushDelete(*op.local_meta, folder);
    case Action::kPushRename: {
      auto r = transfer_.PushRename(*op.local_meta, op.local_source, folder);
      if (r) return r;
      // The peer could not vouch for the copy: send the content instead.
      logging::Info(kCategory, "Rename of '{}' refused ({}), uploading instead", op.relative_path,
                    r.error().message);
      return transfer_.PushFile(*op.local_meta, folder);
    }
  }
  return {};
}

core::Result<void> Engine::PerformLocalCopy(const std::string& source,
                                            const core::FileMetadata& remote,
                                            const SyncFolder& folder) {
  auto from = util::ResolveInFolder(folder.local.local_path, source);
  if (!from) return std::unexpected(from.error());
  auto to = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!to) return std::unexpected(to.error());
  const std::string target = to->string();
  const std::string temp = target + std::string(tracking::kDownloadTempSuffix);
  auto guard = link_.path_locks->Lock(target);
  tracking::TempFileRegistry::Lease lease;
  if (link_.temp_files) lease = link_.temp_files->Register(temp);
  if (auto made = util::MakeDirs(util::ParentOf(target), 0755); !made) return made;
  // Copy beside the target and check the content before it replaces
  // anything: the source may have changed since it was indexed.
  if (auto c = CopyFile(from->string(), temp); !c) {
    ::unlink(temp.c_str());
    return c;
  }
  auto hash = tracking::HashRegularFile(temp);
  if (!hash || *hash != remote.version_hash) {
    ::unlink(temp.c_str());
    return core::Fail(core::Errc::kCorrupt, "local copy source no longer has the expected content");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(core::ErrnoError(e, "rename " + temp));
  }
  timespec ts[2] = {{remote.modified, 0}, {remote.modified, 0}};
  ::utimensat(AT_FDCWD, target.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  if (remote.file_mode != 0) ::chmod(target.c_str(), remote.file_mode & 07777);
  (void)util::ApplyParentOwnership(target);
  (void)link_.db->UpdateFile(folder.local.id, remote.relative_path, remote.size, remote.modified,
                             remote.version_hash, false, remote.file_mode);
  const std::string id = folder.local.id.str() + "-" + remote.relative_path + "-copy";
  link_.stats->RegisterTransfer(id, core::TransferType::kDownload, remote.relative_path,
                                folder.local.label, folder.local.id, link_.peer_id,
                                link_.peer_name, remote.size);
  link_.stats->CompleteTransfer(id);
  return {};
}

core::Result<void> Engine::PerformDelete(const core::FileMetadata& remote,
                                         const SyncFolder& folder) {
  auto target = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!target) return std::unexpected(target.error());
  auto guard = link_.path_locks->Lock(*target);
  // Removal decides on the index as it is, before this deletion is recorded
  // in it; a file it keeps is re-indexed by the scanner as the newer one.
  auto kept = tracking::RemoveDeletedPath(*link_.db, folder.local.id, *target,
                                          remote.relative_path, remote.modified, kCategory);
  if (!kept) return std::unexpected(kept.error());
  if (auto m = link_.db->MarkDeleted(folder.local.id, remote.relative_path, remote.modified,
                                     remote.version_hash);
      !m) {
    return m;
  }
  logging::Info(kCategory, "Deleted '{}' (synced from peer)", remote.relative_path);
  return {};
}

core::Result<void> Engine::ResolveConflict(const core::FileMetadata& remote,
                                           const SyncFolder& folder) {
  auto target = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!target) return std::unexpected(target.error());
  const std::string conflict = ConflictName(target->string(), link_.peer_name, core::Clock::now());
  struct stat st {};
  const bool had = ::lstat(target->c_str(), &st) == 0;
  if (::rename(target->c_str(), conflict.c_str()) != 0) {
    return core::WrapFail(core::ErrnoError(errno, target->string()), "failed to rename conflict");
  }
  logging::Warn(kCategory, "Conflict detected for '{}'. Local moved to {}", remote.relative_path,
                fs::path(conflict).filename().string());
  logging::Warn(kCategory,
                "Conflict Details - Remote: Hash={}, Size={}, Mod={} | Local (moved): Hash=?, "
                "Size={}, Mod={}",
                remote.version_hash.substr(0, 8), remote.size, remote.modified,
                had ? static_cast<int64_t>(st.st_size) : 0,
                had ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0);
  return transfer_.SyncFile(remote, folder);
}

}  // namespace sync_engine
