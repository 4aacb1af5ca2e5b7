// Store nodes of ours over TCP, Noise and yamux on 127.0.0.N, each first alone
// with messages of its own, converge once they know each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>

#include "interop/js_light_peer.h"
#include "ravo/factory/node_factory.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/factories.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/sync_clock_support.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/1/0";

RavoMessage message(int i, node::Timestamp t) {
  RavoMessage m;
  m.payload = {static_cast<uint8_t>(i), 0x5a};
  m.contentTopic = "/app/1/sync/proto";
  m.timestamp = t;
  return m;
}

double refusedStreams(const std::string& protocol, const std::string& reason) {
  return sampleOf(totalSyncStreamsRefused(), "total_sync_streams_refused_total", {protocol, reason});
}

double syncErrors(const std::string& protocol, const std::string& error) {
  return sampleOf(totalSyncErrors(), "total_sync_errors_total", {protocol, error});
}

double dropped(const std::string& queue) {
  return sampleOf(totalSyncEntriesDropped(), "total_sync_entries_dropped_total", {queue});
}

double sentRecords() {
  return sampleOf(totalTransferMessagesExchanged(), "total_transfer_messages_exchanged_total",
                  {"sent"});
}

Rc<SyncReconciliation> reconciliationOf(TestNode& t) {
  return Rc<SyncReconciliation>(static_cast<SyncReconciliation*>(t->ravoStoreReconciliation.get()));
}

Rc<SyncTransfer> transferOf(TestNode& t) {
  return Rc<SyncTransfer>(static_cast<SyncTransfer*>(t->ravoStoreTransfer.get()));
}

// Peers of ours on 127.0.0.9 dial node a from 127.0.0.1, as the kernel picks:
// every one of them is one source address to it.
Rc<Connection> openTo(TestNode& from, TestNode& to, std::string_view codec) {
  return waitFor(
      from->sw->dial(to->sw->peerInfo->peerId, to->sw->peerInfo->listenAddrs, std::string(codec)));
}

// A peer of ours on `ip` whose streams go on the connection `to` made to it,
// so that `to` sees them come from `ip`.
TestNode& dialledBy(TestNode& to, TestNode& peer) {
  waitFor(peer->sw->start());
  waitFor(to->sw->connect(peer->sw->peerInfo->peerId, peer->sw->peerInfo->listenAddrs, false));
  return peer;
}

class StoreSyncNodesTest : public NodeTest {
 protected:
  void SetUp() override { archiveBackend = ArchiveBackend::Sqlite; }

  TestNode& storeNode(const std::string& label, const std::string& ip,
                      const std::vector<RavoMessage>& held, SyncValidate validate = {}) {
    TestNode& t = makeNode(label, ip);
    addStoreSyncFactories(t.node->factories);
    EXPECT_TRUE(mountArchive(*t.node, archiveDriver(label), nullptr).isOk());
    for (const auto& m : held)
      EXPECT_TRUE(
          waitFor(t.node->ravoArchive->syncMessageIngress(computeMessageHash(Topic, m), Topic, m))
              .isOk());
    auto mounted = waitFor(mountStoreSync(t.node, 1, {0}, {}, 3600, 1, 2, std::move(validate)));
    EXPECT_TRUE(mounted.isOk()) << mounted.error();
    waitFor(start(t.node));
    return t;
  }

  static void know(TestNode& from, TestNode& to) {
    auto info = RemotePeerInfo::init(to->sw->peerInfo->peerId, to->sw->peerInfo->listenAddrs);
    for (auto codec : {SyncReconciliationCodec, SyncTransferCodec})
      from->peerManager->addServicePeer(info, std::string(codec));
  }

  // How many times the archive holds each message.
  static std::vector<size_t> copies(TestNode& t, const std::vector<RavoMessage>& msgs) {
    std::vector<size_t> out;
    for (const auto& m : msgs) {
      ArchiveQuery q;
      q.includeData = true;
      q.hashes = {computeMessageHash(Topic, m)};
      auto r = waitFor(t->ravoArchive->findMessages(q));
      out.push_back(r.isOk() ? r.value().hashes.size() : 0);
    }
    return out;
  }
  // Each node first runs alone with the messages of the window that `holds`
  // gives it, and one of its own outside the window; then each knows every
  // other. After the periodic rounds every archive holds each message of the
  // union exactly once, nothing outside the window moved, no transfer was
  // refused, and further rounds transfer nothing.
  void convergeApart(const std::vector<std::function<bool(int)>>& holds) {
    const node::Timestamp now = getNowInNanosecondTime();
    std::vector<RavoMessage> union_;
    std::vector<std::vector<RavoMessage>> own(holds.size());
    for (int i = 0; i < 120; ++i) {
      RavoMessage m = message(i, now - seconds(600).nanos() + i * seconds(4).nanos());
      bool anywhere = false;
      for (size_t n = 0; n < holds.size(); ++n)
        if (holds[n](i)) {
          own[n].push_back(m);
          anywhere = true;
        }
      if (anywhere) union_.push_back(m);
    }
    std::vector<RavoMessage> old;
    for (size_t n = 0; n < holds.size(); ++n) {
      old.push_back(message(200 + static_cast<int>(n), now - seconds(7200).nanos()));
      own[n].push_back(old.back());
    }
    const double unsolicited = rejected("unsolicited"), topic = rejected("topic"),
                 invalid = rejected("invalid");
    std::vector<TestNode*> nodes;
    for (size_t n = 0; n < holds.size(); ++n)
      nodes.push_back(&storeNode("sync " + std::to_string(n),
                                 "127.0.0." + std::to_string(2 + n), own[n]));
    for (auto* from : nodes)
      for (auto* to : nodes)
        if (from != to) know(*from, *to);
    const std::vector<size_t> once(union_.size(), 1);
    auto converged = [&] {
      for (auto* t : nodes)
        if (copies(*t, union_) != once) return false;
      return true;
    };
    for (int i = 0; i < 1200 && !converged(); ++i) waitFor(sleepAsync(milliseconds(50)));
    for (size_t n = 0; n < nodes.size(); ++n) {
      EXPECT_EQ(copies(*nodes[n], union_), once) << n;
      for (size_t m = 0; m < nodes.size(); ++m)
        EXPECT_EQ(copies(*nodes[n], {old[m]}), std::vector<size_t>{n == m ? 1u : 0u}) << n << m;
    }
    EXPECT_EQ(rejected("unsolicited"), unsolicited);
    EXPECT_EQ(rejected("topic"), topic);
    EXPECT_EQ(rejected("invalid"), invalid);
    // Once the sessions that ran meanwhile are over, further ones move nothing.
    auto sessions = [] {
      return sampleOf(reconciliationRoundtrips(), "reconciliation_roundtrips_count", {});
    };
    auto sent = [] {
      return sampleOf(totalTransferMessagesExchanged(), "total_transfer_messages_exchanged_total",
                      {"sent"});
    };
    auto waitSessions = [&](double n) {
      const double until = sessions() + n * static_cast<double>(nodes.size());
      for (int i = 0; i < 1200 && sessions() < until; ++i) waitFor(sleepAsync(milliseconds(50)));
    };
    waitSessions(2);
    const double sentBefore = sent();
    waitSessions(4);
    EXPECT_EQ(sent(), sentBefore);
  }
};

