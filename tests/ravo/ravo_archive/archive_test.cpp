/*
 * Checks how a message archive takes in messages, answers queries in pages and runs its background
 * loops, mostly against a driver that records each call and returns scripted results. Messages
 * enter by a relay path or a sync path, and the tests then look at what reached the driver, what
 * the caller got and how the metrics moved. The metrics sit in one registry shared by the whole
 * process, so counters are read before a step and compared as differences. The loops run between
 * start and stopWait and sleep on a test clock, so half an hour passes as soon as a test ends the
 * sleep.
 */
#include "ravo/ravo_archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/metrics_exposition.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/ravo_archive/archive_metrics.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the archive asks and answers what the test set.
class RecordingDriver : public ArchiveDriver {
 public:
  struct Put {
    RavoMessageHash hash;
    PubsubTopic topic;
    RavoMessage msg;
  };
  // Holds the arguments the tests look at. The pubsub topic, cursor, time range and hashes of a
  // query are not recorded.
  struct Get {
    bool includeData;
    std::vector<ContentTopic> contentTopics;
    uint64_t maxPageSize;
    bool ascending;
    std::string requestId;
    int64_t maxPageBytes;
  };
  std::vector<Put> puts;
  std::vector<Get> gets;
  int counts = 0;
  // The three scripted results stay in force until a test overwrites them, so a failure set for
  // one step also meets the later ones.
  ArchiveDriverResult<void> putResult = ok();
  ArchiveDriverResult<std::vector<ArchiveRow>> rows = ok(std::vector<ArchiveRow>{});
  ArchiveDriverResult<int64_t> count = ok(int64_t(0));

  // Records the call even when the scripted result is an error, so puts counts attempts and not
  // stored messages.
  ArchiveFuture<void> put(RavoMessageHash h, PubsubTopic t, RavoMessage m) override {
    puts.push_back({h, t, m});
    return archiveReady(putResult);
  }
  // Returns the scripted rows as they are, neither sorted nor cut to max. A test has to supply
  // them in the order and number a driver would give for that query.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(bool includeData, std::vector<ContentTopic> ct,
                                                     Opt<PubsubTopic>, Opt<RavoMessageHash>,
                                                     Opt<node::Timestamp>, Opt<node::Timestamp>,
                                                     std::vector<RavoMessageHash>, uint64_t max,
                                                     bool asc, std::string requestId,
                                                     int64_t maxPageBytes) override {
    gets.push_back({includeData, ct, max, asc, requestId, maxPageBytes});
    return archiveReady(rows);
  }
  ArchiveFuture<int64_t> getMessagesCount() override {
    ++counts;
    return archiveReady(count);
  }
};

// A policy that counts its runs and answers what the test set.
class CountingPolicy : public RetentionPolicy {
 public:
  // Counts failed runs as well, since execute raises it before answering.
  int runs = 0;
  ArchiveDriverResult<void> result = ok();
  ArchiveFuture<void> execute(Rc<ArchiveDriver>) override {
    ++runs;
    return archiveReady(result);
  }
};

// The value of a sample line "name{labels} value" of the exposition, or "absent".
std::string sample(const std::string& series) {
  std::istringstream in(toText(defaultRegistry()));
  // The space added after the series makes the match end there, so a name without its labels does
  // not match a labelled line, nor a short name a longer one.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  return "absent";
}

// Every sample line of the archive's collectors.
std::string archiveSamples() {
  std::istringstream in(toText(defaultRegistry()));
  std::string out;
  // HELP and TYPE lines begin with '#', so the prefix test leaves them out and keeps samples only.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ravo_archive", 0) == 0) out += line + "\n";
  return out;
}

// A labelled series may have no line until its first use. Taking "absent" as 0 lets a test compute
// a difference whether or not an earlier test has touched the series.
double counterValue(const std::string& series) {
  auto v = sample(series);
  return v == "absent" ? 0 : std::stod(v);
}

// Members are built in the order they stand, and the archive needs the clock and the driver, so it
// must stay last. The functions from wall() and sleeper() hold the clock's address, so a Fixture
// must not be copied or moved.
struct Fixture {
  TestClock clock;
  Rc<RecordingDriver> driver = makeRc<RecordingDriver>();
  Rc<RavoArchive> archive =
      RavoArchive::init(driver, messageValidator(clock.wall()), {}, clock.sleeper()).value();
};

