/*
 * Drives the legacy archive over a fake driver, covering page limits, cursors, message validation,
 * stored timestamps and metrics. `RecordingDriver` notes its calls and returns whatever the test
 * placed in it; `Fixture` joins it to an archive that runs on a test clock. Queries go through
 * `find`, and messages through `handleMessage`, whose outcome is read from the recorded puts or
 * from metric counters. Since the fake neither filters, sorts nor limits, a test supplies rows in
 * the order a driver would give them.
 */
#include "ravo/ravo_archive_legacy/archive.h"

#include <gtest/gtest.h>

#include "ravo/common/frame_limits.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using legacy_archive::ArchiveCursor;
using legacy_archive::ArchiveQuery;
using legacy_archive::ArchiveRow;
using legacy_archive::MessageDigest;
using legacy_archive::RavoArchive;

// Records what the archive asks and answers what the test set.
class RecordingDriver : public legacy_archive::ArchiveDriver {
 public:
  struct Put {
    PubsubTopic topic;
    RavoMessage msg;
    MessageDigest digest;
    RavoMessageHash hash;
    node::Timestamp receivedTime;
  };
  // Holds the arguments the tests look at; the pubsub topic, cursor and time bounds of a query are
  // not kept.
  struct Get {
    std::vector<ContentTopic> contentTopics;
    uint64_t maxPageSize;
    bool ascending;
    std::string requestId;
    int64_t maxPageBytes;
  };
  std::vector<Put> puts;
  std::vector<Get> gets;
  int closes = 0;
  // This result and `rows` stay in force for later calls until a test replaces them.
  ArchiveDriverResult<void> putResult = ok();
  ArchiveDriverResult<std::vector<ArchiveRow>> rows = ok(std::vector<ArchiveRow>{});

  ArchiveFuture<void> put(PubsubTopic t, RavoMessage m, MessageDigest d, RavoMessageHash h,
                          node::Timestamp received) override {
    // The call is recorded whatever the result, so a put that is set to fail still shows up as
    // attempted.
    puts.push_back({t, m, d, h, received});
    return archiveReady(putResult);
  }
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(std::vector<ContentTopic> ct,
                                                       Opt<PubsubTopic>, Opt<ArchiveCursor>,
                                                       Opt<node::Timestamp>, Opt<node::Timestamp>,
                                                       uint64_t max, bool asc,
                                                       std::string requestId,
                                                       int64_t maxPageBytes) override {
    gets.push_back({ct, max, asc, requestId, maxPageBytes});
    return archiveReady(rows);
  }
  ArchiveFuture<void> close() override {
    ++closes;
    return archiveReady(ArchiveDriverResult<void>(ok()));
  }
};

struct Fixture {
  // The archive's initialiser uses `clock` and `driver`, so both must be declared above it;
  // destruction in reverse order then lets go of the archive first.
  TestClock clock;
  Rc<RecordingDriver> driver = makeRc<RecordingDriver>();
  Rc<RavoArchive> archive =
      RavoArchive::init(driver, legacy_archive::messageValidator(clock.wall()), clock.wall())
          .value();

  LegacyArchiveResult find(ArchiveQuery q) { return waitFor(archive->findMessagesV2(q)); }
};

// Row i: stored at 1000 + i, sent at 100 + i, digest and hash from i.
ArchiveRow row(uint8_t i) {
  // Topic, sent time, stored time and digest all differ from row to row, so an assertion can tell
  // which row a cursor came from.
  auto d = digestOf(i);
  return {"/t/" + std::to_string(i), message(100 + i), Bytes(d.begin(), d.end()), 1000 + i,
          hashOf(i)};
}

std::vector<ArchiveRow> rows(uint8_t n) {
  std::vector<ArchiveRow> out;
  for (uint8_t i = 0; i < n; ++i) out.push_back(row(i));
  return out;
}

TEST(LegacyArchive, RefusesANilDriver) {
  EXPECT_EQ(RavoArchive::init(nullptr, {}).error(), "archive driver is Nil");
}

