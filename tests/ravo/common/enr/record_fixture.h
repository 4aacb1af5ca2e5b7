// Node records for the tests of the node's record fields: a fixed key, records
// built through the record layer, and records assembled pair by pair (for the
// shapes the builder never makes: no id, another scheme).
#pragma once

#include "discovery/eth/p2p/discoveryv5/enr.h"

namespace ravo::testing {

inline EthPrivateKey testEthKey(uint8_t seed = 1) {
  Bytes raw(32, seed);
  return EthPrivateKey::fromRaw(raw).value();
}

inline FieldPair bytesField(std::string key, Bytes value) {
  return {std::move(key), Field::ofBytes(std::move(value))};
}

// A signed v4 record with these extra byte fields.
inline Record signedRecord(std::vector<FieldPair> extra, uint8_t seed = 1) {
  return Record::init(1, testEthKey(seed), std::nullopt, std::nullopt, std::nullopt, extra).value();
}

// Pairs only; nothing signed.
inline Record bareRecord(std::vector<FieldPair> pairs) {
  Record r;
  r.pairs = std::move(pairs);
  return r;
}

}  // namespace ravo::testing
