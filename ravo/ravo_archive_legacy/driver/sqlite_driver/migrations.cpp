#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"

#include <sqlite3.h>

#include <string>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_archive_legacy/common.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive migration");

namespace {

constexpr const char* kDigestFunction = "ravo_legacy_digest";

ByteView valueBytes(sqlite3_value* v) {
  const void* data = sqlite3_value_blob(v);
  const int size = sqlite3_value_bytes(v);
  if (!data || size <= 0) return {};
  return ByteView(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
}

void digestOfRow(sqlite3_context* ctx, int, sqlite3_value** args) {
  const MessageDigest digest = computeDigest(valueBytes(args[0]), valueBytes(args[1]));
  sqlite3_result_blob(ctx, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

// The message archive's table rebuilt in this layout at this version, in one
// transaction: every row with its digest, and its timestamp as the stored-at
// time, as the message archive writes its rows on this layout.
SqliteResult<void> takeTheArchivesLayout(SqliteDatabase& db) {
  if (int rc = sqlite3_create_function_v2(db.env, kDigestFunction, 2,
                                          SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                          digestOfRow, nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    return err(sqliteErrorText(rc));
  const std::string table(sqlite::DbTable);
  // The old table's indexes go with it, before the new ones take their names.
  auto done = sqlite_archive::inTransaction(
      db, {"ALTER TABLE " + table + " RENAME TO Message_before_legacy;",
           sqlite::createTableQuery(table),
           "INSERT INTO " + table +
               " (pubsubTopic, contentTopic, payload, version, timestamp, id, messageHash, "
               "storedAt, meta) SELECT pubsubTopic, contentTopic, payload, version, timestamp, " +
               kDigestFunction +
               "(contentTopic, payload), messageHash, timestamp, meta FROM "
               "Message_before_legacy;",
           "DROP TABLE Message_before_legacy;", sqlite::createOldestMessageTimestampIndexQuery(table),
           sqlite::createHistoryQueryIndexQuery(table),
           "PRAGMA user_version = " + std::to_string(SchemaVersion) + ";"});
  sqlite3_create_function_v2(db.env, kDigestFunction, 2, SQLITE_UTF8, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  return done;
}

}  // namespace

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion) {
  RAVO_DEBUG("starting message store's sqlite database migration");
  auto userVersion = getUserVersion(db);
  if (userVersion.isErr()) return err(userVersion.error());
  int64_t version = userVersion.value();
  auto v7 = sqlite_archive::isSchemaVersion7(db);
  if (v7.isErr()) return err(v7.error());
  if (version == 0 && v7.value()) {
    RAVO_INFO("We found user_version 0 but the database schema reflects the user_version 7");
    if (auto set = setUserVersion(db, 7); set.isErr()) return set;
    version = 7;
  }
  // A file the message archive made alone: the legacy store takes its rows
  // rather than refusing to start (and the message archive runs on this
  // layout). A later version than that archive's is left to the build that
  // made it.
  auto theArchives = sqlite_archive::isSchemaVersion10Layout(db);
  if (theArchives.isErr()) return err(theArchives.error());
  if (theArchives.value() && version <= sqlite_archive::SchemaVersion &&
      targetVersion >= SchemaVersion) {
    RAVO_INFO("bringing the message archive's layout to the legacy one", (userVersion, version),
              (schemaVersion, SchemaVersion));
    if (auto taken = takeTheArchivesLayout(db); taken.isErr())
      return err("failed to execute migration scripts: " + taken.error());
    version = SchemaVersion;
  }
  auto names = sqlite_archive::messageColumnNames(db);
  if (names.isErr()) return err("failed to determine the current SchemaVersion: " + names.error());
  if (!names.value().empty() && version < SchemaVersion && targetVersion >= SchemaVersion) {
    auto moved = sqlite_archive::missingLegacyColumns(names.value()).empty()
                     ? sqlite_archive::setAsideUncopyableRows(db, version)
                     : sqlite_archive::setAsideMessageTable(db, version);
    if (moved.isErr()) return err("failed to execute migration scripts: " + moved.error());
  }
  if (auto ran = ravo::migrate(db, targetVersion, messageStoreMigrationScripts()); ran.isErr())
    return err("failed to execute migration scripts: " + ran.error());
  RAVO_DEBUG("finished message store's sqlite database migration");
  return ok();
}

}  // namespace ravo::legacy_archive
