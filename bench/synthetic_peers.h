// Peer ids for benchmarks, derived from a counter: fast to make and all
// distinct (an identity multihash of a 36-byte key-like text).
#pragma once

#include <cstdint>

#include "libp2p/peerid.h"

namespace bench {

inline ravo::PeerId syntheticId(uint32_t i) {
  ravo::Bytes mh{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int k = 0; k < 32; ++k) mh.push_back(static_cast<uint8_t>((i >> ((k % 4) * 8)) + k));
  return ravo::PeerId::init(ravo::ByteView(mh)).value();
}

}  // namespace bench
