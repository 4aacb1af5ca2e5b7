/*
 * Hashes a message's data with SHA-256 and returns the digest bytes as the id, without failing.
 */
#include "ravo/ravo_relay/message_id.h"

#include "libp2p/crypto/sha256.h"

namespace ravo {

MessageId relayMessageId(ByteView data) {
  auto digest = Sha256::digest(data);
  return MessageId(digest.begin(), digest.end());
}

Result<MessageId, ValidationResult> defaultMessageIdProvider(const Message& msg) {
  return ok(relayMessageId(msg.data));
}

}  // namespace ravo
