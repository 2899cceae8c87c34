// The connection pool behind a DB.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "state/detail/sqlite.h"

namespace state::detail {

// Up to `max_connections` connections to one file, opened on demand.
//
// Thread safety: all methods may be called from any thread. A connection is
// held by one thread at a time; a thread that asks again while it holds one
// gets the same connection back (callbacks that issue statements must not
// wait for a second connection: with every connection held by such a thread
// the pool would deadlock, and a second connection would also wait on the
// write lock of the caller's own transaction).
class Pool {
 public:
  // Returns a connection to the pool when it goes out of scope.
  class Lease {
   public:
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(o.conn_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->Release(conn_);
    }
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    Pool* pool_;
    Conn* conn_;
  };

  Pool(std::string path, int max_connections);
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Adds an already opened connection as idle; Open seeds the pool with the
  // connection it used to check the file.
  void Add(std::unique_ptr<Conn> conn);

  // Blocks while every connection is held by other threads. Fails with
  // kCancelled once closed or once `stop` is requested while waiting, and
  // when a new connection cannot be opened.
  core::Result<Lease> Acquire(std::stop_token stop = {});

  // See DB::Close.
  void Close();

 private:
  struct Held {
    std::thread::id owner;
    std::unique_ptr<Conn> conn;
    int depth;  // nested Acquires by owner still outstanding
  };

  void Release(Conn* conn);
  bool OnlyHeldBy(std::thread::id id) const;  // REQUIRES: mu_ held

  // Constant after construction.
  const std::string path_;
  const int max_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // a connection came back, a slot freed, or closed
  // Guarded by mu_.
  bool closed_ = false;
  int open_ = 0;  // connections idle, held, or being opened
  std::vector<std::unique_ptr<Conn>> idle_;
  std::vector<Held> held_;
};

}  // namespace state::detail
