// Keccak-256 as Ethereum uses it (the original Keccak padding, not SHA3-256)
// and its 32-byte digest `Hash32`: node-record signatures, discovery node ids,
// DNS node-list hashes, the hashing RLP writer and the Ethereum client's
// transaction hashes. The sponge itself is the system's one Keccak
// (libp2p/crypto/keccak); this is its 256-bit face.
//
// The text form of a digest, "0x" and 64 lower-case hexadecimal digits, is also
// how the node prints message hashes.
//
// Values; a context belongs to whoever made it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "libp2p/crypto/keccak.h"

namespace ravo {

struct Hash32 {
  std::array<uint8_t, 32> data{};

  // An optional "0x"/"0X", then exactly 64 hexadecimal digits of either case.
  // Raises `ValueError` "hex string too short", "hex string too long", or the
  // offending character followed by " is not a hexadecimal character".
  static Hash32 fromHex(std::string_view text);

  friend bool operator==(const Hash32&, const Hash32&) = default;
};

// "0x" and 64 lower-case hexadecimal digits.
std::string to0xHex(const Hash32& h);
std::string toString(const Hash32& h);

// Incremental Keccak-256 for data that arrives in pieces: `update` any number
// of times, then `finish` once (`init` starts over).
class Keccak256Context {
 public:
  Keccak256Context() : sponge_(136) {}
  void init() { sponge_.reset(); }
  void update(ByteView data) { sponge_.update(data); }
  Hash32 finish();

 private:
  KeccakSponge sponge_;
};

Hash32 keccak256(ByteView data);

}  // namespace ravo
