/*
 * Exercises QueueDriver, a message store of fixed capacity, through its asynchronous calls. The
 * helpers fill a driver with ten messages and turn a Page of filters into one getMessages call, so
 * that a test can compare plain lists of timestamps. The tests cover paging and cursors,
 * duplicates, eviction when full, the operations this driver declines and its use after close. The
 * Index test at the end pins the order by time and then hash that the eviction test depends on.
 */
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/builder.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const PubsubTopic kTopic = "/ravo/2/rs/1/0";

// The defaults filter nothing and read forward, with a size well above the ten messages of the
// paging test. Cases set members by designated initializers, which C++ accepts only in declaration
// order, so moving a member here breaks the cases that name several.
struct Page {
  Opt<RavoMessageHash> cursor{};
  std::vector<ContentTopic> contentTopics{};
  Opt<PubsubTopic> pubsubTopic{};
  Opt<node::Timestamp> startTime{}, endTime{};
  std::vector<RavoMessageHash> hashes{};
  uint64_t size = 100;
  bool ascending = true;
};

// Waits for the driver's future and returns its result, errors included, so that a refused cursor
// can be read with error(). The data flag is passed as false, yet times() can still read each
// message because this driver fills it in regardless.
Result<std::vector<ArchiveRow>, std::string> page(QueueDriver& d, const Page& p) {
  return waitFor(d.getMessages(false, p.contentTopics, p.pubsubTopic, p.cursor, p.startTime,
                               p.endTime, p.hashes, p.size, p.ascending, "req"));
}

// The timestamps of a page's rows.
std::vector<node::Timestamp> times(const Result<std::vector<ArchiveRow>, std::string>& rows) {
  std::vector<node::Timestamp> out;
  for (const auto& r : rows.value()) out.push_back(r.message.timestamp);
  return out;
}

// Ten messages at times 1..10, hash first byte = time.
Rc<QueueDriver> tenMessages() {
  auto d = makeRc<QueueDriver>(100);
  for (int i = 1; i <= 10; ++i) {
    // The rare topic sits at 2, 5, 8 and 9: three rows to fill a page of 3, and one left to find
    // after the cursor at 8.
    auto topic = (i == 2 || i == 5 || i == 8 || i == 9) ? "/app/1/rare/proto" : "/app/1/chat/proto";
    EXPECT_TRUE(waitFor(d->put(hashOf(uint8_t(i)), kTopic, message(i, topic))).isOk());
  }
  return d;
}

// An empty store gives an empty page and zero counts, but the oldest and newest timestamps are
// errors, as is a cursor, since it can name no stored message.
TEST(QueueDriver, AnEmptyDriver) {
  QueueDriver d(10);
  EXPECT_TRUE(page(d, {}).value().empty());
  EXPECT_EQ(page(d, {.cursor = some(hashOf(1))}).error(), "invalid_cursor");
  EXPECT_EQ(errorOf(d.getOldestMessageTimestamp()), "Not found");
  EXPECT_EQ(errorOf(d.getNewestMessageTimestamp()), "Not found");
  EXPECT_EQ(value(d.getMessagesCount()), 0);
  EXPECT_EQ(value(d.getPagesCount()), 0);
  EXPECT_EQ(value(d.getPagesSize()), 0);
  EXPECT_EQ(value(d.getDatabaseSize()), 0);
}

// The later puts repeat the hash and the time and change only the content topic or the pubsub
// topic, so neither makes a message new. The row read back shows that the first one stays.
TEST(QueueDriver, RefusesDuplicatesAlsoAcrossTopics) {
  QueueDriver d(10);
  EXPECT_TRUE(waitFor(d.put(hashOf(1), kTopic, message(5))).isOk());
  EXPECT_EQ(errorOf(d.put(hashOf(1), kTopic, message(5, "/other/1/x/proto"))), "duplicate");
  EXPECT_EQ(errorOf(d.put(hashOf(1), "/ravo/2/rs/1/7", message(5))), "duplicate");
  EXPECT_EQ(value(d.getMessagesCount()), 1);
  auto rows = page(d, {}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pubsubTopic, kTopic);
  EXPECT_EQ(rows[0].message.contentTopic, "/app/1/chat/proto");
}

