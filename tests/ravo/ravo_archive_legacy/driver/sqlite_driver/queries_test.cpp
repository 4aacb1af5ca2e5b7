#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

namespace q = legacy_archive::sqlite;

const std::string kSelect =
    "SELECT storedAt, contentTopic, payload, pubsubTopic, version, timestamp, id, messageHash, "
    "meta FROM Message";

TEST(LegacySqliteQueries, HistoryClausesAndTexts) {
  struct Case {
    bool cursor;
    Opt<PubsubTopic> topic;
    std::vector<ContentTopic> contentTopics;
    bool start, end, ascending;
    uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {false, {}, {}, false, false, true, 21, kSelect + " ORDER BY storedAt ASC, id ASC LIMIT 21;"},
      {false, {}, {}, true, false, true, 5,
       kSelect + " WHERE storedAt >= (?) ORDER BY storedAt ASC, id ASC LIMIT 5;"},
      {false, {}, {"a"}, false, false, true, 5,
       kSelect + " WHERE contentTopic IN (?) ORDER BY storedAt ASC, id ASC LIMIT 5;"},
      {false, {}, {"a", "b", "c"}, false, false, false, 21,
       kSelect + " WHERE contentTopic IN (?, ?, ?) ORDER BY storedAt DESC, id DESC LIMIT 21;"},
      {true, some<PubsubTopic>("/t"), {"a"}, true, true, false, 0,
       kSelect +
           " WHERE (storedAt, id) < (?, ?) AND pubsubTopic = (?) AND contentTopic IN (?) AND "
           "storedAt >= (?) AND storedAt <= (?) ORDER BY storedAt DESC, id DESC LIMIT 0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto where = q::whereClausev2(c.cursor, c.topic, c.contentTopics, c.start, c.end, c.ascending);
    EXPECT_EQ(q::selectMessagesWithLimitQueryv2(q::DbTable, where, c.limit, c.ascending),
              c.expected);
  }
}

TEST(LegacySqliteQueries, StoreClausesPutHashesLast) {
  auto where = q::whereClause(true, {}, {"a"}, true, true, 2, true);
  EXPECT_EQ(where,
            "(timestamp, messageHash) > (?, ?) AND contentTopic IN (?) AND storedAt >= (?) AND "
            "storedAt <= (?) AND messageHash IN (?, ?)");
  EXPECT_EQ(q::selectMessagesWithLimitQuery(q::DbTable, "", 3, false),
            kSelect + " ORDER BY storedAt DESC, messageHash DESC LIMIT 3;");
}

TEST(LegacySqliteQueries, FixedTexts) {
  EXPECT_EQ(q::insertMessageQuery("Message"),
            "INSERT INTO Message(id, messageHash, storedAt, contentTopic, payload, pubsubTopic, "
            "version, timestamp, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
  EXPECT_EQ(q::deleteOldestMessagesNotWithinLimitQuery("Message", 8),
            "DELETE FROM Message WHERE (storedAt, id, pubsubTopic) NOT IN ( SELECT storedAt, id, "
            "pubsubTopic FROM Message ORDER BY storedAt DESC, id DESC LIMIT 8);");
  EXPECT_EQ(q::deleteMessagesOlderThanTimestampQuery("Message", -3),
            "DELETE FROM Message WHERE storedAt < -3");
  EXPECT_EQ(q::selectMessageByHashQuery(),
            "SELECT contentTopic, payload, version, timestamp, meta, messageHash FROM Message "
            "WHERE messageHash = (?)");
  EXPECT_EQ(q::selectAllMessagesQuery("Message"), kSelect + " ORDER BY storedAt ASC");
}

}  // namespace
}  // namespace ravo::testing
