#include "ravo/common/databases/db_sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/databases/db_test_support.h"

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

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SqliteDatabase, OpensEveryFormOfPathWithNormalSync) {
  TempDir dir;
  InDirectory in(dir.path());
  struct Case {
    const char* path;
    const char* journal;
    const char* createdDir;
  };
  const Case cases[] = {
      {":memory:", "memory", nullptr},
      {"store.db", "wal", nullptr},
      {"a/b/store.db", "wal", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = SqliteDatabase::init(c.path);
    ASSERT_TRUE(db.isOk()) << db.error();
    EXPECT_THAT(column0(*db.value(), "PRAGMA journal_mode;"), ElementsAre(c.journal));
    EXPECT_THAT(column0(*db.value(), "PRAGMA synchronous;"), ElementsAre("1"));  // NORMAL
    if (c.createdDir) {
      EXPECT_TRUE(std::filesystem::is_directory(c.createdDir));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Closed with the last reference: the WAL was checkpointed and removed.
  EXPECT_THAT(entries, ElementsAre("a", "store.db"));
}

TEST(SqliteDatabase, ClosedTwiceAndUsedAfterClose) {
  auto db = memoryDb();
  db->close();
  db->close();
  EXPECT_EQ(db->env, nullptr);
  EXPECT_EQ(query(*db, "SELECT 1;", nullptr).error(), "database is closed");
  EXPECT_EQ(prepareStmt(*db, "SELECT 1;").error(), "database is closed");
  EXPECT_EQ(getPageCount(*db).error(), "failed to get page_count");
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

TEST(SqliteStats, MeasuresAndVacuums) {
  auto fresh = memoryDb();
  auto none = gatherSqlitePageStats(*fresh).value();
  EXPECT_EQ(none.pageSize, 4096);
  EXPECT_EQ(none.pageCount, 0);
  EXPECT_EQ(none.freelistCount, 0);
  EXPECT_EQ(getDatabaseSize(*fresh).value(), 0);
  EXPECT_EQ(query(*fresh, "PRAGMA table_info(\"absent\");", nullptr).value(), false);

  TempDir dir;
  auto db = SqliteDatabase::init(dir.path() + "/stats.db").value();
  ASSERT_TRUE(execute(*db, "CREATE TABLE t(v BLOB);").isOk());
  ASSERT_TRUE(execute(*db,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "2000) INSERT INTO t SELECT randomblob(500) FROM n;")
                  .isOk());
  auto full = gatherSqlitePageStats(*db).value();
  EXPECT_GT(full.pageCount, 200);
  EXPECT_EQ(getDatabaseSize(*db).value(), full.pageCount * full.pageSize);
  ASSERT_TRUE(execute(*db, "DELETE FROM t WHERE rowid > 200;").isOk());
  auto deleted = gatherSqlitePageStats(*db).value();
  // The file keeps its pages; the bytes in use shrink.
  EXPECT_EQ(deleted.pageCount, full.pageCount);
  EXPECT_GT(deleted.freelistCount, 0);
  EXPECT_EQ(getDatabaseSizeInUse(*db).value(),
            (deleted.pageCount - deleted.freelistCount) * deleted.pageSize);
  LogCapture capture;
  ASSERT_TRUE(performSqliteVacuum(*db).isOk());
  auto vacuumed = gatherSqlitePageStats(*db).value();
  EXPECT_EQ(vacuumed.freelistCount, 0);
  EXPECT_LT(vacuumed.pageCount, full.pageCount);
  auto lines = capture.json();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"starting sqlite database vacuuming\""));
  EXPECT_THAT(lines[1], HasSubstr("\"msg\":\"finished sqlite database vacuuming\""));

  // VACUUM cannot run inside a transaction.
  ASSERT_TRUE(execute(*db, "BEGIN;").isOk());
  EXPECT_EQ(vacuum(*db).error(), "vacuum failed");
  EXPECT_EQ(performSqliteVacuum(*db).error(), "failed to execute vacuum: vacuum failed");
  db->close();
  EXPECT_EQ(getDatabaseSize(*db).error(), "failed to get page_size");
  EXPECT_EQ(gatherSqlitePageStats(*db).error(), "failed to get page_size");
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

// A migration's outcome: its error (none for success), the version and tables it left.
void expectMigrated(SqliteDatabase& db, const SqliteResult<void>& r, const char* error,
                    int64_t endVersion, const std::vector<std::string>& expectedTables) {
  if (error) {
    EXPECT_EQ(r.error(), error);
  } else {
    EXPECT_TRUE(r.isOk()) << r.error();
  }
  EXPECT_EQ(getUserVersion(db).value(), endVersion);
  EXPECT_EQ(tables(db), expectedTables);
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
    expectMigrated(*db, migrate(*db, c.target, c.scripts), c.error, c.endVersion, c.tables);
  }
  auto db = memoryDb();
  ASSERT_TRUE(migrate(*db, 2, good).isOk());
  EXPECT_THAT(column0(*db, "SELECT x FROM b;"), ElementsAre("a;b"));
}

TEST(SqliteMigrate, ScriptFileNames) {
  struct Case {
    const char* path;
    bool sql;
    const char* version;  // or the error
  };
  const Case cases[] = {
      {"dir/00001_init.up.sql", true, "1"},
      {"dir/10_y.UP.SQL", true, "10"},
      {"-3_neg.up.sql", true, "-3"},
      {"7.sql", true, "failed to parse file version: 7.sql"},
      {"12", false, "12"},
      {"dir/x_d.up.sql", true, "failed to parse file version: x_d.up.sql"},
      {"a_1/_b.up.sql", true, "failed to parse file version: _b.up.sql"},
      {"3_c.txt", false, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isSqlScript(c.path), c.sql);
    auto v = getMigrationScriptVersion(c.path);
    EXPECT_EQ(v.isOk() ? std::to_string(v.value()) : v.error(), c.version);
  }
  const std::vector<std::string> paths = {"d/3_c.up.sql",   "d/10_y.up.sql", "d/9_x.up.sql",
                                          "d/2_b.down.sql", "d/x_d.up.sql",  "d/1_a.UP.sql",
                                          "d/9_a.up.sql",   "d/4_e.txt"};
  EXPECT_THAT(filterMigrationScripts(paths, 1, 9, "up"),
              ElementsAre("d/3_c.up.sql", "d/9_x.up.sql", "d/9_a.up.sql"));
  EXPECT_THAT(filterMigrationScripts(paths, 0, 2, ""),
              ElementsAre("d/2_b.down.sql", "d/1_a.UP.sql"));
  EXPECT_THAT(sortMigrationScripts(paths),
              ElementsAre("d/1_a.UP.sql", "d/2_b.down.sql", "d/3_c.up.sql", "d/4_e.txt",
                          "d/9_a.up.sql", "d/9_x.up.sql", "d/10_y.up.sql", "d/x_d.up.sql"));
}

TEST(SqliteMigrate, BreaksScriptsWhereSqliteEndsAStatement) {
  struct Case {
    const char* content;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"", {}},
      {" ;\n; \t", {}},
      {"CREATE TABLE a(x); CREATE TABLE b(y)", {"CREATE TABLE a(x);", "CREATE TABLE b(y);"}},
      {"INSERT INTO b VALUES ('a;b');\n", {"INSERT INTO b VALUES ('a;b');"}},
      {"-- one; two\nSELECT 1;", {"-- one; two\nSELECT 1;"}},
      {"/* a; */ SELECT \"x;y\" FROM t;", {"/* a; */ SELECT \"x;y\" FROM t;"}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b; DELETE FROM c; END;\r\nSELECT 2;",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b; DELETE FROM c; END;",
        "SELECT 2;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(breakIntoStatements(c.content), c.statements);
  }
}

TEST(SqliteMigrate, ListsAndLoadsScriptsBelowADirectory) {
  TempDir dir;
  writeFile(dir.path() + "/1_a.up.sql", "CREATE TABLE a(x);");
  writeFile(dir.path() + "/sub/2_b.UP.SQL", "CREATE TABLE b(x);");
  writeFile(dir.path() + "/notes.txt", "");
  std::filesystem::create_symlink(dir.path() + "/1_a.up.sql", dir.path() + "/3_link.up.sql");
  std::filesystem::create_directory_symlink(dir.path() + "/sub", dir.path() + "/linked");
  LogCapture capture;
  auto listed = listSqlScripts(dir.path());
  ASSERT_TRUE(listed.isOk());
  auto paths = listed.value();
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre(dir.path() + "/1_a.up.sql", dir.path() + "/sub/2_b.UP.SQL"));
  auto lines = capture.json();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"invalid migration script\""));
  EXPECT_THAT(lines[0], HasSubstr("\"file\":\"" + dir.path() + "/notes.txt\""));

  EXPECT_TRUE(listSqlScripts(dir.path() + "/missing").value().empty());
  EXPECT_TRUE(listSqlScripts(dir.path() + "/notes.txt").value().empty());
  EXPECT_THAT(loadMigrationScripts(paths).value(),
              ElementsAre("CREATE TABLE a(x);", "CREATE TABLE b(x);"));
  EXPECT_EQ(loadMigrationScripts({dir.path() + "/gone.sql"}).error(),
            "failed to load script '" + dir.path() + "/gone.sql': No such file or directory");
}

