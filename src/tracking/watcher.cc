/*
 * Feeds inotify events through a chain of threads until they become index changes and sync
 * callbacks. ReadLoop turns raw events into timestamped paths; DebounceLoop hands settled paths to
 * HandlePath, which asks the disk what is there now and then updates the index, queues a scan or
 * parks a deletion for DeleteLoop. These routes lead to ScheduleSync, whose timestamps
 * CooldownLoop checks before it calls back, while WorkLoop runs the long scans. Each table has its
 * own mutex, and producers release it before calling Wake. Create comes first, Run starts the
 * threads, and Close ends the watcher for good.
 */
#include "tracking/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "logging/logging.h"
#include "tracking/ignore.h"
#include "tracking/walk.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;

// How long a folder whose change could not be recorded waits for its scan,
// and between scans that fail: the cause (a full disk, say) takes a while
// to clear, and every scan logs its failure.
constexpr auto kOwedRescanRetry = std::chrono::seconds(5);

// The last three bits are options, not events: IN_ONLYDIR makes the add fail if the path is no
// directory by then, and IN_EXCL_UNLINK silences files that were unlinked but are still held open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// Purely textual, with no disk access: "/a/x/../b/" becomes "/a/b". Folder roots and event paths
// both pass through here, so they can be compared as strings.
std::string Normal(const std::string& p) {
  // lexically_normal keeps a trailing slash, which the loop below strips; the size test leaves "/"
  // itself intact.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path of `full` below `root`, or empty when it is not below it. Never
// yields ".." elements: an event outside a folder has no place in it.
std::string RelativeTo(const std::string& root, const std::string& full) {
  // Equal paths also give an empty result, so callers that accept the root must test for it
  // separately.
  if (full.size() <= root.size() || full.compare(0, root.size(), root) != 0) return {};
  if (root == "/") return full.substr(1);
  // The prefix must end at an element boundary: for root "/a", "/ab/c" matches two characters but
  // has 'b' at index 2, so it is not below it.
  if (full[root.size()] != '/') return {};
  return full.substr(root.size() + 1);
}

std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

core::Result<std::unique_ptr<Watcher>> Watcher::Create(Scanner& scanner, Options options) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(core::ErrnoError(errno, "inotify_init1"));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(core::ErrnoError(e, "eventfd"));
  }
  // The constructor is private, so make_unique could not reach it. From here on the watcher owns
  // both descriptors.
  return std::unique_ptr<Watcher>(new Watcher(scanner, options, fd, wake));
}

Watcher::Watcher(Scanner& scanner, Options options, int inotify_fd, int wake_fd)
    : scanner_(scanner), options_(options), inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  std::vector<std::jthread> threads;
  {
    // Marking closed_ and taking the threads under one lock means a later Run starts nothing. The
    // join further down then happens without close_mu_ held.
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    threads = std::move(threads_);
  }
  // All threads are told to stop before the first join, so they wind down side by side. The
  // tickers' waits take the stop token; the reader blocks in poll and needs the eventfd write as
  // well.
  for (auto& t : threads) t.request_stop();
  uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, and then
  // the reader is already woken.
  (void)::write(wake_fd_, &one, sizeof one);
  work_.Close();
  // Joining must precede the two closes, or ReadLoop could poll a descriptor number the process
  // has already reused.
  threads.clear();  // joins
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void Watcher::Run() {
  std::lock_guard lock(close_mu_);
  // A second Run, or one after Close, does nothing.
  if (closed_ || !threads_.empty()) return;
  threads_.emplace_back([this](std::stop_token s) { ReadLoop(s); });
  threads_.emplace_back([this](std::stop_token s) { DebounceLoop(s); });
  threads_.emplace_back([this](std::stop_token s) { DeleteLoop(s); });
  threads_.emplace_back([this](std::stop_token s) { CooldownLoop(s); });
  threads_.emplace_back([this](std::stop_token s) { WorkLoop(s); });
}

void Watcher::SetOnChange(ChangeFn fn) {
  std::lock_guard lock(on_change_mu_);
  on_change_ = std::move(fn);
}

