// An Xvfb display of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/process.h"

namespace desktop_test {

// The full path of `name` on PATH; empty when it is not there.
std::string FindProgram(const std::string& name);

class XServer {
 public:
  // Xvfb on the first free display number; `dir` keeps its output. Empty
  // (with `why`) when none came up.
  static std::unique_ptr<XServer> Start(const std::filesystem::path& dir, std::string* why);
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::string display_;
  std::unique_ptr<testing_support::ChildProcess> process_;
};

}  // namespace desktop_test
