// The AutoNAT v2 server: the answer for each outcome of a request, which
// candidates it dials, the amplification guard (paid before anything is
// dialled), the bound on requests in progress, and the fresh connection of a
// dial-back between switches over TCP on 127.0.0.1. Requests come from a
// scripted requester (our codecs over a bridged stream, with the observed
// address the test chooses); the dial-backs reach a scripted peer.
#include "libp2p/protocols/connectivity/autonatv2/server.h"

#include <gtest/gtest.h>

#include "dravent/manual_loop_clock.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/connmanager.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/connectivity/hostile_peers.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/switch_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

using namespace autonatv2;
using autonatv2::MsgType;
using testing::ma;
using testing::ManualLoopClock;

// The client end of the dial-back: records each nonce, then answers as told.
class ScriptedDialBack : public LPProtocol {
 public:
  enum class Mode { Answer, Close, Silent };
  Mode mode = Mode::Answer;
  Bytes answer = encode(DialBackResponse{}).buffer;
  std::vector<Nonce> nonces;

  ScriptedDialBack() {
    setCodec(std::string(AutonatV2DialBackCodec));
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return serve(conn); });
  }
  Future<void, CancelOnly> serve(Rc<Connection> conn) {
    Rc<ScriptedDialBack> self(this);
    auto read = conn->readLp(AutonatV2MsgLpSize);
    co_await awaitFinished(read);
    if (read.completed()) {
      auto d = decodeDialBack(read.value());
      if (d.isOk()) nonces.push_back(d.value().nonce);
      if (mode == Mode::Silent) {
        // Until the server gives up and closes its end.
        auto rest = conn->readLp(AutonatV2MsgLpSize);
        co_await awaitFinished(rest);
      } else if (mode == Mode::Answer) {
        auto w = conn->writeLp(answer);
        co_await awaitFinished(w);
      }
    }
    co_await conn->close();
  }
};

// Forwards to the switch's dialer and records every address it is asked to
// connect to, so that a test can tell that nothing was dialled.
class RecordingDial : public Dial {
 public:
  Rc<Dial> real;
  std::vector<MultiAddress> dialled;

  Future<Rc<Muxer>, DialAddrsErrors> dialAndUpgrade(Opt<PeerId> peerId,
                                                    std::vector<MultiAddress> addrs,
                                                    Direction dir) override {
    dialled.insert(dialled.end(), addrs.begin(), addrs.end());
    return real->dialAndUpgrade(std::move(peerId), std::move(addrs), dir);
  }
  Future<Rc<Connection>> negotiateStream(Rc<Connection> conn,
                                         std::vector<std::string> protos) override {
    return real->negotiateStream(std::move(conn), std::move(protos));
  }
};

