/*
 * Exercises the path from emitLogRecord to the sink writers, below the macros: line layout,
 * colours, timestamps, UTF-8 repair, failure reports and use from several threads. A test builds a
 * LogSite, passes a callback that adds properties to the record, and compares the finished lines
 * that LogCapture collected. The sink outputs, the clock and the zone are process-wide, so a test
 * that changes them relies on LogCapture to put them back at the end of its scope. Sink 0 carries
 * text and sink 1 carries JSON.
 */
#include "foundation/quillspire/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

using testing::LogCapture;

constexpr TopicList kNodeTopics = topicList("ravo node");
// The file position is a plain string in the site, so the expected lines don't shift when this
// source is edited.
constexpr LogSite kExampleSite{LogLevel::INFO, "Peer connected", "node.src:57"};

// The one statement behind the three worked examples, so text, coloured text and JSON can be
// compared for the same record. The failure tests use it again as a statement known to deliver.
void logExample() {
  emitLogRecord(kExampleSite, kNodeTopics, [](LogRecord& r) {
    setProperty(r, "peerCount", 3);
    setProperty(r, "reason", "closed by peer");
  });
}

TEST(LogOutput, WorkedExampleTextWithoutColours) {
  LogCapture capture;
  logExample();
  ASSERT_EQ(capture.text().size(), 1u);
  // "Peer connected" has 14 bytes, so 28 spaces of padding follow, and one more space separates
  // the first property.
  EXPECT_EQ(capture.text()[0],
            "INF 2025-03-04 05:06:07.089+01:00 Peer connected                             "
            "topics=\"ravo node\" tid=4242 file=node.src:57 peerCount=3 "
            "reason=\"closed by peer\"\n");
}

TEST(LogOutput, WorkedExampleTextWithColours) {
  LogCapture capture(/*colors=*/true);
  logExample();
  ASSERT_EQ(capture.text().size(), 1u);
  // The padding sits inside the bold part, before the reset, so the columns match the uncoloured
  // line. Keys are bright cyan (96); the topics value has its own colour (93), while the other
  // values here share 94.
  EXPECT_EQ(capture.text()[0],
            "\x1b[96mINF\x1b[0m 2025-03-04 05:06:07.089+01:00 \x1b[1mPeer connected"
            "                            \x1b[0m"
            " \x1b[96mtopics\x1b[0m=\x1b[93m\"ravo node\"\x1b[0m"
            " \x1b[96mtid\x1b[0m=\x1b[94m4242\x1b[0m"
            " \x1b[96mfile\x1b[0m=\x1b[94mnode.src:57\x1b[0m"
            " \x1b[96mpeerCount\x1b[0m=\x1b[94m3\x1b[0m"
            " \x1b[96mreason\x1b[0m=\x1b[94m\"closed by peer\"\x1b[0m\n");
}

TEST(LogOutput, WorkedExampleJson) {
  LogCapture capture(/*colors=*/true);  // colours never reach the JSON sink
  logExample();
  ASSERT_EQ(capture.json().size(), 1u);
  EXPECT_EQ(capture.json()[0],
            "{\"lvl\":\"INF\",\"ts\":\"2025-03-04 05:06:07.089+01:00\",\"msg\":\"Peer "
            "connected\",\"topics\":\"ravo node\",\"tid\":4242,\"file\":\"node.src:57\","
            "\"peerCount\":3,\"reason\":\"closed by peer\"}\n");
}

TEST(LogOutput, MessagesArePaddedToTheColumnByBytes) {
  struct Case {
    std::string message;
    // Spaces added to reach 42 bytes: "x" needs 41, and messages of 42 or 50 bytes need none and
    // are not cut. Counting bytes means a message with multi-byte characters looks narrower on
    // screen than the others.
    size_t padding;
  } cases[] = {
      {"", 42},
      {"x", 41},
      {std::string(41, 'm'), 1},
      {std::string(42, 'm'), 0},
      {std::string(50, 'm'), 0},
      {"na\xc3\xafve", 36},  // six bytes, five characters
  };
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Drops the line of the previous case, so that the size of 1 and index 0 below refer to this
    // case alone.
    capture.clear();
    LogSite site{LogLevel::DEBUG, c.message, "a.cpp:1"};
    emitLogRecord(site, ravoLogTopics, [](LogRecord&) {});
    ASSERT_EQ(capture.text().size(), 1u);
    EXPECT_EQ(capture.text()[0], "DBG 2025-03-04 05:06:07.089+01:00 " + c.message +
                                     std::string(c.padding, ' ') + " tid=4242 file=a.cpp:1\n");
  }
}

