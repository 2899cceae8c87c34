// Queues between owned threads.
//
// BoundedQueue<T>: a fixed-capacity FIFO. TryPush never waits (event
// producers drop and count when full); Push waits for room (work queues give
// back-pressure); Pop waits for an element, a close, or a stop request.
//
// HandOff<T>: an unbuffered channel. Send returns only once a receiver has
// taken the value (or the channel closed / the sender was stopped), so the
// producer runs in lock-step with its consumer.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace core {

template <class T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full or closed; the value is then discarded.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room. False when the queue closed or the caller was stopped.
  bool Push(T value, std::stop_token stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for an element. Empty when closed and drained, or stopped.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeLocked(lock);
  }

  // Never waits.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock);
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // How many TryPush calls found the queue full or closed.
  size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  // Guarded by mu_.
  std::deque<T> items_;
  bool closed_ = false;
  size_t dropped_ = 0;
};

template <class T>
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Returns true once a receiver took the value; false when closed or stopped
  // before that (the value is then withdrawn).
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // One sender at a time owns the slot.
    if (!cv_.wait(lock, stop, [&] { return closed_ || !slot_; }) || closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return closed_ || taken_ >= ticket; })) {
      if (slot_ && taken_ < ticket) {
        slot_.reset();
        cv_.notify_all();
        return false;
      }
      return true;
    }
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || slot_.has_value(); }) || !slot_) {
      return std::nullopt;
    }
    T v = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_.
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace core
