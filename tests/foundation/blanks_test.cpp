#include "foundation/blanks.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Blanks, TheSixAsciiWhiteSpaceCharacters) {
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(isBlank(c)) << int(c);
  for (char c : std::string_view("a0_\x00\x1f\x7f\xa0", 7)) EXPECT_FALSE(isBlank(c)) << int(c);
  EXPECT_TRUE(isSpaceOrTab(' ') && isSpaceOrTab('\t'));
  EXPECT_FALSE(isSpaceOrTab('\n'));
}

TEST(Blanks, Texts) {
  struct Row {
    std::string_view text;
    bool blank;
    std::string_view stripped;
  } rows[] = {
      {"", true, ""},
      {" \t\r\n\v\f", true, ""},
      {"a", false, "a"},
      {" \ta b\n", false, "a b"},
      {"\xc2\xa0", false, "\xc2\xa0"},  // a no-break space is no blank
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isBlank(row.text), row.blank) << row.text;
    EXPECT_EQ(stripBlanks(row.text), row.stripped) << row.text;
  }
  EXPECT_EQ(skipBlanks(" \n x", 0), 3u);
  EXPECT_EQ(skipBlanks(" \n x", 0, isSpaceOrTab), 1u);
  EXPECT_EQ(skipBlanks("  ", 1), 2u);
  EXPECT_EQ(skipBlanks("", 0), 0u);
}

}  // namespace
}  // namespace ravo
