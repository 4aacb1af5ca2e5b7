// The one place where the node talks to SQLite: an open connection
// (`SqliteDatabase`), one-shot SQL texts with a row callback (`query`), statements
// prepared once and run many times (`SqliteStmt`), the page statistics and
// vacuum, the schema version (`user_version`) and the migration runner, over
// scripts compiled into the library (the node's form) or read from a directory
// (the form of tests and tools). The peer storage, the message archive and the
// other node databases build on it.
//
// Durability: every database runs in write-ahead-log mode with `synchronous =
// NORMAL`. A commit is in the WAL file once its statement has returned, so a
// killed process (SIGKILL, crash, abort) loses nothing that was reported done:
// the next open replays the WAL, and the one write in flight is there whole or
// not at all. A power cut or an operating-system crash keeps the file
// consistent but may lose the commits since the WAL was last synced (at a
// checkpoint); that is the price of not waiting for the disk on the loop at
// every insert (FULL syncs each commit and roughly halves the insert rate).
// Each migration script runs in one transaction.
//
// Fallible operations answer a `Result` whose error is a text: SQLite's text for
// the result code, sometimes followed by the connection's last message, or the
// operation's own fixed text. Nothing here raises, except what a row callback
// raises, which `query` turns into a failure. Log records carry the topic "sqlite".
//
// Every call runs to completion on the calling thread (long ones, VACUUM and
// migrations, stall it, unless the connection's time limit ends them); a
// connection and its statements belong to one thread at a time (the node's loop,
// or an archive's reader or writer thread: db_sqlite_offloop.h) and are never locked. A `SqliteStmt` must not outlive the database it was prepared
// on: owners declare the statement after the database, so it goes first.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravent/timer.h"
#include "foundation/bytes.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/common/databases/migration_script.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravo {

template <class T>
using SqliteResult = Result<T, std::string>;

// An open SQLite connection, owned by this object and closed with it.
class SqliteDatabase : public RcObject {
 public:
  // Opens (creating it and its directory when needed) the database at `path`,
  // ":memory:" for a private in-memory one, in write-ahead-log mode with
  // `synchronous = NORMAL`. A path that starts with "file:" is an SQLite URI
  // (`sharedMemoryPath` below), whose directory is not created.
  // "sqlite: cannot create database directory", SQLite's text for the failure,
  // or "Invalid pragma result: " and the journal mode SQLite answered.
  static SqliteResult<Rc<SqliteDatabase>> init(const std::string& path, bool readOnly = false);

  explicit SqliteDatabase(sqlite3* env) : env(env) {}
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Closes the connection; later queries on it fail with "database is closed".
  // Statements still prepared keep it open until they are finalised; once the
  // last is gone SQLite checkpoints the WAL and removes the -wal and -shm files.
  // A second close does nothing.
  void close();

  // Ends any statement of this connection that runs longer than `limit`: its
  // step fails with SQLite's interrupt code, which `sqliteStepErrorText` turns
  // into a text that says so. Time runs from a statement's first step, and
  // statements that run at once (one started while another has not finished)
  // share the first one's start; SQLite asks every 1,000 virtual-machine
  // instructions, so a statement shorter than that always finishes. A limit
  // of zero (the default) lifts the bound.
  void limitStatementTime(Duration limit);
  Duration statementTimeLimit() const { return statementLimit_; }
  // Whether the limit ended the statement that failed last.
  bool statementTimedOut() const { return timedOut_; }

  // Null once closed.
  sqlite3* env = nullptr;

 private:
  static int onStatementStart(unsigned event, void* self, void* stmt, void* sql);
  static int onProgress(void* self);

  Duration statementLimit_ = ZeroDuration;
  // When the statements running now began.
  Moment started_;
  bool timedOut_ = false;
};

