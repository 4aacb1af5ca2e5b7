// The history queries of the PostgreSQL driver: which statement each filter
// takes (read back from the connection's Debug records), and the pages it
// gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The statements the read pool ran, as their JSON records show them: the
// query text, or "prepared " and the statement's name.
std::vector<std::string> statementsRun(const LogCapture& capture) {
  // Kept in the order of the records, since the tests also check which statement ran first.
  std::vector<std::string> out;
  for (const auto& line : capture.json()) {
    // The closing quote in both patterns matters: without it "dbConnQuery" would match the records
    // of prepared statements too.
    if (line.find("\"msg\":\"dbConnQueryPrepared\"") != std::string::npos) {
      // 12 is the length of the searched text, so the name starts right behind it and runs to the
      // next quote.
      size_t at = line.find("\"stmtName\":\"") + 12;
      out.push_back("prepared " + line.substr(at, line.find('"', at) - at));
    } else if (line.find("\"msg\":\"dbConnQuery\"") != std::string::npos) {
      // 9 is again the length of the searched text. The query is cut at the "args" field that
      // follows it, not at the next quote, as the text of a query may itself hold quotes.
      size_t at = line.find("\"query\":\"") + 9;
      std::string query = line.substr(at, line.find("\",\"args\"", at) - at);
      // A connection's first store query sets the statement limit first.
      if (query.rfind("SET statement_timeout", 0) != 0) out.push_back(std::move(query));
    }
  }
  return out;
}

// The stored hashes differ in their first byte, which is enough to name a row in the expected
// lists.
std::vector<uint8_t> firstBytes(const std::vector<ArchiveRow>& rows) {
  std::vector<uint8_t> out;
  for (const auto& r : rows) out.push_back(r.hash.data[0]);
  return out;
}

// Statements are compared character by character. This one ends in a space and the clauses added
// to it start with one, so the double space is part of the expected text.
const std::string kFull =
    "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM messages ";

// Seven messages within one hour, nanoseconds apart. The two that share time 3 are stored with
// 0x41 first, so an answer with 0x40 before 0x41 shows that the hash breaks the tie and not the
// order of arrival.
struct Stored : OnServer {
  Stored() {
    if (!pg.running()) return;
    hourPartition(kHour);
    // Times 1..6 in the hour; 0x40 and 0x41 share a time.
    const std::pair<uint8_t, int64_t> rows[] = {{0x10, 1}, {0x20, 2}, {0x41, 3},
                                                {0x40, 3}, {0x50, 5}, {0x60, 6}};
    // Odd times get the odd content topic, even times the even one: 0x10, 0x41, 0x40 and 0x50
    // against 0x20 and 0x60.
    for (auto [h, t] : rows) put(hashOf(h), kHour * kSecond + t, t % 2 ? "/a/1/odd/proto" : "/a/1/even/proto");
    // The only row on another pubsub topic and on a third content topic: it shows up in the
    // unfiltered pages and must be missing wherever kTopic is asked for.
    put(hashOf(0x70), kHour * kSecond + 4, "/a/1/other/proto", "/ravo/2/rs/1/5");
  }
  ArchiveDriverResult<std::vector<ArchiveRow>> get(bool includeData, std::vector<ContentTopic> topics,
                                                   Opt<PubsubTopic> pubsub, Opt<RavoMessageHash> cursor,
                                                   Opt<node::Timestamp> start, Opt<node::Timestamp> end,
                                                   std::vector<RavoMessageHash> hashes, uint64_t limit,
                                                   bool ascending) {
    return waitFor(driver->getMessages(includeData, topics, pubsub, cursor, start, end, hashes,
                                       limit, ascending, "req-1"));
  }
};

// Takes the small times of the fixture, in nanoseconds after the hour, to full timestamps.
node::Timestamp at(int64_t t) {
  return kHour * kSecond + t;
}

