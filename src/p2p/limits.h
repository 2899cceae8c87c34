// Bounds on what callers of the peer service may cost this node: how many
// calls one caller may have in progress, and how long a stream may sit idle.
// Both are enforced by a server interceptor, before and around every
// handler, so no handler has to remember them.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

class CallLimits {
 public:
  struct Options {
    int max_calls_per_peer = kDefaultMaxCallsPerPeer;
    std::chrono::milliseconds stream_idle_timeout = kDefaultStreamIdleTimeout;
  };

  explicit CallLimits(Options options);
  ~CallLimits();  // stops and joins the watchdog
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  // The interceptor factory to hand to grpc::ServerBuilder.
  // REQUIRES: *this outlives the server built with it.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MakeFactory();

  // A call of `caller` begins; false (and nothing counted) when the caller
  // already has max_calls_per_peer calls in progress.
  bool Enter(const std::string& caller);
  void Leave(const std::string& caller);

  // Cancels `ctx` once it has been idle for stream_idle_timeout, until
  // Unwatch. Returns the handle for Touch and Unwatch.
  uint64_t Watch(grpc::ServerContextBase* ctx);
  // The stream moved: its idle time starts again.
  void Touch(uint64_t id);
  // REQUIRES: called before `ctx` of Watch is destroyed.
  void Unwatch(uint64_t id);

  // Calls currently counted, all callers together.
  int InFlight() const;

 private:
  struct Watched {
    grpc::ServerContextBase* ctx;
    std::chrono::steady_clock::time_point last;
  };
  void Run(std::stop_token stop);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a watch was added
  // Guarded by mu_.
  std::unordered_map<std::string, int> in_flight_;
  std::map<uint64_t, Watched> watched_;
  uint64_t next_id_ = 1;
  std::jthread watchdog_;  // declared last: joined first
};

}  // namespace p2p