TEST(LegacyArchive, AsksTheDriverForOneRowMoreThanThePage) {
  // Pairs of page size and rows asked. 0 selects the default of 20, anything above 100 is cut to
  // 100, and one is added so that a surplus row reveals a further page: 1000 becomes 100, then
  // 101.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 21}, {100, 101}, {1000, 101}, {101, 101},
                                                 {1, 2}};
  for (auto [pageSize, asked] : cases) {
    Fixture f;
    ArchiveQuery q;
    q.pageSize = pageSize;
    q.requestId = "rid";
    ASSERT_TRUE(f.find(q).isOk());
    ASSERT_EQ(f.driver->gets.size(), 1u);
    EXPECT_EQ(f.driver->gets[0].maxPageSize, asked) << pageSize;
    EXPECT_EQ(f.driver->gets[0].requestId, "rid");
    // A query that names no direction runs backward.
    EXPECT_FALSE(f.driver->gets[0].ascending);
    EXPECT_EQ(f.driver->gets[0].maxPageBytes, StorePageBytes);
  }
}

// A page stops at the row that brings it to `StorePageBytes`, whether the
// driver gave more rows whole or cut them there itself, giving the next by
// its hash alone; its cursor is its last row.
TEST(LegacyArchive, CutsAPageAtItsBytes) {
  struct Case {
    const char* name;
    size_t payload;
    uint8_t rows;
    bool cutByDriver;
    size_t page;
  };
  // Two payloads of half the bound fill a page, so rows three and four wait for the next one. A
  // single row above the bound is still delivered; holding it back would leave paging stuck at
  // that row.
  const Case cases[] = {
      {"two rows reach the bound", StorePageBytes / 2, 4, false, 2},
      {"the driver cut them", StorePageBytes / 2, 3, true, 2},
      {"one row passes it", StorePageBytes + 1, 3, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ArchiveQuery q;
    q.pageSize = 100;
    q.direction = PagingDirection::FORWARD;
    auto given = rows(c.rows);
    for (auto& r : given) r.message.payload.assign(c.payload, 1);
    // The blanked row only says that more follows. It must not be delivered, so three rows make a
    // page of two.
    if (c.cutByDriver) given.back() = ArchiveRow{{}, {}, {}, 0, given.back().hash};
    f.driver->rows = ok(std::move(given));
    auto page = f.find(q);
    ASSERT_TRUE(page.isOk());
    EXPECT_EQ(page.value().messages.size(), c.page);
    ASSERT_TRUE(page.value().cursor.isOk());
    // Rows count from 0, so a page of two ends at row 1.
    EXPECT_EQ(page.value().cursor.value().digest, digestOf(static_cast<uint8_t>(c.page - 1)));
  }
}

TEST(LegacyArchive, TakesTenContentTopicsAndRefusesElevenWithoutAskingTheDriver) {
  Fixture f;
  ArchiveQuery q;
  // Ten copies of one topic pass and are merged before the driver sees them. The limit counts
  // entries before merging: eleven entries with only two distinct topics are refused below.
  q.contentTopics.assign(10, "/a/1/b/proto");
  EXPECT_TRUE(f.find(q).isOk());
  // The driver reads the one topic once.
  EXPECT_EQ(f.driver->gets[0].contentTopics, std::vector<ContentTopic>{"/a/1/b/proto"});
  q.contentTopics.push_back("/a/1/c/proto");
  auto r = f.find(q);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "INVALID_QUERY: too many content topics");
  EXPECT_EQ(f.driver->gets.size(), 1u);
}