TEST_F(StoreSyncNodesTest, TwoNodesApartConverge) {
  convergeApart({
      [](int i) { return !(i >= 40 && i < 60) && i % 11 != 5; },  // a clustered gap, and others
      [](int i) { return i < 100 && i % 7 != 3; },                // the newest minutes missing
  });
}

TEST_F(StoreSyncNodesTest, ThreeNodesApartConverge) {
  convergeApart({
      [](int i) { return !(i >= 40 && i < 60) && i % 11 != 5; },
      [](int i) { return i < 100 && i % 7 != 3; },
      [](int i) { return i % 3 == 0 || (i >= 50 && i < 70); },  // a third of all, and one run
  });
}

// Resident memory in KiB.
int64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// A js-libp2p peer pushes records it was never asked for and a payload that
// does not decode, while two of our nodes sync: nothing of it is archived,
// its stream is closed, and the honest sync goes on.
TEST_F(StoreSyncNodesTest, AHostileJsPeerIsHeldOff) {
  RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onA, onB, all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
    (i % 2 == 0 ? onA : onB).push_back(all.back());
  }
  TestNode& a = storeNode("sync a", "127.0.0.2", onA);
  JsLightPeer js;
  const std::string addr = jsonText(toString(a->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" +
                                    toString(a->sw->peerInfo->peerId));
  js.command("dial", "\"addr\":" + addr);
  const int64_t rssBefore = residentKiB();
  const double unsolicited = rejected("unsolicited");

  const RavoMessage pushed = message(99, now - seconds(30).nanos());
  js.command("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                            std::string(SyncTransferCodec) + "\",\"requestHex\":\"" +
                            toHex(encode(RavoMessageAndTopic{Topic, pushed}).buffer) +
                            "\",\"responses\":0");
  EXPECT_TRUE(eventually([&] { return rejected("unsolicited") == unsolicited + 1; }, seconds(30)));
  EXPECT_EQ(copies(a, {pushed}), std::vector<size_t>{0});

  // An item set whose elements descend: the session ends, the stream closed.
  const std::string unsorted = "000000640202" "32" + std::string(64, 'b') + "00" +
                               std::string(64, 'a') + "00";
  Json refused = js.attempt("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                                           std::string(SyncReconciliationCodec) +
                                           "\",\"requestHex\":\"" + unsorted +
                                           "\",\"responses\":1,\"proto\":" +
                                           jsonText(jsPeerDir() + "/store_sync.proto") +
                                           ",\"responseType\":\"ravo.RavoMessageAndTopic\"");
  EXPECT_FALSE(refused["ok"].b);

  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  know(b, a);
  const std::vector<size_t> once(all.size(), 1);
  for (int i = 0; i < 600 && (copies(a, all) != once || copies(b, all) != once); ++i)
    waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(copies(a, all), once);
  EXPECT_EQ(copies(b, all), once);
  EXPECT_EQ(copies(a, {pushed}), std::vector<size_t>{0});
  // Far below what one undecoded payload could once make a session hold.
  // The sanitizers' runtimes keep freed memory resident (AddressSanitizer's
  // quarantine alone is 256 MiB), so only the plain build can tell.
#ifndef RAVO_TEST_SANITIZED
  EXPECT_LT(residentKiB() - rssBefore, 256 * 1024);
#else
  (void)rssBefore;
#endif
}


