// Every filter shape a store query of either archive can have reads, on
// PostgreSQL, about the rows of its page: on three hourly partitions of
// 10,000 rows each, analysed, each shape's query (the drivers' own text, its
// values written in) is run under EXPLAIN ANALYZE, and the rows its scans
// produce or filter out are counted. A shape no index serves walks a
// partition in time order, thousands of rows for a topic that few or no rows
// carry; served, it reads at most a page per partition and content topic.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"

namespace ravo::testing {
namespace {

constexpr int kRows = 30'000;
// 0.36 s apart: the three hours from kHour - 7200 s.
constexpr int64_t kStep = 360'000'000;
constexpr int64_t kFirst = (kHour - 7200) * kSecond;

// Row i: shards 0 to 7, one row in a thousand on shard 9; content topics 0 to
// 3, one row in a thousand the rare one (on shard 7).
struct Table : OnServer {
  Table() {
    if (!pg.running()) return;
    for (int h = -2; h <= 0; ++h)
      EXPECT_TRUE(waitFor(driver->addPartition(kHour + h * 3600)).value());
    const std::string i = "g.i::bigint";
    auto r = pg.psql(
        db, "INSERT INTO messages (pubsubTopic, contentTopic, payload, version, timestamp, id, "
            "messageHash, meta) SELECT '/ravo/2/rs/1/' || CASE WHEN " + i +
                " % 1000 = 11 THEN 9 ELSE " + i +
                " % 8 END, CASE WHEN " + i + " % 1000 = 7 THEN '/app/1/rare/proto' ELSE '/app/1/t' || (" +
                i + " % 4) || '/proto' END, 'aa', 0, " + std::to_string(kFirst) + " + " + i +
                " * " + std::to_string(kStep) + ", md5('d' || " + i + ") || md5('e' || " + i +
                "), md5('h' || " + i + ") || md5('k' || " + i + "), NULL FROM generate_series(0, " +
                std::to_string(kRows - 1) +
                ") AS g(i); INSERT INTO messages_lookup SELECT timestamp, messageHash FROM messages; "
                "ANALYZE messages; ANALYZE messages_lookup;");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  std::string hashOfRow(int i) {
    return pg.psql(db, "SELECT md5('h' || " + std::to_string(i) + ") || md5('k' || " +
                           std::to_string(i) + ")")
        .output.substr(0, 64);
  }
  std::string digestOfRow(int i) {
    return pg.psql(db, "SELECT md5('d' || " + std::to_string(i) + ") || md5('e' || " +
                           std::to_string(i) + ")")
        .output.substr(0, 64);
  }
  // The rows the scans of the query's plan produced or filtered out, and the
  // plan.
  std::pair<int64_t, std::string> rowsRead(const BuiltQuery& q) {
    std::string text;
    size_t arg = 0;
    for (char c : q.text) {
      if (c != '?') {
        text += c;
        continue;
      }
      std::string quoted;
      for (char v : q.args.at(arg++)) quoted += v == '\'' ? "''" : std::string(1, v);
      text += "'" + quoted + "'";
    }
    std::string plan = sql("EXPLAIN (ANALYZE, TIMING OFF) " + text);
    static const std::regex scan(R"(Scan.*actual rows=(\d+) loops=(\d+))");
    static const std::regex removed(R"(Rows Removed by (Filter|Index Recheck): (\d+))");
    int64_t rows = 0;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, scan)) rows += std::stoll(m[1]) * std::stoll(m[2]);
      if (std::regex_search(line, m, removed)) rows += std::stoll(m[2]);
    }
    return {rows, plan};
  }
};

// A page of 21 rows, per partition and content topic, and some room for the
// ties the legacy order sorts as it reads.
constexpr int64_t kBound = 3 * 3 * 21 + 64;

struct Shape {
  std::string name;
  Opt<PubsubTopic> pubsub;
  std::vector<ContentTopic> contents;
  bool cursor, range;
  size_t hashes;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (const char* kind : {"common", "rare", "absent"}) {
    const std::string k(kind);
    const PubsubTopic pubsub = k == "common" ? "/ravo/2/rs/1/3"
                               : k == "rare" ? "/ravo/2/rs/1/9"
                                             : "/ravo/2/rs/1/99";
    const ContentTopic content = k == "common" ? "/app/1/t1/proto"
                                 : k == "rare" ? "/app/1/rare/proto"
                                               : "/app/1/absent/proto";
    const PubsubTopic shard = k == "rare" ? "/ravo/2/rs/1/7" : pubsub;
    out.push_back({"pubsub topic, " + k, some(pubsub), {}, false, false, 0});
    out.push_back({"pubsub topic in a time range, " + k, some(pubsub), {}, false, true, 0});
    out.push_back({"pubsub topic after a cursor, " + k, some(pubsub), {}, true, false, 0});
    out.push_back({"content topic, " + k, {}, {content}, false, false, 0});
    out.push_back({"content topic in a time range after a cursor, " + k, {}, {content}, true, true, 0});
    out.push_back({"both topics, " + k, some(shard), {content}, false, false, 0});
    out.push_back({"both topics in a time range, " + k, some(shard), {content}, false, true, 0});
    out.push_back({"three content topics, " + k,
                   {},
                   {content, "/app/1/absent1/proto", "/app/1/absent2/proto"},
                   false, false, 0});
    out.push_back({"three content topics and a pubsub topic after a cursor, " + k,
                   some(shard),
                   {content, "/app/1/t2/proto", "/app/1/absent2/proto"},
                   true, false, 0});
  }
  out.push_back({"nothing", {}, {}, false, false, 0});
  out.push_back({"a time range", {}, {}, false, true, 0});
  out.push_back({"a cursor", {}, {}, true, false, 0});
  out.push_back({"hashes", {}, {}, false, false, 20});
  out.push_back({"hashes and topics", some(PubsubTopic("/ravo/2/rs/1/7")), {"/app/1/t3/proto"},
                 true, true, 20});
  return out;
}

TEST(PostgresQueryPlans, EveryStoreQueryShapeReadsAboutItsPage) {
  Table t;
  RAVO_REQUIRE_PG(t.pg);
  const std::string cursorHash = t.hashOfRow(kRows / 2);
  const std::string cursorDigest = t.digestOfRow(kRows / 2);
  const node::Timestamp cursorTime = kFirst + (kRows / 2) * kStep;
  for (const auto& s : shapes()) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(s.name + (ascending ? ", forward" : ", backward"));
      StoreQueryFilters f;
      f.contentTopics = s.contents;
      f.pubsubTopic = s.pubsub;
      if (s.cursor) f.cursor = some(std::pair{cursorTime, cursorHash});
      if (s.range) {
        f.startTime = some(kFirst + kRows / 5 * kStep);
        f.endTime = some(kFirst + kRows * 4 / 5 * kStep);
      }
      for (size_t h = 0; h < s.hashes; ++h) f.hexHashes.push_back(t.hashOfRow(int(h * 1000 + 7)));
      auto [archive, plan] = t.rowsRead(storeQueryText(true, f, 21, ascending));
      EXPECT_LE(archive, kBound) << plan;
      if (s.hashes > 0) continue;
      Opt<std::pair<node::Timestamp, std::string>> at;
      if (s.cursor) at = some(std::pair{cursorTime, cursorDigest});
      auto [legacy, legacyPlan] = t.rowsRead(legacy_archive::historyQueryText(
          s.contents, s.pubsub, at, f.startTime, f.endTime, 21, ascending));
      EXPECT_LE(legacy, kBound) << legacyPlan;
    }
  }
}

}  // namespace
}  // namespace ravo::testing
