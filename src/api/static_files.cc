/*
 * Answers requests from a table of files embedded in the program. ServeStatic refuses ".."
 * elements, redirects paths ending in "/index.html", looks the name up and falls back to
 * index.html, so a UI that does its own routing gets its page for unknown paths. Serve then builds
 * the reply, taking the content type from the name or the first bytes and honouring a single byte
 * range. No state is kept between calls.
 */
#include "api/detail/static_files.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "api/detail/auth.h"
#include "logging/logging.h"

namespace api::detail {
namespace {

// Keys are lower case and include the dot, because ContentType lowers the extension before
// comparing.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
};

std::string_view ContentType(std::string_view name, std::string_view data) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot counts only in the last path element: "v1.2/readme" has no extension, so its content
  // decides.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  // Nothing said by the name: look at the first bytes.
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos) {
    // 14 is the length of "<!doctype html", the longer of the two prefixes.
    std::string start(head.substr(i, 14));
    std::transform(start.begin(), start.end(), start.begin(), [](unsigned char c) { return std::tolower(c); });
    if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html; charset=utf-8";
  }
  // Control characters other than tab, line feed, carriage return and form feed mark the data as
  // binary. Empty data has none and counts as text.
  bool binary = std::any_of(head.begin(), head.end(), [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

const EmbeddedFile* Open(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const EmbeddedFile& f : files) {
    if (name == f.path) return &f;
  }
  return nullptr;
}

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early, an overflowing value sets ec, and a sign is
  // not accepted for an unsigned type.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Both ends are inclusive, as in the header.
struct Range {
  uint64_t first, last;
};
enum class RangeKind { kNone, kOne, kUnsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n"; several ranges or a
// malformed header are answered with the whole file, as the protocol allows.
RangeKind ParseRange(std::string_view v, uint64_t size, Range& out) {
  if (!v.starts_with("bytes=")) return RangeKind::kNone;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {
    auto n = Number(b);
    if (!n) return RangeKind::kNone;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // With size 1000, "bytes=-200" gives 800 to 999. A count above the size is cut down, so
    // "bytes=-5000" gives the whole file, 0 to 999.
    out = {size - std::min(*n, size), size - 1};
    return RangeKind::kOne;
  }
  auto first = Number(a);
  if (!first) return RangeKind::kNone;
  // Keeps size - 1 from wrapping for an empty file, which the check of first against size then
  // reports as unsatisfiable.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = Number(b);
    // Compared before last is cut to the file: with size 1000, "bytes=2000-3000" is well formed
    // and so unsatisfiable, while "bytes=900-5000" becomes 900 to 999.
    if (!l || *l < *first) return RangeKind::kNone;
    last = std::min(*l, last);
  }
  if (*first >= size) return RangeKind::kUnsatisfiable;
  out = {*first, last};
  return RangeKind::kOne;
}

Response Serve(const Request& req, const EmbeddedFile& f) {
  std::string_view data(reinterpret_cast<const char*>(f.data), f.size);
  Response r{http::status::ok, 11};
  std::string_view type = ContentType(f.path, data);
  r.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  r.set(http::field::accept_ranges, "bytes");
  Range range{};
  RangeKind kind = RangeKind::kNone;
  if (auto it = req.msg.find(http::field::range); it != req.msg.end()) kind = ParseRange(Sv(it->value()), f.size, range);
  if (kind == RangeKind::kUnsatisfiable) {
    Response u = TextError(http::status::range_not_satisfiable, "invalid range: failed to overlap");
    u.set(http::field::content_range, "bytes */" + std::to_string(f.size));
    return u;
  }
  if (kind == RangeKind::kOne) {
    r.result(http::status::partial_content);
    r.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                          "/" + std::to_string(f.size));
    // last is inclusive, hence the + 1: 800 to 999 is 200 bytes.
    r.body() = std::string(data.substr(range.first, range.last - range.first + 1));
    return r;
  }
  r.body() = std::string(data);
  return r;
}

}  // namespace

Response ServeStatic(const Request& req, std::span<const EmbeddedFile> files) {
  // Any ".." element is refused before a name is looked up, so no path ever
  // climbs out of the file set, whatever the table holds.
  std::string_view p = req.path;
  // Compares whole elements, so "/a..b" passes and "/a/../b" does not. The path is already
  // decoded, so an encoded ".." is caught too.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return TextError(http::status::bad_request, "invalid URL path");
    start = end + 1;
  }
  if (p.ends_with("/index.html")) {
    Response r{http::status::moved_permanently, 11};
    // Relative to the request, so "/docs/index.html" leads to "/docs/" whatever prefix the client
    // sees.
    r.set(http::field::location, "./");
    return r;
  }

  std::string_view rest = p;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // Drops a second leading slash, so "//app.js" finds "app.js" as "/app.js" does.
  std::string name(rest.starts_with('/') ? rest.substr(1) : rest);
  if (name.empty()) name = "index.html";
  logging::Info("STATIC", "Serving: {} (from URL param: {})", name, rest);
  if (const EmbeddedFile* f = Open(files, name)) return Serve(req, *f);
  logging::Info("STATIC", "Fallback to index.html for path: {}", name);
  if (const EmbeddedFile* index = Open(files, "index.html")) return Serve(req, *index);
  return TextError(http::status::not_found, "404 page not found");
}

}  // namespace api::detail
