#include "ravo/common/databases/dburl.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo::testing {
namespace {

std::string shown(const Result<std::string, std::string>& r) {
  return r.isOk() ? "ok:" + r.value() : "err:" + r.error();
}

// Every refusal names the forms that are accepted.
const std::string forms = "; " + std::string(DbUrlForms);

TEST(DbUrl, Validates) {
  struct Case {
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {" \t sqlite://store.sqlite3 \r\n", "ok:sqlite://store.sqlite3"},
      {"SQLITE://STORE.SQLITE3", "err:invalid 'db url' option format" + forms},
      {"not a url, but it says sqlite", "ok:not a url, but it says sqlite"},
      // An empty path opened a nameless temporary file, whose journal cannot
      // be a write-ahead log: "Invalid pragma result: delete".
      {"sqlite://", "err:the sqlite URL names no file" + forms},
      {" sqlite:// ", "err:the sqlite URL names no file" + forms},
      {"sqlite://:memory:", "ok:sqlite://:memory:"},
      {"none", "ok:none"},
      {"", "ok:"},
      {" \t\v\f ", "ok:"},
      {"postgres://user:pass@db_host:5432/ravo", "ok:postgres://user:pass@db_host:5432/ravo"},
      {"postgres://user:pass@db.example.org:5432/ravo",
       "ok:postgres://user:pass@db.example.org:5432/ravo"},
      {"postgres://user:pass@db/host:5432/ravo", "err:invalid 'db url' option format" + forms},
      {"postgres://user:pass@localhost/ravo", "err:invalid 'db url' option format" + forms},
      {"postgresql://u:p@localhost:5432/ravo", "ok:postgresql://u:p@localhost:5432/ravo"},
      // Runs before "@" may hold ":" and "@".
      {"postgres://u:p@ss:w@rd@localhost:5432/ravo",
       "ok:postgres://u:p@ss:w@rd@localhost:5432/ravo"},
      {"postgres://u:p@localhost:5432/ravo\n/x", "err:invalid 'db url' option format" + forms},
      {"postgres://u:p@localhost:5432/ravo/x", "err:invalid 'db url' option format" + forms},
      {"postgres://u:p@lōcalhöst:5432/ravø", "ok:postgres://u:p@lōcalhöst:5432/ravø"},
      {"postgres://u:p@local\xff:5432/ravo", "err:invalid 'db url' option format" + forms},
      {"postgres://up@localhost:5432/ravo", "err:invalid 'db url' option format" + forms},
      {"://u:p@localhost:5432/ravo", "err:invalid 'db url' option format" + forms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown(validateDbUrl(c.url)), c.expected);
  }
}

TEST(DbUrl, SplitsAtTheFirstSeparator) {
  struct Case {
    const char* url;
    std::string engine;
    std::string path;
  };
  const Case cases[] = {
      {"sqlite://store.sqlite3", "ok:sqlite", "ok:store.sqlite3"},
      {"sqlite:///var/lib/ravo/store.db", "ok:sqlite", "ok:/var/lib/ravo/store.db"},
      {"sqlite://", "ok:sqlite", "ok:"},
      {"a://b://c", "ok:a", "ok:b://c"},
      {" sqlite://x ", "ok: sqlite", "ok:x "},
      {"none", "err:Incorrect dbUrl" + forms, "err:Incorrect dbUrl" + forms},
      {"", "err:Incorrect dbUrl" + forms, "err:Incorrect dbUrl" + forms},
      {"postgres://u:p@h:1/d", "ok:postgres", "ok:u:p@h:1/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown(getDbEngine(c.url)), c.engine);
    EXPECT_EQ(shown(getDbPath(c.url)), c.path);
  }
}

}  // namespace
}  // namespace ravo::testing
