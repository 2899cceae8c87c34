#include "soak/churn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/fd.h"
#include "crypto/crypto.h"

namespace soak {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxSize = 8 << 20;

// Few names on purpose: the copies must keep colliding. A dot file and a
// name with a space and none with an extension are among them, since a
// conflict copy's name is made from the stem and extension.
const std::vector<std::string>& Dirs() {
  static const std::vector<std::string> kDirs = {"docs", "docs/old", "media"};
  return kDirs;
}

const std::vector<std::string>& Files() {
  static const std::vector<std::string> kFiles = [] {
    const char* names[] = {"a.txt",     "b.txt",    "c.txt",    "notes",  "todo.md",
                           "photo.jpg", "clip.bin", "data.csv", "x y.md", ".hidden"};
    std::vector<std::string> out(std::begin(names), std::end(names));
    for (const std::string& dir : Dirs()) {
      for (const char* n : names) out.push_back(dir + "/" + n);
    }
    return out;
  }();
  return kFiles;
}

bool IsOurs(const std::string& rel, bool dir) {
  const auto& set = dir ? Dirs() : Files();
  return std::ranges::find(set, rel) != set.end();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Event At(int node, Event::Kind kind, const char* op, std::string path) {
  Event e;
  e.unix_ns = NowNs();
  e.node = node;
  e.kind = kind;
  e.op = op;
  e.path = std::move(path);
  return e;
}

// Whether the open file is still the one at `p`: a node that replaced the
// path in the meantime left the descriptor on a file nobody can reach.
bool StillAt(int fd, const fs::path& p) {
  struct stat open_st {}, path_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(p.c_str(), &path_st) == 0 && open_st.st_nlink > 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// The whole content of the open file.
std::optional<std::string> ReadAll(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content(static_cast<size_t>(st.st_size), '\0');
  auto got = core::ReadFullAt(fd, content, 0);
  if (!got) return std::nullopt;
  content.resize(*got);
  return content;
}

}  // namespace

const Churn::Weighted Churn::kOps[] = {
    {"create", 22, &Churn::Create},   {"overwrite", 18, &Churn::Overwrite},
    {"append", 10, &Churn::Append},   {"truncate", 6, &Churn::Truncate},
    {"rename", 14, &Churn::Rename},   {"delete", 12, &Churn::Delete},
    {"mkdir", 4, &Churn::MakeDir},    {"rmdir", 4, &Churn::RemoveDir},
    {"conflict", 5, &Churn::Conflict},
};

Churn::Churn(std::vector<fs::path> roots, uint64_t seed, Ledger& ledger)
    : roots_(std::move(roots)), ledger_(ledger), rng_(seed) {}

void Churn::Step() {
  int total = 0;
  for (const Weighted& w : kOps) total += w.weight;
  // An edit that finds nothing to act on (no file to rename yet) gives way
  // to another draw.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int r = std::uniform_int_distribution<int>(0, total - 1)(rng_);
    const Weighted* op = kOps;
    while (r >= op->weight) r -= (op++)->weight;
    const int node = std::uniform_int_distribution<int>(0, static_cast<int>(roots_.size()) - 1)(rng_);
    if ((this->*op->run)(node)) {
      ++operations_;
      return;
    }
  }
}

void Churn::Record(Event e) { ledger_.Add(std::move(e)); }

std::vector<std::string> Churn::FilesOn(int node) const {
  std::vector<std::string> out;
  for (const std::string& rel : Files()) {
    struct stat st {};
    if (::lstat(Abs(node, rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(rel);
  }
  return out;
}

uint64_t Churn::PickSize() {
  // Mostly small, as in a home directory; a few large ones take the
  // transfers through many blocks and make kills land mid-file.
  auto between = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  };
  const int r = std::uniform_int_distribution<int>(0, 999)(rng_);
  if (r < 50) return 0;
  if (r < 650) return between(1, 4096);
  if (r < 900) return between(4097, 256 << 10);
  if (r < 980) return between((256 << 10) + 1, 2 << 20);
  return between((2 << 20) + 1, kMaxSize);
}

std::string Churn::NewContent(uint64_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < s.size(); i += 8) {
    const uint64_t v = rng_();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

bool Churn::EnsureDirs(int node, const std::string& rel, bool including_self) {
  const fs::path dir = including_self ? fs::path(rel) : fs::path(rel).parent_path();
  fs::path walked;
  for (const fs::path& element : dir) {
    walked /= element;
    if (::mkdir(Abs(node, walked.string()).c_str(), 0755) == 0) {
      Record(At(node, Event::Kind::kMkdir, "mkdir", walked.generic_string()));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

bool Churn::WriteWhole(int node, const std::string& rel, const std::string& content, const char* op,
                       bool concurrent) {
  if (!EnsureDirs(node, rel, false)) return false;
  const fs::path target = Abs(node, rel);
  // Every node ignores "*.tmp", so none sees the file half written.
  fs::path temp = target;
  temp += ".soak.tmp";
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  if (!core::WriteAllAt(fd.get(), content, 0) || !fd.Close("close")) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  Event e = At(node, Event::Kind::kWrite, op, rel);
  e.hash = crypto::Sha256Hex(content);
  e.size = content.size();
  e.concurrent = concurrent;
  Record(std::move(e));
  return true;
}

bool Churn::Create(int node) {
  std::vector<std::string> absent;
  const std::vector<std::string> present = FilesOn(node);
  std::ranges::copy_if(Files(), std::back_inserter(absent),
                       [&](const std::string& f) { return std::ranges::find(present, f) == present.end(); });
  if (absent.empty()) return false;
  return WriteWhole(node, Pick(absent), NewContent(PickSize()), "create", false);
}

bool Churn::Overwrite(int node) {
  const std::vector<std::string> files = FilesOn(node);
  if (files.empty()) return false;
  return WriteWhole(node, Pick(files), NewContent(PickSize()), "overwrite", false);
}

bool Churn::EditInPlace(int node, const char* op,
                        const std::function<bool(int fd, std::string& content)>& edit) {
  const std::vector<std::string> files = FilesOn(node);
  if (files.empty()) return false;
  const std::string rel = Pick(files);
  core::UniqueFd fd(::open(Abs(node, rel).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  std::optional<std::string> content = ReadAll(fd.get());
  if (!content || !edit(fd.get(), *content)) return false;
  Event e = At(node, StillAt(fd.get(), Abs(node, rel)) ? Event::Kind::kWrite : Event::Kind::kOrphan,
               op, rel);
  e.hash = crypto::Sha256Hex(*content);
  e.size = content->size();
  Record(std::move(e));
  return true;
}

bool Churn::Append(int node) {
  return EditInPlace(node, "append", [&](int fd, std::string& content) {
    if (content.size() > kMaxSize) return false;
    // Mostly a line or a few, now and then a bigger block; one call either way.
    const bool block = std::uniform_int_distribution<int>(0, 9)(rng_) == 0;
    const std::string more = NewContent(std::uniform_int_distribution<uint64_t>(
        block ? 4097 : 1, block ? 64 << 10 : 4096)(rng_));
    if (!core::WriteAllAt(fd, more, static_cast<int64_t>(content.size()))) return false;
    content += more;
    return true;
  });
}

bool Churn::Truncate(int node) {
  return EditInPlace(node, "truncate", [&](int fd, std::string& content) {
    if (content.empty()) return false;
    content.resize(std::uniform_int_distribution<size_t>(0, content.size() - 1)(rng_));
    return ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  });
}

bool Churn::Rename(int node) {
  const std::vector<std::string> files = FilesOn(node);
  if (files.empty()) return false;
  const std::string from = Pick(files);
  std::vector<std::string> over, back;
  for (const std::string& f : files) {
    if (f != from) over.push_back(f);
  }
  for (const std::string& r : removed_) {
    if (r != from && std::ranges::find(files, r) == files.end()) back.push_back(r);
  }
  std::string to;
  const int how = std::uniform_int_distribution<int>(0, 2)(rng_);
  if (how == 0 && !over.empty()) {
    to = Pick(over);  // over an existing file
  } else if (how == 1 && !back.empty()) {
    to = Pick(back);  // into a name deleted earlier
  } else {
    to = Pick(Files());
  }
  if (to == from || !EnsureDirs(node, to, false)) return false;

  // Held open across the rename to learn what moved: the node may put
  // another version at `from` in the instant before.
  core::UniqueFd fd(::open(Abs(node, from).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  if (::rename(Abs(node, from).c_str(), Abs(node, to).c_str()) != 0) return false;
  Event gone = At(node, Event::Kind::kRemove, "rename", from);
  gone.other = to;
  Record(gone);
  removed_.insert(from);

  if (!StillAt(fd.get(), Abs(node, to))) {
    fd = core::UniqueFd(::open(Abs(node, to).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  std::optional<std::string> content = fd.valid() ? ReadAll(fd.get()) : std::nullopt;
  Event landed = At(node, Event::Kind::kWrite, "rename", to);
  landed.unix_ns = gone.unix_ns;
  landed.other = from;
  if (content) {
    landed.hash = crypto::Sha256Hex(*content);
    landed.size = content->size();
  } else {
    // Gone again before it could be read: what it held is unknown, so the
    // path is owed nothing.
    landed.kind = Event::Kind::kRemove;
    landed.op = "rename, then gone";
  }
  Record(std::move(landed));
  return true;
}

bool Churn::Delete(int node) {
  const std::vector<std::string> files = FilesOn(node);
  if (files.empty()) return false;
  const std::string rel = Pick(files);
  if (::unlink(Abs(node, rel).c_str()) != 0) return false;
  Record(At(node, Event::Kind::kRemove, "delete", rel));
  removed_.insert(rel);
  return true;
}

bool Churn::MakeDir(int node) {
  std::vector<std::string> absent;
  std::ranges::copy_if(Dirs(), std::back_inserter(absent),
                       [&](const std::string& d) { return !fs::is_directory(Abs(node, d)); });
  if (absent.empty()) return false;
  return EnsureDirs(node, Pick(absent), true);
}

bool Churn::RemoveDir(int node) {
  std::vector<std::string> present;
  std::ranges::copy_if(Dirs(), std::back_inserter(present),
                       [&](const std::string& d) { return fs::is_directory(Abs(node, d)); });
  if (present.empty()) return false;
  const std::string dir = Pick(present);

  // Only a directory holding nothing but our own names goes: conflict
  // copies and a node's temporary files are not ours to delete.
  std::vector<std::string> files, dirs{dir};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Abs(node, dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(roots_[node]).generic_string();
    const bool is_dir = it->is_directory(ec);
    if (ec || !IsOurs(rel, is_dir)) return false;
    (is_dir ? dirs : files).push_back(rel);
  }
  if (ec) return false;

  for (const std::string& f : files) {
    if (::unlink(Abs(node, f).c_str()) != 0) return true;
    Record(At(node, Event::Kind::kRemove, "rmdir", f));
    removed_.insert(f);
  }
  // Deepest first; a node that put something inside meanwhile keeps it.
  std::ranges::sort(dirs, std::greater<>());
  for (const std::string& d : dirs) {
    if (::rmdir(Abs(node, d).c_str()) != 0) return true;
    Record(At(node, Event::Kind::kRmdir, "rmdir", d));
  }
  return true;
}

bool Churn::Conflict(int node) {
  // Two copies of one path written back to back, each by a node that cannot
  // know of the other's version yet.
  const int others = static_cast<int>(roots_.size()) - 1;
  const int other = (node + 1 + std::uniform_int_distribution<int>(0, others - 1)(rng_)) %
                    static_cast<int>(roots_.size());
  const std::string rel = Pick(Files());
  if (!WriteWhole(node, rel, NewContent(PickSize()), "conflict", false)) return false;
  WriteWhole(other, rel, NewContent(PickSize()), "conflict", true);
  return true;
}

}  // namespace soak
