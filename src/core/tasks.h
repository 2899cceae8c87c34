// Short-lived threads of one owner: each task runs on a thread of its own,
// finished ones are joined when the next one starts, and Close joins the
// rest. Nothing is detached, so the owner may go once Close returned.
//
// Thread safety: every member may be called from any thread, except that a
// task must not call Close of its own group.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace core {

class TaskGroup {
 public:
  // Every task gets `stop`; what a task throws goes to `on_error`.
  TaskGroup(std::stop_token stop, std::function<void(const std::exception&)> on_error);
  ~TaskGroup();  // Close()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn`; false, and nothing started, once the group is closed.
  bool Spawn(std::function<void(std::stop_token)> fn);
  // Refuses new tasks and joins the running ones. Their waits end only when
  // the stop the group was made with is requested: request it first.
  // Idempotent.
  void Close();
  bool closed() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::stop_token stop_;
  const std::function<void(const std::exception&)> on_error_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace core
