#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"

#include <algorithm>
#include <string_view>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive migration");

namespace {

constexpr std::string_view kLegacyColumns[] = {"pubsubTopic", "contentTopic", "payload",
                                               "version",     "timestamp",    "id",
                                               "messageHash", "storedAt",     "meta"};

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
  auto names = sqlite_archive::messageColumnNames(db);
  if (names.isErr()) return err("failed to determine the current SchemaVersion: " + names.error());
  if (!names.value().empty() && version < SchemaVersion && targetVersion >= SchemaVersion) {
    bool complete = std::all_of(std::begin(kLegacyColumns), std::end(kLegacyColumns),
                                [&](std::string_view wanted) {
                                  return std::find(names.value().begin(), names.value().end(),
                                                   wanted) != names.value().end();
                                });
    auto moved = complete ? sqlite_archive::setAsideUncopyableRows(db, version)
                          : sqlite_archive::setAsideMessageTable(db, version);
    if (moved.isErr()) return err("failed to execute migration scripts: " + moved.error());
  }
  if (auto ran = ravo::migrate(db, targetVersion, messageStoreMigrationScripts()); ran.isErr())
    return err("failed to execute migration scripts: " + ran.error());
  RAVO_DEBUG("finished message store's sqlite database migration");
  return ok();
}

}  // namespace ravo::legacy_archive
