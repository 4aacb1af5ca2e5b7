// The wildcard address resolver on the real interface list of a namespace
// whose addresses the test sets: our peer listening on 0.0.0.0 announces one
// address per IPv4 address of loopback and of each interface that is up, in
// the kernel's order, and none of an interface that is down.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"
#include "test_support.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

TEST(WildcardResolver, ExpandsTheNamespacesInterfaceAddresses) {
  std::string skip;
  auto t = Topology::make({{"h"}, {}}, skip);
  if (!t) {
    if (!skip.empty()) RAVO_MISSING(skip);
    FAIL() << "no topology";
  }
  // eth0 has 11.0.1.1 from the topology.
  // Two veth pairs inside the namespace: one left down, one up at both ends.
  for (const char* step :
       {"ip addr add 11.0.1.200/16 dev eth0", "ip link add down0 type veth peer name down1",
        "ip addr add 11.0.5.1/24 dev down0", "ip link add up0 type veth peer name up1",
        "ip addr add 11.0.6.1/24 dev up0", "ip link set up0 up", "ip link set up1 up"})
    ASSERT_TRUE(t->exec("h", step)) << step;
  Peer p{&t->start("h", "h", {RAVO_TEST_PEER, "--relay-client", "--listen", "/ip4/0.0.0.0/tcp/4001"}),
         ""};
  auto first = p.child->readLine(30s);
  ASSERT_TRUE(first && first->starts_with("/ip4/0.0.0.0/tcp/4001/p2p/")) << first.value_or("");
  EXPECT_EQ(p.announced(),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/11.0.1.1/tcp/4001",
                                      "/ip4/11.0.1.200/tcp/4001", "/ip4/11.0.6.1/tcp/4001"}));
}

}  // namespace
}  // namespace ravo::netns
