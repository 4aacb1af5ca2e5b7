// One schema step of a database, compiled into the library by the migrations
// build step (see cmake/embed_migrations.cmake) or loaded from a script file:
// the version it brings a database to, its file name (or path) and its SQL.
// Shared by the SQLite and the PostgreSQL migrations.
//
// A plain value; the texts it views are the library's own read-only data, or
// the caller's.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravo {

struct MigrationScript {
  int64_t version = 0;
  std::string_view name;
  std::string_view sql;
};

}  // namespace ravo
