// The keep-alive for real, at 1 s and 12 s: our node dials two peers, one of
// our nodes (on a thread and loop of its own, so that it can be paused) and
// the JavaScript libp2p peer of the interop suite (a black box, paused with
// SIGSTOP). Pings to a paused peer go unanswered until their 5 s limit.
// Skipped when node or the interop packages are missing.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "js_peer.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/peer_manager/pm_support.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

// One of our nodes on a thread of its own. Pausing it stops its loop, as
// SIGSTOP stops a process: its sockets stay open and nothing answers.
class PausableNode {
 public:
  explicit PausableNode(std::function<RavoConfRef()> makeConf)
      : thread_([this, makeConf] { run(makeConf); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~PausableNode() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      paused_ = false;
    }
    changed_.notify_all();
    thread_.join();
  }
  void pause() { set(true); }
  void resume() { set(false); }
  // Its listen address with its peer id; empty when it did not start.
  std::string address;

 private:
  void set(bool paused) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = paused;
    }
    changed_.notify_all();
  }
  void run(const std::function<RavoConfRef()>& makeConf) {
    AppEnv env = defaultAppEnv();
    env.setupLog = {};  // the process's log belongs to the test
    auto made = waitFor(Ravo::create(makeConf(), nullptr, std::move(env)));
    Rc<Ravo> app = made.isOk() ? made.value() : nullptr;
    if (app && waitFor(startRavo(app)).isOk()) {
      address = toString(app->node->announcedAddresses.at(0)) + "/p2p/" +
                toString(peerId(*app->node));
      // The keep-alive records of the log are the other node's.
      waitFor(app->healthMonitor->stop());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !paused_; });
        if (quit_) break;
      }
      waitFor(sleepAsync(milliseconds(10)));
    }
    if (app) {
      waitFor(stop(app));
      waitFor(close(app));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false, paused_ = false, quit_ = false;
  std::thread thread_;
};

class KeepalivePeers : public AppTest {
 protected:
  void SetUp() override {
    struct stat st;
    if (std::system("command -v node >/dev/null 2>&1") != 0 ||
        stat(testdataPath("../interop/node_modules/libp2p").c_str(), &st) != 0)
      RAVO_MISSING("node or the interop packages missing");
    AppTest::SetUp();
  }
};

// `eventually` at a slower pace: every check copies the whole trace log.
template <class F>
bool within(Duration limit, F done) {
  const Moment until = fromNow(limit);
  while (!done()) {
    if (now() > until) return false;
    waitFor(sleepAsync(milliseconds(250)));
  }
  return true;
}

// "Keepalive results" records since `from`: attempted and successful pings.
std::vector<std::pair<int, int>> results(const LogCapture& capture, size_t from) {
  std::vector<std::pair<int, int>> out;
  auto lines = capture.json();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("\"msg\":\"Keepalive results\"") == std::string::npos) continue;
    int attempted = -1, successful = -1;
    std::sscanf(lines[i].c_str() + lines[i].find("\"attemptedPings\":"),
                "\"attemptedPings\":%d,\"successfulPings\":%d", &attempted, &successful);
    out.emplace_back(attempted, successful);
  }
  return out;
}

// The records since `from` that tell why a connection is missing: dials that
// failed or ended, connections refused or dropped, rounds without an answer.
// Our other node's records are in the same log.
std::string connectionRecords(const LogCapture& capture, size_t from) {
  std::string out;
  auto lines = capture.json();
  for (size_t i = from; i < lines.size(); ++i) {
    for (const char* what : {"Connecting peer failed", "Finished dialing", "isconnect",
                             "Too many connections", "Killing all connections",
                             "All pings failed"}) {
      if (lines[i].find(what) == std::string::npos) continue;
      out += "\n" + lines[i];
      break;
    }
  }
  return out;
}

