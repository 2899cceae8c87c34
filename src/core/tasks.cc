#include "core/tasks.h"

#include <utility>

namespace core {

TaskGroup::TaskGroup(std::stop_token stop, std::function<void(const std::exception&)> on_error)
    : stop_(std::move(stop)), on_error_(std::move(on_error)) {}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Finished tasks are joined here (at once) so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->done->load() ? tasks_.erase(it) : std::next(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), done] {
                          try {
                            fn(stop_);
                          } catch (const std::exception& e) {
                            if (on_error_) on_error_(e);
                          }
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Joined without the lock: a task may still be starting another.
  tasks.clear();
}

bool TaskGroup::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace core
