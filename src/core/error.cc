#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

Error ErrnoError(int err, std::string_view what) {
  Errc code = Errc::kIo;
  if (err == ENOENT) code = Errc::kNotFound;
  if (err == EACCES || err == EPERM) code = Errc::kPermission;
  if (err == EINVAL) code = Errc::kInvalidArgument;
  std::string m(what);
  if (!m.empty()) m += ": ";
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  m += strerror_r(err, buf, sizeof buf);
  return Error{code, std::move(m)};
}

}  // namespace core
