#include "p2p/limits.h"

#include <grpc/grpc_security_constants.h>

#include <algorithm>
#include <utility>

#include "logging/logging.h"

namespace p2p {
namespace {

namespace gx = grpc::experimental;
constexpr std::string_view kLog = "P2P";

// The caller as its TLS client certificate names it. Counting needs no
// database: the certificate alone keeps apart what one key may cost, and
// who that key belongs to is decided by the handler.
std::string CallerKey(grpc::ServerContextBase* ctx) {
  auto auth = ctx->auth_context();
  if (!auth) return {};
  auto certs = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (certs.empty()) return {};
  return std::string(certs.front().data(), certs.front().size());
}

class LimitInterceptor final : public gx::Interceptor {
 public:
  LimitInterceptor(CallLimits& limits, gx::ServerRpcInfo* info)
      : limits_(limits),
        info_(info),
        streaming_(info->type() != gx::ServerRpcInfo::Type::UNARY) {}
  ~LimitInterceptor() override { End(); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    using P = gx::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(P::POST_RECV_INITIAL_METADATA)) Begin();
    if (watch_ != 0 && (methods->QueryInterceptionHookPoint(P::POST_RECV_MESSAGE) ||
                        methods->QueryInterceptionHookPoint(P::PRE_SEND_MESSAGE))) {
      limits_.watchdog().Touch(watch_);
    }
    // The handler has returned: the context must not be cancelled any more,
    // and the call no longer counts.
    if (methods->QueryInterceptionHookPoint(P::PRE_SEND_STATUS)) End();
    methods->Proceed();
  }

 private:
  void Begin() {
    // A unary call has sent all it has before its handler runs, and the
    // handler runs even when the call is cancelled: neither the limit nor
    // the idle time could do anything for it.
    if (!streaming_) return;
    grpc::ServerContextBase* ctx = info_->server_context();
    caller_ = CallerKey(ctx);
    if (!limits_.Enter(caller_)) {
      // Cancelled before the handler runs: it sees a cancelled call at its
      // first read or write and does no work.
      logging::Warn(kLog, "Refused {}: the caller has too many calls in progress",
                    info_->method());
      ctx->TryCancel();
      return;
    }
    entered_ = true;
    watch_ = limits_.watchdog().Add([ctx] { ctx->TryCancel(); });
  }
  void End() {
    if (watch_ != 0) limits_.watchdog().Remove(std::exchange(watch_, 0));
    if (std::exchange(entered_, false)) limits_.Leave(caller_);
  }

  CallLimits& limits_;
  gx::ServerRpcInfo* info_;
  const bool streaming_;
  std::string caller_;
  bool entered_ = false;
  uint64_t watch_ = 0;
};

class LimitFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit LimitFactory(CallLimits& limits) : limits_(limits) {}
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    return new LimitInterceptor(limits_, info);  // owned by the call
  }

 private:
  CallLimits& limits_;
};

// Watches one client streaming call from its start to its status.
class ClientIdleInterceptor final : public gx::Interceptor {
 public:
  ClientIdleInterceptor(IdleWatchdog& dog, gx::ClientRpcInfo* info) : dog_(dog), info_(info) {}
  ~ClientIdleInterceptor() override { Stop(); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    using P = gx::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(P::PRE_SEND_INITIAL_METADATA) && watch_ == 0) {
      grpc::ClientContext* ctx = info_->client_context();
      watch_ = dog_.Add([ctx] { ctx->TryCancel(); });
    }
    if (watch_ != 0 && (methods->QueryInterceptionHookPoint(P::PRE_SEND_MESSAGE) ||
                        methods->QueryInterceptionHookPoint(P::POST_RECV_MESSAGE) ||
                        methods->QueryInterceptionHookPoint(P::POST_RECV_INITIAL_METADATA))) {
      dog_.Touch(watch_);
    }
    if (methods->QueryInterceptionHookPoint(P::POST_RECV_STATUS)) Stop();
    methods->Proceed();
  }

 private:
  void Stop() {
    if (watch_ != 0) dog_.Remove(std::exchange(watch_, 0));
  }

  IdleWatchdog& dog_;
  gx::ClientRpcInfo* info_;
  uint64_t watch_ = 0;
};

class ClientIdleFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit ClientIdleFactory(std::chrono::milliseconds idle) : dog_(idle) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    // Unary calls are bounded by their deadlines alone.
    if (info->type() == gx::ClientRpcInfo::Type::UNARY) return nullptr;
    return new ClientIdleInterceptor(dog_, info);  // owned by the call
  }

 private:
  IdleWatchdog dog_;
};

}  // namespace

std::unique_ptr<gx::ClientInterceptorFactoryInterface> MakeClientIdleInterceptor(
    std::chrono::milliseconds idle) {
  return std::make_unique<ClientIdleFactory>(idle);
}

CallLimits::CallLimits(Options options)
    : options_(options), watchdog_(options.stream_idle_timeout) {}

std::unique_ptr<gx::ServerInterceptorFactoryInterface> CallLimits::MakeFactory() {
  return std::make_unique<LimitFactory>(*this);
}

bool CallLimits::Enter(const std::string& caller) {
  std::lock_guard lock(mu_);
  int& n = in_flight_[caller];
  if (n >= options_.max_calls_per_peer) {
    if (n == 0) in_flight_.erase(caller);
    return false;
  }
  ++n;
  return true;
}

void CallLimits::Leave(const std::string& caller) {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(caller);
  if (it == in_flight_.end()) return;
  if (--it->second <= 0) in_flight_.erase(it);
}

int CallLimits::InFlight() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [caller, count] : in_flight_) n += count;
  return n;
}

IdleWatchdog::IdleWatchdog(std::chrono::milliseconds idle) : idle_(idle) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

IdleWatchdog::~IdleWatchdog() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

uint64_t IdleWatchdog::Add(std::function<void()> cancel) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    watched_.emplace(id, Watched{std::move(cancel), std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
  return id;
}

void IdleWatchdog::Touch(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = watched_.find(id); it != watched_.end()) {
    it->second.last = std::chrono::steady_clock::now();
  }
}

void IdleWatchdog::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  watched_.erase(id);
}

void IdleWatchdog::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = watched_.begin(); it != watched_.end();) {
      const auto due = it->second.last + idle_;
      if (due <= now) {
        // Cancelling a call only marks it and never waits; doing it under
        // mu_ means Remove, called before the call's context goes away,
        // cannot return while the cancel is still running.
        logging::Warn(kLog, "Cancelling a peer stream idle for {} ms", idle_.count());
        it->second.cancel();
        it = watched_.erase(it);
        continue;
      }
      next = std::min(next, due);
      ++it;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      // Nothing watched: sleep until the first watch. Later watches are due
      // after the ones already here, so they need no wake-up.
      cv_.wait(lock, stop, [&] { return !watched_.empty(); });
    } else {
      cv_.wait_until(lock, stop, next, [] { return false; });
    }
  }
}

}  // namespace p2p
