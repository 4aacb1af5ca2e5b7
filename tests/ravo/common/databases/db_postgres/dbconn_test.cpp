#include "ravo/common/databases/db_postgres/dbconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/metrics_exposition.h"
#include "foundation/quillspire/log_test_support.h"
#include "pg_support.h"
#include "ravo/common/databases/db_postgres/pgasyncpool.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RequestIdGuard, RefusesForbiddenCharactersAndRiskyPatterns) {
  struct Case {
    std::string id;
    bool secure;
  };
  const Case cases[] = {
      {"", true},
      {"abc-DEF-123", true},
      {"a-b", true},
      {"a--b", false},
      {"with_underscore", false},
      {"x OR y", false},
      {"x oR y", false},
      {"xory", true},
      {"a and b", false},
      {"u union s", false},
      {"q select r", false},
      {"insert x", false},
      {"Delete x", false},
      {"UPDATE x", false},
      {"drop x", false},
      {"exec x", false},
      {"a*/b", false},
      {std::string("a\0b", 3), false},
      {"a\"b", false},
      {"a#b", false},
      {"a%b", false},
      {"a'b", false},
      {"a;b", false},
      {"a\\b", false},
      {"a/b", false},
      {"question?mark", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isSecureString(c.id), c.secure);
  }
  EXPECT_TRUE(containsRiskyPatterns("/*"));
  EXPECT_TRUE(containsRiskyPatterns(" SeLeCt "));
  EXPECT_FALSE(containsRiskyPatterns("select"));
}

