#include "library/ravo_thread_requests/requests/discovery_request.h"

#include <gtest/gtest.h>

#include "library/ravo_thread_requests/requests/request_support.h"

namespace ravo::library::testing {
namespace {

// A discv5 service that records what it is asked.
class Discv5Script : public Discv5Port {
 public:
  std::vector<std::string> lines;
  Future<Result<void, std::string>> start() override {
    lines.push_back("start");
    if (listening) co_return err(std::string("already listening"));
    listening = true;
    co_return ok();
  }
  Future<void> stop() override {
    lines.push_back("stop");
    listening = false;
    co_return;
  }
  void setLocalRecord(const Record&) override {}
  std::vector<Record> bootstrapRecords() override { return records; }
  void updateBootstrapRecords(std::vector<Record> r) override { records = std::move(r); }
  Result<void, std::string> updateBootstrapRecords(std::string_view json) override {
    lines.push_back("json " + std::string(json));
    if (!jsonRefusal.empty()) return err(jsonRefusal);
    return ok();
  }
  Result<void, std::string> updateAnnouncedMultiAddress(std::vector<MultiAddress>) override {
    return ok();
  }
  void setRecordHook(std::function<void(const Record&)>) override {}
  Future<std::vector<Record>> findRandomPeers() override {
    lines.push_back("findRandomPeers");
    co_return records;
  }
  bool listening = false;
  std::vector<Record> records;
  std::string jsonRefusal;
};

class DiscoveryRequestTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    slotNode();
  }
  RequestResult run(DiscoveryOp op, std::function<void(DiscoveryRequest&)> fill = {}) {
    DiscoveryRequest req;
    req.operation = op;
    if (fill) fill(req);
    return waitFor(process(req, slot));
  }
};

TEST_F(DiscoveryRequestTest, RefusalsOfABuildWithoutTheDiscoveryGlue) {
  slot.ravo->env.services.setupDiscoveryV5 = {};
  auto dns = [](DiscoveryRequest& r) { r.nameDnsServer = "127.0.0.1"; };
  EXPECT_EQ(run(DiscoveryOp::GET_BOOTSTRAP_NODES, dns).error(),
            "failed discovering peers from DNS: DNS discovery is not available in this build");
  EXPECT_EQ(run(DiscoveryOp::GET_BOOTSTRAP_NODES,
                [](DiscoveryRequest& r) { r.nameDnsServer = "ns.example"; })
                .error(),
            "invalid name server address");
  for (auto op : {DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES, DiscoveryOp::START_DISCV5,
                  DiscoveryOp::STOP_DISCV5})
    EXPECT_EQ(run(op).error(), "discv5 is not available in this build");
  slot.ravo->env.services.setupDiscoveryV5 =
      [](Discv5Setup) -> Result<Rc<Discv5Port>, std::string> { return ok(Rc<Discv5Port>()); };
  EXPECT_EQ(run(DiscoveryOp::START_DISCV5).error(), "discv5 is not running on this node");
  EXPECT_EQ(run(static_cast<DiscoveryOp>(5)).error(), "discovery request not handled");
}

TEST_F(DiscoveryRequestTest, DnsNodeListsThroughThePort) {
  auto peer = remotePeer(
      "listed", {}, std::nullopt,
      {addr("/ip4/127.0.0.7/tcp/1"), addr("/ip4/127.0.0.7/tcp/2"), addr("/ip4/127.0.0.8/tcp/3")});
  std::vector<std::string> asked;
  bool silent = false;
  slot.ravo->env.services.retrieveDynamicBootstrapNodes =
      [&](std::string url, std::vector<IpAddress> servers,
          HmacDrbgRef) -> Future<Result<std::vector<RemotePeerInfoRef>, std::string>> {
    asked.push_back(url + " " + toString(servers.at(0)));
    if (silent) co_await silence();
    if (url == "bad") co_return err(std::string("no root"));
    co_return ok(std::vector<RemotePeerInfoRef>{peer});
  };
  auto ask = [&](std::string url, Duration limit = ZeroDuration) {
    return run(DiscoveryOp::GET_BOOTSTRAP_NODES, [&](DiscoveryRequest& r) {
      r.enrTreeUrl = url;
      r.nameDnsServer = "::1";
      r.timeout = limit;
    });
  };
  const std::string id = "/p2p/" + toString(*peer);
  EXPECT_EQ(ask("enrtree://x").value(), "/ip4/127.0.0.7/tcp/1" + id + ",/ip4/127.0.0.7/tcp/2" + id +
                                            ",/ip4/127.0.0.8/tcp/3" + id);
  EXPECT_EQ(ask("bad").error(), "failed discovering peers from DNS: no root");
  silent = true;
  EXPECT_EQ(ask("enrtree://x", milliseconds(50)).error(), "dns discovery timed out");
  EXPECT_EQ(asked.front(), "enrtree://x ::1");
}

TEST_F(DiscoveryRequestTest, Discv5ThroughThePort) {
  auto discv5 = makeRc<Discv5Script>();
  slot.ravo->ravoDiscv5 = discv5;
  const std::string uri = toURI(nodeRecord(1, {0}));
  auto update = [&](std::string nodes) {
    return run(DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES,
               [&](DiscoveryRequest& r) { r.nodes = nodes; });
  };
  // The service reads the text itself; its refusal comes back behind the
  // request's own words.
  EXPECT_EQ(update("[\"" + uri + "\"]").value(), "discovery request processed correctly");
  discv5->jsonRefusal = "wrong enr given: x";
  EXPECT_EQ(update("[\"" + uri + "\",\"x\"]").error(),
            "error in updateDiscv5BootstrapNodes: wrong enr given: x");
  EXPECT_EQ(discv5->lines,
            (std::vector<std::string>{"json [\"" + uri + "\"]", "json [\"" + uri + "\",\"x\"]"}));
  EXPECT_EQ(run(DiscoveryOp::START_DISCV5).value(), "discv5 started correctly");
  EXPECT_EQ(run(DiscoveryOp::START_DISCV5).error(), "already listening");
  EXPECT_EQ(run(DiscoveryOp::STOP_DISCV5).value(), "discv5 stopped correctly");
}

TEST_F(DiscoveryRequestTest, PeerExchangeWithoutClient) {
  EXPECT_EQ(run(DiscoveryOp::PEER_EXCHANGE, [](DiscoveryRequest& r) { r.numPeers = 3; }).error(),
            "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"PeerExchangeClient is not "
            "mounted\"))");
  slot.ravo = nullptr;
  EXPECT_EQ(run(DiscoveryOp::PEER_EXCHANGE).error(), "node is not initialized");
}

}  // namespace
}  // namespace ravo::library::testing