Bytes framed(const Bytes& body) {
  Bytes out;
  auto len = Leb128<uint64_t>::toBytes(body.size());
  out.insert(out.end(), len.data.begin(), len.data.begin() + len.len);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes requestOf(std::vector<MultiAddress> addrs, Nonce nonce = 42) {
  return framed(encode(AutonatV2Msg{DialRequest{std::move(addrs), nonce}}).buffer);
}

// A data frame whose message (what the frame limit counts) is `size` bytes:
// six of them are the two tags and lengths.
Bytes filler(size_t size) {
  const size_t data = size < 6 ? 0 : size - 6;
  Bytes body = encode(AutonatV2Msg{DialDataResponse{Bytes(data, 0)}}).buffer;
  if (size >= 134 && size < 16000) {
    EXPECT_EQ(body.size(), size);
  }
  return framed(body);
}

// One request to the server's handler over a bridged pair whose server end
// carries the requester's id and the observed address.
struct Requesting {
  Rc<Connection> mine;
  // The server's end, which carries the requester's id and observed address.
  Rc<Connection> theirs;
  Future<void, CancelOnly> handler;

  // The next message from the server; none when the stream ended instead.
  Opt<AutonatV2Msg> next() {
    auto r = mine->readLp(AutonatV2MsgLpSize);
    pollFor(baseOf(r));
    if (!r.completed()) return none();
    return decodeAutonatV2Msg(r.value());
  }
  // The final answer, then the end of the handler; none when it closed
  // without one.
  Opt<DialResponse> response() {
    auto m = next();
    waitFor(handler);
    waitFor(mine->close());
    if (m.isErr() || m.value().msgType() != MsgType::DialResponse) return none();
    return some(std::get<DialResponse>(m.value().payload));
  }
};

class AutonatV2ServerTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    serverSw = testing::testSwitch(testing::SwitchOptions{"autonatv2 server", true, {"yamux"}, 2});
    clientSw = testing::testSwitch(testing::SwitchOptions{"autonatv2 client", true, {"yamux"}, 2});
    scripted = makeRc<ScriptedDialBack>();
    clientSw->mount(scripted);
    waitFor(serverSw->start());
    waitFor(clientSw->start());
    manual = makeRc<ManualLoopClock>();
    makeServer(AutonatV2Config{seconds(15), 10000, seconds(30), true});
  }
  void TearDown() override {
    waitFor(server->stop());
    EXPECT_EQ(server->requestsRunning(), 0u);
    EXPECT_EQ(server->requestsInProgress(), 0u);
    waitFor(clientSw->stop());
    waitFor(serverSw->stop());
    testing::SwitchTest::TearDown();
  }
  void makeServer(AutonatV2Config config) {
    if (server) waitFor(server->stop());
    server = AutonatV2::create(serverSw, config, manual->clock());
    recording = makeRc<RecordingDial>();
    recording->real = serverSw->dialer;
    server->dialer = recording.get();
  }

  // From the client's peer id unless `from` names another.
  Requesting request(Bytes raw, Opt<MultiAddress> observed, Opt<PeerId> from = none()) {
    auto [theirs, mine] = bridgedConnections(true);
    theirs->peerId = from.isOk() ? from.value() : clientSw->peerInfo->peerId;
    theirs->observedAddr = std::move(observed);
    Requesting r;
    r.mine = mine;
    r.theirs = theirs;
    r.handler = server->handleStream(theirs, std::string(AutonatV2DialRequestCodec));
    // A server that refuses unread may have closed before the write ends.
    if (!raw.empty()) pollFor(baseOf(mine->write(std::move(raw))));
    return r;
  }
  MultiAddress clientAddr() const { return clientSw->peerInfo->addrs.at(0); }
  // Observed on the host the client listens on: no filler is due.
  MultiAddress local() const { return ma("/ip4/127.0.0.1/tcp/40000"); }

  Rc<Switch> serverSw, clientSw;
  Rc<ScriptedDialBack> scripted;
  Rc<ManualLoopClock> manual;
  Rc<AutonatV2> server;
  Rc<RecordingDial> recording;
};

std::string text(const Opt<DialResponse>& r) {
  if (r.isErr()) return "no answer";
  const auto& d = r.value();
  std::string s = std::to_string(static_cast<int>(d.status));
  s += d.addrIdx.isOk() ? " " + std::to_string(d.addrIdx.value()) : " -";
  s += d.dialStatus.isOk() ? " " + std::to_string(static_cast<int>(d.dialStatus.value())) : " -";
  return s;
}

TEST_F(AutonatV2ServerTest, OutcomeTable) {
  MultiAddress malformed;
  malformed.data.buffer = {0x04, 0x01};
  const std::string relayed =
      "/ip4/1.2.3.4/tcp/1/p2p/" + toString(serverSw->peerInfo->peerId) + "/p2p-circuit";
  struct Row {
    std::string name;
    std::vector<MultiAddress> addrs;
    Opt<MultiAddress> observed;
    ScriptedDialBack::Mode mode;
    Bytes answer;
    std::string expected;  // "status addrIdx dialStatus"
  };
  const Bytes ok = encode(DialBackResponse{}).buffer;
  // A DialBackResponse whose status is 7: any decodable answer proves the dial.
  const Bytes seven{0x08, 0x07};
  using M = ScriptedDialBack::Mode;
  const std::vector<Row> rows = {
      {"no observed address", {clientAddr()}, none(), M::Answer, ok, "0 - -"},
      {"unparseable observed address", {clientAddr()}, some(malformed), M::Answer, ok, "101 - -"},
      {"relayed", {clientAddr()}, some(ma(relayed)), M::Answer, ok, "101 - -"},
      {"empty observed address", {clientAddr()}, some(MultiAddress()), M::Answer, ok, "0 - -"},
      {"nothing dialable", {ma("/ip6/2001:db8::1/tcp/1"), ma("/ip4/0.0.0.0/tcp/1")}, some(local()),
       M::Answer, ok, "101 - -"},
      {"dial-back answered", {clientAddr()}, some(local()), M::Answer, ok, "200 0 200"},
      {"answer with status 7", {clientAddr()}, some(local()), M::Answer, seven, "200 0 200"},
      {"empty answer", {clientAddr()}, some(local()), M::Answer, Bytes{}, "200 0 101"},
      {"dial-back closed unanswered", {clientAddr()}, some(local()), M::Close, ok, "200 0 101"},
      // A stream error of the dial-back ends the request unanswered.
      {"answer over the limit", {clientAddr()}, some(local()), M::Answer,
       Bytes(AutonatV2MsgLpSize + 1, 0), "no answer"},
      // Only the first dialable candidate is tried, however its dial ends.
      {"dial fails", {ma("/ip6/::1/tcp/1"), ma("/ip4/127.0.0.1/tcp/1"), clientAddr()},
       some(local()), M::Answer, ok, "200 1 100"},
  };
  for (const auto& row : rows) {
    scripted->mode = row.mode;
    scripted->answer = row.answer;
    scripted->nonces.clear();
    recording->dialled.clear();
    auto r = request(requestOf(row.addrs, 7001), row.observed).response();
    EXPECT_EQ(text(r), row.expected) << row.name;
    const bool proved = row.expected.ends_with(" 200") || row.expected.ends_with(" 101") ||
                        row.name == "answer over the limit";
    EXPECT_EQ(scripted->nonces, proved ? std::vector<Nonce>{7001} : std::vector<Nonce>{})
        << row.name;
    EXPECT_EQ(recording->dialled.size(), proved || row.expected == "200 1 100" ? 1u : 0u)
        << row.name;
  }
}

