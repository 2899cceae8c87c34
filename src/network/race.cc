/*
 * Waits on gRPC channels in short slices and races several dials against each other. RaceDial
 * starts a thread for each target; it dials, runs WaitReady and then, under one mutex, takes the
 * winner slot or lets its channel go. The calling thread sleeps until there is a winner, all
 * attempts have ended, the deadline passes or the caller stops, and it joins every thread before
 * returning.
 */
#include "network/race.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace network {
namespace {

// How often a waiting attempt looks at its stop token: gRPC's waits take a
// deadline, not a token.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

bool WaitReady(grpc::Channel& channel, std::chrono::steady_clock::time_point deadline,
               std::stop_token stop) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  // TRANSIENT_FAILURE does not end the wait, since gRPC may retry and still reach READY before the
  // deadline.
  while (state != GRPC_CHANNEL_READY) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // With 20 ms left the slice is 20 ms, not 50, so the wait is not aimed past the deadline. gRPC
    // gets the same span measured on the system clock.
    const auto slice = std::min(deadline, now + kStopPoll);
    if (channel.WaitForStateChange(state, std::chrono::system_clock::now() + (slice - now))) {
      state = channel.GetState(/*try_to_connect=*/true);
    }
  }
  return true;
}

grpc_connectivity_state SettledState(grpc::Channel& channel,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= deadline) break;
    const auto slice = std::min(deadline, now + kStopPoll);
    if (channel.WaitForStateChange(state, std::chrono::system_clock::now() + (slice - now))) {
      state = channel.GetState(/*try_to_connect=*/true);
    }
  }
  return state;
}

std::optional<RaceWinner> RaceDial(const std::vector<std::string>& targets, const DialFunc& dial,
                                   std::chrono::milliseconds limit, std::stop_token stop,
                                   const std::function<void(const std::string&)>& on_success) {
  if (targets.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<RaceWinner> winner;  // guarded by mu
  bool open = true;                  // guarded by mu
  // Counted down under mu; zero ends the wait below early when every attempt has failed.
  int running = static_cast<int>(targets.size());

  // Ends every attempt once the race is decided or the caller stops.
  std::stop_source attempts_stop;
  std::stop_callback forward(stop, [&] { attempts_stop.request_stop(); });

  std::vector<std::jthread> attempts;
  attempts.reserve(targets.size());
  for (const std::string& target : targets) {
    attempts.emplace_back([&, target] {
      std::shared_ptr<grpc::Channel> channel = dial(target);
      const bool ready = channel && WaitReady(*channel, deadline, attempts_stop.get_token());
      std::lock_guard lock(mu);
      // `open` keeps an attempt that gets ready after the caller stopped waiting from winning or
      // running on_success.
      if (ready && open && !winner && std::chrono::steady_clock::now() < deadline) {
        winner = RaceWinner{std::move(channel), target};
        if (on_success) on_success(target);
      }
      // A loser's channel is released here, which closes its connection.
      --running;
      cv.notify_all();
    });
  }

  {
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [&] { return winner.has_value() || running == 0; });
    open = false;
  }
  // Must come before the join: the threads watch this source, not their jthread's own, and losers
  // could otherwise hold up clear() until the deadline.
  attempts_stop.request_stop();
  attempts.clear();  // joins
  std::lock_guard lock(mu);
  return winner;
}

}  // namespace network