TEST(QueueDriver, AFullDriverEvictsTheOldestOrRefusesOlder) {
  QueueDriver d(QueueDriverCapacity);
  for (int i = 0; i < QueueDriverCapacity; ++i) {
    RavoMessageHash h;
    // Starting at 0x80 leaves room for probes on both sides, 0x7f before and 0x81 after. The next
    // two bytes hold i, for example 0x01 and 0x2c for 300, which keeps the hashes distinct.
    h.data[0] = 0x80;
    h.data[1] = uint8_t(i >> 8);
    h.data[2] = uint8_t(i);
    ASSERT_TRUE(waitFor(d.put(h, kTopic, message(1000 + i))).isOk());
  }
  // The hash of row 0, whose two index bytes are zero; at time 1000 it is the entry that must be
  // evicted first.
  RavoMessageHash oldest;
  oldest.data[0] = 0x80;
  EXPECT_EQ(errorOf(d.put(hashOf(1), kTopic, message(999))), "too_old");
  // The time ties with the oldest entry, so the hash decides: 0x7f sorts below 0x80, and the
  // newcomer would itself be the oldest.
  EXPECT_EQ(errorOf(d.put(hashOf(0x7f), kTopic, message(1000))), "too_old");
  EXPECT_EQ(value(d.getMessagesCount()), QueueDriverCapacity);
  EXPECT_EQ(value(d.getOldestMessageTimestamp()), 1000);
  // 0x81 sorts after row 0 at the same time, so it is stored and row 0 leaves. The oldest
  // timestamp stays 1000 because the newcomer carries it too.
  EXPECT_TRUE(waitFor(d.put(hashOf(0x81), kTopic, message(1000))).isOk());
  EXPECT_EQ(value(d.getMessagesCount()), QueueDriverCapacity);
  EXPECT_FALSE(d.contains(Index{1000, oldest, {}}));
  EXPECT_TRUE(d.contains(Index{1000, hashOf(0x81), {}}));
  EXPECT_EQ(value(d.getOldestMessageTimestamp()), 1000);
  EXPECT_EQ(value(d.getNewestMessageTimestamp()), 1000 + QueueDriverCapacity - 1);
}

TEST(QueueDriver, Pages) {
  auto d = tenMessages();
  struct Case {
    const char* name;
    Page query;
    std::vector<node::Timestamp> expected;
  };
  // Rows come in the direction of travel and the cursor's own row is left out, so going backward
  // from 4 gives 3, 2. The hash list is a filter, not an order: 7, 2, 99 gives 2, 7 and the
  // unknown 99 is passed over. The size counts matching rows, so the rare page of 3 reaches from 2
  // to 8.
  const Case cases[] = {
      {"forward from the oldest", {.size = 3}, {1, 2, 3}},
      {"backward from the newest", {.size = 3, .ascending = false}, {10, 9, 8}},
      {"page size 0", {.size = 0}, {}},
      {"after a cursor", {.cursor = some(hashOf(4)), .size = 2}, {5, 6}},
      {"before a cursor", {.cursor = some(hashOf(4)), .size = 2, .ascending = false}, {3, 2}},
      {"after the newest", {.cursor = some(hashOf(10))}, {}},
      {"before the newest", {.cursor = some(hashOf(10)), .size = 3, .ascending = false}, {9, 8, 7}},
      {"inclusive time bounds",
       {.startTime = some(node::Timestamp(3)), .endTime = some(node::Timestamp(5))},
       {3, 4, 5}},
      {"start after end",
       {.startTime = some(node::Timestamp(6)), .endTime = some(node::Timestamp(5))},
       {}},
      {"hashes", {.hashes = {hashOf(7), hashOf(2), hashOf(99)}}, {2, 7}},
      {"pubsub topic", {.pubsubTopic = some(PubsubTopic("/ravo/2/rs/1/1"))}, {}},
      {"rare topic, page of 3", {.contentTopics = {"/app/1/rare/proto"}, .size = 3}, {2, 5, 8}},
      {"rare topic after the 8th",
       {.cursor = some(hashOf(8)), .contentTopics = {"/app/1/rare/proto"}, .size = 3},
       {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(times(page(*d, c.query)), c.expected);
  }
  // An unknown cursor is an error even when size 0 asks for no rows, so an empty page cannot hide
  // it.
  EXPECT_EQ(page(*d, {.cursor = some(hashOf(42))}).error(), "invalid_cursor");
  EXPECT_EQ(page(*d, {.cursor = some(hashOf(42)), .size = 0}).error(), "invalid_cursor");
}

TEST(QueueDriver, RowsCarryTheWholeMessage) {
  QueueDriver d(10);
  auto m = message(7, "/app/1/x/proto", {9, 9});
  m.meta = {1};
  m.proof = {2};
  m.ephemeral = true;
  ASSERT_TRUE(waitFor(d.put(hashOf(3), kTopic, m)).isOk());
  // includeData false still gives the message.
  auto rows = value(d.getMessages(false, {}, {}, {}, {}, {}, {}, 5, true, ""));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ArchiveRow{hashOf(3), kTopic, m}));
}