TEST(QueryMetricLabel, TakesTheFirstFragmentInTableOrder) {
  struct Case {
    std::string query, label;
  };
  const Case cases[] = {
      {"  WITH min_timestamp AS (SELECT 1) contentTopic IN (?)", "messages_lookup"},
      {"SELECT x FROM messages  WHERE contentTopic IN (?,?)", "content_topic"},
      {"SELECT messageHash FROM messages ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "get_all_msg_hash"},
      {"  SELECT EXISTS (\n    SELECT FROM pg_tables", "check_version_table_exists"},
      {"DROP TABLE messages_1_2", "drop_partition_table"},
      {"    SELECT pg_try_advisory_lock(841886)\n    ", "try_advisory_lock"},
      {"ANALYZE messages", "analyze_messages"},
      {"SELECT messageHash FROM messages WHERE (timestamp, messageHash) < (?,?) AND pubsubTopic = ? "
       "AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "msg_hash_with_cursor"},
      {"DELETE FROM messages_lookup WHERE timestamp < 5", "delete_from_msgs_lookup"},
      {"ALTER TABLE messages DETACH PARTITION p CONCURRENTLY;", "detach_partition"},
      {"SELECT pg_size_pretty(pg_total_relation_size(C.oid)) AS", "get_partition_size"},
      {"SELECT child.relname       AS partition_name", "get_partitions_list"},
      {"SELECT messageHash FROM messages WHERE pubsubTopic = ? AND timestamp >= ? AND timestamp <= "
       "? ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "msg_hash_no_ctopic"},
      {"SELECT COUNT(1) FROM messages", "count_msgs"},
      {"SELECT version();", "select_version"},
      {"SELECT pg_database_size(current_database())", "get_database_size"},
      {"    SELECT pg_advisory_unlock(1)", "advisory_unlock"},
      {"select version()", "unknown_query_metric"},
      {"", "unknown_query_metric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(convertQueryToMetricLabel(c.query), c.label);
  }
}

TEST(ArgumentTexts, QuoteFormatAndNumber) {
  EXPECT_EQ(dbQuote("it's"), "'it''s'");
  EXPECT_EQ(dbQuote(std::string("a\0b", 3)), "'a\\0b'");
  EXPECT_EQ(dbQuote(""), "''");
  EXPECT_EQ(dbFormat("SELECT ? WHERE x = ?", {"it's", "x"}), "SELECT 'it''s' WHERE x = 'x'");
  // Arguments left over are ignored; a "?" inside a literal counts.
  EXPECT_EQ(dbFormat("SELECT ?", {"it's", "x"}), "SELECT 'it''s'");
  EXPECT_EQ(dbFormat("SELECT '?'", {"a"}), "SELECT ''a''");
  const std::string tooMany =
      "The number of \"?\" given exceeds the number of parameters present in the query.";
  try {
    dbFormat("SELECT ?, ?", {"one"});
    ADD_FAILURE() << "no DbError";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), tooMany);
  }
  auto n = numberQuestionMarks("a ? b ? c", 3);
  ASSERT_TRUE(n.isOk());
  EXPECT_EQ(n.value().text, "a $1 b $2 c");
  EXPECT_EQ(n.value().marks, 2u);
  EXPECT_EQ(numberQuestionMarks("? ?", 1).error(), tooMany);
  EXPECT_EQ(numberQuestionMarks("no marks", 0).value().text, "no marks");
  EXPECT_EQ(pgTextArray({}), "{}");
  EXPECT_EQ(pgTextArray({"a", "b\"c", "d\\e", "", "x,y}"}), "{\"a\",\"b\\\"c\",\"d\\\\e\",\"\",\"x,y}\"}");
}

// The value of a sample line of the exposition, or 0.
double sampleValue(const std::string& series) {
  std::istringstream in(toText(defaultRegistry()));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return 0;
}

struct OnServer {
  PgCluster& pg = sharedPg();
  std::string db = pg.running() ? pg.createDatabase() : "";
  Rc<PgAsyncPool> pool = pg.running() ? PgAsyncPool::init(pg.url(db), 4).value() : nullptr;
};

// One query's first value, or its error.
std::string one(PgAsyncPool& pool, std::string query, std::vector<std::string> args = {}) {
  std::string got;
  auto r = waitFor(pool.pgQuery(std::move(query), std::move(args), [&](const PGresult* res) {
    got = pgValue(res, 0, 0);
  }));
  return r.isErr() ? "error: " + r.error() : got;
}

TEST(DbConn, ValuesRoundTripAsParametersWhateverTheStringSettings) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  ASSERT_EQ(f.pg.psql(f.db, "CREATE TABLE t (v text); INSERT INTO t VALUES ('kept');").status, 0);
  const std::vector<std::string> values = {"it's",   "a\\'b", "?", "$1", "x'); DROP TABLE t;--",
                                           std::string(10 * 1024, 'k') + "'\\"};
  for (const char* setting : {"off", "on"}) {
    SCOPED_TRACE(setting);
    ASSERT_EQ(f.pg.psql("postgres", std::string("ALTER DATABASE ") + f.db +
                                        " SET standard_conforming_strings = " + setting)
                  .status,
              0);
    ASSERT_TRUE(waitFor(f.pool->resetConnPool()).isOk());
    EXPECT_EQ(one(*f.pool, "SHOW standard_conforming_strings"), setting);
    for (const auto& v : values) {
      SCOPED_TRACE(v.substr(0, 40));
      EXPECT_EQ(one(*f.pool, "SELECT ?::text", {v}), v);
      EXPECT_EQ(one(*f.pool, "SELECT count(*) FROM t WHERE v <> ?", {v}), "1");
      std::string got;
      auto r = waitFor(f.pool->runStmt(
          "echo", "SELECT $1::text", {v}, paramLengthsOf({v}), {0},
          [&](const PGresult* res) { got = pgValue(res, 0, 0); }));
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(got, v);
    }
  }
  EXPECT_EQ(f.pg.psql(f.db, "SELECT v FROM t").output, "kept\n");
}

TEST(DbConn, ServerErrorsAreCutAt81Bytes) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  const std::string prefix =
      "error in asyncpool query: error in dbConnQuery calling waitQueryToFinish: error in query: ";
  EXPECT_EQ(one(*f.pool, "SELECT 1/0"), "error: " + prefix + "ERROR:  division by zero\n");
  std::string longMessage = "ERROR:  " + std::string(200, 'x');
  EXPECT_EQ(one(*f.pool, "DO $$ BEGIN RAISE EXCEPTION '%', repeat('x', 200); END $$"),
            "error: " + prefix + longMessage.substr(0, 81));
  // The connection serves the next query.
  EXPECT_EQ(one(*f.pool, "SELECT 7"), "7");
  EXPECT_EQ(f.pool->connectionsOpened(), 1u);
  EXPECT_EQ(one(*f.pool, "SELECT ?, ?", {"one"}),
            "error: error in asyncpool query: error in dbConnQuery calling sendQuery: exception "
            "formatting the query: The number of \"?\" given exceeds the number of parameters "
            "present in the query.");
  EXPECT_EQ(one(*f.pool, "SELECT ?::text", {std::string("a\0b", 3)}),
            "error: error in asyncpool query: error in dbConnQuery calling sendQuery: exception "
            "formatting the query: a parameter holds a NUL byte");
  EXPECT_EQ(f.pool->connectionsOpened(), 1u);
}

