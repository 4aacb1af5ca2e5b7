// The relay validator of protected shards: on the pubsub topic of a protected
// shard only messages signed with that shard's key, and stamped within 300 s
// of this node's clock, are accepted; every other topic passes untouched.
//
// The signature is the first 64 bytes of `meta`: a compact secp256k1 ECDSA
// signature (r, s; low S only) over `msgHash`, the SHA-256 of the pubsub
// topic, payload, content topic, the timestamp as 8 little-endian bytes and
// one ephemeral byte. Bytes of `meta` after the 64th, `version` and `proof`
// are not signed.
//
// Each outcome on a protected topic counts in "ravo_msg_validator_signed_outcome"
// (label "result": "Accept" or "Reject"), registered when the library is
// loaded.
//
// An installed validator holds a copy of its shard list and never changes; it
// runs on the relay's loop and completes at once. The handler holds values
// only, so nothing needs to outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/metrics.h"
#include "foundation/quillspire/properties.h"
#include "libp2p/crypto/sha256.h"
#include "ravo/factory/option_values.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

inline constexpr int64_t SignedMessageWindowNs = 300'000'000'000;
inline constexpr std::string_view SignedShardValidationError = "signed shard validation failed";

// Nanoseconds since the Unix epoch; the wall clock unless a test injects one.
using SignedShardClock = std::function<int64_t()>;

Counter& signedOutcomes();

Sha256::Digest msgHash(const PubsubTopic& pubsubTopic, const RavoMessage& msg);
// Strictly less than 300 s from `now`, either way; a distance that does not fit
// in a signed 64-bit count of nanoseconds is outside.
bool withinTimeWindow(const RavoMessage& msg, int64_t now);
bool withinTimeWindow(const RavoMessage& msg);

// The handler alone: the first entry whose topic (this cluster, its shard)
// is the message's decides.
RavoValidatorHandler signedShardsValidator(std::vector<ProtectedShard> protectedShards,
                                           uint16_t clusterId, SignedShardClock clock = {});
// Appends the handler to the relay's validators with the error text
// "signed shard validation failed".
void addSignedShardsValidator(RavoRelay& relay, std::vector<ProtectedShard> protectedShards,
                              uint16_t clusterId, SignedShardClock clock = {});

// Log forms. A key: its uncompressed hexadecimal text, and in JSON the
// library's 64-byte internal form as {"data":{"data":[...]}}. A shard list:
// "[(shard: 1, key: 04…), …]", and in JSON [{"shard":1,"key":…}, …].
struct LoggedShardKey {
  const SkPublicKey& key;
};
std::string toString(const LoggedShardKey& k);
void logJson(LogJsonWriter& w, const LoggedShardKey& k);

struct LoggedProtectedShards {
  std::span<const ProtectedShard> shards;
};
std::string toString(const LoggedProtectedShards& s);
void logJson(LogJsonWriter& w, const LoggedProtectedShards& s);

}  // namespace ravo
