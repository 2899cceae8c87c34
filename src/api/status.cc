/*
 * Answers the sync status, log level, link opening and metrics endpoints. Register ties each
 * method to its route, after which the server's threads may run them at the same time; they share
 * only deps_, which stays constant, and opener_. Every status answer is built from a new database
 * read or a new statistics snapshot, so nothing is cached between requests. When a database read
 * fails, the cause goes to the log, and the client sees a general message or a figure left at 0.
 */
#include "api/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/detail/json_body.h"
#include "api/detail/url_opener.h"
#include "core/time.h"
#include "logging/logging.h"
#include "state/devices.h"
#include "state/folders.h"
#include "state/history.h"
#include "tracking/stats.h"

namespace api {

namespace {

constexpr std::string_view kApi = "API";
// Upper bound on the history rows in one activity answer.
constexpr int kActivityRows = 50;
// Far beyond any real link, well below what one program argument may hold.
constexpr size_t kMaxUrlBytes = 8192;

using OrderedJson = nlohmann::ordered_json;

// Fraction done, kept within [0, 1]: a retried transfer can count some
// bytes twice.
double Progress(int64_t transferred, int64_t total) {
  // Also keeps the division from seeing a zero total. 25 of 100 bytes gives 0.25, and 150 of 100
  // gives 1.0.
  if (total <= 0) return 0;
  return std::clamp(static_cast<double>(transferred) / static_cast<double>(total), 0.0, 1.0);
}

// Whether every byte is printable ASCII or part of a UTF-8 sequence: no
// control character or space can ride along into the opener's argument.
bool PlainUrlText(std::string_view url) {
  return std::ranges::none_of(url, [](char ch) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for control characters.
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// Writes one metric in the Prometheus text format: a HELP line, a TYPE line and a sample such as
// "name 3". A blank line goes between metrics but not before the first.
void AppendMetric(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type, int64_t value) {
  if (!out.empty()) out += '\n';
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

// opener_ is built from deps_, not from the parameter, which has been moved from; deps_ therefore
// has to stay declared before opener_.
StatusEndpoints::StatusEndpoints(StatusDeps deps)
    : deps_(std::move(deps)),
      opener_(std::make_unique<detail::UrlOpener>(deps_.opener, deps_.max_running_openers)) {}

// Defined here because the header only declares UrlOpener, and unique_ptr needs the complete type
// to delete it.
StatusEndpoints::~StatusEndpoints() = default;

void StatusEndpoints::Register(Router& router) {
  // Wraps a member function as a route handler. The closure holds a plain this, which is why the
  // endpoints have to outlive the server.
  auto to = [this](Response (StatusEndpoints::*fn)(const Request&)) {
    return [this, fn](const Request& req) { return (this->*fn)(req); };
  };
  router.Handle(http::verb::get, "/api/sync/activity", Access::kToken, to(&StatusEndpoints::Activity));
  router.Handle(http::verb::get, "/api/sync/transfers", Access::kToken, to(&StatusEndpoints::Transfers));
  router.Handle(http::verb::get, "/api/folders/{id}/status", Access::kToken,
                to(&StatusEndpoints::FolderStatus));
  // "{id}" never matches an empty segment; this route answers for it.
  router.Handle(http::verb::get, "/api/folders//status", Access::kToken,
                to(&StatusEndpoints::FolderStatus));
  router.Handle(http::verb::get, "/api/logging/level", Access::kToken, to(&StatusEndpoints::GetLogLevel));
  router.Handle(http::verb::post, "/api/logging/level", Access::kToken, to(&StatusEndpoints::SetLogLevel));
  router.Handle(http::verb::post, "/api/open-url", Access::kToken, to(&StatusEndpoints::OpenUrl));
  router.Handle(http::verb::get, "/metrics", Access::kPublic, to(&StatusEndpoints::Metrics));
}

Response StatusEndpoints::Activity(const Request&) {
  auto rows = state::History(deps_.db).Latest(kActivityRows);
  if (!rows) {
    logging::Error(kApi, "Failed to query sync history: {}", rows.error().message);
    return JsonError(http::status::internal_server_error, "Failed to query sync history");
  }
  // ordered_json writes keys in the order they are assigned below. Starting as an array makes an
  // empty history come out as [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const state::HistoryRecord& r : *rows) {
    OrderedJson j;
    j["id"] = r.id;
    j["folderId"] = r.folder_id;
    j["peerId"] = r.peer_id;
    j["action"] = r.action;
    j["relativePath"] = r.relative_path;
    j["size"] = r.size;
    j["timestamp"] = r.timestamp;
    j["success"] = r.success;
    // Present only when there is a message, so clients have to treat the key as optional.
    if (!r.error_message.empty()) j["errorMessage"] = r.error_message;
    out.push_back(std::move(j));
  }
  return detail::JsonLine(http::status::ok, out);
}

Response StatusEndpoints::Transfers(const Request&) {
  std::vector<tracking::ActiveTransfer> transfers;
  // Without a tracker the list stays empty and the answer is []. The list is this call's own, so
  // it can be sorted in place.
  if (deps_.stats != nullptr) transfers = deps_.stats->GetStats().active_transfers;
  // Newest first; the ID orders transfers started in the same instant.
  std::ranges::sort(transfers, [](const auto& a, const auto& b) {
    if (a.start_time != b.start_time) return a.start_time > b.start_time;
    return a.id < b.id;
  });
  OrderedJson out = OrderedJson::array();
  for (const tracking::ActiveTransfer& t : transfers) {
    OrderedJson j;
    j["id"] = t.id;
    j["folderId"] = t.folder_id.str();
    j["peerId"] = t.peer_id.str();
    j["relativePath"] = t.path;
    j["direction"] = core::ToString(t.type);
    j["totalBytes"] = t.total_size;
    j["transferredBytes"] = t.transferred;
    // A fraction from 0 to 1, not a percentage; it may read 1 while transferredBytes exceeds
    // totalBytes, as the byte counts are passed on uncut.
    j["progress"] = Progress(t.transferred, t.total_size);
    j["startedAt"] = core::ToUnixSeconds(t.start_time);
    out.push_back(std::move(j));
  }
  return detail::JsonLine(http::status::ok, out);
}

Response StatusEndpoints::FolderStatus(const Request& req) {
  const std::string id = req.Param("id");
  // The route with the empty segment carries no id parameter and ends here, with a 400 instead of
  // falling through to the static files.
  if (id.empty()) return JsonError(http::status::bad_request, "Folder ID required");
  const core::FolderId folder(id);
  auto found = state::Folders(*deps_.db).Get(folder);
  if (!found) {
    logging::Error(kApi, "Failed to read folder {}: {}", id, found.error().message);
    return JsonError(http::status::internal_server_error, "Failed to read folder");
  }
  // The outer result tells whether the read worked, the inner one whether the folder exists: a
  // failed read is a 500, an unknown folder a 404.
  if (!*found) return JsonError(http::status::not_found, "Folder not found");

  // Each figure below that cannot be read stays 0; the rest still answer.
  int64_t file_count = 0, total_size = 0, last_sync = 0;
  if (auto s = state::Devices(*deps_.db).FolderSummary(folder); !s) {
    logging::Error(kApi, "Failed to count files of folder {}: {}", id, s.error().message);
  } else if (*s) {
    file_count = (*s)->file_count;
    total_size = (*s)->total_size;
  }
  if (auto last = state::History(deps_.db).LastSuccess(folder); !last) {
    logging::Error(kApi, "Failed to read last sync of folder {}: {}", id, last.error().message);
  } else {
    last_sync = *last;
  }
  int uploads = 0, downloads = 0;
  if (deps_.stats != nullptr) {
    for (const tracking::ActiveTransfer& t : deps_.stats->GetStats().active_transfers) {
      if (t.folder_id != folder) continue;
      // Anything that is not an upload counts as a download, so the two always add up to the
      // folder's active transfers.
      ++(t.type == core::TransferType::kUpload ? uploads : downloads);
    }
  }

  OrderedJson j;
  j["folderId"] = id;
  j["label"] = (*found)->label;
  j["fileCount"] = file_count;
  j["totalSize"] = total_size;
  j["lastSyncTime"] = last_sync;
  j["syncedFiles"] = 0;
  j["pendingFiles"] = 0;
  j["activeUploads"] = uploads;
  j["activeDownloads"] = downloads;
  // Derived from the transfer counts alone: one upload and no download gives "syncing", and none
  // of either gives "synced", which is also the answer without a tracker.
  j["status"] = uploads + downloads > 0 ? "syncing" : "synced";
  return detail::JsonLine(http::status::ok, j);
}

Response StatusEndpoints::GetLogLevel(const Request&) {
  return detail::JsonLine(http::status::ok, OrderedJson{{"level", logging::GetLogLevel()}});
}

Response StatusEndpoints::SetLogLevel(const Request& req) {
  auto body = detail::DecodeBodyObject(req.msg.body());
  std::optional<std::string> level;
  // A body that cannot be decoded and one without a usable level both leave level empty and share
  // the 400 below.
  if (body) level = detail::TextField(*body, "level");
  if (!level) return JsonError(http::status::bad_request, "Invalid request body");
  std::string upper = *level;
  // Makes the level case-insensitive: "debug" is checked, set and returned as "DEBUG". The
  // unsigned char parameter matters, as toupper is undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != logging::kDebug && upper != logging::kInfo && upper != logging::kWarn &&
      upper != logging::kError) {
    return JsonError(http::status::bad_request, "Invalid level. Use DEBUG, INFO, WARN, or ERROR");
  }
  logging::SetLogLevel(upper);
  logging::Info(kApi, "Log level changed to {}", upper);
  return detail::JsonLine(http::status::ok, OrderedJson{{"level", upper}});
}

Response StatusEndpoints::OpenUrl(const Request& req) {
  auto body = detail::DecodeBodyObject(req.msg.body());
  std::optional<std::string> url;
  if (body) url = detail::TextField(*body, "url");
  if (!url || url->empty()) return JsonError(http::status::bad_request, "Invalid URL", true);
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    return JsonError(http::status::bad_request, "Invalid URL scheme", true);
  }
  // The limit is inclusive: 8192 bytes pass, 8193 do not.
  if (url->size() > kMaxUrlBytes || !PlainUrlText(*url)) {
    return JsonError(http::status::bad_request, "Invalid URL", true);
  }
  // A refusal because too many openers are running also arrives here and is answered with a 500.
  if (auto r = opener_->Open(*url); !r) {
    logging::Error(kApi, "Failed to open URL: {}", r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to open URL", true);
  }
  return JsonReply(http::status::ok, nlohmann::json{{"status", "ok"}});
}

Response StatusEndpoints::Metrics(const Request&) {
  Response r{http::status::ok, 11};
  r.set(http::field::content_type, "text/plain; version=0.0.4");
  if (deps_.stats == nullptr) {
    // A comment line is valid in this format, so a scrape without a tracker still succeeds, with
    // no samples.
    r.body() = "# No stats available\n";
    return r;
  }
  // All figures come from one snapshot so that they agree with each other, which separate GetStats
  // calls could not promise.
  const tracking::StatsSnapshot snap = deps_.stats->GetStats();
  const auto uploads = std::ranges::count_if(
      snap.active_transfers, [](const auto& t) { return t.type == core::TransferType::kUpload; });
  // Signed, so that the downloads can be had by subtraction: 5 active with 2 uploads leaves 3.
  const auto all = static_cast<int64_t>(snap.active_transfers.size());
  std::string out;
  AppendMetric(out, "tessary_bytes_uploaded_total", "Total bytes uploaded", "counter", snap.total_upload);
  AppendMetric(out, "tessary_bytes_downloaded_total", "Total bytes downloaded", "counter",
               snap.total_download);
  AppendMetric(out, "tessary_upload_rate_bytes", "Current upload rate in bytes per second", "gauge",
               snap.current_rate_up);
  AppendMetric(out, "tessary_download_rate_bytes", "Current download rate in bytes per second", "gauge",
               snap.current_rate_down);
  AppendMetric(out, "tessary_active_transfers", "Number of active file transfers", "gauge", all);
  AppendMetric(out, "tessary_active_uploads", "Number of active uploads", "gauge", uploads);
  AppendMetric(out, "tessary_active_downloads", "Number of active downloads", "gauge", all - uploads);
  // Exports only whether an error is set; its content stays out of this endpoint, which needs no
  // token.
  AppendMetric(out, "tessary_errors_recent", "Recent sync errors (1 if error, 0 otherwise)", "gauge",
               snap.last_error ? 1 : 0);
  r.body() = std::move(out);
  return r;
}

}  // namespace api
