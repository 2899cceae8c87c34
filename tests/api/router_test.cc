/*
 * Checks route matching and query parsing directly, without a socket. A small table of routes is
 * built, each case is looked up in it with Find, and the outcome is compared: a route with its
 * decoded parameters, the methods the path does allow, or no path. A found route is recognised by
 * running its handler.
 */
#include <gtest/gtest.h>

#include "api/api.h"

namespace api {
namespace {

// A route table shaped like the node's folder routes, each handler
// answering with its own name.
Router FolderRouter() {
  Router r;
  // The name is captured by value, because the handlers run after this function has returned.
  auto named = [](std::string name) {
    return [name](const Request&) {
      Response res;
      res.body() = name;
      return res;
    };
  };
  r.Handle(http::verb::get, "/api/folders/list", Access::kToken, named("list"));
  r.Handle(http::verb::get, "/api/folders/pending", Access::kToken, named("pending"));
  r.Handle(http::verb::delete_, "/api/folders/{id}", Access::kToken, named("delete"));
  r.Handle(http::verb::patch, "/api/folders/{id}", Access::kToken, named("patch"));
  r.Handle(http::verb::get, "/api/folders/{id}/status", Access::kToken, named("status"));
  r.Handle(http::verb::post, "/api/folders/{id}/share", Access::kToken, named("share"));
  r.Handle(http::verb::delete_, "/api/folders/{id}/share/{peerId}", Access::kToken, named("unshare"));
  r.Handle(http::verb::get, "/health", Access::kPublic, named("health"));
  return r;
}

struct Case {
  const char* name;
  http::verb method;
  const char* path;
  Router::Match::Kind kind;
  const char* handler;  // kFound
  std::map<std::string, std::string> params;
  std::vector<http::verb> methods;  // kWrongMethod
};

TEST(Router, MatchesTable) {
  using K = Router::Match::Kind;
  using V = http::verb;
  // A literal segment beats {id} even when its method does not fit, so DELETE on
  // /api/folders/pending is a wrong method and not the removal of a folder called pending. With
  // /status behind it no literal route fits, and pending becomes the id.
  const Case cases[] = {
      {"literal", V::get, "/api/folders/pending", K::kFound, "pending", {}, {}},
      {"literal wins over id for another method", V::delete_, "/api/folders/pending", K::kWrongMethod, "", {}, {V::get}},
      {"id", V::delete_, "/api/folders/f1", K::kFound, "delete", {{"id", "f1"}}, {}},
      {"id decoded", V::patch, "/api/folders/a%20b", K::kFound, "patch", {{"id", "a b"}}, {}},
      {"literal prefix falls back to id", V::get, "/api/folders/pending/status", K::kFound, "status",
       {{"id", "pending"}}, {}},
      {"two params", V::delete_, "/api/folders/f1/share/p9", K::kFound, "unshare", {{"id", "f1"}, {"peerId", "p9"}}, {}},
      {"wrong method lists the path's methods", V::post, "/api/folders/f1", K::kWrongMethod, "", {},
       {V::delete_, V::patch}},
      {"empty segment is no id", V::delete_, "/api/folders/", K::kNoPath, "", {}, {}},
      {"unknown", V::get, "/api/nothing", K::kNoPath, "", {}, {}},
      {"longer than any route", V::get, "/health/x", K::kNoPath, "", {}, {}},
      {"prefix of a route", V::get, "/api/folders", K::kNoPath, "", {}, {}},
  };
  Router router = FolderRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router::Match m = router.Find(c.method, c.path);
    // A wrong kind ends the test here, since route is read below only for a match.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::kFound) {
      EXPECT_EQ(m.route->handler(Request{}).body(), c.handler);
      EXPECT_EQ(m.params, c.params);
    }
    if (c.kind == K::kWrongMethod) {
      std::vector<http::verb> got = m.methods;
      // Both sides are sorted so that the order in which Find lists methods does not matter.
      std::sort(got.begin(), got.end());
      std::vector<http::verb> want = c.methods;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Request, QueryDecodesKeysAndValues) {
  Request r;
  // %74 is t, so %74oken names token. %2B gives a plus, while a bare plus gives a space. b has no
  // = and is present but empty, unlike d, which gives nullopt.
  r.raw_query = "a=1&%74oken=x%2By&b&c=two+words";
  EXPECT_EQ(r.Query("token"), "x+y");
  EXPECT_EQ(r.Query("b"), "");
  EXPECT_EQ(r.Query("c"), "two words");
  EXPECT_EQ(r.Query("d"), std::nullopt);
}

}  // namespace
}  // namespace api
