// The PostgreSQL driver tests' fixture: a driver on a fresh, migrated
// database of the shared server, on a test clock, with psql beside it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_support.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/migrations.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"

namespace ravo::testing {

inline const PubsubTopic kTopic = "/ravo/2/rs/1/0";
// The advisory locks held on the test's database.
inline const std::string kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM "
    "pg_database WHERE datname = current_database())";
// 1,700,000,000 s (the test clock's start) lies in the hour from this second.
constexpr int64_t kHour = 1'699'999'200;
constexpr int64_t kSecond = 1'000'000'000;

inline int countLines(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// A driver on a fresh, migrated database of the shared server, on a test clock.
struct OnServer {
  PgCluster& pg = sharedPg();
  std::string db = pg.running() ? pg.createDatabase() : "";
  TestClock clock;
  Rc<PostgresDriver> driver;

  explicit OnServer(int64_t maxConnections = 8, OnFatalErrorHandler onFatal = {}) {
    if (!pg.running()) return;
    driver = PostgresDriver::init(pg.url(db), maxConnections, std::move(onFatal),
                                  {clock.wall(), clock.sleeper()})
                 .value();
    auto migrated = waitFor(postgres_archive::migrate(driver));
    EXPECT_TRUE(migrated.isOk()) << migrated.error();
  }
  ~OnServer() {
    if (driver) {
      EXPECT_TRUE(waitFor(driver->close()).isOk());
    }
  }
  std::string sql(const std::string& q) { return pg.psql(db, q).output; }
  // The hour partition from `start`, made in the catalog and listed.
  void hourPartition(int64_t start) {
    std::string name = "messages_" + std::to_string(start) + "_" + std::to_string(start + 3600);
    ASSERT_EQ(pg.psql(db, "CREATE TABLE " + name + " PARTITION OF messages FOR VALUES FROM (" +
                              std::to_string(start) + "000000000) TO (" +
                              std::to_string(start + 3600) + "000000000)")
                  .status,
              0);
    driver->partitionMngr.addPartitionInfo(name, start, start + 3600);
  }
  void put(const RavoMessageHash& h, node::Timestamp ts, std::string contentTopic = "/a/1/b/proto",
           PubsubTopic topic = kTopic) {
    auto r = waitFor(driver->put(h, topic, message(ts, std::move(contentTopic))));
    ASSERT_TRUE(r.isOk()) << r.error();
  }
};

// "messages_<start>_<end>" of an hour.
inline std::string hourName(int64_t start) {
  return "messages_" + std::to_string(start) + "_" + std::to_string(start + 3600);
}

inline std::string hexText(const RavoMessageHash& h) {
  return toHex(ByteView(h.data.data(), h.data.size()));
}

}  // namespace ravo::testing
