/*
 * Drives the legacy queue driver through its own calls: storing up to a fixed capacity, paging
 * from a cursor in both directions, filtering and reporting on its contents. Messages are built
 * from a small number i, and pages are compared by sender time where order matters, so 103 stands
 * for message 3. The helpers wait for each result, so calls run one after another, and every test
 * makes its own driver.
 */
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using legacy_archive::ArchiveCursor;
using legacy_archive::ArchiveRow;
using legacy_archive::QueueDriver;

// Message i: sent at 100 + i, received at 1000 + i, topic "/t", digest and hash from i.
struct Stored {
  RavoMessage msg;
  legacy_archive::MessageDigest digest;
  RavoMessageHash hash;
  // Lies 900 above the sender time, so an expected value shows which of the two times the driver
  // used.
  node::Timestamp received;
};

Stored stored(uint8_t i, std::string contentTopic = "/app/1/chat/proto") {
  return {message(100 + i, std::move(contentTopic), {i}), digestOf(i), hashOf(i), 1000 + i};
}

// Folds the outcome into one string, so a test compares success and the refusal texts the same
// way.
std::string put(QueueDriver& d, const Stored& s, std::string topic = "/t") {
  auto r = waitFor(d.put(topic, s.msg, s.digest, s.hash, s.received));
  return r.isOk() ? "ok" : r.error();
}

// The topic must be the one given to put, because it is part of the key when the hash does not
// match.
ArchiveCursor cursorOf(const Stored& s, std::string topic = "/t") {
  return {s.digest, s.received, s.msg.timestamp, std::move(topic), s.hash};
}

std::vector<node::Timestamp> times(const std::vector<ArchiveRow>& rows) {
  std::vector<node::Timestamp> out;
  for (const auto& r : rows) out.push_back(r.message.timestamp);
  return out;
}

using Rows = Result<std::vector<ArchiveRow>, std::string>;

// The defaults leave every filter off: empty lists and unset times let all rows through.
Rows page(QueueDriver& d, Opt<ArchiveCursor> cursor, uint64_t size, bool forward,
          std::vector<ContentTopic> topics = {}, Opt<node::Timestamp> start = {},
          Opt<node::Timestamp> end = {}, std::vector<RavoMessageHash> hashes = {}) {
  return waitFor(d.getMessages(false, topics, {}, cursor, start, end, hashes, size, forward, ""));
}

// This call takes no hash filter, and its cursor is resolved differently from the one in page: the
// message it names need not be stored.
Rows pageV2(QueueDriver& d, Opt<ArchiveCursor> cursor, uint64_t size, bool forward) {
  return waitFor(d.getMessagesV2({}, {}, cursor, {}, {}, size, forward, ""));
}

TEST(LegacyQueueDriver, AnEmptyStore) {
  QueueDriver d(10);
  auto none = page(d, {}, 10, true);
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.value().empty());
  // A cursor that finds no message is an error, even where a page without a cursor is merely
  // empty.
  EXPECT_EQ(page(d, some(cursorOf(stored(1))), 10, true).error(), "invalid_cursor");
  EXPECT_EQ(errorOf(d.getOldestMessageTimestamp()), "Not found");
  EXPECT_EQ(errorOf(d.getNewestMessageTimestamp()), "Not found");
  EXPECT_EQ(value(d.getMessagesCount()), 0);
  EXPECT_EQ(value(d.getPagesCount()), 0);
  EXPECT_EQ(value(d.getPagesSize()), 0);
  EXPECT_EQ(value(d.getDatabaseSize()), 0);
}

