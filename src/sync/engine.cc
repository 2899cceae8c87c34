#include "sync/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "logging/logging.h"
#include "p2p/index_delta.h"
#include "p2p/server.h"
#include "state/file_index.h"
#include "state/peer_index.h"
#include "sync/delta.h"
#include "tracking/conflict_name.h"
#include "tracking/remove.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"
#include "util/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

Engine::Engine(const PeerLink& link, Semaphore& semaphore)
    : link_(link), semaphore_(semaphore), transfer_(link), batch_(link, features()) {}

core::Result<p2p::IndexUpdateRequest> Engine::Exchange(const SyncFolder& folder,
                                                       p2p::IndexUpdateRequest req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kIndexExchangeDeadline);
  const std::stop_callback cancel(stop_.get_token(), [&ctx] { ctx.TryCancel(); });
  auto stream = link_.client->ExchangeIndex(&ctx);
  req.set_folder_id(folder.remote_id);
  if (!stream->Write(req)) {
    grpc::Status s = stream->Finish();
    return core::Fail(core::Errc::kPeer, "send index: " + s.error_message());
  }
  req.Clear();  // sent; the peer's index may be as large
  // A failed half-close shows again in Finish below.
  (void)stream->WritesDone();
  // The peer answers with one message. Read() also says false when a
  // message arrived but did not parse (a name that is not UTF-8, for one),
  // and the call still ends OK: only counting what arrived tells that apart
  // from an index that was complete.
  size_t messages = 0;
  p2p::IndexUpdateRequest answer;
  p2p::IndexUpdateRequest resp;
  std::optional<core::Error> refused;
  while (stream->Read(&resp)) {
    ++messages;
    // The message is parsed by now; what can still be bounded is what we
    // build from it (the same budget the server applies to ours).
    const size_t entries = static_cast<size_t>(answer.files_size() + resp.files_size());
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
    }
    if (refused) {
      ctx.TryCancel();
      break;
    }
    if (messages == 1) {
      answer.Swap(&resp);
    } else {
      for (auto& f : *resp.mutable_files()) answer.add_files()->Swap(&f);
    }
    resp.Clear();
  }
  if (refused) {
    // Cancelled by us: the status says only that.
    (void)stream->Finish();
    return std::unexpected(std::move(*refused));
  }
  if (grpc::Status s = stream->Finish(); !s.ok()) {
    return core::Fail(PeerErrc(s), s.error_message().empty()
                                             ? fmt::format("exchange index: code {}",
                                                           static_cast<int>(s.error_code()))
                                             : s.error_message());
  }
  if (messages == 0) {
    return core::Fail(core::Errc::kPeer,
                      "exchange index: the peer sent no index, or one that does not parse");
  }
  if (p2p::IsSequenced(answer) &&
      (answer.sequence() < 0 || answer.base_sequence() < 0 || answer.peer_sequence() < 0 ||
       answer.base_sequence() > answer.sequence())) {
    return core::Fail(core::Errc::kPeer, "exchange index: malformed index: bad sequence numbers");
  }
  return answer;
}

core::Result<Index> Engine::ExchangeMetadata(const SyncFolder& folder, const Index& local) {
  p2p::IndexUpdateRequest req;
  for (const auto& [path, meta] : local) p2p::ToWire(meta, req.add_files());
  auto answer = Exchange(folder, std::move(req));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Index remote;
  for (const auto& f : answer->files()) remote[f.relative_path()] = p2p::FromWire(f);
  return remote;
}

