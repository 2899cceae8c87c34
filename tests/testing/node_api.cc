/*
 * Turns control API requests into checked test steps. Requests go through Node::Call, which
 * reduces an HTTP exchange to a status and a body, and a step then compares status and JSON fields
 * with what it expects. LogIn comes first, since it stores the token that later calls send and the
 * device id that Pair, Share and Accept compare or pass on. ShareAndAccept chains the folder steps
 * and hands the new folder's id from one to the next. Effects that arrive from another process are
 * polled with WaitUntil.
 */
#include "testing/node_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "api/http_client.h"
#include "testing/netns.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The node answered, or failed to, other than a user would expect.
std::unexpected<core::Error> Wrong(std::string what) {
  return core::Fail(core::Errc::kPeer, std::move(what));
}

std::string Answer(const ApiReply& r) {
  return r.status == 0 ? "no reply" : fmt::format("{} {}", r.status, r.body);
}

// `key` of an object, or "" for anything else: answers are checked, never
// trusted to have the right shape.
std::string Text(const Json& j, const char* key) {
  // A body that failed to parse is a discarded value, not an object, so it gives "" as well.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Reads both output files anew, so a later call also shows what a running process wrote in
// between.
std::string Node::Log() const { return proc == nullptr ? "" : proc->Stdout() + proc->Stderr(); }

ApiReply Node::Call(std::string_view method, std::string_view target, const Json& body) const {
  ApiReply out;
  api_test::Headers headers;
  // Before LogIn the token is empty and the request goes out without this header.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  // A null body, the default, sends neither content nor a Content-Type; an empty object would
  // still go out as "{}".
  const std::string text = body.is_null() ? "" : body.dump();
  if (!text.empty()) headers.emplace_back("Content-Type", "application/json");
  const std::string raw = api_test::BuildRequest(method, target, api_port, text, headers);
  // May run on the thread that InNamespace starts, where an escaping exception would end the whole
  // test program, hence the catch inside. out is assigned only when a reply came, so after a
  // failure its status is still 0.
  auto exchange = [&] {
    try {
      if (auto r = api_test::Exchange(api_port, raw)) {
        out = {static_cast<int>(r->result_int()), r->body()};
      }
    } catch (const std::exception&) {
      // Not listening yet, or gone: no reply, which callers wait out.
    }
  };
  if (ns.empty()) {
    exchange();
    return out;
  }
  // If the namespace cannot be entered, exchange never runs: status stays 0 and the body carries
  // the reason.
  if (auto entered = InNamespace(ns, exchange); !entered) out.body = entered.error().message;
  return out;
}

std::string Logs(std::initializer_list<const Node*> nodes) {
  std::string out;
  for (const Node* n : nodes) out += "\n--- " + n->name + " ---\n" + n->Log();
  return out;
}

core::Result<void> LogIn(Node& n, std::chrono::milliseconds limit) {
  // Call would otherwise send the token of an earlier login along with this one, for instance
  // after a restart.
  n.token.clear();
  ApiReply login;
  WaitUntil(
      [&] {
        login = n.Call("POST", "/api/login", Json{{"password", ""}});
        // Any other status is retried until the limit. An ended process also stops the polling, as
        // no answer can come from it any more; a node without proc is simply polled.
        return login.status == 200 || (n.proc != nullptr && n.proc->Wait(0ms).has_value());
      },
      limit);
  // WaitUntil's result says nothing here, since it is also true when the process ended. The last
  // status decides.
  if (login.status != 200) return Wrong(fmt::format("log in to {}: {}", n.name, Answer(login)));
  n.token = Text(login.json(), "token");
  if (n.token.empty()) return Wrong(fmt::format("log in to {}: no token in {}", n.name, login.body));
  // This request already carries the token stored above.
  const ApiReply state = n.Call("GET", "/api/state");
  n.id = Text(state.json(), "deviceId");
  if (n.id.empty()) return Wrong(fmt::format("{}'s state: no device id in {}", n.name, Answer(state)));
  return {};
}

std::optional<bool> ListsDevice(const Node& n, const std::string& id) {
  const ApiReply r = n.Call("GET", "/api/devices");
  const Json j = r.json();
  // Separates "cannot tell" from "not listed". Callers compare with == true or != true, so an
  // empty optional counts as not confirmed.
  if (r.status != 200 || !j.is_array()) return std::nullopt;
  return std::ranges::any_of(j, [&](const Json& d) { return Text(d, "peerId") == id; });
}

Json PeerInState(const Node& n, const std::string& id) {
  const Json state = n.Call("GET", "/api/state").json();
  if (!state.is_object() || !state["peers"].is_array()) return "<unreadable state>";
  for (const Json& p : state["peers"]) {
    // The first match is returned as a copy, because state ends with this call.
    if (Text(p, "id") == id) return p;
  }
  return nullptr;
}

core::Result<void> Pair(const Node& offerer, const Node& joiner) {
  ApiReply pin;
  // The PIN needs the discovery server, which the node reaches in its own
  // time after it starts.
  if (!WaitUntil(
          [&] {
            // The reply is kept outside the lambda so that a timeout can report the last one.
            pin = offerer.Call("POST", "/api/devices/generate-pin");
            return pin.status == 200;
          },
          30s)) {
    return Wrong(fmt::format("PIN from {}: {}", offerer.name, Answer(pin)));
  }
  const Json p = pin.json();
  // Only the presence of expiresAt is checked; its value is not used.
  if (!p.is_object() || !p.contains("pin") || !p["pin"].is_string() || !p.contains("expiresAt")) {
    return Wrong(fmt::format("PIN from {}: {}", offerer.name, pin.body));
  }

  const ApiReply paired = joiner.Call("POST", "/api/devices/pair", Json{{"pin", p["pin"]}});
  const Json pj = paired.json();
  // The joiner must name the offerer as its new peer, so both nodes need the id that LogIn fills
  // in.
  if (paired.status != 200 || Text(pj, "status") != "paired" || Text(pj, "deviceId") != offerer.id) {
    return Wrong(fmt::format("{} pairs with {}'s PIN: {}", joiner.name, offerer.name, Answer(paired)));
  }
  // Checked once, without waiting: the joiner has just reported the pairing itself. An unreadable
  // list fails here too.
  if (ListsDevice(joiner, offerer.id) != true) {
    return Wrong(fmt::format("{} does not list {} after pairing", joiner.name, offerer.name));
  }
  // The offerer hears of it from the discovery server.
  if (!WaitUntil([&] { return ListsDevice(offerer, joiner.id) == true; }, 30s)) {
    return Wrong(fmt::format("{} never listed {} after pairing", offerer.name, joiner.name));
  }
  return {};
}

core::Result<std::string> AddFolder(const Node& owner, const std::string& label,
                                    const fs::path& path) {
  const ApiReply added =
      owner.Call("POST", "/api/folders", Json{{"label", label}, {"path", path.string()}});
  const std::string id = Text(added.json(), "id");
  // Creation answers 201, not 200, and without an id the folder could not be shared later.
  if (added.status != 201 || id.empty()) {
    return Wrong(fmt::format("{} adds folder {}: {}", owner.name, label, Answer(added)));
  }
  return id;
}

core::Result<void> Share(const Node& owner, const std::string& folder_id,
                         const std::vector<const Node*>& guests) {
  // Starts as an explicit array so that an empty guest list is sent as [] and not as null.
  Json ids = Json::array();
  for (const Node* g : guests) ids.push_back(g->id);
  const ApiReply shared =
      owner.Call("POST", "/api/folders/" + folder_id + "/share", Json{{"peerIds", ids}});
  if (shared.status != 200 || Text(shared.json(), "status") != "shared") {
    return Wrong(fmt::format("{} shares folder {}: {}", owner.name, folder_id, Answer(shared)));
  }
  return {};
}

core::Result<fs::path> Accept(const Node& guest, const Node& owner, const std::string& folder_id,
                              const std::string& label) {
  // The offer reaches the guest once the two are connected.
  Json offer;
  // An unreadable list counts as "not yet" and is asked for again, so a brief failure of the
  // guest's API does not end the wait.
  if (!WaitUntil(
          [&] {
            const Json pending = guest.Call("GET", "/api/folders/pending").json();
            if (!pending.is_array()) return false;
            for (const Json& s : pending) {
              // Both ids have to match, so an offer of another folder or from another peer is
              // passed over.
              if (Text(s, "remoteFolderId") == folder_id && Text(s, "peerId") == owner.id) {
                // Copied out, since pending is gone once the lambda returns.
                offer = s;
                return true;
              }
            }
            return false;
          },
          90s)) {
    return Wrong(fmt::format("{} never saw {}'s offer of {}", guest.name, owner.name, folder_id));
  }
  if (Text(offer, "folderLabel") != label) {
    return Wrong(fmt::format("{}'s offer as {} sees it: {}", owner.name, guest.name, offer.dump()));
  }
  // The live state shows the same offer, once its cached copy is renewed.
  Json state;
  if (!WaitUntil(
          [&] {
            state = guest.Call("GET", "/api/state").json();
            // state is not const, so operator[] adds a null for a missing key; that fails is_array
            // and leads to another poll. The is_object test goes first because operator[] throws
            // on a value such as an array.
            return state.is_object() && state["pendingShares"].is_array() &&
                   std::ranges::any_of(state["pendingShares"], [&](const Json& s) {
                     return Text(s, "remoteFolderId") == folder_id;
                   });
          },
          10s)) {
    return Wrong(fmt::format("{}'s state never showed the offer: {}", guest.name, state.dump()));
  }

  // With label "docs" and an owner named "a" this is "docs-from-a" under the guest's home. It is
  // not created here: the guest node has to do that, which the directory check below verifies.
  const fs::path path = guest.home / (label + "-from-" + owner.name);
  const ApiReply accepted = guest.Call("POST", "/api/folders/accept",
                                       Json{{"remoteFolderId", folder_id},
                                            {"peerId", owner.id},
                                            {"localPath", path.string()},
                                            {"label", label}});
  const Json aj = accepted.json();
  // The folder keeps its id on the guest's side, so one id serves for both nodes.
  if (accepted.status != 200 || Text(aj, "status") != "accepted" || Text(aj, "id") != folder_id) {
    return Wrong(fmt::format("{} accepts {}: {}", guest.name, folder_id, Answer(accepted)));
  }
  std::error_code ec;
  // With ec, a path that cannot be examined counts as no directory instead of throwing.
  if (!fs::is_directory(path, ec)) {
    return Wrong(fmt::format("{} accepted {} but made no directory {}", guest.name, folder_id,
                             path.string()));
  }
  const Json after = guest.Call("GET", "/api/folders/pending").json();
  // Asked once, without polling: the offer has to be gone by the time the accept was answered. An
  // unreadable list is an error, not proof that it is gone.
  if (!after.is_array() || std::ranges::any_of(after, [&](const Json& s) {
        return Text(s, "remoteFolderId") == folder_id;
      })) {
    return Wrong(fmt::format("{} still lists the accepted offer: {}", guest.name, after.dump()));
  }
  return path;
}

core::Result<AcceptedFolder> ShareAndAccept(const Node& owner, const Node& guest,
                                            const std::string& label) {
  const fs::path owner_path = owner.home / label;
  std::error_code ec;
  // AddFolder expects an existing directory. One that is already there is no error.
  fs::create_directories(owner_path, ec);
  if (ec) return core::Fail(core::Errc::kIo, "create " + owner_path.string() + ": " + ec.message());
  auto id = AddFolder(owner, label, owner_path);
  // Errors of the steps are passed on unchanged, as they already name the nodes and the answer.
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto shared = Share(owner, *id, {&guest}); !shared) return std::unexpected(std::move(shared.error()));
  auto path = Accept(guest, owner, *id, label);
  if (!path) return std::unexpected(std::move(path.error()));
  return AcceptedFolder{*id, *path};
}

}  // namespace testing_support
