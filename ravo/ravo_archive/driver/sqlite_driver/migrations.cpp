/*
 * Brings the Message table of an archive database to a target schema version, judging the table by
 * its columns as well as by the recorded user_version. Both migrate overloads hand migrateWith a
 * runner, and differ in where that runner takes its scripts from. migrateWith first corrects a
 * version of 0 when it recognises the layout, lowers the target for a table with the legacy
 * columns, then moves aside what the scripts could not carry over, and runs them last. Data that
 * does not fit goes to a backup table and is not dropped. A failure ends the run with an error,
 * but steps already committed stay.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "foundation/quillspire/log.h"

namespace ravo::sqlite_archive {

RAVO_LOG_TOPICS("ravo archive migration");

namespace {

// Compared field by field, so a different declared type, null flag or key position makes two
// layouts unequal. pk is the column's place in the primary key counted from 1, and 0 outside it.
struct Column {
  std::string name;
  std::string type;
  int64_t notNull = 0;
  int64_t pk = 0;
  friend bool operator==(const Column&, const Column&) = default;
};

// The layout of version 10, as pragma_table_info reports it.
const std::vector<Column>& version10Columns() {
  // The order counts, since isSchemaVersion10Layout compares the whole vector. The two numbers are
  // notNull and pk: messageHash is the one key column, and payload and meta are the two that may
  // be NULL.
  static const std::vector<Column> columns = {
      {"messageHash", "BLOB", 1, 1}, {"pubsubTopic", "BLOB", 1, 0}, {"contentTopic", "BLOB", 1, 0},
      {"payload", "BLOB", 0, 0},     {"version", "INTEGER", 1, 0},  {"timestamp", "INTEGER", 1, 0},
      {"meta", "BLOB", 0, 0}};
  return columns;
}

SqliteResult<std::vector<Column>> messageColumns(SqliteDatabase& db) {
  std::vector<Column> columns;
  auto read =
      query(db,
            "SELECT name, type, \"notnull\", pk FROM pragma_table_info(\"Message\") ORDER "
            "BY cid;",
            [&](sqlite3_stmt* s) {
              columns.push_back({std::string(columnText(s, 0)), std::string(columnText(s, 1)),
                                 sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3)});
            });
  if (read.isErr()) return err(read.error());
  return ok(std::move(columns));
}

// With several rows the last one wins, and with none the value stays empty, so callers take an
// empty text to mean "not found".
SqliteResult<std::string> oneText(SqliteDatabase& db, const std::string& sql) {
  std::string value;
  auto read = query(db, sql, [&](sqlite3_stmt* s) { value = std::string(columnText(s, 0)); });
  if (read.isErr()) return err(read.error());
  return ok(std::move(value));
}

// "Message_backup_v<version>", with a number after it when that is taken.
SqliteResult<std::string> backupName(SqliteDatabase& db, int64_t userVersion) {
  std::string base = "Message_backup_v" + std::to_string(userVersion);
  std::string name = base;
  // For version 7 the names tried are Message_backup_v7, Message_backup_v7_2, Message_backup_v7_3
  // and so on. The lookup does not filter by type, so a name held by an index counts as taken too.
  for (int n = 2;; ++n) {
    auto taken = oneText(db, "SELECT name FROM sqlite_master WHERE name = '" + name + "';");
    if (taken.isErr()) return err(taken.error());
    if (taken.value().empty()) return ok(std::move(name));
    name = base + "_" + std::to_string(n);
  }
}

constexpr std::string_view kLegacyColumns[] = {"pubsubTopic", "contentTopic", "payload",
                                               "version",     "timestamp",    "id",
                                               "messageHash", "storedAt",     "meta"};

using Runner = std::function<SqliteResult<void>(SqliteDatabase&, int64_t)>;

// The runner is given the database and a target but no current version, so whatever is learnt
// about the version has to be recorded in the database before it is called.
SqliteResult<void> migrateWith(SqliteDatabase& db, int64_t targetVersion, const Runner& run) {
  RAVO_DEBUG("starting message store's sqlite database migration");
  auto userVersion = getUserVersion(db);
  if (userVersion.isErr()) return err(userVersion.error());
  int64_t version = userVersion.value();
  auto v7 = isSchemaVersion7(db);
  if (v7.isErr()) return err(v7.error());
  // A new file also has user_version 0, but without a Message table its key list is empty, so it
  // is not taken for version 7 and keeps its 0.
  if (version == 0 && v7.value()) {
    RAVO_INFO("We found user_version 0 but the database schema reflects the user_version 7");
    if (auto set = setUserVersion(db, 7); set.isErr()) return set;
    version = 7;
  }
  auto columns = messageColumnNames(db);
  if (columns.isErr())
    return err("failed to determine the current SchemaVersion: " + columns.error());
  // A table with the legacy archive's columns keeps them: this archive runs
  // on that layout, and the version-10 script would drop the digest and the
  // stored-at time the legacy store answers by, after which that store could
  // not start on the file again.
  int64_t target = targetVersion;
  // This can only lower the target: one at or below LegacyLayoutVersion is passed on as asked.
  if (missingLegacyColumns(columns.value()).empty() && targetVersion > LegacyLayoutVersion) {
    RAVO_INFO("keeping the legacy archive's layout", (userVersion, version),
              (schemaVersion, LegacyLayoutVersion));
    target = LegacyLayoutVersion;
  }
  // Skipped when the version was just corrected to 7. createTable makes exactly this layout and
  // records no version, so a table made by it alone is recognised here.
  if (version == 0) {
    auto v10 = isSchemaVersion10Layout(db);
    if (v10.isErr()) return err(v10.error());
    if (v10.value()) {
      RAVO_INFO("found the current layout without a recorded version",
                (userVersion, SchemaVersion));
      if (auto set = setUserVersion(db, SchemaVersion); set.isErr()) return set;
      version = SchemaVersion;
    }
  }
  // Without columns there is no table, and the scripts start from nothing.
  if (!columns.value().empty()) {
    // Names alone are compared here, not types or order: extra columns do no harm, while a single
    // missing one, messageHash for example, sends the whole table aside.
    bool complete = std::all_of(
        version10Columns().begin(), version10Columns().end(), [&](const Column& wanted) {
          return std::find(columns.value().begin(), columns.value().end(), wanted.name) !=
                 columns.value().end();
        });
    // Each script from 9 on rebuilds the table keyed by the hash.
    auto moved = complete ? (version < target && target >= LegacyLayoutVersion
                                 ? setAsideUncopyableRows(db, version)
                                 : SqliteResult<void>(ok()))
                          : setAsideMessageTable(db, version);
    if (moved.isErr()) return err("failed to execute migration scripts: " + moved.error());
  }
  // Has to come after the setting aside: by now Message is either gone or, where a rebuild is due,
  // free of rows that the new NOT NULL columns would refuse.
  if (auto ran = run(db, target); ran.isErr())
    return err("failed to execute migration scripts: " + ran.error());
  RAVO_DEBUG("finished message store's sqlite database migration");
  return ok();
}

}  // namespace

// Runs the statements as one unit, stopping at the first that fails. The caller must not have a
// transaction open, because SQLite refuses a BEGIN inside another; in that case nothing is rolled
// back here.
SqliteResult<void> inTransaction(SqliteDatabase& db, const std::vector<std::string>& statements) {
  if (auto begun = execute(db, "BEGIN;"); begun.isErr()) return begun;
  SqliteResult<void> done = ok();
  for (const auto& sql : statements)
    if (done = execute(db, sql); done.isErr()) break;
  if (done.isOk()) done = execute(db, "COMMIT;");
  // Reached after a failed COMMIT too, which can leave the transaction open. The rollback's own
  // result is dropped so that the caller sees the error that caused it.
  if (done.isErr()) [[maybe_unused]]
    auto rolledBack = execute(db, "ROLLBACK;");
  return done;
}

// An empty result means that all the legacy columns are there, which is how migrateWith tests for
// that layout. Names without id and meta give "id, meta".
std::string missingLegacyColumns(const std::vector<std::string>& names) {
  std::string missing;
  for (std::string_view wanted : kLegacyColumns)
    if (std::find(names.begin(), names.end(), wanted) == names.end())
      missing += (missing.empty() ? "" : ", ") + std::string(wanted);
  return missing;
}

// The version is used for the backup's name alone. The statements are collected first and run
// together, so a failure leaves the table under its old name with its indexes.
SqliteResult<void> setAsideMessageTable(SqliteDatabase& db, int64_t userVersion) {
  auto name = backupName(db, userVersion);
  if (name.isErr()) return err(name.error());
  RAVO_INFO("setting aside a message table of an unknown layout", (table, name.value()));
  std::vector<std::string> statements = {"ALTER TABLE Message RENAME TO \"" + name.value() + "\";"};
  // The renamed table keeps its indexes; one named as the scripts name theirs
  // would keep the new table from getting its own.
  for (std::string_view index : {"i_ts", "i_query"}) {
    auto owner = oneText(db, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" +
                                 std::string(index) + "';");
    if (owner.isErr()) return err(owner.error());
    // The lookup runs before the rename, so the owner is still called Message. An index of the
    // same name on another table is left alone.
    if (owner.value() == "Message") statements.push_back("DROP INDEX " + std::string(index) + ";");
  }
  return inTransaction(db, statements);
}

SqliteResult<void> setAsideUncopyableRows(SqliteDatabase& db, int64_t userVersion) {
  // These are the NOT NULL columns of version 10. The hash is tested as well, since SQLite lets a
  // primary key column of an ordinary table hold NULL unless it is declared otherwise.
  static constexpr std::string_view kUncopyable =
      " WHERE messageHash IS NULL OR pubsubTopic IS NULL OR contentTopic IS NULL OR version IS "
      "NULL OR timestamp IS NULL";
  auto found = queryInt64(db, "SELECT count(*) FROM Message" + std::string(kUncopyable) + ";");
  if (found.isErr()) return err(found.error());
  // Returning here avoids leaving an empty backup table behind.
  if (found.value() == 0) return ok();
  auto name = backupName(db, userVersion);
  if (name.isErr()) return err(name.error());
  RAVO_INFO("setting aside message rows the current layout cannot hold", (table, name.value()),
            (rows, found.value()));
  // Copy and delete share one condition and one transaction, so a row is never lost between them
  // nor kept in both. The copy has the values but no key or indexes.
  return inTransaction(db, {"CREATE TABLE \"" + name.value() + "\" AS SELECT * FROM Message" +
                                std::string(kUncopyable) + ";",
                            "DELETE FROM Message" + std::string(kUncopyable) + ";"});
}

SqliteResult<std::vector<std::string>> messageColumnNames(SqliteDatabase& db) {
  auto columns = messageColumns(db);
  if (columns.isErr()) return err(columns.error());
  std::vector<std::string> names;
  for (const auto& c : columns.value()) names.push_back(c.name);
  return ok(std::move(names));
}

SqliteResult<bool> isSchemaVersion7(SqliteDatabase& db) {
  std::vector<std::string> names;
  auto read = query(db, "SELECT l.name FROM pragma_table_info(\"Message\") as l WHERE l.pk != 0;",
                    [&](sqlite3_stmt* s) { names.emplace_back(columnText(s, 0)); });
  if (read.isErr()) return err("failed to determine the current SchemaVersion: " + read.error());
  // The list must match exactly: a key with a column more or fewer, or in another order, is not
  // version 7.
  static const std::vector<std::string> kVersion7Key = {"pubsubTopic", "id", "storedAt"};
  if (names == kVersion7Key) return ok(true);
  RAVO_INFO("Not considered schema version 7");
  return ok(false);
}

SqliteResult<bool> isSchemaVersion10Layout(SqliteDatabase& db) {
  auto columns = messageColumns(db);
  if (columns.isErr())
    return err("failed to determine the current SchemaVersion: " + columns.error());
  if (columns.value() != version10Columns()) return ok(false);
  auto withoutRowid =
      oneText(db, "SELECT wr FROM pragma_table_list(\"Message\") WHERE schema = 'main';");
  if (withoutRowid.isErr())
    return err("failed to determine the current SchemaVersion: " + withoutRowid.error());
  return ok(withoutRowid.value() == "1");
}

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion) {
  return migrateWith(db, targetVersion, [](SqliteDatabase& d, int64_t target) {
    return ravo::migrate(d, target, messageStoreMigrationScripts());
  });
}

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           const std::string& scriptsDir) {
  // Capturing scriptsDir by reference is enough, because migrateWith calls the runner before it
  // returns and does not keep it.
  return migrateWith(db, targetVersion, [&](SqliteDatabase& d, int64_t target) {
    return ravo::migrate(d, target, scriptsDir);
  });
}

}  // namespace ravo::sqlite_archive
