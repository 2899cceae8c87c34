/*
 * Starts programs with fork and execv, polls for their end and provides loopback ports. Output
 * goes to files instead of pipes, so a child never stalls on an unread pipe and ApiPort can search
 * the text while it runs. Wait reaps the child and stores status_; from then on Signal and the
 * destructor leave the pid alone, since the system may give it to another process.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace testing_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::filesystem::path& output_dir)
    : out_(output_dir / "child.stdout"), err_(output_dir / "child.stderr") {
  // Truncated before the fork, so that Stdout() never shows what an earlier
  // child left in the same directory.
  const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Close-on-exec drops these descriptors at execv, while the copies dup2 makes at 1 and 2 do not
  // inherit the flag and stay open.
  const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Runs in the child, so this process's environment stays as it was.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv needs the closing null and returns only on failure. The child then ends with 127,
    // which Wait reports like any exit code; _exit skips the exit handlers inherited from the test
    // program.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    Wait(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int sig) {
  // A failed fork leaves -1, which kill would take as "every process it may signal".
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once only, so later calls answer from the stored status.
  if (status_) return status_;
  WaitUntil(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137. While the child
        // runs, waitpid returns 0 and status_ stays empty.
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      timeout);
  return status_;
}

std::string ChildProcess::Stdout() const { return ReadFile(out_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is tested before the clock, so it runs at least once even with a timeout of 0. The call
  // can outlast the timeout by a sleep and the time done itself takes.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets bind choose a free one; getsockname then reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TakenLoopbackPort::TakenLoopbackPort() {
  // Close-on-exec matters here: a child that inherited the socket would keep the port taken after
  // this object is gone.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On failure port_ stays 0, and the destructor still closes the socket.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listening on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

TakenLoopbackPort::~TakenLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t ApiPort(const ChildProcess& node) {
  const std::string text = node.Stdout();
  constexpr std::string_view kLine = "[API] HTTP server listening on 127.0.0.1:";
  const size_t at = text.find(kLine);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(text.c_str() + at + kLine.size()));
}

}  // namespace testing_support
