#include "ravo/common/text_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo::testing {
namespace {

TEST(WholeTextPattern, MatchesWholeTextsOnly) {
  const WholeTextPattern word("[" RAVO_UNICODE_WORD "]+|a.b");
  struct Case {
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"abc_9", true},
      {"Ωμέγα", true},     // Unicode letters are word characters
      {"x\u0301", true},   // and so are marks
      {"x\u203f", true},   // and connector punctuation
      {"x\u00b2", false},  // but no digits other than decimal ones
      {"abc\n", false},    // "$" would have taken this one
      {"\nabc", false},    // the start is anchored too
      {"ab c", false},
      {"", false},
      {"a\nb", false},  // "." takes no line feed
      {"a-b", true},    // the alternatives are grouped under the anchors
      {std::string("ab\0", 3), false},
      {"\xc3", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(word.matches(c.text), c.matches);
  }
}

TEST(WholeTextPatternDeathTest, APatternThatDoesNotCompileIsADefect) {
  EXPECT_DEATH(WholeTextPattern("(unclosed"), "text pattern does not compile");
}

}  // namespace
}  // namespace ravo::testing
