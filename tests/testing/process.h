// Runs a program of ours as a child process for end-to-end tests, with its
// own environment and its output captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with `env` added to (or overriding) this process's
  // environment; standard output and error go to files in `output_dir`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& output_dir);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit code, or 128 + signal number; empty on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// A tessary-node child's control API port on loopback, read from its
// "listening" line; 0 before that line.
uint16_t ApiPort(const ChildProcess& node);

// Polls `done` until it holds or `timeout` passes; true if it held. For
// waiting on another process, which offers nothing to block on.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A loopback TCP port that nothing listens on at the moment of the call.
int FreeLoopbackPort();

// A socket listening on an ephemeral loopback port for as long as it lives:
// whatever is told to listen there finds the port taken.
class TakenLoopbackPort {
 public:
  TakenLoopbackPort();
  ~TakenLoopbackPort();
  TakenLoopbackPort(const TakenLoopbackPort&) = delete;
  TakenLoopbackPort& operator=(const TakenLoopbackPort&) = delete;

  // 0 when the socket could not be set up (the failure is recorded).
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