TEST_F(KeepalivePeers, PausedPeersAreCountedThenDroppedAndDialledAgain) {
  NodeChild js(testdataPath("../interop/js_peer.mjs"), {"--listen", "/ip4/127.0.0.52/tcp/0"});
  std::string jsAddress, pending;
  ASSERT_TRUE(eventually(
      [&] {
        js.readAvailable(pending);
        auto eol = pending.find('\n');
        if (eol != std::string::npos) jsAddress = pending.substr(0, eol);
        return !jsAddress.empty();
      },
      seconds(60)))
      << "the JavaScript peer printed no address";
  PausableNode ours([this] { return conf("127.0.0.51"); });
  ASSERT_FALSE(ours.address.empty());

  auto env = appEnv();
  env.services = defaultAppEnv().services;
  realNetwork = true;
  auto app = startedApp(conf("127.0.0.50"), env);
  ASSERT_TRUE(app);
  // The JavaScript peer speaks no node protocol: the cluster check, which
  // would drop it, is off on this node (which still answers our other node's).
  app->node->peerManager->ravoMetadata = nullptr;
  Rc<NodeHealthMonitor> monitor(static_cast<NodeHealthMonitor*>(app->healthMonitor.get()));
  waitFor(monitor->stop());
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  ASSERT_TRUE(monitor->startKeepalive(seconds(1), seconds(12)).isOk());
  auto outbound = [&] { return app->node->peerManager->connectedPeers().second.size(); };
  waitFor(connectToNodes(*app->node, std::vector<std::string>{ours.address, jsAddress}, "test"));
  ASSERT_TRUE(within(seconds(30), [&] { return outbound() == 2; }));
  ASSERT_TRUE(within(seconds(30), [&] { return !results(capture, 0).empty(); }));
  EXPECT_EQ(results(capture, 0).back(), std::make_pair(2, 2));

  // The JavaScript peer paused: one failure in every iteration, connections kept.
  ASSERT_EQ(kill(js.pid(), SIGSTOP), 0);
  size_t from = capture.json().size();
  const double before = seriesValue("ravo_node_errors", {"keep_alive_failure"});
  ASSERT_TRUE(within(seconds(60), [&] { return results(capture, from).size() >= 3; }));
  auto seen = results(capture, from);
  // The first iteration may have pinged before the pause took.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::make_pair(2, 1)) << i;
  double failures = 0;
  for (const auto& [attempted, successful] : seen) failures += attempted - successful;
  EXPECT_GE(seriesValue("ravo_node_errors", {"keep_alive_failure"}) - before, failures);
  EXPECT_EQ(outbound(), 2u);
  EXPECT_THAT(logRecords(capture, "All pings failed"), ::testing::IsEmpty());

  // Both paused: three iterations with every ping failed, then every connection dropped.
  ours.pause();
  from = capture.json().size();
  const std::string drop =
      "Too many consecutive ping failures, node likely disconnected. Killing all connections";
  ASSERT_TRUE(within(seconds(90), [&] { return !logRecords(capture, drop).empty(); }));
  auto fails = logRecords(capture, "All pings failed");
  ASSERT_GE(fails.size(), 3u);
  EXPECT_NE(fails.back().find("\"consecutiveFailures\":3"), std::string::npos) << fails.back();
  EXPECT_TRUE(within(seconds(20), [&] { return outbound() == 0; }));
  EXPECT_THAT(logRecords(capture, "Keep alive hasn't been executed recently. Killing all "
                                  "connections"),
              ::testing::IsEmpty())
      << "waiting for pings is no gap";

  // Resumed, each is dialled again.
  ASSERT_EQ(kill(js.pid(), SIGCONT), 0);
  ours.resume();
  from = capture.json().size();
  waitFor(connectToNodes(*app->node, std::vector<std::string>{ours.address, jsAddress}, "test"));
  EXPECT_TRUE(within(seconds(30), [&] { return outbound() == 2; }))
      << outbound() << " connected; since the resume:" << connectionRecords(capture, from);
  waitFor(monitor->stop());
}

}  // namespace
}  // namespace ravo::testing
