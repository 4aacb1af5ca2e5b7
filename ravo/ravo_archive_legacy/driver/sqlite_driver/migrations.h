// The legacy SQLite schema step: brings the database the legacy driver builder
// opened to `user_version` 9 (the legacy layout of queries.h) with the
// message-store scripts compiled into the library, before the driver is
// created. Besides the runner of db_sqlite, it
// - stamps a database whose "Message" table has the version-7 key
//   (pubsubTopic, id, storedAt) but no recorded version as 7;
// - at a recorded 7 or 8, renames a "Message" table lacking one of the nine
//   legacy columns to "Message_backup_v<n>", rows and all;
// - before the version-9 script rebuilds a table, moves the rows its key
//   cannot hold (no hash) to such a backup table;
// - rebuilds a table in the message archive's own layout (version 10, a file
//   the store made alone) in this one, at 9: every row, with its digest, and
//   its timestamp as its stored-at time. The message archive runs on this
//   layout and its migration keeps it, so both stores start on a file either
//   made, and a start of either keeps every row and column.
//
// Synchronous, on the node's loop during start-up. Log records carry the
// topic "ravo archive migration".
#pragma once

#include <cstdint>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"

namespace ravo::legacy_archive {

inline constexpr int64_t SchemaVersion = sqlite_archive::LegacyLayoutVersion;

// The layer's texts for the version, "failed to determine the current
// SchemaVersion: " and the layer's text, or "failed to execute migration
// scripts: " and the runner's text.
SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion = SchemaVersion);

}  // namespace ravo::legacy_archive