std::string fullAddr(TestNode& t) {
  return toString(t->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" + toString(t->sw->peerInfo->peerId);
}

std::string hexList(const std::vector<Bytes>& frames) {
  std::string out = "[";
  for (const auto& f : frames) out += (out.size() > 1 ? ",\"" : "\"") + toHex(f) + "\"";
  return out + "]";
}

// The js peer's command writing `frames` on one new stream of `codec`, reading
// an answer after each of the first `answers`, within `timeoutMs` (below the
// minute the driver waits for an answer).
Json exchange(JsLightPeer& js, TestNode& to, std::string_view codec,
              const std::vector<Bytes>& frames, size_t answers, int timeoutMs = 40'000) {
  return js.attempt("exchange", "\"addr\":" + jsonText(fullAddr(to)) + ",\"protocol\":\"" +
                                    std::string(codec) + "\",\"framesHex\":" + hexList(frames) +
                                    ",\"answers\":" + std::to_string(answers) +
                                    ",\"maxFrame\":33554432,\"timeoutMs\":" +
                                    std::to_string(timeoutMs));
}

// One range of the window from `from` to `to` with an all-zero lower and an
// all-FF upper hash.
SyncBounds span(node::Timestamp from, node::Timestamp to) {
  return {{from, {}}, {to, RavoMessageHash{FullFingerprint}}};
}

// An opening that lists `ids` as the peer's whole set over `bounds`; a
// `settled` list asks for no list in answer, so the node can want of the peer
// no more than the listed ids.
Bytes claim(SyncBounds bounds, std::vector<SyncID> ids, bool settled = false) {
  std::sort(ids.begin(), ids.end());
  RangesData p;
  p.ranges = {{bounds, RangeType::ItemSet}};
  p.itemSets = {{std::move(ids), settled}};
  return deltaEncode(p);
}

bool anyRecordHolds(const LogCapture& capture, std::string_view msg, const std::string& text) {
  for (const auto& line : logRecords(capture, msg))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The js peer announces in a session, as a settled list, that it holds
// messages this node lacks, then pushes records on one transfer stream: only
// the wanted, unaltered, on-topic and valid one is archived, each other is
// refused for its reason, and a record over the limit ends the stream.
// Meanwhile another node of ours syncs with the same node to completion.
TEST_F(StoreSyncNodesTest, AJsPeerGetsOnlyWhatWasWanted) {
  RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onA, onB, all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
    (i % 2 == 0 ? onA : onB).push_back(all.back());
  }
  RavoConf conf;
  conf.maxMessageSizeBytes = 2048;
  SyncValidate limits = transferValidation(conf);
  SyncValidate validate = [limits](PubsubTopic topic, RavoMessage m) -> Future<Result<void, std::string>> {
    if (!m.payload.empty() && m.payload[0] == 0xee) co_return err(std::string("scripted refusal"));
    co_return co_await limits(std::move(topic), std::move(m));
  };
  TestNode& a = storeNode("sync a", "127.0.0.2", onA, validate);
  JsLightPeer js;
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);

  // Older than anything node a holds, so the session meets no local interval.
  const node::Timestamp early = now - seconds(2000).nanos();
  auto held = [&](int i, size_t size = 2) {
    RavoMessage m = message(100 + i, early + i * seconds(1).nanos());
    m.payload.resize(size, 0x5a);
    return m;
  };
  const PubsubTopic OtherTopic = "/ravo/2/rs/1/5";
  RavoMessage wanted = held(0), altered = held(1), outside = held(2), offTopic = held(3),
              tooLarge = held(4, 3000), refused = held(5), huge = held(6), afterHuge = held(7);
  refused.payload[0] = 0xee;
  while (encode(RavoMessageAndTopic{Topic, huge}).buffer.size() < 153'601) huge.payload.push_back(1);
  ASSERT_EQ(encode(RavoMessageAndTopic{Topic, huge}).buffer.size(), 153'601u);
  RavoMessage alteredSent = altered;
  alteredSent.payload[1] ^= 1;
  auto id = [](const PubsubTopic& t, const RavoMessage& m) {
    return SyncID{m.timestamp, computeMessageHash(t, m)};
  };
  Json session = exchange(js, a, SyncReconciliationCodec,
                          {claim(span(early - seconds(10).nanos(), early + seconds(10).nanos()),
                                 {id(Topic, wanted), id(Topic, altered), id(OtherTopic, offTopic),
                                  id(Topic, tooLarge), id(Topic, refused), id(Topic, huge),
                                  id(Topic, afterHuge)},
                                 true),
                           Bytes{0}},
                          1);
  ASSERT_TRUE(session["ok"].b) << session["error"].str;

  const double unsolicited = rejected("unsolicited"), topic = rejected("topic"),
               invalid = rejected("invalid");
  auto record = [](const PubsubTopic& t, const RavoMessage& m) {
    return encode(RavoMessageAndTopic{t, m}).buffer;
  };
  (void)exchange(js, a, SyncTransferCodec,
                 {record(Topic, wanted), record(Topic, alteredSent), record(Topic, outside),
                  record(OtherTopic, offTopic), record(Topic, tooLarge), record(Topic, refused),
                  record(Topic, huge), record(Topic, afterHuge)},
                 0);
  EXPECT_TRUE(eventually([&] { return anyRecordHolds(capture, "transfer session ended", ""); },
                         seconds(60)));
  EXPECT_TRUE(eventually([&] { return copies(a, {wanted}) == std::vector<size_t>{1}; }, seconds(30)));
  EXPECT_EQ(rejected("unsolicited"), unsolicited + 2);  // altered, outside
  EXPECT_EQ(rejected("topic"), topic + 1);
  EXPECT_EQ(rejected("invalid"), invalid + 2);
  EXPECT_TRUE(anyRecordHolds(capture, "unsolicited transfer message",
                             "Message size exceeded maximum of 2048 bytes"));
  EXPECT_TRUE(anyRecordHolds(capture, "unsolicited transfer message", "scripted refusal"));
  EXPECT_EQ(copies(a, {alteredSent, altered, outside, tooLarge, refused, huge, afterHuge}),
            std::vector<size_t>(7, 0));
  ArchiveQuery off;
  off.hashes = {computeMessageHash(OtherTopic, offTopic)};
  EXPECT_TRUE(waitFor(a->ravoArchive->findMessages(off)).value().hashes.empty());

  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  know(b, a);
  const std::vector<size_t> once(all.size(), 1);
  for (int i = 0; i < 600 && (copies(a, all) != once || copies(b, all) != once); ++i)
    waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(copies(a, all), once);
  EXPECT_EQ(copies(b, all), once);
}

// Payloads past the session's bounds end it with their texts and close the
// stream: one frame over 16 MiB, and a 65th round trip.
TEST_F(StoreSyncNodesTest, AJsPeerPastTheSessionBoundsIsCutOff) {
  RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onA;
  for (int i = 0; i < 40; ++i) onA.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
  TestNode& a = storeNode("sync a", "127.0.0.2", onA);
  JsLightPeer js;
  LogCapture capture;
  // Records of every frame of a 16 MiB stream would slow the node to a crawl.
  setLogLevel(LogLevel::DEBUG);
  const std::string remote = "remote " + js.peerId;

  const double sessionErrors = syncErrors("reconciliation", "session");
  Json big = js.attempt("request", "\"addr\":" + jsonText(fullAddr(a)) + ",\"protocol\":\"" +
                                       std::string(SyncReconciliationCodec) +
                                       "\",\"requestZeros\":16777217,\"responses\":1" +
                                       ",\"timeoutMs\":15000");
  EXPECT_FALSE(big["ok"].b);
  EXPECT_TRUE(eventually(
      [&] { return anyRecordHolds(capture, "request processing error", remote + " connection read error: "); },
      seconds(30)));

  // A fingerprint that never matches keeps the session going, each answer
  // listing node a's messages.
  RangesData differing;
  differing.ranges = {{span(now - seconds(600).nanos(), now - seconds(60).nanos()), RangeType::Fingerprint}};
  differing.fingerprints = {Fingerprint{}};
  differing.fingerprints[0].fill(0x11);
  Json long_ = exchange(js, a, SyncReconciliationCodec,
                        std::vector<Bytes>(65, deltaEncode(differing)), 65);
  EXPECT_FALSE(long_["ok"].b);
  EXPECT_TRUE(long_["error"].str.starts_with("after 64 answers")) << long_["error"].str;
  EXPECT_TRUE(eventually(
      [&] { return anyRecordHolds(capture, "request processing error", remote + " round trip limit reached"); },
      seconds(30)));
  // The second from the js peer's address is logged at Debug only; both are
  // counted.
  EXPECT_EQ(syncErrors("reconciliation", "session"), sessionErrors + 2);
}

// While a js peer holds a session open, its second stream is closed at once;
// so is a second js peer's (from the same address, 127.0.0.1, as every js
// peer's dial), past the address's share; peers of ours from other addresses
// fill the sessions, and one more peer's stream is closed at once. The held
// ones stay open.
TEST_F(StoreSyncNodesTest, InboundSessionsBeyondTheSlotsAreClosedAtOnce) {
  RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  static_assert(SyncReconciliation::MaxInboundPerAddress == 1,
                "a second js peer is past the share");
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  std::deque<JsLightPeer> peers(2);
  const std::string to = "\"addr\":" + jsonText(fullAddr(a)) + ",\"protocol\":\"" +
                         std::string(SyncReconciliationCodec) + "\"";
  for (auto& js : peers) js.command("dial", to.substr(0, to.find(",\"protocol")));
  auto open = [&](JsLightPeer& js) { return js.command("open", to)["stream"].integer(); };
  // Well below the 30 s a held stream may wait for its read.
  auto closedSoon = [](JsLightPeer& js, int64_t stream, int ms) {
    return js.command("closed", "\"stream\":" + std::to_string(stream) +
                                    ",\"timeoutMs\":" + std::to_string(ms))["closed"].b;
  };
  const double addressShare = refusedStreams("reconciliation", "address_share"),
               full = refusedStreams("reconciliation", "full");
  const int64_t first = open(peers[0]);
  EXPECT_TRUE(closedSoon(peers[0], open(peers[0]), 10'000));
  EXPECT_FALSE(closedSoon(peers[0], first, 200));
  EXPECT_TRUE(closedSoon(peers[1], open(peers[1]), 10'000));
  EXPECT_EQ(refusedStreams("reconciliation", "address_share"), addressShare + 1);
  // Streams of ours, on connections node a made to 127.0.0.3 and on.
  std::vector<Rc<Connection>> ours;
  for (size_t i = 0; i < SyncReconciliation::MaxInboundSessions; ++i) {
    const std::string ip = "127.0.0." + std::to_string(3 + i);
    TestNode& peer = dialledBy(a, makeNode("peer " + ip, ip));
    ours.push_back(openTo(peer, a, SyncReconciliationCodec));
  }
  // The last is closed: its read ends at once.
  auto last = wait(ours.back()->readLp(MaxPayloadBytes), seconds(10));
  EXPECT_TRUE(waitFor(withTimeout(last, seconds(11))));
  EXPECT_TRUE(last.failed() && !isAsyncTimeout(last.error()));
  EXPECT_EQ(refusedStreams("reconciliation", "full"), full + 1);
  EXPECT_FALSE(closedSoon(peers[0], first, 200));
  for (size_t i = 0; i + 1 < ours.size(); ++i) EXPECT_FALSE(ours[i]->isClosedRemotely) << i;
}

// One host at four addresses (127.0.0.11-14), four fresh keys at each, opens
// from each address what a quarter of the totals once let it hold: two
// reconciliation sessions and eight transfer streams, on which it sends
// nothing. Each address is held to its shares and the rest are closed at
// once, so an honest store node (from 127.0.0.1, as the kernel picks) syncs
// its twenty messages into node a, sessions and transfer alike, while every
// held stream still waits for its first record.
TEST_F(StoreSyncNodesTest, FourAddressesHoldingTheirSharesLeaveAnHonestPeerItsSync) {
  const node::Timestamp now = getNowInNanosecondTime();
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  std::vector<RavoMessage> onB;
  for (int i = 0; i < 20; ++i)
    onB.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  constexpr size_t Hosts = 4, Keys = 4, SessionsEach = 2, StreamsEach = 8;
  std::vector<TestNode*> hostile;
  for (size_t h = 0; h < Hosts; ++h) {
    const std::string ip = "127.0.0." + std::to_string(11 + h);
    for (size_t k = 0; k < Keys; ++k)
      hostile.push_back(&dialledBy(a, makeNode("host " + ip + " key " + std::to_string(k), ip)));
  }
  // Opened once every peer is up, so that the held ones wait their whole read
  // limit from here: one session for each of two keys, two streams for each key.
  std::vector<Rc<Connection>> opened;
  for (size_t i = 0; i < hostile.size(); ++i) {
    if (i % Keys < SessionsEach) opened.push_back(openTo(*hostile[i], a, SyncReconciliationCodec));
    for (size_t s = 0; s < StreamsEach / Keys; ++s)
      opened.push_back(openTo(*hostile[i], a, SyncTransferCodec));
  }
  const size_t sessionsHeld =
      std::min(SyncReconciliation::MaxInboundSessions,
               Hosts * std::min(SessionsEach, SyncReconciliation::MaxInboundPerAddress));
  const size_t streamsHeld =
      std::min(SyncTransfer::MaxInboundStreams,
               Hosts * std::min(StreamsEach, SyncTransfer::MaxInboundPerAddress));
  auto closedCount = [&] {
    return static_cast<size_t>(
        std::ranges::count_if(opened, [](const auto& c) { return c->isClosedRemotely; }));
  };
  ASSERT_TRUE(eventually(
      [&] { return closedCount() == opened.size() - sessionsHeld - streamsHeld; }, seconds(10)))
      << closedCount() << " of " << opened.size() << " closed";
  const size_t refused = closedCount();

  know(b, a);
  const std::vector<size_t> once(onB.size(), 1);
  eventually([&] { return copies(a, onB) == once || closedCount() > refused; }, seconds(60));
  const size_t synced = static_cast<size_t>(std::ranges::count(copies(a, onB), 1u));
  std::cout << "[ figures  ] held " << sessionsHeld << " of "
            << SyncReconciliation::MaxInboundSessions << " sessions and " << streamsHeld << " of "
            << SyncTransfer::MaxInboundStreams << " transfer streams, " << refused
            << " refused; the honest peer synced " << synced << " of " << onB.size()
            << " messages before a held stream ended\n";
  EXPECT_EQ(synced, onB.size());
  EXPECT_EQ(closedCount(), refused) << "the held streams still wait";
}

// A js peer claiming to hold nothing of a window of 150,000 messages queues
// only its address's share of the remote needs; the rest is dropped and
// counted, and the queue keeps room for other addresses.
TEST_F(StoreSyncNodesTest, AnEmptySetClaimQueuesOnlyTheBound) {
  RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  const node::Timestamp now = getNowInNanosecondTime();
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  // Straight into the sync storage, as relay would hand them over.
  const node::Timestamp first = now - seconds(3000).nanos();
  for (int i = 0; i < 150'000; ++i) {
    RavoMessage m = message(i, first + i * milliseconds(10).nanos());
    m.payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    a->ravoStoreReconciliation->messageIngress(Topic, m);
  }
  JsLightPeer js;
  auto droppedAs = [](const char* queue) {
    return sampleOf(totalSyncEntriesDropped(), "total_sync_entries_dropped_total", {queue});
  };
  const double full = droppedAs("remote_needs"), past = droppedAs("remote_needs_address");
  Json session = exchange(js, a, SyncReconciliationCodec,
                          {claim(span(first - seconds(1).nanos(), now - seconds(60).nanos()), {}),
                           Bytes{0}},
                          1);
  EXPECT_TRUE(session["ok"].b) << session["error"].str;
  const double dropped = droppedAs("remote_needs_address") - past;
  std::cout << "[ figures  ] one address queued " << 150'000 - dropped << " of 150,000 needs ("
            << RemoteNeedsCapacity << " in all)\n";
  EXPECT_EQ(dropped, 150'000 - static_cast<double>(RemoteNeedsPerAddress));
  EXPECT_EQ(droppedAs("remote_needs"), full);
}

// A scripted peer of ours opens one session over a window this node holds
// nothing of, so that the whole window is wanted blind, then pushes a thousand
// made-up messages of 100 KB into it on one transfer stream: the node archives
// only its span budget's bytes of them, refuses the rest (counted, and logged
// once), and still takes in what an honest node's session wants.
TEST_F(StoreSyncNodesTest, ABlindSpanAdmitsOnlyTheBudget) {
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onB;
  for (int i = 0; i < 20; ++i)
    onB.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  TestNode& hostile = makeNode("hostile", "127.0.0.9");
  waitFor(hostile->sw->start());
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double refused = rejected("span_budget");

  RangesData opening;
  opening.ranges = {{span(now - seconds(3000).nanos(), now - seconds(60).nanos()),
                     RangeType::Fingerprint}};
  opening.fingerprints = {Fingerprint{}};
  opening.fingerprints[0].fill(0x11);
  auto session = waitFor(hostile->sw->dial(a->sw->peerInfo->peerId, a->sw->peerInfo->listenAddrs,
                                           std::string(SyncReconciliationCodec)));
  waitFor(session->writeLp(deltaEncode(opening)));
  RangesData blind = deltaDecode(waitFor(session->readLp(MaxPayloadBytes))).value();
  ASSERT_EQ(blind.itemSets.size(), 1u);
  EXPECT_TRUE(blind.itemSets[0].elements.empty());
  waitFor(session->writeLp(Bytes{0}));
  waitFor(session->close());

  constexpr int Pushed = 1000;
  std::vector<RavoMessage> junk;
  auto push = waitFor(hostile->sw->dial(a->sw->peerInfo->peerId, a->sw->peerInfo->listenAddrs,
                                        std::string(SyncTransferCodec)));
  size_t recordBytes = 0;
  for (int i = 0; i < Pushed; ++i) {
    RavoMessage m = message(i, now - seconds(2900).nanos() + i * milliseconds(100).nanos());
    m.payload.resize(100'000, static_cast<uint8_t>(i));
    m.payload[1] = static_cast<uint8_t>(i >> 8);
    Bytes record = encode(RavoMessageAndTopic{Topic, m}).buffer;
    recordBytes = record.size();
    waitFor(push->writeLp(std::move(record)));
    junk.push_back(std::move(m));
  }
  waitFor(push->close());
  const size_t admitted = WantedSet::DefaultSpanBudget.bytes / recordBytes;
  ASSERT_LT(admitted, static_cast<size_t>(Pushed));
  auto archived = [&] {
    size_t n = 0;
    for (size_t c : copies(a, junk)) n += c;
    return n;
  };
  EXPECT_TRUE(eventually(
      [&] { return archived() + static_cast<size_t>(rejected("span_budget") - refused) == Pushed; },
      seconds(120)));
  EXPECT_EQ(archived(), admitted);
  EXPECT_EQ(rejected("span_budget"), refused + static_cast<double>(Pushed - admitted));
  EXPECT_EQ(logRecords(capture, "transfer span budget spent, refusing the peer's further pushes")
                .size(),
            1u);

  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  know(b, a);
  const std::vector<size_t> once(onB.size(), 1);
  EXPECT_TRUE(eventually([&] { return copies(a, onB) == once; }, seconds(60)));
}

// The periodic sync's dial through the peer manager, to a peer that accepts
// and never speaks, fails once the sync's clock has moved 10 s past the
// session's start, whatever the real time.
TEST_F(StoreSyncNodesTest, ASilentPeerFailsTheDialAtTenSecondsOfTheSyncClock) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  SyncTestClock clock(getNowInNanosecondTime());
  TestNode& t = makeNode("sync a", "127.0.0.2");
  addStoreSyncFactories(t.node->factories, clock.clock());
  ASSERT_TRUE(mountArchive(*t.node, archiveDriver("sync a"), nullptr).isOk());
  ASSERT_TRUE(waitFor(mountStoreSync(t.node, 1, {0}, {}, 3600, 1, 2)).isOk());
  waitFor(start(t.node));
  const PeerId quiet = peerIdOf("silent");
  t->peerManager->addServicePeer(RemotePeerInfo::init(quiet, tcpAt(silent.port)),
                                 std::string(SyncReconciliationCodec));
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  const std::string failed = "fail to dial remote " + toString(quiet);
  int64_t failedAt = -1;
  // The session starts at 1 s; prunes end the sleeps between.
  while (failedAt < 0 && clock.at() < 13 && clock.next())
    if (anyRecordHolds(capture, "periodic sync failed", failed)) failedAt = clock.at();
  EXPECT_EQ(failedAt, 11);
}

// Peer ids from one address, one more than its share of sessions, ask node a
// for a window it holds 20,000 messages of, claiming to hold none, and never
// read: the address's share of sessions is served, the last refused at once. Their answers, each
// larger than the stream's window, hold their room in the node's reply budget
// until the answer's deadline, when the streams are reset and the room and
// slots given back (logged once for the address). A peer from another address
// meanwhile gets its whole answer.
TEST_F(StoreSyncNodesTest, AnswersNobodyReadsAreDroppedAtTheirDeadline) {
  const node::Timestamp now = getNowInNanosecondTime();
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  const node::Timestamp first = now - seconds(3000).nanos();
  constexpr size_t Held = 20'000;
  for (size_t i = 0; i < Held; ++i) {
    RavoMessage m = message(static_cast<int>(i), first + static_cast<int64_t>(i) * milliseconds(100).nanos());
    m.payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    a->ravoStoreReconciliation->messageIngress(Topic, m);
  }
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const Bytes ask = claim(span(first - seconds(1).nanos(), now - seconds(60).nanos()), {});
  auto answered = [](Rc<Connection> s) {
    auto got = deltaDecode(waitFor(s->readLp(MaxPayloadBytes)));
    return got.isOk() && got.value().itemSets.size() == 1 ? got.value().itemSets[0].elements.size()
                                                           : 0;
  };
  constexpr size_t Share = SyncReconciliation::MaxInboundPerAddress;
  // The answers' deadline: at least 3 s, and a few times what the honest
  // peer's whole answer takes here before the hosts ask, on this machine and
  // build, so that the hosts' answers are built and the honest one is
  // taken before it however slow the build.
  TestNode& honest = dialledBy(a, makeNode("honest", "127.0.0.4"));
  const Moment unhurried = ravo::now();
  {
    Rc<Connection> before = openTo(honest, a, SyncReconciliationCodec);
    waitFor(before->writeLp(ask));
    ASSERT_EQ(answered(before), Held);
    waitFor(before->writeLp(Bytes{0}));
    waitFor(before->close());
  }
  const Duration alone = ravo::now() - unhurried;
  const Duration deadline = std::max(seconds(3), Duration::fromNanos(4 * alone.nanos()));
  reconciliationOf(a)->exchange()->answerTimeout = deadline;
  std::vector<TestNode*> host;
  for (size_t k = 0; k <= Share; ++k)
    host.push_back(&dialledBy(a, makeNode("one host " + std::to_string(k), "127.0.0.9")));
  ReplyBudget& budget = *a->replyBudget;
  ASSERT_EQ(reconciliationOf(a)->exchange()->replies.get(), &budget);
  const std::string hostAddress = "/ip4/127.0.0.9";
  const double timedOut = refusedStreams("reconciliation", "answer_timeout"),
               shared = refusedStreams("reconciliation", "address_share");
  std::vector<Rc<Connection>> silent;
  const Moment asked = ravo::now();
  for (auto* h : host) {
    silent.push_back(openTo(*h, a, SyncReconciliationCodec));
    waitFor(silent.back()->writeLp(ask));
  }
  EXPECT_TRUE(eventually([&] { return refusedStreams("reconciliation", "address_share") == shared + 1; },
                         seconds(10)));
  // Answers of at least an identifier's hash (32 bytes) for each, far past
  // the 256,000 bytes a stream's window lets out.
  EXPECT_TRUE(
      eventually([&] { return budget.heldBy(hostAddress) >= int64_t{Share} * 32 * int64_t{Held}; },
                 seconds(10)));
  EXPECT_LE(budget.heldBy(hostAddress), ReplyBytesPerAddress);
  const Duration held = ravo::now() - asked;

  Rc<Connection> asking = openTo(honest, a, SyncReconciliationCodec);
  const Moment honestAsked = ravo::now();
  waitFor(asking->writeLp(ask));
  EXPECT_EQ(answered(asking), Held);
  std::cout << "[ figures  ] an answer alone after " << milliseconds(alone)
            << " ms; the hosts' answers held after " << milliseconds(held)
            << " ms, the honest one after " << milliseconds(ravo::now() - honestAsked) << " ms\n";
  waitFor(asking->writeLp(Bytes{0}));
  waitFor(asking->close());

  EXPECT_TRUE(eventually(
      [&] { return refusedStreams("reconciliation", "answer_timeout") == timedOut + Share; },
      deadline + deadline + seconds(10)));
  EXPECT_TRUE(eventually([&] { return budget.heldBy(hostAddress) == 0; }, seconds(5)));
  EXPECT_EQ(logRecords(capture, "Resetting reconciliation streams whose answer is not taken in time").size(),
            1u);
  EXPECT_EQ(logRecords(capture, "Refusing reconciliation streams beyond the inbound sessions' shares").size(),
            1u);
  // The address's slots are free again: one of its peers that now reads is
  // answered in full.
  Rc<Connection> again = openTo(*host[0], a, SyncReconciliationCodec);
  waitFor(again->writeLp(ask));
  EXPECT_EQ(answered(again), Held);
  waitFor(again->writeLp(Bytes{0}));
  waitFor(again->close());
}

// The records of `msg` about `address`.
size_t recordsAbout(const LogCapture& capture, std::string_view msg, const std::string& address) {
  size_t n = 0;
  for (const auto& r : logRecords(capture, msg))
    if (r.find("\"address\":\"" + address + "\"") != std::string::npos) ++n;
  return n;
}

// Peers whose input makes store sync fail, three peer ids from one address and
// one from another: each sends a payload that cannot be decoded and three
// records that cannot be decoded. Every failure is counted; each kind is
// logged at Error once per address, not once per session or record.
TEST_F(StoreSyncNodesTest, ErrorsPeersCauseAreLoggedOncePerAddress) {
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const Bytes undecodable = hexToSeqByte("000000640202" "32" + std::string(64, 'b') + "00" +
                                         std::string(64, 'a') + "00");
  // A message field that claims more bytes than follow.
  const Bytes badRecord{0x0a, 0x7f, 0x01};
  std::vector<TestNode*> peers;
  for (int k = 0; k < 3; ++k)
    peers.push_back(&dialledBy(a, makeNode("one host " + std::to_string(k), "127.0.0.9")));
  peers.push_back(&dialledBy(a, makeNode("another host", "127.0.0.10")));
  const double sessions = syncErrors("reconciliation", "session"),
               records = syncErrors("transfer", "decoding");
  double expectedSessions = sessions, expectedRecords = records;
  for (auto* p : peers) {
    Rc<Connection> asking = openTo(*p, a, SyncReconciliationCodec);
    waitFor(asking->writeLp(undecodable));
    Rc<Connection> pushing = openTo(*p, a, SyncTransferCodec);
    for (int i = 0; i < 3; ++i) waitFor(pushing->writeLp(badRecord));
    waitFor(pushing->close());
    // One at a time, within the address's session slots.
    expectedSessions += 1;
    expectedRecords += 3;
    EXPECT_TRUE(eventually(
        [&] {
          return syncErrors("reconciliation", "session") == expectedSessions &&
                 syncErrors("transfer", "decoding") == expectedRecords;
        },
        seconds(10)));
    waitFor(asking->close());
  }
  for (const char* msg : {"request processing error", "decoding error"}) {
    EXPECT_EQ(recordsAbout(capture, msg, "/ip4/127.0.0.9"), 1u) << msg;
    EXPECT_EQ(recordsAbout(capture, msg, "/ip4/127.0.0.10"), 1u) << msg;
    EXPECT_EQ(logRecords(capture, msg).size(), 2u) << msg;
  }
  EXPECT_TRUE(anyRecordHolds(capture, "request processing error",
                             " payload decoding error: Cannot decode item set"));
}

// Takes a transfer stream and never reads it.
Future<void> neverReads(Rc<Connection>, std::string) {
  co_await sleepAsync(seconds(90));
}

// A peer that lacks node a's window and stops reading its transfer stream
// holds only its own sender: an honest node on another address, which node a
// syncs with meanwhile, is sent all it lacks before the stalled stream is
// reset at the write deadline, and then the stalled peer's entries are dropped.
TEST_F(StoreSyncNodesTest, ATransferPeerThatStopsReadingStallsOnlyItself) {
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onA;
  for (int i = 0; i < 40; ++i) {
    RavoMessage m = message(i, now - seconds(300).nanos() + i * seconds(5).nanos());
    m.payload.resize(100'000, static_cast<uint8_t>(i));
    onA.push_back(m);
  }
  TestNode& a = storeNode("sync a", "127.0.0.2", onA);
  transferOf(a)->writeTimeout = seconds(20);
  TestNode& stalling = makeNode("stalling", "127.0.0.9");
  auto stall = makeRc<LPProtocol>();
  stall->codecs = {std::string(SyncTransferCodec)};
  stall->setHandler(neverReads);
  stalling->sw->mount(stall);
  waitFor(stalling->sw->start());
  const double timedOut = refusedStreams("transfer", "write_timeout"),
               stalled = dropped("transfer_stalled"), sent = sentRecords();

  Rc<Connection> session = openTo(stalling, a, SyncReconciliationCodec);
  waitFor(session->writeLp(claim(span(now - seconds(1000).nanos(), now - seconds(60).nanos()), {})));
  RangesData answer = deltaDecode(waitFor(session->readLp(MaxPayloadBytes))).value();
  ASSERT_EQ(answer.itemSets.size(), 1u);
  EXPECT_EQ(answer.itemSets[0].elements.size(), onA.size());
  waitFor(session->writeLp(Bytes{0}));
  waitFor(session->close());
  // What the stalling peer's window lets out; the next record waits.
  ASSERT_TRUE(eventually([&] { return sentRecords() >= sent + 2; }, seconds(30)));

  TestNode& b = storeNode("sync b", "127.0.0.3", {});
  know(a, b);
  const std::vector<size_t> once(onA.size(), 1);
  EXPECT_TRUE(eventually([&] { return copies(b, onA) == once; }, seconds(15)));
  EXPECT_EQ(refusedStreams("transfer", "write_timeout"), timedOut);

  EXPECT_TRUE(eventually([&] { return refusedStreams("transfer", "write_timeout") == timedOut + 1; },
                         seconds(40)));
  // The reset is counted before the sender drops what was queued behind it.
  EXPECT_TRUE(eventually([&] { return dropped("transfer_stalled") > stalled; }));
}

// Three peer ids from one address each open a session over a window node a
// holds nothing of, so that each is wanted blind, and push 300 made-up
// messages of 100 KB into it: each stays within its own span budget, but
// together they get only the address's budget archived, the rest refused
// (counted, logged once). An honest node on another address is still taken
// in full.
TEST_F(StoreSyncNodesTest, OneAddressGetsOnlyItsSpanBudgetArchived) {
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onB;
  for (int i = 0; i < 20; ++i)
    onB.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double refused = rejected("address_span_budget"), peerRefused = rejected("span_budget");
  RangesData opening;
  opening.ranges = {{span(now - seconds(3000).nanos(), now - seconds(60).nanos()),
                     RangeType::Fingerprint}};
  opening.fingerprints = {Fingerprint{}};
  opening.fingerprints[0].fill(0x11);

  constexpr int Peers = 3, Pushed = 300;
  std::vector<TestNode*> host;
  for (int k = 0; k < Peers; ++k) {
    TestNode& h = makeNode("one host " + std::to_string(k), "127.0.0.9");
    waitFor(h->sw->start());
    Rc<Connection> session = openTo(h, a, SyncReconciliationCodec);
    waitFor(session->writeLp(deltaEncode(opening)));
    RangesData blind = deltaDecode(waitFor(session->readLp(MaxPayloadBytes))).value();
    ASSERT_EQ(blind.itemSets.size(), 1u);
    EXPECT_TRUE(blind.itemSets[0].elements.empty());
    waitFor(session->writeLp(Bytes{0}));
    waitFor(session->close());
    host.push_back(&h);
  }
  std::vector<RavoMessage> junk;
  size_t recordBytes = 0;
  for (int k = 0; k < Peers; ++k) {
    Rc<Connection> push = openTo(*host[k], a, SyncTransferCodec);
    for (int i = 0; i < Pushed; ++i) {
      RavoMessage m = message(i, now - seconds(2900).nanos() + (k * Pushed + i) * milliseconds(100).nanos());
      m.payload.resize(100'000, static_cast<uint8_t>(k));
      m.payload[1] = static_cast<uint8_t>(i);
      m.payload[2] = static_cast<uint8_t>(i >> 8);
      Bytes record = encode(RavoMessageAndTopic{Topic, m}).buffer;
      recordBytes = record.size();
      waitFor(push->writeLp(std::move(record)));
      junk.push_back(std::move(m));
    }
    waitFor(push->close());
  }
  const size_t admitted = WantedSet::DefaultAddressSpanBudget.bytes / recordBytes;
  // Each peer id within its own budget, together past the address's.
  ASSERT_LT(static_cast<size_t>(Pushed) * recordBytes, WantedSet::DefaultSpanBudget.bytes);
  ASSERT_LT(admitted, static_cast<size_t>(Peers * Pushed));
  auto archived = [&] {
    size_t n = 0;
    for (size_t c : copies(a, junk)) n += c;
    return n;
  };
  EXPECT_TRUE(eventually(
      [&] { return archived() + static_cast<size_t>(rejected("address_span_budget") - refused) ==
                   static_cast<size_t>(Peers * Pushed); },
      seconds(120)));
  EXPECT_EQ(archived(), admitted);
  EXPECT_EQ(rejected("span_budget"), peerRefused);
  EXPECT_EQ(logRecords(capture, "transfer span budget of an address spent, refusing its peers' further pushes")
                .size(),
            1u);

  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  const std::vector<size_t> once(onB.size(), 1);
  EXPECT_TRUE(eventually([&] { return copies(a, onB) == once; }, seconds(60)));
}

}  // namespace
}  // namespace ravo::testing
