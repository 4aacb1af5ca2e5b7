// The store and lightpush families of the REST server end to end, on three of
// our nodes with the real protocols: A runs relay, the store service on a
// SQLite archive and both lightpush services; B runs the clients and REST and
// knows A through its service slots; C relays. B's REST pushes through A by
// both lightpush routes, C receives each message once, and B's store route
// asks A, which archived what it relayed, by address and through the slot.
// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include <gtest/gtest.h>

#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_api/rest/lightpush/handlers.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/server.h"
#include "ravo/ravo_api/rest/store/handlers.h"
#include "ravo/ravo_lightpush/factories.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"

namespace ravo::testing {
namespace {

const std::string Shard = "/ravo/2/rs/1/0";
constexpr int64_t MaxMessageSize = 150 * 1024;

class RestFamiliesTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    archiveBackend = ArchiveBackend::Sqlite;
  }
  void TearDown() override {
    if (server) waitFor(ravo::stop(server));
    server = nullptr;
    std::vector<Rc<Switch>> switches;
    for (auto& n : nodes) switches.push_back(n->sw);
    NodeTest::TearDown();
    // The real services hold the peer manager, which holds the switch.
    for (auto& sw : switches) sw->ms->handlers.clear();
  }
  TestNode& node(const std::string& label, const std::string& ip) {
    auto& n = makeNode(label, ip);
    addLightPushFactories(n.node->factories, MaxMessageSize);
    n.node->factories.store = storeFactory();
    n.node->factories.storeClient = storeClientFactory(MaxMessageSize);
    return n;
  }
  static Rc<RemotePeerInfo> infoOf(TestNode& n) {
    return RemotePeerInfo::init(peerId(*n.node), n->sw->peerInfo->listenAddrs);
  }
  CurlAnswer push(const std::string& version, const std::string& payload) {
    const std::string body = R"({"pubsubTopic":")" + Shard + R"(","message":{"payload":")" +
                             payload + R"(","contentTopic":"/app/1/chat/proto"}})";
    return curl(base + "/lightpush/" + version + "/message",
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-raw", body});
  }

  RavoRestServerRef server;
  std::string base;
};

TEST_F(RestFamiliesTest, ThreeNodes) {
  auto& a = node("a", "127.0.0.1");
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, MaxMessageSize)).isOk());
  ASSERT_TRUE(
      subscribe(*a.node, {SubscriptionKind::PubsubSub, Shard}, [](PubsubTopic, RavoMessage) {
        return Future<void>::completedVoid();
      }).isOk());
  waitFor(mountLightPush(a.node, {}));
  waitFor(mountLegacyLightPush(a.node, {}));
  ASSERT_TRUE(mountArchive(*a.node, archiveDriver("a"), nullptr).isOk());
  waitFor(mountStore(a.node, {}));
  waitFor(start(a.node));

  auto& c = node("c", "127.0.0.3");
  ASSERT_TRUE(waitFor(mountRelay(c.node, {}, MaxMessageSize)).isOk());
  std::vector<std::string> received;
  ASSERT_TRUE(subscribe(*c.node, {SubscriptionKind::PubsubSub, Shard},
                        [&received](PubsubTopic, RavoMessage m) {
                          received.push_back(fromBytes(m.payload));
                          return Future<void>::completedVoid();
                        })
                  .isOk());
  waitFor(start(c.node));
  waitFor(c->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(eventually(
      [&] {
        return a->ravoRelay->getNumPeersInMesh(Shard).value() == 1 &&
               c->ravoRelay->getNumPeersInMesh(Shard).value() == 1;
      },
      seconds(30)));

  auto& b = node("b", "127.0.0.2");
  ASSERT_TRUE(mountLightPushClient(*b.node).isOk());
  ASSERT_TRUE(mountLegacyLightPushClient(*b.node).isOk());
  ASSERT_TRUE(mountStoreClient(*b.node).isOk());
  waitFor(start(b.node));
  for (auto codec : {RavoLightPushCodec, RavoLegacyLightPushCodec, RavoStoreCodec})
    b->peerManager->addServicePeer(infoOf(a), std::string(codec));
  auto made = newRestHttpServer(parseIpAddress("127.0.0.2"), 0, none(), RestServerLimits::init());
  ASSERT_TRUE(made.isOk());
  server = made.value();
  rest::installStoreFamily(*server->router, b.node, nullptr);
  rest::installLightpushFamily(*server->router, b.node, nullptr);
  ravo::start(server);
  base = "http://127.0.0.2:" + std::to_string(localAddress(*server).port);

  auto answer = push("v3", "djM=");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"relayPeerCount":1})");
  answer = push("v1", "bGVnYWN5");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  ASSERT_TRUE(eventually([&] { return received.size() >= 2; }, seconds(20)));

  const std::string byAddress =
      toString(a->sw->peerInfo->listenAddrs.front()) + "/p2p/" + toString(peerId(*a.node));
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{"peerAddr=" + byAddress, "includeData=1"},
        std::vector<std::string>{"includeData=1"}}) {
    std::vector<std::string> args = {"-G"};
    for (const auto& p : params) args.insert(args.end(), {"--data-urlencode", p});
    auto page = curl(base + "/store/v3/messages", args);
    EXPECT_EQ(page.status, 200) << page.body;
    // A archived what it relayed.
    EXPECT_EQ(throughCommand("jq -c '[.statusCode,[.messages[].message.payload]]'", page.body),
              "[200,[\"djM=\",\"bGVnYWN5\"]]\n")
        << page.body;
    EXPECT_EQ(throughPython(page.body + "\n"), page.body + "\n");
  }
  // Each pushed message once, by then long delivered.
  EXPECT_EQ(received, (std::vector<std::string>{"v3", "legacy"}));
}

}  // namespace
}  // namespace ravo::testing