TEST_F(AutonatV2ServerTest, TimeLimits) {
  // A dial-back that stays unanswered ends at the dial timeout.
  scripted->mode = ScriptedDialBack::Mode::Silent;
  auto silent = request(requestOf({clientAddr()}), some(local()));
  ASSERT_TRUE(testing::eventually([&] { return scripted->nonces.size() == 1; }));
  manual->advance(seconds(15));
  EXPECT_EQ(text(silent.response()), "200 0 101");

  // A requester that never sends its request is closed unanswered.
  auto mute = request({}, some(local()));
  ASSERT_TRUE(testing::eventually([&] { return manual->sleeping() == 1; }));
  manual->advance(RequestReadTimeout);
  EXPECT_EQ(text(mute.response()), "no answer");
}

TEST_F(AutonatV2ServerTest, FirstMessageTable) {
  // A request of exactly the frame limit, 1,024 bytes: a second candidate
  // with a host name of the right length.
  Bytes body;
  for (size_t n = 200; n > 0 && body.size() != static_cast<size_t>(AutonatV2MsgLpSize); --n) {
    std::vector<MultiAddress> addrs{clientAddr()};
    for (int i = 0; i < 4; ++i) addrs.push_back(ma("/dns4/" + std::string(200, 'a') + "/tcp/1"));
    addrs.push_back(ma("/dns4/" + std::string(n, 'a') + "/tcp/1"));
    body = encode(AutonatV2Msg{DialRequest{addrs, 1}}).buffer;
  }
  const struct {
    std::string name;
    Bytes raw;
    std::string expected;
  } rows[] = {
      {"a DialResponse", framed(encode(AutonatV2Msg{DialResponse{}}).buffer), "no answer"},
      {"a request without addresses", requestOf({}), "no answer"},
      {"not decodable", framed(Bytes{0x0a, 0x05}), "no answer"},
      {"1,025 bytes", framed(Bytes(AutonatV2MsgLpSize + 1, 0)), "no answer"},
      {"a request that fills the limit", framed(body), "200 0 200"},
  };
  ASSERT_EQ(body.size(), static_cast<size_t>(AutonatV2MsgLpSize));
  for (const auto& row : rows)
    EXPECT_EQ(text(request(row.raw, some(local())).response()), row.expected) << row.name;
}

