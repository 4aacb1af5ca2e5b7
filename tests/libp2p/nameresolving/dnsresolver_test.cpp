/*
 * Runs DnsResolver against small DNS servers on loopback and, in the last test, against a real
 * dnsmasq process. A typical test starts servers through the fixture, fills their zone or sets a
 * behaviour, passes their addresses to a resolver and waits for the future of a lookup. It then
 * compares the result with what the servers were asked and with the order the resolver left in
 * nameServers, which decides who is asked first next time. The fixture keeps the servers it starts
 * and closes them in TearDown. Lookups report most failures as an empty list, so the recorded
 * questions are often what tells two cases apart.
 */
#include "libp2p/nameresolving/dnsresolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmasq_support.h"
#include "dravent/transports/transport_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/nameresolving/dns_test_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Behaviour;
using testing::TestDnsServer;

const TransportAddress kLoopback4 = initTAddress("127.0.0.1", 0);

// Keeps the order and the duplicates of the input, so comparing the texts also checks the order of
// the addresses.
std::vector<std::string> texts(const std::vector<TransportAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// The number of datagram transports now open on this thread. Test servers may be counted too, so
// callers compare two readings instead of expecting zero.
int64_t openDatagramTransports() {
  const auto& c = getThreadDispatcher().counters[DatagramTransportTrackerName];
  return static_cast<int64_t>(c.opened - c.closed);
}

// Every server a test starts is closed at its end, and every socket a query
// opened must be closed by then as well.
class DnsResolverTest : public testing::TransportTest {
 protected:
  // The default address has port 0, which lets the system choose a free port; the port in use must
  // be read from the server's address. Storing the server in servers_ keeps it alive until
  // TearDown has closed it.
  Rc<TestDnsServer> server(const TransportAddress& local = kLoopback4) {
    servers_.push_back(makeRc<TestDnsServer>(local));
    return servers_.back();
  }
  // The order of the servers given here is the order in which the resolver tries them at first.
  Rc<DnsResolver> resolver(const std::vector<Rc<TestDnsServer>>& to) {
    std::vector<TransportAddress> addrs;
    for (const auto& s : to) addrs.push_back(s->address);
    return makeRc<DnsResolver>(addrs, testing::testRng("dns"));
  }
  void TearDown() override {
    // The servers go before the base class teardown, as their own sockets would otherwise still be
    // open at that point.
    for (const auto& s : servers_) waitFor(s->close());
    testing::TransportTest::TearDown();
  }

 private:
  std::vector<Rc<TestDnsServer>> servers_;
};

TEST_F(DnsResolverTest, AddressesOfBothFamilies) {
  using Key = TestDnsServer::Key;
  struct Case {
    const char* what;
    bool v6Server;
    int domain;
    std::vector<std::string> expected;
    std::vector<DnsType> asked;
  } cases[] = {
      {"A before AAAA, duplicates merged",
       false,
       AF_UNSPEC,
       {"192.0.2.7:30303", "192.0.2.8:30303", "[2001:db8::7]:30303"},
       {DnsType::A, DnsType::AAAA}},
      {"AAAA first from an IPv6 server",
       true,
       AF_UNSPEC,
       {"[2001:db8::7]:30303", "192.0.2.7:30303", "192.0.2.8:30303"},
       {DnsType::A, DnsType::AAAA}},
      {"IPv4 only", false, AF_INET, {"192.0.2.7:30303", "192.0.2.8:30303"}, {DnsType::A}},
      {"IPv6 only", false, AF_INET6, {"[2001:db8::7]:30303"}, {DnsType::AAAA}},
  };
  ravo::testing::MissingRows noV6{"no IPv6 on loopback"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves out the IPv6 server row on a machine without ::1, so the other rows still run there.
    if (noV6.leaveOut(c.v6Server && !ravo::testing::ipv6Loopback(), c.what)) continue;
    auto dns = server(c.v6Server ? initTAddress("::1", 0) : kLoopback4);
    dns->zone[Key{"node.test", DnsType::A}] = {testing::aRecord("192.0.2.7"),
                                               testing::aRecord("192.0.2.8"),
                                               testing::aRecord("192.0.2.7")};
    dns->zone[Key{"node.test", DnsType::AAAA}] = {testing::aaaaRecord("2001:db8::7")};
    auto got = waitFor(resolver({dns})->resolveIp("node.test", 30303, SocketDomain{c.domain}));
    EXPECT_EQ(texts(got), c.expected);
    std::vector<DnsType> asked;
    for (const auto& q : dns->questions) asked.push_back(q.second);
    // The A and AAAA queries are under way at the same time, so their arrival order is not fixed.
    // Sorting puts A (1) before AAAA (28), which is how the expected lists are written.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked);
  }
  RAVO_MISSING_ROWS(noV6);
}

TEST_F(DnsResolverTest, AnswersBesideTheAskedRecords) {
  using Key = TestDnsServer::Key;
  // The records are picked by type: the CNAME in front must not show up among addresses or texts.
  // The two strings of the dnsaddr record are joined without a separator, and "other=x" is
  // returned too, since resolveTxt does not look at the content.
  auto dns = server();
  // A server that followed an alias puts the alias in front of the addresses.
  dns->zone[Key{"alias.test", DnsType::A}] = {testing::cnameRecord("node.test"),
                                              testing::aRecord("192.0.2.7")};
  dns->zone[Key{"alias.test", DnsType::TXT}] = {testing::cnameRecord("node.test"),
                                                testing::txtRecord({"v=1"})};
  dns->zone[Key{"_dnsaddr.node.test", DnsType::TXT}] = {
      testing::txtRecord({"dnsaddr=/ip4/192.0.2.1", "/tcp/1"}), testing::txtRecord({"other=x"})};
  auto r = resolver({dns});
  EXPECT_EQ(texts(waitFor(r->resolveIp("alias.test", 1, SocketDomain{AF_INET}))),
            std::vector<std::string>{"192.0.2.7:1"});
  EXPECT_EQ(waitFor(r->resolveTxt("alias.test")), std::vector<std::string>{"v=1"});
  EXPECT_EQ(waitFor(r->resolveTxt("_dnsaddr.node.test")),
            (std::vector<std::string>{"dnsaddr=/ip4/192.0.2.1/tcp/1", "other=x"}));
  // A name without records: empty, and nobody else is asked.
  EXPECT_TRUE(waitFor(r->resolveTxt("none.test")).empty());
  EXPECT_TRUE(waitFor(r->resolveIp("none.test", 1, SocketDomain{AF_UNSPEC})).empty());
}

TEST_F(DnsResolverTest, OnlyTheServersReplyWithTheQueryIdCounts) {
  using Key = TestDnsServer::Key;
  auto dns = server();
  dns->behaviour = Behaviour::Decoys;
  dns->zone[Key{"node.test", DnsType::A}] = {testing::aRecord("192.0.2.7")};
  dns->zone[Key{"node.test", DnsType::TXT}] = {testing::txtRecord({"real"})};
  // The decoys have values that differ from the zone's, so accepting one would show in the result
  // instead of passing unnoticed.
  dns->decoys = {testing::aRecord("203.0.113.66"), testing::txtRecord({"decoy"})};
  auto r = resolver({dns});
  EXPECT_EQ(texts(waitFor(r->resolveIp("node.test", 1, SocketDomain{AF_INET}))),
            std::vector<std::string>{"192.0.2.7:1"});
  EXPECT_EQ(waitFor(r->resolveTxt("node.test")), std::vector<std::string>{"real"});
}

// How the first of two servers fails, and whether the lookup then asks the
// second one (which answers) or gives up.
TEST_F(DnsResolverTest, FailingServersMoveToTheEnd) {
  using Key = TestDnsServer::Key;
  // BadValue is the row where the two lookups differ: resolveIp ends with an empty list, while
  // resolveTxt goes on to the second server. NXDomain is an answer in its own right, so neither
  // lookup looks further.
  struct Case {
    Behaviour first;
    bool ipAsksSecond;   // resolveIp
    bool txtAsksSecond;  // resolveTxt
  } cases[] = {
      {Behaviour::ServFail, true, true},  {Behaviour::Refused, true, true},
      {Behaviour::Truncated, true, true}, {Behaviour::ShortReply, true, true},
      {Behaviour::BadValue, false, true}, {Behaviour::NXDomain, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    for (bool txt : {false, true}) {
      SCOPED_TRACE(txt ? "TXT" : "IP");
      // New servers and a new resolver for each combination, because the question counts and the
      // order of nameServers would carry over from the one before.
      auto first = server(), second = server();
      first->behaviour = c.first;
      for (const auto& s : {first, second}) {
        // Both servers hold the same records, so the result cannot tell which one answered. The
        // question count and the server order below do that.
        s->zone[Key{"node.test", DnsType::A}] = {testing::aRecord("192.0.2.7")};
        s->zone[Key{"node.test", DnsType::TXT}] = {testing::txtRecord({"t"})};
      }
      auto r = resolver({first, second});
      bool asksSecond = txt ? c.txtAsksSecond : c.ipAsksSecond;
      if (txt) {
        auto got = waitFor(r->resolveTxt("node.test"));
        EXPECT_EQ(got, asksSecond ? std::vector<std::string>{"t"} : std::vector<std::string>{});
      } else {
        auto got = waitFor(r->resolveIp("node.test", 1, SocketDomain{AF_INET}));
        EXPECT_EQ(texts(got), asksSecond ? std::vector<std::string>{"192.0.2.7:1"}
                                         : std::vector<std::string>{});
      }
      EXPECT_EQ(second->questions.size(), asksSecond ? 1u : 0u);
      std::vector<TransportAddress> order = {first->address, second->address};
      // A server that made the lookup move on goes to the back, turning {first, second} into
      // {second, first}. When the lookup ends at the first server, the order stays as it was.
      if (asksSecond) std::swap(order[0], order[1]);
      EXPECT_EQ(texts(r->nameServers), texts(order));
    }
  }
}

TEST_F(DnsResolverTest, SilentServerIsSkippedAfterItsTimeout) {
  using Key = TestDnsServer::Key;
  auto silent = server(), answering = server();
  silent->behaviour = Behaviour::Silent;
  answering->zone[Key{"node.test", DnsType::A}] = {testing::aRecord("192.0.2.7")};
  auto r = resolver({silent, answering});
  Moment start = now();
  auto got = waitFor(r->resolveIp("node.test", 1, SocketDomain{AF_UNSPEC}));
  // Checks just the lower bound: the resolver must have waited the whole timeout before moving on,
  // while a slow machine may take longer.
  EXPECT_GE(now() - start, DnsQueryTimeout);
  EXPECT_EQ(texts(got), std::vector<std::string>{"192.0.2.7:1"});
  EXPECT_EQ(silent->questions.size(), 2u) << "A and AAAA";
  // Both of its queries went unanswered, yet the silent server is still listed once, now at the
  // end.
  EXPECT_EQ(texts(r->nameServers), texts({answering->address, silent->address}));
  // The next lookup starts with the server that answered.
  EXPECT_TRUE(waitFor(r->resolveTxt("node.test")).empty());
  // The count is still 2, so the TXT lookup went straight to the answering server. That server has
  // no TXT record for the name, hence the empty result.
  EXPECT_EQ(silent->questions.size(), 2u);
}

TEST_F(DnsResolverTest, CancellingALookupClosesItsSockets) {
  auto silent = server();
  silent->behaviour = Behaviour::Silent;
  auto r = resolver({silent});
  // Read after the server was started, so a socket of its own does not count as one opened by the
  // lookup.
  int64_t before = openDatagramTransports();
  auto lookup = r->resolveIp("node.test", 1, SocketDomain{AF_UNSPEC});
  // Cancelling makes sense once both queries are out, so the loop polls the server's question
  // list. The deadline keeps a lost query from hanging the test.
  Moment until = fromNow(seconds(2));
  while (silent->questions.size() < 2 && now() < until) waitFor(sleepAsync(milliseconds(1)));
  ASSERT_EQ(silent->questions.size(), 2u);
  EXPECT_EQ(openDatagramTransports(), before + 2) << "one socket per query";
  // Waits until the cancellation has run through; the sockets are compared right after it, with no
  // further turn of the event loop.
  waitFor(cancelAndWait(FutureBaseRef(lookup)));
  EXPECT_TRUE(lookup.cancelled());
  EXPECT_EQ(openDatagramTransports(), before);

  // The same for TXT, which sends one query: the server's count goes from 2 to 3.
  auto txt = r->resolveTxt("node.test");
  while (silent->questions.size() < 3 && now() < until) waitFor(sleepAsync(milliseconds(1)));
  waitFor(cancelAndWait(FutureBaseRef(txt)));
  EXPECT_TRUE(txt.cancelled());
  EXPECT_EQ(openDatagramTransports(), before);
}

TEST_F(DnsResolverTest, NamesThatCannotBeAskedFor) {
  auto dns = server();
  auto r = resolver({dns});
  // A label of 64 bytes is one over the limit, so encoding fails before anything is sent. The
  // lookups turn that into an empty list, while getDnsResponse fails with a message of its own in
  // place of the codec's.
  std::string bad = std::string(64, 'a') + ".test";
  EXPECT_TRUE(waitFor(r->resolveIp(bad, 1, SocketDomain{AF_UNSPEC})).empty());
  EXPECT_TRUE(waitFor(r->resolveTxt(bad)).empty());
  EXPECT_TRUE(dns->questions.empty());
  auto q = r->getDnsResponse(dns->address, bad, DnsType::A);
  EXPECT_EQ(testing::failureOf(q), "Incorrect DNS query");
  EXPECT_STREQ(errorName(q.error()), "ValueError");
}

TEST_F(DnsResolverTest, NoServers) {
  auto r = makeRc<DnsResolver>(std::vector<TransportAddress>{}, testing::testRng());
  auto ip = r->resolveIp("node.test", 1, SocketDomain{AF_UNSPEC});
  auto txt = r->resolveTxt("node.test");
  // An empty server list must give futures that are complete on return. The values are read
  // without waiting, so this has to be an ASSERT.
  ASSERT_TRUE(ip.finished() && txt.finished()) << "no wait at all";
  EXPECT_TRUE(ip.value().empty());
  EXPECT_TRUE(txt.value().empty());
}

TEST_F(DnsResolverTest, QueryIdsComeFromTheGivenGenerator) {
  auto r = makeRc<DnsResolver>(std::vector<TransportAddress>{}, testing::testRng("ids"));
  // A second generator with the same seed yields the same bytes. The comparison holds over three
  // rounds only if the resolver draws exactly two bytes for each query and writes them in the
  // order drawn; an extra draw would shift the later ids.
  auto same = testing::testRng("ids");
  for (int i = 0; i < 3; ++i) {
    auto id = same->generate<2>();
    Bytes query = r->questionToBuf("node.test", DnsType::A);
    ASSERT_GE(query.size(), 2u);
    EXPECT_EQ(query[0], id[0]);
    EXPECT_EQ(query[1], id[1]);
  }
}

// ---- against an independent server ----

TEST_F(DnsResolverTest, AgainstDnsmasq) {
  const std::string peer = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";
  std::vector<std::string> addresses = {"127.0.0.1"};
  ravo::testing::MissingRows noV6{"no IPv6 on loopback"};
  if (!noV6.leaveOut(!ravo::testing::ipv6Loopback(), "the server on ::1")) addresses.push_back("::1");
  // "-C /dev/null" keeps the machine's own configuration out, and "--local=/test/" keeps names
  // under test from being forwarded to other servers. A comma inside a TXT option separates
  // strings, so the first boot.test record arrives in two pieces that the resolver has to join.
  testing::Dnsmasq dnsmasq(
      addresses, {
                     "-C",
                     "/dev/null",
                     "--local=/test/",
                     "--host-record=node.test,192.0.2.7,2001:db8::7",
                     "--cname=alias.test,node.test",
                     "--txt-record=_dnsaddr.boot.test,dnsaddr=/ip4/192.0.2.1,/tcp/4001/p2p/" + peer,
                     "--txt-record=_dnsaddr.boot.test,dnsaddr=/dnsaddr/inner.test",
                     "--txt-record=_dnsaddr.inner.test,dnsaddr=/dns4/node.test/tcp/1",
                 });
  ASSERT_TRUE(dnsmasq.running()) << "dnsmasq (package dnsmasq-base) did not start";
  std::vector<TransportAddress> servers = {initTAddress("127.0.0.1", dnsmasq.port)};
  // An empty names list means the IPv6 server was not left out above, so dnsmasq listens on ::1 as
  // well.
  if (noV6.names.empty()) servers.push_back(initTAddress("::1", dnsmasq.port));
  for (const auto& server : servers) {
    SCOPED_TRACE(toString(server));
    // One resolver per server, so that the family order and the answers can be traced to that
    // server.
    auto r = makeRc<DnsResolver>(std::vector<TransportAddress>{server}, testing::testRng());
    bool v6 = server.family == AddressFamily::IPv6;
    std::vector<std::string> both = {"192.0.2.7:1", "[2001:db8::7]:1"};
    if (v6) std::swap(both[0], both[1]);
    EXPECT_EQ(texts(waitFor(r->resolveIp("node.test", 1, SocketDomain{AF_UNSPEC}))), both);
    EXPECT_EQ(texts(waitFor(r->resolveIp("alias.test", 1, SocketDomain{AF_INET}))),
              std::vector<std::string>{"192.0.2.7:1"});
    EXPECT_TRUE(waitFor(r->resolveIp("missing.test", 1, SocketDomain{AF_UNSPEC})).empty());
    EXPECT_EQ(waitFor(r->resolveTxt("_dnsaddr.inner.test")),
              std::vector<std::string>{"dnsaddr=/dns4/node.test/tcp/1"});

    // For /dnsaddr/boot.test one record is an address and the other leads to inner.test, whose
    // /dns4 entry is returned unresolved. With the peer id appended the result is the same, since
    // the inner entry names no peer and so does not conflict.
    struct Case {
      std::string input;
      std::vector<std::string> expected;
    } cases[] = {
        {"/dns4/node.test/tcp/4001/p2p/" + peer, {"/ip4/192.0.2.7/tcp/4001/p2p/" + peer}},
        {"/dns6/node.test/tcp/4001", {"/ip6/2001:db8::7/tcp/4001"}},
        {"/dns/alias.test/tcp/80/ws",
         v6 ? std::vector<std::string>{"/ip6/2001:db8::7/tcp/80/ws", "/ip4/192.0.2.7/tcp/80/ws"}
            : std::vector<std::string>{"/ip4/192.0.2.7/tcp/80/ws", "/ip6/2001:db8::7/tcp/80/ws"}},
        {"/dnsaddr/boot.test", {"/ip4/192.0.2.1/tcp/4001/p2p/" + peer, "/dns4/node.test/tcp/1"}},
        {"/dnsaddr/boot.test/p2p/" + peer,
         {"/ip4/192.0.2.1/tcp/4001/p2p/" + peer, "/dns4/node.test/tcp/1"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.input);
      auto got = waitFor(r->resolveMAddress(MultiAddress::init(c.input).value()));
      std::vector<std::string> printed;
      for (const auto& a : got) printed.push_back(toString(a));
      // dnsmasq may give the TXT records of a name in any order.
      if (c.input.starts_with("/dnsaddr")) std::sort(printed.begin(), printed.end());
      // Copied because the case is const; the copy is sorted like the result, so for /dnsaddr the
      // comparison ignores order.
      auto expected = c.expected;
      if (c.input.starts_with("/dnsaddr")) std::sort(expected.begin(), expected.end());
      EXPECT_EQ(printed, expected);
    }
  }
  RAVO_MISSING_ROWS(noV6);
}

}  // namespace
}  // namespace ravo
