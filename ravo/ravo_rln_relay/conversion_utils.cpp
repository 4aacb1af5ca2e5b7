#include "ravo/ravo_rln_relay/conversion_utils.h"

#include <algorithm>

#include "bn254/fp.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay conversion_utils");

namespace {

void appendLE64(Bytes& out, uint64_t v) {
  const auto le = toBytesLE(v);
  out.insert(out.end(), le.begin(), le.end());
}

void append(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

RlnField seqToField(ByteView bytes) {
  RlnField f{};
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), f.begin());
  return f;
}

RlnField uint64ToField(uint64_t value) {
  RlnField f{};
  const auto le = toBytesLE(value);
  std::copy(le.begin(), le.end(), f.begin());
  return f;
}

RlnField UInt256ToField(const UInt256& value) {
  return value.toBytesLE();
}

RlnField canonicalField(const RlnField& field) {
  return (UInt256::fromBytesLE(ByteView(field)) % bn254::frModulus()).toBytesLE();
}

Bytes uint64ToIndex(uint64_t index, size_t depth) {
  Bytes bits(depth, 0);
  for (size_t i = 0; i < depth && i < 64; ++i) bits[i] = static_cast<uint8_t>((index >> i) & 1);
  return bits;
}

Epoch toEpoch(uint64_t epochNumber) {
  const auto le = toBytesLE(epochNumber);
  RAVO_TRACE("epoch bytes", (bytes, ByteView(le)));
  return uint64ToField(epochNumber);
}

uint64_t fromEpoch(const Epoch& epoch) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(epoch[i]) << (8 * i);
  return v;
}

Bytes encodeLengthPrefix(ByteView bytes) {
  Bytes out;
  out.reserve(8 + bytes.size());
  appendLE64(out, bytes.size());
  append(out, bytes);
  return out;
}

Bytes serialize(const RLNWitnessInput& w) {
  Bytes out;
  out.reserve(176 + w.path_elements.size() + w.identity_path_index.size());
  append(out, w.identity_secret);
  append(out, w.user_message_limit);
  append(out, w.message_id);
  appendLE64(out, w.path_elements.size() / 32);
  append(out, w.path_elements);
  appendLE64(out, w.identity_path_index.size());
  append(out, w.identity_path_index);
  append(out, w.x);
  append(out, w.external_nullifier);
  return out;
}

Bytes serialize(const RateLimitProof& p, ByteView signal) {
  Bytes out;
  out.reserve(296 + signal.size());
  append(out, p.proof);
  append(out, p.merkleRoot);
  append(out, p.externalNullifier);
  append(out, p.shareX);
  append(out, p.shareY);
  append(out, p.nullifier);
  appendLE64(out, signal.size());
  append(out, signal);
  return out;
}

std::string inHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    text.push_back(digits[*it >> 4]);
    text.push_back(digits[*it & 15]);
  }
  return text;
}

std::array<uint8_t, 32> encode(uint32_t value) {
  std::array<uint8_t, 32> word{};
  for (size_t i = 0; i < 4; ++i) word[28 + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  return word;
}

}  // namespace ravo
