#include "libp2p/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "libp2p/switch_support.h"
#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

// Answers from tables; no lookup leaves the process.
class TableResolver : public NameResolver {
 public:
  std::map<std::string, std::vector<std::string>> ips, txt;

  // Indexing the map adds an empty entry for an unknown name, so such a name resolves to no
  // addresses rather than to an error.
  ResolveTxtFuture resolveTxt(std::string address) override {
    return ResolveTxtFuture::completedWith(txt[address]);
  }
  ResolveIpFuture resolveIp(std::string address, uint16_t port, SocketDomain) override {
    std::vector<TransportAddress> out;
    for (const auto& ip : ips[address]) out.push_back(initTAddress(ip, port));
    return ResolveIpFuture::completedWith(out);
  }
};

// Serves a stream by waiting for it to end without ever answering, which leaves the dialling side
// stuck in its negotiation.
Future<void, Raises<>> silent(Rc<Connection> conn) {
  co_await awaitFinished(conn->join());
}

// Hands back a muxer over the connection, fails, or waits until cancelled.
class ScriptedUpgrade : public Upgrade {
 public:
  enum class Mode { Muxer, Fail, Hang } mode = Mode::Muxer;
  // The peer declines identify, then leaves every later stream unanswered.
  bool silentAfterIdentify = false;
  std::vector<Opt<PeerId>> peerIds;
  std::vector<Rc<FakeMuxer>> muxers;

  Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId) override {
    peerIds.push_back(peerId);
    if (mode == Mode::Fail) throw UpgradeFailedError("scripted failure");
    if (mode == Mode::Hang) {
      // Nothing completes this future, so the wait ends only by cancellation.
      auto never = Future<void, CancelOnly>::init("ScriptedUpgrade.hang");
      co_await never;
    }
    auto muxer = makeRc<FakeMuxer>();
    muxer->serve = declineEverything;
    if (silentAfterIdentify)
      muxer->serve = [n = 0](Rc<Connection> c) mutable {
        // The counter lives in the lambda, so each muxer counts its own streams: the first, opened
        // for identify, is declined and the later ones hang.
        return n++ == 0 ? declineEverything(c) : silent(c);
      };
    muxers.push_back(muxer);
    // A dial without a peer id still needs some peer on the connection, so a fixed one is filled
    // in.
    conn->peerId = peerId.isOk() ? peerId.value() : testPeerId("anyone");
    muxer->connection = conn;
    co_return Rc<Muxer>(muxer);
  }
};

// Takes the addresses whose text starts with its prefix, records every dial
// and connects, fails, or waits until cancelled.
class FakeTransport : public Transport {
 public:
  enum class Mode { Connect, Fail, Hang } mode = Mode::Connect;
  std::string prefix;
  std::vector<std::string> dials;  // "hostname address peer"
  std::vector<Rc<Connection>> conns;

  FakeTransport(Rc<Upgrade> upgrade, std::string handled)
      : Transport(std::move(upgrade)), prefix(std::move(handled)) {}

  bool handles(const MultiAddress& address) const override {
    // With position 0, rfind can match only at the start, which makes this a starts-with test.
    return toString(address).rfind(prefix, 0) == 0;
  }
  Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname, MultiAddress address,
                                                   Opt<PeerId> peerId) override {
    // Recorded before the mode is looked at, so failed and hanging dials appear in the list too. A
    // missing peer id is written as "-".
    dials.push_back(hostname + " " + toString(address) + " " +
                    (peerId.isOk() ? shortLog(peerId.value()) : "-"));
    if (mode == Mode::Fail) throw TransportDialError("scripted refusal");
    if (mode == Mode::Hang) {
      auto never = Future<void, CancelOnly>::init("FakeTransport.hang");
      co_await never;
    }
    auto [local, remote] = bridgedConnections(true, Direction::Out, Direction::In);
    // Both ends are kept, the local one first: conns.front() is the local end of the first dial
    // and conns.back() the remote end of the latest.
    conns.push_back(local);
    conns.push_back(remote);
    co_return Rc<Connection>(local);
  }
  Future<void, Raises<>> stop() override {
    for (auto& c : conns) co_await c->close();
  }
};

