// Error values shared by every subsystem. Nothing in this project throws across
// a subsystem boundary: operations return Result<T> and callers wrap the error
// with a short lowercase context, so a message reads like a causal chain:
// "failed to open database: unable to open database file".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace core {

enum class Errc {
  kNotFound,
  kInvalidArgument,
  kCorrupt,
  kIo,
  kPeer,
  // The peer could not be reached at all: the connection is gone or refused.
  kUnreachable,
  kCancelled,
  kPermission,
  kInternal,
};

struct Error {
  Errc code = Errc::kInternal;
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Prepends "context: " and keeps the cause's code, so callers further up can
// still ask what kind of failure it was.
inline Error Wrap(Error e, std::string_view context) {
  std::string m;
  m.reserve(context.size() + 2 + e.message.size());
  m.append(context).append(": ").append(e.message);
  e.message = std::move(m);
  return e;
}

inline std::unexpected<Error> WrapFail(Error e, std::string_view context) {
  return std::unexpected(Wrap(std::move(e), context));
}

// An errno value as an Error, with the system's text.
Error ErrnoError(int err, std::string_view what);

}  // namespace core
