// Lightpush requests a service of ours would once have worked on for no one,
// over TCP from scripted clients on 127.0.0.11-14 under fresh keys, against a
// service on 127.0.0.2 that proves its clients' messages off the loop with
// proofs the test holds until it opens their gate:
// - requests whose clients reset their streams while an earlier proof runs
//   spend no message id and no proof, and the replies that cannot be written
//   to them are logged once per address;
// - requests that would be proved past the timestamp gap (the clock moves on
//   while an earlier proof runs) are answered 503, worth a retry, before any
//   id or proof;
// - requests cut short write one record per address, whatever their number.
#include "ravo/ravo_lightpush/lightpush_fixture.h"
// After the fixture, whose relay helpers come first.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
// Waits for `f` in whatever state it ends.
template <class F>
Future<void, Raises<>> settled(F f) {
  co_await awaitFinished(f);
}

const std::vector<std::string> Hosts = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};

double notMade(const char* reason) {
  return metricSample(proofRequestMetrics().refused, reason);
}

class AbandonedRequests : public LightpushTest {
 protected:
  void TearDown() override {
    for (auto& c : clients_) waitFor(c->leave());
    if (rln_) waitFor(rln_->stop());
    LightpushTest::TearDown();
  }

  // The service, proving with the gated prover on a clock the test moves.
  void startService() {
    service_ = &node("lightpush service", "127.0.0.2", true);
    gm_ = makeRc<GatedProverGroupManager>(gate_);
    RavoRlnConfig conf;
    conf.epochSizeSec = 600;
    conf.userMessageLimit = 100;
    rln_ = makeRc<RavoRlnRelay>(conf, gm_,
                                RlnRelayClock{[this] { return now_; },
                                              [](Duration d) { return sleepAsync(d); }});
    service_->relay->addValidator(rln_->generateRlnValidator(std::nullopt),
                                  "RLN validation failed");
    rln_->attachToRelay(*service_->relay);
    lp_ = RavoLightPush::create(service_->pm, testRng("gated prover lp"),
                                getRelayPushHandler(service_->relay, rln_), none(), none(),
                                DefaultMaxMessageSize);
    waitFor(lp_->start());
    service_->sw->mount(lp_);
  }

  Rc<HostilePeer> client(const std::string& host) {
    clients_.push_back(waitFor(HostilePeer::join(
        service_->sw->peerInfo->addrs.at(0), host,
        "light client " + host + " " + std::to_string(clients_.size()), false, false)));
    return clients_.back();
  }

  // A stream of `from` with an unproved request written on it.
  Rc<Connection> ask(const Rc<HostilePeer>& from, const std::string& text) {
    RavoMessage m;
    m.payload = toBytes(text);
    m.contentTopic = Chat;
    m.timestamp = static_cast<int64_t>(stamped_ * 1e9);
    auto stream = waitFor(from->openStream(std::string(RavoLightPushCodec)));
    waitFor(stream->writeLp(encode(LightpushRequest{text, ok(Topic), std::move(m)}).buffer));
    return stream;
  }
  static uint32_t answerOn(const Rc<Connection>& stream) {
    auto reply = stream->readLp(64 * 1024);
    waitFor(settled(reply));
    if (!reply.completed()) return 0;
    return decodeLightpushResponse(ByteView(reply.value())).value().statusCode;
  }
  // Requests each from its host's client, in turn, until the service has
  // queued every one (the proof of the first, running, holds the rest).
  std::vector<Rc<Connection>> queued(const std::vector<Rc<HostilePeer>>& from, int each) {
    std::vector<Rc<Connection>> streams;
    for (int i = 0; i < each; ++i)
      for (const auto& c : from) streams.push_back(ask(c, "queued " + std::to_string(streams.size())));
    const int64_t expected = 1 + static_cast<int64_t>(streams.size());
    EXPECT_TRUE(
        eventually([&] { return rln_->proofRequests().held().entries == expected; }, seconds(30)));
    return streams;
  }
  // The ids clients took in the epoch of the messages' stamps.
  uint64_t idsTaken() const {
    return rln_->nonceManager->clientIds(fromEpoch(rln_->calcEpoch(stamped_)));
  }

  VerificationGate gate_;
  Rc<GatedProverGroupManager> gm_;
  double now_ = std::floor(nowInUnixFloat());
  const double stamped_ = now_;
  LightNode* service_ = nullptr;
  Rc<RavoRlnRelay> rln_;
  Rc<RavoLightPush> lp_;
  std::vector<Rc<HostilePeer>> clients_;
};

