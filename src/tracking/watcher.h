// Turns inotify events for the synced folders into index updates and sync
// requests: events are debounced per path, deletions wait out a short grace
// period (editors that save by delete and re-create leave no tombstone), and
// a folder is handed to OnChange once it has been quiet for a second.
//
// Thread safety: AddFolder, SetOnChange and Close may be called from any
// thread. OnChange runs on the watcher's own cooldown thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/queue.h"
#include "core/types.h"
#include "tracking/scanner.h"

namespace tracking {

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds debounce_delay{50};
    std::chrono::milliseconds pending_delete_delay{100};
    std::chrono::milliseconds sync_cooldown{1000};
    // How often each table is checked.
    std::chrono::milliseconds debounce_tick{50};
    std::chrono::milliseconds delete_tick{100};
    std::chrono::milliseconds cooldown_tick{500};
  };
  using ChangeFn = std::function<void(const core::FolderId&)>;

  // REQUIRES: `scanner` outlives the watcher.
  static core::Result<std::unique_ptr<Watcher>> Create(Scanner& scanner, Options options);
  static core::Result<std::unique_ptr<Watcher>> Create(Scanner& scanner) {
    return Create(scanner, Options{});
  }
  ~Watcher();  // Close()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the event reader, the debouncer, the deletion committer, the
  // cooldown checker and the worker for directory scans.
  void Run();
  // Watches every directory of the folder that its ignore rules allow.
  core::Result<void> AddFolder(const core::Folder& folder);
  void SetOnChange(ChangeFn fn);
  // Stops and joins every thread, then closes the inotify handle. Idempotent.
  void Close();

 private:
  struct PendingDelete {
    core::Folder folder;
    std::string rel_path;
    bool is_dir;
    Clock::time_point queued_at;
  };
  struct WatchedFolder {
    core::Folder folder;
    std::string root;  // lexically normal, no trailing "/"
    std::vector<std::string> ignore;
  };

  Watcher(Scanner& scanner, Options options, int inotify_fd, int wake_fd);

  void ReadLoop(std::stop_token stop);
  void DebounceLoop(std::stop_token stop);
  void DeleteLoop(std::stop_token stop);
  void CooldownLoop(std::stop_token stop);
  void WorkLoop(std::stop_token stop);

  void HandlePath(const std::string& path);
  // The folder whose root is `path` or an ancestor of it, longest root first.
  std::shared_ptr<const WatchedFolder> FolderFor(const std::string& path) const;
  // Adds watches on `dir` and every directory below it that is not ignored.
  void WatchTree(const WatchedFolder& wf, const std::string& dir, bool log_errors_as_new);
  bool AddWatch(const std::string& dir, std::string* error);
  void ScheduleSync(const core::FolderId& folder);
  void RescanAll();
  // Moves the folders the scanner could not record a change of into
  // rescans_owed_ (see Scanner::TakeFoldersOwedAScan).
  void CollectOwedRescans();
  void OweRescan(const core::Folder& folder);
  // Runs `fn` every `tick` while `has_work` holds; while it does not, the
  // thread sleeps until Wake, so an idle node has no thread waking.
  template <class HasWork, class Fn>
  void Every(std::stop_token stop, std::chrono::milliseconds tick, HasWork has_work, Fn fn);
  // Something was queued for a ticker. Call without holding a table's mutex.
  void Wake();

  Scanner& scanner_;
  const Options options_;
  const int inotify_fd_;
  const int wake_fd_;  // an eventfd: a stop request wakes the reader's poll

  // Folders keyed by root. Read by the debouncer, written by AddFolder.
  mutable std::shared_mutex folders_mu_;
  std::map<std::string, std::shared_ptr<const WatchedFolder>, std::greater<>> folders_;

  std::mutex watches_mu_;
  std::unordered_map<int, std::string> watch_dirs_;  // watch descriptor -> directory

  std::mutex debounce_mu_;
  std::unordered_map<std::string, Clock::time_point> pending_events_;

  std::mutex pending_delete_mu_;
  std::unordered_map<std::string, PendingDelete> pending_deletes_;
  // Folders owed a full scan, by when it is due; the deletion ticker runs
  // them until one succeeds. Guarded by pending_delete_mu_.
  std::map<core::FolderId, std::pair<core::Folder, Clock::time_point>> rescans_owed_;

  std::mutex sync_mu_;
  std::map<core::FolderId, Clock::time_point> last_change_;
  std::map<core::FolderId, bool> pending_sync_;

  // Tickers with nothing queued wait here. Taken before a table's mutex,
  // never while one is held.
  std::mutex work_mu_;
  std::condition_variable_any work_cv_;

  std::mutex on_change_mu_;
  ChangeFn on_change_;

  // Directory scans and overflow rescans, off the debouncer's thread.
  core::BoundedQueue<std::function<void()>> work_{1024};

  std::mutex close_mu_;
  bool closed_ = false;
  std::vector<std::jthread> threads_;  // declared last: joined first
};

}  // namespace tracking