TEST(PostgresQueries, EachFilterTakesItsStatement) {
  Stored f;
  RAVO_REQUIRE_PG(f.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  struct Case {
    const char* name;
    bool includeData;
    std::vector<ContentTopic> topics;
    Opt<PubsubTopic> pubsub;
    Opt<RavoMessageHash> cursor;
    Opt<node::Timestamp> start, end;
    std::vector<RavoMessageHash> hashes;
    uint64_t limit;
    bool ascending;
    std::vector<uint8_t> expected;
    std::vector<std::string> statements;
  };
  // A cursor is only a hash, while pages are ordered by time and hash, so the driver first looks
  // up the cursor's time. Each case with a cursor therefore expects this statement before its
  // page.
  const std::string lookup = "prepared SelectMessageByHashInMessagesLookup";
  // Both time limits are inclusive and the cursor's own row is left out. Descending after 0x41,
  // the position is (3, 0x41): 0x40 at the same time comes next, then 0x20 and 0x10. With hashes
  // 0x10, 0x41 and 0x20, the odd topic and times 1 to 5, 0x20 falls out by its topic.
  const Case cases[] = {
      {"no filter", true, {}, {}, {}, {}, {}, {}, 3, true, {0x10, 0x20, 0x40},
       {kFull + " ORDER BY timestamp ASC, messageHash ASC LIMIT ?"}},
      {"no filter, hashes only, backward", false, {}, {}, {}, {}, {}, {}, 3, false, {0x60, 0x50, 0x70},
       {"SELECT messageHash FROM messages ORDER BY timestamp DESC, messageHash DESC LIMIT ?"}},
      {"two content topics and a pubsub topic, backward", true,
       {"/a/1/odd/proto", "/a/1/even/proto"}, some(kTopic), {}, {}, {}, {}, 10, false,
       {0x60, 0x50, 0x41, 0x40, 0x20, 0x10},
       // A page per content topic, then the page of their union.
       {"SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM ((" +
        kFull + " WHERE contentTopic IN (?) AND pubsubTopic = ? ORDER BY timestamp DESC, "
                "messageHash DESC LIMIT ?) UNION ALL (" +
        kFull + " WHERE contentTopic IN (?) AND pubsubTopic = ? ORDER BY timestamp DESC, "
                "messageHash DESC LIMIT ?)) AS page ORDER BY timestamp DESC, messageHash DESC "
                "LIMIT ?"}},
      {"hashes with topics and both times", true, {"/a/1/odd/proto"}, some(kTopic), {},
       some(at(1)), some(at(5)), {hashOf(0x10), hashOf(0x41), hashOf(0x20)}, 10, true, {0x10, 0x41},
       {"prepared SelectWithoutCursorAsc"}},
      {"the same after a cursor, hashes only, backward", false, {"/a/1/odd/proto"}, some(kTopic),
       some(hashOf(0x50)), some(at(1)), some(at(5)), {hashOf(0x10), hashOf(0x41), hashOf(0x50)}, 10,
       false, {0x41, 0x10}, {lookup, "prepared SelectWithCursorNoDataDesc"}},
      {"hashes with a pubsub topic only", true, {}, some(kTopic), {}, {}, {},
       {hashOf(0x70), hashOf(0x20)}, 10, true, {0x20},
       // Found by the hash index: no index gives the order.
       {kFull + " WHERE messageHash = ANY(?::text[]) AND pubsubTopic = ? ORDER BY (timestamp + 0) ASC, "
                "messageHash ASC LIMIT ?"}},
      {"descending after a cursor", false, {}, some(kTopic), some(hashOf(0x41)), some(at(0)),
       some(at(9)), {}, 10, false, {0x40, 0x20, 0x10},
       {lookup,
        "SELECT messageHash FROM messages WHERE (timestamp, messageHash) < (?,?) AND pubsubTopic = ? "
        "AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC, messageHash DESC LIMIT ?"}},
      {"hashes only take the lookup table, in the page's order", false, {}, {}, {}, {}, {},
       {hashOf(0x60), hashOf(0x10), hashOf(0x41)}, 10, true, {0x10, 0x41, 0x60}, {"LOOKUP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture gathers records across calls; without this a case would also see the statements
    // of those before it, the fixture's inserts aside.
    capture.clear();
    auto rows = f.get(c.includeData, c.topics, c.pubsub, c.cursor, c.start, c.end, c.hashes, c.limit,
                      c.ascending);
    ASSERT_TRUE(rows.isOk()) << rows.error();
    EXPECT_EQ(firstBytes(rows.value()), c.expected);
    auto run = statementsRun(capture);
    // "LOOKUP" is a marker and no statement: that query is long, so only its opening WITH clause
    // is checked.
    if (c.statements == std::vector<std::string>{"LOOKUP"}) {
      ASSERT_EQ(run.size(), 1u);
      EXPECT_THAT(run[0], HasSubstr("WITH min_timestamp"));
      // The look-up answers full rows, whatever was asked.
      EXPECT_EQ(rows.value()[0].pubsubTopic, kTopic);
    } else {
      EXPECT_EQ(run, c.statements);
    }
  }
  // A cursor not stored: no query on messages.
  capture.clear();
  EXPECT_EQ(f.get(true, {}, some(kTopic), some(hashOf(0x99)), {}, {}, {}, 5, true).error(),
            "cursor not found");
  // The lookup alone ran: a page query without the cursor's position would have answered from the
  // start.
  EXPECT_EQ(statementsRun(capture), std::vector<std::string>{lookup});
}

// A request's worth of hashes is one statement, the hashes one array value;
// only a longer list, which no request carries, runs in chunks merged in order.
TEST(PostgresQueries, HashListsRunInOneStatementUpToTheChunkMergedInOrder) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  // The index goes into three bytes, lowest first, so hashes are distinct but do not sort by
  // index: 180 starts with 0xB4, 360 with 0x68. The fourth byte keeps stored hashes (1), unknown
  // ones (2) and the later padding (3) apart.
  auto hashAt = [](size_t i, uint8_t kind) {
    RavoMessageHash h;
    h.data[0] = uint8_t(i);
    h.data[1] = uint8_t(i >> 8);
    h.data[2] = uint8_t(i >> 16);
    h.data[3] = kind;
    return h;
  };
  // 250 stored among 45,000, stored in an order that the list does not follow:
  // the 250th is the oldest.
  std::vector<RavoMessageHash> stored, hashes;
  // Every 180th hash is stored: 45,000 / 180 = 250.
  for (size_t i = 0; i < 45'000; ++i) {
    hashes.push_back(hashAt(i, i % 180 == 0 ? 1 : 2));
    if (i % 180 == 0) stored.push_back(hashes.back());
  }
  ASSERT_EQ(stored.size(), 250u);
  // stored[0] is the newest, at time 1000, and stored[249] the oldest, at 751.
  for (size_t i = 0; i < stored.size(); ++i) f.put(stored[i], at(1000 - int64_t(i)));
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  for (bool ascending : {true, false}) {
    for (bool includeData : {true, false}) {
      SCOPED_TRACE(std::string(ascending ? "ascending" : "descending") +
                   (includeData ? ", full" : ", hashes"));
      capture.clear();
      auto rows = waitFor(
          f.driver->getMessages(includeData, {}, {}, {}, {}, {}, hashes, 21, ascending, "")).value();
      // The limit applies after sorting by time. A query that stopped at the first 21 hashes found
      // could return the wrong rows, which is why each position is compared below.
      ASSERT_EQ(rows.size(), 21u);
      EXPECT_EQ(statementsRun(capture).size(), 1u);
      for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(rows[k].hash, stored[ascending ? 249 - k : k]) << k;
      // With the other filters too.
      capture.clear();
      auto filtered = waitFor(f.driver->getMessages(includeData, {"/a/1/b/proto", "/x"}, {}, {},
                                                    some(at(800)), {}, hashes, 5, ascending, ""))
                          .value();
      ASSERT_EQ(filtered.size(), 5u);
      EXPECT_EQ(statementsRun(capture).size(), 1u);
      // stored[200] has time 1000 - 200 = 800, exactly the start asked for, so it is the first row
      // going forward; going backward it is stored[0].
      EXPECT_EQ(filtered[0].hash, stored[ascending ? 200 : 0]);
    }
  }
  // Past the chunk: a hash asked in the first and the last chunk is one row,
  // as in one list.
  auto twice = hashes;
  while (twice.size() <= MaxHashesPerQuery) twice.push_back(hashAt(twice.size(), 3));
  // The padding loop stops at one hash over the chunk size, and this adds one more, so the second
  // chunk holds two: the last padding hash and stored[0], which is also the very first hash of the
  // list.
  twice.push_back(stored[0]);
  capture.clear();
  auto all = waitFor(f.driver->getMessages(false, {}, {}, {}, {}, {}, twice, 300, false, "")).value();
  EXPECT_EQ(statementsRun(capture).size(), 2u);
  // The limit of 300 leaves room for a duplicate: if the merge kept stored[0] from both chunks,
  // there would be 251 rows.
  ASSERT_EQ(all.size(), 250u);
  for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k].hash, stored[k]) << k;
  capture.clear();
  // The limit counts list entries, not distinct hashes: one hash repeated 50,001 times is refused,
  // before any statement runs.
  std::vector<RavoMessageHash> tooMany(MaxHashesPerQuery + 1, stored[0]);
  EXPECT_EQ(errorOf(f.driver->getMessagesWithinLimits(true, {}, {}, {}, {}, {}, tooMany, 10, true, "")),
            "can not attend queries with more than 50000 hashes");
  EXPECT_TRUE(statementsRun(capture).empty());
}

