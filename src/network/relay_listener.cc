/*
 * Hands relay connections from pushing threads to accepting ones through a bounded queue. Pushers
 * and accepters wait on the same condition variable, so each change wakes every waiter: a single
 * wake-up could land on a thread that still cannot proceed.
 */
#include "network/relay_listener.h"

#include <utility>
#include <vector>

#include "logging/logging.h"

namespace network {

namespace {
std::unexpected<core::Error> Closed() {
  return core::Fail(core::Errc::kCancelled, std::string(kListenerClosed));
}
}  // namespace

core::Result<void> ChannelListener::Push(Conn conn) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return Closed();
  queue_.push_back(std::move(conn));
  lock.unlock();
  changed_.notify_all();
  return {};
}

core::Result<ChannelListener::Conn> ChannelListener::Accept() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Also guards front(): Close leaves the queue empty, and an accepter woken by it gets here with
  // nothing to take.
  if (closed_) return Closed();
  Conn c = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return c;
}

void ChannelListener::Close() {
  std::deque<Conn> orphans;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    orphans.swap(queue_);
  }
  changed_.notify_all();
  // Closing tells the discovery server, which may wait on the network: done
  // with no lock held.
  for (auto& c : orphans) {
    if (auto r = c->Close(); !r) {
      logging::Debug("RELAY", "Closing unserved relay session {}: {}", c->SessionID(),
                     r.error().message);
    }
  }
}

}  // namespace network
