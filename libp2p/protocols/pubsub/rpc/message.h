// Making, naming and proving pub/sub messages. `Message::init` builds what a router
// publishes (payload, topic, optionally the local peer as author with an 8-byte
// big-endian sequence number, and on request a signature and the author's key);
// `defaultMsgIdProvider` is the id function a router gets when it is given none;
// `sign` and `verify` cover the 14-byte prefix "libp2p-pubsub:" followed by the
// message's protobuf form without signature and key, as the published pub/sub
// protocols do, so peers of other implementations verify each other's messages.
//
// `verify` counts its outcomes in "libp2p_pubsub_sig_verify_success" and
// "libp2p_pubsub_sig_verify_failure"; a message whose key cannot be found is
// counted in neither.
//
// Stateless apart from the counters; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/peerinfo.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"

namespace ravo {

// A validator's verdict on a message.
enum class ValidationResult : uint8_t { Accept = 0, Reject = 1, Ignore = 2 };
RAVO_ENUM_NAMES(ValidationResult, Accept, Reject, Ignore)

// A router's message-id function: the id, or the verdict on a message that has
// none.
using MsgIdProvider = std::function<Result<MessageId, ValidationResult>(const Message&)>;

// "libp2p-pubsub:", put in front of every signed byte string.
inline constexpr std::string_view PubSubPrefix = "libp2p-pubsub:";

// The lowercase hex of the sequence number followed by the author's base58 id;
// `Reject` for a message without either.
Result<MessageId, ValidationResult> defaultMsgIdProvider(const Message& msg);

// The signature over the prefix and `encodeMessage(msg)`, in the key's scheme.
CryptoResult<Bytes> sign(const Message& msg, const PrivateKey& key);

// Whether the message carries a valid signature of its author.
bool verify(const Message& msg);

// The key a message is checked against: the one the author's id embeds, else the
// `key` field when it decodes and is the author's.
std::optional<PublicKey> extractPublicKey(const Message& msg);

Counter& sigVerifySuccessCounter();
Counter& sigVerifyFailureCounter();

}  // namespace ravo
