// The vocabulary of store synchronisation: the identifier of one archived
// message (`SyncID`: its time stamp and hash), the XOR summary of a set of them
// (`Fingerprint`), the ranges of identifiers two store nodes compare
// (`RangesData`, with a `RangeType` per range and the `Fingerprint`s and
// `ItemSet`s the ranges own), and the record with which one node pushes a
// message to another (`RavoMessageAndTopic`).
//
// In a `RangesData` the k-th range of type Fingerprint owns the k-th
// fingerprint and the k-th range of type ItemSet the k-th item set; Skip ranges
// own nothing. Upper-bound times never decrease from one range to the next.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/enums.h"
#include "foundation/quillspire/properties.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {

// Ordered by time (signed) first, then by the hash bytes (unsigned).
struct SyncID {
  node::Timestamp time = 0;
  RavoMessageHash hash;

  friend bool operator==(const SyncID&, const SyncID&) = default;
  friend std::strong_ordering operator<=>(const SyncID& a, const SyncID& b) {
    if (auto c = a.time <=> b.time; c != 0) return c;
    return a.hash <=> b.hash;
  }
};

// -1, 0 or 1.
int cmp(const SyncID& a, const SyncID& b);
// "(1700000000000000000, 0x0102...feff)": the text form, also in logs.
std::string toString(const SyncID& id);

// The XOR of the hashes of a set: what two nodes compare before listing a range.
using Fingerprint = std::array<uint8_t, 32>;
inline constexpr Fingerprint EmptyFingerprint{};
inline constexpr Fingerprint FullFingerprint = [] {
  Fingerprint f{};
  for (auto& b : f) b = 0xFF;
  return f;
}();

// XORs `hash` into `fp`, a 64-bit word at a time.
void xorInto(Fingerprint& fp, const RavoMessageHash& hash);

enum class RangeType : uint8_t { Skip = 0, Fingerprint = 1, ItemSet = 2 };
RAVO_ENUM_NAMES(RangeType, Skip, Fingerprint, ItemSet)

// Both ends included.
struct SyncBounds {
  SyncID a;
  SyncID b;
  friend bool operator==(const SyncBounds&, const SyncBounds&) = default;
};

struct SyncRange {
  SyncBounds bounds;
  RangeType type = RangeType::Skip;
  friend bool operator==(const SyncRange&, const SyncRange&) = default;
};

// `reconciled`: the receiver only works out the differences and answers the
// range with Skip; otherwise it answers with an item set of its own.
struct ItemSet {
  std::vector<SyncID> elements;  // ascending
  bool reconciled = false;
  friend bool operator==(const ItemSet&, const ItemSet&) = default;
};

struct RangesData {
  std::vector<std::string> pubsubTopics;   // empty: no restriction
  std::vector<std::string> contentTopics;  // empty: no restriction
  std::vector<SyncRange> ranges;
  std::vector<Fingerprint> fingerprints;
  std::vector<ItemSet> itemSets;
  friend bool operator==(const RangesData&, const RangesData&) = default;
};

// The text form of logs: "(pubsubTopics: [a], contentTopics: [], ranges: [((1, 0x0000...0000) ..
// (9, 0x0000...0000), Fingerprint)], fingerprints: [[0, 0, …]], itemSets: [])".
std::string toString(const RangesData& payload);
// A payload property of a log record: that text form, quoted as texts are, in
// a text line; in a JSON record an object of the five lists, each range as
// {"Field0":{"a":bound,"b":bound},"Field1":type name}, each bound as
// {"time":…,"hash":[32 numbers]}, each item set as {"elements":[bound…],
// "reconciled":…}, and each fingerprint as its 32 numbers.
void logText(OutputStream& out, const RangesData& payload, LogTextMode mode);
void logJson(LogJsonWriter& w, const RangesData& payload);

// True when there is nothing left to compare: no range, or only Skip ranges.
bool settled(const RangesData& payload);

struct RavoMessageAndTopic {
  PubsubTopic pubsub;
  RavoMessage message;
  friend bool operator==(const RavoMessageAndTopic&, const RavoMessageAndTopic&) = default;
};

}  // namespace ravo

template <>
struct std::hash<ravo::SyncID> {
  size_t operator()(const ravo::SyncID& id) const noexcept {
    return std::hash<ravo::RavoMessageHash>()(id.hash) ^ static_cast<size_t>(id.time);
  }
};
