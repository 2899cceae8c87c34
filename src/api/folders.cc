/*
 * Answers the HTTP requests that add, list, browse, accept, link, relabel, delete and share synced
 * folders. Handlers that take a body decode it into a map with lower-case keys, check the fields,
 * then act through the folder and device stores and turn the outcome into a reply. Follow-up work
 * such as scans, first syncs and peer notices goes as tasks onto a bounded queue drained by two
 * worker threads, so the reply does not wait for it. Stores, queue and workers live in one Impl
 * that the registered routes reach by raw pointer, so the workers are stopped and joined before it
 * is destroyed.
 */
#include "api/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/queue.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "logging/logging.h"
#include "state/devices.h"
#include "state/folders.h"
#include "util/util.h"

namespace api {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kApi = "API";
// When the queue is at this limit, a new task is dropped with a warning; the request that wanted
// it still gets its normal reply.
constexpr size_t kMaxQueuedTasks = 256;
// With two workers, tasks can overlap and finish in another order than they were queued, so no
// task may count on an earlier one being done.
constexpr int kWorkers = 2;
// An accepted folder's first sync waits this long, so the reply reaches the
// dashboard before the sync's own state updates do.
constexpr std::chrono::milliseconds kInitialSyncDelay{100};
// Counted in bytes, not characters: a label of 200 two-byte letters is 400 bytes long and gets cut
// to 127 letters, 254 bytes.
constexpr size_t kMaxNameBytes = 255;  // NAME_MAX
constexpr std::string_view kUnnamedFolder = "Shared folder";

// --- Request bodies ---------------------------------------------------------

// A request body as a JSON object whose keys are matched without regard to
// case, as the dashboard and scripts have always been allowed to. "null"
// counts as an empty object; anything else that is no object is refused.
std::optional<std::map<std::string, Json>> DecodeObject(const std::string& body) {
  // The third argument turns parse exceptions off, so bad text comes back as a discarded value
  // instead of throwing. An empty body is bad text too and yields nullopt, unlike the body "null".
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::map<std::string, Json> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  // Json keeps its object keys sorted by byte value, so "last" in the loop means last in that
  // order, not in the request text. Of "PATH" and "path", the upper-case one is visited first and
  // the value of "path" stays, whichever the client wrote first.
  for (auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[key] = v;  // with keys differing only in case, the last one wins
  }
  return out;
}

// Reads string fields (missing and null read as ""); false when one of them
// holds another JSON type. `keys` are lower case.
bool Strings(const std::map<std::string, Json>& obj,
             std::initializer_list<std::pair<const char*, std::string*>> keys) {
  for (const auto& [key, out] : keys) {
    // Cleared before the lookup, so an absent field cannot leave an earlier value behind. After a
    // false return the outputs are only partly filled and must not be used.
    out->clear();
    auto it = obj.find(key);
    if (it == obj.end() || it->second.is_null()) continue;
    if (!it->second.is_string()) return false;
    *out = it->second.get<std::string>();
  }
  return true;
}

// --- Replies ----------------------------------------------------------------

// A JSON value followed by a line feed, as every listing here is written.
// Text that is not valid UTF-8 (a label or path from disk or a peer) is
// replaced rather than failing the whole reply.
template <class J>
Response JsonLine(http::status status, const J& value) {
  // 11 is the library's way of writing HTTP/1.1. The function is a template because both the
  // sorted and the insertion-ordered JSON types are sent through it, and the replace handler is a
  // nested type of each.
  Response r{status, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = value.dump(-1, ' ', false, J::error_handler_t::replace) + "\n";
  return r;
}

// The short reply of actions that have nothing to return but their outcome: StatusLine("linked")
// sends {"status":"linked"} and a line feed with status 200.
Response StatusLine(std::string_view status) {
  return JsonLine(http::status::ok, Json{{"status", std::string(status)}});
}

// --- Paths ------------------------------------------------------------------

// Lexically clean, without a trailing separator (the root stays "/").
std::string CleanPath(std::string_view path) {
  // Works on the text alone and never looks at the disk: "/a/b/../c/" becomes "/a/c" even if
  // "/a/b" is a link to somewhere else. An empty path normalises to an empty string, which is
  // returned as ".".
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The reasons are kept apart so that each handler can word its own error reply; anything but kOk
// ends the request with a 400.
enum class DirCheck { kOk, kInvalid, kNotDirectory, kCannotCreate };

// A directory the client named as a folder root: absolute, without NUL,
// either an existing directory (a link to one counts) or created here.
DirCheck EnsureDirectory(const std::string& path) {
  // A JSON string may hold a NUL, but the system calls below stop reading at it. Without this test
  // "/a\0b" would be checked as "/a" while the longer string was stored.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return DirCheck::kInvalid;
  }
  struct stat st {};
  // stat follows links, which is why a link to a directory passes. Any failure of stat, not just a
  // path that does not exist, leads on to the attempt to create the directory, whose own error
  // then decides.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? DirCheck::kOk : DirCheck::kNotDirectory;
  if (auto made = util::MakeDirs(path, 0755); !made) {
    core::Diag("FOLDERS: Failed to create directory: {}", made.error().message);
    return DirCheck::kCannotCreate;
  }
  return DirCheck::kOk;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // Reads the first byte unconditionally, so the caller must not pass an empty view.
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this test also keeps the loop
  // below inside the view.
  if (s.size() < n) return 0;
  // Each continuation byte adds six bits. For E2 82 AC the lead byte gives 0x2, the second byte
  // makes it 0x82 and the third 0x20AC, so the result is length 3.
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It refuses overlong spellings: C0 AF
  // decodes to 0x2F, a slash, which is below 0x80 and therefore invalid. Values above 0x10FFFF and
  // the surrogate range are refused as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Uses the ordered JSON type so the keys appear in the order they are set here. No pending shares
// gives an empty array, not null.
nlohmann::ordered_json PendingSharesJson(const std::vector<state::PendingShare>& pending) {
  OrderedJson out = OrderedJson::array();
  for (const state::PendingShare& p : pending) {
    OrderedJson j;
    j["remoteFolderId"] = p.remote_folder_id;
    j["peerId"] = p.peer_id.str();
    j["peerName"] = p.peer_name;
    j["folderLabel"] = p.label;
    j["fileCount"] = p.file_count;
    j["totalSize"] = p.total_size;
    out.push_back(std::move(j));
  }
  return out;
}

// Turns a label into a single path element. Control characters, slashes, backslashes and bytes
// that are not UTF-8 become underscores, other characters are kept, and leading dots and spaces
// are trimmed last. "../.ssh" first becomes ".._.ssh" and then "_.ssh", while ".." has nothing
// left and becomes the fallback name.
std::string FolderNameFromLabel(std::string_view label) {
  std::string out;
  while (!label.empty()) {
    size_t n = Utf8Length(label);
    // Consumes one byte only, so decoding picks up again at the next byte and valid text after a
    // broken one is kept.
    if (n == 0) {  // not UTF-8: a byte that could never be sent to a peer
      if (out.size() + 1 > kMaxNameBytes) break;
      out += '_';
      label.remove_prefix(1);
      continue;
    }
    const auto c = static_cast<unsigned char>(label[0]);
    const bool unsafe = n == 1 && (c < 0x20 || c == 0x7F || c == '/' || c == '\\');
    // Stops before a character that would not fit whole, so the cut never splits a UTF-8 sequence:
    // with 254 bytes used, a two-byte letter ends the loop and the name stays at 254.
    if (out.size() + n > kMaxNameBytes) break;
    if (unsafe) {
      out += '_';
    } else {
      out.append(label.substr(0, n));
    }
    label.remove_prefix(n);
  }
  // No hidden names (nothing that lands on ".tessary" or ".ssh"), and with
  // the dots gone "." and ".." are gone too.
  size_t start = out.find_first_not_of(". ");
  if (start == std::string::npos) return std::string(kUnnamedFolder);
  // Cannot be npos, because the search above found a character that is not a space. Trailing dots
  // are kept; only trailing spaces go.
  size_t end = out.find_last_not_of(' ');
  return out.substr(start, end - start + 1);
}

// Holds what the handlers share. Apart from the queue they keep no state of their own between
// requests; what lasts is in the stores.
struct FolderEndpoints::Impl {
  struct Task {
    // On the steady clock, so setting the system time neither holds a task back nor releases it
    // early.
    std::chrono::steady_clock::time_point not_before;
    std::function<void()> fn;
  };

  // deps.db must not be null, as both stores are built from it, and deps has to stay declared
  // before them because members are initialised in declaration order. The threads start in the
  // body, when the queue they read from already exists.
  explicit Impl(FolderDeps d) : deps(std::move(d)), folders(*deps.db), devices(*deps.db) {
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
  }

  // Closes the queue, then asks every worker to stop before joining any, so they wind down side by
  // side rather than one after another. A task already running is not cut short: the join waits
  // for it to return.
  void Stop() {
    queue.Close();
    for (auto& w : workers) w.request_stop();
    workers.clear();  // joins
  }

  void Enqueue(std::string_view what, std::function<void()> fn,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // The delay becomes an absolute time at the moment of queueing, so time spent waiting in the
    // queue counts towards it. Callers are not told of a refused push; the warning is its only
    // trace.
    if (!queue.TryPush(Task{std::chrono::steady_clock::now() + delay, std::move(fn)})) {
      logging::Warn(kApi, "Background work queue full; dropped {}", what);
    }
  }

  // Body of each worker thread: takes tasks until Pop hands back nothing, holding each until its
  // time has come.
  void Work(std::stop_token stop) {
    while (auto task = queue.Pop(stop)) {
      if (std::chrono::steady_clock::now() < task->not_before) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // Nothing ever notifies this condition variable and its predicate is always false, so the
        // wait ends only at the deadline or on a stop request. The worker is occupied meanwhile;
        // with the 100 ms sync delay, the other one goes on alone.
        cv.wait_until(lock, stop, task->not_before, [] { return false; });
        // A stop during the wait abandons the task without running it, so shutdown need not sit
        // out the delay.
        if (stop.stop_requested()) return;
      }
      // An exception that left the thread function would terminate the whole process; caught here,
      // it costs only the one task.
      try {
        task->fn();
      } catch (const std::exception& e) {
        logging::Error(kApi, "Background folder task failed: {}", e.what());
      } catch (...) {
        logging::Error(kApi, "Background folder task failed");
      }
    }
  }

  // A folder the node holds from now on, added or accepted: what it holds
  // is indexed now and later changes as they happen, so edits made in it
  // reach the peers without waiting for the next start.
  void WatchAndScan(const core::Folder& folder) {
    // Watcher and scanner may each be null, and that step is then skipped. The watch is set up
    // before the scan is queued, so that a change made while the scan runs already falls under it.
    if (deps.watcher != nullptr) {
      if (auto w = deps.watcher->AddFolder(folder); !w) {
        // The folder is still scanned now and synced; only live changes
        // wait for the next start.
        logging::Warn(kApi, "Failed to watch folder {}: {}", folder.local_path, w.error().message);
      }
    }
    if (deps.scanner != nullptr) {
      // The task owns a copy of the folder record, because the handler's own has gone out of scope
      // by the time a worker runs it.
      Enqueue("folder scan", [scanner = deps.scanner, folder] {
        if (auto s = scanner->ScanFolder(folder); !s) {
          logging::Warn(kApi, "Initial scan of {} failed: {}", folder.local_path, s.error().message);
        }
      });
    }
  }

  Response AddFolder(const Request& req);
  Response ListFolders();
  Response Browse(const Request& req);
  Response Accept(const Request& req);
  Response Link(const Request& req);
  Response ListLinks();
  Response ListPending();
  Response Update(const Request& req);
  Response Delete(const Request& req);
  Response Share(const Request& req);
  Response Unshare(const Request& req);
  Response FolderShares(const Request& req);

  // Constant after construction.
  FolderDeps deps;
  state::Folders folders;
  state::Devices devices;

  core::BoundedQueue<Task> queue{kMaxQueuedTasks};
  std::vector<std::jthread> workers;  // last: joined before the queue goes
};

// Checks the fields, makes sure the directory exists, stores the folder under a fresh id, then
// starts watching and scanning it. The directory comes before the record, so a failed store can
// leave a newly made empty directory behind, but no stored folder starts out without its root.
Response FolderEndpoints::Impl::AddFolder(const Request& req) {
  auto body = DecodeObject(req.msg.body());
  std::string label, path;
  if (!body || !Strings(*body, {{"label", &label}, {"path", &path}})) {
    return JsonError(http::status::bad_request, "Invalid request body", true);
  }
  if (label.empty() || path.empty()) {
    return JsonError(http::status::bad_request, "Label and path are required", true);
  }
  // A relative path would mean whatever the node's working directory is; a
  // root that is not a directory could never be scanned or watched.
  if (path.front() != '/') return JsonError(http::status::bad_request, "Path must be absolute", true);
  // Cleaned before it is checked and stored, so the path that was tested is exactly the one in the
  // record.
  path = CleanPath(path);
  switch (EnsureDirectory(path)) {
    case DirCheck::kOk:
      break;
    case DirCheck::kInvalid:
      return JsonError(http::status::bad_request, "Path must be absolute", true);
    case DirCheck::kNotDirectory:
      return JsonError(http::status::bad_request, "Path is not a directory", true);
    case DirCheck::kCannotCreate:
      return JsonError(http::status::bad_request, "Cannot create directory", true);
  }

  core::Folder folder;
  folder.id = core::FolderId(crypto::NewUuidV4());
  folder.label = label;
  folder.local_path = path;
  if (auto r = folders.Put(folder); !r) {
    logging::Error(kApi, "Failed to add folder to DB: {}", r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to add folder", true);
  }
  logging::Info(kApi, "Added new folder '{}' at path '{}'", label, path);

  WatchAndScan(folder);
  return JsonReply(http::status::created, Json{{"id", folder.id.str()}, {"status", "ok"}});
}

Response FolderEndpoints::Impl::ListFolders() {
  auto list = folders.ListWithStats();
  if (!list) {
    logging::Error(kApi, "Failed to list folders: {}", list.error().message);
    return JsonError(http::status::internal_server_error, "Failed to list folders");
  }
  OrderedJson out = OrderedJson::array();
  for (const core::Folder& f : *list) {
    // A set written as an object: each peer id is a key with the value true, and a folder shared
    // with nobody gets {} rather than null.
    OrderedJson shared = OrderedJson::object();
    for (const core::PeerId& p : f.shared_with) shared[p.str()] = true;
    OrderedJson j;
    j["id"] = f.id.str();
    j["label"] = f.label;
    j["localPath"] = f.local_path;
    j["fileCount"] = f.file_count;
    j["totalSize"] = f.total_size;
    j["sharedWith"] = std::move(shared);
    out.push_back(std::move(j));
  }
  return JsonLine(http::status::ok, out);
}

// Lists the visible subdirectories of a path for a directory picker. An invalid body, a path of
// the wrong type and an empty path all fall back to the home directory instead of being refused;
// the reply carries the path really used.
Response FolderEndpoints::Impl::Browse(const Request& req) {
  auto body = DecodeObject(req.msg.body());
  std::string path;
  if (!body || !Strings(*body, {{"path", &path}}) || path.empty()) path = util::HomeDir().string();
  path = CleanPath(path);

  auto cannot = [] { return JsonError(http::status::bad_request, "Cannot read directory"); };
  if (path.find('\0') != std::string::npos) return cannot();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return cannot();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Hides dot entries, and with them the "." and ".." that the directory itself contains.
    if (name.empty() || name.front() == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out; ask without following a link,
      // since a link to a directory is not offered as one.
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(std::move(name));
    // fstatat may have set errno for an entry that was merely skipped; left in place, it would
    // make a normal end of the listing look like a read error.
    errno = 0;
  }
  // Taken before closedir, which may change errno itself.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return cannot();
  std::sort(names.begin(), names.end());

  OrderedJson out;
  out["path"] = path;
  out["folders"] = names;
  if (names.empty()) out["folders"] = OrderedJson::array();
  return JsonLine(http::status::ok, out);
}

// Takes up a peer's offer: settles the id, the path and the label, creates the directory, records
// everything in one store call, then starts the watch, the scan and a delayed first sync. The
// local folder uses the peer's folder id as its own, so both sides name it alike.
Response FolderEndpoints::Impl::Accept(const Request& req) {
  auto body = DecodeObject(req.msg.body());
  std::string remote_id, peer, local_path, label;
  if (!body || !Strings(*body, {{"remotefolderid", &remote_id},
                                {"peerid", &peer},
                                {"localpath", &local_path},
                                {"label", &label}})) {
    return JsonError(http::status::bad_request, "Invalid request body");
  }
  if (local_path.empty() || peer.empty()) {
    return JsonError(http::status::bad_request, "Local path and peer ID required");
  }

  std::string id = remote_id;
  if (id.empty()) {
    id = crypto::NewUuidV4();
    core::Diag(
        "FOLDERS: Warning - No RemoteFolderID provided for accept share. Generated new ID {} (Sync "
        "logic may fail)",
        id);
  }

  // A path that is not absolute is the dashboard's default, "./" and the
  // label the peer gave its folder. That label is the peer's to choose, so
  // it only names one directory under the default parent, however it is
  // spelled.
  std::string path;
  if (local_path.front() == '/') {
    path = CleanPath(local_path);
  } else {
    // Strips the prefixes and makes one directory name of the rest: "./Photos/2024" becomes
    // "Photos_2024" under the default parent, and "../../etc" becomes "_.._etc" there. A bare "./"
    // leaves nothing and gets the fallback name.
    std::string_view rest = local_path;
    while (rest.starts_with("./") || rest.starts_with("~/")) rest.remove_prefix(2);
    std::filesystem::path parent = deps.default_parent.empty() ? util::HomeDir() : deps.default_parent;
    // Without an absolute parent the folder would land wherever the process happens to be running,
    // so the request is refused.
    if (parent.empty() || !parent.is_absolute()) {
      return JsonError(http::status::bad_request, "Invalid local path");
    }
    path = CleanPath((parent / FolderNameFromLabel(rest)).string());
  }
  // Falls back to the last path element, so "/home/u/Photos" is labelled "Photos".
  if (label.empty()) label = std::filesystem::path(path).filename().string();

  if (auto existing = folders.Get(core::FolderId(id)); !existing) {
    // Only the console note depends on it; the accept itself decides below.
    logging::Warn(kApi, "Failed to look up folder {}: {}", id, existing.error().message);
  } else if (*existing) {
    core::Diag("FOLDERS: Accepting share for existing folder ID {} (Path: {})", id,
               (*existing)->local_path);
  }

  switch (EnsureDirectory(path)) {
    case DirCheck::kOk:
      break;
    case DirCheck::kInvalid:
      return JsonError(http::status::bad_request, "Invalid local path");
    case DirCheck::kNotDirectory:
      return JsonError(http::status::bad_request, "Local path is not a directory");
    case DirCheck::kCannotCreate:
      return JsonError(http::status::bad_request, "Cannot create directory");
  }

  state::AcceptedShare a;
  a.folder.id = core::FolderId(id);
  a.folder.label = label;
  a.folder.local_path = path;
  a.peer = core::PeerId(peer);
  // The id exactly as the client sent it. It stays empty when the id above was generated, so the
  // two fields can differ.
  a.offered_id = remote_id;
  a.now = core::ToUnixSeconds(core::Clock::now());
  auto accepted = devices.AcceptShare(a);
  if (!accepted) {
    const std::string& why = accepted.error().error.message;
    // The failed step chooses the log line. Only the folder step has its own reply; the other
    // three break out to the shared one below.
    switch (accepted.error().step) {
      case state::AcceptStep::kFolder:
        core::Diag("FOLDERS: Failed to create folder {}: {}", id, why);
        return JsonError(http::status::internal_server_error, "Failed to create folder");
      case state::AcceptStep::kShare:
        core::Diag("FOLDERS: Failed to insert folder_share for {}: {}", id, why);
        break;
      case state::AcceptStep::kLink:
        core::Diag("FOLDERS: Failed to insert folder_link for {}: {}", id, why);
        break;
      case state::AcceptStep::kOffer:
        core::Diag("FOLDERS: Failed to clear pending share for {}: {}", id, why);
        break;
    }
    return JsonError(http::status::internal_server_error, "Failed to create folder link");
  }
  // False is not an error: the note is logged, and the folder is still watched, scanned and
  // synced, with the usual "accepted" reply.
  if (!*accepted) {
    core::Diag("FOLDERS: Not sharing {} back: peer {} is not paired", id, peer);
  }
  core::Diag("FOLDERS: Accepted share from {}, folder {} at {} (ID kept same)", peer, id, path);
  // The stored record: a folder accepted again keeps its label.
  core::Folder held = a.folder;
  // If the record cannot be read back, the one just submitted is used, so the watch and the scan
  // start either way.
  if (auto stored = folders.Get(a.folder.id); stored && *stored) held = **stored;
  WatchAndScan(held);

  if (deps.trigger_sync) {
    // Queued after the scan but not tied to its end: a long scan can still be running on one
    // worker when the other triggers this sync.
    Enqueue(
        "initial sync",
        [trigger = deps.trigger_sync, folder = core::FolderId(id)] {
          trigger(folder);
          core::Diag("FOLDERS: Triggered initial sync for {}", folder.str());
        },
        kInitialSyncDelay);
  }
  return JsonLine(http::status::ok, Json{{"id", id}, {"status", "accepted"}});
}

// Ties an existing local folder to a peer's folder through one store call that stands in for a
// share with that peer. The peer name and remote label are optional and stored empty when not
// sent.
Response FolderEndpoints::Impl::Link(const Request& req) {
  auto body = DecodeObject(req.msg.body());
  std::string local, remote, peer, peer_name, remote_label;
  if (!body || !Strings(*body, {{"localfolderid", &local},
                                {"remotefolderid", &remote},
                                {"peerid", &peer},
                                {"peername", &peer_name},
                                {"remotefolderlabel", &remote_label}})) {
    return JsonError(http::status::bad_request, "Invalid request body");
  }
  if (local.empty() || remote.empty() || peer.empty()) {
    return JsonError(http::status::bad_request, "localFolderId, remoteFolderId, and peerId required");
  }
  // Filled by position, so the values must follow the field order of state::FolderLink. Several of
  // them are plain strings, and swapping two of those would still compile.
  state::FolderLink link{core::FolderId(local), remote, core::PeerId(peer), peer_name, remote_label,
                         core::ToUnixSeconds(core::Clock::now())};
  auto linked = devices.LinkInsteadOfShare(link);
  if (!linked) {
    core::Diag("FOLDERS: Error linking folder: {}", linked.error().message);
    return JsonError(http::status::internal_server_error, "Failed to link folder");
  }
  core::Diag("FOLDERS: Linked local {} to remote {} from peer {}", local, remote, peer);
  core::Diag("FOLDERS: Auto-unshared local folder {} for peer {} (merged into link)", local, peer);
  return StatusLine("linked");
}

Response FolderEndpoints::Impl::ListLinks() {
  auto links = devices.Links();
  if (!links) {
    logging::Error(kApi, "Failed to list links: {}", links.error().message);
    return JsonError(http::status::internal_server_error, "Failed to list links");
  }
  OrderedJson out = OrderedJson::array();
  for (const state::FolderLink& l : *links) {
    OrderedJson j;
    j["localFolderId"] = l.local_id.str();
    j["remoteFolderId"] = l.remote_id;
    j["peerId"] = l.peer_id.str();
    j["peerName"] = l.peer_name;
    j["remoteFolderLabel"] = l.remote_label;
    out.push_back(std::move(j));
  }
  return JsonLine(http::status::ok, out);
}

Response FolderEndpoints::Impl::ListPending() {
  auto pending = devices.OpenPendingShares();
  if (!pending) {
    logging::Error(kApi, "Failed to list pending shares: {}", pending.error().message);
    return JsonError(http::status::internal_server_error, "Failed to list pending shares");
  }
  return JsonLine(http::status::ok, PendingSharesJson(*pending));
}

// Changes the label only; the directory on disk keeps its name and place.
Response FolderEndpoints::Impl::Update(const Request& req) {
  auto body = DecodeObject(req.msg.body());
  std::string label;
  if (!body || !Strings(*body, {{"label", &label}})) {
    return JsonError(http::status::bad_request, "Invalid request body");
  }
  if (label.empty()) return JsonError(http::status::bad_request, "Label is required");
  const std::string id = req.Param("id");
  if (auto r = folders.SetLabel(core::FolderId(id), label); !r) {
    core::Diag("API: Failed to update folder: {}", r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to update folder");
  }
  core::Diag("FOLDERS: Updated folder {} label to '{}'", id, label);
  return StatusLine("updated");
}

// Drops the folder from the store and does nothing to the files in its directory.
Response FolderEndpoints::Impl::Delete(const Request& req) {
  const std::string id = req.Param("id");
  if (auto r = folders.Forget(core::FolderId(id)); !r) {
    core::Diag("API: Failed to delete folder: {}", r.error().message);
    return JsonError(http::status::internal_server_error, "Failed to delete folder");
  }
  core::Diag("FOLDERS: Deleted folder {} (files remain on disk)", id);
  return StatusLine("deleted");
}

// Checks the whole peer list before storing anything, so one entry that is not a string refuses
// the request with no share made. An absent or null list counts as empty and is refused too.
Response FolderEndpoints::Impl::Share(const Request& req) {
  const std::string id = req.Param("id");
  if (id.empty()) return JsonError(http::status::bad_request, "Folder ID required");
  auto body = DecodeObject(req.msg.body());
  std::vector<std::string> peers;
  if (!body) return JsonError(http::status::bad_request, "Invalid request body");
  // Looked up in lower case because DecodeObject folds the keys; the client may send "peerIds".
  if (auto it = body->find("peerids"); it != body->end() && !it->second.is_null()) {
    if (!it->second.is_array()) return JsonError(http::status::bad_request, "Invalid request body");
    for (const Json& p : it->second) {
      if (!p.is_string()) return JsonError(http::status::bad_request, "Invalid request body");
      peers.push_back(p.get<std::string>());
    }
  }
  if (peers.empty()) return JsonError(http::status::bad_request, "At least one peer ID required");

  const core::FolderId folder(id);
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  // A failure for one peer is logged and the loop goes on, so the reply is "shared" even then. A
  // peer listed twice is stored and notified twice.
  for (const std::string& p : peers) {
    if (auto r = devices.ShareAt(folder, core::PeerId(p), now); !r) {
      core::Diag("SHARES: Error sharing folder {} with {}: {}", id, p, r.error().message);
    }
  }
  core::Diag("SHARES: Folder {} shared with {} peers", id, peers.size());

  // Runs after all shares have been stored, so a notice cannot overtake its own record. Each peer
  // gets a task of its own, which keeps one slow peer from holding up more than one worker.
  if (deps.notify_peer) {
    for (const std::string& p : peers) {
      Enqueue("share notice", [notify = deps.notify_peer, peer = core::PeerId(p), folder] {
        notify(peer, folder);
      });
    }
  }
  if (deps.refresh_state) Enqueue("state refresh", deps.refresh_state);
  return StatusLine("shared");
}

// Replies in plain text, unlike the JSON of the handlers above, and success is an empty 200.
Response FolderEndpoints::Impl::Unshare(const Request& req) {
  const std::string peer = req.Param("peerId");
  if (peer.empty()) return TextError(http::status::bad_request, "peerId is required");
  if (auto r = devices.Unshare(core::FolderId(req.Param("id")), core::PeerId(peer)); !r) {
    core::Diag("API: Failed to unshare folder: {}", r.error().message);
    return TextError(http::status::internal_server_error, "Failed to unshare folder");
  }
  return Response{http::status::ok, 11};
}

Response FolderEndpoints::Impl::FolderShares(const Request& req) {
  auto peers = devices.FolderPeers(core::FolderId(req.Param("id")));
  if (!peers) {
    core::Diag("API: Failed to get folder shares: {}", peers.error().message);
    return TextError(http::status::internal_server_error, "Failed to get folder shares");
  }
  // Starts as null and turns into an array at the first push_back, so a folder with no peers
  // answers null and one with a single peer answers ["id"].
  Json out = nullptr;
  for (const core::PeerId& p : *peers) out.push_back(p.str());
  return JsonLine(http::status::ok, out);
}

FolderEndpoints::FolderEndpoints(FolderDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

// Joins the workers while every member of Impl is still alive, since running tasks may use them.
FolderEndpoints::~FolderEndpoints() { impl_->Stop(); }

// Binds each path to its handler, all behind the token check. The router keeps the raw Impl
// pointer, so it must not dispatch these routes once this object is destroyed.
void FolderEndpoints::Register(Router& router) {
  Impl* impl = impl_.get();
  // Captures by reference, which is fine as it is used only within this call. The inner lambda
  // outlives the call and therefore copies the pointer and the handler.
  auto route = [&](http::verb method, std::string_view pattern, auto fn) {
    router.Handle(method, pattern, Access::kToken,
                  [impl, fn](const Request& req) { return (impl->*fn)(req); });
  };
  // The same for handlers that need nothing from the request.
  auto plain = [&](http::verb method, std::string_view pattern, Response (Impl::*fn)()) {
    router.Handle(method, pattern, Access::kToken, [impl, fn](const Request&) { return (impl->*fn)(); });
  };
  route(http::verb::post, "/api/folders", &Impl::AddFolder);
  plain(http::verb::get, "/api/folders/list", &Impl::ListFolders);
  route(http::verb::post, "/api/folders/browse", &Impl::Browse);
  route(http::verb::post, "/api/folders/accept", &Impl::Accept);
  route(http::verb::post, "/api/folders/link", &Impl::Link);
  plain(http::verb::get, "/api/folders/links", &Impl::ListLinks);
  plain(http::verb::get, "/api/folders/pending", &Impl::ListPending);
  // The names in braces must match those the handlers pass to Param. With each placeholder
  // standing for one path element, no two patterns of the same method overlap, so the order of
  // registration does not matter.
  route(http::verb::patch, "/api/folders/{id}", &Impl::Update);
  route(http::verb::delete_, "/api/folders/{id}", &Impl::Delete);
  route(http::verb::post, "/api/folders/{id}/share", &Impl::Share);
  route(http::verb::delete_, "/api/folders/{id}/share/{peerId}", &Impl::Unshare);
  route(http::verb::get, "/api/folders/{id}/shares", &Impl::FolderShares);
}

}  // namespace api
