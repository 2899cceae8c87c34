// Drives a running tessary-node the way its user does: only through its
// control API. Logs in, pairs two nodes by PIN, adds a folder, shares it and
// accepts the share on the other side. Starting, stopping and placing the
// process (in a lab namespace or on this host's loopback) stays with the
// caller.
//
// Each step checks every answer it gets and returns an error naming the
// first one that was wrong; the nodes' logs are the caller's to add, since
// only it knows how much of them a failure report can take.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "testing/process.h"

namespace testing_support {

struct ApiReply {
  int status = 0;  // 0: no reply at all
  std::string body;
  // Discarded (is_discarded()) when the body is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One tessary-node as its control API shows it. The caller says where it
// runs; LogIn fills in who it is.
struct Node {
  Node(std::string name_in, std::string ns_in, uint16_t api_port_in)
      : name(std::move(name_in)), ns(std::move(ns_in)), api_port(api_port_in) {}

  std::string name;
  // The network namespace the API listens in; empty for this process's own.
  std::string ns;
  uint16_t api_port = 0;  // on 127.0.0.1 in that namespace
  std::filesystem::path data;  // its --data directory
  std::filesystem::path home;  // where its folders are made
  // The running process, for its log and to notice that it ended. Not
  // owned; may be replaced when the caller restarts the node.
  ChildProcess* proc = nullptr;
  std::string token;  // set by LogIn
  std::string id;     // its device id, set by LogIn

  // What the process wrote so far, standard output then error.
  std::string Log() const;
  // One request with the node's token; a reply with status 0 when nothing
  // answered (not listening yet, or gone), which callers wait out.
  ApiReply Call(std::string_view method, std::string_view target,
                const nlohmann::json& body = nullptr) const;
};

// The logs of `nodes`, each under a line with its name.
std::string Logs(std::initializer_list<const Node*> nodes);

// Logs in with the empty password, which a node without one accepts from
// loopback, and reads the device id. Waits up to `limit` for the API to
// come up; fails at once when the process ends.
core::Result<void> LogIn(Node& n, std::chrono::milliseconds limit);

// Whether the node lists `id` among its paired devices; nothing when the
// list cannot be read, so that an API in trouble never passes for "gone".
std::optional<bool> ListsDevice(const Node& n, const std::string& id);

// The peer entry for `id` in the node's live state, null when it is not
// listed, or a text when the state cannot be read.
nlohmann::json PeerInState(const Node& n, const std::string& id);

// `offerer` asks discovery for a PIN and `joiner` redeems it; afterwards
// both list the other as a paired device.
core::Result<void> Pair(const Node& offerer, const Node& joiner);

// Adds the existing directory `path` as a folder of `owner`; its id.
core::Result<std::string> AddFolder(const Node& owner, const std::string& label,
                                    const std::filesystem::path& path);

// Shares `owner`'s folder with each of `guests` (already paired).
core::Result<void> Share(const Node& owner, const std::string& folder_id,
                         const std::vector<const Node*>& guests);

// `guest` waits for `owner`'s offer of the folder, sees it in its live state
// too, and accepts it into home/"<label>-from-<owner>"; that directory.
core::Result<std::filesystem::path> Accept(const Node& guest, const Node& owner,
                                           const std::string& folder_id, const std::string& label);

struct AcceptedFolder {
  std::string id;
  std::filesystem::path guest_path;
};
// `owner` adds the directory `label` under its home as a folder and shares
// it with `guest`, which accepts it.
core::Result<AcceptedFolder> ShareAndAccept(const Node& owner, const Node& guest,
                                            const std::string& label);

}  // namespace testing_support