TEST(LegacyQueueDriver, AFullStoreEvictsTheOldestAndRefusesOlderAndDuplicates) {
  QueueDriver d(3);
  for (uint8_t i : {2, 3, 4}) ASSERT_EQ(put(d, stored(i)), "ok");
  // Message 1 sorts before the oldest stored one, so a full store refuses it rather than evicting
  // a newer message to make room.
  EXPECT_EQ(put(d, stored(1)), "too_old");
  EXPECT_EQ(value(d.getMessagesCount()), 3);
  EXPECT_EQ(put(d, stored(3)), "duplicate");
  // Message 5 pushes out message 2, the first in key order, and the count stays at the capacity of
  // 3.
  EXPECT_EQ(put(d, stored(5)), "ok");
  EXPECT_EQ(value(d.getMessagesCount()), 3);
  EXPECT_EQ(times(page(d, {}, 10, true).value()), (std::vector<node::Timestamp>{103, 104, 105}));
  // The evicted message's cursor is gone.
  EXPECT_EQ(page(d, some(cursorOf(stored(2))), 10, true).error(), "invalid_cursor");
}

TEST(LegacyQueueDriver, PagesFromACursorInBothDirections) {
  QueueDriver d(100);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(put(d, stored(i)), "ok");
  auto c = some(cursorOf(stored(2)));
  EXPECT_EQ(times(page(d, c, 2, true).value()), (std::vector<node::Timestamp>{103, 104}));
  // The cursor's own message is left out, and a backward page runs from newer to older. Only two
  // messages lie before message 2, so a page of 5 comes back short.
  EXPECT_EQ(times(page(d, c, 5, false).value()), (std::vector<node::Timestamp>{101, 100}));
  // A cursor finds its message by its hash alone, or by its times, digest and topic.
  auto byHash = cursorOf(stored(2));
  // Sender time and digest are now wrong, and the hash alone must still find message 2.
  byHash.senderTime = 55;
  byHash.digest = digestOf(77);
  EXPECT_EQ(times(page(d, some(byHash), 1, true).value()), (std::vector<node::Timestamp>{103}));
  auto byKey = cursorOf(stored(2));
  byKey.hash = hashOf(99);
  // The store time may be wrong here because the key uses it only when the sender time is 0.
  byKey.storeTime = 1;
  EXPECT_EQ(times(page(d, some(byKey), 1, true).value()), (std::vector<node::Timestamp>{103}));
  // Page size 0 still looks the cursor up.
  EXPECT_TRUE(page(d, c, 0, true).value().empty());
  EXPECT_EQ(page(d, some(cursorOf(stored(50))), 0, true).error(), "invalid_cursor");
}

TEST(LegacyQueueDriver, FiltersWithInclusiveTimesOnTheSenderTime) {
  QueueDriver d(100);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(put(d, stored(i, i % 2 ? "/odd" : "/even")), "ok");
  // The bounds are sender times: receiver times start at 1000, so a filter on those would match
  // nothing.
  EXPECT_EQ(times(page(d, {}, 10, true, {}, some<node::Timestamp>(101), some<node::Timestamp>(103))
                      .value()),
            (std::vector<node::Timestamp>{101, 102, 103}));
  // The page size counts matching rows, not visited ones: 102 is skipped and 103 still fills the
  // second place.
  EXPECT_EQ(times(page(d, {}, 2, true, {"/odd"}).value()), (std::vector<node::Timestamp>{101, 103}));
  // Rows follow the paging direction, not the order of the requested hashes.
  EXPECT_EQ(times(page(d, {}, 10, false, {}, {}, {}, {hashOf(4), hashOf(1)}).value()),
            (std::vector<node::Timestamp>{104, 101}));
  // Nothing matches: the whole store is walked and the page is empty.
  auto none = page(d, some(cursorOf(stored(0))), 10, true, {"/none"});
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.value().empty());
}

