// The relay router: its parameters, ids and message id; start and stop and the
// inbound stream handler; publish outcomes; subscription sequences; the
// ordered validation on both roads; peer queries; observers, message records
// and metrics; and three relays of ours exchanging messages over TCP.
#include "ravo/ravo_relay/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/utility.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_relay/message_id.h"
#include "relay_support.h"

namespace ravo {
namespace {

using testing::anonymous;
using testing::carrying;
using testing::CountingValidator;
using testing::encoded;
using testing::labelled;
using testing::linesWith;
using testing::logged;
using testing::networkBytes;
using testing::PendingRavoValidations;
using testing::property;
using testing::pubsubMessage;
using testing::ravoMessage;
using testing::RelayNode;
using testing::Remote;
using testing::withControl;

const std::string Topic = "/ravo/2/rs/1/2";

class RavoRelayTest : public testing::RelayTest {};

// ---- router and parameters ----

TEST_F(RavoRelayTest, ParametersAreTheRelaysOwn) {
  RelayNode node("params");
  node.subscribe(Topic);
  const GossipSubParams& p = node.relay->parameters;
  const TopicParams& t = node.relay->topicParams.getOrPut(Topic);
  auto s = [](Duration d) { return static_cast<double>(d.nanos()) / 1e9; };
  struct Row {
    const char* field;
    double actual, expected;
  };
  const Row rows[] = {
      {"explicit", double(p.isExplicit), 1},
      {"pruneBackoff", s(p.pruneBackoff), 60},
      {"unsubscribeBackoff", s(p.unsubscribeBackoff), 5},
      {"floodPublish", double(p.floodPublish), 1},
      {"gossipFactor", p.gossipFactor, 0.25},
      {"d", double(p.d), 6},
      {"dLow", double(p.dLow), 4},
      {"dHigh", double(p.dHigh), 8},
      {"dScore", double(p.dScore), 6},
      {"dOut", double(p.dOut), 3},
      {"dLazy", double(p.dLazy), 6},
      {"heartbeatInterval", s(p.heartbeatInterval), 1},
      {"historyLength", double(p.historyLength), 6},
      {"historyGossip", double(p.historyGossip), 3},
      {"fanoutTTL", s(p.fanoutTTL), 60},
      {"seenTTL", s(p.seenTTL), 120},
      {"gossipThreshold", p.gossipThreshold, -100},
      {"publishThreshold", p.publishThreshold, -1000},
      {"graylistThreshold", p.graylistThreshold, -10000},
      {"acceptPXThreshold", p.acceptPXThreshold, 0},
      {"opportunisticGraftThreshold", p.opportunisticGraftThreshold, 0},
      {"decayInterval", s(p.decayInterval), 12},
      {"decayToZero", p.decayToZero, 0.01},
      {"retainScore", s(p.retainScore), 600},
      {"appSpecificWeight", p.appSpecificWeight, 0},
      {"ipColocationFactorWeight", p.ipColocationFactorWeight, -50},
      {"ipColocationFactorThreshold", p.ipColocationFactorThreshold, 5},
      {"behaviourPenaltyWeight", p.behaviourPenaltyWeight, -10},
      {"behaviourPenaltyDecay", p.behaviourPenaltyDecay, 0.986},
      {"directPeers", double(p.directPeers.size()), 0},
      {"disconnectBadPeers", double(p.disconnectBadPeers), 1},
      {"enablePX", double(p.enablePX), 0},
      {"bandwidthEstimatebps", double(p.bandwidthEstimatebps), 100'000'000},
      {"overheadRateLimit", double(p.overheadRateLimit.has_value()), 0},
      {"disconnectPeerAboveRateLimit", double(p.disconnectPeerAboveRateLimit), 0},
      {"maxNumElementsInNonPriorityQueue", double(p.maxNumElementsInNonPriorityQueue), 1024},
      {"sendIDontWantOnPublish", double(p.sendIDontWantOnPublish), 0},
      {"topicWeight", t.topicWeight, 1},
      {"timeInMeshWeight", t.timeInMeshWeight, 0.01},
      {"timeInMeshQuantum", s(t.timeInMeshQuantum), 1},
      {"timeInMeshCap", t.timeInMeshCap, 10},
      {"firstMessageDeliveriesWeight", t.firstMessageDeliveriesWeight, 1},
      {"firstMessageDeliveriesDecay", t.firstMessageDeliveriesDecay, 0.5},
      {"firstMessageDeliveriesCap", t.firstMessageDeliveriesCap, 10},
      {"meshMessageDeliveriesWeight", t.meshMessageDeliveriesWeight, 0},
      {"meshMessageDeliveriesDecay", t.meshMessageDeliveriesDecay, 0},
      {"meshMessageDeliveriesThreshold", t.meshMessageDeliveriesThreshold, 0},
      {"meshMessageDeliveriesCap", t.meshMessageDeliveriesCap, 0},
      {"meshMessageDeliveriesActivation", s(t.meshMessageDeliveriesActivation), 0},
      {"meshMessageDeliveriesWindow", s(t.meshMessageDeliveriesWindow), 0},
      {"meshFailurePenaltyWeight", t.meshFailurePenaltyWeight, 0},
      {"meshFailurePenaltyDecay", t.meshFailurePenaltyDecay, 0},
      {"invalidMessageDeliveriesWeight", t.invalidMessageDeliveriesWeight, -100},
      {"invalidMessageDeliveriesDecay", t.invalidMessageDeliveriesDecay, 0.5},
  };
  EXPECT_EQ(std::size(rows), 37u + 17u);
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.field;
  // The relay's own settings of the pub/sub core.
  EXPECT_TRUE(node.relay->triggerSelf);
  EXPECT_TRUE(node.relay->anonymize);
  EXPECT_FALSE(node.relay->verifySignature);
  EXPECT_FALSE(node.relay->sign);
  EXPECT_EQ(node.relay->topicsHigh, DefaultTopicsHigh);
  EXPECT_EQ(node.relay->maxMessageSize, DefaultMaxMessageSize);
  finish(node);
}

TEST_F(RavoRelayTest, IdsDegreeAndMessageId) {
  RelayNode node("ids", false, 150'000);
  EXPECT_EQ(node.relay->codecs, (std::vector<std::string>{"/jiv/ravo/relay/2.0.0", "/meshsub/1.2.0",
                                                          "/meshsub/1.1.0", "/meshsub/1.0.0"}));
  EXPECT_EQ(getDHigh(), 8);
  EXPECT_EQ(node.relay->maxMessageSize, 150'000);
  EXPECT_EQ(toHex(defaultMessageIdProvider(Message{}).value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the data names a message.
  EXPECT_EQ(defaultMessageIdProvider(anonymous("x", "a")).value(),
            defaultMessageIdProvider(
                Message{testing::testPeerId("author"), toBytes("x"), Bytes(8, 1), "b", {}, {}})
                .value());
  finish(node);
}

TEST_F(RavoRelayTest, TheSameDataOnASecondTopicIsAlreadySeen) {
  RelayNode node("seen");
  node.subscribe("a");
  node.subscribe("b");
  Remote from = remote(node, "from", {"a", "b"});
  RavoMessage m = ravoMessage("once");
  receive(node, from, carrying({pubsubMessage(m, "a")}));
  receive(node, from, carrying({pubsubMessage(m, "b")}));
  EXPECT_EQ(node.payloads("a"), std::vector<std::string>{"once"});
  EXPECT_TRUE(node.payloads("b").empty());
  finish(node);
}

// ---- lifecycle ----

TEST_F(RavoRelayTest, StopWithoutStartOnlyWarns) {
  testing::LogCapture capture;
  RelayNode node("unstarted");
  EXPECT_EQ(testing::outcome(node.relay->stopRelay()), "");
  EXPECT_TRUE(logged(capture, "Stopping gossipsub without starting it"));
  EXPECT_FALSE(node.relay->topicHealthLoopHandle);
  finish(node);
}

// The pub/sub core ends a peer's read loop quietly when it is cancelled, so a
// cancelled inbound stream completes with nothing reaching the switch.
TEST_F(RavoRelayTest, ACancelledInboundStreamCompletes) {
  testing::LogCapture capture;
  RelayNode node("inbound");
  auto stream = testing::ScriptedStream::make({testing::hangStep()});
  stream->peerId = testing::testPeerId("dialer");
  auto served = node.relay->handlerImpl(stream, std::string(RavoRelayCodec));
  testing::steps(5);
  ASSERT_FALSE(served.finished());
  // The closing that follows the cancellation reads the end of the stream.
  stream->script.clear();
  cancelSoon(baseOf(served));
  EXPECT_EQ(testing::outcome(served), "");
  EXPECT_TRUE(linesWith(capture, "RavoRelay handler leaks an error").empty());
  EXPECT_EQ(linesWith(capture, "Incoming RavoRelay connection").size(), 1u);
  EXPECT_TRUE(stream->isClosed);
  finish(node);
}

// ---- publish ----

struct RecordingObserver : PublishObserver {
  std::string name;
  std::vector<std::string>* calls;
  std::vector<RavoMessage> seen;
  RecordingObserver(std::string n, std::vector<std::string>* c) : name(std::move(n)), calls(c) {}
  void onMessagePublished(const PubsubTopic& topic, const RavoMessage& msg) override {
    calls->push_back(name + " " + topic);
    seen.push_back(msg);
  }
};

TEST_F(RavoRelayTest, ABlankTopicPublishesNothing) {
  testing::LogCapture capture;
  RelayNode node("blank");
  std::vector<std::string> calls;
  node.relay->addPublishObserver(makeRc<RecordingObserver>("o", &calls));
  Remote peer = remote(node, "peer", {"", "   "});
  for (std::string topic : {"", "   ", "\t\n"}) {
    auto r = waitFor(node.relay->publish(topic, ravoMessage("x")));
    ASSERT_TRUE(r.isErr()) << topic;
    EXPECT_EQ(r.error(), PublishOutcome::NoTopicSpecified);
  }
  EXPECT_TRUE(peer.messages().empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(linesWith(capture, "start publish Ravo message").empty());
  finish(node);
}

TEST_F(RavoRelayTest, AZeroTimeStampIsFilledEverywhereAlike) {
  testing::LogCapture capture;
  RelayNode node("stamp");
  std::vector<std::string> calls;
  auto observer = makeRc<RecordingObserver>("o", &calls);
  node.relay->addPublishObserver(observer);
  Remote peer = remote(node, "peer", {Topic});
  const node::Timestamp before = getNowInNanosecondTime();
  auto r = waitFor(node.relay->publish(Topic, ravoMessage("now", 0)));
  ASSERT_TRUE(r.isOk());
  ASSERT_EQ(peer.messages().size(), 1u);
  RavoMessage sent = RavoMessage::decode(peer.messages()[0].data).value();
  EXPECT_GE(sent.timestamp, before);
  EXPECT_LE(sent.timestamp, getNowInNanosecondTime());
  ASSERT_EQ(observer->seen.size(), 1u);
  EXPECT_EQ(observer->seen[0], sent);
  auto started = linesWith(capture, "start publish Ravo message");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(property(started[0], "msg_hash"), to0xHex(computeMessageHash(Topic, sent)));
  EXPECT_EQ(property(started[0], "pubsubTopic"), Topic);

  auto kept = waitFor(node.relay->publish(Topic, ravoMessage("five", 5)));
  ASSERT_TRUE(kept.isOk());
  EXPECT_EQ(RavoMessage::decode(peer.messages().back().data).value().timestamp, 5);
  EXPECT_EQ(observer->seen.back().timestamp, 5);
  finish(node);
}

TEST_F(RavoRelayTest, PublishOutcomes) {
  RelayNode node("outcomes");
  std::vector<std::string> calls;
  node.relay->addPublishObserver(makeRc<RecordingObserver>("first", &calls));
  node.relay->addPublishObserver(makeRc<RecordingObserver>("second", &calls));
  node.subscribe(Topic);

  // Alone: the node's own handler has it, nobody else.
  auto alone = waitFor(node.relay->publish(Topic, ravoMessage("alone")));
  ASSERT_TRUE(alone.isErr());
  EXPECT_EQ(alone.error(), PublishOutcome::NoPeersToPublish);
  EXPECT_EQ(node.payloads(Topic), std::vector<std::string>{"alone"});
  EXPECT_TRUE(calls.empty());

  auto peers = remotes(node, "p", 3, {Topic});
  // The observers are told before the publish returns to its caller.
  size_t toldOnReturn = 0;
  auto caller = [&]() -> Future<Result<int64_t, PublishOutcome>> {
    auto r = co_await node.relay->publish(Topic, ravoMessage("three"));
    toldOnReturn = calls.size();
    co_return r;
  };
  auto three = waitFor(caller());
  ASSERT_TRUE(three.isOk());
  EXPECT_EQ(three.value(), 3);
  for (const auto& p : peers) EXPECT_EQ(p.messages().size(), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"first " + Topic, "second " + Topic}));
  EXPECT_EQ(toldOnReturn, 2u);

  auto again = waitFor(node.relay->publish(Topic, ravoMessage("three")));
  ASSERT_TRUE(again.isErr());
  EXPECT_EQ(again.error(), PublishOutcome::DuplicateMessage);
  EXPECT_EQ(calls.size(), 2u);
  for (const auto& p : peers) EXPECT_EQ(p.messages().size(), 1u);
  EXPECT_EQ(node.payloads(Topic), (std::vector<std::string>{"alone", "three"}));
  finish(node);
}

// ---- subscriptions ----

TEST_F(RavoRelayTest, NoSubscriptionSequenceLeavesATopicUnguarded) {
  testing::LogCapture capture;
  struct Case {
    const char* name;
    std::vector<char> steps;  // 's'ubscribe, 'u'nsubscribe
  };
  const Case cases[] = {
      {"once", {'s'}},
      {"twice", {'s', 's'}},
      {"resubscribed", {'s', 'u', 's'}},
      {"twice, then resubscribed", {'s', 's', 'u', 's'}},
      {"resubscribed twice in a row", {'s', 'u', 's', 'u', 's'}},
      {"left twice", {'s', 'u', 'u'}},
      {"never", {'u'}},
  };
  int n = 0;
  for (const auto& c : cases) {
    RelayNode node("sequence " + std::to_string(n++));
    CountingValidator refuse;
    refuse.answer = ValidationResult::Reject;
    node.relay->addValidator(refuse.handler, "refused");
    bool subscribed = false;
    for (char step : c.steps) {
      if (step == 's')
        node.subscribe(Topic);
      else
        node.relay->unsubscribe(Topic);
      subscribed = step == 's';
    }
    const auto* validators = node.relay->validators.find(Topic);
    const auto* handlers = node.relay->topics.find(Topic);
    EXPECT_EQ(validators ? validators->size() : 0u, subscribed ? 1u : 0u) << c.name;
    EXPECT_EQ(handlers ? handlers->size() : 0u, subscribed ? 1u : 0u) << c.name;
    EXPECT_EQ(node.relay->isSubscribed(Topic), subscribed) << c.name;
    EXPECT_EQ(node.relay->topicValidator.contains(Topic), subscribed) << c.name;
    // The topic's score parameters stay either way.
    EXPECT_EQ(node.relay->topicParams.contains(Topic), c.steps.front() == 's') << c.name;
    if (subscribed) {
      Remote from = remote(node, "from", {Topic});
      receive(node, from, carrying({pubsubMessage(ravoMessage("refused"), Topic)}));
      EXPECT_EQ(refuse.calls, 1) << c.name;
      EXPECT_TRUE(node.received.empty()) << c.name;
    }
    finish(node);
  }
  EXPECT_FALSE(linesWith(capture, "already subscribed to the given topic").empty());
  EXPECT_FALSE(linesWith(capture, "unsubscribe no validator for this topic").empty());
}

// ---- validation ----

// A validator whose future fails.
RavoValidatorHandler failing(std::string text) {
  return [text](PubsubTopic, RavoMessage) {
    auto f = Future<ValidationResult>::init("failing validator");
    f.fail(ValueError(text));
    return f;
  };
}

// The network road: the ordered validator's own answer and the pub/sub core's
// verdict over it; and the publish road.
struct Roads {
  std::string ordered;  // the verdict's name, or the failure
  ValidationResult network = ValidationResult::Accept;
  std::string validate;  // "" for success, the error text, or the failure
};

Roads bothRoads(RelayNode& node, const RavoMessage& m) {
  Roads r;
  auto ordered = node.relay->topicValidator.at(Topic)(Topic, pubsubMessage(m, Topic));
  r.ordered = testing::outcome(ordered);
  if (r.ordered.empty()) r.ordered = toString(ordered.value());
  r.network = waitFor(node.relay->validate(pubsubMessage(m, Topic)));
  auto validated = node.relay->validateMessage(Topic, m);
  r.validate = testing::outcome(validated);
  if (r.validate.empty() && validated.value().isErr()) r.validate = validated.value().error().text;
  return r;
}

TEST_F(RavoRelayTest, OrderedValidationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ValidationResult>> validators;  // error text, answer
    bool fails = false;                                                // the last one fails instead
    Roads expected;
    std::vector<int> calls;  // per validator, on each road
  };
  const Case cases[] = {
      {"none", {}, false, {"Accept", ValidationResult::Accept, ""}, {}},
      {"accept",
       {{"a", ValidationResult::Accept}},
       false,
       {"Accept", ValidationResult::Accept, ""},
       {3}},
      {"accept, ignore, reject",
       {{"a", ValidationResult::Accept},
        {"ignored", ValidationResult::Ignore},
        {"rejected", ValidationResult::Reject}},
       false,
       {"Ignore", ValidationResult::Ignore, "ignored"},
       {3, 3, 0}},
      {"reject without a text",
       {{"", ValidationResult::Reject}},
       false,
       {"Reject", ValidationResult::Reject, "validator failed"},
       {3}},
      {"a failing validator",
       {{"a", ValidationResult::Accept}, {"x", ValidationResult::Accept}},
       true,
       {"ValueError: boom", ValidationResult::Reject, "ValueError: boom"},
       {3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    RelayNode node("validation " + std::to_string(n++));
    node.subscribe(Topic);
    std::vector<std::unique_ptr<CountingValidator>> counters;
    for (size_t i = 0; i < c.validators.size(); ++i) {
      if (c.fails && i + 1 == c.validators.size()) {
        node.relay->addValidator(failing("boom"), c.validators[i].first);
        continue;
      }
      counters.push_back(std::make_unique<CountingValidator>());
      counters.back()->answer = c.validators[i].second;
      node.relay->addValidator(counters.back()->handler, c.validators[i].first);
    }
    Roads got = bothRoads(node, ravoMessage("judged"));
    EXPECT_EQ(got.ordered, c.expected.ordered) << c.name;
    EXPECT_EQ(got.network, c.expected.network) << c.name;
    EXPECT_EQ(got.validate, c.expected.validate) << c.name;
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(counters[i]->calls, c.calls[i]) << c.name;
    finish(node);
  }
}

TEST_F(RavoRelayTest, AValidatorThatThrowsAtOnceRejects) {
  RelayNode node("throws");
  node.subscribe(Topic);
  node.relay->addValidator(
      [](PubsubTopic, RavoMessage) -> Future<ValidationResult> { throw ValueError("at once"); },
      "thrown");
  auto ordered =
      node.relay->topicValidator.at(Topic)(Topic, pubsubMessage(ravoMessage("x"), Topic));
  EXPECT_EQ(testing::outcome(ordered), "ValueError: at once");
  EXPECT_EQ(waitFor(node.relay->validate(pubsubMessage(ravoMessage("x"), Topic))),
            ValidationResult::Reject);
  finish(node);
}

Message rawMessage(Bytes data) {
  return Message{{}, std::move(data), {}, Topic, {}, {}};
}

TEST_F(RavoRelayTest, UndecodableDataIsRejectedBeforeAnyValidator) {
  auto only = [](uint64_t field, std::string_view value) {
    ProtoBuffer pb = initProtoBuffer();
    write(pb, field, value);
    ravo::finish(pb);
    return pb.buffer;
  };
  RavoMessage longMeta = ravoMessage("meta");
  longMeta.meta = Bytes(65, 7);
  struct Case {
    const char* name;
    Bytes data;
    ProtobufError error;
  };
  const Case cases[] = {
      {"no payload", only(2, "/a/1/b/proto"), missingRequiredField("payload")},
      {"no content topic", only(1, "payload"), missingRequiredField("content_topic")},
      {"meta of 65 bytes", encoded(longMeta), invalidLengthField("meta")},
      {"not protobuf", Bytes{0xff, 0xff}, RavoMessage::decode(Bytes{0xff, 0xff}).error()},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    RelayNode node("undecodable");
    node.subscribe(Topic);
    CountingValidator counter;
    node.relay->addValidator(counter.handler, "never");
    auto ordered = node.relay->topicValidator.at(Topic)(Topic, rawMessage(c.data));
    ASSERT_EQ(testing::outcome(ordered), "") << c.name;
    EXPECT_EQ(ordered.value(), ValidationResult::Reject) << c.name;
    EXPECT_EQ(counter.calls, 0) << c.name;
    auto lines = linesWith(capture, "protocol generateOrderedValidator reject decode error");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(property(lines[0], "error"), testing::renderProperty(c.error).text.substr(4))
        << c.name;
    EXPECT_EQ(property(lines[0], "pubsubTopic"), Topic) << c.name;
    finish(node);
  }
}

TEST_F(RavoRelayTest, ARejectingValidatorIsLoggedWithItsText) {
  testing::LogCapture capture;
  RelayNode node("reject log");
  node.subscribe(Topic);
  CountingValidator refuse;
  refuse.answer = ValidationResult::Reject;
  node.relay->addValidator(refuse.handler, "signed shard validation failed");
  RavoMessage m = ravoMessage("refused");
  EXPECT_EQ(waitFor(node.relay->validate(pubsubMessage(m, Topic))), ValidationResult::Reject);
  auto lines = linesWith(capture, "protocol generateOrderedValidator reject ravo validator");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(property(lines[0], "msg_hash"), to0xHex(computeMessageHash(Topic, m)));
  EXPECT_EQ(property(lines[0], "contentTopic"), "/test/1/relay/proto");
  EXPECT_EQ(property(lines[0], "validatorRes"), "Reject");
  EXPECT_EQ(property(lines[0], "error"), "\"signed shard validation failed\"");
  finish(node);
}

TEST_F(RavoRelayTest, TheSizeLimitOfValidateMessageAdmitsItsOwnSize) {
  testing::LogCapture capture;
  RavoMessage fits = ravoMessage("exactly this long");
  const auto limit = static_cast<int64_t>(encoded(fits).size());
  RelayNode node("size", false, limit);
  CountingValidator counter;
  node.relay->addValidator(counter.handler, "never");
  EXPECT_TRUE(waitFor(node.relay->validateMessage(Topic, fits)).isOk());
  EXPECT_EQ(counter.calls, 1);
  RavoMessage over = ravoMessage("exactly this long!");
  ASSERT_EQ(static_cast<int64_t>(encoded(over).size()), limit + 1);
  auto refused = waitFor(node.relay->validateMessage(Topic, over));
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error().text,
            "Message size exceeded maximum of " + std::to_string(limit) + " bytes");
  EXPECT_EQ(counter.calls, 1);
  auto lines = linesWith(capture, "too large Ravo message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(property(lines[0], "messageSizeBytes"), std::to_string(limit + 1));
  EXPECT_EQ(property(lines[0], "maxMessageSize"), std::to_string(limit));
  finish(node);
}

TEST_F(RavoRelayTest, AValidatorAddedMidwayJudgesOnlyLaterValidations) {
  RelayNode node("midway");
  node.subscribe(Topic);
  PendingRavoValidations slow;
  node.relay->addValidator(slow.handler, "slow");
  // The list moves when it grows; the running validations keep their place.
  std::vector<std::unique_ptr<CountingValidator>> late;
  const RavoMessage m = ravoMessage("midway");
  auto network = node.relay->topicValidator.at(Topic)(Topic, pubsubMessage(m, Topic));
  auto publishing = node.relay->validateMessage(Topic, m);
  testing::steps(3);
  ASSERT_EQ(slow.calls, 2);
  for (int i = 0; i < 20; ++i) {
    late.push_back(std::make_unique<CountingValidator>());
    late.back()->answer = ValidationResult::Reject;
    node.relay->addValidator(late.back()->handler, "late");
  }
  slow.answer(ValidationResult::Accept);
  EXPECT_EQ(waitFor(network), ValidationResult::Accept);
  EXPECT_TRUE(waitFor(publishing).isOk());
  EXPECT_EQ(late[0]->calls, 0);

  auto next = node.relay->topicValidator.at(Topic)(Topic, pubsubMessage(m, Topic));
  slow.answer(ValidationResult::Accept);
  EXPECT_EQ(waitFor(next), ValidationResult::Reject);
  EXPECT_EQ(late[0]->calls, 1);
  EXPECT_EQ(late[1]->calls, 0);
  finish(node);
}

TEST_F(RavoRelayTest, AValidatorThatNeverAnswersIsIgnoredAfterTheLimit) {
  testing::LogCapture capture;
  RelayNode node("hung");
  node.relay->validationTimeout = milliseconds(50);
  node.subscribe(Topic);
  PendingRavoValidations hung;
  node.relay->addValidator(hung.handler, "hung");
  const Moment started = now();
  EXPECT_EQ(waitFor(node.relay->validate(pubsubMessage(ravoMessage("hung"), Topic))),
            ValidationResult::Ignore);
  EXPECT_GE(now() - started, milliseconds(50));
  ASSERT_EQ(hung.pending.size(), 1u);
  EXPECT_TRUE(hung.pending[0].cancelled());
  EXPECT_EQ(linesWith(capture, "relay validation timed out").size(), 1u);

  // The publish road has its callers' limits, not this one.
  auto publishing = node.relay->validateMessage(Topic, ravoMessage("hung"));
  waitFor(sleepAsync(milliseconds(100)));
  EXPECT_FALSE(publishing.finished());
  waitFor(cancelAndWait(publishing));
  EXPECT_TRUE(hung.pending.back().cancelled());
  finish(node);
}

// The validators after one that waits judge the same topic, for the same
// sender, as the first.
TEST_F(RavoRelayTest, ValidatorsAfterOneThatWaitsSeeTheTopicAndTheSender) {
  testing::LogCapture capture;
  RelayNode node("waiting validator");
  node.subscribe(Topic);
  auto sender = remote(node, "sender", {Topic});
  PendingRavoValidations first;
  node.relay->addValidator(first.handler, "first");
  std::vector<std::pair<std::string, std::string>> seen;  // topic, sender's address
  RavoRelay* relay = node.relay.get();
  node.relay->addValidator(
      [&seen, relay](PubsubTopic topic, RavoMessage) {
        const Rc<PubSubPeer>& from = relay->validationSender();
        seen.emplace_back(topic, from ? from->source : "none");
        return Future<ValidationResult>::completedWith(ValidationResult::Reject);
      },
      "second");
  sender.peer->source = "/ip4/127.0.0.7";
  RPCMsg rpc;
  rpc.messages.push_back(pubsubMessage(ravoMessage("waits"), Topic));
  receive(node, sender, rpc);
  first.answer(ValidationResult::Accept);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{Topic, "/ip4/127.0.0.7"}));
  const auto refused = linesWith(capture, "reject ravo validator");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("/ip4/127.0.0.7"), std::string::npos) << refused[0];
  finish(node);
}

// ---- peer queries ----

TEST_F(RavoRelayTest, PeerQueries) {
  testing::LogCapture capture;
  RelayNode node("queries");
  auto peers = remotes(node, "q", 3);
  const std::string absent = "absent";
  EXPECT_TRUE(node.relay->getPubSubPeersInMesh(absent).value().empty());
  EXPECT_EQ(
      linesWith(capture, "getPubSubPeersInMesh - there is no mesh peer for the given pubsub topic")
          .size(),
      1u);
  EXPECT_EQ(node.relay->getNumPeersInMesh(absent).value(), 0);
  EXPECT_TRUE(node.relay->getPeersInMesh(absent).value().empty());
  const std::string noGossip =
      "getConnectedPeers - there is no gossipsub peer for the given pubsub topic: absent";
  EXPECT_EQ(node.relay->getConnectedPubSubPeers(absent).error(), noGossip);
  EXPECT_EQ(node.relay->getConnectedPeers(absent).error(), noGossip);
  EXPECT_EQ(node.relay->getNumConnectedPeers(absent).error(),
            "getNumConnectedPeers - failed retrieving peers in mesh: absent: " + noGossip);

  // q0 is in two meshes; "   " is a topic like any other.
  node.relay->mesh.addPeer("a", peers[0].peer);
  node.relay->mesh.addPeer("b", peers[0].peer);
  node.relay->mesh.addPeer("b", peers[1].peer);
  node.relay->mesh.addPeer("   ", peers[2].peer);
  for (const auto& t : {"a", "b", "   "}) node.relay->handleSubscribe(peers[0].peer, t, true);
  node.relay->handleSubscribe(peers[1].peer, "b", true);
  struct Case {
    std::string topic;
    int64_t mesh, connected;
  };
  const Case cases[] = {{"", 3, 2}, {"a", 1, 1}, {"b", 2, 2}, {"   ", 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(node.relay->getNumPeersInMesh(c.topic).value(), c.mesh) << "[" << c.topic << "]";
    EXPECT_EQ(static_cast<int64_t>(node.relay->getPeersInMesh(c.topic).value().size()), c.mesh);
    EXPECT_EQ(node.relay->getNumConnectedPeers(c.topic).value(), c.connected)
        << "[" << c.topic << "]";
    EXPECT_EQ(static_cast<int64_t>(node.relay->getConnectedPeers(c.topic).value().size()),
              c.connected);
  }
  auto ids = node.relay->getPeersInMesh("b").value();
  EXPECT_EQ(std::set<PeerId>(ids.begin(), ids.end()),
            (std::set<PeerId>{peers[0].peer->peerId, peers[1].peer->peerId}));
  // Copies: the caller's set does not follow the table.
  PeerSet held = node.relay->getPubSubPeersInMesh("b").value();
  node.relay->mesh.removePeer("b", *peers[1].peer);
  EXPECT_EQ(held.size(), 2u);

  node.subscribe("t1");
  node.subscribe("t2");
  auto topics = node.relay->getSubscribedTopics();
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()),
            (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(topics, node.relay->subscribedTopics());
  finish(node);
}

// ---- observers, records and metrics ----

TEST_F(RavoRelayTest, AMessageFromThreeNeighboursCountsThreeTimesGrossAndOnceNet) {
  testing::LogCapture capture;
  RelayNode node("three neighbours");
  node.subscribe(Topic);
  auto from = remotes(node, "n", 3, {Topic});
  Message msg = pubsubMessage(ravoMessage("shared"), Topic);
  const double size = static_cast<double>(msg.data.size() + msg.topic.size());
  const double gross = networkBytes(Topic, "gross", "in"), net = networkBytes(Topic, "net", "in");
  for (const auto& r : from) receive(node, r, carrying({msg}));
  EXPECT_EQ(networkBytes(Topic, "gross", "in") - gross, 3 * size);
  EXPECT_EQ(networkBytes(Topic, "net", "in") - net, size);
  auto received = linesWith(capture, "received relay message");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(property(received[0], "msg_hash"),
            to0xHex(computeMessageHash(Topic, ravoMessage("shared"))));
  EXPECT_EQ(property(received[0], "msg_id"), shortLog(ByteView(relayMessageId(msg.data))));
  EXPECT_EQ(property(received[0], "from_peer_id"), shortLog(from[0].peer->peerId));
  EXPECT_EQ(property(received[0], "my_peer_id"), shortLog(node.id()));
  EXPECT_EQ(node.relay->msgMetricsPerShard[Topic].count, 1);
  EXPECT_EQ(node.payloads(Topic), std::vector<std::string>{"shared"});
  finish(node);
}

TEST_F(RavoRelayTest, APublicationToFourPeersIsRecordedFourTimes) {
  testing::LogCapture capture;
  RelayNode node("four");
  node.subscribe(Topic);
  auto to = remotes(node, "m", 4, {Topic});
  RavoMessage m = ravoMessage("to four");
  const double size = static_cast<double>(encoded(m).size() + Topic.size());
  const double out = networkBytes(Topic, "net", "out");
  EXPECT_EQ(waitFor(node.relay->publish(Topic, m)).value(), 4);
  EXPECT_EQ(networkBytes(Topic, "net", "out") - out, 4 * size);
  auto sent = linesWith(capture, "sent relay message");
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> receivers;
  for (const auto& l : sent) receivers.insert(property(l, "to_peer_id"));
  EXPECT_EQ(receivers.size(), 4u);
  EXPECT_EQ(property(sent[0], "payloadSizeBytes"), "7.0");
  EXPECT_EQ(node.relay->msgMetricsPerShard[Topic].count, 4);
  finish(node);
}

TEST_F(RavoRelayTest, ShardGaugesFollowThePayloadSizes) {
  RelayNode node("gauges");
  const std::string shard = "/ravo/2/rs/9/9";
  auto& rm = relayMetrics();
  node.relay->logMessageInfo("peer", shard, "id", ravoMessage(std::string(100, 'x')), true);
  EXPECT_EQ(labelled(rm.maxMsgBytesPerShard, {shard}), 100);
  EXPECT_EQ(labelled(rm.avgMsgBytesPerShard, {shard}), 100);
  EXPECT_EQ(labelled(rm.totalMsgBytesPerShard, {shard}), 100);
  node.relay->logMessageInfo("peer", shard, "id", ravoMessage(std::string(50, 'x')), false);
  EXPECT_EQ(labelled(rm.maxMsgBytesPerShard, {shard}), 100);
  EXPECT_EQ(labelled(rm.avgMsgBytesPerShard, {shard}), 75);
  EXPECT_EQ(labelled(rm.totalMsgBytesPerShard, {shard}), 150);
  const ShardMetrics& s = node.relay->msgMetricsPerShard[shard];
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.sizeSum, 150);
  finish(node);
}

TEST_F(RavoRelayTest, TrafficWithoutRavoMessagesCountsNothing) {
  testing::LogCapture capture;
  RelayNode node("nothing");
  node.subscribe(Topic);
  Remote peer = remote(node, "peer", {Topic});
  const double gross = networkBytes(Topic, "gross", "in");
  const double other = networkBytes(std::string(OtherTopicLabel), "gross", "in");
  const double out = networkBytes(Topic, "net", "out");

  // Only control records and subscriptions.
  ControlMessage c;
  c.graft = {ControlGraft{Topic}};
  c.ihave = {ControlIHave{Topic, {relayMessageId(toBytes("x"))}}};
  receive(node, peer, withControl(c));
  RPCMsg subs;
  subs.subscriptions = {SubOpts{true, "elsewhere"}};
  receive(node, peer, subs);
  // Data that is no Ravo message: rejected, never validated as accepted.
  receive(node, peer, carrying({anonymous("not a ravo message", Topic)}));
  EXPECT_EQ(networkBytes(Topic, "gross", "in"), gross);
  EXPECT_EQ(networkBytes(std::string(OtherTopicLabel), "gross", "in"), other);
  EXPECT_TRUE(linesWith(capture, "received relay message").empty());
  EXPECT_TRUE(node.relay->msgMetricsPerShard.empty());
  EXPECT_TRUE(node.received.empty());

  // Sent: one Warn record of the sender, nothing counted.
  capture.clear();
  EXPECT_EQ(waitFor(node.relay->publish(Topic, toBytes("raw bytes"))), 1);
  EXPECT_EQ(linesWith(capture, "onSend: failed decoding RPC info").size(), 1u);
  EXPECT_EQ(networkBytes(Topic, "net", "out"), out);
  EXPECT_TRUE(node.relay->msgMetricsPerShard.empty());
  finish(node);
}

// Data that is no Ravo message, followed topic or not: each one counted, one
// Warn record per source address however many come.
TEST_F(RavoRelayTest, UndecodableMessagesAreCountedAndLoggedOncePerAddress) {
  testing::LogCapture capture;
  RelayNode node("undecodable");
  node.subscribe(Topic);
  Remote a = remote(node, "a", {Topic}), alsoA = remote(node, "a2", {Topic}),
         b = remote(node, "b", {Topic});
  a.peer->source = alsoA.peer->source = "/ip4/127.0.0.2";
  b.peer->source = "/ip4/127.0.0.3";
  const double before = testing::metricSample(relayMetrics().undecodableReceived);

  receive(node, a, carrying({anonymous("junk 1", Topic), anonymous("junk 2", "/elsewhere")}));
  receive(node, alsoA, carrying({anonymous("junk 3", Topic)}));
  receive(node, b, carrying({anonymous("junk 4", Topic)}));
  EXPECT_EQ(testing::metricSample(relayMetrics().undecodableReceived) - before, 4);
  const auto lines = linesWith(capture, "Error decoding to Ravo Message");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("127.0.0.2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("127.0.0.3"), std::string::npos) << lines[1];
  EXPECT_TRUE(node.received.empty());
  finish(node);
}

TEST_F(RavoRelayTest, BytesOnATopicNotSubscribedCountAsOther) {
  RelayNode node("other");
  node.subscribe(Topic);
  Remote peer = remote(node, "peer", {Topic});
  Message elsewhere = pubsubMessage(ravoMessage("elsewhere"), "/ravo/2/rs/7/7");
  const double other = networkBytes(std::string(OtherTopicLabel), "gross", "in");
  receive(node, peer, carrying({elsewhere}));
  EXPECT_EQ(networkBytes(std::string(OtherTopicLabel), "gross", "in") - other,
            static_cast<double>(elsewhere.data.size() + elsewhere.topic.size()));
  EXPECT_EQ(networkBytes("/ravo/2/rs/7/7", "gross", "in"), 0);
  EXPECT_TRUE(node.received.empty());
  finish(node);
}

// ---- three relays ----

TEST_F(RavoRelayTest, ThreeRelaysExchangeMessagesBothWays) {
  std::vector<std::unique_ptr<RelayNode>> nodes;
  for (const char* label : {"relay a", "relay b", "relay c"}) {
    nodes.push_back(std::make_unique<RelayNode>(label, true));
    nodes.back()->subscribe(Topic);
    waitFor(nodes.back()->sw->start());
    waitFor(nodes.back()->relay->startRelay());
  }
  for (auto [i, j] : {std::pair{0, 1}, {1, 2}, {0, 2}})
    waitFor(nodes[i]->sw->connect(nodes[j]->id(), nodes[j]->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& n : nodes)
      if (n->relay->getNumPeersInMesh(Topic).value() != 2) return false;
    return true;
  }));
  for (const auto& n : nodes)
    for (const auto& [id, peer] : n->relay->peers) EXPECT_EQ(peer->codec, RavoRelayCodec);
  EXPECT_EQ(waitFor(nodes[0]->relay->publish(Topic, ravoMessage("from a"))).value(), 2);
  EXPECT_EQ(waitFor(nodes[2]->relay->publish(Topic, ravoMessage("from c"))).value(), 2);
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& n : nodes)
      if (n->received.size() < 2) return false;
    return true;
  }));
  testing::steps(20);
  for (const auto& n : nodes) {
    auto got = n->payloads(Topic);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"from a", "from c"}));
    EXPECT_EQ(got.size(), 2u);
  }
  for (const auto& n : nodes) finish(*n);
}

}  // namespace
}  // namespace ravo
