/*
 * Pins down how level names are parsed and which statements a sink's level lets through. The
 * parsing tests touch no shared state; the filtering tests write the process-wide runtimeConfig
 * through setLogLevel, so they share a fixture that puts the level back to NONE. topicsMatch
 * answers with a mask of sinks, and logLevelEnabled has to agree with whether that mask is zero.
 */
#include "foundation/quillspire/levels.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/quillspire/topics.h"

namespace ravo {
namespace {

// The first letter is compared exactly; after it, case and underscores don't count. "F__ATAL_"
// therefore reads as FATAL, while "iNFO" and "_INFO" in the next test fail on their first
// character.
TEST(LogLevels, ParseTakesTheFirstLetterAsItIs) {
  struct Case {
    const char* text;
    LogLevel level;
  } cases[] = {
      {"INFO", LogLevel::INFO},    {"Info", LogLevel::INFO},      {"InFo", LogLevel::INFO},
      {"I_N_F_O", LogLevel::INFO}, {"WARN", LogLevel::WARN},      {"Warn", LogLevel::WARN},
      {"W_A_R_N", LogLevel::WARN}, {"NONE", LogLevel::NONE},      {"TRACE", LogLevel::TRACE},
      {"Debug", LogLevel::DEBUG},  {"NOTICE", LogLevel::NOTICE},  {"ERROR", LogLevel::ERROR},
      {"Fatal", LogLevel::FATAL},  {"F__ATAL_", LogLevel::FATAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseEnum<LogLevel>(c.text), c.level);
  }
}

TEST(LogLevels, ParseRefusesOtherTexts) {
  for (const char* text : {"info", "iNFO", "warn", "", " INFO", "INFO ", "INFOS", "_INFO", "3"}) {
    SCOPED_TRACE(text);
    try {
      (void)parseEnum<LogLevel>(text);
      // Reached only when nothing was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.msg(), std::string("Invalid enum value: ") + text);
    }
  }
}

class SinkLevels : public ::testing::Test {
 protected:
  ~SinkLevels() override { setLogLevel(LogLevel::NONE); }
};

TEST_F(SinkLevels, SetLogLevelSetsBothSinks) {
  EXPECT_EQ(runtimeConfig[0].logLevel.load(), LogLevel::NONE);  // the level at load time
  setLogLevel(LogLevel::NOTICE);
  for (const auto& sink : runtimeConfig) {
    EXPECT_EQ(sink.logLevel.load(), LogLevel::NOTICE);
    EXPECT_EQ(sink.enabledTopicCount, 0);
    EXPECT_EQ(sink.requiredTopicCount, 0);
  }
}

TEST_F(SinkLevels, StatementsPassFromTheSinkLevelUp) {
  static constexpr TopicList kTopics = topicList("libp2p gossipsub");
  struct Case {
    LogLevel sink;
    LogLevel statement;
    // One bit per sink: 3 means both take the statement, 0 neither. NONE ranks lowest, so a TRACE
    // sink drops a NONE statement.
    uint8_t mask;
  } cases[] = {
      {LogLevel::NONE, LogLevel::NONE, 3},   {LogLevel::NONE, LogLevel::TRACE, 3},
      {LogLevel::INFO, LogLevel::DEBUG, 0},  {LogLevel::INFO, LogLevel::INFO, 3},
      {LogLevel::INFO, LogLevel::ERROR, 3},  {LogLevel::FATAL, LogLevel::ERROR, 0},
      {LogLevel::FATAL, LogLevel::FATAL, 3}, {LogLevel::TRACE, LogLevel::NONE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.sink) + " " + toString(c.statement));
    setLogLevel(c.sink);
    EXPECT_EQ(topicsMatch(c.statement, kTopics.records.data(), kTopics.count), c.mask);
    EXPECT_EQ(topicsMatch(c.statement, nullptr, 0), c.mask);
    EXPECT_EQ(logLevelEnabled(c.statement), c.mask != 0);
  }
}

}  // namespace
}  // namespace ravo