bool Watcher::AddWatch(const std::string& dir, std::string* error) {
  // Adding a directory that is already watched returns its existing descriptor, so repeated calls
  // are harmless, and one that was moved gets its new path stored below.
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  std::lock_guard lock(watches_mu_);
  watch_dirs_[wd] = dir;
  return true;
}

void Watcher::WatchTree(const WatchedFolder& wf, const std::string& dir, bool log_errors_as_new) {
  // Only directories need a watch, since each reports changes to its direct entries. Only a folder
  // root may be reached through a link. A watch that cannot be added is logged and the walk goes
  // on.
  Walk(dir, "", /*follow_start=*/dir == wf.root, [&](const WalkEntry& e) -> WalkStep {
    if (e.err != 0) {
      // With listing_failed set, the directory was visited once already and its watch was
      // attempted then, so there is nothing to add.
      if (!e.listing_failed) {
        logging::Debug("WATCHER", "Skipping path with error: {} ({})", e.full.string(),
                       std::strerror(e.err));
      }
      return WalkStep::kContinue;
    }
    if (!S_ISDIR(e.st->st_mode)) return WalkStep::kContinue;
    const std::string full = e.full.string();
    if (WatcherShouldIgnore(wf.ignore, wf.root, full)) {
      logging::Debug("WATCHER", "Skipping ignored directory: {}", full);
      // Skipping prunes the whole subtree, so nothing below an ignored directory costs a watch.
      return WalkStep::kSkipDir;
    }
    std::string err;
    if (!AddWatch(full, &err)) {
      // The flag changes only the wording of the message.
      if (log_errors_as_new) {
        logging::Error("WATCHER", "Error adding new directory to watch: {}", err);
      } else {
        logging::Error("WATCHER", "Error watching directory {}: {}", full, err);
      }
    }
    return WalkStep::kContinue;
  });
}

core::Result<void> Watcher::AddFolder(const core::Folder& folder) {
  logging::Info("WATCHER", "Adding folder to watcher (recursive): {}", folder.local_path);
  auto wf = std::make_shared<WatchedFolder>();
  wf->folder = folder;
  wf->root = Normal(folder.local_path);
  wf->ignore = WatcherPatternsFor(wf->root);
  {
    std::unique_lock lock(folders_mu_);
    // Published before any watch exists, so the first event already finds its folder. Adding the
    // same root again replaces the entry, while threads holding the old shared_ptr keep a valid
    // object.
    folders_[wf->root] = wf;
  }
  WatchTree(*wf, wf->root, /*log_errors_as_new=*/false);
  return {};
}

std::shared_ptr<const Watcher::WatchedFolder> Watcher::FolderFor(const std::string& path) const {
  std::shared_lock lock(folders_mu_);
  // Keys sort in descending order, so of the roots that contain `path` (each
  // a prefix of the next) the longest comes first.
  for (const auto& [root, wf] : folders_) {
    // The root itself is compared separately because RelativeTo yields an empty string for it.
    // With roots "/a" and "/a/b", the path "/a/b/c" meets "/a/b" first.
    if (path == root || !RelativeTo(root, path).empty()) return wf;
  }
  return nullptr;
}

void Watcher::Wake() {
  // Taken and released: a ticker between its check and its wait holds it,
  // so the notification cannot fall between the two.
  { std::lock_guard lock(work_mu_); }
  // Three tickers share this condition variable with different predicates, so notify_one might
  // wake only one that has nothing to do.
  work_cv_.notify_all();
}

