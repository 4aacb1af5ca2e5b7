/*
 * Parses content topics with four parts, or five when a generation leads, and checks the resulting
 * fields, the printed form and the exact error text. One table holds accepted topics and another
 * rejected ones, many of the latter sharing one long message about structure. The list overload is
 * tested last.
 */
#include "ravo/ravo_core/topics/content_topic.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// Expected whenever the number of parts is neither four nor five.
const std::string kStructure =
    "invalid format: Invalid content topic structure. Expected either "
    "/<application>/<version>/<topic-name>/<encoding> or "
    "/<gen>/<application>/<version>/<topic-name>/<encoding>";

// Printing normalises the generation instead of echoing the input: "+7" prints as 7 and "1_0" as
// 10. An absent generation stays absent, while an explicit 0 is kept. Spaces and UTF-8 bytes in
// the other parts pass through unchanged.
TEST(ContentTopic, ValidTopicsParseAndPrint) {
  struct Case {
    std::string in;
    std::optional<int64_t> generation;
    const char* application;
    const char* name;
    std::string printed;
  } cases[] = {
      {"/ravo/2/default-content/proto",
       {},
       "ravo",
       "default-content",
       "/ravo/2/default-content/proto"},
      {"/0/ravo/2/default-content/proto", 0, "ravo", "default-content",
       "/0/ravo/2/default-content/proto"},
      {"/+7/a/b/c/d", 7, "a", "c", "/7/a/b/c/d"},
      {"/1_0/a/b/c/d", 10, "a", "c", "/10/a/b/c/d"},
      {"/-1/a/b/c/d", -1, "a", "c", "/-1/a/b/c/d"},
      {"/-9223372036854775808/a/b/c/d", INT64_MIN, "a", "c", "/-9223372036854775808/a/b/c/d"},
      {"/ A /b/\xc3\xa9/d", {}, " A ", "\xc3\xa9", "/ A /b/\xc3\xa9/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NsContentTopic::parse(c.in);
    ASSERT_TRUE(r.isOk()) << toString(r.error());
    EXPECT_EQ(r.value().generation, c.generation);
    EXPECT_EQ(r.value().application, c.application);
    EXPECT_EQ(r.value().name, c.name);
    EXPECT_EQ(toContentTopic(r.value()), c.printed);
  }
  auto d = NsContentTopic::parse("/ravo/2/default-content/proto").value();
  EXPECT_EQ(d.version, "2");
  EXPECT_EQ(d.encoding, "proto");
}

// Checks run in order: leading slash, part count, generation, then empty parts. So "/a/b/c/d/"
// counts as five parts with "a" as the generation, and fails as non-numeric before its empty
// encoding is noticed. 9223372036854775808 is one more than an int64 can hold and gets the same
// message.
TEST(ContentTopic, InvalidTopicsFailWithTheirText) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "invalid format: content-topic '' must start with slash"},
      {"a/b/c/d", "invalid format: content-topic 'a/b/c/d' must start with slash"},
      {"/", kStructure},
      {"/a/b/c", kStructure},
      {"/a/b/c/d/e/f", kStructure},
      {"//b/c/d", "missing part: application"},
      {"/a//c/d", "missing part: version"},
      {"/a/b//d", "missing part: topic-name"},
      {"/a/b/c/", "missing part: encoding"},
      {"//a/b/c/d", "missing part: generation"},
      {"/a/b/c/d/", "invalid format: generation should be a numeric value"},
      {"/x/a/b/c/", "invalid format: generation should be a numeric value"},
      {"/_1/a/b/c/d", "invalid format: generation should be a numeric value"},
      {"/+/a/b/c/d", "invalid format: generation should be a numeric value"},
      {"/9223372036854775808/a/b/c/d", "invalid format: generation should be a numeric value"},
      {"/1/a/b//d", "missing part: topic-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NsContentTopic::parse(c.in);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(toString(r.error()), c.error);
  }
}

// "x" and "//" are both invalid, but with different errors; seeing the slash message shows that
// the first bad entry decides. No partial list is returned.
TEST(ContentTopic, ListStopsAtTheFirstFailure) {
  std::vector<std::string> texts = {"/a/1/b/c", "x", "//"};
  auto r = NsContentTopic::parse(std::span<const std::string>(texts));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "invalid format: content-topic 'x' must start with slash");
  texts = {"/a/1/b/c", "/d/2/e/f"};
  auto all = NsContentTopic::parse(std::span<const std::string>(texts));
  ASSERT_TRUE(all.isOk());
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[1].application, "d");
}

}  // namespace
}  // namespace ravo
