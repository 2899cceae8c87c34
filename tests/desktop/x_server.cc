/*
 * Finds programs on PATH and starts an Xvfb process for the tests. Start walks through display
 * numbers, skips those with a lock file, launches Xvfb on the others one after another and returns
 * the first whose socket appears. The XServer it hands back owns the process and its display
 * string.
 */
#include "x_server.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<XServer> XServer::Start(const fs::path& dir, std::string* why) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) {
    *why = "no Xvfb";
    return nullptr;
  }
  // The numbers tried start from the process id, so that tests running side
  // by side rarely try the same one; one that is taken meanwhile makes
  // Xvfb exit, and the next is tried.
  for (int i = 0; i < 20; ++i) {
    // With process id 1234 the tries are 534, 541, 548 and so on; the remainder keeps n between
    // 100 and 899.
    const int n = 100 + static_cast<int>((::getpid() + i * 7) % 800);
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    const fs::path out = dir / ("x" + std::to_string(n));
    fs::create_directories(out);
    auto x = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb, ":" + std::to_string(n), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, out);
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    WaitUntil([&] { return fs::exists(socket) || x->Wait(0ms).has_value(); }, 30s);
    // The wait ends on either event, so both are asked again: a socket alone could belong to
    // another server that took the number first.
    if (!x->Wait(0ms).has_value() && fs::exists(socket)) {
      std::unique_ptr<XServer> server(new XServer());
      server->display_ = ":" + std::to_string(n);
      server->process_ = std::move(x);
      return server;
    }
    *why = x->Stderr();
  }
  if (why->empty()) *why = "no free display number";
  return nullptr;
}

}  // namespace desktop_test