TEST(DbConn, PreparedStatementsCountAndLogAsTheirNamesSay) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto run = [&](std::string name, std::string text, std::vector<std::string> values,
                 std::vector<int32_t> lengths, std::vector<int32_t> formats) {
    auto r = waitFor(f.pool->runStmt(name, text, values, lengths, formats));
    return r.isErr() ? r.error() : std::string("ok");
  };
  const std::string counted = "query_count_total{query=\"SelectTwo\"}";
  double before = sampleValue(counted);
  EXPECT_EQ(run("SelectTwo", "SELECT $1::int + $2::int", {"1", "2"}, {1, 1}, {0}),
            "error in runStmt: error in dbConnQueryPrepared calling sendQuery: lengths "
            "discrepancies in sendQueryPrepared: 2 2 1");
  EXPECT_EQ(sampleValue(counted), before);
  EXPECT_EQ(run("SelectTwo", "SELECT $1::int + $2::int", {"1", "2"}, {1, 1}, {0, 0}), "ok");
  EXPECT_EQ(sampleValue(counted), before + 1);
  EXPECT_EQ(run("SelectTwo", "SELECT $1::int + $2::int", {"1", "x"}, {1, 1}, {0, 0}),
            "error in runStmt: error in dbConnQueryPrepared calling waitQueryToFinish: error in "
            "query: " +
                std::string("ERROR:  invalid input syntax for type integer: \"x\"\nCONTEXT:  "
                            "unnamed portal parameter $2 = '...'\n")
                    .substr(0, 81));
  EXPECT_EQ(sampleValue(counted), before + 1);
  EXPECT_EQ(run("AnInsERTion", "SELECT $1::int", {"5"}, {1}, {0}), "ok");
  EXPECT_EQ(sampleValue("query_count_total{query=\"AnInsERTion\"}"), 1);
  EXPECT_EQ(run("NoMark", "SELECT 1", {"5"}, {1}, {0}),
            "failed prepare in runStmt: parameter substitution expects \"$1\"");
  EXPECT_EQ(run("Broken", "SELEC $1", {"5"}, {1}, {0}).substr(0, 55),
            "failed prepare in runStmt: ERROR:  syntax error at or n");
  int preparedRecords = 0, insertRecords = 0;
  for (const auto& line : capture.text()) {
    if (line.find("dbConnQueryPrepared") == std::string::npos) continue;
    if (line.find("SelectTwo") != std::string::npos) ++preparedRecords;
    if (line.find("AnInsERTion") != std::string::npos) ++insertRecords;
  }
  EXPECT_GE(preparedRecords, 1);
  EXPECT_EQ(insertRecords, 0);
  // Both phases of the last successful statement are in the gauge.
  std::string exposition = toText(defaultRegistry());
  EXPECT_THAT(exposition, HasSubstr("query_time_secs{query=\"SelectTwo\",phase=\"sendToDBQuery\"}"));
  EXPECT_THAT(exposition, HasSubstr("query_time_secs{query=\"SelectTwo\",phase=\"waitFinish\"}"));
  EXPECT_THAT(exposition, HasSubstr("# HELP query_time_secs query time measured in nanoseconds"));
  EXPECT_THAT(exposition,
              HasSubstr("# HELP query_count number of times a query is being performed"));
}