std::vector<SyncOp> Engine::Plan(const Index& local, const Index& remote,
                                 const SyncFolder& folder, bool whole) {
  const fs::path root = folder.local.local_path;
  PlanChecks checks;
  checks.in_cooldown = [this, &folder](std::string_view rel) {
    const bool cooling = link_.stats->IsPathInCooldown(rel);
    // Skipped now; nothing else would bring it up again.
    if (cooling) Retry(folder, std::string(rel));
    return cooling;
  };
  checks.local_file_exists = [&root](std::string_view rel) {
    struct stat st {};
    return ::lstat((root / std::string(rel)).c_str(), &st) == 0;
  };
  checks.path_allowed = [&root](std::string_view rel) {
    return util::ResolveInFolder(root, rel).has_value();
  };
  const auto rules = (link_.rules != nullptr ? *link_.rules : own_rules_).For(folder.local.id, root);
  checks.ignored = [&rules](std::string_view rel) { return rules->Ignores(rel); };
  // Outlive the plan: the lookups below use them.
  const state::FileIndex index(*link_.db);
  const state::PeerIndex copy(*link_.db, link_.peer_id, folder.local.id);
  if (!whole) {
    // A failed lookup only costs the shortcut: the content is fetched or
    // sent instead of copied.
    checks.local_by_hash = [&](std::string_view hash, const auto& usable) {
      auto found = index.FirstLiveWithHash(folder.local.id, hash, usable);
      if (found) return *found;
      logging::Warn(kCategory, "Content lookup failed: {}", found.error().message);
      return std::optional<std::string>();
    };
    checks.remote_by_hash = [&](std::string_view hash, const auto& usable) {
      auto found = copy.FirstLiveWithHash(hash, usable);
      if (found) return *found;
      logging::Warn(kCategory, "Content lookup failed: {}", found.error().message);
      return std::optional<std::string>();
    };
  }
  return ComputeSyncPlan(local, remote, checks);
}

namespace {

// Plans over more paths than this read both indexes whole: one pass over
// each costs less than as many single lookups.
constexpr size_t kMaxPathsLookedUp = 4096;

// GetIndex leaves out transfer temporaries and names no peer could parse;
// a single lookup must too, or a plan of some paths would differ from the
// plan of all.
bool Listed(std::string_view rel) {
  std::string lower(rel);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(".tmp-tessary") == std::string::npos && state::IsValidUtf8(rel);
}

// Gives memory freed after handling a whole index back to the system, so an
// idle node stays small.
void GiveBackMemory() { ::malloc_trim(0); }

}  // namespace

std::set<std::string> Engine::FoldersWithRetries() {
  std::lock_guard lock(retry_mu_);
  std::set<std::string> out;
  for (const auto& [folder, paths] : retry_) {
    if (!paths.empty()) out.insert(folder);
  }
  return out;
}

void Engine::Retry(const SyncFolder& folder, const std::string& path) {
  std::lock_guard lock(retry_mu_);
  retry_[folder.local.id.str()].insert(path);
}

