/*
 * Checks how NameResolver turns multiaddresses with host names into plain ones, without any
 * network. TableResolver overrides the two lookups, answers from maps and notes the calls, so a
 * test can compare both the resulting addresses and the questions that led to them.
 * resolveMAddress is the usual way in; outcomeOf waits for its future and reduces it to a list of
 * texts or an error text. Further tests cover the limits on following dnsaddr records,
 * cancellation, and the lookups of the base class, which end the process.
 */
#include "libp2p/nameresolving/nameresolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

const std::string kPeerA = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";
const std::string kPeerB = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Used inside table initialisers, so it has to return a value even when parsing fails. A bad text
// is reported through EXPECT and replaced by an empty address.
MultiAddress ma(const std::string& text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r.isOk()) << text << ": " << (r.isErr() ? r.error() : "");
  return r.isOk() ? r.value() : MultiAddress{};
}

std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// A resolver that answers from tables and records what it was asked.
class TableResolver : public NameResolver {
 public:
  struct IpCall {
    std::string host;
    uint16_t port;
    int domain;
    friend bool operator==(const IpCall&, const IpCall&) = default;
  };

  ResolveTxtFuture resolveTxt(std::string address) override {
    // The call is noted before the pending future is considered, so lookups that never finish are
    // recorded as well.
    txtCalls.push_back(address);
    if (pendingTxt) return pendingTxt;
    // Indexing the map makes an empty entry for an unknown name, so such a name gives an empty
    // list and not a failure.
    return ResolveTxtFuture::completedWith(txt[address]);
  }
  ResolveIpFuture resolveIp(std::string address, uint16_t port, SocketDomain domain) override {
    ipCalls.push_back({address, port, domain.value});
    std::vector<TransportAddress> out;
    // initTAddress throws on a text that is no IP address. The exception becomes a failed future,
    // which is how the caller expects a lookup to fail.
    try {
      for (const auto& ip : ips[address]) out.push_back(initTAddress(ip, port));
    } catch (const TransportAddressError& e) {
      auto f = ResolveIpFuture::init();
      f.fail(e);
      return f;
    }
    return ResolveIpFuture::completedWith(out);
  }

  std::map<std::string, std::vector<std::string>> ips, txt;
  std::vector<IpCall> ipCalls;
  std::vector<std::string> txtCalls;
  ResolveTxtFuture pendingTxt;  // when set, every TXT lookup waits on it
};

struct Outcome {
  std::vector<std::string> addrs;
  std::string error;  // "<class>: <message>"
};

template <class F>
Outcome outcomeOf(const F& fut) {
  // The future has to be finished before error() and value() mean anything, and the error is
  // checked first because a failed future has no value to read.
  pollFor(baseOf(fut));
  if (fut.error()) return {{}, std::string(errorName(fut.error())) + ": " + errorMsg(fut.error())};
  return {texts(fut.value()), ""};
}

TEST(NameResolverTest, Hostname) {
  // An address without a host part, an empty one and one whose bytes do not decode give an empty
  // host name, not an error.
  struct Case {
    MultiAddress address;
    const char* host;
  } cases[] = {
      {ma("/dns4/example.com/tcp/443"), "example.com"},
      {ma("/ip4/10.0.0.1/tcp/1"), "10.0.0.1"},
      {ma("/ip6/::1"), "::1"},
      {ma("/ip6/::1/tcp/1"), "::1"},
      {ma("/dnsaddr/bootstrap.example/p2p/" + kPeerA), "bootstrap.example"},
      {ma("/p2p-circuit"), ""},
      {MultiAddress{}, ""},
      {MultiAddress{initVBuffer(Bytes{0xff, 0xff})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.address));
    EXPECT_EQ(getHostname(c.address), c.host);
  }
}

