// A scratch directory under $TMPDIR, removed with everything below it when the
// object goes away.
#pragma once

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);
// Sets the modification (and access) time of `p` itself, never of a link's
// target; a failure fails the test.
void SetMtime(const std::filesystem::path& p, int64_t unix_seconds);

// `n` deterministic bytes that differ from block to block; `seed` picks the
// sequence.
std::string Pattern(size_t n, uint32_t seed);

}  // namespace testing_support
