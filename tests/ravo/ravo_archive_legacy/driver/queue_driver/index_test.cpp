/*
 * Pins the order of the legacy queue's keys and the turning of an archive cursor into such a key.
 * Both tests build keys with idx and check the sign that cmp returns.
 */
#include "ravo/ravo_archive_legacy/driver/queue_driver/index.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using legacy_archive::Index;

Index idx(node::Timestamp sender, node::Timestamp receiver, uint8_t digest, uint8_t hash,
          std::string topic = "/t") {
  return {std::move(topic), sender, receiver, digestOf(digest), hashOf(hash)};
}

TEST(LegacyIndex, OrdersBySenderTimeOrReceiverTimeThenDigestThenTopic) {
  struct Case {
    const char* what;
    Index a, b;
    int expected;
  };
  // Unequal pairs carry different hashes, since equal hashes end the comparison at 0 before times,
  // digest or topic count. With sender time 0 the receiver time stands in: 7 against a sender time
  // of 6 gives 1.
  const Case cases[] = {
      {"sender time decides", idx(1, 9, 1, 1), idx(2, 0, 1, 2), -1},
      {"sender time wins over receiver time", idx(5, 100, 1, 1), idx(6, 1, 1, 2), -1},
      {"sender time 0 sorts by receiver time", idx(0, 7, 1, 1), idx(6, 0, 1, 2), 1},
      {"negative times are signed", idx(-1, 0, 1, 1), idx(1, 0, 1, 2), -1},
      {"digest bytes unsigned", idx(1, 0, 0x80, 1), idx(1, 0, 0x01, 2), 1},
      {"a prefix topic sorts first", idx(1, 0, 1, 1, "/t"), idx(1, 0, 1, 2, "/t/x"), -1},
      {"topic bytes unsigned", idx(1, 0, 1, 1, "\x80"), idx(1, 0, 1, 2, "a"), 1},
      {"equal hashes are equal whatever the times", idx(1, 0, 1, 3), idx(9, 9, 2, 3), 0},
      {"same sender time, digest and topic are equal", idx(4, 1, 1, 1), idx(4, 2, 1, 2), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cmp(c.a, c.b), c.expected);
    // Swapping the operands must flip the sign, and == must agree with cmp giving 0.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected);
    EXPECT_EQ(c.a == c.b, c.expected == 0);
  }
}

TEST(LegacyIndex, ACursorSortsAtItsStoreTimeWhenItsSenderTimeIsZero) {
  legacy_archive::ArchiveCursor c{digestOf(1), 7, 0, "/t", hashOf(1)};
  auto i = legacy_archive::toIndex(c);
  EXPECT_EQ(i.receiverTime, 7);
  EXPECT_EQ(i.senderTime, 0);
  // The store time 7 places the cursor between sender times 6 and 8.
  EXPECT_EQ(cmp(i, idx(6, 0, 2, 2)), 1);
  EXPECT_EQ(cmp(i, idx(8, 0, 2, 2)), -1);
}

}  // namespace
}  // namespace ravo::testing