TEST(RavoArchive, RefusesANilDriver) {
  EXPECT_EQ(RavoArchive::init(nullptr, {}, {}).error(), "archive driver is Nil");
}

TEST(RavoArchive, ValidatesTimestampsToTheNanosecond) {
  // Has digits down to the last nanosecond, so a check that rounded to a coarser unit would fail
  // in the rows one nanosecond past the window.
  const node::Timestamp now = 1'700'000'000'123'456'789;
  // Twenty seconds in nanoseconds. The window reaches that far both ways and includes its two
  // ends: now - v passes and now - v - 1 is too old.
  const int64_t v = 20'000'000'000;
  struct Case {
    node::Timestamp ts;
    bool ephemeral;
    // "ok" means accepted. The empty text is itself an error, the one given for an ephemeral
    // message, so it must not be read as "no error".
    std::string expected;
  };
  const Case cases[] = {
      {now - v, false, "ok"},
      {now + v, false, "ok"},
      {now - v - 1, false, "invalid_message_too_old"},
      {now + v + 1, false, "invalid_message_future_timestamp"},
      {0, false, "invalid_message_too_old"},
      {now, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    auto m = message(c.ts);
    m.ephemeral = c.ephemeral;
    auto r = validate(m, now);
    EXPECT_EQ(r.isOk() ? "ok" : r.error(), c.expected);
  }
  // An ephemeral message is refused before the clock is read.
  bool read = false;
  auto validator = messageValidator([&] {
    read = true;
    return now;
  });
  auto m = message(now);
  m.ephemeral = true;
  EXPECT_EQ(validator(m).error(), "");
  EXPECT_FALSE(read);
}

TEST(RavoArchive, HandlesRelayedMessages) {
  Fixture f;
  auto valid = message(f.clock.now);
  double tooOld = counterValue("ravo_archive_errors_total{type=\"invalid_message_too_old\"}");
  double ephemeral = counterValue("ravo_archive_errors_total{type=\"\"}");
  double failures = counterValue("ravo_archive_errors_total{type=\"insert_failure\"}");
  double shard5 = counterValue("ravo_archive_messages_per_shard{shard=\"5\"}");
  double shard0 = counterValue("ravo_archive_messages_per_shard{shard=\"0\"}");

  // The shard label is the last part of a static-sharding topic, so /ravo/2/rs/1/5 is counted
  // under shard 5.
  waitFor(f.archive->handleMessage("/ravo/2/rs/1/5", valid));
  ASSERT_EQ(f.driver->puts.size(), 1u);
  EXPECT_EQ(f.driver->puts[0].hash, computeMessageHash("/ravo/2/rs/1/5", valid));
  EXPECT_EQ(f.driver->puts[0].topic, "/ravo/2/rs/1/5");
  EXPECT_EQ(counterValue("ravo_archive_messages_per_shard{shard=\"5\"}"), shard5 + 1);
  // A named topic (as ravo_pubsub_topic makes one), not a static-sharding one: shard 0.
  waitFor(f.archive->handleMessage("/ravo/2/default-content", valid));
  EXPECT_EQ(counterValue("ravo_archive_messages_per_shard{shard=\"0\"}"), shard0 + 1);

  // One nanosecond past the 20 seconds. The refusal is counted under its error text, and the
  // message does not reach the driver.
  waitFor(f.archive->handleMessage("/ravo/2/rs/1/5", message(f.clock.now - 20'000'000'001)));
  EXPECT_EQ(counterValue("ravo_archive_errors_total{type=\"invalid_message_too_old\"}"),
            tooOld + 1);
  auto eph = valid;
  eph.ephemeral = true;
  {
    // The capture lives in its own block, so it holds the log of this one message and ends before
    // the steps that follow.
    LogCapture capture;
    waitFor(f.archive->handleMessage("/ravo/2/rs/1/5", eph));
    bool traced = false;
    // The three parts must stand on the same line, which is why they are joined per line and not
    // searched for in the whole log.
    for (const auto& line : capture.json())
      traced |= line.find("\"msg\":\"invalid message\"") != std::string::npos &&
                line.find("\"error\":\"\"") != std::string::npos &&
                line.find("\"topics\":\"ravo archive\"") != std::string::npos;
    EXPECT_TRUE(traced);
  }
  // The ephemeral error has no text, so it is counted under an empty type label.
  EXPECT_EQ(counterValue("ravo_archive_errors_total{type=\"\"}"), ephemeral + 1);
  // The two valid messages alone; neither the old nor the ephemeral one was put.
  EXPECT_EQ(f.driver->puts.size(), 2u);

  f.driver->putResult = err(std::string("disk on fire"));
  waitFor(f.archive->handleMessage("/ravo/2/rs/1/5", valid));
  EXPECT_EQ(counterValue("ravo_archive_errors_total{type=\"insert_failure\"}"), failures + 1);
  // Still one above the start. The failed insert raised the error counter but not its shard's
  // gauge, which moves only after a successful put.
  EXPECT_EQ(counterValue("ravo_archive_messages_per_shard{shard=\"5\"}"), shard5 + 1);
}

TEST(RavoArchive, IngestsSynchronisedMessagesWithoutTheTimeCheck) {
  Fixture f;
  // A timestamp of 1 is far outside the 20 seconds, so the relay path would refuse this message as
  // too old.
  auto old = message(1);
  auto h = hashOf(9);
  EXPECT_TRUE(waitFor(f.archive->syncMessageIngress(h, "/ravo/2/rs/1/5", old)).isOk());
  ASSERT_EQ(f.driver->puts.size(), 1u);
  // The caller's hash goes to the driver unchanged. hashOf(9) is made up and not computed from the
  // message, so hashing it again would show here.
  EXPECT_EQ(f.driver->puts[0].hash, h);
  auto eph = old;
  eph.ephemeral = true;
  std::string before = archiveSamples();
  EXPECT_EQ(waitFor(f.archive->syncMessageIngress(h, "t", eph)).error(),
            "ephemeral message, will not store");
  // On this path the refusal goes back to the caller and moves no metric, while the relay path
  // counts it. Comparing all the archive's samples also catches a change in some other series.
  EXPECT_EQ(archiveSamples(), before);
  auto errorsBefore = counterValue("ravo_archive_errors_total{type=\"insert_failure\"}");
  f.driver->putResult = err(std::string("constraint failed"));
  // A driver error is both returned with its text and counted as an insert failure.
  EXPECT_EQ(waitFor(f.archive->syncMessageIngress(h, "t", old)).error(), "constraint failed");
  EXPECT_EQ(counterValue("ravo_archive_errors_total{type=\"insert_failure\"}"), errorsBefore + 1);
  // The stored message and the failed attempt; the ephemeral one was stopped before the driver.
  EXPECT_EQ(f.driver->puts.size(), 2u);
}

// Rows whose hashes and timestamps are `hashes`, each with a payload of
// `payload` bytes; a hash past 0x80 is a row the driver gives by its hash
// alone, the next after a page it cut at its bytes.
std::vector<ArchiveRow> rowsWithTimes(std::vector<uint8_t> hashes, size_t payload = 0) {
  std::vector<ArchiveRow> rows;
  for (auto b : hashes) {
    if (b > 0x80) {
      rows.push_back({hashOf(b), {}, {}});
      continue;
    }
    // The byte serves as hash, topic suffix and timestamp alike, so a page whose sequences slipped
    // against each other would show a mismatch.
    rows.push_back({hashOf(b), "topic" + std::to_string(b), message(b)});
    rows.back().message.payload.assign(payload, b);
  }
  return rows;
}

// The archive asks for one row more than a page; the extra row shows that there is more and is not
// returned. Page size 2 over rows 1, 2, 3 asks for 3 and gives 1, 2 with cursor 2: the last hash
// handed out, not the first one left.
TEST(RavoArchive, FindsPages) {
  Fixture f;
  struct Case {
    const char* name;
    uint64_t pageSize;
    PagingDirection direction;
    std::vector<uint8_t> driverRows;
    uint64_t askedFor;
    std::vector<uint8_t> hashes;
    int cursor;  // first byte of the cursor, -1 for none
    size_t payload = 0;
  };
  // Rows of which two reach the page's bound on bytes, and one alone does.
  constexpr size_t Half = StorePageBytes / 2;
  // A single row larger than the bound is still returned, so a page with matches is not empty and
  // its cursor moves on.
  constexpr size_t Past = StorePageBytes + 1;
  // Page size 0 asks for 21 rows, a default page of 20 and one more, and 101 is cut to 100.
  // Backward, the driver gives the newest first and the page is turned round: 9, 8, 7 by two gives
  // 8, 9 with cursor 8, the oldest handed out, from which the next page goes further back.
  // Reaching the byte bound sets a cursor only if a row is left over, so rows 1, 2 of half a page
  // each have none.
  const Case cases[] = {
      {"page size 0", 0, PagingDirection::FORWARD, {1, 2}, 21, {1, 2}, -1},
      {"page size 1, more", 1, PagingDirection::FORWARD, {1, 2}, 2, {1}, 1},
      {"page size 100", 100, PagingDirection::FORWARD, {}, 101, {}, -1},
      {"page size 101", 101, PagingDirection::FORWARD, {}, 101, {}, -1},
      {"exactly a page", 2, PagingDirection::FORWARD, {1, 2}, 3, {1, 2}, -1},
      {"a page and one", 2, PagingDirection::FORWARD, {1, 2, 3}, 3, {1, 2}, 2},
      {"backward, oldest first", 2, PagingDirection::BACKWARD, {9, 8, 7}, 3, {8, 9}, 8},
      {"backward, last page", 3, PagingDirection::BACKWARD, {9, 8}, 4, {8, 9}, -1},
      {"cut at its bytes", 100, PagingDirection::FORWARD, {1, 2, 3, 4}, 101, {1, 2}, 2, Half},
      {"cut at its bytes by the driver",
       100,
       PagingDirection::FORWARD,
       {1, 2, 0x83},
       101,
       {1, 2},
       2,
       Half},
      {"its bytes end with its rows", 100, PagingDirection::FORWARD, {1, 2}, 101, {1, 2}, -1, Half},
      {"one row past the bound", 100, PagingDirection::FORWARD, {1, 2}, 101, {1}, 1, Past},
      {"backward, cut at its bytes",
       100,
       PagingDirection::BACKWARD,
       {9, 8, 7},
       101,
       {8, 9},
       8,
       Half},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver and archive are shared by all rows of the table, so the scripted rows are
    // replaced before each query.
    f.driver->rows = ok(rowsWithTimes(c.driverRows, c.payload));
    ArchiveQuery q;
    q.includeData = true;
    q.pageSize = c.pageSize;
    q.direction = c.direction;
    q.requestId = "r1";
    auto r = waitFor(f.archive->findMessages(q));
    ASSERT_TRUE(r.isOk());
    // A reference into the recorded calls, valid until the next query adds to them.
    const auto& asked = f.driver->gets.back();
    EXPECT_EQ(asked.maxPageSize, c.askedFor);
    EXPECT_EQ(asked.ascending, c.direction == PagingDirection::FORWARD);
    EXPECT_EQ(asked.requestId, "r1");
    EXPECT_EQ(asked.maxPageBytes, StorePageBytes);
    std::vector<uint8_t> got, times;
    std::vector<std::string> topics;
    for (size_t i = 0; i < r.value().hashes.size(); ++i) {
      got.push_back(r.value().hashes[i].data[0]);
      times.push_back(uint8_t(r.value().messages[i].timestamp));
      topics.push_back(r.value().topics[i]);
    }
    EXPECT_EQ(got, c.hashes);
    EXPECT_EQ(times, c.hashes);  // the three sequences stay parallel
    for (size_t i = 0; i < topics.size(); ++i)
      EXPECT_EQ(topics[i], "topic" + std::to_string(got[i]));
    if (c.cursor < 0)
      EXPECT_TRUE(r.value().cursor.isErr());
    else
      EXPECT_EQ(r.value().cursor.value(), hashOf(uint8_t(c.cursor)));
  }
  // Hashes only.
  f.driver->rows = ok(rowsWithTimes({1, 2, 3}));
  // includeData is left unset this time. The scripted rows still carry messages and topics, and
  // the archive must drop them while the hashes and the cursor work as before.
  ArchiveQuery q;
  q.pageSize = 2;
  q.direction = PagingDirection::FORWARD;
  auto r = waitFor(f.archive->findMessages(q)).value();
  EXPECT_EQ(r.hashes.size(), 2u);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.topics.empty());
  EXPECT_EQ(r.cursor.value(), hashOf(2));
}

// Both refusals come from the archive itself, so the driver's list stays empty until a valid query
// is made.
TEST(RavoArchive, RefusesBadQueriesBeforeTheDriver) {
  Fixture f;
  ArchiveQuery zero;
  zero.cursor = some(EmptyRavoMessageHash);
  EXPECT_EQ(waitFor(f.archive->findMessages(zero)).error(), invalidQuery("all zeroes cursor hash"));
  ArchiveQuery many;
  // Eleven equal names are refused although they are one topic: the limit of ten applies to the
  // names as given, before repeats are removed.
  many.contentTopics.assign(11, "/a/1/b/proto");
  many.cursor = some(hashOf(1));
  auto tooMany = waitFor(f.archive->findMessages(many)).error();
  EXPECT_EQ(toString(tooMany), "INVALID_QUERY: too many content topics");
  EXPECT_TRUE(f.driver->gets.empty());
  many.contentTopics.resize(10);
  EXPECT_TRUE(waitFor(f.archive->findMessages(many)).isOk());
  // Ten names of one topic are one range to read; repeats go, the first of each stays in order.
  EXPECT_EQ(f.driver->gets.back().contentTopics, std::vector<ContentTopic>{"/a/1/b/proto"});
  many.contentTopics = {"/x", "/y", "/x", "/z", "/y"};
  EXPECT_TRUE(waitFor(f.archive->findMessages(many)).isOk());
  EXPECT_EQ(f.driver->gets.back().contentTopics, (std::vector<ContentTopic>{"/x", "/y", "/z"}));
  f.driver->rows = err(std::string("cursor not found"));
  // The driver's text is kept and put behind the kind DRIVER_ERROR, which sets it apart from a
  // query the archive refused itself.
  auto failed = waitFor(f.archive->findMessages({})).error();
  EXPECT_EQ(toString(failed), "DRIVER_ERROR: cursor not found");
  EXPECT_EQ(toString(ArchiveError{}), "UNKNOWN");
}

TEST(RavoArchive, RunsRetentionAndTheCountOnTheClock) {
  Fixture f;
  auto policy = makeRc<CountingPolicy>();
  // A second archive on the fixture's driver and clock, since the fixture's own has no retention
  // policy. That one is not started here, so the recorded sleeps all belong to this one.
  auto archive = RavoArchive::init(f.driver, messageValidator(f.clock.wall()),
                                   some(Rc<RetentionPolicy>(policy)), f.clock.sleeper())
                     .value();
  f.driver->count = ok(int64_t(42));
  archive->start();
  // Both run at once: the retention loop sleeps 30 min, then the count loop 30 min.
  EXPECT_EQ(policy->runs, 1);
  EXPECT_EQ(f.driver->counts, 1);
  EXPECT_EQ(sample("ravo_archive_messages{type=\"stored\"}"), "42.0");
  ASSERT_EQ(f.clock.asked.size(), 2u);
  // Sleeps can be told apart only by their order: index 0 is the retention loop's and index 1 the
  // count loop's. The steps below end them by the same indexes.
  EXPECT_EQ(f.clock.asked[0], minutes(30));
  EXPECT_EQ(f.clock.asked[1], minutes(30));
  // A failing run comes again after 60 s.
  policy->result = err(std::string("boom"));
  double failures = counterValue("ravo_archive_errors_total{type=\"retpolicy_failure\"}");
  {
    LogCapture capture;
    // Ended by index, because wake() ends the latest sleep, which at this point is the count
    // loop's.
    f.clock.pending[0].complete();
    // Completing the sleep is not enough: the loop needs a turn of the event loop to go on before
    // its new run can be seen.
    waitFor(sleepAsync(ZeroDuration));
    bool logged = false;
    for (const auto& line : capture.json())
      logged |=
          line.find("\"msg\":\"failed execution of retention policy\"") != std::string::npos &&
          line.find("\"error\":\"boom\"") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(policy->runs, 2);
  EXPECT_EQ(counterValue("ravo_archive_errors_total{type=\"retpolicy_failure\"}"), failures + 1);
  EXPECT_EQ(f.clock.asked.back(), seconds(60));
  policy->result = ok();
  // The latest sleep is now the retention loop's 60 second one, so wake() reaches the right loop.
  f.clock.wake();
  EXPECT_EQ(policy->runs, 3);
  EXPECT_EQ(f.clock.asked.back(), minutes(30));
  // A failing count keeps the gauge.
  f.driver->count = err(std::string("no count"));
  // The count loop's first sleep is still pending; the retention runs in between did not touch it.
  f.clock.pending[1].complete();
  waitFor(sleepAsync(ZeroDuration));
  EXPECT_EQ(f.driver->counts, 2);
  EXPECT_EQ(sample("ravo_archive_messages{type=\"stored\"}"), "42.0");
  // Stopping cancels both sleeps and waits for the loops.
  waitFor(archive->stopWait());
  // Covers the sleeps the test ended and the two that stopWait had to cancel.
  for (auto& p : f.clock.pending) EXPECT_TRUE(p.finished());
  EXPECT_EQ(policy->runs, 3);
  // And the archive can start again.
  archive->start();
  // A restart runs the policy at once again and does not resume the cancelled sleep.
  EXPECT_EQ(policy->runs, 4);
  waitFor(archive->stopWait());
}

TEST(RavoArchive, StopWaitWithoutStartCompletesAtOnce) {
  Fixture f;
  // With no loops started there is nothing to wait for, so the future is already finished before
  // anything awaits it.
  auto stopped = f.archive->stopWait();
  EXPECT_TRUE(stopped.finished());
  f.archive->start();  // no policy: the count loop only
  EXPECT_EQ(f.clock.asked.size(), 1u);
  waitFor(f.archive->stopWait());
}

TEST(RavoArchive, RunsNoRetentionOnTheInMemoryDriver) {
  TestClock clock;
  auto policy = makeRc<CountingPolicy>();
  // The capacity is given here so that the log line below can be matched by its number.
  auto archive = RavoArchive::init(makeRc<QueueDriver>(25'000), messageValidator(clock.wall()),
                                   some(Rc<RetentionPolicy>(policy)), clock.sleeper())
                     .value();
  // Must exist before start(), which writes the line that is counted.
  LogCapture capture;
  archive->start();
  // This driver is bounded by its capacity, so the policy is passed over even though one was
  // given.
  EXPECT_EQ(policy->runs, 0);
  EXPECT_EQ(clock.asked.size(), 1u);  // the count loop
  int infos = 0;
  for (const auto& line : capture.json())
    infos += line.find("\"lvl\":\"INF\"") != std::string::npos &&
             line.find("bounded by its capacity") != std::string::npos &&
             line.find("\"capacity\":25000") != std::string::npos;
  // Exactly one: the notice must be there and must not be repeated.
  EXPECT_EQ(infos, 1);
  waitFor(archive->stopWait());
}

TEST(ArchiveMetrics, AreExposedWithTheirNamesKindsAndHelp) {
  declareArchiveMetrics();
  // These three calls give the labelled series a first sample, so the test also passes when it
  // runs alone.
  incGauge(archiveMessagesPerShard(), {"3"});
  setGauge(archiveMessages(), {"stored"}, 1);
  incCounter(archiveErrors(), {"insert_failure"});
  std::string text = toText(defaultRegistry());
  EXPECT_THAT(text, HasSubstr("# HELP ravo_archive_messages number of historical messages\n"
                              "# TYPE ravo_archive_messages gauge\n"));
  EXPECT_THAT(text,
              HasSubstr("# HELP ravo_archive_messages_per_shard number of historical "
                        "messages per shard \n# TYPE ravo_archive_messages_per_shard gauge\n"));
  // The pattern stops at the space before the value, because other tests move the same collectors
  // and the number depends on which ran.
  EXPECT_THAT(text, HasSubstr("ravo_archive_messages_per_shard{shard=\"3\"} "));
  // The counter's HELP and TYPE lines carry the bare name, while its samples end in _total.
  EXPECT_THAT(text, HasSubstr("# HELP ravo_archive_errors number of store protocol errors\n"
                              "# TYPE ravo_archive_errors counter\n"));
  EXPECT_THAT(text, HasSubstr("ravo_archive_errors_total{type=\"insert_failure\"} "));
  EXPECT_THAT(text, HasSubstr("# HELP ravo_archive_insert_duration_seconds message insertion "
                              "duration\n# TYPE ravo_archive_insert_duration_seconds histogram\n"));
  EXPECT_THAT(text, HasSubstr("ravo_archive_insert_duration_seconds_bucket{le=\"0.005\"} "));
  EXPECT_THAT(text, HasSubstr("ravo_archive_insert_duration_seconds_bucket{le=\"+Inf\"} "));
  EXPECT_THAT(text, HasSubstr("# HELP ravo_archive_query_duration_seconds history query "
                              "duration\n# TYPE ravo_archive_query_duration_seconds histogram\n"));
}

}  // namespace
}  // namespace ravo::testing
