// A counting semaphore whose waits end when the waiter is asked to stop.
// std::counting_semaphore cannot be woken early, so a thread waiting for a
// permit at shutdown would hold up the join of its owner.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace core {

class Semaphore {
 public:
  // REQUIRES: permits >= 0.
  explicit Semaphore(int64_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit. False, with no permit taken, once `stop` is
  // requested.
  bool Acquire(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return available_ > 0; })) return false;
    --available_;
    return true;
  }

  // Waits at most `timeout` for a permit. False, with no permit taken, when
  // none came in time.
  template <class Rep, class Period>
  bool TryAcquireFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return available_ > 0; })) return false;
    --available_;
    return true;
  }

  // Returns one permit taken by Acquire or TryAcquireFor.
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++available_;
    }
    cv_.notify_one();
  }

  int64_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t available_;  // guarded by mu_
};

}  // namespace core