// Each round first sleeps until has_work holds, then waits one tick, then calls fn. Work that
// arrives at an idle ticker is therefore looked at one tick later, not at once.
template <class HasWork, class Fn>
void Watcher::Every(std::stop_token stop, std::chrono::milliseconds tick, HasWork has_work,
                    Fn fn) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  for (;;) {
    {
      std::unique_lock work(work_mu_);
      // has_work runs with work_mu_ held and locks the table's mutex inside it. Taking the two in
      // the opposite order elsewhere could deadlock.
      if (!work_cv_.wait(work, stop, has_work)) return;
    }
    // Nobody notifies this local condition variable, so it is a sleep that a stop request can cut
    // short. The predicate keeps the result false, hence the separate stop_requested test.
    if (cv.wait_for(lock, stop, tick, [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    try {
      // An exception derived from std::exception costs this round only; the thread carries on with
      // the next.
      fn();
    } catch (const std::exception& e) {
      logging::Error("WATCHER", "unexpected failure: {}", e.what());
    }
    lock.lock();
  }
}

void Watcher::ReadLoop(std::stop_token stop) {
  // Aligned because the records are read in place through inotify_event pointers. One read may
  // return many of them back to back.
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logging::Error("WATCHER", "fsnotify error: {}", std::strerror(errno));
      return;
    }
    // The eventfd is written only by Close, so anything on it means stop; it is never read.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      logging::Error("WATCHER", "fsnotify error: {}", std::strerror(errno));
      return;
    }
    const auto now = Clock::now();
    std::vector<std::string> paths;
    bool overflow = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // ev->len counts the name with its NUL padding. Advancing before the continue statements
      // below keeps them from looping on the same record.
      p += sizeof(inotify_event) + ev->len;
      // An overflow record belongs to no watch, so it is handled before the descriptor lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      std::string dir;
      {
        std::lock_guard lock(watches_mu_);
        auto it = watch_dirs_.find(ev->wd);
        if (it == watch_dirs_.end()) continue;
        dir = it->second;
        // The kernel has dropped this watch, because the directory was deleted or its filesystem
        // unmounted, so the mapping goes too.
        if (ev->mask & IN_IGNORED) {
          watch_dirs_.erase(it);
          continue;
        }
      }
      // A name means an entry of the watched directory; without one the event concerns the
      // directory itself. The event type is not passed on, since HandlePath judges by what is on
      // disk later.
      if (ev->len > 0 && ev->name[0] != '\0') {
        paths.push_back(dir == "/" ? "/" + std::string(ev->name) : dir + "/" + ev->name);
      } else {
        paths.push_back(dir);
      }
    }
    if (overflow) {
      logging::Warn("WATCHER", "fsnotify error: {}", "event queue overflow, rescanning folders");
      // Queued for the worker, so that this thread can go on emptying the kernel queue during a
      // long rescan.
      if (!work_.TryPush([this] { RescanAll(); })) {
        logging::Error("WATCHER", "Rescan after overflow could not be queued");
      }
    }
    if (!paths.empty()) {
      std::lock_guard lock(debounce_mu_);
      // A newer event overwrites the older time, so many writes to one file collapse into a single
      // entry whose delay counts from the last.
      for (auto& path : paths) pending_events_[std::move(path)] = now;
    }
    Wake();
  }
}