TEST(QueueDriver, DatabaseOnlyOperationsAreNotImplemented) {
  QueueDriver d(10);
  const std::string text = "interface method not implemented";
  EXPECT_EQ(errorOf(d.getAllMessages()), text);
  EXPECT_EQ(errorOf(d.performVacuum()), text);
  EXPECT_EQ(errorOf(d.deleteMessagesOlderThanTimestamp(5)), text);
  EXPECT_EQ(errorOf(d.deleteOldestMessagesNotWithinLimit(5)), text);
  EXPECT_EQ(errorOf(d.decreaseDatabaseSize(5, false)), text);
  EXPECT_EQ(errorOf(d.existsTable("Message")), text);
}

// Closing neither empties the driver nor ends it: message 1 is still counted beside message 2,
// which is put afterwards.
TEST(QueueDriver, StaysUsableAfterClose) {
  QueueDriver d(10);
  ASSERT_TRUE(waitFor(d.put(hashOf(1), kTopic, message(1))).isOk());
  EXPECT_TRUE(waitFor(d.close()).isOk());
  EXPECT_TRUE(waitFor(d.put(hashOf(2), kTopic, message(2))).isOk());
  EXPECT_EQ(value(d.getMessagesCount()), 2);
}

// The constructor ends the process, so GoogleTest runs it in a child process and matches the text
// against that process's error output.
TEST(QueueDriverDeathTest, ACapacityBelowOneIsADefect) {
  EXPECT_DEATH(QueueDriver(0), "queue driver capacity below 1: 0");
}

TEST(Index, OrdersByTimeThenHashAndEqualsByHash) {
  // c at time 4 comes before a at 5 despite its larger hash, while a and b tie on time and are
  // ordered by hash. Equality reads the hash alone, so it says nothing about where an entry sorts.
  Index a{5, hashOf(2), "x"}, b{5, hashOf(3), "x"}, c{4, hashOf(9), "y"};
  EXPECT_EQ(cmp(a, b), -1);
  EXPECT_EQ(cmp(c, a), -1);
  EXPECT_EQ(cmp(a, a), 0);
  EXPECT_TRUE(a == (Index{0, hashOf(2), ""}));
  EXPECT_FALSE(a == b);
  // Time -1 must sort before 4 even with the large hash byte, which holds only while times are
  // compared as signed numbers.
  Index negative{-1, hashOf(0xff), ""};
  EXPECT_LT(negative, c);
}

}  // namespace
}  // namespace ravo::testing
