/*
 * Checks the log path from the choice of a writer to the bytes on standard output. Set-up stores
 * one writer in each of two global outputs, text at index 0 and JSON at index 1, and the one not
 * in use gets the writer that drops its lines. Those globals outlive a test, so the fixture clears
 * them. Tests of the whole path log in a child process, where start-up runs afresh with a chosen
 * NO_COLOR.
 */
#include "ravo/common/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/log_test_support.h"
#include "test_support.h"

namespace ravo {
namespace {

RAVO_LOG_TOPICS("ravo node");

// Only a complete sequence goes: ESC, "[", digits or semicolons, then "m". One that is cut short
// or broken by another character stays as it is, and an ESC before a complete sequence is kept
// while the sequence after it is removed.
TEST(NodeLogging, StripAnsiRemovesCompleteColourSequences) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\x1b[96mINF\x1b[0m x", "INF x"},
      {"\x1b[1;31mbold red\x1b[m", "bold red"},
      {"\x1b[", "\x1b["},
      {"\x1b[12", "\x1b[12"},
      {"a\x1b[9xb", "a\x1b[9xb"},
      {"\x1b\x1b[0mz", "\x1bz"},
      {"\x1b]0m", "\x1b]0m"},
      {"\x1b[0m\x1b[0m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(stripAnsi(c.in), c.out);
  }
}

// For tests that run set-up in the test process itself and then read which writers it stored.
class WriterSetup : public ::testing::Test {
 protected:
  ~WriterSetup() override {
    // The body runs before `savedNoColor_` is destroyed, so writers and level are reset first.
    // Without this, later tests in the process would log through the writers chosen here.
    for (auto& output : defaultQuillspireStreamOutputs) output.writer.store(nullptr);
    setLogLevel(LogLevel::NONE);
  }
  static LogWriter textWriter() { return defaultQuillspireStreamOutputs[0].writer.load(); }
  static LogWriter jsonWriter() { return defaultQuillspireStreamOutputs[1].writer.load(); }

  testing::SavedNoColor savedNoColor_;
};

TEST_F(WriterSetup, EachFormatHasItsWriters) {
  struct Case {
    LogFormat format;
    bool colors;
    LogWriter text;
    LogWriter json;
  } cases[] = {
      {LogFormat::TEXT, true, &stdoutOutputWriter, noOutputWriter},
      {LogFormat::TEXT, false, &stdoutNoColorOutputWriter, noOutputWriter},
      {LogFormat::JSON, true, noOutputWriter, &stdoutOutputWriter},
      {LogFormat::JSON, false, noOutputWriter, &stdoutOutputWriter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.format) + (c.colors ? " colours" : " plain"));
    // Set to true before each row, so that the check below would notice a set-up with `colors`
    // false that also cleared the flag.
    defaultQuillspireStreamOutputs[0].colors.store(true);
    setupLogFormat(c.format, c.colors);
    EXPECT_EQ(textWriter(), c.text);
    EXPECT_EQ(jsonWriter(), c.json);
    EXPECT_TRUE(defaultQuillspireStreamOutputs[0].colors.load());  // left alone
  }
}

// The value counts, not its presence: "0", "no" and "off" keep colours. Case and underscores are
// ignored, so "o_n" reads as on, and a text that is no boolean, such as "maybe" or "2", leaves
// colours on.
TEST_F(WriterSetup, NoColorIsReadAsABoolean) {
  struct Case {
    const char* value;  // null: unset
    bool colors;
  } cases[] = {
      {nullptr, true}, {"", true},      {"1", false}, {"y", false}, {"Yes", false},
      {"TRUE", false}, {"o_n", false},  {"0", true},  {"no", true}, {"False", true},
      {"off", true},   {"maybe", true}, {"2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing::setNoColor(c.value);
    setupLog(LogLevel::WARN, LogFormat::TEXT);
    EXPECT_EQ(textWriter(), c.colors ? &stdoutOutputWriter : &stdoutNoColorOutputWriter);
    // The level must reach both entries, whichever format is in use.
    EXPECT_EQ(runtimeConfig[0].logLevel.load(), LogLevel::WARN);
    EXPECT_EQ(runtimeConfig[1].logLevel.load(), LogLevel::WARN);
  }
}

TEST(NodeLogging, NoOutputWriterDropsItsLine) {
  ::testing::internal::CaptureStdout();
  noOutputWriter(LogLevel::INFO, "gone\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// /dev/full takes an open but fails writes for lack of space. Where the failure shows depends on
// buffering: without a buffer the write itself fails, with one the line fits in the buffer and the
// flush fails.
TEST(NodeLogging, WriteAndFlushReportsWhatItCouldNotWrite) {
  struct Case {
    bool unbuffered;
    const char* error;
  } cases[] = {{true, "cannot write string to file"}, {false, "cannot flush file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Must come before the first write, as the C library allows a change of buffering only on a
    // stream not yet used.
    if (c.unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
    ::testing::internal::CaptureStderr();
    writeAndFlush(full, "INF a line\n");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        std::string("[Quillspire] Log message not delivered: INF a line\n\n") + c.error + "\n");
    std::fclose(full);
  }

  std::string path = ::testing::TempDir() + "/ravo_write_and_flush.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  writeAndFlush(f, "first\n");
  EXPECT_EQ(testing::readFile(path), "first\n");  // flushed, before the file is closed
  std::fclose(f);
}

// The statements behind both whole-path tests. At DEBUG the first two pass and the third is
// filtered, so two lines are expected. The second value holds a byte that is not valid UTF-8, an
// escape sequence, a line break and a quote, each of which could break a line or a record if
// written raw.
void logSome() {
  RAVO_INFO("Peer connected", (peerCount, 3), (reason, "closed by peer"));
  RAVO_DEBUG("Hostile", (v, "\xff\x1b[31m\n\"}"));
  RAVO_TRACE("Filtered");
}

// The whole path in a fresh process: start-up, set-up, statements, stdout.
TEST(NodeLogging, TextLinesOnStandardOutput) {
  // Here "0" gives plain lines too, although set-up alone reads it as keeping colours: the
  // variable being set at start-up is enough to turn them off.
  struct Case {
    const char* noColor;  // null: unset
    bool colored;
  } cases[] = {{nullptr, true}, {"1", false}, {"0", false}, {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noColor ? c.noColor : "unset");
    std::string out = testing::stdoutOfChild([&] {
      testing::startLoggingWithNoColor(c.noColor);
      setupLog(LogLevel::DEBUG, LogFormat::TEXT);
      logSome();
    });
    auto lines = testing::splitLines(out);
    // A raw line break in the hostile value would make this three.
    ASSERT_EQ(lines.size(), 2u) << out;
    if (c.colored) {
      EXPECT_EQ(lines[0].rfind("\x1b[96mINF\x1b[0m ", 0), 0u) << lines[0];
      EXPECT_EQ(lines[1].rfind("\x1b[90mDBG\x1b[0m ", 0), 0u) << lines[1];
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
      EXPECT_EQ(lines[0].rfind("INF ", 0), 0u) << lines[0];
    }
    // The raw literal expects the escapes spelled out as backslash text, not the bytes themselves.
    EXPECT_NE(lines[1].find(R"("\xff\x1b[31m\n\"}")"), std::string::npos) << lines[1];
  }
}

TEST(NodeLogging, JsonFormatWritesOnlyJsonLines) {
  std::string out = testing::stdoutOfChild([] {
    testing::startLoggingWithNoColor(nullptr);
    setupLog(LogLevel::DEBUG, LogFormat::JSON);
    logSome();
  });
  std::string path = ::testing::TempDir() + "/ravo_json_stdout.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << out;
  }
  // The script needs a final newline, which leaves an empty last piece that `[:-1]` drops. Strict
  // UTF-8 decoding and `json.loads` fail on a raw 0xff or control character; the bad byte must
  // arrive as U+FFFD and the rest must come back unchanged.
  auto result = testing::runCommand(
      "python3 -c \"import json,sys; raw=open(sys.argv[1],'rb').read(); "
      "assert raw.endswith(b'\\n'); "
      "recs=[json.loads(l) for l in raw.decode('utf-8').split('\\n')[:-1]]; "
      "print(len(recs), recs[0]['lvl'], recs[1]['v'] == '\\ufffd\\x1b[31m\\n\\\"}')\" " +
      path);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "2 INF True\n") << out;
}

}  // namespace
}  // namespace ravo
