#include "mix/tag_manager.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ravo::mix {
namespace {

FieldElement tagOf(uint64_t i) {
  FieldElement t{};
  std::memcpy(t.data(), &i, sizeof i);
  t[31] = 0x5A;
  return t;
}

TEST(MixTagManager, RemembersWhatWasAdded) {
  TagManager tags;
  EXPECT_FALSE(tags.isTagSeen(tagOf(1)));
  tags.addTag(tagOf(1));
  tags.addTag(tagOf(1));
  EXPECT_TRUE(tags.isTagSeen(tagOf(1)));
  EXPECT_FALSE(tags.isTagSeen(tagOf(2)));
  EXPECT_EQ(tags.size(), 1u);
  for (uint64_t i = 2; i < 40; ++i) tags.addTag(tagOf(i));
  for (uint64_t i = 1; i < 40; ++i) EXPECT_TRUE(tags.isTagSeen(tagOf(i))) << i;
  // The zero tag is a tag like any other.
  EXPECT_FALSE(tags.isTagSeen(FieldElement{}));
  tags.addTag(FieldElement{});
  EXPECT_TRUE(tags.isTagSeen(FieldElement{}));
}

// A replay is caught for at least capacity/2 distinct packets after the original.
TEST(MixTagManager, BoundedReplayWindow) {
  TagManager tags(8);
  tags.addTag(tagOf(0));
  uint64_t later = 0;
  while (tags.isTagSeen(tagOf(0))) tags.addTag(tagOf(++later));
  EXPECT_GE(later, 5u);  // still seen after 4 others, forgotten at some point
  EXPECT_LE(later, 8u);
  // Re-adding a remembered tag does not push the window on.
  TagManager again(8);
  for (uint64_t i = 0; i < 4; ++i) again.addTag(tagOf(i));
  for (int i = 0; i < 10; ++i) again.addTag(tagOf(3));
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(again.isTagSeen(tagOf(i)));
}

TEST(MixTagManager, HoldsAtMostItsCapacity) {
  TagManager tags;
  for (uint64_t i = 0; i < 1'000'000; ++i) tags.addTag(tagOf(i));
  EXPECT_LE(tags.size(), TagManager::DefaultCapacity);
  EXPECT_TRUE(tags.isTagSeen(tagOf(999'999)));
  EXPECT_TRUE(tags.isTagSeen(tagOf(1'000'000 - TagManager::DefaultCapacity / 2)));
  EXPECT_FALSE(tags.isTagSeen(tagOf(0)));
}

}  // namespace
}  // namespace ravo::mix
