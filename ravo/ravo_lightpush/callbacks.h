// The relay push handlers of both lightpush versions: what a service does with
// a request it accepted while the node runs relay. The message gets an RLN
// proof when it has none and the node runs RLN relay, is checked by the
// relay's validators, and is published. A handler holds the relay and the
// optional RLN relay it was built with, keeps no state between calls, and may
// run for several requests at once.
//
// Belong to the node's loop; the relay and the RLN relay stay alive while any
// handler built with them does (it holds them).
#pragma once

#include <string>

#include "foundation/results.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

// Success: the relay peer count. Failures: 504 and the proof's text, 420 and
// the validation's text, 429 when a validator had no room to judge the
// message (its client may push it again), or the publish outcome mapped.
PushMessageHandler getRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln);

// The message to publish: unchanged when it brings a proof or there is no RLN
// relay (a Notice record then), else a copy with a proof made on the spot,
// synchronously; or the proof's error text.
Result<RavoMessage, std::string> checkAndGenerateRLNProof(const Rc<RlnRelayPort>& rln,
                                                          RavoMessage message);

// Why a relay push failed: the current version's code and text, and whether
// the relay refused to publish (the legacy version has one text for that).
struct RelayPushFailure {
  uint32_t code = 0;
  std::string text;
  bool publishFailed = false;
};

// Proof (made off the loop when the RLN relay can, from the share of
// `client`), validation for `client` and publish, shared by both versions:
// the peer count, or why not. Fails
// only when the relay's own futures fail.
Future<Result<int64_t, RelayPushFailure>> relayPush(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln,
                                                    RequestSource client, PubsubTopic topic,
                                                    RavoMessage message);

// The current version's code of a proof not made: 429 past the client's
// share, 503 when the clients' room is full (both worth a retry), 504 when
// the proof failed.
uint32_t proofFailureCode(ProofFailure::Kind kind);

}  // namespace ravo
