/*
 * Pins the exact SQL text that the legacy query builders return, so a change in wording, parameter
 * order or index choice fails here, without a database being opened. Flags and counts go into a
 * builder, and the returned string is compared whole with the expected one. The expected texts
 * share one select prefix wherever a full row is read. Placeholder order matters most, because
 * values are bound by position.
 */
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

namespace q = legacy_archive::sqlite;

// The column order is part of the contract: a row reader that takes columns by position depends on
// it.
const std::string kSelect =
    "SELECT storedAt, contentTopic, payload, pubsubTopic, version, timestamp, id, messageHash, "
    "meta FROM Message";

// Parameters are numbered in a fixed order: cursor time and id, pubsub topic, content topics,
// start, end. An absent filter takes no number, so later ones move down: a start bound alone is
// ?1, but after a cursor, a pubsub topic and one content topic it is ?5.
TEST(LegacySqliteQueries, HistoryQueryTexts) {
  struct Case {
    bool cursor, pubsub;
    size_t contentTopics;
    bool start, end, ascending;
    // Written into the text as a number, not bound. With several content topics it is repeated in
    // each topic's subquery, since one topic alone may fill the page.
    uint64_t limit;
    std::string expected;
  };
  const std::string asc = " ORDER BY storedAt ASC, id ASC LIMIT ";
  const std::string desc = " ORDER BY storedAt DESC, id DESC LIMIT ";
  const Case cases[] = {
      {false, false, 0, false, false, true, 21, kSelect + " INDEXED BY i_ts" + asc + "21;"},
      {false, false, 0, true, false, true, 5,
       kSelect + " INDEXED BY i_ts WHERE storedAt >= ?1" + asc + "5;"},
      {false, false, 1, false, false, true, 5,
       kSelect + " INDEXED BY i_content_rt WHERE contentTopic IN (?1)" + asc + "5;"},
      {true, true, 0, false, true, false, 3,
       kSelect +
           " INDEXED BY i_pubsub_rt WHERE (storedAt, id) < (?1, ?2) AND pubsubTopic = ?3 AND "
           "storedAt <= ?4" +
           desc + "3;"},
      {true, true, 1, true, true, false, 0,
       kSelect +
           " INDEXED BY i_query WHERE (storedAt, id) < (?1, ?2) AND pubsubTopic = ?3 AND "
           "contentTopic IN (?4) AND storedAt >= ?5 AND storedAt <= ?6" +
           desc + "0;"},
      // One page of keys per content topic, each naming the shared
      // parameters; the page of their union, its hashes in its order (its
      // rows are read by the key after).
      {false, false, 2, true, false, false, 21,
       "WITH page AS MATERIALIZED (SELECT storedAt, id, messageHash FROM (SELECT * FROM (SELECT "
       "storedAt, id, messageHash FROM Message INDEXED BY i_content_rt WHERE contentTopic IN (?1) "
       "AND storedAt >= ?3" +
           desc +
           "21) UNION ALL SELECT * FROM (SELECT storedAt, id, messageHash FROM Message INDEXED BY "
           "i_content_rt WHERE contentTopic IN (?2) AND storedAt >= ?3" +
           desc + "21))" + desc +
           "21) SELECT messageHash FROM page ORDER BY storedAt DESC, id DESC;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(q::historyQueryText(q::DbTable, c.cursor, c.pubsub, c.contentTopics, c.start, c.end,
                                  c.limit, c.ascending),
              c.expected);
  }
}

// The hashes are one value after the others, whatever their number.
TEST(LegacySqliteQueries, StoreClausesPutHashesLast) {
  // The cursor takes two parameters, the content topic one and the time bounds two, so the hash
  // list starts at ?6 (2 + 1 + 2 = 5 come before it).
  auto where = q::whereClause(true, {}, {"a"}, true, true, 2, true);
  EXPECT_EQ(where,
            "(timestamp, messageHash) > (?, ?) AND contentTopic IN (?) AND storedAt >= (?) AND "
            "storedAt <= (?) AND messageHash IN (" +
                sqlite_archive::hashListQuery("?6") + ")");
  // An empty where clause must leave out the WHERE keyword too. Ties in storedAt are ordered by
  // messageHash here, not by id as in the history query.
  EXPECT_EQ(q::selectMessagesWithLimitQuery(q::DbTable, "", 3, false),
            kSelect + " ORDER BY storedAt DESC, messageHash DESC LIMIT 3;");
}

TEST(LegacySqliteQueries, FixedTexts) {
  // Nine columns and nine anonymous placeholders: values must be bound in exactly this column
  // order.
  EXPECT_EQ(q::insertMessageQuery("Message"),
            "INSERT INTO Message(id, messageHash, storedAt, contentTopic, payload, pubsubTopic, "
            "version, timestamp, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
  EXPECT_EQ(q::selectMessageByHashQuery(),
            "SELECT contentTopic, payload, version, timestamp, meta, messageHash FROM Message "
            "WHERE messageHash = (?)");
  EXPECT_EQ(q::selectAllMessagesQuery("Message"), kSelect + " ORDER BY storedAt ASC");
}

}  // namespace
}  // namespace ravo::testing
