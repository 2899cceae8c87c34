// Starts the desktop's link opener for a URL and collects it when it ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace api::detail {

// Every child it starts is waited for by its own reaper thread, so none is
// left behind as a zombie however long the node runs; the endpoint itself
// never waits for a child.
//
// Thread safety: Open may be called from any thread.
class UrlOpener {
 public:
  // `program` is run as given when it holds a '/', else looked up on PATH.
  // At most `max_running` children may be running at once.
  UrlOpener(std::string program, size_t max_running);
  // Stops the reaper, then gives children still running a short grace to
  // end and reaps those that did; any still running after it are left to
  // run on (and logged).
  ~UrlOpener();
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;

  // Starts `program url` directly, without a shell: the URL is the single
  // argument whatever it contains. The child gets standard input from
  // /dev/null, none of this process's other descriptors beyond standard
  // output and error (so no socket of the node outlives it in a browser),
  // an empty signal mask and default signal handling. Does not wait for it.
  core::Result<void> Open(const std::string& url);

 private:
  struct Child {
    pid_t pid = -1;
    core::UniqueFd pidfd;  // invalid where the kernel offers none
  };
  void Reap(std::stop_token stop);
  // Reaps the children that have ended; true when some remain.
  bool ReapEnded();
  void Wake();

  // Constant after construction.
  const std::string program_;
  const size_t max_running_;
  core::UniqueFd wake_;  // eventfd: the reaper rebuilds its wait set

  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_

  std::jthread reaper_;  // declared last: joined before the members go
};

}  // namespace api::detail
