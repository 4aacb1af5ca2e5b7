// The schema scripts of the PostgreSQL archive, versions 1 to 8, compiled in
// byte for byte from the .up.sql files beside this header (the build step of
// cmake/embed_migrations.cmake), and the choice of those that bring a
// database from one version to another.
//
// Read-only data and pure functions: any thread may use them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/results.h"
#include "ravo/common/databases/migration_script.h"

namespace ravo {

// Entry k holds version k + 1 and the script that raises the schema from
// version k to it; each script ends by writing its version into "version".
std::span<const MigrationScript> PgMigrationScripts();

// The scripts of versions currentVersion + 1 to targetVersion, in order;
// none when the database is at or above the target. "no scripts for version
// <n>" for a target above the last script or a version below 0.
Result<std::vector<std::string_view>, std::string> getMigrationScripts(int64_t currentVersion,
                                                                      int64_t targetVersion);

}  // namespace ravo
