#include "api/detail/url_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"

extern char** environ;

namespace api::detail {

namespace {

constexpr std::string_view kApi = "API";
// How long the destructor lets running openers finish. xdg-open hands the
// link to the desktop and ends within moments.
constexpr std::chrono::milliseconds kExitGrace{2000};
// Without pidfds the reaper looks for ended children this often.
constexpr int kPollFallbackMs = 500;

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The spawn attributes and file actions, released however Open returns.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;

  int Init() {
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actions_ok = true;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attr_ok = true;
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        rc != 0) {
      return rc;
    }
    // The API's sockets are not all close-on-exec; a browser started from
    // here must not keep the node's listening port open after it exits.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); rc != 0) {
      return rc;
    }
    // The node's threads block or ignore signals for their own reasons
    // (SIGPIPE); the opener starts as any program started from a desktop.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

UrlOpener::UrlOpener(std::string program, size_t max_running)
    : program_(std::move(program)),
      max_running_(max_running),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reaper_([this](std::stop_token stop) { Reap(stop); }) {}

UrlOpener::~UrlOpener() {
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (ReapEnded() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mu_);
      for (const Child& c : children_) {
        if (c.pidfd.valid()) fds.push_back({c.pidfd.get(), POLLIN, 0});
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kPollFallbackMs));
    if (fds.empty()) {
      ::poll(nullptr, 0, wait_ms);  // no pidfds: look again after a while
    } else if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (!children_.empty()) {
    logging::Warn(kApi, "Leaving {} link openers running at shutdown", children_.size());
  }
}

core::Result<void> UrlOpener::Open(const std::string& url) {
  SpawnSetup setup;
  if (int rc = setup.Init(); rc != 0) return std::unexpected(core::ErrnoError(rc, "prepare opener"));
  std::string program = program_;
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};

  std::lock_guard lock(mu_);
  if (children_.size() >= max_running_) {
    return core::Fail(core::Errc::kIo, "too many link openers still running");
  }
  pid_t pid = -1;
  const bool has_slash = program_.find('/') != std::string::npos;
  const int rc = has_slash ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ)
                           : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(core::ErrnoError(rc, "start " + program_));
  children_.push_back({pid, core::UniqueFd(OpenPidFd(pid))});
  Wake();
  return {};
}

void UrlOpener::Wake() {
  const uint64_t one = 1;
  // A full counter already means "look again", so a failed write loses
  // nothing.
  if (::write(wake_.get(), &one, sizeof(one)) < 0) return;
}

bool UrlOpener::ReapEnded() {
  std::vector<int> failed_exits;
  bool remaining = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [&](const Child& c) {
      int status = 0;
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == 0) return false;
      if (r == c.pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failed_exits.push_back(WEXITSTATUS(status));
        return true;
      }
      // Reaped by someone else already (ECHILD): gone either way.
      return errno == ECHILD;
    });
    remaining = !children_.empty();
  }
  for (int code : failed_exits) logging::Warn(kApi, "Link opener exited with status {}", code);
  return remaining;
}

void UrlOpener::Reap(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Wake(); });
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    // Without a wake-up descriptor or a child's pidfd, looking now and then
    // is the only way to notice.
    bool without_pidfd = !wake_.valid();
    {
      std::lock_guard lock(mu_);
      for (const Child& c : children_) {
        if (c.pidfd.valid()) {
          fds.push_back({c.pidfd.get(), POLLIN, 0});
        } else {
          without_pidfd = true;
        }
      }
    }
    const int n = ::poll(fds.data(), fds.size(), without_pidfd ? kPollFallbackMs : -1);
    if (n < 0 && errno != EINTR) {
      logging::Error(kApi, "Link opener reaper stopped: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      // Non-blocking; nothing to read means another wake-up took it.
      if (::read(wake_.get(), &count, sizeof(count)) < 0) count = 0;
    }
    ReapEnded();
  }
}

}  // namespace api::detail