// The directory form of the runner, on scripts written into a fresh directory.
TEST(SqliteMigrate, RunsTheScriptsOfADirectory) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files files;
    int64_t startVersion, target;
    const char* error;
    int64_t endVersion;
    std::vector<std::string> tables;
  };
  const Case cases[] = {
      {"only up scripts with a version",
       {{"1_a.up.sql", "CREATE TABLE a(x);"},
        {"2_b.down.sql", "CREATE TABLE b(x);"},
        {"3_c.txt", "CREATE TABLE c(x);"},
        {"x_d.up.sql", "CREATE TABLE d(x);"}},
       0,
       3,
       nullptr,
       3,
       {"a"}},
      // 10 after 9: the second script needs the first's table.
      {"numeric order",
       {{"10_y.up.sql", "ALTER TABLE t ADD COLUMN y;"}, {"9_x.up.sql", "CREATE TABLE t(x);"}},
       0,
       10,
       nullptr,
       10,
       {"t"}},
      {"a target below the version", {{"1_a.up.sql", "CREATE TABLE a(x);"}}, 5, 2, nullptr, 5, {}},
      {"a literal holding ;",
       {{"1_a.up.sql", "CREATE TABLE a(x); INSERT INTO a VALUES ('1;2');"}},
       0,
       1,
       nullptr,
       1,
       {"a"}},
      {"the third of five fails",
       {{"1_a.up.sql", "CREATE TABLE a(x);"},
        {"2_b.up.sql", "CREATE TABLE b(x);"},
        {"3_c.up.sql",
         "CREATE TABLE c(x); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (1);"},
        {"4_d.up.sql", "CREATE TABLE d(x);"},
        {"5_e.up.sql", "CREATE TABLE e(x);"}},
       0,
       5,
       "failed to execute migration statement",
       2,
       {"a", "b"}},
      {"no directory", {}, 0, 4, nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, sql] : c.files) writeFile(dir.path() + "/" + name, sql);
    auto db = memoryDb();
    ASSERT_TRUE(setUserVersion(*db, c.startVersion).isOk());
    LogCapture capture;
    auto r = migrate(*db, c.target, c.files.empty() ? dir.path() + "/none" : dir.path());
    expectMigrated(*db, r, c.error, c.endVersion, c.tables);
    if (std::string(c.name) == "a literal holding ;") {
      EXPECT_THAT(column0(*db, "SELECT x FROM a;"), ElementsAre("1;2"));
    }
    if (std::string(c.name) == "the third of five fails") {
      EXPECT_THAT(column0(*db, "SELECT count(*) FROM a;"), ElementsAre("0"));
    }
    if (std::string(c.name) == "only up scripts with a version") {
      bool logged = false;
      for (const auto& line : capture.json())
        logged |= line.find("\"msg\":\"invalid migration script\"") != std::string::npos &&
                  line.find("3_c.txt") != std::string::npos;
      EXPECT_TRUE(logged);
    }
  }
}

}  // namespace
}  // namespace ravo::testing
