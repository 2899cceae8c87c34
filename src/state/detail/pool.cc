#include "state/detail/pool.h"

#include <algorithm>
#include <utility>

namespace state::detail {
namespace {

core::Error ClosedError() { return core::Error{core::Errc::kCancelled, "database is closed"}; }

}  // namespace

Pool::Pool(std::string path, int max_connections) : path_(std::move(path)), max_(max_connections) {}

Pool::~Pool() { Close(); }

void Pool::Add(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || open_ >= max_) return;  // conn closes on the way out, after unlock
  idle_.push_back(std::move(conn));
  ++open_;
  lock.unlock();
  cv_.notify_all();
}

core::Result<Pool::Lease> Pool::Acquire(std::stop_token stop) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(ClosedError());
    auto mine =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.owner == me; });
    if (mine != held_.end()) {
      ++mine->depth;
      return Lease(this, mine->conn.get());
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      Conn* raw = conn.get();
      held_.push_back(Held{me, std::move(conn), 1});
      return Lease(this, raw);
    }
    if (open_ < max_) break;
    if (!cv_.wait(lock, stop, [&] { return closed_ || !idle_.empty() || open_ < max_; })) {
      return core::Fail(core::Errc::kCancelled, "waiting for a database connection: stopped");
    }
  }

  // Opening touches the disk (and may wait on another process's lock), so the
  // slot is reserved and the mutex dropped meanwhile; open_ counting the slot
  // keeps other threads from overshooting max_.
  ++open_;
  lock.unlock();
  auto conn = Conn::Open(path_);
  if (conn) {
    lock.lock();
    if (!closed_) {
      Conn* raw = conn->get();
      held_.push_back(Held{me, std::move(*conn), 1});
      return Lease(this, raw);
    }
    lock.unlock();
    conn->reset();  // closed meanwhile; close outside mu_, and before Close may return
  }
  lock.lock();
  --open_;
  lock.unlock();
  cv_.notify_all();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return std::unexpected(ClosedError());
}

void Pool::Release(Conn* conn) {
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const Held& h) { return h.conn.get() == conn; });
    if (it == held_.end() || --it->depth > 0) return;
    if (!closed_) {
      idle_.push_back(std::move(it->conn));
      held_.erase(it);
      cv_.notify_all();
      return;
    }
    doomed = std::move(it->conn);
    held_.erase(it);
  }
  // Closing touches the disk (the last connection checkpoints the WAL), so it
  // happens outside mu_; open_ drops only afterwards, so Close cannot return
  // while this connection is still open.
  doomed.reset();
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

bool Pool::OnlyHeldBy(std::thread::id id) const {
  int mine = static_cast<int>(
      std::count_if(held_.begin(), held_.end(), [&](const Held& h) { return h.owner == id; }));
  return open_ == mine;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  cv_.notify_all();  // waiters in Acquire fail from now on
  const int closed_here = static_cast<int>(idle.size());
  idle.clear();  // outside mu_: closing touches the disk

  std::unique_lock lock(mu_);
  open_ -= closed_here;
  cv_.notify_all();
  // Connections held by other threads close as those threads release them;
  // one held by this thread (Close from a callback) cannot be waited for.
  const std::thread::id me = std::this_thread::get_id();
  cv_.wait(lock, [&] { return OnlyHeldBy(me); });
}

}  // namespace state::detail
