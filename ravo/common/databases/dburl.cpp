#include "ravo/common/databases/dburl.h"

#include "foundation/blanks.h"
#include "ravo/common/text_pattern.h"

namespace ravo {

namespace {

// engine://user:password@host:port/name. The two runs before "@" may hold ":"
// and "@" themselves.
const WholeTextPattern& dbUrlPattern() {
  static const WholeTextPattern pattern("[" RAVO_UNICODE_WORD "]+://.+:.+@[" RAVO_UNICODE_WORD
                                        "*+,.-]+:[0-9]+/[" RAVO_UNICODE_WORD "*+,.-]+");
  return pattern;
}

std::string refusal(std::string_view what) {
  return std::string(what) + "; " + std::string(DbUrlForms);
}

}  // namespace

Result<std::string, std::string> validateDbUrl(std::string_view dbUrl) {
  dbUrl = stripBlanks(dbUrl);
  if (dbUrl == "sqlite://") return err(refusal("the sqlite URL names no file"));
  if (dbUrl.empty() || dbUrl.find("sqlite") != std::string_view::npos || dbUrl == "none" ||
      dbUrlPattern().matches(dbUrl))
    return ok(std::string(dbUrl));
  return err(refusal("invalid 'db url' option format"));
}

Result<std::string, std::string> getDbEngine(std::string_view dbUrl) {
  auto at = dbUrl.find("://");
  if (at == std::string_view::npos) return err(refusal("Incorrect dbUrl"));
  return ok(std::string(dbUrl.substr(0, at)));
}

Result<std::string, std::string> getDbPath(std::string_view dbUrl) {
  auto at = dbUrl.find("://");
  if (at == std::string_view::npos) return err(refusal("Incorrect dbUrl"));
  return ok(std::string(dbUrl.substr(at + 3)));
}

}  // namespace ravo