TEST(DbConn, PrepareRefusesATextWithoutItsFirstParameterBeforeAnyContact) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  Rc<DbConnWrapper> conn;
  ASSERT_TRUE(waitFor(f.pool->withConnection([&conn](Rc<DbConnWrapper> c) {
                conn = c;
                return Future<Result<void, std::string>, CancelOnly>::completedWith(ok());
              })).isOk());
  auto refused = conn->prepare("NoMark", "SELECT 1", 2);
  // Answered inside the call: nothing went to the server.
  ASSERT_TRUE(refused.finished());
  EXPECT_EQ(refused.value().error(), "parameter substitution expects \"$1\"");
  EXPECT_FALSE(conn->containsPreparedStmt("NoMark"));
  // With no parameters announced, any text goes to the server.
  auto sent = conn->prepare("NoParams", "SELECT 1", 0);
  EXPECT_FALSE(sent.finished());
  EXPECT_TRUE(waitFor(sent).isOk());
  EXPECT_TRUE(conn->containsPreparedStmt("NoParams"));
}

TEST(DbConn, PasswordsAreOnlyPasswordsAndAppearInNoText) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  const std::string password = "p w'\"=x\\y sslmode=disable";
  const std::string wrong = "n0t-the-Passw0rd";
  // Roles belong to the whole server, not to the test's database: the role is
  // named after the database, so that the test repeated on one server (with
  // --gtest_repeat, or run again while the server is up) meets no role of an
  // earlier run.
  const std::string role = "odd_" + f.db;
  const std::string create =
      "CREATE ROLE " + role + " LOGIN PASSWORD 'p w''\"=x\\y sslmode=disable'";
  ASSERT_EQ(f.pg.psql(f.db, create).status, 0);
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  std::vector<std::string> texts;
  {
    auto pool = PgAsyncPool::init(f.pg.url(f.db, role, password), 2).value();
    EXPECT_EQ(one(*pool, "SELECT current_user"), role);
    // The blanks and the "sslmode" inside the password set nothing.
    EXPECT_EQ(one(*pool, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "f");
    ASSERT_TRUE(waitFor(pool->close()).isOk());
  }
  auto bad = PgAsyncPool::init(f.pg.url(f.db, role, wrong), 2).value();
  std::string refused = one(*bad, "SELECT 1");
  texts.push_back(refused);
  EXPECT_THAT(refused,
              HasSubstr("error: connRes.isErr in query: error creating DbConnWrapper: failed to "
                        "establish a new connection: exception opening new connection: "));
  EXPECT_THAT(refused, HasSubstr("password authentication failed for user \"" + role + "\""));
  auto unparsed = PgAsyncPool::init("postgres://" + role + ":" + wrong + "@127.0.0.1/" + f.db, 2);
  ASSERT_TRUE(unparsed.isErr());
  texts.push_back(unparsed.error());
  EXPECT_EQ(unparsed.error(),
            "could not properly parse dbUrl: postgres://" + role + ":***@127.0.0.1/" + f.db);
  for (const auto& line : capture.text()) texts.push_back(line);
  for (const auto& line : capture.json()) texts.push_back(line);
  for (const auto& t : texts) {
    EXPECT_THAT(t, Not(HasSubstr("p w'"))) << t;
    EXPECT_THAT(t, Not(HasSubstr("x\\y sslmode"))) << t;
    EXPECT_THAT(t, Not(HasSubstr(wrong))) << t;
  }
  EXPECT_EQ(f.pg.psql(f.db, "DROP ROLE " + role).status, 0);
}

TEST(PgLibrary, AnUnloadableLibraryIsAnErrorTextAndTheProcessLives) {
  pg_testing::setLibraryNames({"libravo_no_such_pq.so"});
  auto pool = PgAsyncPool::init("postgres://u:p@127.0.0.1:5432/db", 2);
  pg_testing::setLibraryNames({});
  ASSERT_TRUE(pool.isErr());
  EXPECT_EQ(pool.error(),
            "could not load libpq: libravo_no_such_pq.so: cannot open shared object file: No such "
            "file or directory");
  EXPECT_TRUE(PgAsyncPool::init("postgres://u:p@127.0.0.1:5432/db", 2).isOk());
}

}  // namespace
}  // namespace ravo::testing