TEST_F(AbandonedRequests, AResetStreamSpendsNoIdAndNoProof) {
  startService();
  std::vector<Rc<HostilePeer>> hosts;
  for (const auto& h : Hosts) hosts.push_back(client(h));
  auto first = ask(hosts[0], "first");
  ASSERT_TRUE(eventually([&] { return gm_->begun() == 1; }, seconds(30)));
  const double withdrawn = notMade("withdrawn");
  // Two an address: with the first and the one after the resets, a key's
  // share of the requests waiting.
  auto abandoned = queued(hosts, 2);
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  for (auto& s : abandoned) waitFor(dynamic_cast<YamuxChannel&>(*s).reset(true));
  // A last request from each host comes after its resets on its connection,
  // so the service has seen them once it queued these.
  std::vector<Rc<Connection>> last;
  for (const auto& c : hosts) last.push_back(ask(c, "after the resets"));
  const auto expected = static_cast<int64_t>(1 + abandoned.size() + last.size());
  ASSERT_TRUE(
      eventually([&] { return rln_->proofRequests().held().entries == expected; }, seconds(30)));
  gate_.release();
  // Proved and published to no relay peer.
  EXPECT_EQ(answerOn(first), 505u);
  for (auto& s : last) EXPECT_EQ(answerOn(s), 505u);
  ASSERT_TRUE(eventually([&] { return rln_->proofRequests().held().entries == 0; }));
  std::cout << "[ figures  ] " << abandoned.size() << " requests reset while queued: "
            << notMade("withdrawn") - withdrawn << " withdrawn; " << gm_->begun()
            << " proofs and " << idsTaken() << " ids for " << 1 + last.size()
            << " answered requests" << std::endl;
  EXPECT_EQ(notMade("withdrawn") - withdrawn, static_cast<double>(abandoned.size()));
  EXPECT_EQ(gm_->begun(), static_cast<int>(1 + last.size()));
  EXPECT_EQ(idsTaken(), 1 + last.size());
  // The replies to the reset streams could not be written: one record each
  // address.
  EXPECT_TRUE(eventually([&] {
    return records(capture, "lightpush write stream failed").size() == Hosts.size();
  }));
  EXPECT_EQ(records(capture, "lightpush write stream failed").size(), Hosts.size());
}

TEST_F(AbandonedRequests, ARequestThatWouldBeProvedPastTheGapIsRefusedFirst) {
  startService();
  std::vector<Rc<HostilePeer>> hosts;
  for (const auto& h : Hosts) hosts.push_back(client(h));
  auto first = ask(hosts[0], "first");
  ASSERT_TRUE(eventually([&] { return gm_->begun() == 1; }, seconds(30)));
  const double stale = notMade("stale");
  auto waiting = queued(hosts, 3);
  const uint64_t idsBefore = idsTaken();
  // The running proof takes the timestamp gap and a second.
  now_ += static_cast<double>(RlnMaxTimestampGap) + 1;
  gate_.release();
  std::map<uint32_t, int> answers;
  for (auto& s : waiting) ++answers[answerOn(s)];
  // Proved in time, checked too late.
  EXPECT_EQ(answerOn(first), 420u);
  std::cout << "[ figures  ] " << waiting.size() << " requests past the gap at their turn:";
  for (const auto& [code, n] : answers) std::cout << " " << code << " x" << n;
  std::cout << "; " << gm_->begun() << " proofs, " << idsTaken() << " ids" << std::endl;
  EXPECT_EQ(answers, (std::map<uint32_t, int>{{503u, static_cast<int>(waiting.size())}}));
  EXPECT_EQ(notMade("stale") - stale, static_cast<double>(waiting.size()));
  EXPECT_EQ(gm_->begun(), 1);
  EXPECT_EQ(idsTaken(), idsBefore);
  EXPECT_EQ(idsTaken(), 1u);
}

// Requests whose frames announce more than they bring before their clients
// end the stream, from four addresses.
TEST_F(LightpushTest, TruncatedRequestsWriteOneRecordAnAddress) {
  constexpr int PerAddress = 50;
  LightNode& service = node("lightpush service", "127.0.0.2", true);
  auto lp = RavoLightPush::create(service.pm, testRng("truncated lp"),
                                  getRelayPushHandler(service.relay, nullptr), none(), none(),
                                  DefaultMaxMessageSize);
  waitFor(lp->start());
  service.sw->mount(lp);
  std::vector<Rc<HostilePeer>> hosts;
  for (const auto& h : Hosts)
    hosts.push_back(waitFor(HostilePeer::join(service.sw->peerInfo->addrs.at(0), h,
                                              "truncating client " + h, false, false)));
  Bytes truncated = ScriptedPeer::lengthPrefix(1000);
  truncated.resize(truncated.size() + 10, 0x0a);
  int64_t sent = 0, logged = 0;
  size_t failures = 0;
  {
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    for (int i = 0; i < PerAddress; ++i)
      for (const auto& h : hosts) {
        auto stream = waitFor(h->openStream(std::string(RavoLightPushCodec)));
        waitFor(playSteps(stream, {rawBytes(truncated), halfClose()}));
        sent += static_cast<int64_t>(truncated.size());
      }
    // Each stream ended once the service had given up on its request.
    failures = records(capture, "lightpush read stream failed").size();
    for (const auto& line : capture.json()) logged += static_cast<int64_t>(line.size());
  }
  std::cout << "[ figures  ] " << PerAddress * Hosts.size() << " truncated requests ("
            << sent << " bytes) from 4 addresses: " << failures << " records, " << logged
            << " bytes of log" << std::endl;
  EXPECT_EQ(failures, Hosts.size());
  EXPECT_LT(logged, sent);
  for (auto& h : hosts) waitFor(h->leave());
}

}  // namespace
}  // namespace ravo::testing
