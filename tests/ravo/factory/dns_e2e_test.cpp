// DNS node lists end to end: nodes of ours, made and started by the
// application object with the build's own services (real network, NAT none,
// each on its own 127.0.0.N), publish their records in a list that
// make_tree.mjs writes and dnsmasq serves on port 53. A node started with the
// list's URL connects to them as its dynamic bootstrap peers and takes their
// records as discv5 bootstrap records: at its start, or, when no server
// answered then, from its DNS retry loop.
#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "dnsdisc_support.h"
#include "ravo/discovery/dnsdisc_read_support.h"
#include "ravo/discovery/ravo_dnsdisc.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/factory/conf_log_support.h"
#include "ravo/ravo_peer_exchange/px_support.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kDnsAddress = processAddress(134);
// A well-formed list link that no server here answers for.
const std::string kSomeList =
    "enrtree://AM5FCQLWIZX2QFPNJAP7VUERCCRNGRHWZG3YYHIUV7BVDQ5FDPRT2@nodes.example.org";

std::vector<std::string> enrTexts(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(toURI(r));
  return out;
}

std::vector<PeerId> idsOf(const std::vector<RemotePeerInfoRef>& peers) {
  std::vector<PeerId> out;
  for (const auto& p : peers) out.push_back(p->peerId);
  return out;
}

double dynamicBootstrapDials() {
  return labelled("ravo_node_conns_initiated", {"dynamic bootstrap"});
}

class DnsAppTest : public AppTest {
 protected:
  // What `ravo_new` builds with; the test's capture keeps the logging.
  static AppEnv buildEnv() {
    AppEnv env = defaultAppEnv();
    env.setupLog = {};
    return env;
  }
  RavoConfRef discv5Conf(const std::string& ip, std::vector<std::string> bootstrap = {}) {
    return discv5NodeConf(ip, std::move(bootstrap));
  }
  // Reads the list at `url` from dnsmasq's address.
  RavoConfRef dnsConf(const std::string& ip, const std::string& url,
                      std::vector<std::string> bootstrap = {}) {
    auto c = discv5Conf(ip, std::move(bootstrap));
    c->dnsAddrsNameServers = {parseIpAddress(kDnsAddress)};
    c->dnsDiscoveryConf = some(DnsDiscoveryConf{url, c->dnsAddrsNameServers});
    return c;
  }
  Rc<Ravo> started(RavoConfRef c, AppEnv env = buildEnv()) { return startedApp(c, std::move(env)); }
  // E and F, whose records the list carries, with a leaf that has no address.
  std::vector<std::string> listedLeaves(const Rc<Ravo>& e, const Rc<Ravo>& f) {
    return {enrLeaf(toURI(e->node->enr)), enrLeaf(toURI(f->node->enr)), madeLeaf(13)};
  }
  bool connectedTo(const Rc<Ravo>& from, const Rc<Ravo>& to) {
    return isConnected(*from->node->sw->peerStore, peerId(*to->node));
  }

  // Nothing of a stopped node runs: its tasks and its retry loop; the
  // fixture below checks that every socket (discv5's and the DNS lookups'
  // among them) is closed.
  void TearDown() override {
    for (auto& app : apps) {
      waitFor(stop(app));
      waitFor(close(app));
      EXPECT_EQ(app->node->tasks.running(), 0u);
      if (app->dnsRetryLoopHandle) {
        EXPECT_TRUE(app->dnsRetryLoopHandle->finished());
      }
    }
    apps.clear();
    AppTest::TearDown();
  }
};

TEST_F(DnsAppTest, ANodeStartsFromTheListedRecordsOfRunningNodes) {
  auto e = started(discv5Conf("127.0.0.71")), f = started(discv5Conf("127.0.0.72"));
  ASSERT_TRUE(e && f);
  ServedTrees list(kDnsAddress, "test", {{"nodes.test", 1, listedLeaves(e, f)}});
  if (list.missing()) RAVO_MISSING(list.failure);
  ASSERT_TRUE(list.serve()) << list.failure;
  const double dials = dynamicBootstrapDials();
  const DnsReadBaseline before;

  LogCapture capture;
  auto g = started(dnsConf("127.0.0.73", list[0].url));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->dnsRetryLoopHandle);
  EXPECT_THAT(idsOf(g->dynamicBootstrapNodes), ElementsAre(peerId(*e->node), peerId(*f->node)));
  ASSERT_TRUE(g->ravoDiscv5);
  EXPECT_THAT(enrTexts(g->ravoDiscv5->bootstrapRecords()),
              ElementsAre(list[0].leaves[0], list[0].leaves[1]));
  EXPECT_TRUE(eventually([&] { return connectedTo(g, e) && connectedTo(g, f); }, seconds(10)));
  EXPECT_EQ(dynamicBootstrapDials() - dials, 2);

  expectThreeLeavesOneUnaddressed(capture, before);
  EXPECT_THAT(recordsNamed(capture, "Retrieving dynamic bootstrap nodes failed"), IsEmpty());
}