core::Result<void> Engine::PlanChanges(const SyncFolder& folder) {
  const std::string key = folder.local.id.str();
  Planned& planned = planned_[key];
  const state::FileIndex index(*link_.db);
  const state::PeerIndex copy(*link_.db, link_.peer_id, folder.local.id);
  // Read before the rows: whatever lands meanwhile is planned next time.
  auto progress = copy.Progress();
  if (!progress) return std::unexpected(std::move(progress.error()));
  auto position = index.Position(folder.local.id);
  if (!position) return std::unexpected(std::move(position.error()));
  std::set<std::string> retry;
  {
    std::lock_guard lock(retry_mu_);
    retry.swap(retry_[key]);
  }
  // Until planned, the retries stay owed.
  const std::set<std::string> owed = retry;
  auto keep_retries = [&] {
    std::lock_guard lock(retry_mu_);
    retry_[key].insert(owed.begin(), owed.end());
  };
  // A copy replaced whole may have lost paths: only a plan over every path
  // sees that.
  auto rules = (link_.rules != nullptr ? *link_.rules : own_rules_)
                   .For(folder.local.id, folder.local.local_path);
  bool whole =
      !planned.all_once || progress->replaced_at > planned.received || rules != planned.rules;
  Index local, remote;
  if (!whole) {
    auto local_changed = index.ChangedSince(folder.local.id, planned.local);
    auto remote_changed = copy.ReceivedSince(planned.received);
    if (!local_changed || !remote_changed) {
      keep_retries();
      return std::unexpected(!local_changed ? std::move(local_changed.error())
                                            : std::move(remote_changed.error()));
    }
    if (local_changed->empty() && remote_changed->empty() && retry.empty()) {
      planned.local = position->sequence;
      planned.received = progress->received;
      return {};
    }
    std::set<std::string> paths = std::move(retry);
    retry.clear();
    for (auto& m : *local_changed) {
      paths.insert(m.relative_path);
      std::string path = m.relative_path;
      local.emplace(std::move(path), std::move(m));
    }
    for (auto& m : *remote_changed) {
      paths.insert(m.relative_path);
      std::string path = m.relative_path;
      remote.emplace(std::move(path), std::move(m));
    }
    if (paths.size() > kMaxPathsLookedUp) {
      whole = true;
    } else {
      // Each path is planned with both of its entries, as in a plan of all.
      for (const std::string& path : paths) {
        if (!local.contains(path) && Listed(path)) {
          auto row = index.Lookup(folder.local.id, path);
          if (!row) {
            keep_retries();
            return std::unexpected(std::move(row.error()));
          }
          if (*row) local.emplace(path, std::move(**row));
        }
        if (!remote.contains(path)) {
          auto row = copy.Lookup(path);
          if (!row) {
            keep_retries();
            return std::unexpected(std::move(row.error()));
          }
          if (*row) remote.emplace(path, std::move(**row));
        }
      }
      logging::Debug(kCategory, "Planning {} changed paths of '{}' with {}", paths.size(),
                     folder.local.label, link_.peer_name);
    }
  }
  if (whole) {
    auto all_local = index.GetIndex(folder.local.id);
    auto all_remote = copy.All();
    if (!all_local || !all_remote) {
      keep_retries();
      return std::unexpected(!all_local ? std::move(all_local.error())
                                        : std::move(all_remote.error()));
    }
    local = std::move(*all_local);
    remote = std::move(*all_remote);
    logging::Debug(kCategory, "Planning all {} local and {} peer entries of '{}' with {}",
                   local.size(), remote.size(), folder.local.label, link_.peer_name);
  }
  auto plan = Plan(local, remote, folder, whole);
  ++plans_made_;
  planned.all_once = true;
  planned.rules = std::move(rules);
  planned.local = position->sequence;
  planned.received = progress->received;
  local.clear();
  remote.clear();
  if (whole) GiveBackMemory();
  if (!plan.empty()) {
    logging::Info(kCategory, "Sync cycle for '{}' with {}: {} operations", folder.local.label,
                  link_.peer_name, plan.size());
    ExecutePlan(plan, folder);
    // Thousands of transfers leave buffers behind in every arena; an idle
    // node should not keep them.
    if (plan.size() >= kMaxPathsLookedUp) GiveBackMemory();
  }
  return {};
}

