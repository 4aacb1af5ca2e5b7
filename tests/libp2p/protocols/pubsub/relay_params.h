// The gossip router as the node's relay sets it up: its parameter record, the
// score parameters of every topic it subscribes to, the SHA-256 of the data as
// message id, and the settings (anonymous, unsigned, unverified, delivering its
// own messages). Shared by the router tests and by ravo_test_peer, whose router
// mode runs the relay's configuration against other implementations.
#pragma once

#include "libp2p/crypto/sha256.h"
#include "libp2p/protocols/pubsub/gossipsub.h"

namespace ravo::testing {

inline GossipSubParams relayParams() {
  return GossipSubParams{.dHigh = 8,
                         .dScore = 6,
                         .historyLength = 6,
                         .decayInterval = seconds(12),
                         .retainScore = minutes(10),
                         .ipColocationFactorWeight = -50.0,
                         .ipColocationFactorThreshold = 5.0,
                         .behaviourPenaltyWeight = -10.0,
                         .behaviourPenaltyDecay = 0.986,
                         .disconnectBadPeers = true};
}

inline TopicParams relayTopicParams() {
  return TopicParams{.topicWeight = 1.0,
                     .meshMessageDeliveriesWeight = 0.0,
                     .meshMessageDeliveriesDecay = 0.0,
                     .meshMessageDeliveriesThreshold = 0.0,
                     .meshMessageDeliveriesCap = 0.0,
                     .meshMessageDeliveriesActivation = ZeroDuration,
                     .meshMessageDeliveriesWindow = ZeroDuration,
                     .meshFailurePenaltyWeight = 0.0,
                     .meshFailurePenaltyDecay = 0.0,
                     .invalidMessageDeliveriesWeight = -100.0};
}

inline Result<MessageId, ValidationResult> dataHashId(const Message& m) {
  auto d = Sha256::digest(m.data);
  return ok(MessageId(d.begin(), d.end()));
}

inline PubSubSettings relaySettings() {
  PubSubSettings s;
  s.triggerSelf = true;
  s.anonymize = true;
  s.sign = false;
  s.verifySignature = false;
  s.msgIdProvider = dataHashId;
  return s;
}

}  // namespace ravo::testing