// Pages of one row put a page break between 0x40 and 0x41, which share a time. A cursor that went
// by time alone would skip one of them or return it again.
TEST(PostgresQueries, EqualTimesPageOneByOneBothWays) {
  Stored f;
  RAVO_REQUIRE_PG(f.pg);
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "forward" : "backward");
    std::vector<uint8_t> seen;
    Opt<RavoMessageHash> cursor;
    // Six rows and the empty page that ends the walk take seven rounds. The bound of ten keeps a
    // cursor that does not advance from looping forever.
    for (int page = 0; page < 10; ++page) {
      auto rows = f.get(false, {}, some(kTopic), cursor, {}, {}, {}, 1, ascending).value();
      if (rows.empty()) break;
      seen.push_back(rows[0].hash.data[0]);
      cursor = some(rows[0].hash);
    }
    // 0x70 is missing because of its pubsub topic.
    std::vector<uint8_t> all = {0x10, 0x20, 0x40, 0x41, 0x50, 0x60};
    if (!ascending) std::reverse(all.begin(), all.end());
    EXPECT_EQ(seen, all);
  }
}

TEST(PostgresQueries, AHashOnlyResultEndsAtAnEmptyHash) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  // 64 hex digits make the 32 bytes of a full hash; 'abab' makes only two.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::vector<ArchiveRow> rows;
  // Feeds the row callback made-up results through the read pool, so no stored message is needed.
  ASSERT_TRUE(waitFor(f.driver->readConnPool->pgQuery(
                          "SELECT * FROM (VALUES ('" + a + "'), ('" + b + "'), (''), ('" + c +
                              "'), ('abab')) v",
                          {}, [&](const PGresult* r) { hashCallbackImpl(r, rows); }))
                  .isOk());
  // Reading stops at the empty third value, so the valid hash behind it is not returned.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(hexText(rows[1].hash), b);
  // Both calls fill the same vector; the count below must be of the second result alone.
  rows.clear();
  // A hash shorter than 32 bytes is skipped, and the rest is read.
  ASSERT_TRUE(waitFor(f.driver->readConnPool->pgQuery(
                          "SELECT * FROM (VALUES ('abab'), ('" + c + "')) v", {},
                          [&](const PGresult* r) { hashCallbackImpl(r, rows); }))
                  .isOk());
  // A short hash costs only its own row, whereas an empty one ends the whole result.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(hexText(rows[0].hash), c);
}

}  // namespace
}  // namespace ravo::testing
