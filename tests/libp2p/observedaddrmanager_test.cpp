// The public-address vote: the window of observations, the lookups by family
// with and without the port, the guess for a listen address, and one vote per
// reporting host.
#include "libp2p/observedaddrmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo {
namespace {

// A text that does not parse is a non-fatal failure naming the text, and an empty address comes
// back, so the calling test runs on and reports its other mismatches too.
MultiAddress ma(const std::string& text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r.isOk()) << text;
  return r.isOk() ? r.value() : MultiAddress();
}

// An absent address becomes "none", so the tables can hold expected results as plain strings.
std::string text(const Opt<MultiAddress>& a) {
  return a.isOk() ? toString(a.value()) : "none";
}

std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// The observations go in without a reporter, so repeats of one address add up as separate votes.
// The manager runs on its default window and threshold, which the cases below pin down as ten
// observations and three votes.
Rc<ObservedAddrManager> managerWith(const std::vector<std::string>& observed) {
  auto m = ObservedAddrManager::create();
  for (const auto& o : observed) EXPECT_TRUE(m->addObservation(ma(o)));
  return m;
}

TEST(ObservedAddrManager, KeepsTheLatestObservationsInArrivalOrder) {
  std::vector<std::string> observed;
  for (int i = 1; i <= 11; ++i) observed.push_back("/ip4/1.2.3." + std::to_string(i) + "/tcp/4000");
  auto m = managerWith(observed);
  EXPECT_EQ(texts(m->observedIPsAndPorts()),
            std::vector<std::string>(observed.begin() + 1, observed.end()));

  auto small = ObservedAddrManager::create(2, 1);
  for (const char* o : {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"})
    small->addObservation(ma(o));
  EXPECT_EQ(texts(small->observedIPsAndPorts()),
            (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
}

TEST(ObservedAddrManager, Votes) {
  const std::string a = "/ip4/1.2.3.4/tcp/4000";
  const std::string v6 = "/ip6/2001:db8::1/tcp/4000";
  struct Case {
    const char* name;
    std::vector<std::string> observed;
    std::string protocolIp4;      // getMostObservedProtocol(ip4)
    std::string protoAndPortIp4;  // getMostObservedProtoAndPort(ip4)
    // One winner per family that has enough votes, IPv4 ahead of IPv6 whatever the order of
    // arrival; a family without enough votes adds no entry.
    std::vector<std::string> protosAndPorts;
  } cases[] = {
      {"nothing observed", {}, "none", "none", {}},
      {"two votes are not enough", {a, a}, "none", "none", {}},
      {"three votes are", {a, a, a}, "/ip4/1.2.3.4", a, {a}},
      {"three ports of one IP",
       {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/2", "/ip4/1.2.3.4/tcp/3"},
       "/ip4/1.2.3.4",
       "none",
       {}},
      {"the most voted wins",
       {"/ip4/5.5.5.5/tcp/1", a, "/ip4/5.5.5.5/tcp/1", a, "/ip4/5.5.5.5/tcp/1", a, a},
       "/ip4/1.2.3.4",
       a,
       {a}},
      {"IPv4 first, then IPv6", {v6, v6, v6, a, a, a}, "/ip4/1.2.3.4", a, {a, v6}},
      {"only IPv6", {v6, v6, v6}, "none", "none", {v6}},
      {"votes that left the window do not count",
       {a, a, a, "/ip4/9.9.9.9/tcp/1", "/ip4/9.9.9.8/tcp/1", "/ip4/9.9.9.7/tcp/1",
        "/ip4/9.9.9.6/tcp/1", "/ip4/9.9.9.5/tcp/1", "/ip4/9.9.9.4/tcp/1", "/ip4/9.9.9.3/tcp/1",
        "/ip4/9.9.9.2/tcp/1"},
       "none",
       "none",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = managerWith(c.observed);
    EXPECT_EQ(text(m->getMostObservedProtocol(codec("ip4"))), c.protocolIp4);
    EXPECT_EQ(text(m->getMostObservedProtoAndPort(codec("ip4"))), c.protoAndPortIp4);
    EXPECT_EQ(texts(m->getMostObservedProtosAndPorts()), c.protosAndPorts);
  }
}

TEST(ObservedAddrManager, GuessDialableAddr) {
  const std::string pub = "/ip4/203.0.113.7/tcp/4000";
  struct Case {
    const char* name;
    std::vector<std::string> observed;
    std::string listen;
    std::string guessed;
  } cases[] = {
      {"public IP believed",
       {pub, pub, pub},
       "/ip4/192.168.1.2/tcp/60000",
       "/ip4/203.0.113.7/tcp/60000"},
      {"other ports of the public IP vote for it",
       {"/ip4/203.0.113.7/tcp/1", "/ip4/203.0.113.7/tcp/2", "/ip4/203.0.113.7/tcp/3"},
       "/ip4/10.0.0.1/tcp/60000/ws",
       "/ip4/203.0.113.7/tcp/60000/ws"},
      {"not enough votes", {pub, pub}, "/ip4/192.168.1.2/tcp/60000", "/ip4/192.168.1.2/tcp/60000"},
      {"IPv6 listen address, IPv4 votes",
       {pub, pub, pub},
       "/ip6/::1/tcp/60000",
       "/ip6/::1/tcp/60000"},
      {"DNS listen address",
       {pub, pub, pub},
       "/dns4/example.com/tcp/60000",
       "/dns4/example.com/tcp/60000"},
      {"an address of the IP alone", {pub, pub, pub}, "/ip4/10.0.0.1", "/ip4/203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = managerWith(c.observed);
    EXPECT_EQ(toString(m->guessDialableAddr(ma(c.listen))), c.guessed);
  }
  // An address that does not read comes back as it was.
  MultiAddress broken;
  // Both bytes have the varint continuation bit set, so the leading protocol code never ends. The
  // data is set directly because `ma` would record a failure for such an address.
  broken.data = initVBuffer(Bytes{0xff, 0xff});
  auto m = managerWith({pub, pub, pub});
  EXPECT_TRUE(m->guessDialableAddr(broken) == broken);
}

// A reporter is identified by its IP without the port, so reconnecting from another port brings no
// further vote.
TEST(ObservedAddrManager, OneVotePerReportingHost) {
  const std::string a = "/ip4/1.2.3.4/tcp/4000";
  struct Case {
    const char* name;
    std::vector<std::string> reporters;  // one report of `a` each; "" for an unknown reporter
    std::string believed;
    size_t kept;
  } cases[] = {
      {"three ports of one host",
       {"/ip4/7.7.7.7/tcp/1", "/ip4/7.7.7.7/tcp/2", "/ip4/7.7.7.7/tcp/3"},
       "none",
       1},
      {"three hosts", {"/ip4/7.7.7.7/tcp/1", "/ip4/7.7.7.8/tcp/1", "/ip4/7.7.7.9/tcp/1"}, a, 3},
      {"two hosts, one twice",
       {"/ip4/7.7.7.7/tcp/1", "/ip4/7.7.7.8/tcp/1", "/ip4/7.7.7.7/tcp/9"},
       "none",
       2},
      {"IPv6 hosts",
       {"/ip6/2001:db8::1/tcp/1", "/ip6/2001:db8::2/tcp/1", "/ip6/2001:db8::1/tcp/2"},
       "none",
       2},
      {"unknown reporters each count", {"", "", ""}, a, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ObservedAddrManager::create();
    for (const auto& r : c.reporters)
      m->addObservation(ma(a), r.empty() ? Opt<MultiAddress>(none()) : some(ma(r)));
    EXPECT_EQ(text(m->getMostObservedProtoAndPort(codec("ip4"))), c.believed);
    // The size shows that a repeated host replaces its entry instead of being skipped at counting
    // time: three reports from two hosts leave two observations.
    EXPECT_EQ(m->observations.size(), c.kept);
  }
  // A host's new report replaces its old one: its vote moves, it does not add up.
  auto m = ObservedAddrManager::create();
  m->addObservation(ma(a), some(ma("/ip4/7.7.7.7/tcp/1")));
  m->addObservation(ma(a), some(ma("/ip4/7.7.7.8/tcp/1")));
  m->addObservation(ma("/ip4/5.6.7.8/tcp/4000"), some(ma("/ip4/7.7.7.7/tcp/2")));
  m->addObservation(ma(a), some(ma("/ip4/7.7.7.9/tcp/1")));
  EXPECT_EQ(text(m->getMostObservedProtoAndPort(codec("ip4"))), "none");
  m->addObservation(ma(a), some(ma("/ip4/7.7.7.7/tcp/3")));
  EXPECT_EQ(text(m->getMostObservedProtoAndPort(codec("ip4"))), a);
  EXPECT_EQ(texts(m->observedIPsAndPorts()), (std::vector<std::string>{a, a, a}));
}

}  // namespace
}  // namespace ravo
