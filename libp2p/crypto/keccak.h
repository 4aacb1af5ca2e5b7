// The Keccak sponge with its original padding (domain byte 0x01), the one the
// multihash "keccak-*" codes and Ethereum's Keccak-256 (node records, discovery
// ids, DNS node lists) use. OpenSSL 3.0 offers only the SHA-3 padding, so this
// is the system's own sponge over Keccak-f[1600]; there is no other.
//
// The context is incremental: absorb any number of pieces, then `finish` once.
// A value type owned by its user; no allocation, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ravo {

class KeccakSponge {
 public:
  // `rate` in bytes: 200 minus twice the digest length (136 for Keccak-256). A
  // rate that is not a multiple of 8 between 8 and 192 is a defect.
  explicit KeccakSponge(size_t rate);

  void update(ByteView data);
  // Pads, permutes and writes the first out.size() bytes of the state (at most
  // the rate). The context must not be used afterwards without `reset`.
  void finish(std::span<uint8_t> out);
  void reset();

  // The whole computation over one buffer.
  static void hash(size_t rate, ByteView in, std::span<uint8_t> out);

 private:
  uint64_t state_[25];
  size_t rate_;
  size_t pos_;  // bytes absorbed into the current block
};

}  // namespace ravo
