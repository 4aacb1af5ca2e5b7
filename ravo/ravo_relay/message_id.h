// The relay's message id: the SHA-256 of a pub/sub message's data and nothing
// else. Peers on the relay's topics compute the same id, so the seen caches and
// message caches of all nodes agree on which messages are the same; sender,
// sequence number and topic are left out, so the same data on a second topic
// within the seen window counts as already seen.
//
// Stateless; usable from any thread.
#pragma once

#include "libp2p/protocols/pubsub/rpc/message.h"

namespace ravo {

// The id of a message with this data.
MessageId relayMessageId(ByteView data);

// Never fails: every message has data, possibly empty.
Result<MessageId, ValidationResult> defaultMessageIdProvider(const Message& msg);

}  // namespace ravo
