// Bringing a PostgreSQL archive database to the schema version this system
// writes (8), from the scripts of migrations/message_store_postgres, when
// several nodes that share the database may start at the same time.
//
// `migrate` reads the stored version and, when it differs from the target,
// takes advisory lock 841886 on one write connection (trying once a second
// for up to a minute, so a second node waits for the first instead of
// failing), reads the version again under the lock (the first node may have
// done the work), and runs each missing script as one transaction that ends
// with its version update: a failing script is rolled back whole and the
// stored version stays that of the last complete one. Then it gives the lock
// back on that same connection.
//
// Runs on the driver's loop during start-up; the one-second pause is the
// driver's injected sleep. Log records carry the topic "ravo archive
// migration".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"

namespace ravo::postgres_archive {

inline constexpr int64_t SchemaVersion = 8;
// How many seconds `migrate` waits for another node's migration.
inline constexpr int MigrationLockWaitSeconds = 60;

// The statements of a script, cut by lines: a statement ends with the first
// line that holds a ";" (wherever, a comment included), a block from its
// "DO $$" line to its "END $$" line; blank lines are skipped and comment
// lines lead the statement after them. Text after the last end is dropped.
std::vector<std::string> breakIntoStatements(std::string_view script);

// "migrate error could not retrieve current version: " and the inner text,
// "migrate error: no scripts for version <n>" (before anything runs),
// "failed to lock the db", "failed to execute migration statement" or "failed
// to unlock the db.".
ArchiveFuture<void> migrate(Rc<PostgresDriver> driver, int64_t targetVersion = SchemaVersion);

}  // namespace ravo::postgres_archive
