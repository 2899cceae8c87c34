// The read-mostly endpoints around syncing: recent sync history, the
// transfers in progress, a folder's status, Prometheus metrics, the logger's
// level, and opening a link on this machine's desktop.
//
// Transfers come from the statistics tracker, the one place that knows what
// is moving right now, with its progress.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "api/api.h"

namespace state {
class DB;
}
namespace tracking {
class StatsTracker;
}

namespace api {

namespace detail {
class UrlOpener;
}

struct StatusDeps {
  state::DB* db = nullptr;  // required; must outlive the endpoints
  // May be null: no transfers are then reported and /metrics says it has
  // no statistics. Must outlive the endpoints.
  tracking::StatsTracker* stats = nullptr;
  // The desktop's link opener, run with the URL as its one argument; looked
  // up on PATH unless it holds a '/'.
  std::string opener = "xdg-open";
  // Openers that may be running at once; a further link is refused.
  size_t max_running_openers = 8;
};

// REQUIRES: outlives the server it is registered on (destroy it after
// Server::Stop).
class StatusEndpoints {
 public:
  explicit StatusEndpoints(StatusDeps deps);
  ~StatusEndpoints();
  StatusEndpoints(const StatusEndpoints&) = delete;
  StatusEndpoints& operator=(const StatusEndpoints&) = delete;

  // GET /api/sync/activity, GET /api/sync/transfers, GET
  // /api/folders/{id}/status, GET and POST /api/logging/level and POST
  // /api/open-url behind the token check; GET /metrics without it.
  void Register(Router& router);

 private:
  Response Activity(const Request& req);
  Response Transfers(const Request& req);
  Response FolderStatus(const Request& req);
  Response GetLogLevel(const Request& req);
  Response SetLogLevel(const Request& req);
  Response OpenUrl(const Request& req);
  Response Metrics(const Request& req);

  // Constant after construction.
  const StatusDeps deps_;
  std::unique_ptr<detail::UrlOpener> opener_;  // synchronizes itself
};

}  // namespace api
