// The gossip router's parameter record: the rules in their order with their
// texts, first failure only; the default rule for a record that is not
// explicit; and the refused topic parameters.
#include "libp2p/protocols/pubsub/gossipsub/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "libp2p/protocols/pubsub/gossipsub_support.h"

namespace ravo {
namespace {

// Pins down how the gossip router treats its parameter records, both as free-standing checks and
// while a router is being built. The table test changes one default record per row and passes it
// to `verdict`, which flattens the validator's result to a string: empty when the record passes,
// otherwise the error text. A second test does the same for topic parameters. The last test builds
// real routers, where a record not marked explicit is swapped for the defaults before any check,
// while a bad explicit one ends construction with an exception carrying the validator's text.
std::string verdict(const GossipSubParams& p) {
  auto r = validateParameters(p);
  return r.isOk() ? "" : r.error();
}

TEST(GossipSubParamsTest, RulesFailWithTheirTextsInOrder) {
  // One case: `change` edits a fresh default record, so a row names just the fields it is about,
  // and `error` is the full text expected.
  struct Row {
    const char* name;
    std::function<void(GossipSubParams&)> change;
    const char* error;  // "" passes
  };
  // Kept in a named string because several rows share it. The rows hold its `c_str()`, so it has
  // to be declared before them and stay unchanged while they are in use.
  const std::string dOut =
      "gossipsub: dOut parameter error, Number of outbound connections to keep in the mesh. Must "
      "be less than D_lo and at most D/2";
  // Rows sit on both sides of a limit where they can. With d = 7 the half is the integer 3, so
  // dOut 3 passes and dOut 4 fails although 4 is still below dLow = 5. The combined rows at the
  // end depend on rule order: moving a rule in the validator can change which text they get.
  std::vector<Row> rows = {
      {"defaults", [](auto&) {}, ""},
      {"relay's record", [](auto& p) { p = testing::relayParams(); }, ""},
      {"dOut = dLow", [](auto& p) { p.dOut = p.dLow; }, dOut.c_str()},
      {"d 7, dOut 3", [](auto& p) { p.d = 7, p.dLow = 5, p.dOut = 3; }, ""},
      {"d 7, dOut 4", [](auto& p) { p.d = 7, p.dLow = 5, p.dOut = 4; }, dOut.c_str()},
      {"gossipThreshold 0", [](auto& p) { p.gossipThreshold = 0; },
       "gossipsub: gossipThreshold parameter error, Must be < 0"},
      {"unsubscribeBackoff 999 ms", [](auto& p) { p.unsubscribeBackoff = milliseconds(999); },
       "gossipsub: unsubscribeBackoff parameter error, Must be > 0 seconds"},
      {"unsubscribeBackoff 1 s", [](auto& p) { p.unsubscribeBackoff = seconds(1); }, ""},
      {"publishThreshold = gossipThreshold",
       [](auto& p) { p.publishThreshold = p.gossipThreshold; },
       "gossipsub: publishThreshold parameter error, Must be < gossipThreshold"},
      {"graylistThreshold = publishThreshold",
       [](auto& p) { p.graylistThreshold = p.publishThreshold; },
       "gossipsub: graylistThreshold parameter error, Must be < publishThreshold"},
      {"acceptPXThreshold -1", [](auto& p) { p.acceptPXThreshold = -1; },
       "gossipsub: acceptPXThreshold parameter error, Must be >= 0"},
      {"opportunisticGraftThreshold -1", [](auto& p) { p.opportunisticGraftThreshold = -1; },
       "gossipsub: opportunisticGraftThreshold parameter error, Must be >= 0"},
      {"decayToZero 0.5", [](auto& p) { p.decayToZero = 0.5; }, ""},
      {"decayToZero 0", [](auto& p) { p.decayToZero = 0; },
       "gossipsub: decayToZero parameter error, Should be close to 0.0"},
      {"appSpecificWeight 0", [](auto& p) { p.appSpecificWeight = 0; }, ""},
      {"appSpecificWeight -1", [](auto& p) { p.appSpecificWeight = -1; },
       "gossipsub: appSpecificWeight parameter error, Must be positive"},
      {"ipColocationFactorWeight 1", [](auto& p) { p.ipColocationFactorWeight = 1; },
       "gossipsub: ipColocationFactorWeight parameter error, Must be negative or 0"},
      {"ipColocationFactorThreshold 0.5", [](auto& p) { p.ipColocationFactorThreshold = 0.5; },
       "gossipsub: ipColocationFactorThreshold parameter error, Must be at least 1"},
      {"behaviourPenaltyWeight 0", [](auto& p) { p.behaviourPenaltyWeight = 0; },
       "gossipsub: behaviourPenaltyWeight parameter error, Must be negative"},
      {"behaviourPenaltyDecay 0", [](auto& p) { p.behaviourPenaltyDecay = 0; }, ""},
      {"behaviourPenaltyDecay 1", [](auto& p) { p.behaviourPenaltyDecay = 1; },
       "gossipsub: behaviourPenaltyDecay parameter error, Must be between 0 and 1"},
      {"queue bound 0", [](auto& p) { p.maxNumElementsInNonPriorityQueue = 0; },
       "gossipsub: maxNumElementsInNonPriorityQueue parameter error, Must be > 0"},
      // The rules after the fourteen.
      {"historyLength 0", [](auto& p) { p.historyLength = 0; },
       "gossipsub: historyLength parameter error, Must be > 0"},
      {"historyGossip -1", [](auto& p) { p.historyGossip = -1; },
       "gossipsub: historyGossip parameter error, Must be >= 0"},
      {"historyGossip 0", [](auto& p) { p.historyGossip = 0; }, ""},
      {"bandwidth 7999", [](auto& p) { p.bandwidthEstimatebps = 7999; },
       "gossipsub: bandwidthEstimatebps parameter error, Must be 0 or >= 8000"},
      {"bandwidth 0", [](auto& p) { p.bandwidthEstimatebps = 0; }, ""},
      {"bandwidth 8000", [](auto& p) { p.bandwidthEstimatebps = 8000; }, ""},
      {"heartbeatInterval 0", [](auto& p) { p.heartbeatInterval = ZeroDuration; },
       "gossipsub: heartbeatInterval parameter error, Must be > 0"},
      {"decayInterval 0", [](auto& p) { p.decayInterval = ZeroDuration; },
       "gossipsub: decayInterval parameter error, Must be > 0"},
      {"rate limit over 999 us",
       [](auto& p) {
         // One microsecond short of the smallest interval accepted; the byte count is the same in
         // the next row, so the interval alone decides.
         p.overheadRateLimit = OverheadRateLimit{1000, microseconds(999)};
       },
       "gossipsub: overheadRateLimit parameter error, Interval must be >= 1 ms"},
      {"rate limit over 1 ms",
       [](auto& p) {
         // Exactly on the limit, which is inclusive.
         p.overheadRateLimit = OverheadRateLimit{1000, milliseconds(1)};
       },
       ""},
      // Several faults: only the first rule that breaks.
      {"several", [](auto& p) { p.behaviourPenaltyWeight = 0, p.gossipThreshold = 1, p.d = 0; },
       dOut.c_str()},
      {"several after dOut",
       [](auto& p) { p.behaviourPenaltyWeight = 0, p.decayToZero = 0, p.historyLength = 0; },
       "gossipsub: decayToZero parameter error, Should be close to 0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so no change leaks into the next case.
    GossipSubParams p;
    row.change(p);
    EXPECT_EQ(verdict(p), row.error);
  }
}

TEST(GossipSubParamsTest, TopicParamsNeedAQuantum) {
  EXPECT_TRUE(validateTopicParams(TopicParams{}).isOk());
  // Zero and one nanosecond below it: the limit itself and the nearest negative value are both
  // refused.
  for (Duration q : {ZeroDuration, Duration::fromNanos(-1)}) {
    TopicParams tp;
    tp.timeInMeshQuantum = q;
    auto r = validateTopicParams(tp);
    // Fatal on purpose, so that `error()` is not read from a result that passed.
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), "gossipsub: timeInMeshQuantum parameter error, Must be > 0");
  }
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own along with
// `finish` and the stream cleanup.
class GossipSubInitTest : public testing::GossipTest {};

TEST_F(GossipSubInitTest, ARecordNotExplicitIsReplacedWholeAndABadOneRefused) {
  GossipSubParams p;
  p.isExplicit = false;
  p.d = 1;
  p.dLow = 1;
  p.dOut = 5;  // would fail, but is replaced with the rest
  // Valid by itself, so its loss below shows that the record is replaced as a whole and not just
  // in its faulty fields.
  p.seenTTL = seconds(7);
  // Construction would throw here if the record were checked before being replaced, since dOut 5
  // is not less than dLow 1.
  testing::GossipNode node("not explicit", p);
  // The replacement counts as explicit, even though the record handed in did not.
  EXPECT_TRUE(node.router->parameters.isExplicit);
  EXPECT_EQ(node.router->parameters.d, 6);
  // Two minutes, not the 7 seconds asked for: the seen cache takes its timeout from the replacing
  // record.
  EXPECT_EQ(node.router->seen.timeout(), minutes(2));
  EXPECT_EQ(node.router->mcache.slots(), 5u);
  EXPECT_EQ(node.router->mcache.windowSize(), 3);
  // The order matters to this comparison: newest protocol version first.
  EXPECT_EQ(node.router->codecs,
            (std::vector<std::string>{"/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0"}));
  // Set up again: the codecs once each.
  node.router->initPubSub();
  // Three, not six: a repeated set-up must not append the codecs a second time.
  EXPECT_EQ(node.router->codecs.size(), 3u);
  // Unlike a bad router record, bad topic parameters come back as an error result and throw
  // nothing.
  auto bad = node.router->setTopicParams("t", TopicParams{.timeInMeshQuantum = ZeroDuration});
  EXPECT_TRUE(bad.isErr());
  // A refusal stores nothing, and the same topic can still be set with a good record afterwards.
  EXPECT_FALSE(node.router->topicParams.contains("t"));
  EXPECT_TRUE(node.router->setTopicParams("t", testing::relayTopicParams()).isOk());
  EXPECT_TRUE(node.router->topicParams.contains("t"));
  finish(node);

  // A bare switch instead of a `GossipNode`, because just the creation of the router is under test
  // and it is expected to throw before there is anything to mount.
  auto sw = testing::testSwitch({.label = "refused"});
  try {
    // The record is explicit by default, so it is checked as given; the zero `decayToZero` is not
    // papered over with defaults.
    PubSub::create<GossipSub>(*sw, testing::relaySettings(),
                              GossipSubParams{.seenTTL = seconds(1), .decayToZero = 0});
    // Without this the test would pass silently if creation did not throw.
    ADD_FAILURE() << "a bad record was accepted";
  } catch (const InitializationError& e) {
    EXPECT_EQ(e.msg(), "gossipsub: decayToZero parameter error, Should be close to 0.0");
  }
  // Counterpart of the first node: the same 7 seconds in an explicit record do reach the seen
  // cache.
  GossipSubParams seen;
  seen.seenTTL = seconds(7);
  testing::GossipNode explicitNode("explicit", seen);
  EXPECT_EQ(explicitNode.router->seen.timeout(), seconds(7));
  finish(explicitNode);
}

}  // namespace
}  // namespace ravo