bool Engine::StartSync(const SyncFolder& folder) {
  std::lock_guard lock(sync_mu_);
  if (stop_.stop_requested()) return false;
  logging::Info(kCategory, "StartSync called for folder '{}' (RemoteID: {})", folder.local.label,
                 folder.remote_id);
  auto fail = [&](std::string_view what, const core::Error& e) {
    logging::Error(kCategory, "{}: {}", what, e.message);
    link_.stats->ReportError(folder.local.id, link_.peer_name, e.message);
  };
  state::PeerIndex copy(*link_.db, link_.peer_id, folder.local.id);
  auto progress = copy.Progress();
  if (!progress) {
    fail("Failed to read the peer's index position", progress.error());
    return false;
  }
  // Changes only when the peer said it holds our index up to a point of it;
  // a peer that never said so (or speaks only the base protocol) gets the
  // whole index.
  p2p::IndexUpdateRequest req;
  if (auto filled = p2p::FillOwnIndex(*link_.db, folder.local.id, progress->acked, req); !filled) {
    fail("Failed to get local index", filled.error());
    return false;
  }
  req.set_peer_index_id(progress->held.index_id);
  req.set_peer_sequence(progress->held.sequence);
  const bool sent_whole = req.base_sequence() == 0;
  logging::Debug(kCategory, "Sending {} entries of '{}' ({})", req.files_size(),
                 folder.local.label, sent_whole ? "whole index" : "changes");
  auto answer = Exchange(folder, std::move(req));
  if (!answer) {
    fail("Metadata exchange failed", answer.error());
    return false;
  }
  if (!p2p::IsSequenced(*answer)) {
    // A peer that speaks only the base protocol: its whole index, planned
    // whole against ours, as it always was. A peer that spoke more before
    // (and was replaced by an older program) gets our whole index again.
    if (auto forgot = copy.SetAcked({}); !forgot) {
      fail("Failed to record the peer's position", forgot.error());
    }
    Index remote;
    for (const auto& f : answer->files()) remote[f.relative_path()] = p2p::FromWire(f);
    *answer = {};
    auto local = link_.db->GetIndex(folder.local.id);
    if (!local) {
      fail("Failed to get local index", local.error());
      return false;
    }
    auto plan = Plan(*local, remote, folder);
    ++plans_made_;
    local->clear();
    remote.clear();
    GiveBackMemory();
    if (plan.empty()) return false;
    logging::Info(kCategory, "Sync cycle for '{}' with {}: {} operations", folder.local.label,
                  link_.peer_name, plan.size());
    ExecutePlan(plan, folder);
    return false;
  }
  if (link_.features != nullptr) link_.features->extensions = true;
  bool again = false;
  // What the peer holds of ours now; after a refusal it tells from where
  // the next exchange must start (the whole index, mostly).
  if (auto acked = copy.SetAcked({answer->peer_index_id(), answer->peer_sequence()}); !acked) {
    fail("Failed to record the peer's position", acked.error());
  }
  if (answer->send_whole()) {
    logging::Info(kCategory, "{} could not apply our changes of '{}'; sending the whole index",
                  link_.peer_name, folder.local.label);
    again = true;
  }
  std::vector<core::FileMetadata> files;
  files.reserve(static_cast<size_t>(answer->files_size()));
  for (const auto& f : answer->files()) files.push_back(p2p::FromWire(f));
  const bool got_whole = answer->base_sequence() == 0;
  auto stored = copy.Store({answer->index_id(), answer->sequence()}, answer->base_sequence(), files,
                           p2p::kDefaultMaxIndexCostBytes / p2p::kIndexEntryCostBytes);
  files = {};
  *answer = {};
  if (got_whole || sent_whole) GiveBackMemory();
  if (!stored) {
    fail("Failed to store the peer's index", stored.error());
    return again;
  }
  if (*stored == state::Stored::kMissingBase) {
    // Changes on a point we do not hold: ask for the whole index next.
    logging::Warn(kCategory, "{} sent changes of '{}' on an index we do not hold",
                  link_.peer_name, folder.local.label);
    if (auto forgot = copy.ForgetHeld(); !forgot) {
      fail("Failed to reset the peer's index position", forgot.error());
    }
    again = true;
  }
  if (auto planned = PlanChanges(folder); !planned) fail("Planning failed", planned.error());
  return again;
}

core::Result<void> Engine::ProcessStoredIndex(const SyncFolder& folder) {
  std::lock_guard lock(sync_mu_);
  if (stop_.stop_requested()) return {};
  return PlanChanges(folder);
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
  ++plans_made_;
  local->clear();
  remote.clear();
  GiveBackMemory();
  if (!plan.empty()) ExecutePlan(plan, folder);
  return {};
}

void Engine::ExecutePlan(const std::vector<SyncOp>& plan, const SyncFolder& folder) {
  peer_lost_ = false;
  abandon_logged_ = false;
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
    // New small files and small uploads go in batches, each under one
    // permit: per call, per flush and per transaction costs are paid once
    // per batch instead of once per file.
    ExecuteUnits(GroupIntoBatches(main, folder.local.local_path, !features().no_batches), folder);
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
  Report(op, r, folder);
}

