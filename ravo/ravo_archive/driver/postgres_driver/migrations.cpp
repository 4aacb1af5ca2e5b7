/*
 * Brings a database from its stored schema version to the target by running the scripts between
 * the two, cut into single statements. The version is read without the lock first, to return early
 * when there is nothing to do, and again under it, because another node may have finished
 * meanwhile. Scripts run on the connection that holds the lock, and the first failure stops the
 * run with the earlier scripts kept. `migrate` tells lock failures from script failures by their
 * text alone.
 */
#include "ravo/ravo_archive/driver/postgres_driver/migrations.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "migrations/message_store_postgres/pg_migration_manager.h"

namespace ravo::postgres_archive {

RAVO_LOG_TOPICS("ravo archive migration");

namespace {

bool isBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Must match the error text of `withAdvisoryLock` exactly: with any other wording `migrate` would
// return the error at once instead of waiting.
constexpr std::string_view kLockHeld = "another ravo instance is currently executing a migration";

}  // namespace

// The lines "-- add", "ALTER TABLE t" and "ADD c INT;" come out as one statement with line breaks
// between them, since only the third holds a ";".
std::vector<std::string> breakIntoStatements(std::string_view script) {
  std::vector<std::string> out;
  std::string statement, block;
  bool inBlock = false;
  size_t pos = 0;
  // `pos` moves one past each line break, so a last line without one leaves it at size + 1 and
  // ends the loop. A script that ends in a line break gives one more, empty line, which is skipped
  // as blank.
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    if (isBlankLine(line)) continue;
    // Tested before the ";" rule, because the body of a block has semicolons of its own that must
    // not cut it.
    if (inBlock) {
      if (line.find("END $$") != std::string_view::npos) {
        block += line;
        out.push_back(std::move(block));
        // A moved-from string has no specified content, so it is cleared before it is used again.
        block.clear();
        inBlock = false;
        continue;
      }
      block += line;
      block += '\n';
      continue;
    }
    if (line.find("DO $$") != std::string_view::npos) {
      block += line;
      block += '\n';
      inBlock = true;
      continue;
    }
    if (line.find(';') != std::string_view::npos) {
      statement += line;
      out.push_back(std::move(statement));
      statement.clear();
    } else {
      statement += line;
      statement += '\n';
    }
  }
  return out;
}

namespace {

// One script as one transaction on the connection that holds the lock.
PgAsyncPool::QueryFuture runScript(Rc<DbConnWrapper> conn, std::vector<std::string> statements) {
  std::string begin = "BEGIN", commit = "COMMIT", rollback = "ROLLBACK";
  auto began = co_await pgSessionQuery(conn, begin);
  if (began.isErr()) {
    RAVO_ERROR("failed to execute migration statement", (statement, begin), (error, began.error()));
    co_return err(std::string("failed to execute migration statement"));
  }
  for (const auto& statement : statements) {
    RAVO_DEBUG("executing migration statement", (statement, statement));
    auto r = co_await pgSessionQuery(conn, statement);
    if (r.isErr()) {
      RAVO_ERROR("failed to execute migration statement", (statement, statement),
                 (error, r.error()));
      auto undone = co_await pgSessionQuery(conn, rollback);
      // With the rollback failed, the session may still be inside the transaction, and the flag
      // records that on the connection.
      if (undone.isErr()) conn->broken = true;
      co_return err(std::string("failed to execute migration statement"));
    }
    RAVO_DEBUG("migration statement executed succesfully", (statement, statement));
  }
  auto committed = co_await pgSessionQuery(conn, commit);
  if (committed.isErr()) {
    RAVO_ERROR("failed to execute migration statement", (statement, commit),
               (error, committed.error()));
    co_return err(std::string("failed to execute migration statement"));
  }
  co_return ok();
}

}  // namespace

ArchiveFuture<void> migrate(Rc<PostgresDriver> driver, int64_t targetVersion) {
  RAVO_DEBUG("starting message store's postgres database migration");
  auto current = co_await driver->getCurrentVersion();
  if (current.isErr())
    co_return err("migrate error could not retrieve current version: " + current.error());
  if (current.value() == targetVersion) {
    RAVO_DEBUG("database schema is up to date", (currentVersion, current.value()),
               (targetVersion, targetVersion));
    co_return ok();
  }
  RAVO_INFO("database schema is outdated", (currentVersion, current.value()),
            (targetVersion, targetVersion));
  // Asked before the lock is sought, so that a missing script is reported without any waiting. The
  // list is not kept, as the stored version can still change.
  if (auto scripts = getMigrationScripts(current.value(), targetVersion); scripts.isErr())
    co_return err("migrate error: " + scripts.error());

  // Another node may be migrating: wait for it, then look again.
  Result<void, std::string> locked = err(std::string());
  // Left only by returning. Attempts 0 to 59 each pause a second when the lock is held and attempt
  // 60 gives up, so there are at most 61 tries.
  for (int attempt = 0;; ++attempt) {
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame,
    // so it is a named local that outlives the await below.
    PgSection underLock = [driver, targetVersion](Rc<DbConnWrapper> conn) -> PgAsyncPool::QueryFuture {
      auto again = co_await driver->getCurrentVersion();
      if (again.isErr())
        co_return err("migrate error could not retrieve current version: " + again.error());
      if (again.value() == targetVersion) {
        RAVO_DEBUG("database schema is up to date", (currentVersion, again.value()),
                   (targetVersion, targetVersion));
        co_return ok();
      }
      // Worked out from the version just read: if it was 6 before the lock and another node has
      // since reached 7, only the scripts from 7 on are run.
      auto scripts = getMigrationScripts(again.value(), targetVersion);
      if (scripts.isErr()) co_return err("migrate error: " + scripts.error());
      for (auto script : scripts.value()) {
        auto done = co_await runScript(conn, breakIntoStatements(script));
        if (done.isErr()) co_return done;
      }
      RAVO_DEBUG("finished message store's postgres database migration");
      co_return ok();
    };
    auto tried = co_await driver->withAdvisoryLock(MigrationLockId, underLock);
    if (tried.isOk()) co_return ok();
    const std::string& e = tried.error();
    if (e == kLockHeld && attempt < MigrationLockWaitSeconds) {
      co_await driver->pause(seconds(1));
      continue;
    }
    if (e == kLockHeld || e.rfind("error acquiring a lock: ", 0) == 0 ||
        e.rfind("could not get a connection: ", 0) == 0) {
      RAVO_ERROR("failed to acquire lock", (error, e));
      co_return err(std::string("failed to lock the db"));
    }
    // The scripts may already be committed at this point; a later run would then find the target
    // version and return early.
    if (e.rfind("error releasing a lock: ", 0) == 0 || e == "could not release advisory lock") {
      RAVO_ERROR("failed to release lock", (error, e));
      co_return err(std::string("failed to unlock the db."));
    }
    // What the section itself reported, such as a failed statement, goes to the caller unchanged.
    co_return err(e);
  }
}

}  // namespace ravo::postgres_archive