TEST(NameResolverTest, HostAddressesExpand) {
  using IpCall = TableResolver::IpCall;
  // The name's protocol selects the family: dns4 asks for AF_INET, dns6 for AF_INET6, dns for
  // both. The port comes from the part after the name, and what follows is kept, up to a second
  // dns part, which is dropped. Where no port part can be read the call list is empty: the error
  // comes before any lookup.
  struct Case {
    std::string input;
    std::vector<std::string> ips;  // what the resolver gives for the host "h"
    Outcome expected;
    std::vector<IpCall> calls;
  } cases[] = {
      {"/ip4/10.0.0.1/tcp/1", {"192.0.2.7"}, {{"/ip4/10.0.0.1/tcp/1"}, ""}, {}},
      {"/dns4/h/tcp/4001/p2p/" + kPeerA,
       {"192.0.2.7", "192.0.2.8"},
       {{"/ip4/192.0.2.7/tcp/4001/p2p/" + kPeerA, "/ip4/192.0.2.8/tcp/4001/p2p/" + kPeerA}, ""},
       {{"h", 4001, AF_INET}}},
      {"/dns4/h/tcp/1",
       {"192.0.2.7", "192.0.2.7"},
       {{"/ip4/192.0.2.7/tcp/1"}, ""},
       {{"h", 1, AF_INET}}},
      {"/dns/h/tcp/1",
       {"2001:db8::1", "192.0.2.7"},
       {{"/ip6/2001:db8::1/tcp/1", "/ip4/192.0.2.7/tcp/1"}, ""},
       {{"h", 1, AF_UNSPEC}}},
      {"/dns6/h/tcp/65535/ws", {"::1"}, {{"/ip6/::1/tcp/65535/ws"}, ""}, {{"h", 65535, AF_INET6}}},
      {"/dns4/h/udp/53/quic-v1",
       {"192.0.2.7"},
       {{"/ip4/192.0.2.7/udp/53/quic-v1"}, ""},
       {{"h", 53, AF_INET}}},
      {"/dns4/h/tcp/1/dns4/other",
       {"192.0.2.7"},
       {{"/ip4/192.0.2.7/tcp/1"}, ""},
       {{"h", 1, AF_INET}}},
      // A value longer than a port is not read as one.
      {"/dns4/h/p2p/" + kPeerA,
       {"192.0.2.7"},
       {{"/ip4/192.0.2.7/p2p/" + kPeerA}, ""},
       {{"h", 0, AF_INET}}},
      {"/dns4/h/tcp/1", {}, {{}, ""}, {{"h", 1, AF_INET}}},
      {"/dns4/h", {"192.0.2.7"}, {{}, "MaError: multiaddress: Malformed binary address!"}, {}},
      {"/dns4/h/ws", {"192.0.2.7"}, {{}, "MaError: Incorrect port number"}, {}},
      {"/dns4/h/tcp/1", {"not-an-ip"}, {{}, "TransportAddressError: "}, {{"h", 1, AF_INET}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto resolver = makeRc<TableResolver>();
    resolver->ips["h"] = c.ips;
    Outcome got = outcomeOf(resolver->resolveMAddress(ma(c.input)));
    EXPECT_EQ(got.addrs, c.expected.addrs);
    // The expected error is a prefix, which lets the "TransportAddressError: " row leave the rest
    // of the message open.
    EXPECT_EQ(got.error.substr(0, c.expected.error.size()), c.expected.error);
    // An empty prefix matches any text, so this line is what catches an unexpected error in the
    // rows that should succeed.
    EXPECT_EQ(got.error.empty(), c.expected.error.empty()) << got.error;
    EXPECT_EQ(resolver->ipCalls, c.calls);
    EXPECT_TRUE(resolver->txtCalls.empty());
  }
}

TEST(NameResolverTest, DnsAddrRecordsAreFollowed) {
  const std::string a = "/p2p/" + kPeerA, b = "/p2p/" + kPeerB;
  const std::map<std::string, std::vector<std::string>> zone = {
      {"_dnsaddr.h",
       {"dnsaddr=/ip4/192.0.2.1/tcp/1" + a, "dnsaddr=/ip4/192.0.2.2/tcp/1" + b, "other=x",
        "DNSADDR=/ip4/192.0.2.9/tcp/1", "dnsaddr=/ip4/192.0.2.3/tcp/1"}},
      {"_dnsaddr.chain", {"dnsaddr=/dnsaddr/h" + b, "dnsaddr=/ip4/198.51.100.1/tcp/2"}},
      {"_dnsaddr.bad",
       {"dnsaddr=/ip4/999.0.0.1/tcp/1", "dnsaddr=", "dnsaddr=/ip4/192.0.2.4/tcp/1"}},
      {"_dnsaddr.names", {"dnsaddr=/dns4/h/tcp/1", "dnsaddr=/dns4/h/tcp/1"}},
  };
  struct Case {
    std::string input;
    std::vector<std::string> expected;
    std::vector<std::string> lookups;
  } cases[] = {
      {"/dnsaddr/h" + a, {"/ip4/192.0.2.1/tcp/1" + a, "/ip4/192.0.2.3/tcp/1"}, {"_dnsaddr.h"}},
      {"/dnsaddr/h",
       {"/ip4/192.0.2.1/tcp/1" + a, "/ip4/192.0.2.2/tcp/1" + b, "/ip4/192.0.2.3/tcp/1"},
       {"_dnsaddr.h"}},
      // Depth first, in record order at each level; the nested request
      // names peer B, so A's entry is skipped there.
      {"/dnsaddr/chain",
       {"/ip4/192.0.2.2/tcp/1" + b, "/ip4/192.0.2.3/tcp/1", "/ip4/198.51.100.1/tcp/2"},
       {"_dnsaddr.chain", "_dnsaddr.h"}},
      // One bad record does not hide the good one beside it.
      {"/dnsaddr/bad", {"/ip4/192.0.2.4/tcp/1"}, {"_dnsaddr.bad"}},
      // Host names found in records are handed on as they are, once each.
      {"/dnsaddr/names", {"/dns4/h/tcp/1"}, {"_dnsaddr.names"}},
      {"/dnsaddr/unknown", {}, {"_dnsaddr.unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto resolver = makeRc<TableResolver>();
    resolver->txt = zone;
    Outcome got = outcomeOf(resolver->resolveMAddress(ma(c.input)));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.addrs, c.expected);
    EXPECT_EQ(resolver->txtCalls, c.lookups);
    EXPECT_TRUE(resolver->ipCalls.empty());
  }
}

TEST(NameResolverTest, DnsAddrExpansionIsBounded) {
  testing::LogCapture log;
  auto chain = makeRc<TableResolver>();
  chain->txt["_dnsaddr.loop"] = {"dnsaddr=/dnsaddr/loop"};
  EXPECT_EQ(outcomeOf(chain->resolveDnsAddr(ma("/dnsaddr/loop"), 0)).addrs.size(), 0u);
  // The name refers to itself, so depth alone ends the chain. Depth 0 counts as a lookup too,
  // hence the + 1.
  EXPECT_EQ(chain->txtCalls.size(), size_t(MaxDnsAddrDepth) + 1) << "depths 0 to 6";

  auto deep = makeRc<TableResolver>();
  EXPECT_EQ(outcomeOf(deep->resolveDnsAddr(ma("/dnsaddr/h"), 7)).addrs.size(), 0u);
  // Past the depth limit a dnsaddr is dropped without a lookup, but an address that needs no
  // resolving is still passed through.
  EXPECT_EQ(outcomeOf(deep->resolveDnsAddr(ma("/ip4/192.0.2.1/tcp/1"), 7)).addrs,
            std::vector<std::string>{"/ip4/192.0.2.1/tcp/1"});
  EXPECT_TRUE(deep->txtCalls.empty());
  bool logged = false;
  for (const auto& line : log.text())
    logged |= line.find("Stopping DNSADDR recursion, probably malicious") != std::string::npos;
  EXPECT_TRUE(logged);

  // A zone that fans out: 40 names below the first, one address each.
  auto wide = makeRc<TableResolver>();
  // 40 leaves must stay more than MaxDnsAddrLookups - 1, or the zone would run out before the
  // limit is reached.
  for (int i = 0; i < 40; ++i) {
    wide->txt["_dnsaddr.wide"].push_back("dnsaddr=/dnsaddr/leaf" + std::to_string(i));
    wide->txt["_dnsaddr.leaf" + std::to_string(i)] = {"dnsaddr=/ip4/10.0.0." + std::to_string(i) +
                                                      "/tcp/1"};
  }
  Outcome got = outcomeOf(wide->resolveMAddress(ma("/dnsaddr/wide")));
  EXPECT_EQ(wide->txtCalls.size(), size_t(MaxDnsAddrLookups));
  // One lookup goes to the name "wide" itself and gives no address; each of the others gives one.
  // Addresses found before the limit are kept, starting with leaf0.
  ASSERT_EQ(got.addrs.size(), size_t(MaxDnsAddrLookups) - 1);
  EXPECT_EQ(got.addrs.front(), "/ip4/10.0.0.0/tcp/1");
}

TEST(NameResolverTest, CancellingReachesTheLookup) {
  auto resolver = makeRc<TableResolver>();
  // Nothing completes this future, so the resolution stays suspended on it until the cancellation
  // arrives. That must pass from the outer future to this inner one.
  resolver->pendingTxt = ResolveTxtFuture::init("test.pendingTxt");
  auto f = resolver->resolveMAddress(ma("/dnsaddr/h"));
  EXPECT_FALSE(f.finished());
  waitFor(cancelAndWait(FutureBaseRef(f)));
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(resolver->pendingTxt.cancelled());
}

TEST(NameResolverDeathTest, LookupsOfTheBaseClass) {
  auto resolver = makeRc<NameResolver>();
  // The call runs in a child process that has to die with this message. The pattern is a regular
  // expression, hence the escaped brackets.
  EXPECT_DEATH((void)resolver->resolveTxt("h"),
               "\\[NameResolver.resolveTxt\\] abstract method not implemented!");
  EXPECT_DEATH((void)resolver->resolveIp("h", 1, SocketDomain{AF_INET}),
               "\\[NameResolver.resolveIp\\] abstract method not implemented!");
}

}  // namespace
}  // namespace ravo
