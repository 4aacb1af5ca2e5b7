#include "libp2p/crypto/keccak.h"

#include <gtest/gtest.h>

#include <vector>

namespace ravo {
namespace {

// Every rate of the multihash table, fed whole and in pieces around the block
// boundaries.
TEST(KeccakSponge, IncrementalEqualsWhole) {
  Bytes in(700);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t rate : {144, 136, 104, 72}) {
    for (size_t len : {size_t{0}, rate - 1, rate, rate + 1, 2 * rate, in.size()}) {
      Bytes whole(64), pieces(64);
      KeccakSponge::hash(rate, ByteView(in).first(len), whole);
      KeccakSponge k(rate);
      for (size_t at = 0, step = 1; at < len; at += step, step = step * 2 + 1)
        k.update(ByteView(in).subspan(at, std::min(step, len - at)));
      k.finish(pieces);
      EXPECT_EQ(whole, pieces) << rate << " " << len;
    }
  }
}

}  // namespace
}  // namespace ravo
