// The js-libp2p light client of tests/interop/records (a black box over npm
// packages) against our nodes on 127.0.0.N: it gets records from our
// peer-exchange service that @chainsafe/enr verifies, serves its metadata to
// our peer manager's check, which keeps it or drops it by its cluster, and
// asks our metadata service. Skipped when node or the packages are missing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "js_peer.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

// The light client as a child process: its stdout lines are read while the
// test's loop runs, and closing its stdin ends it.
class JsLightPeer {
 public:
  explicit JsLightPeer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> all = {"node", jsPeerDir() + "/light_protocols_peer.mjs"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~JsLightPeer() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50'000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  // The next line whose "event" is `event`, while the loop runs; lines of
  // other events are kept in `seen`.
  Json next(const std::string& event, Duration limit = seconds(20)) {
    Json found;
    const bool got = eventually(
        [&] {
          char buf[4096];
          for (ssize_t n; (n = ::read(stdout_, buf, sizeof buf)) > 0;) pending_.append(buf, n);
          for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
            seen.push_back(Json::parse(pending_.substr(0, eol)));
            pending_.erase(0, eol + 1);
          }
          for (auto it = seen.begin(); it != seen.end(); ++it) {
            EXPECT_NE((*it)["event"].str, "error") << (*it)["error"].str;
            if ((*it)["event"].str == event) {
              found = *it;
              seen.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    EXPECT_TRUE(got) << "no " << event << " line";
    return found;
  }
  std::vector<Json> seen;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string pending_;
};

class JsLightClient : public NodeTest {
 protected:
  void SetUp() override {
    if (!jsPeerAvailable({"protobufjs", "@chainsafe/enr"}) ||
        !jsPeerAvailable({"../../node_modules/libp2p"}))
      GTEST_SKIP() << "node or the interop packages missing";
  }
  static std::string fullAddress(TestNode& t) {
    return toString(t->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" + toString(peerId(*t.node));
  }
};

TEST_F(JsLightClient, GetsRecordsItVerifies) {
  auto& s = makeNode("px service", "127.0.0.2");
  std::set<std::string> cached;
  for (uint8_t seed = 1; seed <= 5; ++seed) {
    auto record = testRecord(seed, 1);
    cached.insert(toHex(record.raw));
    auto peer =
        RemotePeerInfo::init(testPeerId("found " + std::to_string(seed)), {}, std::move(record));
    s->peerManager->addPeer(*peer, PeerOrigin::Discv5);
  }
  waitFor(mountPeerExchange(s.node, ok(uint16_t{1}), {}));
  waitFor(start(s.node));
  auto* px = dynamic_cast<RavoPeerExchange*>(s->ravoPeerExchange.get());
  ASSERT_TRUE(eventually([&] { return px->enrCache.size() == 5; }));

  JsLightPeer js({"--dial", fullAddress(s), "--px", "10"});
  auto answer = js.next("px");
  EXPECT_EQ(answer["status"].integer(), 200);
  std::set<std::string> got;
  for (const auto& r : answer["records"].arr) {
    got.insert(r["hex"].str);
    EXPECT_EQ(r["seq"].str, "1");
  }
  EXPECT_EQ(got, cached);
  EXPECT_EQ(answer["records"].size(), 5u);
  js.next("ready");
}

TEST_F(JsLightClient, MetadataBothWays) {
  auto& n = makeNode("node", "127.0.0.3");
  ASSERT_TRUE(mountMetadata(*n.node, 1).isOk());
  // Our shards are the relay's subscriptions.
  ASSERT_TRUE(waitFor(mountRelay(n.node, {}, 1024)).isOk());
  for (const char* topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/5"}) {
    ASSERT_TRUE(
        subscribe(*n.node, {SubscriptionKind::PubsubSub, topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
  }
  waitFor(start(n.node));

  // Of our cluster: checked, kept, and told our cluster.
  {
    LogCapture capture;
    JsLightPeer js(
        {"--dial", fullAddress(n), "--cluster", "1", "--shards", "0,5", "--ask-metadata"});
    auto ours = js.next("metadata");
    EXPECT_EQ(ours["clusterId"].integer(), 1);
    std::vector<long long> shards;
    for (const auto& v : ours["shards"].arr) shards.push_back(v.integer());
    EXPECT_EQ(shards, (std::vector<long long>{0, 5}));
    const PeerId id = PeerId::init(std::string_view(js.next("ready")["peerId"].str)).value();
    EXPECT_EQ(js.next("served-metadata")["clusterId"].integer(), 1);
    waitFor(sleepAsync(milliseconds(300)));
    EXPECT_TRUE(n->sw->isConnected(id));
    EXPECT_TRUE(logRecords(capture, "disconnecting from peer").empty());
  }
  // Of another cluster: dropped, with the reason.
  {
    LogCapture capture;
    JsLightPeer js({"--dial", fullAddress(n), "--cluster", "2"});
    const PeerId id = PeerId::init(std::string_view(js.next("ready")["peerId"].str)).value();
    ASSERT_TRUE(eventually([&] { return !n->sw->isConnected(id); }));
    auto dropped = logRecords(capture, "disconnecting from peer");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_THAT(dropped[0], HasSubstr("different clusterId reported: 1 vs 2"));
  }
}

}  // namespace
}  // namespace ravo::testing
