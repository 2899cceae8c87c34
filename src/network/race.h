// The connection race: every candidate address of a peer is dialled at once
// and the first connection that is ready wins; every other one is closed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace network {

// Waits until `channel` is READY, `deadline` passes or `stop` is requested.
// True only for READY.
bool WaitReady(grpc::Channel& channel, std::chrono::steady_clock::time_point deadline,
               std::stop_token stop);

// The channel's state once it has left IDLE and CONNECTING, or its state at
// `deadline` or when `stop` is requested. An idle channel is asked to
// connect: only that attempt says whether the peer is still there.
grpc_connectivity_state SettledState(grpc::Channel& channel,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop);

struct RaceWinner {
  std::shared_ptr<grpc::Channel> channel;
  std::string target;  // as dialled, "host:port"
};

using DialFunc = std::function<std::shared_ptr<grpc::Channel>(const std::string& target)>;

// Dials each of `targets` on a thread of its own, all at once, and returns
// the first channel that becomes ready within `limit`, or nothing. Returns
// as soon as one wins, after the losers were told to give up and their
// threads joined; a loser that connects anyway is dropped, which closes it.
// `on_success` runs (on the winning attempt's thread) for the winner only.
std::optional<RaceWinner> RaceDial(const std::vector<std::string>& targets, const DialFunc& dial,
                                   std::chrono::milliseconds limit, std::stop_token stop,
                                   const std::function<void(const std::string&)>& on_success = {});

}  // namespace network
