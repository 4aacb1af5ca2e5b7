// The node's metrics start-up and log: the port with the shift, a busy port's
// text, the seven lines on a test clock with fresh counts and repeated
// readings, and what a stop leaves (no log, no thread, a free port).
#include "ravo/node/ravo_metrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dravent/apps/http/server_support.h"
#include "dravent/port_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/utils/collector.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/ravo_node.h"

namespace ravo::testing {
namespace {

// The log's clock: each sleep is recorded and lasts until the test fires it.
struct TestClock {
  // One entry for each sleep the log has begun, so the size also tells how many rounds it has
  // reached.
  std::vector<Duration> asked;
  Rc<AsyncEvent> wake = newAsyncEvent();
  MetricsLogSleep sleep() {
    return [this](Duration d) -> Future<void, CancelOnly> {
      asked.push_back(d);
      // Must come before the wait: the event is still set from the last tick, and without clearing
      // it this sleep would end at once.
      wake->clear();
      return wake->wait();
    };
  }
  // Lets the pending sleep end and waits until the log sleeps again.
  bool tick() {
    // Read before the event fires, so that the next sleep is counted as new. The log writes its
    // lines before it sleeps again, so a true result means that the round is complete.
    size_t before = asked.size();
    wake->fire();
    return eventually([&] { return asked.size() > before; });
  }
};

MetricsServerConf confOn(uint16_t port, bool logging) {
  return MetricsServerConf{parseIpAddress("127.0.0.1"), port, logging};
}

class RavoMetricsTest : public HttpServerTest {
 protected:
  void TearDown() override {
    // Stops what the test started before the base fixture is taken down.
    for (auto& p : ports_) waitFor(p->stop());
    ports_.clear();
    HttpServerTest::TearDown();
  }
  Result<Rc<MetricsServerPort>, std::string> started(MetricsServerConf conf, uint16_t shift,
                                                     MetricsLogSleep sleep = sleepAsync) {
    auto r = waitFor(startMetricsServerAndLogging(conf, shift, std::move(sleep)));
    // Only a successful start yields something to stop; an error is handed on for the test to
    // examine.
    if (r.isOk()) ports_.push_back(r.value());
    return r;
  }
  // The HTTP status of a GET of /metrics on `port`, by curl.
  std::string scrape(uint16_t port) {
    // The body goes to /dev/null and only the status code is printed, so the output can be
    // compared with "200" directly. The time limit keeps a silent endpoint from hanging the test.
    OutputChild curl({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
    EXPECT_TRUE(curl.await());
    return curl.output();
  }

 private:
  std::vector<Rc<MetricsServerPort>> ports_;
};

// The sum wraps at 65536 without an error: 65535 + 2 gives 1, and 65534 + 2 gives 0.
TEST_F(RavoMetricsTest, ThePortTakesTheShiftOnSixteenBits) {
  EXPECT_EQ(metricsServerPort(confOn(8008, false), 2), 8010);
  EXPECT_EQ(metricsServerPort(confOn(65535, false), 2), 1);
  EXPECT_EQ(metricsServerPort(confOn(65534, false), 2), 0);

  const uint16_t port = freePort();
  // Configured two below the free port, so the shift of 2 lands on it; the scrape then proves that
  // the server listens on the shifted port.
  auto r = started(confOn(static_cast<uint16_t>(port - 2), false), 2);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(scrape(port), "200");
}

TEST_F(RavoMetricsTest, ABusyPortStartsNothing) {
  const uint16_t port = freePort();
  // Keeps the port occupied for the whole start attempt; it is closed before the assertions, so a
  // failing one does not leave the socket open.
  int holder = listeningSocket("127.0.0.1", port);
  ASSERT_GE(holder, 0);
  // Counted before the start, as the level that the thread count must return to.
  const int threads = threadCount();
  TestClock clock;
  auto r = started(confOn(port, true), 0, clock.sleep());
  ::close(holder);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "Starting metrics server failed: metrics HTTP server start failed: Metrics server "
            "returns an error: " +
                transportOsError(OSErrorCode{EADDRINUSE}).msg());
  // The log sleeps first of all, so an empty list means that it never ran.
  EXPECT_TRUE(clock.asked.empty()) << "a log was started";
  EXPECT_TRUE(threadsFallBackTo(threads)) << "the endpoint's thread is left";
}

// Returns the raw JSON value up to the next comma or brace, quotes included, so the text "2.0" and
// the number 2.0 stay distinguishable. The 8 is the length of the searched key with its quotes and
// colon.
std::string countOf(const std::string& record) {
  size_t at = record.find("\"count\":");
  if (at == std::string::npos) return "?";
  size_t end = record.find_first_of(",}", at);
  return record.substr(at + 8, end - at - 8);
}

TEST_F(RavoMetricsTest, TheLogOnATestClock) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  TestClock clock;
  incCounter(ravoNodeErrors(), {"test_error"}, 3);
  // The registry is shared by the process and may hold counts from other tests, so the expected
  // first values are read here and not assumed to be 3.
  const double errors = parseCollectorIntoF64(ravoNodeErrors());
  const double conns = parseCollectorIntoF64(nodeConnsInitiated());
  setGauge(ravoStorePeers(), {}, 4);
  setGauge(ravoFilterPeers(), {}, 1.5);
  auto r = started(confOn(freePort(), true), 0, clock.sleep());
  ASSERT_TRUE(r.isOk()) << r.error();
  ASSERT_EQ(clock.asked.size(), 1u);
  EXPECT_EQ(clock.asked[0], seconds(600)) << "the first run comes 600 s after the start";
  const std::vector<std::string> messages = {
      "Total connections initiated", "Total messages",        "Total store peers",
      "Total peer exchange peers",   "Total lightpush peers", "Total filter peers",
      "Total errors"};
  // Returns the lines since the last call and clears the capture, so each block holds one round.
  auto block = [&] {
    std::vector<std::string> lines;
    // The RLN relay's own lines follow under their own topic.
    for (const auto& line : capture.json())
      if (line.find("\"msg\":\"Total ") != std::string::npos &&
          line.find("\"topics\":\"ravo node metrics\"") != std::string::npos)
        lines.push_back(line);
    capture.clear();
    return lines;
  };
  // Starting writes nothing; the first lines come after the first sleep ends.
  EXPECT_TRUE(block().empty());

