/*
 * Brings the peer store's database to `targetVersion` by handing its own scripts to the
 * three-argument `migrate`, and puts a prefix before the error text if they fail.
 */
#include "ravo/node/peer_manager/peer_store/migrations.h"

#include <string>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion) {
  RAVO_DEBUG("starting peer store's sqlite database migration");
  auto migrated = migrate(db, targetVersion, peerStoreMigrationScripts());
  if (migrated.isErr()) return err("failed to execute migration scripts: " + migrated.error());
  RAVO_DEBUG("finished peer store's sqlite database migration");
  return ok();
}

}  // namespace ravo
