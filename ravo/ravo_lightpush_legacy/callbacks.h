// The legacy relay push handler: the proof, validation and publish of the
// current version's relay push, answered in the legacy form (empty on success,
// the proof's or the validation's text, or "not_published_to_any_peer").
//
// Belongs to the node's loop; holds the relay and the optional RLN relay.
#pragma once

#include "ravo/ravo_lightpush/callbacks.h"

namespace ravo {

LegacyPushMessageHandler getLegacyRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln);

}  // namespace ravo
