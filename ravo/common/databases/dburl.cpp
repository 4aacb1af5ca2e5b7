#include "ravo/common/databases/dburl.h"

#include "ravo/common/text_pattern.h"

namespace ravo {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// engine://user:password@host:port/name. The two runs before "@" may hold ":"
// and "@" themselves.
const WholeTextPattern& dbUrlPattern() {
  static const WholeTextPattern pattern("[" RAVO_UNICODE_WORD "]+://.+:.+@[" RAVO_UNICODE_WORD
                                        "*+,.-]+:[0-9]+/[" RAVO_UNICODE_WORD "*+,.-]+");
  return pattern;
}

}  // namespace

Result<std::string, std::string> validateDbUrl(std::string_view dbUrl) {
  while (!dbUrl.empty() && isBlank(dbUrl.front())) dbUrl.remove_prefix(1);
  while (!dbUrl.empty() && isBlank(dbUrl.back())) dbUrl.remove_suffix(1);
  if (dbUrl.empty() || dbUrl.find("sqlite") != std::string_view::npos || dbUrl == "none" ||
      dbUrlPattern().matches(dbUrl))
    return ok(std::string(dbUrl));
  return err(std::string("invalid 'db url' option format"));
}

Result<std::string, std::string> getDbEngine(std::string_view dbUrl) {
  auto at = dbUrl.find("://");
  if (at == std::string_view::npos) return err(std::string("Incorrect dbUrl"));
  return ok(std::string(dbUrl.substr(0, at)));
}

Result<std::string, std::string> getDbPath(std::string_view dbUrl) {
  auto at = dbUrl.find("://");
  if (at == std::string_view::npos) return err(std::string("Incorrect dbUrl"));
  return ok(std::string(dbUrl.substr(at + 3)));
}

}  // namespace ravo