class DialerTest : public SwitchTest {
 protected:
  // Members are initialised in the order of declaration, and the transport, the store and the
  // dialer are built from those above them, so the order matters.
  Rc<ScriptedUpgrade> upgrade = makeRc<ScriptedUpgrade>();
  Rc<FakeTransport> tcp = makeRc<FakeTransport>(upgrade, "/ip4/");
  // The 50 is the number of outgoing slots that the tests below expect to find free again.
  Rc<ConnManager> cm = makeRc<ConnManager>(1, 50);
  Rc<TableResolver> resolver = makeRc<TableResolver>();
  PeerId self = testPeerId("self");
  PeerId remote = testPeerId("remote");
  // Identify is declined by the fake peers, which is no error.
  Rc<PeerStore> store =
      PeerStore::create(Identify::create(PeerInfo::create(testKey("self")), false));
  Rc<Dialer> dialer = makeRc<Dialer>(self, cm, store, std::vector<Rc<Transport>>{tcp}, resolver);

  // Closes the connections before the base fixture is torn down. A transport that a test creates
  // for itself is not covered, so that test stops it.
  void TearDown() override {
    waitFor(cm->close());
    waitFor(tcp->stop());
    SwitchTest::TearDown();
  }
  // The counters are shared by the whole process, so tests take the value beforehand and compare
  // the difference.
  static double count(Counter& c, const char* name) { return sampleOf(c, name); }
  static MultiAddress addr(const std::string& text) { return MultiAddress::init(text).value(); }
  std::string p2p(const PeerId& p) const { return "/p2p/" + toString(p); }
};

TEST_F(DialerTest, EmptyListAndUnhandledAddressesDialNothing) {
  double attempts = count(totalDialAttempts(), "libp2p_total_dial_attempts_total");
  EXPECT_EQ(waitFor(dialer->dialAndUpgrade(some(remote), std::vector<MultiAddress>{})), nullptr);
  EXPECT_EQ(waitFor(dialer->dialAndUpgrade(some(remote), {addr("/memory/x")})), nullptr);
  EXPECT_TRUE(tcp->dials.empty());
  EXPECT_EQ(count(totalDialAttempts(), "libp2p_total_dial_attempts_total"), attempts);
}

// Both transports handle the address and the fixture's one comes first in the list. Its failure
// must not hand the same address on to the second.
TEST_F(DialerTest, OnlyTheFirstTransportThatHandlesAnAddressIsTried) {
  auto second = makeRc<FakeTransport>(upgrade, "/ip4/");
  dialer->addTransport(second);
  tcp->mode = FakeTransport::Mode::Fail;
  double failed = count(failedDials(), "libp2p_failed_dials_total");
  EXPECT_EQ(waitFor(dialer->dialAndUpgrade(some(remote), {addr("/ip4/10.0.0.1/tcp/1")})), nullptr);
  EXPECT_EQ(tcp->dials.size(), 1u);
  EXPECT_TRUE(second->dials.empty());
  EXPECT_EQ(count(failedDials(), "libp2p_failed_dials_total"), failed + 1);
  waitFor(second->stop());
}