void Watcher::DebounceLoop(std::stop_token stop) {
  Every(stop, options_.debounce_tick, [this] {
    std::lock_guard lock(debounce_mu_);
    return !pending_events_.empty();
  }, [this] {
    std::vector<std::string> due;
    {
      std::lock_guard lock(debounce_mu_);
      if (pending_events_.empty()) return;
      // With the default 50 ms delay and tick, a path touched at 0 and 40 ms is passed over in the
      // round at 50 (cutoff 0) and taken in the round at 100 (cutoff 50).
      const auto cutoff = Clock::now() - options_.debounce_delay;
      for (auto it = pending_events_.begin(); it != pending_events_.end();) {
        if (it->second <= cutoff) {
          due.push_back(it->first);
          it = pending_events_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Handled after the lock is released, so the reader can keep adding events while files are
    // examined.
    for (const std::string& path : due) HandlePath(path);
  });
}

void Watcher::HandlePath(const std::string& raw) {
  const std::string path = Normal(raw);
  auto wf = FolderFor(path);
  if (!wf) {
    logging::Debug("WATCHER", "Ignoring event for path not in any folder: {}", raw);
    return;
  }
  // Checked before the disk is touched, so an ignored path neither enters the index nor queues a
  // deletion.
  if (WatcherShouldIgnore(wf->ignore, wf->root, path)) return;
  const std::string rel = RelativeTo(wf->root, path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Other errors, such as a denied permission, do not show that the path is gone, so no deletion
    // is drawn from them.
    if (errno != ENOENT && errno != ENOTDIR) return;
    if (rel.empty()) {
      // The folder root itself went away (an unmounted disk, say): that is
      // no deletion of its content, and nothing may be tombstoned for it.
      logging::Warn("WATCHER", "Folder root {} is gone; its files are not marked deleted", path);
      return;
    }
    const std::string base = BaseName(path);
    {
      std::lock_guard lock(pending_delete_mu_);
      // Another event for the missing path restarts its grace period. The type can no longer be
      // examined, so is_dir is a guess from the name, used only in DeleteLoop's log line.
      pending_deletes_[path] =
          PendingDelete{wf->folder, rel,
                        rel.find('/') != std::string::npos || base.find('.') == std::string::npos,
                        Clock::now()};
    }
    Wake();
    logging::Debug("WATCHER", "Path removed, queuing potential deletion: {}", rel);
    return;
  }

  {
    std::lock_guard lock(pending_delete_mu_);
    // The path exists again within the grace period, so the deletion must not reach the index.
    if (pending_deletes_.erase(path) > 0) {
      logging::Debug("WATCHER", "Cancelled pending deletion (path reappeared): {}", path);
    }
  }
  // st comes from lstat, so a link to a directory is not one here and takes the file branch below.
  if (S_ISDIR(st.st_mode)) {
    // A directory moved in arrives with a whole tree below it: watch all of
    // it now, or changes deeper down would go unseen until the next full scan.
    WatchTree(*wf, path, /*log_errors_as_new=*/true);
    if (rel.empty()) return;  // the root's own attributes changed
    // Copied because the job runs later on the worker, after this call and its locals are gone.
    const core::Folder folder = wf->folder;
    const bool queued = work_.TryPush([this, path, folder] {
      logging::Info("WATCHER", "Scanning new directory: {}", path);
      if (auto scanned = scanner_.ScanSubPath(path, folder); !scanned) {
        // Gone again or unreadable: the next full scan decides.
        logging::Warn("WATCHER", "Scan of new directory {} failed: {}", path,
                      scanned.error().message);
      }
      ScheduleSync(folder.id);
    });
    if (!queued) logging::Error("WATCHER", "Scan of new directory {} could not be queued", path);
    return;
  }
  if (rel.empty()) return;
  scanner_.UpdateFileIndexIfNeeded(rel, ItemInfoFromStat(st), wf->folder);
  // Asked right after the update, so a change the scanner could not record gets a folder scan
  // scheduled.
  CollectOwedRescans();
  logging::Debug("WATCHER", "File changed: {}", rel);
  ScheduleSync(wf->folder.id);
}

void Watcher::DeleteLoop(std::stop_token stop) {
  Every(stop, options_.delete_tick, [this] {
    std::lock_guard lock(pending_delete_mu_);
    return !pending_deletes_.empty() || !rescans_owed_.empty();
  }, [this] {
    std::vector<PendingDelete> due;
    std::vector<core::Folder> rescans;
    {
      std::lock_guard lock(pending_delete_mu_);
      const auto now = Clock::now();
      for (auto it = rescans_owed_.begin(); it != rescans_owed_.end();) {
        // The second half of the pair is the time the scan is due.
        if (it->second.second <= now) {
          rescans.push_back(std::move(it->second.first));
          // Removed before the scan is queued, so that OweRescan can enter the folder afresh with
          // a new due time if the scan fails.
          it = rescans_owed_.erase(it);
        } else {
          ++it;
        }
      }
      const auto cutoff = now - options_.pending_delete_delay;
      for (auto it = pending_deletes_.begin(); it != pending_deletes_.end();) {
        if (it->second.queued_at <= cutoff) {
          due.push_back(std::move(it->second));
          it = pending_deletes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Runs without pending_delete_mu_: CollectOwedRescans takes that mutex through OweRescan and
    // would deadlock on it.
    for (const PendingDelete& d : due) {
      scanner_.MarkAsDeleted(d.folder, d.rel_path);
      logging::Info("WATCHER", "Committed deletion after grace period: {} (dir={})", d.rel_path,
                    d.is_dir);
      ScheduleSync(d.folder.id);
    }
    if (!due.empty()) CollectOwedRescans();
    for (core::Folder& folder : rescans) {
      const bool queued = work_.TryPush([this, folder] {
        if (auto scanned = scanner_.ScanFolder(folder); !scanned) {
          logging::Warn("WATCHER", "Scan of folder {} after a missed change failed: {}",
                        folder.label, scanned.error().message);
          // A failed scan goes back on the list: owed at 0 s, it is tried from 5 s on, and a
          // failure at 6 s makes it due again at 11 s.
          OweRescan(folder);
          return;
        }
        logging::Info("WATCHER", "Folder {} rescanned after a missed change", folder.label);
        ScheduleSync(folder.id);
      });
      if (!queued) OweRescan(folder);
    }
  });
}

void Watcher::CollectOwedRescans() {
  for (const core::Folder& folder : scanner_.TakeFoldersOwedAScan()) OweRescan(folder);
}

void Watcher::OweRescan(const core::Folder& folder) {
  {
    std::lock_guard lock(pending_delete_mu_);
    // try_emplace leaves an existing entry alone, so further failures in the same folder do not
    // push its due time back.
    rescans_owed_.try_emplace(folder.id, folder, Clock::now() + kOwedRescanRetry);
  }
  Wake();
}

void Watcher::ScheduleSync(const core::FolderId& folder) {
  {
    std::lock_guard lock(sync_mu_);
    // Each change restarts the cooldown. With the default 1000 ms, changes at 0 and 700 ms make
    // the folder due from 1700 ms, at the next check.
    last_change_[folder] = Clock::now();
    pending_sync_[folder] = true;
  }
  Wake();
}

void Watcher::CooldownLoop(std::stop_token stop) {
  Every(stop, options_.cooldown_tick, [this] {
    std::lock_guard lock(sync_mu_);
    // Handled folders stay in the map with a false flag, so an empty() test would keep this ticker
    // running for nothing.
    return std::ranges::any_of(pending_sync_, [](const auto& p) { return p.second; });
  }, [this] {
    std::vector<core::FolderId> due;
    {
      std::lock_guard lock(sync_mu_);
      if (pending_sync_.empty()) return;
      const auto cutoff = Clock::now() - options_.sync_cooldown;
      for (auto& [folder, pending] : pending_sync_) {
        if (pending && last_change_[folder] <= cutoff) {
          // Cleared before the callback runs, so a change that arrives during it sets the flag
          // again and leads to another call.
          pending = false;
          due.push_back(folder);
        }
      }
    }
    ChangeFn fn;
    {
      std::lock_guard lock(on_change_mu_);
      // Called through a copy, so on_change_mu_ is not held during a callback that may take long
      // or call SetOnChange itself.
      fn = on_change_;
    }
    for (const core::FolderId& folder : due) {
      logging::Info("WATCHER", "Sync cooldown elapsed for folder {}, triggering sync",
                    folder.str());
      if (fn) fn(folder);
    }
  });
}

void Watcher::WorkLoop(std::stop_token stop) {
  // One thread takes all jobs, so two scans from this queue never overlap. The loop ends when Pop
  // returns nothing.
  while (auto job = work_.Pop(stop)) {
    try {
      (*job)();
    } catch (const std::exception& e) {
      logging::Error("WATCHER", "unexpected failure: {}", e.what());
    }
  }
}

void Watcher::RescanAll() {
  std::vector<std::shared_ptr<const WatchedFolder>> all;
  {
    std::shared_lock lock(folders_mu_);
    // The pointers are copied so the scans below run without folders_mu_, and AddFolder need not
    // wait for them.
    for (const auto& [root, wf] : folders_) all.push_back(wf);
  }
  for (const auto& wf : all) {
    // Directories created while events were lost have no watch yet.
    WatchTree(*wf, wf->root, /*log_errors_as_new=*/true);
    if (auto scanned = scanner_.ScanFolder(wf->folder); !scanned) {
      logging::Error("WATCHER", "Rescan of folder {} failed: {}", wf->folder.label,
                     scanned.error().message);
      continue;  // no sync on an index the scan could not bring up to date
    }
    ScheduleSync(wf->folder.id);
  }
}

}  // namespace tracking