// G starts while nothing answers on dnsmasq's address; its retry loop's pause
// ends when the test lets it, once dnsmasq serves the list.
TEST_F(DnsAppTest, ANodeStartedBeforeTheListIsServedTakesItFromTheRetryLoop) {
  auto e = started(discv5Conf("127.0.0.74")), f = started(discv5Conf("127.0.0.75"));
  ASSERT_TRUE(e && f);
  ServedTrees list(kDnsAddress, "test", {{"nodes.test", 2, listedLeaves(e, f)}});
  if (list.missing()) RAVO_MISSING(list.failure);
  ASSERT_TRUE(list.written()) << list.failure;
  const double dials = dynamicBootstrapDials();

  auto env = buildEnv();
  auto pauseEnds = makeRc<AsyncEvent>();
  // Shared: the node, which holds the hook, outlives the test's body.
  auto pauses = std::make_shared<std::vector<Duration>>();
  env.sleep = [pauseEnds, pauses](Duration d) -> Future<void, CancelOnly> {
    pauses->push_back(d);
    return pauseEnds->wait();
  };
  // G's own bootstrap record: the leaf without an address, which the list
  // read does not turn into a peer.
  const std::string own = list[0].leaves[2];
  LogCapture capture;
  auto g = started(dnsConf("127.0.0.76", list[0].url, {own}), env);
  ASSERT_TRUE(g);
  auto failed = recordsNamed(capture, "Retrieving dynamic bootstrap nodes failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (LoggedRecord{"ERR", "Retrieving dynamic bootstrap nodes failed",
                                     "ravonode ravo", "error=\"Node discovery failed\""}));
  ASSERT_TRUE(g->dnsRetryLoopHandle);
  EXPECT_THAT(g->dynamicBootstrapNodes, IsEmpty());
  ASSERT_TRUE(g->ravoDiscv5);
  EXPECT_THAT(enrTexts(g->ravoDiscv5->bootstrapRecords()), ElementsAre(own));

  ASSERT_TRUE(list.serve()) << list.failure;
  ASSERT_TRUE(eventually([&] { return !pauses->empty(); }));
  pauseEnds->fire();
  ASSERT_TRUE(eventually([&] { return g->dnsRetryLoopHandle->finished(); }, seconds(20)));
  EXPECT_TRUE(g->dnsRetryLoopHandle->completed());
  ASSERT_EQ(pauses->size(), 1u);
  EXPECT_EQ(pauses->front().nanos(), DnsRetryInterval.nanos());
  EXPECT_EQ(recordsNamed(capture, "Retrieving dynamic bootstrap nodes failed").size(), 1u);

  EXPECT_THAT(idsOf(g->dynamicBootstrapNodes), ElementsAre(peerId(*e->node), peerId(*f->node)));
  EXPECT_THAT(enrTexts(g->ravoDiscv5->bootstrapRecords()),
              ElementsAre(own, list[0].leaves[0], list[0].leaves[1]));
  EXPECT_TRUE(eventually([&] { return connectedTo(g, e) && connectedTo(g, f); }, seconds(10)));
  EXPECT_EQ(dynamicBootstrapDials() - dials, 2);
}

// The list port's contract allows an error without a text; the loop must not
// take it for a list.
TEST_F(DnsAppTest, AReadFailingWithoutATextIsRetriedLikeAnyOther) {
  auto env = buildEnv();
  auto reads = std::make_shared<int>(0);
  env.services.retrieveDynamicBootstrapNodes = [reads](std::string, std::vector<IpAddress>,
                                                       HmacDrbgRef) -> Future<DnsDiscoveryResult> {
    if (++*reads < 3) co_return err(std::string());
    co_return ok(std::vector<RemotePeerInfoRef>{});
  };
  env.sleep = [](Duration) { return sleepAsync(milliseconds(1)); };
  auto c = conf("127.0.0.70");
  c->dnsDiscoveryConf = some(DnsDiscoveryConf{kSomeList, {parseIpAddress("127.0.0.1")}});
  LogCapture capture;
  auto app = started(c, env);
  ASSERT_TRUE(app && app->dnsRetryLoopHandle);
  ASSERT_TRUE(eventually([&] { return app->dnsRetryLoopHandle->finished(); }));
  EXPECT_TRUE(app->dnsRetryLoopHandle->completed());
  EXPECT_EQ(*reads, 3);
  EXPECT_EQ(recordsNamed(capture, "Retrieving dynamic bootstrap nodes failed"),
            std::vector<LoggedRecord>(2, {"ERR", "Retrieving dynamic bootstrap nodes failed",
                                          "ravonode ravo", "error="}));
}

TEST_F(DnsAppTest, ADnsListOrDiscv5AloneNeedsNothingThisBuildLacks) {
  struct Row {
    const char* what;
    std::function<void(RavoConf&)> change;
  };
  const Row rows[] = {
      {"a DNS list alone",
       [](RavoConf& c) {
         c.dnsDiscoveryConf = some(DnsDiscoveryConf{kSomeList, {parseIpAddress("127.0.0.1")}});
       }},
      {"discv5 alone",
       [](RavoConf& c) {
         c.discv5Conf = some(Discv5Conf{{}, 9000, 10, 10, 1, false});
       }},
  };
  for (const auto& row : rows) {
    auto c = conf("127.0.0.70");
    row.change(*c);
    auto made = create(c, buildEnv());
    EXPECT_TRUE(made.isOk()) << row.what << ": " << made.error();
  }
}

}  // namespace
}  // namespace ravo::testing