TEST_F(DialerTest, AddressesAreTriedInOrderUntilOneWorks) {
  // The prefixes do not overlap, so each address has exactly one transport. The first address
  // fails, the second works, and the third must never be dialled.
  tcp->prefix = "/ip4/10.0.0.2";
  auto other = makeRc<FakeTransport>(upgrade, "/ip4/10.0.0.1");
  other->mode = FakeTransport::Mode::Fail;
  dialer->addTransport(other);
  double ok = count(successfulDials(), "libp2p_successful_dials_total");
  auto muxer = waitFor(dialer->dialAndUpgrade(
      some(remote),
      {addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.2/tcp/2"), addr("/ip4/10.0.0.2/tcp/3")}));
  ASSERT_TRUE(muxer);
  EXPECT_EQ(other->dials.size(), 1u);
  EXPECT_THAT(tcp->dials, ElementsAre("10.0.0.2 /ip4/10.0.0.2/tcp/2 " + shortLog(remote)));
  EXPECT_EQ(count(successfulDials(), "libp2p_successful_dials_total"), ok + 1);
  waitFor(other->stop());
}

TEST_F(DialerTest, DnsAddressesAreExpandedAndResolved) {
  PeerId a = testPeerId("a"), b = testPeerId("b");
  resolver->ips["example.org"] = {"192.0.2.7", "192.0.2.8"};
  // The TXT lookup is made for the name with "_dnsaddr." put in front of it.
  resolver->txt["_dnsaddr.boot.example"] = {"dnsaddr=/ip4/192.0.2.1/tcp/1" + p2p(a),
                                            "dnsaddr=/ip4/192.0.2.2/tcp/2" + p2p(b)};
  // Failing each dial makes the dialer go through all resolved addresses, so the list shows the
  // full expansion; a success would end it at the first.
  tcp->mode = FakeTransport::Mode::Fail;

  // A dns4 address dialled with a peer id: resolved with the peer id appended,
  // then split off again, so the transport sees the caller's peer id.
  EXPECT_EQ(waitFor(dialer->dialAndUpgrade(some(remote), {addr("/dns4/example.org/tcp/4001")})),
            nullptr);
  // The transport gets the original host name together with the resolved address, one dial for
  // each IP.
  EXPECT_THAT(tcp->dials, ElementsAre("example.org /ip4/192.0.2.7/tcp/4001 " + shortLog(remote),
                                      "example.org /ip4/192.0.2.8/tcp/4001 " + shortLog(remote)));
  tcp->dials.clear();

  // dnsaddr records each carry their own peer.
  EXPECT_EQ(waitFor(dialer->dialAndUpgrade(none(), {addr("/dnsaddr/boot.example")})), nullptr);
  EXPECT_THAT(tcp->dials, ElementsAre("192.0.2.1 /ip4/192.0.2.1/tcp/1 " + shortLog(a),
                                      "192.0.2.2 /ip4/192.0.2.2/tcp/2 " + shortLog(b)));
}

TEST_F(DialerTest, WithoutResolverDnsAddressesAreSkipped) {
  // A null resolver is allowed. The dns4 address is passed over and the plain one after it is
  // still tried.
  auto plain = makeRc<Dialer>(self, cm, store, std::vector<Rc<Transport>>{tcp}, nullptr);
  tcp->mode = FakeTransport::Mode::Fail;
  EXPECT_EQ(waitFor(plain->dialAndUpgrade(
                some(remote), {addr("/dns4/example.org/tcp/1"), addr("/ip4/192.0.2.3/tcp/1")})),
            nullptr);
  EXPECT_THAT(tcp->dials, ElementsAre("192.0.2.3 /ip4/192.0.2.3/tcp/1 " + shortLog(remote)));
}

TEST_F(DialerTest, FailedUpgradesAreCountedByTheConnectionsDirection) {
  upgrade->mode = ScriptedUpgrade::Mode::Fail;
  struct Case {
    Direction dir;
    const char* counter;
  };
  // FakeTransport always makes its local end outgoing, so the incoming case passes only if the
  // direction argument decides which counter is raised.
  const Case cases[] = {{Direction::Out, "libp2p_failed_upgrades_outgoing_total"},
                        {Direction::In, "libp2p_failed_upgrades_incoming_total"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.dir));
    Counter& counter =
        c.dir == Direction::Out ? failedUpgradesOutgoing() : failedUpgradesIncoming();
    double before = count(counter, c.counter);
    EXPECT_EQ(waitFor(dialer->dialAndUpgrade(some(remote), {addr("/ip4/10.0.0.1/tcp/1")}, c.dir)),
              nullptr);
    EXPECT_EQ(count(counter, c.counter), before + 1);
    EXPECT_TRUE(tcp->conns.back()->closed());
  }
}

TEST_F(DialerTest, CancellationClosesTheConnectionAndCountsNoFailure) {
  double failed = count(failedDials(), "libp2p_failed_dials_total");
  // In the first round the transport hangs and no connection exists yet. In the second it connects
  // and the upgrade hangs, so the connection checked after the loop comes from that round.
  for (auto stage : {"dial", "upgrade"}) {
    SCOPED_TRACE(stage);
    tcp->mode =
        std::string(stage) == "dial" ? FakeTransport::Mode::Hang : FakeTransport::Mode::Connect;
    upgrade->mode = ScriptedUpgrade::Mode::Hang;
    auto dialing = dialer->dialAndUpgrade(some(remote), {addr("/ip4/10.0.0.1/tcp/1")});
    // Lets the dial reach the point where it hangs, so that the cancellation hits it there.
    steps(5);
    cancelSoon(baseOf(dialing));
    pollFor(dialing);
    EXPECT_TRUE(dialing.cancelled());
  }
  EXPECT_TRUE(tcp->conns.front()->closed());
  EXPECT_EQ(count(failedDials(), "libp2p_failed_dials_total"), failed);
}

TEST_F(DialerTest, ADeadAddressTimesOutAndTheNextIsTried) {
  dialer->connectTimeout = milliseconds(20);
  auto slow = makeRc<FakeTransport>(upgrade, "/ip4/10.9.");
  slow->mode = FakeTransport::Mode::Hang;
  // The fixture's transport also handles 10.9.9.9. The slow one has to stand before it, because
  // the first match is used.
  dialer->transports.insert(dialer->transports.begin(), slow);
  double failed = count(failedDials(), "libp2p_failed_dials_total");
  waitFor(
      dialer->connect(remote, {addr("/ip4/10.9.9.9/tcp/1"), addr("/ip4/10.0.0.1/tcp/1")}, false));
  EXPECT_TRUE(cm->contains(remote));
  // The timeout counts as one failed dial, and the address that worked adds none.
  EXPECT_EQ(count(failedDials(), "libp2p_failed_dials_total"), failed + 1);
  waitFor(slow->stop());
}

TEST_F(DialerTest, ConnectFailuresGiveTheSlotAndTheLockBack) {
  tcp->mode = FakeTransport::Mode::Fail;
  EXPECT_EQ(failureOf(dialer->connect(remote, {addr("/ip4/10.0.0.1/tcp/1")}, false)),
            "Unable to establish outgoing link in internalConnect");
  EXPECT_EQ(cm->slotsAvailable(Direction::Out), 50);
  EXPECT_EQ(dialer->dialsInProgress(), 0u);

  // A name that does not resolve ends the whole dial with the resolver's error.
  resolver->ips["bad.example"] = {"192.0.2.999"};
  auto bad = dialer->connect(remote, {addr("/dns4/bad.example/tcp/1")}, false);
  EXPECT_THAT(failureOf(bad), ::testing::StartsWith("failed dialAndUpgrade in internalConnect: "));
  EXPECT_EQ(cm->slotsAvailable(Direction::Out), 50);

  // Cancelled while the address is dialled: slot and lock come back, and the
  // next connect to the peer proceeds.
  tcp->mode = FakeTransport::Mode::Hang;
  auto hanging = dialer->connect(remote, {addr("/ip4/10.0.0.1/tcp/1")}, false);
  // The second connect waits for the peer's lock. It has taken no slot, which is why 49 are free
  // below and not 48.
  auto queued = dialer->connect(remote, {addr("/ip4/10.0.0.1/tcp/1")}, false);
  steps(5);
  EXPECT_EQ(cm->slotsAvailable(Direction::Out), 49);
  EXPECT_EQ(dialer->dialsInProgress(), 1u);
  // The hanging dial has already acted on its mode, so the change affects only the queued one,
  // which can go on once the lock is released.
  tcp->mode = FakeTransport::Mode::Connect;
  cancelSoon(baseOf(hanging));
  pollFor(hanging);
  EXPECT_TRUE(hanging.cancelled());
  waitFor(queued);
  EXPECT_TRUE(cm->contains(remote));
  EXPECT_EQ(dialer->dialsInProgress(), 0u);
}

TEST_F(DialerTest, CancellingAStreamDialClosesWhatItOpened) {
  upgrade->silentAfterIdentify = true;
  auto dialing = dialer->dial(remote, {addr("/ip4/10.0.0.1/tcp/1")}, {"/echo/1.0.0"}, false);
  // The first stream belongs to identify and the second to the protocol asked for. Waiting for
  // both makes the cancellation arrive in the middle of negotiating the second.
  ASSERT_TRUE(eventually(
      [&] { return !upgrade->muxers.empty() && upgrade->muxers[0]->streams.size() == 2; }));
  auto muxer = upgrade->muxers[0];
  cancelSoon(baseOf(dialing));
  pollFor(dialing);
  EXPECT_TRUE(dialing.cancelled());
  EXPECT_TRUE(muxer->streams[1]->closed());
  // Cancelling closes the new stream and also the muxer beneath it, and the muxer exactly once.
  EXPECT_EQ(muxer->closeCalls, 1);
  // The manager drops the connection some time after the muxer is closed, so this is polled for
  // rather than checked at once.
  ASSERT_TRUE(eventually([&] { return !cm->contains(remote); }));
  EXPECT_EQ(dialer->dialsInProgress(), 0u);
}

}  // namespace
}  // namespace ravo::testing
