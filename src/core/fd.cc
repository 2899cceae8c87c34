/*
 * Positioned reads and writes that loop until the whole span is handled, leaving the descriptor's
 * own file offset alone.
 */
#include "core/fd.h"

namespace core {

Result<void> WriteAllAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError(errno, "write"));
    }
    // Data and offset advance together: 10 bytes at offset 100 with 4 written leave 6 for offset
    // 104.
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset) {
  size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + filled, buf.size() - filled,
                              static_cast<off_t>(offset) + static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError(errno, "read"));
    }
    // Zero means end of file here, as the requested size is never zero.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace core
