// Bounds on what callers of the peer service may cost this node: how many
// streams one caller may have open, and how long a stream may sit idle.
// Both are enforced by a server interceptor, before and around every
// streaming handler, so no handler has to remember them. A refused stream is
// cancelled before its handler reads or writes anything. Unary calls are
// bounded by the server's thread quota alone: they cannot be left hanging.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

namespace p2p {

inline constexpr std::chrono::milliseconds kDefaultStreamIdleTimeout{60000};
inline constexpr int kDefaultMaxCallsPerPeer = 64;
inline constexpr int kDefaultMaxServerThreads = 256;

// Cancels calls that have been idle too long; one thread watches any number.
class IdleWatchdog {
 public:
  explicit IdleWatchdog(std::chrono::milliseconds idle);
  ~IdleWatchdog();  // stops and joins the thread
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // Calls `cancel` once (on the watchdog's thread) when Touch has not been
  // called for the idle time, unless Remove came first. `cancel` must not
  // block and must not call back into the watchdog. Returns the handle.
  uint64_t Add(std::function<void()> cancel);
  void Touch(uint64_t id);
  // After Remove returns, `cancel` of `id` is not running and never runs.
  void Remove(uint64_t id);

 private:
  struct Watched {
    std::function<void()> cancel;
    std::chrono::steady_clock::time_point last;
  };
  void Run(std::stop_token stop);

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // the first watch was added
  // Guarded by mu_.
  std::map<uint64_t, Watched> watched_;
  uint64_t next_id_ = 1;
  std::jthread thread_;  // declared last: joined first
};

// For client channels: every streaming call made through the channel is
// cancelled once it has neither sent nor received for `idle`. The factory
// owns its watchdog, so the channel it is given to keeps it alive.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> MakeClientIdleInterceptor(
    std::chrono::milliseconds idle);

class CallLimits {
 public:
  struct Options {
    int max_calls_per_peer = kDefaultMaxCallsPerPeer;
    std::chrono::milliseconds stream_idle_timeout = kDefaultStreamIdleTimeout;
  };

  explicit CallLimits(Options options);
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  // The interceptor factory to hand to grpc::ServerBuilder.
  // REQUIRES: *this outlives the server built with it.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MakeFactory();

  // A stream of `caller` begins; false (and nothing counted) when the
  // caller already has max_calls_per_peer streams open.
  bool Enter(const std::string& caller);
  void Leave(const std::string& caller);

  // Streams left idle for stream_idle_timeout are cancelled here.
  IdleWatchdog& watchdog() { return watchdog_; }

  // Streams currently counted, all callers together.
  int InFlight() const;

 private:
  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> in_flight_;  // guarded by mu_
  IdleWatchdog watchdog_;
};

}  // namespace p2p