TEST_F(AutonatV2ServerTest, CanDialTable) {
  auto& listen = serverSw->peerInfo->listenAddrs;
  const struct {
    std::string addr;
    bool withIpv6;
    bool strict;   // allowPrivateAddresses false
    bool relaxed;  // allowPrivateAddresses true
  } rows[] = {
      {"/ip4/192.168.1.5/tcp/4001", false, false, true},
      {"/ip4/172.31.0.1/tcp/4001", false, false, true},
      {"/ip4/172.32.0.1/tcp/4001", false, true, true},
      {"/ip4/11.0.0.1/tcp/4001", false, true, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false, false},
      {"/ip4/0.1.2.3/tcp/4001", false, false, false},
      {"/ip4/224.0.0.1/tcp/4001", false, false, false},
      {"/ip4/255.255.255.255/tcp/4001", false, false, false},
      {"/ip4/11.0.0.1/udp/4001", false, false, false},  // no transport for it
      {"/ip6/2001:db8::1/tcp/4001", false, false, false},  // the server has no IPv6
      {"/ip6/2001:db8::1/tcp/4001", true, true, true},
      {"/ip6/::1/tcp/4001", true, false, true},
      {"/ip6/fe80::1/tcp/4001", true, false, true},
      {"/ip6/fd00::1/tcp/4001", true, false, true},
      {"/ip6/::/tcp/4001", true, false, false},
      {"/ip6/ff02::1/tcp/4001", true, false, false},
  };
  const auto ipv4Only = listen;
  for (const auto& row : rows) {
    listen = ipv4Only;
    if (row.withIpv6) listen.push_back(ma("/ip6/::1/tcp/0"));
    server->config.allowPrivateAddresses = false;
    EXPECT_EQ(server->canDial(ma(row.addr)), row.strict) << row.addr << " strict";
    server->config.allowPrivateAddresses = true;
    EXPECT_EQ(server->canDial(ma(row.addr)), row.relaxed) << row.addr << " relaxed";
  }
  listen = ipv4Only;
}

TEST(AutonatV2Guard, NeededUnlessTheObservedIpv4BeginsACandidate) {
  const std::vector<MultiAddress> addrs{ma("/ip4/11.0.0.9/tcp/1"), ma("/ip4/11.0.0.7/tcp/2")};
  EXPECT_FALSE(amplificationGuardNeeded(ma("/ip4/11.0.0.7"), addrs));  // not the first one
  EXPECT_TRUE(amplificationGuardNeeded(ma("/ip4/11.0.0.8"), addrs));
  EXPECT_TRUE(amplificationGuardNeeded(ma("/ip6/2001:db8::1"),
                                       {ma("/ip6/2001:db8::1/tcp/1")}));
}

// Observed on another host than the candidate's: the requester must pay
// 10,000 bytes first, and nothing is dialled before it has.
TEST_F(AutonatV2ServerTest, GuardTable) {
  const MultiAddress elsewhere = ma("/ip4/203.0.113.7/tcp/5000");
  const Bytes dialRequestAgain = requestOf({clientAddr()});
  const struct {
    std::string name;
    std::vector<Bytes> frames;
    bool silent;
    std::string expected;
  } rows[] = {
      {"paid in frames of 5,000", {filler(5000), filler(5000), filler(5000)}, false,
       "200 0 200"},
      {"empty frames count nothing", {filler(6), filler(6), filler(5000)}, true, "101 - -"},
      {"a frame of 5,001", {filler(5001)}, false, "no answer"},
      {"a DialRequest instead", {dialRequestAgain}, false, "101 - -"},
      {"undecodable data", {framed(Bytes{0x0a, 0x05})}, false, "101 - -"},
      {"silent", {}, true, "101 - -"},
  };
  for (const auto& row : rows) {
    recording->dialled.clear();
    auto r = request(requestOf({clientAddr()}), some(elsewhere));
    auto asked = r.next();
    ASSERT_TRUE(asked.isOk() && asked.value().msgType() == MsgType::DialDataRequest) << row.name;
    const auto& dataReq = std::get<DialDataRequest>(asked.value().payload);
    EXPECT_EQ(dataReq.numBytes, 10000u) << row.name;
    EXPECT_EQ(dataReq.addrIdx, 0u) << row.name;
    for (const auto& f : row.frames) waitFor(r.mine->write(f));
    if (row.silent) {
      ASSERT_TRUE(testing::eventually([&] { return manual->sleeping() == 1; })) << row.name;
      EXPECT_TRUE(recording->dialled.empty()) << row.name << ": dialled before the payment";
      manual->advance(seconds(30));
    }
    EXPECT_EQ(text(r.response()), row.expected) << row.name;
    EXPECT_EQ(recording->dialled.size(), row.expected == "200 0 200" ? 1u : 0u) << row.name;
  }

  // Nothing to pay: the request for data is still sent, for 0 bytes.
  makeServer(AutonatV2Config{seconds(15), 0, seconds(30), true});
  auto r = request(requestOf({clientAddr()}), some(elsewhere));
  auto asked = r.next();
  ASSERT_TRUE(asked.isOk() && asked.value().msgType() == MsgType::DialDataRequest);
  EXPECT_EQ(std::get<DialDataRequest>(asked.value().payload).numBytes, 0u);
  EXPECT_EQ(text(r.response()), "200 0 200");
}