TEST(LegacyQueueDriver, RowsCarryTheKeyAndTheWholeMessage) {
  QueueDriver d(10);
  auto s = stored(3);
  // Gives the whole-message comparison below a non-empty meta to check.
  s.msg.meta = {9, 9};
  ASSERT_EQ(put(d, s, "/topic"), "ok");
  auto rows = page(d, {}, 10, true).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pubsubTopic, "/topic");
  EXPECT_EQ(rows[0].message, s.msg);
  EXPECT_EQ(rows[0].digest, Bytes(s.digest.begin(), s.digest.end()));
  // The stored-at time is the receiver time handed to put, not the message's own 103.
  EXPECT_EQ(rows[0].storedAt, 1003);
  EXPECT_EQ(rows[0].hash, s.hash);
}

TEST(LegacyQueueDriver, OldestAndNewestAreTheReceiverTimesOfTheEndsInKeyOrder) {
  QueueDriver d(10);
  // Sent first, received last: first in key order.
  auto early = stored(1);
  early.received = 5000;
  ASSERT_EQ(put(d, early), "ok");
  ASSERT_EQ(put(d, stored(2)), "ok");
  // Sender time 101 puts this message ahead of 102, so the oldest timestamp reported, 5000, is
  // larger than the newest, 1002.
  EXPECT_EQ(value(d.getOldestMessageTimestamp()), 5000);
  EXPECT_EQ(value(d.getNewestMessageTimestamp()), 1002);
}

TEST(LegacyQueueDriver, DatabaseOperationsAreNotImplementedAndCloseKeepsTheStore) {
  QueueDriver d(10);
  ASSERT_EQ(put(d, stored(1)), "ok");
  const std::string text = "interface method not implemented";
  EXPECT_EQ(errorOf(d.getAllMessages()), text);
  EXPECT_EQ(errorOf(d.performVacuum()), text);
  EXPECT_EQ(errorOf(d.deleteMessagesOlderThanTimestamp(5)), text);
  EXPECT_EQ(errorOf(d.deleteOldestMessagesNotWithinLimit(0)), text);
  EXPECT_EQ(errorOf(d.decreaseDatabaseSize(0, true)), text);
  EXPECT_EQ(errorOf(d.existsTable("Message")), text);
  // Closing succeeds and does not end the driver's use: the next put is accepted and the earlier
  // message still counts.
  EXPECT_EQ(errorOf(d.close()), "<ok>");
  EXPECT_EQ(put(d, stored(2)), "ok");
  EXPECT_EQ(value(d.getMessagesCount()), 2);
}

TEST(LegacyQueueDriver, V2PagesStartAfterTheCursorPositionStoredOrNot) {
  QueueDriver d(100);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(put(d, stored(i)), "ok");
  // V2 cursors carry a zero hash.
  auto c = cursorOf(stored(2));
  c.hash = RavoMessageHash{};
  EXPECT_EQ(times(pageV2(d, some(c), 2, true).value()), (std::vector<node::Timestamp>{103, 104}));
  EXPECT_EQ(times(pageV2(d, some(c), 9, false).value()), (std::vector<node::Timestamp>{101, 100}));
  // A position between two stored messages, of one that was never stored.
  ArchiveCursor between{digestOf(200), 0, 102, "/t", RavoMessageHash{}};
  // Sender time 102 ties with message 2, and digest 200 sorts after digest 2. The position
  // therefore falls between messages 2 and 3: forward starts at 103, and backward includes 102.
  EXPECT_EQ(times(pageV2(d, some(between), 2, true).value()),
            (std::vector<node::Timestamp>{103, 104}));
  EXPECT_EQ(times(pageV2(d, some(between), 9, false).value()),
            (std::vector<node::Timestamp>{102, 101, 100}));
  // Without a cursor a backward page starts at the newest message.
  EXPECT_EQ(times(pageV2(d, {}, 3, false).value()), (std::vector<node::Timestamp>{105, 104, 103}));
}

TEST(LegacyQueueDriver, ACapacityBelowOneIsADefect) {
  // The constructor ends the process, so the check runs it in a child process and matches the text
  // it leaves on standard error.
  EXPECT_DEATH(QueueDriver(0), "capacity below 1");
}

}  // namespace
}  // namespace ravo::testing
