#include "libp2p/crypto/keccak.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"

namespace ravo {

namespace {

uint64_t rotl(uint64_t x, int n) {
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

uint64_t loadLane(const uint8_t* p) {
  uint64_t lane = 0;
  for (int b = 7; b >= 0; --b) lane = (lane << 8) | p[b];
  return lane;
}

void permute(uint64_t* a) {
  static constexpr uint64_t kRound[24] = {
      0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
      0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
      0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
      0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
      0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
      0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
  // Rotation of lane x + 5y.
  static constexpr int kRot[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                   25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
  for (uint64_t rc : kRound) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRot[x + 5 * y]);
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    a[0] ^= rc;
  }
}

}  // namespace

KeccakSponge::KeccakSponge(size_t rate) : rate_(rate) {
  RAVO_ASSERT(rate >= 8 && rate <= 192 && rate % 8 == 0, "Keccak rate out of range");
  reset();
}

void KeccakSponge::reset() {
  std::memset(state_, 0, sizeof state_);
  pos_ = 0;
}

void KeccakSponge::update(ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ != 0) {
    state_[pos_ / 8] ^= static_cast<uint64_t>(*p++) << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      permute(state_);
      pos_ = 0;
    }
  }
  // Whole blocks lane by lane.
  while (n >= rate_) {
    for (size_t i = 0; i < rate_ / 8; ++i) state_[i] ^= loadLane(p + 8 * i);
    permute(state_);
    p += rate_;
    n -= rate_;
  }
  for (; n > 0; --n, ++pos_) state_[pos_ / 8] ^= static_cast<uint64_t>(*p++) << (8 * (pos_ % 8));
}

void KeccakSponge::finish(std::span<uint8_t> out) {
  state_[pos_ / 8] ^= uint64_t{0x01} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  permute(state_);
  size_t n = std::min(out.size(), rate_);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8)));
}

void KeccakSponge::hash(size_t rate, ByteView in, std::span<uint8_t> out) {
  KeccakSponge k(rate);
  k.update(in);
  k.finish(out);
}

}  // namespace ravo
