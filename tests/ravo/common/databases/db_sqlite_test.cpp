#include "ravo/common/databases/db_sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/databases/temp_dir.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Rc<SqliteDatabase> memoryDb() {
  return SqliteDatabase::init(":memory:").value();
}

std::vector<std::string> column0(SqliteDatabase& db, const std::string& sql) {
  std::vector<std::string> out;
  auto r = query(db, sql, [&](sqlite3_stmt* s) {
    const auto* t = sqlite3_column_text(s, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
  });
  EXPECT_TRUE(r.isOk()) << sql;
  return out;
}

TEST(SqliteDatabase, OpensFilesInWalModeCreatingTheirDirectory) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/test.db";
  auto db = SqliteDatabase::init(path);
  ASSERT_TRUE(db.isOk()) << db.error();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_THAT(column0(*db.value(), "PRAGMA journal_mode;"), ElementsAre("wal"));
  db.value()->close();
  EXPECT_EQ(db.value()->env, nullptr);

  EXPECT_EQ(SqliteDatabase::init("/proc/no/such/dir/x.db").error(),
            "sqlite: cannot create database directory");
  TempDir empty;
  EXPECT_EQ(SqliteDatabase::init(empty.path() + "/missing.db", true).error(),
            "unable to open database file");
}

TEST(SqliteQuery, DeliversRowsAndReportsErrors) {
  auto db = memoryDb();
  EXPECT_EQ(query(*db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);", nullptr).value(), false);
  ASSERT_TRUE(execute(*db, "INSERT INTO t VALUES (1, x'01'), (2, x'02'), (3, x'03');").isOk());
  EXPECT_THAT(column0(*db, "SELECT k FROM t ORDER BY k;"), ElementsAre("1", "2", "3"));
  EXPECT_EQ(query(*db, "SELECT k FROM t WHERE k > 9;", nullptr).value(), false);
  EXPECT_EQ(query(*db, "SELEC nothing;", nullptr).error(), "SQL logic error");
  EXPECT_EQ(query(*db, "INSERT INTO t VALUES (1, NULL);", nullptr).error(), "constraint failed");
}

TEST(SqliteQuery, ARaisingRowCallbackStopsTheQueryWithAnEmptyFailure) {
  auto db = memoryDb();
  ASSERT_TRUE(execute(*db, "CREATE TABLE t(k INTEGER);").isOk());
  ASSERT_TRUE(execute(*db, "INSERT INTO t VALUES (1), (2), (3);").isOk());
  LogCapture capture;
  int calls = 0;
  auto r = query(*db, "SELECT k FROM t ORDER BY k", [&](sqlite3_stmt* s) {
    ++calls;
    if (sqlite3_column_int64(s, 0) == 2) throw ValueError("bad row 2");
  });
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(calls, 2);
  auto lines = capture.json();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"exception in query\""));
  EXPECT_THAT(lines[0], HasSubstr("\"topics\":\"sqlite\""));
  EXPECT_THAT(lines[0], HasSubstr("\"query\":\"SELECT k FROM t ORDER BY k\""));
  EXPECT_THAT(lines[0], HasSubstr("\"error\":\"bad row 2\""));
}

TEST(SqliteStmt, BindsStepsAndResets) {
  auto db = memoryDb();
  ASSERT_TRUE(execute(*db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB);").isOk());
  auto stmt = prepareStmt(*db, "INSERT INTO t (k, v) VALUES (?, ?);");
  ASSERT_TRUE(stmt.isOk());
  EXPECT_TRUE(stmt.value().exec(Bytes{1}, Bytes{0xaa, 0xbb}).isOk());
  // An empty value binds NULL; the statement is ready again after each run.
  EXPECT_TRUE(stmt.value().exec(Bytes{2}, Bytes{}).isOk());
  EXPECT_THAT(column0(*db, "SELECT typeof(v) FROM t ORDER BY k;"), ElementsAre("blob", "null"));
  EXPECT_EQ(stmt.value().exec(Bytes{1}, Bytes{3}).error(),
            "constraint failed UNIQUE constraint failed: t.k");
  EXPECT_TRUE(stmt.value().exec(Bytes{3}, Bytes{3}).isOk());
  EXPECT_EQ(stmt.value().exec(Bytes{4}, Bytes{4}, Bytes{4}).error(), "column index out of range");
  EXPECT_THAT(column0(*db, "SELECT count(*) FROM t;"), ElementsAre("3"));

  EXPECT_EQ(prepareStmt(*db, "INSERT INTO nowhere VALUES (?);").error(), "SQL logic error");
  auto sel = prepareStmt(*db, "SELECT k FROM t;");
  EXPECT_EQ(sel.value().exec().error(), "another row available another row available");
}

TEST(SqliteUserVersion, ReadsAndWrites) {
  auto db = memoryDb();
  EXPECT_EQ(getUserVersion(*db).value(), 0);
  ASSERT_TRUE(setUserVersion(*db, 7).isOk());
  EXPECT_EQ(getUserVersion(*db).value(), 7);
  db->close();
  EXPECT_EQ(getUserVersion(*db).error(), "failed to get user_version");
  EXPECT_EQ(setUserVersion(*db, 1).error(), "failed to set user_version");
}

std::vector<std::string> tables(SqliteDatabase& db) {
  return column0(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
}

TEST(SqliteMigrate, RunsEachScriptInATransactionOfItsOwn) {
  const MigrationScript good[] = {
      {2, "00002_b.up.sql", "CREATE TABLE b(x); INSERT INTO b VALUES ('a;b');"},
      {1, "00001_a.up.sql", "-- first\nCREATE TABLE a(x);\n"},
  };
  const MigrationScript secondFails[] = {
      {1, "00001_a.up.sql", "CREATE TABLE a(x);"},
      {2, "00002_b.up.sql", "CREATE TABLE b(x); INSERT INTO nowhere VALUES (1);"},
  };
  struct Case {
    const char* name;
    std::span<const MigrationScript> scripts;
    int64_t startVersion, target;
    const char* error;
    int64_t endVersion;
    std::vector<std::string> tables;
  };
  const Case cases[] = {
      {"both, out of order", good, 0, 2, nullptr, 2, {"a", "b"}},
      {"only up to the target", good, 0, 1, nullptr, 1, {"a"}},
      {"only above the start", good, 1, 2, nullptr, 2, {"b"}},
      {"up to date", good, 2, 2, nullptr, 2, {}},
      {"beyond the target", good, 5, 2, nullptr, 5, {}},
      {"no scripts", {}, 0, 1, nullptr, 0, {}},
      {"second fails", secondFails, 0, 2, "failed to execute migration statement", 1, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memoryDb();
    ASSERT_TRUE(setUserVersion(*db, c.startVersion).isOk());
    auto r = migrate(*db, c.target, c.scripts);
    if (c.error)
      EXPECT_EQ(r.error(), c.error);
    else
      EXPECT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(getUserVersion(*db).value(), c.endVersion);
    EXPECT_EQ(tables(*db), c.tables);
  }
  auto db = memoryDb();
  ASSERT_TRUE(migrate(*db, 2, good).isOk());
  EXPECT_THAT(column0(*db, "SELECT x FROM b;"), ElementsAre("a;b"));
}

}  // namespace
}  // namespace ravo::testing
