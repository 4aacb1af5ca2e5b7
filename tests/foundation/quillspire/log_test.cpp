/*
 * Follows the logging macros from the statement to the captured line: the file, line, topics and
 * properties they add, the level each stands for, and what is left when a statement is filtered or
 * a property throws. Each test makes a LogCapture before it logs, since that installs the writers,
 * opens the level and fixes the clock, zone and thread id that the expected lines contain.
 */
#include "foundation/quillspire/log.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

RAVO_LOG_TOPICS("ravo node");

using testing::LogCapture;

// The message is padded to 42 bytes: "Peer connected" has 14, so 28 spaces follow. The size test
// before the subtraction keeps a longer message from wrapping the unsigned difference.
std::string header(const char* code, const char* message) {
  std::string m(message);
  return std::string(code) + " 2025-03-04 05:06:07.089+01:00 " + m +
         std::string(m.size() < 42 ? 42 - m.size() : 0, ' ');
}

// __LINE__ is read on the same source line as the macro; moving either one to another line breaks
// the expected file position.
TEST(LogStatements, CarryFileLineTopicsAndProperties) {
  LogCapture capture;
  int peers = 3;
  // clang-format off
  RAVO_INFO("Peer connected", (peerCount, peers), (reason, "closed by peer")); const int line = __LINE__;
  // clang-format on
  ASSERT_EQ(capture.text().size(), 1u);
  EXPECT_EQ(capture.text()[0],
            header("INF", "Peer connected") + " topics=\"ravo node\" tid=4242 file=log_test.cpp:" +
                std::to_string(line) + " peerCount=3 reason=\"closed by peer\"\n");
}

TEST(LogStatements, TopicsFollowTheInnermostDeclaration) {
  LogCapture capture;
  {
    // Shadows the file-level topics until this block closes.
    RAVO_LOG_TOPICS("libp2p gossipsub");
    RAVO_DEBUG("in a block");
  }
  RAVO_DEBUG("in the file");
  auto json = capture.json();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_NE(json[0].find(",\"topics\":\"libp2p gossipsub\","), std::string::npos) << json[0];
  EXPECT_NE(json[1].find(",\"topics\":\"ravo node\","), std::string::npos) << json[1];
}

TEST(LogStatements, EachLevelHasItsMacro) {
  LogCapture capture;
  RAVO_TRACE("m");
  RAVO_DEBUG("m");
  RAVO_INFO("m");
  RAVO_NOTICE("m");
  RAVO_WARN("m");
  RAVO_ERROR("m");
  RAVO_FATAL("m");
  RAVO_LOG(NONE, "m");
  auto text = capture.text();
  ASSERT_EQ(text.size(), 8u);
  const char* codes[] = {"TRC", "DBG", "INF", "NTC", "WRN", "ERR", "FAT", "   "};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(text[i].substr(0, 4), std::string(codes[i]) + " ");
}

TEST(LogStatements, AFilteredStatementEvaluatesNothing) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  RAVO_DEBUG("filtered", (n, count()));
  EXPECT_EQ(evaluated, 0);
  RAVO_INFO("passes", (n, count()));
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.text().size(), 1u);
}

TEST(LogStatements, ValuesMayHoldCommas) {
  LogCapture capture;
  // The commas in the type and in the braces must stay inside one value.
  RAVO_INFO("commas", (pair, std::tuple<int, int>{1, 2}), (last, 3));
  ASSERT_EQ(capture.json().size(), 1u);
  EXPECT_NE(capture.json()[0].find("\"pair\":{\"Field0\":1,\"Field1\":2},\"last\":3}"),
            std::string::npos)
      << capture.json()[0];
}

int failingValue() {
  throw ValueError("no value today");
}

TEST(LogStatements, AnErrorInAPropertyNeverReachesTheCaller) {
  LogCapture capture;
  ::testing::internal::CaptureStderr();
  // The throw comes while the record is being built, so the statement ends as a report on standard
  // error and no line is delivered.
  RAVO_WARN("Cannot tell", (value, failingValue()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Quillspire] Log message not delivered: Cannot tell\nno value today\n");
  EXPECT_TRUE(capture.text().empty());
}

}  // namespace
}  // namespace ravo
