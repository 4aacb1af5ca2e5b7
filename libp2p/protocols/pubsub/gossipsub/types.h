// The records of the gossip router: its parameter record (`GossipSubParams`),
// the per-topic score parameters (`TopicParams`), the score statistics kept per
// peer (`PeerStats` with a `TopicInfo` per topic), the mesh health tally of one
// heartbeat (`MeshHealthCounts`), and the check that refuses a parameter record
// the router could not run with.
//
// `GossipSubParams` is an aggregate filled with designated initialisers; every
// field not named keeps the default the router is tuned for. A record whose
// `isExplicit` is false stands for "no record given": the router replaces it
// whole with the defaults.
//
// Plain values owned by whoever holds them; nothing here touches a loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/timer.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/pubsub/peertable.h"

namespace ravo {

inline constexpr std::string_view GossipSubCodec_12 = "/meshsub/1.2.0";
inline constexpr std::string_view GossipSubCodec_11 = "/meshsub/1.1.0";
inline constexpr std::string_view GossipSubCodec_10 = "/meshsub/1.0.0";

inline constexpr Duration GossipSubHeartbeatInterval = seconds(1);
inline constexpr Duration GossipSubFanoutTTL = seconds(60);

// At most `bytes` of a peer's overhead per `interval`.
struct OverheadRateLimit {
  int64_t bytes = 0;
  Duration interval{};
};

struct GossipSubParams {
  // False: replaced by the defaults when the router is set up.
  bool isExplicit = true;
  Duration pruneBackoff = minutes(1);
  Duration unsubscribeBackoff = seconds(5);
  bool floodPublish = true;
  double gossipFactor = 0.25;
  int64_t d = 6;
  int64_t dLow = 4;
  int64_t dHigh = 12;
  int64_t dScore = 4;
  int64_t dOut = 3;
  int64_t dLazy = 6;
  Duration heartbeatInterval = GossipSubHeartbeatInterval;
  int64_t historyLength = 5;
  int64_t historyGossip = 3;
  Duration fanoutTTL = GossipSubFanoutTTL;
  Duration seenTTL = minutes(2);
  double gossipThreshold = -100.0;
  double publishThreshold = -1000.0;
  double graylistThreshold = -10000.0;
  double acceptPXThreshold = 0.0;
  double opportunisticGraftThreshold = 0.0;
  Duration decayInterval = seconds(1);
  double decayToZero = 0.01;
  Duration retainScore = minutes(2);
  double appSpecificWeight = 0.0;
  double ipColocationFactorWeight = 0.0;
  double ipColocationFactorThreshold = 1.0;
  double behaviourPenaltyWeight = -1.0;
  double behaviourPenaltyDecay = 0.999;
  // Kept connected, never grafted, never disconnected for their score.
  OrderedMap<PeerId, std::vector<MultiAddress>> directPeers{};
  bool disconnectBadPeers = false;
  bool enablePX = false;
  int64_t bandwidthEstimatebps = 100'000'000;
  std::optional<OverheadRateLimit> overheadRateLimit{};
  bool disconnectPeerAboveRateLimit = false;
  int64_t maxNumElementsInNonPriorityQueue = 1024;
  bool sendIDontWantOnPublish = false;
};

// The first rule the record breaks, as "gossipsub: <field> parameter error,
// <reason>"; the router refuses such a record with `InitializationError`.
Result<void, std::string> validateParameters(const GossipSubParams& p);

// The score inputs of one topic; a topic without them is not scored.
struct TopicParams {
  double topicWeight = 0.0;
  double timeInMeshWeight = 0.01;
  Duration timeInMeshQuantum = seconds(1);
  double timeInMeshCap = 10.0;
  double firstMessageDeliveriesWeight = 1.0;
  double firstMessageDeliveriesDecay = 0.5;
  double firstMessageDeliveriesCap = 10.0;
  double meshMessageDeliveriesWeight = -1.0;
  double meshMessageDeliveriesDecay = 0.5;
  double meshMessageDeliveriesThreshold = 1.0;
  double meshMessageDeliveriesCap = 10.0;
  Duration meshMessageDeliveriesActivation = seconds(10);
  Duration meshMessageDeliveriesWindow = milliseconds(5);
  double meshFailurePenaltyWeight = -1.0;
  double meshFailurePenaltyDecay = 0.5;
  double invalidMessageDeliveriesWeight = -1.0;
  double invalidMessageDeliveriesDecay = 0.5;
};

// The time-in-mesh term divides by the quantum: a record with none is refused
// ("gossipsub: timeInMeshQuantum parameter error, Must be > 0").
Result<void, std::string> validateTopicParams(const TopicParams& p);

// What a peer has done in one topic; all zero for a topic it has no entry for.
struct TopicInfo {
  Moment graftTime{};
  Duration meshTime{};
  bool inMesh = false;
  bool meshMessageDeliveriesActive = false;
  double firstMessageDeliveries = 0;
  double meshMessageDeliveries = 0;
  double meshFailurePenalty = 0;
  double invalidMessageDeliveries = 0;
};

// A peer's score statistics, kept `retainScore` after it leaves so that a peer
// that reconnects starts from its old standing.
struct PeerStats {
  OrderedMap<std::string, TopicInfo> topicInfos{};
  Moment expire{};
  double score = 0;
  double appScore = 0;
  double behaviourPenalty = 0;
};

// The statistics of peers that are gone are kept so that a peer that comes
// back within `retainScore` starts from its old standing. Fresh keys cost
// nothing, and each would leave a record for `retainScore` (ten minutes for
// the relay): the router keeps those of at most `MaxRetainedScores` departed
// peers, the one whose peer went first out first (counted in
// "libp2p_gossipsub_scores_evicted", logged once per peer). Connected peers
// keep theirs. A record is a peer id, four numbers and one entry per topic
// the node follows (the score counts nothing elsewhere): under 1 KB with the
// relay's few topics, 4 MB at the bound.
inline constexpr size_t MaxRetainedScores = 4096;

// The mesh health of one heartbeat, summed over the subscribed topics.
struct MeshHealthCounts {
  int64_t otherMeshPeers = 0;
  int64_t otherFanoutPeers = 0;
  int64_t otherGossipsubPeers = 0;
  int64_t noPeersTopics = 0;
  int64_t lowPeersTopics = 0;
  int64_t healthyPeersTopics = 0;
  int64_t underDoutTopics = 0;
};

}  // namespace ravo
