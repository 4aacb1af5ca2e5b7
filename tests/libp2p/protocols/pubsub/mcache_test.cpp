// The message cache: the 5/3 window example, first copies kept, topics apart,
// a window wider than the history, and an evicted id put again.
#include "libp2p/protocols/pubsub/mcache.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

Message msg(std::string data, std::string topic) {
  return Message{{}, toBytes(data), {}, std::move(topic), {}, {}};
}

MessageId id(std::string_view s) {
  return toBytes(s);
}

TEST(MCacheTest, AMessageIsAnnouncedForThreeShiftsAndKeptForFive) {
  MCache c(3, 5);
  c.put(id("a"), msg("a", "t"));
  // After k shifts: in the window, still retrievable.
  const bool inWindow[] = {true, true, true, false, false, false};
  const bool retrievable[] = {true, true, true, true, true, false};
  for (int k = 0; k <= 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(c.window("t") == std::vector<MessageId>{id("a")}, inWindow[k]);
    EXPECT_EQ(c.get(id("a")).has_value(), retrievable[k]);
    c.shift();
  }
  EXPECT_EQ(c.size(), 0u);
  // Evicted, it can be put again and lives anew.
  c.put(id("a"), msg("a again", "t"));
  EXPECT_EQ(fromBytes(c.get(id("a"))->data), "a again");
  EXPECT_EQ(c.window("t"), std::vector<MessageId>{id("a")});
}

TEST(MCacheTest, TheFirstCopyStaysAndTopicsStayApart) {
  MCache c(3, 5);
  c.put(id("x"), msg("first", "t"));
  c.shift();
  c.put(id("x"), msg("second", "t"));  // not re-dated either
  c.put(id("y"), msg("y", "u"));
  EXPECT_EQ(fromBytes(c.get(id("x"))->data), "first");
  EXPECT_EQ(c.window("t"), std::vector<MessageId>{id("x")});
  EXPECT_EQ(c.window("u"), std::vector<MessageId>{id("y")});
  EXPECT_TRUE(c.window("none").empty());
  for (int i = 0; i < 4; ++i) c.shift();
  EXPECT_FALSE(c.get(id("x")));  // five shifts after its first put
  EXPECT_TRUE(c.get(id("y")));
  EXPECT_FALSE(c.get(id("never")));
}

TEST(MCacheTest, AWindowWiderThanTheHistoryLooksAtEverySlotOnce) {
  MCache c(10, 2);
  c.put(id("old"), msg("old", "t"));
  c.shift();
  c.put(id("new"), msg("new", "t"));
  EXPECT_EQ(c.window("t"), (std::vector<MessageId>{id("new"), id("old")}));  // newest first
  MCache none(0, 2);
  none.put(id("a"), msg("a", "t"));
  EXPECT_TRUE(none.window("t").empty());
  EXPECT_TRUE(none.get(id("a")));
}

// An address's messages beyond its share are not cached, another address's
// and the node's own still are, and a shift gives the share back.
TEST(MCacheTest, AnAddressHoldsItsShareOfTheCache) {
  MCache c(3, 5);
  const std::string a = "/ip4/127.0.0.2", b = "/ip4/127.0.0.3";
  const int64_t each = heldBytes(id("a0"), msg("a0", "t"), 0);
  c.setAddressShare(2, 10 * each);
  c.put(id("a0"), msg("a0", "t"), &a);
  c.put(id("a1"), msg("a1", "t"), &a);
  c.put(id("a2"), msg("a2", "t"), &a);
  c.put(id("b0"), msg("b0", "t"), &b);
  c.put(id("o0"), msg("o0", "t"));
  EXPECT_TRUE(c.contains(id("a1")));
  EXPECT_FALSE(c.contains(id("a2")));
  EXPECT_TRUE(c.contains(id("b0")));
  EXPECT_TRUE(c.contains(id("o0")));
  EXPECT_EQ(c.bytesOf(a), 2 * each);
  EXPECT_EQ(c.evicted(), 1u);
  for (int k = 0; k < 5; ++k) c.shift();
  EXPECT_EQ(c.bytesOf(a), 0);
  c.put(id("a2"), msg("a2", "t"), &a);
  EXPECT_TRUE(c.contains(id("a2")));
}

}  // namespace
}  // namespace ravo
