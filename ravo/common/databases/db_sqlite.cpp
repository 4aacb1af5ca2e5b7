/*
 * Opens SQLite connections, runs SQL on them and moves a database from one schema version to
 * another. One-shot calls go through `query`, which prepares, steps and finalises a statement
 * within the call; statements meant for repeated use come from `prepareStmt` and live in a
 * `SqliteStmt`. What the calls share is the connection's `env`, which turns null on close and is
 * checked before `query` or `prepareStmt` touches SQLite, and the clock that the two time-limit
 * callbacks keep. A migration reads `user_version`, asks a selector for the scripts that are due
 * and runs them one transaction at a time; the two `migrate` forms differ only in that selector.
 */
#include "ravo/common/databases/db_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/blanks.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/databases/statement_limit.h"

namespace ravo {

RAVO_LOG_TOPICS("sqlite");

std::string_view columnText(sqlite3_stmt* stmt, int col) {
  // The text is fetched before its length, because `sqlite3_column_bytes` then counts the bytes of
  // the UTF-8 form just produced. The view points into SQLite's own buffer and dies at the
  // statement's next step, reset or finalise, so a caller that keeps the text must copy it.
  const auto* text = sqlite3_column_text(stmt, col);
  return text ? std::string_view(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
              : std::string_view();
}

ByteView columnBlob(sqlite3_stmt* stmt, int col) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
  // SQLite answers a null pointer for a zero-length blob as well as for NULL, so both read as an
  // empty view; `sqlite3_column_type` would be needed to tell them apart.
  if (data == nullptr) return {};
  return ByteView(data, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

namespace {

// Reads the one answer of "PRAGMA journal_mode = WAL;".
SqliteResult<void> enableWal(sqlite3* env) {
  static constexpr std::string_view kPragma = "PRAGMA journal_mode = WAL;";
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(env, kPragma.data(), static_cast<int>(kPragma.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  SqliteStmt stmt(raw);
  rc = stmt.step();
  if (rc != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_TEXT)
    return err(std::string(sqlite3_errmsg(env)));
  // `mode` views the statement's current row, so it has to be compared and copied before the
  // second step below.
  auto mode = columnText(raw, 0);
  // An in-memory database cannot use a WAL and answers "memory", which is accepted. SQLite reports
  // a refused change by naming the mode that stays in force, not by an error code, so the text
  // must be checked: "delete" here would fail the opening.
  if (mode != "wal" && mode != "memory") return err("Invalid pragma result: " + std::string(mode));
  if (stmt.step() != SQLITE_DONE) return err(std::string(sqlite3_errmsg(env)));
  return ok();
}

}  // namespace

// ---- connection ----

SqliteResult<Rc<SqliteDatabase>> SqliteDatabase::init(const std::string& path, bool readOnly) {
  const bool uri = path.starts_with("file:");
  if (path != ":memory:" && !uri) {
    auto dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has no parent: "data/node.db" creates "data", while "node.db" skips the
    // call and leaves `ec` clear. A directory that already exists is no error.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return err(std::string("sqlite: cannot create database directory"));
  }
  sqlite3* env = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Without this flag SQLite may take the whole "file:...?mode=memory" text as a plain file name.
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &env, flags, nullptr);
  auto db = makeRc<SqliteDatabase>(env);  // closes a handle SQLite gave on failure too
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  auto wal = enableWal(env);
  if (wal.isErr()) return err(wal.error());
  // In WAL mode NORMAL loses no commit to a killed process, only to a power cut
  // or a system crash; FULL would sync the WAL on the loop at every insert.
  if (auto sync = execute(*db, "PRAGMA synchronous = NORMAL;"); sync.isErr())
    return err(sync.error());
  return ok(std::move(db));
}

SqliteDatabase::~SqliteDatabase() {
  close();
}

void SqliteDatabase::close() {
  // The deferring form: a statement still prepared keeps the connection until it
  // is finalised, instead of the close failing and leaking it.
  if (env) sqlite3_close_v2(env);
  // The null marks the connection as closed for `query`, `prepareStmt`, `limitStatementTime` and
  // `sqliteLastError`, and lets the destructor call `close` again after an explicit one.
  env = nullptr;
}

std::string sharedMemoryPath() {
  // Every connection of the process that opens this name joins the database,
  // a host's own "file:...?mode=memory" URL too: a count alone (0 for a
  // process's first node) is a name a host can hit by chance, and its
  // migration would then rework the node's tables under it. 128 random bits
  // drawn once per process leave nothing to hit; the count keeps each call's
  // database apart.
  static const std::string token = [] {
    std::random_device random;
    std::string hex;
    for (int i = 0; i < 4; ++i) {
      // Eight hex digits and the terminating NUL. The zero padding keeps each word at full width,
      // so four words give 32 digits, or 128 bits.
      char word[9];
      std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
      hex += word;
    }
    return hex;
  }();
  static std::atomic<uint64_t> next{0};
  // `fetch_add` answers the count before the addition, so the first call's name ends in "-0" and
  // the next in "-1", also when threads call at once. The "file:" prefix makes `init` treat the
  // path as a URI, and "cache=shared" is what lets a second connection join the database.
  return "file:ravo-memory-" + token + "-" + std::to_string(next.fetch_add(1)) +
         "?mode=memory&cache=shared";
}

std::string sqliteErrorText(int code) {
  return sqlite3_errstr(code);
}

std::string sqliteLastError(const SqliteDatabase& db) {
  // Unlike `sqliteErrorText`, this reads the connection's state, which a later SQLite call may
  // replace, so it has to be asked right after the failure. A closed connection has no message and
  // gets the text for misuse.
  return db.env ? sqlite3_errmsg(db.env) : sqlite3_errstr(SQLITE_MISUSE);
}

// ---- statement time limit ----

namespace {
// Virtual-machine instructions between two looks at the clock: a few
// microseconds of work, so the look costs nothing and the bound is kept closely.
constexpr int kProgressPeriod = 1000;
}  // namespace

// Two SQLite hooks work together here: the trace hook notes when a statement starts, and the
// progress hook compares the clock with that moment while it runs. A limit of zero or below
// removes both, and a new call replaces the earlier pair. The call does nothing on a closed
// connection.
void SqliteDatabase::limitStatementTime(Duration limit) {
  if (!env) return;
  statementLimit_ = limit;
  timedOut_ = false;
  const bool on = limit > ZeroDuration;
  sqlite3_trace_v2(env, on ? SQLITE_TRACE_STMT : 0, on ? &onStatementStart : nullptr, this);
  sqlite3_progress_handler(env, on ? kProgressPeriod : 0, on ? &onProgress : nullptr, this);
}

int SqliteDatabase::onStatementStart(unsigned, void* self, void* stmt, void* sql) {
  // A trigger's statements are reported with a comment, inside their statement.
  const char* text = static_cast<const char*>(sql);
  // Trigger statements run under the same `stmt` as the statement that fired them, which the busy
  // check below passes over. If they restarted the clock, a long statement firing a trigger for
  // each row might never reach its limit.
  if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
  auto* db = static_cast<SqliteDatabase*>(self);
  // A statement started while another one is still stepping extends that one's
  // run: the loop is held from the first start until both end.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db->env, nullptr); s; s = sqlite3_next_stmt(db->env, s))
    if (s != stmt && sqlite3_stmt_busy(s)) return 0;
  // Reached only when no other statement is under way. With a limit of 5 s, if A starts at 0 s and
  // B at 3 s while A is still unfinished, `started_` stays at 0 s and whichever is stepping once 5
  // s have passed is ended. A statement left neither finished nor reset counts as busy and holds
  // the old start.
  db->started_ = now();
  db->timedOut_ = false;
  return 0;
}

int SqliteDatabase::onProgress(void* self) {
  auto* db = static_cast<SqliteDatabase*>(self);
  // A run of exactly the limit may go on; only a longer one is stopped.
  if (now() - db->started_ <= db->statementLimit_) return 0;
  db->timedOut_ = true;
  // A nonzero answer makes SQLite end the step with `SQLITE_INTERRUPT`. The flag is set first, so
  // that `sqliteStepErrorText` can recognise this cause.
  return 1;
}

std::string sqliteStepErrorText(const SqliteDatabase& db, int code) {
  // The code alone is not enough, since `sqlite3_interrupt` yields the same one; `timedOut_` tells
  // the two apart.
  if (code == SQLITE_INTERRUPT && db.statementTimedOut())
    return statementEndedText(db.statementTimeLimit());
  return sqliteErrorText(code);
}

// ---- one-shot queries ----

namespace {
constexpr std::string_view kClosed = "database is closed";
}  // namespace

SqliteResult<bool> query(SqliteDatabase& db, std::string_view sql, const DataProc& onData) {
  if (!db.env) return err(std::string(kClosed));
  sqlite3_stmt* raw = nullptr;
  // The byte count is passed, so `sql` may be a view into a larger text without a NUL at its end.
  // The null last argument drops the tail: of "A; B" only A runs, which is why migration scripts
  // are split before they get here.
  int rc = sqlite3_prepare_v2(db.env, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  if (raw == nullptr) return ok(false);  // blanks and comments
  // From here on the wrapper owns the handle and finalises it on every way out, including an
  // exception that the catch below does not take.
  SqliteStmt stmt(raw);
  bool gotRows = false;
  for (;;) {
    rc = stmt.step();
    if (rc == SQLITE_DONE) return ok(gotRows);
    if (rc != SQLITE_ROW) return err(sqliteErrorText(rc));
    gotRows = true;
    try {
      if (onData) onData(raw);
    } catch (const CatchableError& e) {
      RAVO_ERROR("exception in query", (query, sql), (error, e.msg()));
      stmt.reset();
      stmt.clearBindings();
      return err(std::string());
    }
  }
}

SqliteResult<void> execute(SqliteDatabase& db, std::string_view sql) {
  // The null pointer becomes an empty `DataProc`, which `query` tests before calling. Rows are
  // still stepped through to the end, so a statement that answers with rows runs completely.
  auto r = query(db, sql, nullptr);
  if (r.isErr()) return err(r.error());
  return ok();
}

SqliteResult<int64_t> queryInt64(SqliteDatabase& db, std::string_view sql) {
  int64_t value = 0;
  // Each row overwrites the value. SQLite converts NULL to 0, so a NULL answer looks the same as
  // no row at all.
  auto r = query(db, sql, [&](sqlite3_stmt* s) { value = sqlite3_column_int64(s, 0); });
  if (r.isErr()) return err(r.error());
  return ok(value);
}

// ---- prepared statements ----

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
  // Moving a statement onto itself would otherwise finalise the handle and then keep it. In a real
  // move the old handle is finalised and `other` is left null, so its destructor does nothing.
  if (this != &other) {
    if (handle_) sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SqliteStmt::~SqliteStmt() {
  if (handle_) sqlite3_finalize(handle_);
}

int SqliteStmt::bindBlob(int index, ByteView value) {
  // An empty span may carry a dangling pointer; SQLite stores a null pointer as NULL.
  const void* data = value.empty() ? nullptr : value.data();
  return sqlite3_bind_blob(handle_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

int SqliteStmt::bindBlob(int index, NotNullBlob value) {
  // The `ByteView` overload would bind NULL for empty bytes, which a NOT NULL column refuses; a
  // zero-length zeroblob is a value and is accepted.
  if (value.bytes.empty()) return sqlite3_bind_zeroblob(handle_, index, 0);
  return bindBlob(index, value.bytes);
}

int SqliteStmt::bindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(handle_, index, value);
}

int SqliteStmt::step() {
  return sqlite3_step(handle_);
}

void SqliteStmt::reset() {
  // `sqlite3_reset` reports the last step's failure again, which the caller already has from
  // `step`, so its result is dropped. Bindings survive a reset, hence the separate
  // `clearBindings`.
  sqlite3_reset(handle_);
}

void SqliteStmt::clearBindings() {
  sqlite3_clear_bindings(handle_);
}

SqliteResult<void> SqliteStmt::stepDone() {
  // A row counts as a failure here too, since `exec` is meant for statements that return nothing.
  // The error text is built before the reset, because later calls may replace the connection's
  // message.
  int rc = step();
  SqliteResult<void> out = ok();
  if (rc != SQLITE_DONE)
    out = err(sqliteErrorText(rc) + " " + sqlite3_errmsg(sqlite3_db_handle(handle_)));
  // Without the reset, a statement that stopped on a row would stay busy: it would keep its read
  // transaction open and stop `onStatementStart` from restarting the clock for later statements.
  reset();
  clearBindings();
  return out;
}

SqliteResult<SqliteStmt> prepareStmt(SqliteDatabase& db, std::string_view sql) {
  if (!db.env) return err(std::string(kClosed));
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.env, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  // A text of blanks and comments prepares without error to a null handle, so success can carry an
  // empty statement; `handle()` shows it.
  return ok(SqliteStmt(raw));
}

// ---- statistics, upkeep and the schema version ----

namespace {

// `queryInt64`, its failure replaced by a fixed text.
SqliteResult<int64_t> readInt(SqliteDatabase& db, std::string_view sql, std::string_view failure) {
  auto value = queryInt64(db, sql);
  if (value.isErr()) return err(std::string(failure));
  return value;
}

}  // namespace

SqliteResult<int64_t> getPageCount(SqliteDatabase& db) {
  return readInt(db, "PRAGMA page_count;", "failed to get page_count");
}

SqliteResult<int64_t> getPageSize(SqliteDatabase& db) {
  return readInt(db, "PRAGMA page_size;", "failed to get page_size");
}

SqliteResult<int64_t> getFreelistCount(SqliteDatabase& db) {
  return readInt(db, "PRAGMA freelist_count;", "failed to get freelist_count");
}

SqliteResult<int64_t> getDatabaseSize(SqliteDatabase& db) {
  auto pageSize = getPageSize(db);
  if (pageSize.isErr()) return pageSize;
  // `queryInt64` gives 0 when no row came, and a real page size is never 0, so this turns a
  // missing answer into a failure instead of a size of 0.
  if (pageSize.value() == 0) return err(std::string("failed to get page size "));
  auto pages = getPageCount(db);
  if (pages.isErr()) return pages;
  // For example, 4,096 bytes × 250 pages gives 1,024,000 bytes, free pages included.
  return ok(pageSize.value() * pages.value());
}

SqliteResult<int64_t> getDatabaseSizeInUse(SqliteDatabase& db) {
  auto stats = gatherSqlitePageStats(db);
  if (stats.isErr()) return err(stats.error());
  const auto& s = stats.value();
  // Pages freed by deletes stay in the file on the freelist until reused or vacuumed. With 250
  // pages of 4,096 bytes, 50 of them free, this gives 200 × 4,096 = 819,200 bytes.
  return ok((s.pageCount - s.freelistCount) * s.pageSize);
}

SqliteResult<SqlitePageStats> gatherSqlitePageStats(SqliteDatabase& db) {
  SqlitePageStats stats;
  auto pageSize = getPageSize(db);
  if (pageSize.isErr()) return err(pageSize.error());
  stats.pageSize = pageSize.value();
  auto pages = getPageCount(db);
  if (pages.isErr()) return err(pages.error());
  stats.pageCount = pages.value();
  auto free = getFreelistCount(db);
  if (free.isErr()) return err(free.error());
  stats.freelistCount = free.value();
  return ok(stats);
}

SqliteResult<void> vacuum(SqliteDatabase& db) {
  // SQLite refuses VACUUM inside an open transaction or while another statement of the connection
  // is running. The cause is not part of the answer.
  if (execute(db, "VACUUM;").isErr()) return err(std::string("vacuum failed"));
  return ok();
}

SqliteResult<void> performSqliteVacuum(SqliteDatabase& db) {
  RAVO_DEBUG("starting sqlite database vacuuming");
  if (auto done = vacuum(db); done.isErr()) return err("failed to execute vacuum: " + done.error());
  RAVO_DEBUG("finished sqlite database vacuuming");
  return ok();
}

SqliteResult<int64_t> getUserVersion(SqliteDatabase& db) {
  return readInt(db, "PRAGMA user_version;", "failed to get user_version");
}

SqliteResult<void> setUserVersion(SqliteDatabase& db, int64_t version) {
  if (execute(db, "PRAGMA user_version=" + std::to_string(version) + ";").isErr())
    return err(std::string("failed to set user_version"));
  return ok();
}

// ---- migrations ----

namespace {

std::string_view strip(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII letters change, whatever the locale, and other bytes, such as those of UTF-8 names,
// pass through as they are.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One script in a transaction of its own, which also records its version: a
// failing statement rolls back the whole script, and a killed process leaves
// the script there whole or not at all.
SqliteResult<void> runInTransaction(SqliteDatabase& db, const MigrationScript& script) {
  // SQLite does not nest BEGIN, so the caller must not have a transaction open, and a script must
  // not contain its own BEGIN or COMMIT.
  if (auto begun = execute(db, "BEGIN;"); begun.isErr()) return begun;
  SqliteResult<void> ran = ok();
  for (const auto& statement : breakIntoStatements(script.sql)) {
    RAVO_DEBUG("executing migration statement", (statement, statement));
    auto done = execute(db, statement);
    if (done.isErr()) {
      // The connection's message is read here, before the ROLLBACK below can replace it.
      RAVO_ERROR("failed to execute migration statement", (statement, statement),
                 (error, done.error() + " " + sqliteLastError(db)));
      ran = err(std::string("failed to execute migration statement"));
      break;
    }
    RAVO_DEBUG("migration statement executed succesfully", (statement, statement));
  }
  // `user_version` is part of the database file and rolls back with everything else, so it is set
  // before the COMMIT. Set afterwards, a process killed in between would leave the script applied
  // but due again.
  if (ran.isOk()) ran = setUserVersion(db, script.version);
  if (ran.isOk()) ran = execute(db, "COMMIT;");
  // A failed rollback leaves nothing to do: closing the connection rolls back.
  if (ran.isErr()) [[maybe_unused]]
    auto rolledBack = execute(db, "ROLLBACK;");
  return ran;
}

// The scripts to run from a `user_version`, in running order.
using ScriptSelector = std::function<SqliteResult<std::vector<MigrationScript>>(int64_t)>;

SqliteResult<void> runMigration(SqliteDatabase& db, int64_t targetVersion,
                                const ScriptSelector& select) {
  auto current = getUserVersion(db);
  if (current.isErr()) return err(current.error());
  int64_t userVersion = current.value();
  if (userVersion == targetVersion) {
    RAVO_DEBUG("database schema is up to date", (userVersion, userVersion),
               (targetVersion, targetVersion));
    return ok();
  }
  RAVO_INFO("database schema is outdated", (userVersion, userVersion),
            (targetVersion, targetVersion));
  // The selector is asked only when the versions differ, so the directory form does not touch the
  // file system for a database that is up to date. A database above its target also gets here,
  // finds nothing in range and returns below.
  auto due = select(userVersion);
  if (due.isErr()) return err(due.error());
  if (due.value().empty()) {
    RAVO_DEBUG("no scripts to be run");
    return ok();
  }
  for (const auto& script : due.value()) {
    if (auto ran = runInTransaction(db, script); ran.isErr()) return ran;
  }
  // The last script may have a lower version than the target. From version 3 to target 8 with
  // scripts 2, 4, 7 and 9, scripts 4 and 7 run and leave 7, and this line makes it 8.
  if (auto set = setUserVersion(db, targetVersion); set.isErr()) return set;
  RAVO_DEBUG("database user_version updated", (userVersion, targetVersion));
  return ok();
}

bool runsBefore(const MigrationScript& a, const MigrationScript& b) {
  return a.version != b.version ? a.version < b.version : a.name < b.name;
}

}  // namespace

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           std::span<const MigrationScript> scripts) {
  return runMigration(db, targetVersion, [&](int64_t userVersion) {
    std::vector<MigrationScript> due;
    for (const auto& s : scripts)
      if (s.version > userVersion && s.version <= targetVersion) due.push_back(s);
    // The caller may pass scripts in any order. Those with equal version and name keep the order
    // in which they were given.
    std::stable_sort(due.begin(), due.end(), runsBefore);
    return SqliteResult<std::vector<MigrationScript>>(ok(std::move(due)));
  });
}

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           const std::string& scriptsDir) {
  // Both vectors live outside the lambda, so the paths and texts that the scripts are built from
  // still exist when `runMigration` executes them after the selector has returned.
  std::vector<std::string> paths, contents;
  return runMigration(
      db, targetVersion, [&](int64_t userVersion) -> SqliteResult<std::vector<MigrationScript>> {
        auto listed = listSqlScripts(scriptsDir);
        if (listed.isErr()) return err(listed.error());
        paths = sortMigrationScripts(
            filterMigrationScripts(listed.value(), userVersion, targetVersion, "up"));
        // Every due file is read before the first script runs, so an unreadable one fails the
        // migration with the database still unchanged.
        auto loaded = loadMigrationScripts(paths);
        if (loaded.isErr()) return err(loaded.error());
        contents = std::move(loaded.value());
        // `contents` follows the order of `paths`, so one index serves both. The version is taken
        // without a check because `filterMigrationScripts` has dropped each path whose version
        // does not parse.
        std::vector<MigrationScript> due;
        for (size_t i = 0; i < paths.size(); ++i)
          due.push_back({getMigrationScriptVersion(paths[i]).value(), paths[i], contents[i]});
        return ok(std::move(due));
      });
}

bool isSqlScript(std::string_view path) {
  return endsWith(lowered(path), ".sql");
}

SqliteResult<std::vector<std::string>> listSqlScripts(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> scripts;
  std::error_code ec;
  // `symlink_status` does not follow links, so a `dir` that is itself a symbolic link lists
  // nothing, just as a missing one does.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return ok(std::move(scripts));
  fs::recursive_directory_iterator it(dir, ec), end;
  // Incrementing with `ec` reports a failed walk through the code instead of an exception; the
  // loop then stops and the check after it returns the failure, not a partial list.
  for (; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    // Skipping a directory only keeps it off the list; the iterator still descends into it.
    if (fs::is_symlink(status) || fs::is_directory(status)) continue;
    // The path is rebuilt on `dir` as the caller spelled it: for "m", a file in its sub-directory
    // "a" becomes "m/a/7_x.up.sql".
    std::string path = dir + "/" + fs::relative(it->path(), dir, ec).string();
    if (ec) break;
    if (isSqlScript(path))
      scripts.push_back(std::move(path));
    else
      RAVO_DEBUG("invalid migration script", (file, path));
  }
  if (ec) return err("failed to list migration scripts: " + ec.message());
  return ok(std::move(scripts));
}

SqliteResult<int64_t> getMigrationScriptVersion(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // From "m/0010_add.up.sql" the name is "0010_add.up.sql" and the digits are "0010", giving
  // version 10. Without a "_" the whole name is tried, so "12.sql" fails at its dot.
  std::string_view digits = name.substr(0, name.find('_'));
  int64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // `from_chars` stops at the first character that does not fit and still reports success, so the
  // end is compared too: "12a_x.sql" would otherwise pass as 12. A number too large for 64 bits
  // fails through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return err("failed to parse file version: " + std::string(name));
  return ok(version);
}

std::vector<std::string> filterMigrationScripts(const std::vector<std::string>& paths,
                                                int64_t lowVersion, int64_t highVersion,
                                                std::string_view direction) {
  std::vector<std::string> kept;
  // For "up" the suffix is ".up.sql", so "7_x.down.sql" is left out. Both sides are lowered, which
  // makes the match ignore ASCII case.
  std::string suffix = "." + lowered(direction) + ".sql";
  for (const auto& path : paths) {
    if (!isSqlScript(path)) continue;
    if (!direction.empty() && !endsWith(lowered(path), suffix)) continue;
    auto version = getMigrationScriptVersion(path);
    if (version.isErr()) continue;
    // The lower bound is excluded because that version is already applied: from 3 to 8, version 3
    // is dropped and 8 is kept.
    if (lowVersion < version.value() && version.value() <= highVersion) kept.push_back(path);
  }
  return kept;
}

std::vector<std::string> sortMigrationScripts(std::vector<std::string> paths) {
  // Numeric order: with the path texts' order, a version 10 would run before 9.
  auto key = [](const std::string& p) {
    auto v = getMigrationScriptVersion(p);
    // `INT64_MAX` puts paths without a version at the end, where the path text orders them. The
    // view refers to the string being compared and is used only within that comparison.
    return std::make_pair(v.isOk() ? v.value() : INT64_MAX, std::string_view(p));
  };
  std::stable_sort(paths.begin(), paths.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return paths;
}

SqliteResult<std::vector<std::string>> loadMigrationScripts(const std::vector<std::string>& paths) {
  std::vector<std::string> contents;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An empty file makes this insertion set the fail bit on `text`, not on `in`, so it loads as
    // an empty script and not as a failure.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      std::error_code ec(errno, std::generic_category());
      return err("failed to load script '" + path + "': " + ec.message());
    }
    contents.push_back(std::move(text).str());
  }
  return ok(std::move(contents));
}

std::vector<std::string> breakIntoStatements(std::string_view content) {
  std::vector<std::string> statements;
  std::string pending;
  auto flush = [&](bool addSemicolon) {
    // `piece` is a view into `pending`, so it must be copied into `statements` before the clear.
    auto piece = strip(pending);
    // A bare ";" is an empty statement.
    if (!piece.empty() && piece != ";")
      statements.push_back(std::string(piece) + (addSemicolon ? ";" : ""));
    pending.clear();
  };
  // `pending` keeps growing until SQLite finds it complete. In "CREATE TRIGGER ... BEGIN DELETE
  // ...; END;" the first ";" leaves the trigger open, so the text is held until the one after END.
  for (char c : content) {
    pending.push_back(c);
    // SQLite's own tokenizer decides whether this ";" ends a statement.
    if (c == ';' && sqlite3_complete(pending.c_str())) flush(false);
  }
  // What remains has no ending ";" of its own and gets one. A closing comment such as "-- done"
  // becomes "-- done;", which `query` prepares to nothing and answers without error.
  flush(true);
  return statements;
}

}  // namespace ravo
