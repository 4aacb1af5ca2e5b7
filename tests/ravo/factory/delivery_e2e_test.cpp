// Reliability mode end to end: nodes of ours, made and started by the
// application object with the build's protocols (real network, NAT none, each
// on its own 127.0.0.N) and the real delivery monitor on short periods, its
// database in a temporary directory. A relay and store node S, a relay and
// lightpush service node P beside it, a filter service node F that nobody
// relays to, and a light node L (lightpush through P, filter through F, S as
// its storenode): what L publishes comes back SUCCESSFUL once S holds it, and
// since F never sees it, the same messages come back as missed.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ravo/factory/app_fixture.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/delivery_monitor/delivery_monitor.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";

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

class DeliveryE2eTest : public AppTest {
 protected:
  TempDir dir;

  DeliveryE2eTest() { realNetwork = true; }

  // The build's protocols; the delivery monitor with its database in `dir`
  // under `name` and the given periods.
  AppEnv env(const std::string& name = "nd.db", DeliveryMonitorOptions options = {}) {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    options.storagePath = dir.file(name);
    e.services.newDeliveryMonitor = deliveryMonitorFactory(options);
    return e;
  }
  RavoConfRef reliable(const std::string& ip, const std::string& storenode) {
    auto c = conf(ip);
    c->p2pReliability = true;
    c->remoteStoreNode = some(storenode);
    return c;
  }
  static Rc<DeliveryMonitor> monitorOf(const Rc<Ravo>& app) {
    return Rc<DeliveryMonitor>(dynamic_cast<DeliveryMonitor*>(app->deliveryMonitor.get()));
  }
};

// The real build makes the monitor from the node's clients; without a
// storenode it refuses; a stop stops the loops and a new start runs each once.
TEST_F(DeliveryE2eTest, TheApplicationMakesStartsAndStopsTheMonitor) {
  const std::string storenode = "/ip4/127.0.0.61/tcp/1/p2p/" + toString(peerIdOf("store"));
  auto off = create(conf("127.0.0.60"), env());
  ASSERT_TRUE(off.isOk()) << off.error();
  EXPECT_FALSE(off.value()->deliveryMonitor);
  auto c = conf("127.0.0.60");
  c->p2pReliability = true;
  auto noStore = create(c, env());
  ASSERT_TRUE(noStore.isErr());
  EXPECT_EQ(noStore.error(), "A storenode should be set when reliability mode is on");

  auto app = startedApp(reliable("127.0.0.60", storenode), env());
  ASSERT_TRUE(app);
  auto monitor = monitorOf(app);
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(std::filesystem::exists(dir.file("nd.db")));
  EXPECT_EQ(monitor->runningLoops(), 3u);
  waitFor(stop(app));
  EXPECT_EQ(monitor->runningLoops(), 0u);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  EXPECT_EQ(monitor->runningLoops(), 3u);
}

TEST_F(DeliveryE2eTest, PublishedMessagesAreConfirmedAndMissedOnesFound) {
  auto callbacks = makeRc<AppCallbacks>();
  callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };

  auto cs = conf("127.0.0.62");
  cs->relay = true;
  StoreServiceConf store;
  store.dbMigration = true;
  store.dbURl = "sqlite://" + dir.file("store.sqlite3");
  cs->storeServiceConf = some(store);
  auto s = startedApp(cs, env("s.db"), callbacks);
  ASSERT_TRUE(s);

  auto cp = conf("127.0.0.63");
  cp->relay = true;
  cp->lightPush = true;
  cp->staticNodes = {addressOf(s)};
  auto p = startedApp(cp, env("p.db"), callbacks);
  ASSERT_TRUE(p);

  // Cut off from the publisher: F relays to nobody.
  auto cf = conf("127.0.0.64");
  cf->relay = true;
  cf->filterServiceConf = some(FilterServiceConf{10, 300, 100});
  auto f = startedApp(cf, env("f.db"), callbacks);
  ASSERT_TRUE(f);

  DeliveryMonitorOptions short_;
  short_.send.checkPeriod = milliseconds(200);
  short_.send.checkAfter = milliseconds(200);
  short_.recv.checkPeriod = seconds(2);
  short_.recv.windowMargin = seconds(10);
  auto cl = reliable("127.0.0.65", addressOf(s));
  cl->remoteLightPushNode = some(addressOf(p));
  cl->remoteFilterNode = some(addressOf(f));
  auto l = create(cl, env("l.db", short_));
  ASSERT_TRUE(l.isOk()) << l.error();
  struct Outcome {
    DeliverySuccess success;
    DeliveryDirection dir;
    std::string comment;
    std::string payload;
    RavoMessageHash hash;
  };
  std::vector<Outcome> outcomes;
  l.value()->deliveryMonitor->setDeliveryFeedback(
      [&outcomes](DeliverySuccess success, DeliveryDirection dir, std::string comment,
                  RavoMessageHash hash, RavoMessage msg) {
        outcomes.push_back({success, dir, std::move(comment),
                            std::string(msg.payload.begin(), msg.payload.end()), hash});
      });
  ASSERT_TRUE(waitFor(startRavo(l.value())).isOk());
  Rc<Ravo> light = l.value();

  ASSERT_TRUE(eventually([&] {
    auto n = p->node->ravoRelay->getNumPeersInMesh(Topic);
    return n.isOk() && n.value() > 0;
  }));
  auto fPeer = RemotePeerInfo::init(peerId(*f->node), f->node->announcedAddresses);
  auto subscribed = waitFor(filterSubscribe(light->node, some(Topic), {Chat}, fPeer));
  ASSERT_TRUE(subscribed.isOk());

  std::set<RavoMessageHash> sent;
  for (const std::string text : {"first", "second"}) {
    RavoMessage m;
    m.payload = toBytes(text);
    m.contentTopic = Chat;
    m.timestamp = getNowInNanosecondTime();
    auto pushed = waitFor(lightpushPublish(light->node, some(Topic), m, nullptr, false));
    ASSERT_TRUE(pushed.isOk()) << text;
    sent.insert(computeMessageHash(Topic, m));
  }
  auto count = [&](DeliveryDirection dir) {
    return std::count_if(outcomes.begin(), outcomes.end(),
                         [dir](const Outcome& o) { return o.dir == dir; });
  };
  ASSERT_TRUE(eventually([&] {
    return count(DeliveryDirection::PUBLISHING) >= 2 && count(DeliveryDirection::RECEIVING) >= 2;
  })) << outcomes.size();
  std::set<std::string> confirmed, missed;
  for (const auto& o : outcomes) {
    EXPECT_TRUE(sent.contains(o.hash));
    if (o.dir == DeliveryDirection::PUBLISHING) {
      EXPECT_EQ(o.success, DeliverySuccess::SUCCESSFUL);
      EXPECT_EQ(o.comment, "messages published correctly");
      confirmed.insert(o.payload);
    } else {
      EXPECT_EQ(o.success, DeliverySuccess::UNSUCCESSFUL);
      EXPECT_EQ(o.comment, "Missed message");
      missed.insert(o.payload);
    }
  }
  EXPECT_EQ(confirmed, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(missed, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(monitorOf(light)->sendMonitor->pendingCount(), 0u);
}

}  // namespace
}  // namespace ravo::testing