TEST(LegacyArchive, CursorOnlyWhenTheDriverGaveMoreThanThePage) {
  Fixture f;
  ArchiveQuery q;
  q.pageSize = 5;
  q.direction = PagingDirection::FORWARD;
  // Five rows for a page of five leave no surplus, hence no cursor; `isErr` on the cursor means an
  // empty option here, not a failure.
  f.driver->rows = ok(rows(5));
  auto exact = f.find(q);
  ASSERT_TRUE(exact.isOk());
  EXPECT_EQ(exact.value().messages.size(), 5u);
  EXPECT_TRUE(exact.value().cursor.isErr());

  f.driver->rows = ok(rows(6));
  auto more = f.find(q);
  ASSERT_TRUE(more.isOk());
  ASSERT_EQ(more.value().messages.size(), 5u);
  EXPECT_EQ(more.value().messages[0].timestamp, 100);
  EXPECT_EQ(more.value().messages[4].timestamp, 104);
  ASSERT_TRUE(more.value().cursor.isOk());
  const auto& c = more.value().cursor.value();
  // The page's last row (4), not the extra one.
  EXPECT_EQ(c.digest, digestOf(4));
  EXPECT_EQ(c.storeTime, 1004);
  EXPECT_EQ(c.senderTime, 104);
  EXPECT_EQ(c.pubsubTopic, "/t/4");
  // The cursor leaves its hash at the default, and the answer has neither hashes nor topics,
  // although the rows carry both.
  EXPECT_EQ(c.hash, RavoMessageHash{});
  EXPECT_TRUE(more.value().hashes.empty());
  EXPECT_TRUE(more.value().topics.empty());
}

TEST(LegacyArchive, BackwardPagesComeOldestFirstWithTheOldestAsCursor) {
  Fixture f;
  ArchiveQuery q;
  q.pageSize = 3;
  // Newest first, as a driver answers a backward query.
  f.driver->rows = ok(std::vector<ArchiveRow>{row(9), row(8), row(7), row(6)});
  auto r = f.find(q);
  ASSERT_TRUE(r.isOk());
  // Rows 9, 8 and 7 make the page and are turned round to 7, 8, 9; row 6 is the surplus. Paging
  // backward continues from the oldest delivered row, so the cursor is row 7, now first in the
  // page.
  ASSERT_EQ(r.value().messages.size(), 3u);
  EXPECT_EQ(r.value().messages[0].timestamp, 107);
  EXPECT_EQ(r.value().messages[2].timestamp, 109);
  ASSERT_TRUE(r.value().cursor.isOk());
  EXPECT_EQ(r.value().cursor.value().senderTime, 107);
  EXPECT_EQ(r.value().cursor.value().storeTime, 1007);
}

TEST(LegacyArchive, AShortDigestIsZeroFilledIntoTheCursor) {
  Fixture f;
  ArchiveQuery q;
  q.pageSize = 1;
  auto short0 = row(0);
  short0.digest = {7, 8};
  // The second row is the surplus that makes the archive build a cursor at all.
  f.driver->rows = ok(std::vector<ArchiveRow>{short0, row(1)});
  auto r = f.find(q);
  ASSERT_TRUE(r.isOk());
  MessageDigest want{};
  want[0] = 7;
  want[1] = 8;
  EXPECT_EQ(r.value().cursor.value().digest, want);
}

TEST(LegacyArchive, QueryDurationIsObservedForEmptyResultsButNotForDriverErrors) {
  Fixture f;
  const std::string series = "ravo_legacy_archive_query_duration_seconds_count";
  // Metrics are shared by the whole process and other tests raise them too, so only the difference
  // means anything.
  double before = sampleValue(series);
  auto empty = f.find({});
  ASSERT_TRUE(empty.isOk());
  EXPECT_TRUE(empty.value().messages.empty());
  EXPECT_TRUE(empty.value().cursor.isErr());
  EXPECT_EQ(sampleValue(series), before + 1);

  f.driver->rows = err(std::string("disk on fire"));
  auto failed = f.find({});
  ASSERT_TRUE(failed.isErr());
  EXPECT_EQ(toString(failed.error()), "DRIVER_ERROR: disk on fire");
  EXPECT_EQ(sampleValue(series), before + 1);
}

