// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/health/handlers.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_api/rest/rest_support.h"

namespace ravo::testing {
namespace {

// Asks /health over loopback with a scripted monitor behind the handler, then calls healthAnswer
// directly for outcomes that the monitor's port cannot produce. The fixture shares one monitor
// between the handler and the test, so a test sets `script` and `report` before its request and
// reads `asked` and `cancelled` after it. Slow sleeps sixty seconds, far past the five that the
// timing test expects, so only a cancellation can end it in time.
enum class Script { Report, Slow };

// A monitor whose reports follow a script; a slow one notes when its
// cancellation took effect.
class ScriptedHealth : public HealthMonitorPort {
 public:
  Script script = Script::Report;
  HealthReport report;
  // Counts the requests that reached the monitor, which shows whether an answer came from a fresh
  // report.
  int asked = 0;
  bool cancelled = false;

  void setNode(Rc<RavoNode>) override {}
  Rc<OnlineMonitorPort> onlineMonitor() override { return nullptr; }
  Result<void, std::string> start() override { return ok(); }
  Future<void> stop() override { co_return; }
  void setOverallHealth(HealthStatus) override {}
  // Not a coroutine itself: it counts the call at once and hands a counted reference to
  // scripted(), which does the waiting.
  Future<HealthReport, CancelOnly> getNodeHealthReport() override {
    ++asked;
    return scripted(Rc<ScriptedHealth>(this));
  }

 private:
  // Static, with the monitor as a parameter, so that the coroutine's frame holds a reference while
  // it sleeps. A member coroutine would keep only a bare `this`.
  static Future<HealthReport, CancelOnly> scripted(Rc<ScriptedHealth> self) {
    if (self->script == Script::Slow) {
      auto sleeping = sleepAsync(seconds(60));
      // The wait has to return, not throw, when the sleep is cancelled, because the next line
      // records how it ended. CancelledError is then thrown by hand, so that the report itself
      // ends as cancelled.
      co_await awaitFinished(sleeping);
      self->cancelled = sleeping.cancelled();
      throw CancelledError();
    }
    co_return self->report;
  }
};

class HealthEndpointTest : public RestServerTest {
 protected:
  void SetUp() override {
    server = restServer();
    // `monitor` is built by its member initializer before SetUp runs, so the handler gets the very
    // object that the tests script.
    installHealthApiHandler(*server->router, monitor);
  }
  RavoRestServerRef server;
  Rc<ScriptedHealth> monitor = makeRc<ScriptedHealth>();
};

TEST_F(HealthEndpointTest, AnswersTheReport) {
  monitor->report.nodeHealth = HealthStatus::READY;
  auto relay = ProtocolHealth::init("Rln Relay");
  // The quotes inside the description check the escaping. Only the protocol that is not ready has
  // a `desc` member; each entry uses the protocol's name as its key.
  monitor->report.protocolsHealth = {relay.ready(), ProtocolHealth::init("Store").notReady("no \"peers\"")};
  CurlAnswer a = curl(url(server, "/health"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body,
            "{\"nodeHealth\":\"READY\",\"protocolsHealth\":[{\"Rln Relay\":\"READY\"},"
            "{\"Store\":\"NOT_READY\",\"desc\":\"no \\\"peers\\\"\"}]}");
  EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n");
  (void)curl(url(server, "/health"));
  EXPECT_EQ(monitor->asked, 2) << "a report is never reused";
  // A report as constructed has no protocols, which must show as an empty array next to
  // INITIALIZING.
  monitor->report = HealthReport{};
  EXPECT_EQ(curl(url(server, "/health")).body,
            "{\"nodeHealth\":\"INITIALIZING\",\"protocolsHealth\":[]}");
}

TEST_F(HealthEndpointTest, ASlowReportTimesOutOnceCancelled) {
  monitor->script = Script::Slow;
  const Moment started = now();
  CurlAnswer a = curl(url(server, "/health"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Health check timed out");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  // Read right after the answer arrived, so the flag is set only if the handler waited for the
  // cancellation to take effect before it replied.
  EXPECT_TRUE(monitor->cancelled) << "answered before the report was cancelled";
  // A lower bound only: it catches an answer given too early, while a slow machine cannot make it
  // fail.
  EXPECT_GE((now() - started).nanos(), seconds(5).nanos());
}

TEST(HealthAnswer, Outcomes) {
  auto done = Future<HealthReport>::completedWith(HealthReport{});
  auto encodeFails = [](const HealthReport&) -> Result<std::vector<uint8_t>, std::string> {
    return err(std::string("unable to serialize data"));
  };
  auto encodeRaises = [](const HealthReport&) -> Result<std::vector<uint8_t>, std::string> {
    throw ValueError("broken report");
  };
  auto encodeOk = [](const HealthReport&) -> Result<std::vector<uint8_t>, std::string> {
    return ok(std::vector<uint8_t>{'{', '}'});
  };
  // The monitor's port never fails; a report that did is answered all the same.
  auto failed = Future<HealthReport>::init("test");
  failed.fail(ValueError("no report"));
  LogCapture capture;
  struct Case {
    // Points at `done` or `failed` above, which must outlive the table.
    const Future<HealthReport>* report;
    bool inTime;
    HealthReportEncoder encode;
    HttpCode status;
    std::string body;
  };
  // `inTime` decides before the future's state does: `done` holds a finished report, yet with
  // false it is answered as timed out. A failed report gives 503, the other failures 500, and an
  // encoder that throws is answered like one that returns an error, with a text of its own.
  const std::vector<Case> cases = {
      {&done, true, encodeOk, HttpCode::Http200, "{}"},
      {&done, false, encodeOk, HttpCode::Http500, "Health check timed out"},
      {&failed, true, encodeOk, HttpCode::Http503, "Health check failed"},
      {&done, true, encodeFails, HttpCode::Http500, "Failed to serialize health report"},
      {&done, true, encodeRaises, HttpCode::Http500, "exception reading state: broken report"},
  };
  for (const auto& c : cases) {
    RestApiResponse r = healthAnswer(*c.report, c.inTime, c.encode);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(fromBytes(r.content.data), c.body);
  }
  bool logged = false;
  // One record must hold all three parts; finding them spread over several lines is not enough.
  // Only the row with `encodeFails` carries this error text.
  for (const auto& line : capture.json())
    logged = logged ||
             (line.find("An error ocurred while building the json healthReport response") !=
                  std::string::npos &&
              line.find("\"error\":\"unable to serialize data\"") != std::string::npos &&
              line.find("ravo node rest health_api") != std::string::npos);
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace ravo::testing
