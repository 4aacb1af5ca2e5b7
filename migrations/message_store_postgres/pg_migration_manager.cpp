#include "migrations/message_store_postgres/pg_migration_manager.h"

namespace ravo {

Result<std::vector<std::string_view>, std::string> getMigrationScripts(int64_t currentVersion,
                                                                      int64_t targetVersion) {
  std::vector<std::string_view> out;
  if (currentVersion >= targetVersion) return ok(std::move(out));
  auto scripts = PgMigrationScripts();
  const auto last = static_cast<int64_t>(scripts.size());
  if (targetVersion > last) return err("no scripts for version " + std::to_string(targetVersion));
  if (currentVersion < 0) return err("no scripts for version " + std::to_string(currentVersion));
  for (int64_t i = currentVersion; i < targetVersion; ++i)
    out.push_back(scripts[static_cast<size_t>(i)].sql);
  return ok(std::move(out));
}

}  // namespace ravo