  ASSERT_TRUE(clock.tick());
  auto first = block();
  ASSERT_EQ(first.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_NE(first[i].find("\"msg\":\"" + messages[i] + "\""), std::string::npos) << first[i];
    EXPECT_NE(first[i].find("\"topics\":\"ravo node metrics\""), std::string::npos) << first[i];
  }
  // The fresh counts are texts, the readings numbers.
  EXPECT_EQ(countOf(first[0]), "\"" + floatText(conns) + "\"");
  // The first round reports everything counted so far, including what came before the start.
  EXPECT_EQ(countOf(first[6]), "\"" + floatText(errors) + "\"");
  // A gauge is printed as it reads, as an unquoted number: 4 appears as 4.0.
  EXPECT_EQ(countOf(first[2]), "4.0");
  EXPECT_EQ(countOf(first[5]), "1.5");
  EXPECT_EQ(clock.asked.back(), seconds(600));

  ASSERT_TRUE(clock.tick());
  auto second = block();
  ASSERT_EQ(second.size(), 7u);
  // Nothing was counted since the last round, so the fresh counts are zero, while the five
  // readings between them repeat.
  EXPECT_EQ(countOf(second[0]), "\"0.0\"");
  EXPECT_EQ(countOf(second[6]), "\"0.0\"");
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(countOf(second[i]), countOf(first[i])) << messages[i];

  incCounter(ravoNodeErrors(), {"test_error"}, 2);
  ASSERT_TRUE(clock.tick());
  // Only the 2 errors added since the last round, not the running total that also holds the 3 from
  // before.
  EXPECT_EQ(countOf(block().at(6)), "\"2.0\"");
}

TEST_F(RavoMetricsTest, StopEndsTheLogTheThreadAndThePort) {
  const int threads = threadCount();
  const uint16_t port = freePort();
  TestClock clock;
  // Started directly and not through started(), since this test does the stopping itself.
  auto r = waitFor(startMetricsServerAndLogging(confOn(port, true), 0, clock.sleep()));
  ASSERT_TRUE(r.isOk()) << r.error();
  auto metrics = r.value();
  EXPECT_EQ(scrape(port), "200");
  // The endpoint runs one thread of its own, and the log adds none.
  EXPECT_EQ(threadCount(), threads + 1);
  waitFor(metrics->stop());
  // The log's future is a member of the concrete server, not of the port interface, hence the
  // cast.
  auto& own = static_cast<RavoMetricsServer&>(*metrics);
  EXPECT_TRUE(own.log.finished());
  EXPECT_TRUE(threadsFallBackTo(threads));
  // Binding the port again shows that the listening socket was really released.
  int again = listeningSocket("127.0.0.1", port);
  EXPECT_GE(again, 0) << "the port is still taken";
  ::close(again);
  // Stopping a second time must complete as well.
  waitFor(metrics->stop());

  // A new start runs one log of its own.
  clock.asked.clear();
  auto restarted = started(confOn(port, true), 0, clock.sleep());
  ASSERT_TRUE(restarted.isOk()) << restarted.error();
  // One sleep only: the stopped log does not wake up beside the new one.
  EXPECT_EQ(clock.asked.size(), 1u);
  EXPECT_EQ(scrape(port), "200");
}

}  // namespace
}  // namespace ravo::testing