// A path under which connections of this process open one in-memory database
// together (SQLite's shared cache), a new one at each call, named with a random
// part that no other opener can guess: the database lives while one of its
// connections is open. Two owners that would each keep a connection to one
// file keep one to this instead, each on the same thread as the other
// (shared-cache connections lock tables, not files: a statement of one left
// stepping would hold the other's writes off). Any thread.
std::string sharedMemoryPath();

// SQLite's English text for a result code ("constraint failed", ...).
std::string sqliteErrorText(int code);
// The connection's last error message.
std::string sqliteLastError(const SqliteDatabase& db);
// `sqliteErrorText` of a failed step's code, or for a statement that the time
// limit ended, "statement ended after running longer than " and the limit ("1s").
std::string sqliteStepErrorText(const SqliteDatabase& db, int code);

// Column `col` of the current row: its text, or its bytes (empty for NULL).
std::string_view columnText(sqlite3_stmt* stmt, int col);
ByteView columnBlob(sqlite3_stmt* stmt, int col);

// Called once per result row with the statement positioned on it; it reads the
// columns it needs. A recoverable error raised here aborts the query.
using DataProc = std::function<void(sqlite3_stmt*)>;

// Runs the first statement of an SQL text, every row through `onData`: true when a row was
// delivered. A callback that raises is logged ("exception in query") and fails the query with an
// empty text; any other failure is SQLite's text for its code ("database is closed" after
// `close`). A text of blanks and comments only runs nothing.
SqliteResult<bool> query(SqliteDatabase& db, std::string_view sql, const DataProc& onData);
// The same for a text whose rows, if any, are not read.
SqliteResult<void> execute(SqliteDatabase& db, std::string_view sql);
// Column 0 of the answer as an integer (of its last row; 0 without a row).
SqliteResult<int64_t> queryInt64(SqliteDatabase& db, std::string_view sql);

// A byte value to bind as a blob even when empty: a zero-length blob, not NULL.
struct NotNullBlob {
  ByteView bytes;
};

// A prepared statement. Finalised when destroyed; move-only.
class SqliteStmt {
 public:
  SqliteStmt() = default;
  explicit SqliteStmt(sqlite3_stmt* handle) : handle_(handle) {}
  SqliteStmt(SqliteStmt&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  sqlite3_stmt* handle() const { return handle_; }

  // Parameters count from 1. The bytes are copied; an empty value binds NULL.
  // The answer is SQLite's result code (0 on success).
  int bindBlob(int index, ByteView value);
  int bindBlob(int index, NotNullBlob value);
  int bindInt64(int index, int64_t value);
  // One step: SQLite's result code (100 a row, 101 done).
  int step();
  void reset();
  void clearBindings();

  // Binds the values to parameters 1, 2, ... (byte sequences as blobs, integers
  // as 64-bit integers), steps once and expects no row. A failing bind gives
  // SQLite's text for its code, without stepping; a step other than done gives
  // that text, a blank and the connection's last message. The statement is
  // reset and its bindings cleared after the step, whatever its result.
  template <class... Values>
  SqliteResult<void> exec(const Values&... values) {
    int index = 0;
    int rc = 0;
    ((rc == 0 ? (rc = bindOne(++index, values)) : rc), ...);
    if (rc != 0) {
      clearBindings();
      return err(sqliteErrorText(rc));
    }
    return stepDone();
  }

 private:
  int bindOne(int index, ByteView value) { return bindBlob(index, value); }
  int bindOne(int index, const Bytes& value) { return bindBlob(index, value); }
  int bindOne(int index, NotNullBlob value) { return bindBlob(index, value); }
  int bindOne(int index, int64_t value) { return bindInt64(index, value); }
  SqliteResult<void> stepDone();

  sqlite3_stmt* handle_ = nullptr;
};

// SQLite's text for the code when the text does not prepare.
SqliteResult<SqliteStmt> prepareStmt(SqliteDatabase& db, std::string_view sql);

// ---- statistics and upkeep ----

// "PRAGMA page_count" / "page_size" / "freelist_count" (0 when no row comes):
// "failed to get page_count", "failed to get page_size", "failed to get freelist_count".
SqliteResult<int64_t> getPageCount(SqliteDatabase& db);
SqliteResult<int64_t> getPageSize(SqliteDatabase& db);
SqliteResult<int64_t> getFreelistCount(SqliteDatabase& db);
// The file's size, page size × page count: "failed to get page size " for a page
// size of 0, else the inner text.
SqliteResult<int64_t> getDatabaseSize(SqliteDatabase& db);
// The bytes that hold data, (page count − freelist count) × page size: unlike
// the file's size, it shrinks when rows are deleted.
SqliteResult<int64_t> getDatabaseSizeInUse(SqliteDatabase& db);

struct SqlitePageStats {
  int64_t pageSize = 0;
  int64_t pageCount = 0;
  int64_t freelistCount = 0;
};
// The three statistics; the first failing one's text.
SqliteResult<SqlitePageStats> gatherSqlitePageStats(SqliteDatabase& db);

// "VACUUM;": "vacuum failed".
SqliteResult<void> vacuum(SqliteDatabase& db);
// `vacuum` between two Debug records: "failed to execute vacuum: vacuum failed".
SqliteResult<void> performSqliteVacuum(SqliteDatabase& db);

// "PRAGMA user_version": "failed to get user_version" / "failed to set user_version".
SqliteResult<int64_t> getUserVersion(SqliteDatabase& db);
SqliteResult<void> setUserVersion(SqliteDatabase& db, int64_t version);

// ---- migrations ----

// Brings the database from its `user_version` up to `targetVersion` with the
// scripts above the one and not above the other, in increasing version order
// (ties by name). Each script runs in a transaction of its own that also sets
// `user_version` to the script's version, its statements split by SQLite's own
// parser, so a failing script leaves the previous version and nothing of
// itself: "failed to execute migration statement" (the cause is logged). When
// every script ran, `user_version` is the target. A database at the target, or
// with no script to run (a target below its version included), is left as it is.
SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           std::span<const MigrationScript> scripts);

