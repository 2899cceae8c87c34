/*
 * Runs a callback inside a named network namespace on a short-lived thread, because setns with
 * CLONE_NEWNET moves just the calling thread.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace testing_support {

core::Result<void> InNamespace(const std::string& ns, const std::function<void()>& fn) {
  core::Result<void> result;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      result = core::Fail(core::Errc::kIo, "cannot enter namespace " + ns);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // The thread writes result and uses fn by reference, so it has to finish before either goes out
  // of reach.
  t.join();
  return result;
}

}  // namespace testing_support
