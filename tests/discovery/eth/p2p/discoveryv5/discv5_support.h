// Helpers of the discovery tests: random sources (scripted bytes, a seeded
// generator), keys and records made in one line, and metric samples.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "discovery/eth/p2p/discoveryv5/node.h"
#include "foundation/metrics_support.h"

namespace ravo::testing {

// Hands out the bytes it was given, in order; running dry fails the test (and
// then gives zeros), so a test sees every draw the code makes.
class ScriptedRng {
 public:
  void push(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void push(std::string_view hex) { push(ByteView(hexToSeqByte(hex))); }
  void pushRepeated(uint8_t b, size_t n) { bytes_.insert(bytes_.end(), n, b); }
  size_t left() const { return bytes_.size(); }
  size_t drawn() const { return drawn_; }

  SkRngFill fill() {
    return [this](std::span<uint8_t> out) {
      for (auto& b : out) {
        if (bytes_.empty()) {
          ADD_FAILURE() << "scripted random source ran dry";
          b = 0;
          continue;
        }
        b = bytes_.front();
        bytes_.pop_front();
        ++drawn_;
      }
    };
  }

 private:
  std::deque<uint8_t> bytes_;
  size_t drawn_ = 0;
};

// A seeded generator, for reproducible randomised tests.
inline SkRngFill seededRng(uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

inline EthPrivateKey keyFromHex(std::string_view hex) {
  return EthPrivateKey::fromHex(hex).value();
}

inline Record makeRecord(const EthPrivateKey& key, uint64_t seq,
                         std::optional<IpAddress> ip = std::nullopt,
                         std::optional<uint16_t> udp = std::nullopt) {
  return Record::init(seq, key, ip, std::nullopt, udp).value();
}

// A node with a fresh key at ip:port.
inline Rc<Node> makeNode(const SkRngFill& rng, std::string_view ip, uint16_t port,
                         uint64_t seq = 1) {
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  return Node::fromRecord(makeRecord(key, seq, parseIpAddress(ip), port));
}

inline Address addr(std::string_view ip, uint16_t port) {
  return Address{parseIpAddress(ip), port};
}

}  // namespace ravo::testing