// The same over the "<version>_<description>.up.sql" files found below a
// directory, read when it runs: the runner's texts, and those of listing and
// loading below. Tests and tools use this form; the node runs compiled-in scripts.
SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           const std::string& scriptsDir);

// The directory form's steps, each usable on its own.
// True when the path, in lower case, ends with ".sql".
bool isSqlScript(std::string_view path);
// The scripts below `dir`, sub-directories included, in the file system's
// order; other files are skipped with a Debug record "invalid migration
// script", symbolic links are neither followed nor listed, and a missing
// directory lists nothing. "failed to list migration scripts: " and the
// system's text when the walk fails.
SqliteResult<std::vector<std::string>> listSqlScripts(const std::string& dir);
// The signed decimal number before the first "_" of the file name (the whole
// name without one): "failed to parse file version: " and the file name.
SqliteResult<int64_t> getMigrationScriptVersion(std::string_view path);
// The scripts, in their order, whose version can be read and lies in
// (`lowVersion`, `highVersion`], and whose name ends in ".<direction>.sql"
// (any, for an empty direction).
std::vector<std::string> filterMigrationScripts(const std::vector<std::string>& paths,
                                                int64_t lowVersion, int64_t highVersion,
                                                std::string_view direction);
// By version, then by path text; paths without a version last.
std::vector<std::string> sortMigrationScripts(std::vector<std::string> paths);
// Each file's whole content, in order: "failed to load script '<path>': " and
// the system's text.
SqliteResult<std::vector<std::string>> loadMigrationScripts(const std::vector<std::string>& paths);
// The statements of a script, as SQLite's parser ends them (a ";" inside a
// literal, a comment or a trigger body ends nothing), stripped of surrounding
// white space, each ending in ";"; pieces of white space only are dropped.
std::vector<std::string> breakIntoStatements(std::string_view content);

}  // namespace ravo
