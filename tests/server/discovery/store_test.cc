// The server's database on its own: bindings, pairings, queued notices.
#include "server/discovery/store.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace discovery_server {
namespace {

// BindKey returns the key that is bound after the call, not whether the call changed it, so the
// second bind succeeds and still answers key-1. The inner scope matters: the first store is
// destroyed before the same directory is opened again, so the later reads can only come from disk.
TEST(Store, KeyBindingIsFirstComeAndSurvivesReopening) {
  testing_support::TempDir dir;
  {
    auto s = Store::Open(dir.path());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ((*s)->BoundKey("d1").value(), std::nullopt);
    EXPECT_EQ((*s)->BindKey("d1", "key-1").value(), "key-1");
    EXPECT_EQ((*s)->BindKey("d1", "key-2").value(), "key-1") << "a later key does not replace the first";
    ASSERT_TRUE((*s)->SetName("d1", "laptop").has_value());
  }
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->BoundKey("d1").value(), std::optional<std::string>("key-1"));
  EXPECT_EQ((*s)->Name("d1").value(), "laptop");
  // A device without a name reads as an empty string, not as an error.
  EXPECT_EQ((*s)->Name("unknown").value(), "");
}

TEST(Store, PairingsAreUnordered) {
  testing_support::TempDir dir;
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->AddPairing("b", "a").has_value());
  // The mirrored pair must succeed as a no-op. It counts as the same pairing, so two rows remain
  // after three adds.
  ASSERT_TRUE((*s)->AddPairing("a", "b").has_value());
  ASSERT_TRUE((*s)->AddPairing("a", "c").has_value());
  EXPECT_EQ((*s)->AllPairings().value().size(), 2u) << "a/b stored once";
  EXPECT_TRUE((*s)->RemovePairing("b", "a").value());
  EXPECT_FALSE((*s)->RemovePairing("a", "b").value()) << "already gone";
  auto left = (*s)->AllPairings().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (std::pair<std::string, std::string>{"a", "c"}));
}

TEST(Store, NoticesAreBoundedDeduplicatedAndTakenOnce) {
  testing_support::TempDir dir;
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.has_value());
  // Five more than the cap, each from its own sender, so from-0 to from-4 fall off and from-5
  // becomes the oldest. The resend from from-10 below replaces an entry still in the queue. The
  // count therefore stays at the cap, and payload 5 remains in front instead of being pushed out.
  const size_t kSent = Store::kMaxNoticesPerDevice + 5;
  for (size_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE((*s)->QueueNotice("t", Notice{"unpair_event", "{\"n\":" + std::to_string(i) + "}"},
                                  "from-" + std::to_string(i))
                    .has_value());
  }
  // The same sender's newer notice replaces its older one and moves to the end.
  ASSERT_TRUE((*s)->QueueNotice("t", Notice{"unpair_event", "{\"n\":\"again\"}"}, "from-10").has_value());
  // Queued for a second device to show that taking the first one's notices leaves this queue
  // alone.
  ASSERT_TRUE((*s)->QueueNotice("other", Notice{"pairing_complete", "{}"}, "x").has_value());

  auto got = (*s)->TakeNotices("t").value();
  ASSERT_EQ(got.size(), Store::kMaxNoticesPerDevice);
  EXPECT_EQ(got.front().payload, "{\"n\":5}") << "the five oldest were dropped";
  EXPECT_EQ(got.back().payload, "{\"n\":\"again\"}");
  for (const Notice& n : got) EXPECT_NE(n.payload, "{\"n\":10}") << "replaced, not duplicated";
  EXPECT_TRUE((*s)->TakeNotices("t").value().empty()) << "taken once";
  EXPECT_EQ((*s)->TakeNotices("other").value().size(), 1u) << "other devices keep theirs";
}

}  // namespace
}  // namespace discovery_server
