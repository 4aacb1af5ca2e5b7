/*
 * Wraps the LEB128 core with range and minimal-length checks and turns its length codes into
 * `VarintError` values. Signed values take the same path after the zigzag mapping, and the
 * unsigned decoders share `finishDecode`.
 */
#include "libp2p/varint.h"

#include <cstring>

namespace ravo {

namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;

template <class T, class D>
VarintResult finishDecode(D d, int& outlen, T& value) {
  if (d.len == 0) return err(VarintError::Incomplete);
  if (d.len < 0) return err(VarintError::Overflow);
  // The bytes 0x80 0x00 decode to 0 with length 2, but 0 needs one byte, so they are refused.
  if (vsizeof(d.value) != d.len) return err(VarintError::Overlong);
  outlen = d.len;
  value = d.value;
  return ok();
}

}  // namespace

VarintResult putUVarint(VarintKind kind, std::span<uint8_t> out, int& outlen, uint64_t value) {
  if (kind == VarintKind::LP && (value & kBit63)) return err(VarintError::Overflow);
  Leb128Buf b = Leb128<uint64_t>::toBytes(value);
  outlen = b.len;
  if (out.size() < b.len) return err(VarintError::Overrun);
  std::memcpy(out.data(), b.data.data(), b.len);
  return ok();
}

VarintResult getUVarint(VarintKind kind, ByteView in, int& outlen, uint64_t& value) {
  // Most keys, lengths and codes fit one byte.
  if (!in.empty() && in[0] < 0x80) {
    // A single byte below 0x80 is already minimal and within both kinds' range, so no further
    // check is needed.
    outlen = 1;
    value = in[0];
    return ok();
  }
  // `finishDecode` writes the outputs only on success, so they are cleared first.
  outlen = 0;
  value = 0;
  auto d = Leb128<uint64_t>::fromBytes(in);
  // Tested before the generic checks because the core accepts all 64 bits, while LP stops below
  // 2^63.
  if (kind == VarintKind::LP && d.len > 0 && (d.value & kBit63)) return err(VarintError::Overflow);
  return finishDecode(d, outlen, value);
}

VarintResult getUVarint(ByteView in, int& outlen, uint32_t& value) {
  outlen = 0;
  value = 0;
  return finishDecode(leb128::fromBytes(in), outlen, value);
}

VarintResult putSVarint(std::span<uint8_t> out, int& outlen, int64_t x) {
  // Zigzag can use all 64 bits, hence the PB kind; -2 becomes 3 and takes one byte.
  return putUVarint(VarintKind::PB, out, outlen, toUleb(x));
}

VarintResult getSVarint(ByteView in, int& outlen, int64_t& x) {
  uint64_t u = 0;
  VarintResult r = getUVarint(VarintKind::PB, in, outlen, u);
  x = r.isOk() ? fromUleb(u) : 0;
  return r;
}

}  // namespace ravo
