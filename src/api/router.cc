/*
 * Matches request paths to handlers with a tree that has one level for each path segment, and
 * builds the common JSON and text replies. Registration walks or creates the nodes of a pattern
 * and stores a route by method at the last one. Lookup splits the request path in the same way,
 * walks the tree and hands back the route with its decoded parameters, or the methods the path
 * does support.
 */
#include <vector>

#include "api/api.h"
#include "api/detail/auth.h"

namespace api {
namespace {

// Only one leading slash is dropped, and empty segments are kept: "/api/devices/" gives "api",
// "devices" and "", so it differs from "/api/devices". The views point into the argument, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// The first match wins. For "a&b=2", asking for "a" gives an empty string, "b" gives "2" and "c"
// gives nullopt, so callers can tell a bare name from an absent one.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (detail::PercentDecode(part.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : detail::PercentDecode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

Router::Route& Router::Add(http::verb method, std::string_view pattern) {
  Node* n = &root_;
  for (std::string_view seg : Split(pattern)) {
    // The size test leaves "{}" as a literal segment, since it holds no name.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      // A node has a single parameter child, so patterns that share this position also share the
      // name given by the first one registered.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(seg.substr(1, seg.size() - 2));
      }
      n = n->param.get();
    } else {
      auto it = n->literal.find(seg);
      if (it == n->literal.end()) it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  // Creates the route on first use and otherwise returns the existing one. A GET handler and an
  // upgrade on the same pattern therefore share one route, and the access level set last applies
  // to both.
  return n->routes[method];
}

void Router::Handle(http::verb method, std::string_view pattern, Access access, Handler handler) {
  Route& r = Add(method, pattern);
  r.access = access;
  r.handler = std::move(handler);
}

void Router::Upgrade(std::string_view pattern, Access access, UpgradeHandler handler) {
  Route& r = Add(http::verb::get, pattern);
  r.access = access;
  r.upgrade = std::move(handler);
}

Router::Match Router::Find(http::verb method, std::string_view path) const {
  const std::vector<std::string_view> segs = Split(path);
  std::map<std::string, std::string> params;
  // Depth first, literal before parameter: the first pattern found is the
  // one whose earliest differing segment is literal.
  auto walk = [&](auto& self, const Node& n, size_t i) -> const Node* {
    // A node that is only a step towards longer patterns has no routes and counts as no match,
    // which lets the walk back up and try a parameter branch.
    if (i == segs.size()) return n.routes.empty() ? nullptr : &n;
    if (auto it = n.literal.find(segs[i]); it != n.literal.end()) {
      if (const Node* found = self(self, *it->second, i + 1)) return found;
    }
    if (n.param && !segs[i].empty()) {
      if (const Node* found = self(self, *n.param, i + 1)) {
        // Parameters are recorded only while returning from a successful match, so abandoned
        // branches leave none behind. Decoding happens after the split, so an encoded slash stays
        // inside its segment.
        params.emplace(n.param_name, detail::PercentDecode(segs[i], false));
        return found;
      }
    }
    return nullptr;
  };
  const Node* node = walk(walk, root_, 0);
  Match m;
  if (node == nullptr) return m;
  if (auto it = node->routes.find(method); it != node->routes.end()) {
    m.kind = Match::kFound;
    m.route = &it->second;
    m.params = std::move(params);
    return m;
  }
  // The path alone chose the node. With GET on "/a/b" and DELETE on "/a/{id}", a DELETE of "/a/b"
  // stops at the literal node and ends here with GET as the method listed.
  m.kind = Match::kWrongMethod;
  for (const auto& [verb, route] : node->routes) m.methods.push_back(verb);
  return m;
}

namespace {
Response Base(http::status status, std::string_view content_type, std::string body) {
  Response r{status, 11};
  r.set(http::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
  r.body() = std::move(body);
  return r;
}
}  // namespace

Response JsonReply(http::status status, const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8, such as an odd file name, where the default
  // would throw.
  return Base(status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response JsonReply(http::status status, const nlohmann::ordered_json& value) {
  return Base(status, "application/json",
              value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Response TextError(http::status status, std::string_view message) {
  Response r = Base(status, "text/plain; charset=utf-8", std::string(message) + "\n");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

// The message is quoted by the JSON library, so quotes and line breaks in it stay valid. The reply
// goes out as plain text with a final newline; spaced only adds a blank after the colon.
Response JsonError(http::status status, std::string_view message, bool spaced) {
  std::string quoted = nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return TextError(status, std::string(spaced ? R"({"error": )" : R"({"error":)") + quoted + "}");
}

}  // namespace api
