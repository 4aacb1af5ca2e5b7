/*
 * Derives key bytes in whole 32-byte blocks, copies as many as the caller asked for and wipes the
 * blocks.
 */
#include "discovery/eth/p2p/discoveryv5/hkdf.h"

#include <algorithm>
#include <vector>

#include "foundation/errors.h"
#include "libp2p/crypto/hkdf.h"
#include "libp2p/crypto/util.h"

namespace ravo {

void hkdf(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> output) {
  // Rounds up: 32 bytes need one block, 33 need two, and an empty output none.
  size_t blocks = (output.size() + 31) / 32;
  RAVO_ASSERT(blocks <= 255, "HKDF-SHA256 gives at most 255 blocks");
  // The handshake asks for one block: kept on the stack.
  HkdfOutput one;
  std::vector<HkdfOutput> many;
  std::span<HkdfOutput> out(&one, 1);
  if (blocks > 1) {
    many.resize(blocks);
    out = many;
  }
  ravo::hkdf(salt, ikm, info, out.first(blocks));
  for (size_t i = 0; i < blocks; ++i) {
    // The last block may be cut: for 48 bytes, the second gives 16.
    size_t n = std::min<size_t>(32, output.size() - 32 * i);
    std::copy_n(out[i].begin(), n, output.begin() + static_cast<std::ptrdiff_t>(32 * i));
  }
  burnMem(out.data(), out.size_bytes());
}

}  // namespace ravo