void Engine::RunUnit(const OpUnit& unit, const SyncFolder& folder) {
  if (unit.size() == 1) return RunOp(*unit.front(), folder);
  std::vector<BatchOutcome> outcomes;
  try {
    outcomes = unit.front()->action == Action::kUpload ? batch_.Push(unit, folder)
                                                       : batch_.Download(unit, folder);
  } catch (const std::exception& e) {
    outcomes.assign(unit.size(),
                    {.run_alone = false, .result = core::Fail(core::Errc::kInternal, e.what())});
  }
  for (size_t i = 0; i < unit.size(); ++i) {
    if (outcomes[i].run_alone) {
      RunOp(*unit[i], folder);
    } else {
      Report(*unit[i], outcomes[i].result, folder);
    }
  }
}

bool Engine::AbandonIfPeerLost(size_t count) {
  if (!peer_lost_) return false;
  if (!abandon_logged_.exchange(true)) {
    logging::Warn(kCategory,
                  "{} is unreachable: the operations of this plan not yet started ({} at least) "
                  "wait for the next sync",
                  link_.peer_name, count);
  }
  return true;
}

void Engine::Report(const SyncOp& op, const core::Result<void>& r, const SyncFolder& folder) {
  if (!r && r.error().code == core::Errc::kUnreachable) peer_lost_ = true;
  if (!r && (tracking::IsTargetChanged(r.error()) || tracking::IsPeerTargetChanged(r.error()))) {
    // An edit won the race, here or on the peer: it stays, and the next plan
    // sees it. Superseded, not failed.
    logging::Info(kCategory, "Kept the local change of {}; it is planned again next sync: {}",
                  op.relative_path, r.error().message);
    Retry(folder, op.relative_path);
    return;
  }
  if (!r && IsPeerNewer(r.error())) {
    logging::Info(kCategory, "{} holds a later version of {}; it is planned again next sync: {}",
                  link_.peer_name, op.relative_path, r.error().message);
    Retry(folder, op.relative_path);
    return;
  }
  if (!r && IsPeerReceiving(r.error())) {
    // Most often the peer is fetching this very version from us; the next
    // plan sees whether anything is still to move.
    logging::Info(kCategory, "{} is receiving {} already; it is planned again next sync",
                  link_.peer_name, op.relative_path);
    Retry(folder, op.relative_path);
    return;
  }
  if (!r) {
    if (r.error().message.find("read-only file system") != std::string::npos ||
        r.error().message.find("Read-only file system") != std::string::npos) {
      logging::Error(kCategory,
                     "CRITICAL: Disk appears to be Read-Only. Please check OS mount "
                     "permissions for {}",
                     folder.local.local_path);
    }
    // Content that did not hash to what was announced (changed at its
    // source while it moved) was refused whole and is fetched again: a
    // warning, not a fault of this node.
    const bool mismatch = r.error().code == core::Errc::kCorrupt ||
                          (r.error().code == core::Errc::kPeer &&
                           r.error().message.find("hash mismatch") != std::string::npos);
    if (mismatch) {
      logging::Warn(kCategory, "Op failed for {}: {}", op.relative_path, r.error().message);
    } else {
      logging::Error(kCategory, "Op failed for {}: {}", op.relative_path, r.error().message);
    }
    link_.stats->ReportError(folder.local.id, link_.peer_name,
                             fmt::format("{}: {}", op.relative_path, r.error().message));
    link_.stats->ReportSyncFailure(op.relative_path);
    Retry(folder, op.relative_path);
  } else {
    link_.stats->ReportSyncSuccess(op.relative_path);
  }
}

void Engine::ExecuteOpsParallel(const std::vector<SyncOp>& ops, const SyncFolder& folder) {
  ExecuteUnits(GroupIntoBatches(ops, folder.local.local_path, /*batches=*/false), folder);
}

