// The database URL of the message archives (the option "store-message-db-url"):
// engine "://" rest, where the rest of "sqlite://" is the file path and that of
// "postgres://" is user:password@host:port/name; "none" and the empty text stand
// for no database. The archive's driver builder and the node's store set-up
// check it and take it apart with these three functions before choosing a driver.
//
// Pure functions, usable from any thread; none contacts a database or looks at
// the file system. The URL may hold a password: no error text repeats it.
#pragma once

#include <string>
#include <string_view>

#include "foundation/results.h"

namespace ravo {

// What every refusal below ends with: the forms that are accepted.
inline constexpr std::string_view DbUrlForms =
    "accepted forms: sqlite://PATH (sqlite://:memory: for a database in memory) and "
    "postgres://USER:PASSWORD@HOST:PORT/NAME";

// The URL without its leading and trailing blanks. Accepted as they are: the
// empty text, "none", and any text containing "sqlite" (case-sensitive) except
// "sqlite://" with no path, which would open a nameless temporary file; any
// other must match engine://x:y@host:port/name as a whole (engine, host and name
// of word characters, the last two also "*+,-."). The refusals are "invalid 'db
// url' option format" and "the sqlite URL names no file", each followed by
// "; " and `DbUrlForms`.
Result<std::string, std::string> validateDbUrl(std::string_view dbUrl);

// The text before the first "://", unchanged: "Incorrect dbUrl; " and
// `DbUrlForms` without one.
Result<std::string, std::string> getDbEngine(std::string_view dbUrl);
// The text after the first "://", unchanged: the same refusal without one.
Result<std::string, std::string> getDbPath(std::string_view dbUrl);

}  // namespace ravo
