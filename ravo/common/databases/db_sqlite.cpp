#include "ravo/common/databases/db_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("sqlite");

namespace {

std::string_view columnText(sqlite3_stmt* stmt, int col) {
  const auto* text = sqlite3_column_text(stmt, col);
  return text ? std::string_view(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
              : std::string_view();
}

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
  auto mode = columnText(raw, 0);
  if (mode != "wal" && mode != "memory") return err("Invalid pragma result: " + std::string(mode));
  if (stmt.step() != SQLITE_DONE) return err(std::string(sqlite3_errmsg(env)));
  return ok();
}

}  // namespace

// ---- connection ----

SqliteResult<Rc<SqliteDatabase>> SqliteDatabase::init(const std::string& path, bool readOnly) {
  if (path != ":memory:") {
    auto dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return err(std::string("sqlite: cannot create database directory"));
  }
  sqlite3* env = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &env, flags, nullptr);
  auto db = makeRc<SqliteDatabase>(env);  // closes a handle SQLite gave on failure too
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  auto wal = enableWal(env);
  if (wal.isErr()) return err(wal.error());
  return ok(std::move(db));
}

SqliteDatabase::~SqliteDatabase() {
  close();
}

void SqliteDatabase::close() {
  // The deferring form: a statement still prepared keeps the connection until it
  // is finalised, instead of the close failing and leaking it.
  if (env) sqlite3_close_v2(env);
  env = nullptr;
}

std::string sqliteErrorText(int code) {
  return sqlite3_errstr(code);
}

std::string sqliteLastError(const SqliteDatabase& db) {
  return db.env ? sqlite3_errmsg(db.env) : sqlite3_errstr(SQLITE_MISUSE);
}

// ---- one-shot queries ----

SqliteResult<bool> query(SqliteDatabase& db, std::string_view sql, const DataProc& onData) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.env, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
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
  auto r = query(db, sql, nullptr);
  if (r.isErr()) return err(r.error());
  return ok();
}

// ---- prepared statements ----

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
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

int SqliteStmt::bindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(handle_, index, value);
}

int SqliteStmt::step() {
  return sqlite3_step(handle_);
}

void SqliteStmt::reset() {
  sqlite3_reset(handle_);
}

void SqliteStmt::clearBindings() {
  sqlite3_clear_bindings(handle_);
}

SqliteResult<void> SqliteStmt::stepDone() {
  int rc = step();
  SqliteResult<void> out = ok();
  if (rc != SQLITE_DONE)
    out = err(sqliteErrorText(rc) + " " + sqlite3_errmsg(sqlite3_db_handle(handle_)));
  reset();
  clearBindings();
  return out;
}

SqliteResult<SqliteStmt> prepareStmt(SqliteDatabase& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.env, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  return ok(SqliteStmt(raw));
}

// ---- schema version ----

SqliteResult<int64_t> getUserVersion(SqliteDatabase& db) {
  int64_t version = 0;
  auto r = query(db, "PRAGMA user_version;",
                 [&](sqlite3_stmt* s) { version = sqlite3_column_int64(s, 0); });
  if (r.isErr()) return err(std::string("failed to get user_version"));
  return ok(version);
}

SqliteResult<void> setUserVersion(SqliteDatabase& db, int64_t version) {
  if (execute(db, "PRAGMA user_version=" + std::to_string(version) + ";").isErr())
    return err(std::string("failed to set user_version"));
  return ok();
}

// ---- migrations ----

namespace {

// Runs every statement of the script, one after the other, as SQLite's parser
// splits them (so a ";" inside a string or a trigger body splits nothing).
SqliteResult<void> runScript(SqliteDatabase& db, std::string_view sql) {
  const char* pos = sql.data();
  const char* end = sql.data() + sql.size();
  while (pos < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db.env, pos, static_cast<int>(end - pos), &raw, &tail);
    std::string_view text(pos, static_cast<size_t>((tail ? tail : end) - pos));
    pos = tail ? tail : end;
    if (rc != SQLITE_OK) {
      RAVO_ERROR("failed to execute migration statement", (statement, text),
                 (error, sqliteLastError(db)));
      return err(std::string("failed to execute migration statement"));
    }
    if (raw == nullptr) continue;  // blanks or a comment
    SqliteStmt stmt(raw);
    RAVO_DEBUG("executing migration statement", (statement, text));
    while ((rc = stmt.step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      RAVO_ERROR("failed to execute migration statement", (statement, text),
                 (error, sqliteErrorText(rc) + " " + sqliteLastError(db)));
      return err(std::string("failed to execute migration statement"));
    }
    RAVO_DEBUG("migration statement executed succesfully", (statement, text));
  }
  return ok();
}

SqliteResult<void> runInTransaction(SqliteDatabase& db, const MigrationScript& script) {
  if (auto begun = execute(db, "BEGIN;"); begun.isErr()) return begun;
  auto ran = runScript(db, script.sql);
  if (ran.isOk()) ran = setUserVersion(db, script.version);
  if (ran.isOk()) ran = execute(db, "COMMIT;");
  // A failed rollback leaves nothing to do: closing the connection rolls back.
  if (ran.isErr()) [[maybe_unused]]
    auto rolledBack = execute(db, "ROLLBACK;");
  return ran;
}

}  // namespace

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           std::span<const MigrationScript> scripts) {
  auto current = getUserVersion(db);
  if (current.isErr()) return err(current.error());
  int64_t userVersion = current.value();
  if (userVersion >= targetVersion) {
    RAVO_DEBUG("database schema is up to date", (userVersion, userVersion),
               (targetVersion, targetVersion));
    return ok();
  }
  RAVO_INFO("database schema is outdated", (userVersion, userVersion),
            (targetVersion, targetVersion));
  std::vector<const MigrationScript*> due;
  for (const auto& s : scripts)
    if (s.version > userVersion && s.version <= targetVersion) due.push_back(&s);
  if (due.empty()) {
    RAVO_DEBUG("no scripts to be run");
    return ok();
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto* a, const auto* b) { return a->version < b->version; });
  for (const auto* s : due) {
    auto ran = runInTransaction(db, *s);
    if (ran.isErr()) return ran;
    RAVO_DEBUG("database user_version updated", (userVersion, s->version), (script, s->name));
  }
  return ok();
}

}  // namespace ravo
