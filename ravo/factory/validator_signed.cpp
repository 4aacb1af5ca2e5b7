/*
 * Turns a list of protected shards into one relay handler that accepts or rejects messages by
 * signature and age. `signedShardsValidator` builds each shard's topic text once; for each message
 * the handler then finds the matching entry, tests the time window, hashes the message with
 * `msgHash` and verifies the signature in `meta`. Outcomes on protected topics go to a counter
 * shared by the whole process. `addSignedShardsValidator` installs the handler on a relay, and the
 * log forms at the end print the keys and shard lists.
 */
#include "ravo/factory/validator_signed.h"

#include "discovery/eth/common/keys.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/time.h"

namespace ravo {

namespace {

// Cluster 1 and shard 3 give "/ravo/2/rs/1/3". The handler compares this text whole with the
// message's topic, so both must be spelled alike.
std::string shardTopic(uint16_t clusterId, uint16_t shard) {
  return "/ravo/2/rs/" + std::to_string(clusterId) + "/" + std::to_string(shard);
}

// The digest includes the topic the message arrived on, so a signature made for one shard does not
// verify on another. A `meta` that cannot be read as a signature counts as a failed check.
bool signatureVerifies(const PubsubTopic& topic, const RavoMessage& msg, const SkPublicKey& key) {
  auto sig = EthSignatureNR::fromRaw(msg.meta);
  if (sig.isErr()) return false;
  Hash32 digest;
  digest.data = msgHash(topic, msg);
  return verify(sig.value(), digest, EthPublicKey{key});
}

Future<ValidationResult> verdict(ValidationResult v) {
  return Future<ValidationResult>::completedWith(v);
}

}  // namespace

Counter& signedOutcomes() {
  // Created on the first call, so load-time callers get a ready counter whatever order the static
  // initialisers run in.
  static std::shared_ptr<Counter> c =
      newCounter("ravo_msg_validator_signed_outcome",
                 "number of messages for each validation outcome", {"result"});
  return *c;
}

namespace {
// Registered when the library is loaded, so the metric is exported before the
// first protected shard is configured.
[[maybe_unused]] Counter& signedOutcomesAtLoad = signedOutcomes();
}  // namespace

// The order and width of the hashed fields are part of the signature format: a change here makes
// signatures from existing publishers fail.
Sha256::Digest msgHash(const PubsubTopic& pubsubTopic, const RavoMessage& msg) {
  Sha256 h;
  h.update(ByteView(reinterpret_cast<const uint8_t*>(pubsubTopic.data()), pubsubTopic.size()));
  h.update(msg.payload);
  h.update(
      ByteView(reinterpret_cast<const uint8_t*>(msg.contentTopic.data()), msg.contentTopic.size()));
  uint8_t tail[9];
  auto ts = static_cast<uint64_t>(msg.timestamp);
  // Shifting fixes the byte order on any host: a timestamp of 0x0102 gives 02 01 and then six zero
  // bytes.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(ts >> (8 * i));
  tail[8] = msg.ephemeral ? 1 : 0;
  h.update(ByteView(tail, sizeof tail));
  return h.finish();
}

bool withinTimeWindow(const RavoMessage& msg, int64_t now) {
  int64_t distance;
  // Signed overflow is undefined in C++, so the subtraction is checked, for example for a hugely
  // negative timestamp.
  if (__builtin_sub_overflow(now, msg.timestamp, &distance)) return false;
  return distance < SignedMessageWindowNs && distance > -SignedMessageWindowNs;
}

bool withinTimeWindow(const RavoMessage& msg) {
  return withinTimeWindow(msg, getNowInNanosecondTime());
}

RavoValidatorHandler signedShardsValidator(std::vector<ProtectedShard> protectedShards,
                                           uint16_t clusterId, SignedShardClock clock) {
  struct Entry {
    std::string topic;
    SkPublicKey key;
  };
  std::vector<Entry> entries;
  entries.reserve(protectedShards.size());
  for (const auto& s : protectedShards) entries.push_back({shardTopic(clusterId, s.shard), s.key});
  // Calling an empty `std::function` throws, so a missing clock is replaced before the handler
  // captures it.
  if (!clock) clock = [] { return getNowInNanosecondTime(); };
  return [entries = std::move(entries), clock = std::move(clock)](
             PubsubTopic topic, RavoMessage msg) -> Future<ValidationResult> {
    const Entry* match = nullptr;
    for (const auto& e : entries)
      if (e.topic == topic) {
        match = &e;
        break;
      }
    if (!match) return verdict(ValidationResult::Accept);
    ValidationResult outcome = ValidationResult::Reject;
    // A zero timestamp is refused explicitly, since with a clock near zero it would fall inside
    // the window. The cheap tests run first, so stale messages cost no signature check.
    if (msg.timestamp != 0 && withinTimeWindow(msg, clock()) &&
        signatureVerifies(topic, msg, match->key))
      outcome = ValidationResult::Accept;
    if (outcome != ValidationResult::Accept)
      RAVO_DEBUG("signed topic validation failed", (topic, topic),
                 (publicShardKey, LoggedShardKey{match->key}));
    incCounter(signedOutcomes(), {enumName(outcome)});
    return verdict(outcome);
  };
}

void addSignedShardsValidator(RavoRelay& relay, std::vector<ProtectedShard> protectedShards,
                              uint16_t clusterId, SignedShardClock clock) {
  // Must precede the next statement: the log form only views the list, which is then moved away.
  RAVO_DEBUG("adding validator to signed shards",
             (protectedShards, LoggedProtectedShards{protectedShards}), (clusterId, clusterId));
  relay.addValidator(signedShardsValidator(std::move(protectedShards), clusterId, std::move(clock)),
                     std::string(SignedShardValidationError));
}

std::string toString(const LoggedShardKey& k) {
  return toString(k.key);
}

void logJson(LogJsonWriter& w, const LoggedShardKey& k) {
  w.beginObject();
  w.writeName("data");
  w.beginObject();
  w.writeName("data");
  w.beginArray();
  for (uint8_t b : k.key.data.data) w.writeValue(static_cast<unsigned>(b));
  w.endArray();
  w.endObject();
  w.endObject();
}

std::string toString(const LoggedProtectedShards& s) {
  std::string out = "[";
  for (const auto& e : s.shards) {
    // The opening bracket alone has size 1, so a longer text means an entry precedes this one and
    // needs a comma.
    if (out.size() > 1) out += ", ";
    out += "(shard: " + std::to_string(e.shard) + ", key: " + toString(e.key) + ")";
  }
  return out + "]";
}

void logJson(LogJsonWriter& w, const LoggedProtectedShards& s) {
  w.beginArray();
  for (const auto& e : s.shards) {
    w.beginObject();
    w.writeName("shard");
    w.writeValue(e.shard);
    w.writeName("key");
    logJson(w, LoggedShardKey{e.key});
    w.endObject();
  }
  w.endArray();
}

namespace {
const DeclareAtLoad declared{[] { signedOutcomes(); }};
}  // namespace

}  // namespace ravo
