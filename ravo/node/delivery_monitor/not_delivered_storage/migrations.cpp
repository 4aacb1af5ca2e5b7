/*
 * Brings the given database to the target version with the scripts passed in, and prefixes the
 * error text of a failed run.
 */
#include "ravo/node/delivery_monitor/not_delivered_storage/migrations.h"

#include <string>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node delivery_monitor");

SqliteResult<void> migrateNotDelivered(SqliteDatabase& db, std::span<const MigrationScript> scripts,
                                       int64_t targetVersion) {
  RAVO_DEBUG("starting peer store's sqlite database migration for sent messages");
  auto migrated = migrate(db, targetVersion, scripts);
  if (migrated.isErr()) return err("failed to execute migration scripts: " + migrated.error());
  // Logged on success only, so a start record without this one marks a failed migration.
  RAVO_DEBUG("finished peer store's sqlite database migration for sent messages");
  return ok();
}

}  // namespace ravo