void Engine::ExecuteUnits(const std::vector<OpUnit>& ops, const SyncFolder& folder) {
  // Permits are taken here, in list order, and returned by the worker that
  // ran the operation. Workers are reused: a thread is started only when no
  // idle one is waiting, so a phase of ten thousand small files costs as
  // many threads as the permits allow at once, not one each.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<const OpUnit*> queued;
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
      const OpUnit* op = queued.front();
      queued.pop_front();
      lock.unlock();
      if (AbandonIfPeerLost(1)) {
        for (const SyncOp* o : *op) Retry(folder, o->relative_path);
      } else {
        RunUnit(*op, folder);
      }
      lock.lock();
      // Returned under the lock: by the time the dispatcher can queue the
      // next operation, this worker counts as idle and takes it.
      semaphore_.Release();
    }
  };
  for (const OpUnit& op : ops) {
    if (AbandonIfPeerLost(ops.size() - (&op - ops.data()))) {
      for (const OpUnit* rest = &op; rest != ops.data() + ops.size(); ++rest) {
        for (const SyncOp* o : *rest) Retry(folder, o->relative_path);
      }
      break;
    }
    if (!semaphore_.Acquire(stop_.get_token())) {
      logging::Info(kCategory, "Stopping: {} operations or batches not started",
                    ops.size() - (&op - ops.data()));
      for (const OpUnit* rest = &op; rest != ops.data() + ops.size(); ++rest) {
        for (const SyncOp* o : *rest) Retry(folder, o->relative_path);
      }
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
        RunUnit(op, folder);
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
      return transfer_.PushFile(*op.local_meta, folder, op.remote_meta);
    case Action::kConflict:
      // Neither version is the later: the one with the greater hash keeps
      // the path on every node, and the other is kept beside it as a
      // conflict copy, by whichever node holds it. A rule of the versions
      // alone settles any number of nodes in any order; one of node ids
      // would have a third node swing between two others' versions.
      if (op.local_meta && !op.local_meta->is_directory && !op.remote_meta->is_directory &&
          op.local_meta->version_hash > op.remote_meta->version_hash) {
        logging::Info(kCategory, "Simultaneous edit of '{}': this version keeps the path",
                      op.relative_path);
        return transfer_.PushFile(*op.local_meta, folder, op.remote_meta);
      }
      return ResolveConflict(*op.remote_meta, folder);
    // Both replace only the local version the plan was made against: an
    // edit saved since, indexed or not, is kept for the next plan.
    case Action::kDownload:
      return transfer_.SyncFile(*op.remote_meta, folder, op.local_meta);
    case Action::kLocalCopy: {
      auto r = PerformLocalCopy(op.local_source, *op.remote_meta, op.local_meta, folder);
      if (r || tracking::IsTargetChanged(r.error())) return r;
      logging::Info(kCategory, "Local copy source '{}' unusable ({}), falling back to download for '{}'",
                    op.local_source, r.error().message, op.relative_path);
      return transfer_.SyncFile(*op.remote_meta, folder, op.local_meta);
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
                                            const std::optional<core::FileMetadata>& base,
                                            const SyncFolder& folder) {
  if (auto checked = util::ResolveInFolder(folder.local.local_path, source); !checked) {
    return std::unexpected(checked.error());
  }
  auto to = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!to) return std::unexpected(to.error());
  auto root = util::OpenRoot(folder.local.local_path);
  if (!root) return std::unexpected(root.error());
  auto in = util::OpenBeneath(root->get(), source, O_RDONLY | O_NONBLOCK);
  if (!in) return std::unexpected(in.error());
  if (struct stat st {}; ::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::Fail(core::Errc::kInvalidArgument, "local copy source is not a regular file");
  }
  // Copied beside the target and checked before it replaces anything: the
  // source may have changed since it was indexed.
  auto staged = tracking::StagedFile::Create(
      folder.local.local_path, remote.relative_path,
      {.size = remote.size,
       .expected_hash = remote.version_hash,
       .reuse_download_temp = false,
       .registry = link_.temp_files,
       .concurrent_copy_name =
           tracking::ConflictFileName(remote.relative_path, link_.peer_name, core::Clock::now())});
  if (!staged) return std::unexpected(staged.error());
  if (auto copied = staged->CopyFrom(in->get()); !copied) return copied;
  if (auto ok = staged->Verify(); !ok) {
    return core::Fail(core::Errc::kCorrupt,
                      "local copy source no longer has the expected content: " + ok.error().message);
  }
  {
    const auto guard = link_.path_locks->Lock(*to);
    if (auto done = staged->Commit(base, {.modified = remote.modified,
                                           .modified_nanos = remote.modified_nanos,
                                           .mode = remote.file_mode});
        !done) {
      return done;
    }
    if (auto updated = link_.db->UpdateFile(folder.local.id, remote.relative_path, remote.size,
                                            remote.modified, remote.version_hash, false,
                                            remote.file_mode & tracking::kPermissionBits,
                                            staged->committed_stamp());
        !updated) {
      return updated;
    }
  }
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
  // A directory's deletion covers only the files below it the peer had.
  auto applied = tracking::ApplyPeerDeletion(
      *link_.db, folder.local.id, *target, remote.relative_path, remote.modified,
      remote.version_hash, kCategory,
      tracking::DeletionsKnownTo(*link_.db, link_.peer_id, folder.local.id));
  if (!applied) return std::unexpected(applied.error());
  // What was kept said so already, and stays in the index as it is.
  if (applied->gone) {
    tracking::RemoveDownloadLeftover(folder.local.local_path, remote.relative_path,
                                     link_.temp_files);
    logging::Info(kCategory, "Deleted '{}' (synced from peer)", remote.relative_path);
  }
  return {};
}

core::Result<void> Engine::ResolveConflict(const core::FileMetadata& remote,
                                           const SyncFolder& folder) {
  auto target = util::ResolveInFolder(folder.local.local_path, remote.relative_path);
  if (!target) return std::unexpected(target.error());
  const std::string& rel = remote.relative_path;
  const size_t slash = rel.rfind('/');
  const std::string dir_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string conflict =
      tracking::ConflictFileName(name, link_.peer_name, core::Clock::now());
  // Renamed within a handle of its directory opened beneath the root: a
  // directory swapped for a link since the check leads nowhere.
  auto root = util::OpenRoot(folder.local.local_path);
  if (!root) return std::unexpected(root.error());
  auto dir = util::OpenBeneath(root->get(), dir_rel, O_RDONLY | O_DIRECTORY);
  if (!dir && dir.error().code == core::Errc::kNotFound) {
    // Nothing local to keep: the download creates the file.
    return transfer_.SyncFile(remote, folder, std::nullopt);
  }
  if (!dir) return core::WrapFail(dir.error(), "failed to rename conflict");
  struct stat st {};
  std::string moved_to;
  {
    const auto guard = link_.path_locks->Lock(*target);
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
    // Never over an existing file: a second conflict within the same second
    // (or a file that happens to bear the name) gets a numbered name.
    auto moved = tracking::MoveAside(dir->get(), name, conflict);
    if (!moved) return core::WrapFail(moved.error(), "failed to rename conflict");
    // Nothing at the name: the download simply creates the file.
    moved_to = std::move(*moved);
  }
  logging::Warn(kCategory, "Conflict detected for '{}'. Local moved to {}", rel, moved_to);
  logging::Warn(kCategory,
                "Conflict Details - Remote: Hash={}, Size={}, Mod={} | Local (moved): Hash=?, "
                "Size={}, Mod={}",
                remote.version_hash.substr(0, 8), remote.size, remote.modified,
                static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec));
  // The local version is safe under its new name; the remote one takes the
  // place only if nothing else appeared there meanwhile.
  return transfer_.SyncFile(remote, folder, std::nullopt);
}

}  // namespace sync_engine
