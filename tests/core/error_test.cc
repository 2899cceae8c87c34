/*
 * Checks how an error gains context while its code stays the same, and how errno values map to
 * codes. Leaf fails, Middle wraps that failure, and the tests read the result.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

Result<int> Leaf(bool ok) {
  if (!ok) return Fail(Errc::kNotFound, "no such row");
  return 7;
}

Result<int> Middle(bool ok) {
  auto v = Leaf(ok);
  if (!v) return WrapFail(std::move(v.error()), "read index");
  return *v + 1;
}

TEST(Error, WrapChainsContextAndKeepsCode) {
  auto bad = Middle(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "read index: no such row");
  EXPECT_EQ(bad.error().code, Errc::kNotFound);
  // Each wrap goes in front, so the outermost step reads first.
  Error outer = Wrap(bad.error(), "failed to sync");
  EXPECT_EQ(outer.message, "failed to sync: read index: no such row");
  EXPECT_EQ(*Middle(true), 8);
}

TEST(Error, ErrnoErrorMapsCommonCodes) {
  EXPECT_EQ(ErrnoError(ENOENT, "open x").code, Errc::kNotFound);
  EXPECT_EQ(ErrnoError(EACCES, "open x").code, Errc::kPermission);
  EXPECT_EQ(ErrnoError(EIO, "").code, Errc::kIo);
  // The part after the colon is the system's text for ENOENT.
  EXPECT_EQ(ErrnoError(ENOENT, "open x").message, "open x: No such file or directory");
}

}  // namespace
}  // namespace core
