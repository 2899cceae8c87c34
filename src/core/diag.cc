/*
 * Builds the whole stamped line in memory, then hands it to standard error, normally in one write.
 */
#include "core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/time.h"

namespace core {

void DiagLine(std::string_view message) {
  std::string line = FormatDiagStamp(Clock::now());
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken stderr
    // After a short write, only the unsent tail is tried again.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace core
