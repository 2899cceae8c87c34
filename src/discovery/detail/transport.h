// The client's WebSocket transport: dialling (direct or through an HTTP
// CONNECT proxy, plain or TLS with verified certificates) and one open
// connection with serialised writes. Internal to the discovery library.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "discovery/url.h"

namespace discovery::detail {

// A client TLS context that verifies the peer's chain against the system
// trust store, or only against `ca_file` when one is named.
core::Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(
    const std::string& ca_file);

// Sets SNI and host-name verification for `host` on an SSL handle.
core::Result<void> PrepareTlsHandle(void* ssl_handle, const std::string& host);

// Lets another thread abort a dial in progress (Close during a 45 s
// handshake wait). The dial arms it with "close the socket" while it runs.
class DialCanceller : public std::enable_shared_from_this<DialCanceller> {
 public:
  explicit DialCanceller(boost::asio::io_context& ioc) : ioc_(ioc) {}
  // Any thread. The abort itself runs on the io thread, where the dial runs.
  void Cancel();
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // io thread only.
  void Arm(std::function<void()> abort) {
    std::lock_guard lock(mu_);
    abort_ = std::move(abort);
  }
  void Disarm() { Arm(nullptr); }

 private:
  boost::asio::io_context& ioc_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> abort_;
};

struct DialOptions {
  std::chrono::milliseconds handshake_timeout{45000};
  std::chrono::milliseconds close_wait{1000};
  std::optional<Url> proxy;
  std::shared_ptr<boost::asio::ssl::context> tls;  // required for secure URLs
  // Large enough for the presence list of a big deployment; every queued
  // message may be this large, so it bounds what a server can make us hold.
  size_t max_message_bytes = 4 * 1024 * 1024;
  std::shared_ptr<DialCanceller> canceller;  // optional
};

// How a connection's reading ended.
struct ReadEnd {
  bool graceful = false;  // the server closed with 1000 or 1001
  std::string error;
};

// One open WebSocket. All callbacks run on the io_context's thread, which
// must therefore never block in them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Handlers {
    std::function<void(std::string)> on_message;
    std::function<void(ReadEnd)> on_end;  // called exactly once
  };
  virtual ~Session() = default;

  // Starts the read loop. Call at most once.
  virtual void StartReading(Handlers handlers) = 0;
  // Queues one text message; messages are written whole, one after another,
  // in call order. `done` gets the write's own result. Any thread.
  virtual void Write(std::string text, std::function<void(boost::system::error_code)> done) = 0;
  // Sends a close frame with code 1000, waits for the server's answer at
  // most close_wait, then closes the socket. Later calls only wait for the
  // first. Any thread; `done` may be empty.
  virtual void Close(std::function<void()> done) = 0;
};

// Dials `url` on `ioc` (whose thread must not be the caller's when the
// caller waits on the future).
std::future<core::Result<std::shared_ptr<Session>>> Dial(boost::asio::io_context& ioc,
                                                         const Url& url, DialOptions options);

}  // namespace discovery::detail

namespace discovery::detail {

// Owns an io_context and the one thread that runs it. The destructor stops
// the context and joins the thread; handlers still queued are destroyed, not
// run.
class IoRunner {
 public:
  IoRunner();
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  bool OnIoThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;  // declared last: started once the context exists
};

// POSTs a JSON body and reads the whole reply, all within `timeout`, on a
// private io_context on the calling thread. Replies larger than
// `max_reply_bytes` fail.
core::Result<HttpReply> HttpPostJson(const Url& url, const std::string& body,
                                     std::chrono::milliseconds timeout, const std::string& ca_file,
                                     size_t max_reply_bytes = 1024 * 1024);

}  // namespace discovery::detail