TEST(LegacyArchive, ValidatesTimestampsToTheNanosecond) {
  const node::Timestamp now = 1'700'000'000'123'456'789;
  const int64_t v = 20'000'000'000;
  struct Case {
    node::Timestamp ts;
    bool ephemeral;
    std::string expected;
  };
  // The 20-second window includes both ends; one nanosecond further is refused. Timestamp 0 passes
  // although it is far outside the window, and an ephemeral message is refused with an empty
  // reason at both times tried.
  const Case cases[] = {
      {now - v, false, "ok"},
      {now + v, false, "ok"},
      {now - v - 1, false, "invalid_message_too_old"},
      {now + v + 1, false, "invalid_message_future_timestamp"},
      {0, false, "ok"},
      {0, true, ""},
      {now, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    auto m = message(c.ts);
    m.ephemeral = c.ephemeral;
    auto r = legacy_archive::validate(m, now);
    EXPECT_EQ(r.isOk() ? "ok" : r.error(), c.expected);
    // The validator built on a clock must agree with the plain function.
    auto viaClock = legacy_archive::messageValidator([&] { return now; })(m);
    EXPECT_EQ(viaClock.isOk() ? "ok" : viaClock.error(), c.expected);
  }
}

TEST(LegacyArchive, StoresWithTheMessageTimeOrNowForTimestampZero) {
  Fixture f;
  auto m = message(f.clock.now - 5);
  waitFor(f.archive->handleMessage("/t", m));
  auto zero = message(0);
  waitFor(f.archive->handleMessage("/t", zero));
  ASSERT_EQ(f.driver->puts.size(), 2u);
  EXPECT_EQ(f.driver->puts[0].receivedTime, f.clock.now - 5);
  EXPECT_EQ(f.driver->puts[0].digest, legacy_archive::computeDigest(m));
  EXPECT_EQ(f.driver->puts[0].hash, computeMessageHash("/t", m));
  EXPECT_EQ(f.driver->puts[0].topic, "/t");
  EXPECT_EQ(f.driver->puts[1].receivedTime, f.clock.now);
  // Only the received time is filled in; the message itself goes to the driver with its 0.
  EXPECT_EQ(f.driver->puts[1].msg.timestamp, 0);
}

TEST(LegacyArchive, CountsRejectionsAndInsertFailures) {
  Fixture f;
  // The refusal of an ephemeral message has an empty text, and the refusal text is the metric's
  // label.
  const std::string ephemeralSeries = "ravo_legacy_archive_errors_total{type=\"\"}";
  const std::string tooOldSeries =
      "ravo_legacy_archive_errors_total{type=\"invalid_message_too_old\"}";
  const std::string failureSeries = "ravo_legacy_archive_errors_total{type=\"insert_failure\"}";
  const std::string insertSeries = "ravo_legacy_archive_insert_duration_seconds_count";
  double ephemeral = sampleValue(ephemeralSeries), tooOld = sampleValue(tooOldSeries),
         failures = sampleValue(failureSeries), inserts = sampleValue(insertSeries);

  auto e = message(f.clock.now);
  e.ephemeral = true;
  waitFor(f.archive->handleMessage("/t", e));
  // Thirty seconds is beyond the validator's 20-second window.
  waitFor(f.archive->handleMessage("/t", message(f.clock.now - 30'000'000'000)));
  EXPECT_TRUE(f.driver->puts.empty());
  EXPECT_EQ(sampleValue(ephemeralSeries), ephemeral + 1);
  EXPECT_EQ(sampleValue(tooOldSeries), tooOld + 1);

  waitFor(f.archive->handleMessage("/t", message(f.clock.now)));
  EXPECT_EQ(sampleValue(insertSeries), inserts + 1);
  // From here the put fails: the failure counter rises and no insert duration is observed.
  f.driver->putResult = err(std::string("constraint failed"));
  waitFor(f.archive->handleMessage("/t", message(f.clock.now)));
  EXPECT_EQ(sampleValue(failureSeries), failures + 1);
  EXPECT_EQ(sampleValue(insertSeries), inserts + 1);
}

TEST(LegacyArchive, CloseClosesTheDriver) {
  Fixture f;
  waitFor(f.archive->close());
  EXPECT_EQ(f.driver->closes, 1);
}

TEST(LegacyArchive, ADriverWithoutTheOperationGivesAnEmptyDriverError) {
  // No message is handled in this test, so an empty validator is enough.
  auto archive = RavoArchive::init(makeRc<legacy_archive::ArchiveDriver>(), {}).value();
  auto r = waitFor(archive->findMessagesV2({}));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "DRIVER_ERROR: ");
}

}  // namespace
}  // namespace ravo::testing