// Sixteen requesters, each a peer of its own host, that never pay hold the
// server; the seventeenth is rejected at once, and the others are answered
// at their time-out.
TEST_F(AutonatV2ServerTest, RequestsInProgressAreBounded) {
  std::vector<Requesting> held;
  for (size_t i = 0; i < MaxRequestsInProgress; ++i) {
    const MultiAddress elsewhere = ma("/ip4/203.0.113." + std::to_string(i) + "/tcp/5000");
    held.push_back(request(requestOf({clientAddr()}), some(elsewhere),
                           some(testing::testPeerId("v2 requester " + std::to_string(i)))));
    ASSERT_TRUE(held.back().next().isOk()) << i;
  }
  EXPECT_EQ(server->requestsInProgress(), MaxRequestsInProgress);
  EXPECT_EQ(text(request(requestOf({clientAddr()}), some(local())).response()), "100 - -");
  manual->advance(seconds(30));
  for (auto& h : held) EXPECT_EQ(text(h.response()), "101 - -");
  EXPECT_TRUE(recording->dialled.empty());
  // The places are free again.
  EXPECT_EQ(text(request(requestOf({clientAddr()}), some(local())).response()), "200 0 200");
}

double rejectionsOf(const char* reason) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_autonat_v2_requests_refused") return testing::metricSample(*c, reason);
  return 0;
}

// With two requests of one peer in progress (it never pays), a third is
// rejected unread when it comes from that peer (whatever its address) or from
// the same source address (whatever its peer id; an IPv6 address counts by
// its /64), and served otherwise.
TEST_F(AutonatV2ServerTest, TwoRequestsPerPeerAndPerAddress) {
  const PeerId holder = testing::testPeerId("v2 holder");
  const PeerId other = testing::testPeerId("v2 other");
  struct Row {
    std::string name;
    MultiAddress held;  // where the holder's two requests come from
    bool samePeer;
    MultiAddress third;
    const char* rejected;  // the reason counted; null when it is served
  };
  const MultiAddress v4 = ma("/ip4/203.0.113.7/tcp/5000");
  const MultiAddress v6 = ma("/ip6/2001:db8:0:1::1/tcp/5000");
  const std::vector<Row> rows = {
      {"same peer, same address", v4, true, v4, "peer_share"},
      {"same peer, another address", v4, true, ma("/ip4/198.51.100.1/tcp/1"), "peer_share"},
      {"another peer, same address", v4, false, ma("/ip4/203.0.113.7/tcp/6000"), "address_share"},
      {"another peer, another address", v4, false, ma("/ip4/203.0.113.8/tcp/5000"), nullptr},
      {"another peer, same /64", v6, false, ma("/ip6/2001:db8:0:1:ffff::2/tcp/1"), "address_share"},
      {"another peer, another /64", v6, false, ma("/ip6/2001:db8:0:2::1/tcp/1"), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Requesting> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(request(requestOf({clientAddr()}), some(row.held), some(holder)));
      ASSERT_TRUE(held.back().next().isOk()) << "asked to pay";
    }
    const double counted = row.rejected ? rejectionsOf(row.rejected) : 0;
    auto third =
        request(requestOf({clientAddr()}), some(row.third), some(row.samePeer ? holder : other));
    if (row.rejected) {
      EXPECT_EQ(text(third.response()), "100 - -");
      EXPECT_EQ(rejectionsOf(row.rejected), counted + 1);
      EXPECT_EQ(server->requestsInProgress(), 2u);
    } else {
      ASSERT_TRUE(third.next().isOk()) << "asked to pay";
      EXPECT_EQ(server->requestsInProgress(), 3u);
      held.push_back(std::move(third));
    }
    EXPECT_EQ(server->requestsInProgressFrom(sourceAddressOf(*held[0].theirs)), 2u);
    manual->advance(seconds(30));
    for (auto& h : held) EXPECT_EQ(text(h.response()), "101 - -");
    EXPECT_EQ(server->requestsInProgress(), 0u);
  }
  EXPECT_TRUE(recording->dialled.empty());
}