// A statement without a level keeps its column in the text: three spaces stand for the code, and
// the separator makes four. The JSON record leaves out "lvl" altogether, and with no topics it
// leaves out "topics" too, instead of writing empty values.
TEST(LogOutput, NoTopicsAndLevelNone) {
  LogCapture capture;
  LogSite site{LogLevel::NONE, "plain", "a.cpp:2"};
  emitLogRecord(site, ravoLogTopics, [](LogRecord&) {});
  ASSERT_EQ(capture.text().size(), 1u);
  EXPECT_EQ(capture.text()[0], "    2025-03-04 05:06:07.089+01:00 plain" + std::string(37, ' ') +
                                   " tid=4242 file=a.cpp:2\n");
  ASSERT_EQ(capture.json().size(), 1u);
  EXPECT_EQ(capture.json()[0],
            "{\"ts\":\"2025-03-04 05:06:07.089+01:00\",\"msg\":\"plain\",\"tid\":4242,"
            "\"file\":\"a.cpp:2\"}\n");
}

TEST(LogOutput, EveryLevelHasItsCodeAndColour) {
  struct Case {
    LogLevel level;
    const char* start;
  } cases[] = {
      {LogLevel::NONE, "\x1b[37m   \x1b[0m "},   {LogLevel::TRACE, "\x1b[37mTRC\x1b[0m "},
      {LogLevel::DEBUG, "\x1b[90mDBG\x1b[0m "},  {LogLevel::INFO, "\x1b[96mINF\x1b[0m "},
      {LogLevel::NOTICE, "\x1b[35mNTC\x1b[0m "}, {LogLevel::WARN, "\x1b[33mWRN\x1b[0m "},
      {LogLevel::ERROR, "\x1b[91mERR\x1b[0m "},  {LogLevel::FATAL, "\x1b[31mFAT\x1b[0m "},
  };
  LogCapture capture(/*colors=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.level));
    capture.clear();
    LogSite site{c.level, "m", "a.cpp:3"};
    emitLogRecord(site, ravoLogTopics, [](LogRecord&) {});
    ASSERT_EQ(capture.text().size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the line itself is printed when it fails.
    EXPECT_EQ(capture.text()[0].rfind(c.start, 0), 0u) << capture.text()[0];
  }
}

// In these POSIX zone strings the sign is the reverse of the printed offset: "EST5" is five hours
// behind UTC and prints -05:00, which here also moves the date back to 3 March. Fractions are cut,
// not rounded: 999999999 ns prints as .999 and doesn't carry into the next second.
TEST(LogOutput, TimestampsInTheirZones) {
  struct Case {
    const char* zone;
    timespec instant;
    const char* expected;
  } cases[] = {
      {"CET-1", {1741061167, 89000000}, "2025-03-04 05:06:07.089+01:00"},
      {"UTC0", {1741061167, 999999999}, "2025-03-04 04:06:07.999+00:00"},
      {"EST5", {1741061167, 0}, "2025-03-03 23:06:07.000-05:00"},
      {"IST-5:30", {1741061167, 1000000}, "2025-03-04 09:36:07.001+05:30"},
      {"UTC0", {0, 0}, "1970-01-01 00:00:00.000+00:00"},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::setZone(c.zone);
    testing::gFixedInstant = c.instant;
    log_testing::setClock(&testing::fixedClock);  // forgets the cached minute
    TimestampText ts = currentTimestamp();
    EXPECT_EQ(std::string(ts.data(), ts.size()), c.expected);
  }
}

// The text down to the minute is cached, and seconds and milliseconds are filled in per call. The
// first two instants lie one millisecond apart but on both sides of a minute boundary, so a cache
// that was not renewed would print 12:00 for the second.
TEST(LogOutput, TheDateIsFormattedOncePerMinute) {
  LogCapture capture;
  testing::setZone("UTC0");
  auto at = [](time_t sec, long nsec) {
    testing::gFixedInstant = {sec, nsec};
    TimestampText ts = currentTimestamp();
    return std::string(ts.data(), ts.size());
  };
  // 2025-03-04 12:00:59.999 UTC and the next millisecond.
  time_t noon = 1741089600;
  EXPECT_EQ(at(noon + 59, 999000000), "2025-03-04 12:00:59.999+00:00");
  EXPECT_EQ(at(noon + 60, 0), "2025-03-04 12:01:00.000+00:00");
  // A new zone shows only from the next minute on: the minute's text is cached.
  testing::setZone("CET-1");
  // Same minute as the call before, so the UTC hour and offset are still served although the zone
  // has changed.
  EXPECT_EQ(at(noon + 61, 0), "2025-03-04 12:01:01.000+00:00");
  // The minute changes to 12:02 UTC, the date is formatted anew, and the zone gives 13:02 with
  // +01:00.
  EXPECT_EQ(at(noon + 120, 0), "2025-03-04 13:02:00.000+01:00");
}

TEST(LogOutput, AbsentAndDiscardingWritersBuildNothing) {
  LogCapture capture;
  // A discarding writer counts as no writer at all: with the JSON sink discarding, only the text
  // bit is left, and once the text writer is null as well the mask is 0.
  defaultQuillspireStreamOutputs[1].writer.store(&discardLogOutput);
  EXPECT_EQ(liveSinks(), kTextSinkBit);
  defaultQuillspireStreamOutputs[0].writer.store(nullptr);
  EXPECT_EQ(liveSinks(), 0);
  int evaluated = 0;
  emitLogRecord(kExampleSite, kNodeTopics, [&](LogRecord&) { ++evaluated; });
  // The level passes here, so it is the lack of a live sink that keeps the callback from running.
  // Property values cost nothing in that state.
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.text().empty());
}

TEST(LogOutput, CreateDynamicOutputFollowsNoColor) {
  struct Case {
    // What matters is whether the value is non-empty, not what it says: "0" turns colours off just
    // like "1", and an empty value counts as unset.
    const char* value;  // null: unset
    bool colors;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"anything", false}};
  testing::SavedNoColor saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing::setNoColor(c.value);
    DynamicOutput output;
    // Each member starts out different from what is expected afterwards, so a createDynamicOutput
    // that left one alone would fail the checks below.
    output.colors.store(!c.colors);
    output.writer.store(&discardLogOutput);
    output.currentRecordLevel.store(LogLevel::FATAL);
    createDynamicOutput(output);
    EXPECT_EQ(output.colors.load(), c.colors);
    EXPECT_EQ(output.writer.load(), nullptr);
    EXPECT_EQ(output.currentRecordLevel.load(), LogLevel::NONE);
  }
}

// The library's start-up in a fresh process: with NO_COLOR set, no line holds
// an escape byte; unset or empty, every line starts with its level's colour.
TEST(LogOutput, NoColorAtStartUpDecidesColours) {
  struct Case {
    const char* value;
    bool colors;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The environment change and the writer set in here stay in the forked child, so the parent's
    // sinks and NO_COLOR are untouched and need no restoring.
    std::string out = testing::stdoutOfChild([&] {
      testing::startLoggingWithNoColor(c.value);
      // Start-up leaves the writers null, so one has to be set before a line can come out. The
      // lambda captures nothing, which lets it convert to the plain function pointer that the
      // writer holds. The JSON sink stays without a writer, hence exactly two lines below.
      defaultQuillspireStreamOutputs[0].writer.store([](LogLevel, std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
      });
      for (LogLevel level : {LogLevel::INFO, LogLevel::ERROR}) {
        LogSite site{level, "colour check", "a.cpp:4"};
        emitLogRecord(site, kNodeTopics, [](LogRecord& r) { setProperty(r, "k", "v w"); });
      }
    });
    auto lines = testing::splitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    if (c.colors) {
      EXPECT_EQ(lines[0].rfind("\x1b[96mINF\x1b[0m ", 0), 0u);
      EXPECT_EQ(lines[1].rfind("\x1b[91mERR\x1b[0m ", 0), 0u);
    } else {
      // Searches the whole output, so an escape around a key or value would be found as well as
      // one around the level.
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
}

struct Unrenderable {};
RAVO_FIELDS(Unrenderable)
std::string toString(const Unrenderable&) {
  // Thrown while the value is being rendered, when the header and an earlier property are already
  // in the record.
  throw ValueError("cannot render this");
}

TEST(LogOutput, AFailingStatementIsReportedAndTheNextOneIsClean) {
  LogCapture capture;
  ::testing::internal::CaptureStderr();
  emitLogRecord(kExampleSite, kNodeTopics, [](LogRecord& r) {
    // Succeeds before the next property throws, so the record is half built at that point. Neither
    // sink may receive that half.
    setProperty(r, "before", 1);
    setProperty(r, "bad", Unrenderable{});
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Quillspire] Log message not delivered: Peer connected\ncannot render this\n");
  EXPECT_TRUE(capture.text().empty());
  EXPECT_TRUE(capture.json().empty());

  logExample();
  ASSERT_EQ(capture.text().size(), 1u);
  EXPECT_EQ(capture.text()[0].rfind("INF ", 0), 0u);
  // Leftovers of the abandoned record would show up here, in the first statement after it.
  EXPECT_EQ(capture.text()[0].find("before"), std::string::npos);
  ASSERT_EQ(capture.json().size(), 1u);
  EXPECT_EQ(capture.json()[0].rfind("{\"lvl\":\"INF\"", 0), 0u);
}

// Fails at delivery, when the record is complete, unlike Unrenderable, which fails while it is
// being built. The report has the same form in both cases.
void throwingWriter(LogLevel, std::string_view) {
  throw ValueError("disk on fire");
}

TEST(LogOutput, AWriterErrorIsReportedAndTheProgramContinues) {
  LogCapture capture;
  defaultQuillspireStreamOutputs[0].writer.store(&throwingWriter);
  ::testing::internal::CaptureStderr();
  logExample();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Quillspire] Log message not delivered: Peer connected\ndisk on fire\n");
  // The text sink failed first, so the JSON record was never handed off.
  EXPECT_TRUE(capture.json().empty());
  defaultQuillspireStreamOutputs[0].writer.store(&testing::captureTextLine);
  logExample();
  EXPECT_EQ(capture.text().size(), 1u);
  // One line, not two: the JSON form of the failed statement was dropped, not kept back and
  // delivered with this one.
  EXPECT_EQ(capture.json().size(), 1u);
}

TEST(LogOutput, LogLoggingFailureWithoutAnError) {
  ::testing::internal::CaptureStderr();
  // With a null error the report ends after the message; no second line is written for the missing
  // error text.
  logLoggingFailure("some line", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Quillspire] Log message not delivered: some line\n");
}

// A value whose text form logs: the inner statement must not disturb the
// record that is being built around it.
struct Chatty {};
// With no fields listed, the JSON form is an empty object, while the text form comes from toString
// below. That is why the outer record shows value=chatty in one sink and "value":{} in the other.
RAVO_FIELDS(Chatty)
std::string toString(const Chatty&) {
  static constexpr LogSite site{LogLevel::DEBUG, "inner", "chatty.cpp:1"};
  // Runs in the middle of the outer statement, after "first" has been written and before "value"
  // is complete.
  emitLogRecord(site, ravoLogTopics, [](LogRecord& r) { setProperty(r, "depth", 2); });
  return "chatty";
}

TEST(LogOutput, AStatementInsideARenderingGetsItsOwnRecord) {
  LogCapture capture;
  LogSite site{LogLevel::INFO, "outer", "a.cpp:5"};
  emitLogRecord(site, ravoLogTopics, [](LogRecord& r) {
    setProperty(r, "first", 1);
    setProperty(r, "value", Chatty{});
  });
  auto text = capture.text();
  // Two lines also show that toString ran once for the statement, not once per sink. The inner
  // line comes first because it is delivered before the outer record is finished.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], "DBG 2025-03-04 05:06:07.089+01:00 inner" + std::string(37, ' ') +
                         " tid=4242 file=chatty.cpp:1 depth=2\n");
  EXPECT_EQ(text[1], "INF 2025-03-04 05:06:07.089+01:00 outer" + std::string(37, ' ') +
                         " tid=4242 file=a.cpp:5 first=1 value=chatty\n");
  auto json = capture.json();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1],
            "{\"lvl\":\"INF\",\"ts\":\"2025-03-04 05:06:07.089+01:00\",\"msg\":\"outer\","
            "\"tid\":4242,\"file\":\"a.cpp:5\",\"first\":1,\"value\":{}}\n");
}

// A run that could still begin a valid character is replaced as one unit: E2 82 lacks only its
// last byte and gives one U+FFFD. E0 80 AF gives three, since 80 cannot follow E0 and neither 80
// nor AF can start a character. The case with a zero byte is built with an explicit length, as a
// plain literal would end at that byte.
TEST(LogOutput, Utf8RepairReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80", "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\x80z", "a\xef\xbf\xbdz"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong slash
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x82", "\xef\xbf\xbd"},  // cut short at the end
      {"\xe2\x82z", "\xef\xbf\xbdz"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {std::string("\0\x7f", 2), std::string("\0\x7f", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(replaceInvalidUtf8(c.in), c.out);
    // Ties the two functions together: a text counts as valid exactly when the repair leaves it
    // unchanged.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
  }
}

// Every JSON line, whatever bytes its properties held, is read back by an
// independent parser, and its texts are those bytes decoded as UTF-8 with
// replacement.
TEST(LogOutput, JsonLinesParseWithAnIndependentParser) {
  std::vector<std::string> values;
  // Each byte value on its own, which covers control characters, quotes, backslashes and lone
  // bytes above 0x7F.
  for (int b = 0; b < 256; ++b) values.emplace_back(1, static_cast<char>(b));
  for (const char* s :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\"quoted\" \\ back",
        "\xe2\x80\xa8 line separator", "\x1b[31mred\x1b[0m", "}\n{\"lvl\":\"FAT\"}"})
    values.emplace_back(s);
  // The fixed seed gives the same 300 strings on each run, so a failure can be repeated.
  std::mt19937 rng(20250304);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 23, so empty values may occur too.
    std::string v(rng() % 24, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    values.push_back(v);
  }

  LogCapture capture;
  static constexpr LogSite site{LogLevel::WARN, "hostile bytes", "a.cpp:6"};
  for (const auto& v : values)
    emitLogRecord(site, kNodeTopics, [&](LogRecord& r) {
      // Carries the original bytes as plain ASCII. The script decodes them with Python's own
      // replacement rules and compares the result with "v", so the expected text does not come
      // from the code under test.
      setProperty(r, "hex", toHex(byteView(v)));
      setProperty(r, "v", v);
      setProperty(r, "list", std::vector<std::string>{v, "x"});
    });
  auto lines = capture.json();
  ASSERT_EQ(lines.size(), values.size());

  std::string dir = ::testing::TempDir();
  std::string linesPath = dir + "/ravo_log_lines.jsonl";
  std::string scriptPath = dir + "/ravo_log_check.py";
  {
    // The inner scopes close both files before the script starts; without that, buffered data
    // could be missing when Python reads them. The captured lines already end in a line feed, so
    // none is added.
    std::ofstream out(linesPath, std::ios::binary);
    for (const auto& l : lines) out << l;
  }
  {
    std::ofstream out(scriptPath);
    // The file is split on raw line feed bytes before any parsing, so a line feed that leaked out
    // of a value would make an extra, broken record. The key list is compared in order, and only
    // the first five failures are printed to keep the output short.
    out << R"(import json, sys
bad = 0
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
lines = raw.split(b'\n')
assert lines[-1] == b'', 'the last line ends with a line feed'
for n, line in enumerate(lines[:-1]):
    try:
        rec = json.loads(line.decode('utf-8'))
        want = bytes.fromhex(rec['hex']).decode('utf-8', 'replace')
        keys = list(rec.keys())
        assert keys == ['lvl', 'ts', 'msg', 'topics', 'tid', 'file', 'hex', 'v', 'list'], keys
        assert rec['v'] == want, (rec['v'], want)
        assert rec['list'] == [want, 'x']
    except Exception as e:
        bad += 1
        if bad <= 5:
            print('line', n, repr(line), e)
print(len(lines) - 1, 'lines,', bad, 'bad')
sys.exit(1 if bad else 0)
)";
  }
  auto result = testing::runCommand("python3 " + scriptPath + " " + linesPath);
  EXPECT_EQ(result.status, 0) << result.output;
  // The command's error stream is part of the output, so a Python traceback also breaks this exact
  // match. The count shows that no line was lost on the way through the file.
  EXPECT_EQ(result.output, std::to_string(values.size()) + " lines, 0 bad\n");

  // The same values never break a text line either.
  auto text = capture.text();
  ASSERT_EQ(text.size(), values.size());
  for (const auto& l : text) {
    ASSERT_EQ(l.back(), '\n');
    // Stops before the final line feed and allows printable ASCII alone, 0x20 to 0x7E. Values are
    // held to this although a message may carry UTF-8 bytes as they are, as the padding test
    // shows.
    for (size_t i = 0; i + 1 < l.size(); ++i)
      ASSERT_TRUE(static_cast<uint8_t>(l[i]) >= 0x20 && static_cast<uint8_t>(l[i]) < 0x7F)
          << ::testing::PrintToString(l);
  }
}

// Several threads log at once while another changes the level and the
// writers: every delivered line is whole, and with a steady set-up none is lost.
TEST(LogOutputCrossThread, ConcurrentStatementsDeliverWholeLines) {
  LogCapture capture;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  auto logMany = [](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      static constexpr LogSite site{LogLevel::INFO, "from a thread", "a.cpp:7"};
      emitLogRecord(site, kNodeTopics, [&](LogRecord& r) {
        setProperty(r, "thread", thread);
        setProperty(r, "i", i);
        // Lengths cycle from 0 to 96, so lines of different sizes are built at the same time and a
        // mix-up between threads would damage their shape.
        setProperty(r, "text", std::string(static_cast<size_t>(i % 97), 'x'));
      });
    }
  };
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(logMany, t);
    for (auto& t : threads) t.join();
  }
  auto text = capture.text();
  auto json = capture.json();
  // 6 threads with 400 statements each make 2400 lines per sink. The threads are joined before the
  // lines are read, so the number is final.
  ASSERT_EQ(text.size(), size_t{kThreads * kPerThread});
  ASSERT_EQ(json.size(), size_t{kThreads * kPerThread});
  for (const auto& l : text) {
    ASSERT_EQ(l.rfind("INF ", 0), 0u);
    // The first line feed must also be the last byte, which rules out two lines joined in one
    // delivery as well as a line cut short.
    ASSERT_EQ(l.find('\n'), l.size() - 1);
  }
  for (const auto& l : json) {
    ASSERT_EQ(l.rfind("{\"lvl\":\"INF\"", 0), 0u);
    ASSERT_EQ(l.substr(l.size() - 2), "}\n");
  }

  capture.clear();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int round = 0; !stop.load(); ++round) {
      // INFO statements pass in the DEBUG rounds and are dropped in the ERROR rounds, and every
      // third round discards the JSON. How many lines arrive depends on timing, so the second half
      // checks no counts.
      setLogLevel(round % 2 ? LogLevel::ERROR : LogLevel::DEBUG);
      defaultQuillspireStreamOutputs[1].writer.store(round % 3 ? &testing::captureJsonLine
                                                               : &discardLogOutput);
      // Colours may be on when a line is built, so it can begin with an escape sequence; the
      // checks below look at line endings and not at the "INF " prefix.
      defaultQuillspireStreamOutputs[0].colors.store(round % 5 == 0);
    }
  });
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(logMany, t);
    for (auto& t : threads) t.join();
  }
  // Set only after the logging threads have finished, so the changes can go on for as long as they
  // log. The changer must be joined before the capture is destroyed, or it could overwrite the
  // restored writers and level.
  stop.store(true);
  changer.join();
  for (const auto& l : capture.text()) ASSERT_EQ(l.find('\n'), l.size() - 1);
  for (const auto& l : capture.json()) ASSERT_EQ(l.substr(l.size() - 2), "}\n");
}

}  // namespace
}  // namespace ravo
