// The command line of tessary-discovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace discovery_server {

struct Options {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path cert_file, key_file;  // both or neither
  bool open_presence = false;
  size_t max_conns_per_ip = 64;
  size_t max_connections = 20000;
  size_t max_message = 1048576;
  size_t relay_buffer = 8388608;
  std::string log_level = "info";
  // Testing aids; production keeps the defaults.
  int64_t pin_lifetime_s = 300;
  int64_t idle_timeout_s = 45;
  int64_t auth_timeout_s = 10;
  bool help = false;
};

std::string Usage();

// Errors name the offending argument: "--max-message: not a number".
core::Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace discovery_server