TEST_F(AutonatV2ServerTest, StopEndsRequestsInProgress) {
  scripted->mode = ScriptedDialBack::Mode::Silent;
  auto proving = request(requestOf({clientAddr()}), some(local()));
  auto paying = request(requestOf({clientAddr()}), some(ma("/ip4/203.0.113.7/tcp/5000")));
  ASSERT_TRUE(testing::eventually([&] { return scripted->nonces.size() == 1; }));
  ASSERT_TRUE(paying.next().isOk());
  waitFor(server->stop());
  EXPECT_EQ(server->requestsRunning(), 0u);
  EXPECT_EQ(text(proving.response()), "no answer");
  EXPECT_EQ(text(paying.response()), "no answer");
  // The fresh connection went with the request.
  EXPECT_TRUE(testing::eventually(
      [&] { return clientSw->connManager->connCount(serverSw->peerInfo->peerId) == 0; }));
}

// Five peer ids of one host (127.0.0.2), over their own sockets, keep dial
// requests in that they never pay for, four each; the client on 127.0.0.1 is still
// dialled back each time it asks, and the host holds its two places at most
// (and at its fullest), the requests past them refused.
TEST_F(AutonatV2ServerTest, ClientIsServedWhileAHostKeepsRequestsUnpaid) {
  waitFor(server->stop());
  server = AutonatV2::create(serverSw, AutonatV2Config{seconds(15), 10000, seconds(2), true});
  waitFor(server->start());
  serverSw->mount(server);
  const double rejected = rejectionsOf("peer_share") + rejectionsOf("address_share");
  testing::HostilePeers hostile;
  size_t mostHeld = 0;
  TaskSet watching;
  watching.add(testing::watchMost([&] { return server->requestsInProgressFrom("/ip4/127.0.0.2"); },
                                  &mostHeld));
  // The candidate is the client's, not the host's own: it must pay first.
  const Bytes unpaid = encode(AutonatV2Msg{DialRequest{{clientAddr()}, 7}}).buffer;
  for (int i = 0; i < 5; ++i)
    hostile.add("127.0.0.2", serverSw, "v2 hostile " + std::to_string(i),
                {std::string(AutonatV2DialRequestCodec), unpaid, AutonatV2MsgLpSize}, 4);
  ASSERT_TRUE(testing::eventually([&] { return hostile.answered >= 2 * hostile.streamCount; }));

  const PeerId serverId = serverSw->peerInfo->peerId;
  waitFor(clientSw->connect(serverId, serverSw->peerInfo->addrs, false));
  int served = 0;
  for (Nonce nonce = 1; nonce <= 5; ++nonce) {
    auto stream = waitFor(clientSw->dial(serverId, std::string(AutonatV2DialRequestCodec)));
    waitFor(stream->write(requestOf({clientAddr()}, nonce)));
    auto reading = wait(stream->readLp(AutonatV2MsgLpSize), seconds(20));
    pollFor(baseOf(reading));
    waitFor(stream->close());
    if (!reading.completed()) continue;
    auto answer = decodeAutonatV2Msg(reading.value());
    if (answer.isOk() && text(some(std::get<DialResponse>(answer.value().payload))) == "200 0 200")
      ++served;
  }
  waitFor(watching.cancelAndWaitAll());
  EXPECT_EQ(served, 5);
  EXPECT_EQ(mostHeld, RequestsPerAddress);
  EXPECT_GT(rejectionsOf("peer_share") + rejectionsOf("address_share"), rejected);
  hostile.end();
}

// Over a real connection between the two: the dial-back still comes over a
// connection of its own, closed once the exchange is over.
TEST_F(AutonatV2ServerTest, DialsBackOverAFreshConnection) {
  waitFor(server->start());
  serverSw->mount(server);
  int incoming = 0;
  clientSw->connManager->connEvents[static_cast<size_t>(ConnEventKind::Connected)].push_back(
      ConnEventHandler([&](PeerId, ConnEvent e) {
        incoming += e.incoming;
        return Future<void>::completedVoid();
      }));
  const PeerId serverId = serverSw->peerInfo->peerId;
  waitFor(clientSw->connect(serverId, serverSw->peerInfo->addrs, false));
  auto stream = waitFor(clientSw->dial(serverId, std::string(AutonatV2DialRequestCodec)));
  waitFor(stream->write(requestOf({clientAddr()}, 99)));
  auto answer = decodeAutonatV2Msg(waitFor(stream->readLp(AutonatV2MsgLpSize)));
  waitFor(stream->close());
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(text(some(std::get<DialResponse>(answer.value().payload))), "200 0 200");
  EXPECT_EQ(scripted->nonces, std::vector<Nonce>{99});
  EXPECT_EQ(incoming, 1);
  EXPECT_TRUE(testing::eventually([&] { return clientSw->connManager->connCount(serverId) == 1; }));
}

}  // namespace
}  // namespace ravo
