#include "tracking/ignore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "logging/logging.h"

namespace tracking {
namespace {

// ---- Glob compilation ---------------------------------------------------------

// Code points of valid UTF-8 stay below this; an invalid byte b becomes
// kInvalidByteBase + b, so it only ever equals the same invalid byte.
constexpr uint32_t kInvalidByteBase = 0x110000;

struct Char {
  uint32_t value;
  size_t length;  // bytes consumed
};

// REQUIRES: i < s.size().
Char DecodeChar(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  const Char invalid{kInvalidByteBase + b0, 1};
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() - i < len) return invalid;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode would let two
  // different byte strings compare equal, so they stay raw bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

enum class Kind : uint8_t { kLiteral, kAnyOne, kAnyRun, kSet };

struct Range {
  uint32_t lo, hi;
};

struct Token {
  Kind kind;
  bool negated = false;    // kSet
  uint32_t ch = 0;         // kLiteral
  size_t first_range = 0;  // kSet: its ranges in Glob::ranges
  size_t range_count = 0;
};

struct Glob {
  std::vector<Token> tokens;
  std::vector<Range> ranges;
};

constexpr uint32_t kSlash = '/';

// One character of a set at pattern[i]: an ordinary character or a quoted
// one. Unquoted "]" and "-" are not characters of a set here; they are
// structure, and finding them where a character belongs makes the pattern
// malformed.
std::optional<Char> SetChar(std::string_view p, size_t i) {
  if (i >= p.size() || p[i] == ']' || p[i] == '-') return std::nullopt;
  if (p[i] != '\\') return DecodeChar(p, i);
  if (i + 1 >= p.size()) return std::nullopt;
  Char c = DecodeChar(p, i + 1);
  return Char{c.value, c.length + 1};
}

// Parses the whole pattern up front, so a malformed part anywhere rejects it
// even when matching would never have got that far.
std::optional<Glob> Compile(std::string_view p) {
  Glob g;
  size_t i = 0;
  while (i < p.size()) {
    switch (p[i]) {
      case '*':
        // Runs of "*" mean the same as one; keeping one keeps the state set
        // small.
        if (g.tokens.empty() || g.tokens.back().kind != Kind::kAnyRun) {
          g.tokens.push_back({.kind = Kind::kAnyRun});
        }
        ++i;
        break;
      case '?':
        g.tokens.push_back({.kind = Kind::kAnyOne});
        ++i;
        break;
      case '\\': {
        if (i + 1 >= p.size()) return std::nullopt;
        Char c = DecodeChar(p, i + 1);
        g.tokens.push_back({.kind = Kind::kLiteral, .ch = c.value});
        i += 1 + c.length;
        break;
      }
      case '[': {
        Token t{.kind = Kind::kSet, .first_range = g.ranges.size()};
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        for (;;) {
          if (i >= p.size()) return std::nullopt;  // unclosed
          if (p[i] == ']') {
            if (t.range_count == 0) return std::nullopt;  // empty set
            ++i;
            break;
          }
          std::optional<Char> lo = SetChar(p, i);
          if (!lo) return std::nullopt;
          i += lo->length;
          Range r{lo->value, lo->value};
          if (i < p.size() && p[i] == '-') {
            std::optional<Char> hi = SetChar(p, i + 1);
            if (!hi || hi->value < lo->value) return std::nullopt;
            r.hi = hi->value;
            i += 1 + hi->length;
          }
          g.ranges.push_back(r);
          ++t.range_count;
        }
        g.tokens.push_back(t);
        break;
      }
      default: {
        Char c = DecodeChar(p, i);
        g.tokens.push_back({.kind = Kind::kLiteral, .ch = c.value});
        i += c.length;
        break;
      }
    }
  }
  return g;
}

bool InSet(const Glob& g, const Token& t, uint32_t c) {
  bool found = false;
  for (size_t k = t.first_range; k < t.first_range + t.range_count && !found; ++k) {
    found = g.ranges[k].lo <= c && c <= g.ranges[k].hi;
  }
  return found != t.negated;
}

// Keeps the set of pattern positions reachable so far (a Thompson-style
// simulation) instead of backtracking, which is what makes "*a*a*a*b" on a
// long name linear in the name rather than exponential.
bool Run(const Glob& g, std::string_view name) {
  const size_t n = g.tokens.size();
  std::vector<uint8_t> cur(n + 1, 0), next(n + 1, 0);
  // A "*" may match nothing, so reaching it also reaches what follows. One
  // forward pass suffices: such skips only ever go forward.
  const auto close = [&](std::vector<uint8_t>& s) {
    for (size_t k = 0; k < n; ++k) {
      if (s[k] && g.tokens[k].kind == Kind::kAnyRun) s[k + 1] = 1;
    }
  };
  cur[0] = 1;
  close(cur);
  for (size_t i = 0; i < name.size();) {
    const Char c = DecodeChar(name, i);
    i += c.length;
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (size_t k = 0; k < n; ++k) {
      if (!cur[k]) continue;
      const Token& t = g.tokens[k];
      bool advance = false;
      switch (t.kind) {
        case Kind::kAnyRun:
          if (c.value != kSlash) {
            next[k] = 1;
            alive = true;
          }
          break;
        case Kind::kAnyOne:
          advance = c.value != kSlash;
          break;
        case Kind::kLiteral:
          advance = c.value == t.ch;
          break;
        case Kind::kSet:
          advance = InSet(g, t, c.value);
          break;
      }
      if (advance) {
        next[k + 1] = 1;
        alive = true;
      }
    }
    if (!alive) return false;
    close(next);
    cur.swap(next);
  }
  return cur[n] != 0;
}

// ---- Paths ------------------------------------------------------------------

// The part after the last "/" of a path that has no trailing "/".
std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsOwnTemporary(std::string_view base) {
  return base.find(kTempMarker) != std::string_view::npos;
}

// Lexical normal form: no repeated or trailing "/", no "." elements, ".."
// folded into its parent where there is one ("/.." is "/"). Empty is ".".
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// `path` relative to `root`, both already clean: "." for the root itself,
// nullopt for anything not at or below it. Never produces "..".
std::optional<std::string> RelativeInside(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  if (root == "/") {
    if (path.front() == '/') return path.substr(1);
    return std::nullopt;
  }
  if (root == ".") {
    if (path.front() == '/' || path == ".." || path.starts_with("../")) return std::nullopt;
    return path;
  }
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

// ---- The ignore file ----------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

void AddPatternLine(std::string_view line, std::vector<std::string>& out) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  out.emplace_back(t);
}

// The patterns of `root`/.tessaryignore, or nullopt when it cannot be
// opened. Reading stops quietly at an overlong line or a read error; what
// came before stays.
std::optional<std::vector<std::string>> ReadIgnoreFile(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kIgnoreFileName;
  // O_NONBLOCK only matters if someone put a FIFO there: without it, opening
  // would wait for a writer forever and stall the whole scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FilePtr file(::fdopen(fd, "r"));
  if (!file) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> patterns;
  std::string line;
  for (;;) {
    const int ch = std::getc(file.get());
    if (ch == EOF) {
      // A read error mid-line drops that partial line; a clean end of file
      // ends the last line.
      if (!std::ferror(file.get())) AddPatternLine(line, patterns);
      break;
    }
    if (ch == '\n') {
      AddPatternLine(line, patterns);
      line.clear();
      continue;
    }
    if (line.size() == kMaxIgnoreLineBytes) break;
    line.push_back(static_cast<char>(ch));
  }
  return patterns;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::optional<Glob> g = Compile(pattern);
  return g.has_value() && Run(*g, name);
}

// ---- Scanner rules ----------------------------------------------------------

const std::vector<std::string>& ScannerDefaultPatterns() {
  static const std::vector<std::string> kPatterns = {
      ".tessaryignore",     ".git",          ".svn",  ".DS_Store",
      "Thumbs.db",          "desktop.ini",   "*.tmp", "*.tmp-tessary",
      "*.tmp-tessary-push", ".fuse_hidden*", "~$*",   ".~lock.*",
  };
  return kPatterns;
}

bool IgnorePatterns::ShouldIgnore(std::string_view rel) const {
  const std::string_view base = LastElement(rel);
  if (IsOwnTemporary(base)) return true;
  for (const std::string& p : patterns) {
    if (p.ends_with('/')) {
      const std::string_view dir = std::string_view(p).substr(0, p.size() - 1);
      // Every element but the last is an ancestor of the item.
      size_t start = 0;
      for (size_t slash = rel.find('/'); slash != std::string_view::npos;
           slash = rel.find('/', start)) {
        if (GlobMatch(dir, rel.substr(start, slash - start))) return true;
        start = slash + 1;
      }
    } else if (p.find('/') == std::string::npos) {
      if (GlobMatch(p, base)) return true;
    } else if (GlobMatch(p, rel) || rel.starts_with(p)) {
      return true;
    }
  }
  return false;
}

IgnorePatterns LoadIgnorePatterns(const std::filesystem::path& root) {
  IgnorePatterns out{ScannerDefaultPatterns()};
  if (std::optional<std::vector<std::string>> file = ReadIgnoreFile(root)) {
    out.patterns.insert(out.patterns.end(), std::make_move_iterator(file->begin()),
                        std::make_move_iterator(file->end()));
  }
  return out;
}

// ---- Watcher rules ----------------------------------------------------------

const std::vector<std::string>& WatcherDefaultPatterns() {
  static const std::vector<std::string> kPatterns = {
      ".git",      ".svn",      ".hg",   "node_modules",  "__pycache__",
      ".DS_Store", "Thumbs.db", "*.tmp", "*.tmp-tessary", "*.tmp-tessary-push",
  };
  return kPatterns;
}

std::vector<std::string> WatcherPatternsFor(const std::filesystem::path& root) {
  std::optional<std::vector<std::string>> file = ReadIgnoreFile(root);
  if (!file) {
    logging::Debug("WATCHER", "Using default ignore patterns for {}", root.string());
    return WatcherDefaultPatterns();
  }
  logging::Info("WATCHER", "Loaded {} ignore patterns from .tessaryignore for {}", file->size(),
                root.string());
  return std::move(*file);
}

bool WatcherShouldIgnore(const std::vector<std::string>& patterns, std::string_view root,
                         std::string_view full_path) {
  const std::string path = CleanPath(full_path);
  const std::string_view base = LastElement(path);
  if (IsOwnTemporary(base)) return true;
  if (patterns.empty()) return false;
  const std::optional<std::string> rel = RelativeInside(CleanPath(root), path);
  if (!rel) return false;
  for (const std::string& p : patterns) {
    if (GlobMatch(p, base) || GlobMatch(p, *rel) || *rel == p ||
        (rel->starts_with(p) && rel->size() > p.size() && (*rel)[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace tracking
