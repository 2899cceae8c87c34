// The last-resort guard every peer-service handler body runs under.
#pragma once

#include <grpcpp/grpcpp.h>

#include <exception>
#include <string_view>
#include <utility>

#include "logging/logging.h"

namespace p2p {

// Runs `body`; nothing thrown inside may reach the gRPC runtime, which would
// end the process. A throw is logged under `category` and answered INTERNAL.
template <class Body>
grpc::Status Guarded(std::string_view category, std::string_view method, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    logging::Error(category, "{} failed: {}", method, e.what());
  } catch (...) {
    logging::Error(category, "{} failed: unknown exception", method);
  }
  return {grpc::StatusCode::INTERNAL, "internal error"};
}

}  // namespace p2p
