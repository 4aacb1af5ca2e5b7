// The node's AutoNAT set-up on a recording factory: what the factory is given,
// what the attached handler logs, and the refusal of a build without one; then
// the real factory's service.
#include "ravo/discovery/autonat_service.h"

#include <gmock/gmock.h>

#include "libp2p/builders.h"
#include "libp2p/key_test_support.h"
#include "ravo/factory/conf_log_support.h"

namespace ravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LoggedRecord;

// Does nothing but keep the handler, so a test can call it directly with a chosen verdict.
struct RecordingService : ReachabilityService {
  StatusAndConfidenceHandler handler;
  void statusAndConfidenceHandler(StatusAndConfidenceHandler h) override { handler = std::move(h); }
};

// Holds what the factory was given and the service it returned. The factory writes to it by
// reference, so it must outlive the getAutonatService call.
struct Made {
  HmacDrbgRef rng;
  AutonatServiceParams params;
  Rc<RecordingService> service;
};

AutonatServiceFactory recordingFactory(Made& made) {
  return [&made](HmacDrbgRef rng, AutonatServiceParams params) -> Rc<ReachabilityService> {
    made = {std::move(rng), params, makeRc<RecordingService>()};
    return made.service;
  };
}

TEST(AutonatServiceSetup, TheFactoryGetsTheNodesGeneratorAndFixedParameters) {
  Made made;
  auto rng = testing::testRng("autonat");
  auto service = getAutonatService(rng, recordingFactory(made));
  // Pointer comparisons: the caller gets the very object the factory made, and the factory gets
  // the caller's generator rather than another one with the same seed.
  EXPECT_EQ(service.get(), made.service.get());
  EXPECT_EQ(made.rng.get(), rng.get());
  const AutonatServiceParams& p = made.params;
  // The interval is wrapped and has to be present before value() is read, hence the ASSERT.
  ASSERT_TRUE(p.scheduleInterval.isOk());
  EXPECT_EQ(p.scheduleInterval.value(), seconds(30));
  EXPECT_FALSE(p.askNewConnectedPeers);
  EXPECT_EQ(p.numPeersToAsk, 3);
  EXPECT_EQ(p.maxQueueSize, 3);
  EXPECT_EQ(p.minConfidence, 0.7);
  EXPECT_EQ(p.dialTimeout, seconds(30));
  EXPECT_TRUE(p.enableAddressMapper);
  EXPECT_TRUE(bool(made.service->handler)) << "the node's handler is attached";
}

TEST(AutonatServiceSetup, TheHandlerLogsVerdictsThatComeWithAConfidence) {
  struct Case {
    NetworkReachability reachability;
    Opt<double> confidence;
    std::vector<LoggedRecord> text;
    std::vector<std::string> json;
  } cases[] = {
      {NetworkReachability::Reachable,
       some(0.67),
       {{"INF", "Peer reachability status", "", "networkReachability=Reachable confidence=0.67"}},
       {"\"networkReachability\":\"Reachable\",\"confidence\":0.67"}},
      {NetworkReachability::NotReachable,
       some(1.0),
       {{"INF", "Peer reachability status", "", "networkReachability=NotReachable confidence=1.0"}},
       {"\"networkReachability\":\"NotReachable\",\"confidence\":1.0"}},
      {NetworkReachability::Unknown, none(), {}, {}},
      {NetworkReachability::Reachable, none(), {}, {}},
  };
  Made made;
  // The returned reference is dropped; made.service keeps the service and its handler alive for
  // the loop.
  getAutonatService(testing::testRng("autonat"), recordingFactory(made));
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.reachability));
    // A new capture for each case makes the expected lists the whole output, so an empty list
    // proves that a verdict without confidence logs nothing.
    LogCapture capture;
    auto done = made.service->handler(c.reachability, c.confidence);
    waitFor(done);
    EXPECT_TRUE(done.completed());
    EXPECT_EQ(testing::textRecords(capture), c.text);
    std::vector<std::string> json;
    // Only the properties are compared here; level and message are covered by the text records
    // above. Confidence stays a bare number in JSON, and 1.0 keeps its decimal.
    for (const auto& r : testing::jsonRecords(capture)) json.push_back(r.props);
    EXPECT_EQ(json, c.json);
  }
}

TEST(AutonatServiceSetup, WithoutAFactoryTheBuildHasNoAutonat) {
  try {
    getAutonatService(testing::testRng("autonat"), AutonatServiceFactory{});
    // Without this line a call that returns normally would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const FeatureUnavailableError& e) {
    EXPECT_STREQ(e.what(), "AutoNAT is not available in this build");
  }
}

TEST(AutonatServiceSetup, TheRealFactoryMakesTheV1ServiceWithTheHandler) {
  auto service = getAutonatService(testing::testRng("autonat"), newAutonatService);
  // The cast gives null if the factory made some other kind of service, and the ASSERT then stops
  // before the fields are read.
  auto* v1 = dynamic_cast<AutonatService*>(service.get());
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->scheduleInterval, some(seconds(30)));
  EXPECT_EQ(v1->numPeersToAsk, 3);
  EXPECT_EQ(v1->maxQueueSize(), 3);
  EXPECT_EQ(v1->minConfidence(), 0.7);
  EXPECT_EQ(v1->dialTimeout, seconds(30));
  EXPECT_TRUE(v1->enableAddressMapper);
  EXPECT_FALSE(v1->askNewConnectedPeers);
  ASSERT_TRUE(bool(v1->statusHandler()));
  LogCapture capture;
  // Calling the handler shows that it is the node's logging one, which the check for a non-empty
  // handler alone does not.
  waitFor(v1->statusHandler()(NetworkReachability::Reachable, some(1.0)));
  ASSERT_EQ(testing::textRecords(capture).size(), 1u);
  EXPECT_EQ(testing::textRecords(capture)[0].message, "Peer reachability status");
}

}  // namespace
}  // namespace ravo
