// `NotDeliveredStorage`: the send monitor's own SQLite database, meant for
// sent messages whose delivery could not be confirmed. For now it only opens
// (creating) the file and brings its schema to version 1; nothing stores a
// message in it or reads one from it yet.
//
// Belongs to the node's loop; made once by the send monitor, which holds it
// for its lifetime. The database closes with the last reference.
#pragma once

#include <string>
#include <string_view>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/common/databases/db_sqlite.h"

namespace ravo {

// In the working directory, as "peers.db" is.
inline constexpr std::string_view NotDeliveredDbPath = "not-delivered-messages.db";

class NotDeliveredStorage : public RcObject {
 public:
  // The SQLite layer's text when the file cannot be opened (one that is not a
  // database included), or the migration's ("failed to execute migration
  // scripts: ...").
  static Result<Rc<NotDeliveredStorage>, std::string> create(
      const std::string& path = std::string(NotDeliveredDbPath));

  Rc<SqliteDatabase> database;
};

}  // namespace ravo
