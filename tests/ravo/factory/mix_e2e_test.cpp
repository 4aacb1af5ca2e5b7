// The mixnet end to end: nodes of ours made and started by the application with
// the build's protocols, each on its own 127.0.0.N. Five mix nodes, a
// destination running the lightpush service with relay, and a sender whose pool
// lists the five and the destination: the sender's lightpush publish through
// the mixnet reaches the service once and its answer comes back as the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/crypto/curve25519.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/node/api/lightpush_api.h"
#include "foundation/metrics_support.h"
#include "mix/mix_metrics.h"
#include "ravo/ravo_mix/protocol.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";

template <class F>
bool eventually(F done, Duration limit = seconds(30)) {
  for (int64_t waited = 0; waited < limit.nanos(); waited += milliseconds(20).nanos()) {
    if (done()) return true;
    waitFor(sleepAsync(milliseconds(20)));
  }
  return done();
}

std::string addressOf(const Rc<Ravo>& app) {
  return toString(app->node->announcedAddresses.at(0)) + "/p2p/" + toString(peerId(*app->node));
}

class MixE2eTest : public AppTest {
 protected:
  MixE2eTest() { realNetwork = true; }

  AppEnv env() {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    return e;
  }
  // Mix on, with its own mix key and `pool`.
  RavoConfRef mixConf(const std::string& ip, std::vector<MixNodePubInfo> pool = {}) {
    auto c = conf(ip);
    auto m = makeRc<MixConf>();
    auto rng = testRng("mix key " + ip);
    m->mixKey = Curve25519::random(*rng);
    m->mixPubKey = Curve25519::publicKey(m->mixKey);
    m->mixnodes = std::move(pool);
    c->mixConf = some(m);
    return c;
  }
  static MixNodePubInfo poolEntry(const Rc<Ravo>& app, const RavoConfRef& c) {
    return MixNodePubInfo{addressOf(app), c->mixConf.value()->mixPubKey};
  }
};

TEST_F(MixE2eTest, LightpushThroughFiveMixNodes) {
  auto callbacks = makeRc<AppCallbacks>();
  callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  std::vector<Rc<Ravo>> mixes;
  std::vector<MixNodePubInfo> pool;
  for (int i = 0; i < 5; ++i) {
    auto c = mixConf("127.0.0." + std::to_string(81 + i));
    c->relay = true;
    if (!mixes.empty()) c->staticNodes = {addressOf(mixes[0])};
    auto app = startedApp(c, env(), callbacks);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->node->ravoMix);
    mixes.push_back(app);
    pool.push_back(poolEntry(app, c));
  }
  auto cd = mixConf("127.0.0.86");
  cd->relay = true;
  cd->lightPush = true;
  cd->staticNodes = {addressOf(mixes[0])};
  auto dest = startedApp(cd, env(), callbacks);
  ASSERT_TRUE(dest);
  pool.push_back(poolEntry(dest, cd));
  ASSERT_TRUE(eventually([&] {
    auto n = dest->node->ravoRelay->getNumPeersInMesh(Topic);
    return n.isOk() && n.value() > 0;
  }));

  auto cs = mixConf("127.0.0.87", pool);
  cs->remoteLightPushNode = some(addressOf(dest));
  auto sender = startedApp(cs, env());
  ASSERT_TRUE(sender);

  RavoMessage m;
  m.payload = toBytes("through the mixnet");
  m.contentTopic = "/app/1/mix/proto";
  m.timestamp = getNowInNanosecondTime();
  const double exitsBefore = metricSample(mix::mixMessagesRecvd(), std::vector<std::string>{"Exit"});
  auto to = RemotePeerInfo::init(peerId(*dest->node), dest->node->announcedAddresses);
  auto pushed = waitFor(wait(lightpushPublish(sender->node, some(Topic), m, to, true), seconds(60)));
  ASSERT_TRUE(pushed.isOk()) << pushed.error().code << " " << pushed.error().desc.get("");
  // The service's own answer: how many relay peers it handed the message to.
  EXPECT_GE(pushed.value(), 1u);
  EXPECT_EQ(metricSample(mix::mixMessagesRecvd(), std::vector<std::string>{"Exit"}), exitsBefore + 1);
  // The request reached the service from the exit: the sender never met it.
  EXPECT_FALSE(sender->node->sw->isConnected(peerId(*dest->node)));

  waitFor(stop(sender));
  waitFor(stop(dest));
  for (auto& a : mixes) waitFor(stop(a));
  for (auto& a : mixes) EXPECT_EQ(dynamic_cast<RavoMixService&>(*a->node->ravoMix).mix->tasksRunning(), 0u);
}

}  // namespace
}  // namespace ravo::testing
