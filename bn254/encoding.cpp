/*
 * Converts scalars and curve points to and from 32-byte little-endian integers, with a point's
 * flags in the top two bits of its last byte. Readers take their bytes from a ByteReader and pass
 * on the first error they meet; writers append to the caller's vector and then set the flag in the
 * byte they have just written. Compressed forms drop y and keep one bit to choose between its two
 * roots, so decoding solves the curve equation again.
 */
#include "bn254/encoding.h"

#include <cstring>

namespace ravo::bn254 {

namespace {

// These are bits 254 and 255 of the coordinate. The field modulus is below 2^254, so a canonical
// value leaves both clear.
constexpr uint8_t kInfinityFlag = 0x40;
constexpr uint8_t kLargerFlag = 0x80;

struct Flagged {
  Fq value;
  bool infinity = false;
  bool larger = false;
};

// The flag bits are not masked here, so a coordinate with one of them set is too large to be
// canonical and gives InvalidData.
Decoded<Fq> plainCoordinate(std::span<const uint8_t> bytes) {
  auto v = Fq::fromCanonical(UInt256::fromBytesLE(bytes));
  if (!v) return err(SerializationError::InvalidData);
  return ok(*v);
}

// A coordinate whose last byte carries the flags.
Decoded<Flagged> flaggedCoordinate(std::span<const uint8_t> bytes) {
  // The input is read-only, so the flags are cleared in a copy. The span must hold at least 32
  // bytes.
  uint8_t copy[32];
  std::memcpy(copy, bytes.data(), 32);
  uint8_t flags = copy[31] & (kInfinityFlag | kLargerFlag);
  // Infinity has no larger or smaller y, so both flags together are refused before the value is
  // looked at. A last byte of 0xB0 passes: it splits into the flag 0x80 and the value byte 0x30.
  if (flags == (kInfinityFlag | kLargerFlag)) return err(SerializationError::UnexpectedFlags);
  copy[31] &= ~(kInfinityFlag | kLargerFlag);
  auto v = Fq::fromCanonical(UInt256::fromBytesLE(copy));
  if (!v) return err(SerializationError::InvalidData);
  return ok(Flagged{*v, (flags & kInfinityFlag) != 0, (flags & kLargerFlag) != 0});
}

void append(const Fq& v, std::vector<uint8_t>& out) {
  auto b = v.toBytesLE();
  out.insert(out.end(), b.begin(), b.end());
}

bool isLarger(const Fq2& y) {
  Fq2 n = -y;
  // c1 decides unless it equals its own negative, which in a field of odd order means it is zero;
  // then c0 decides. Writer and decoder must share this order, or the decoder would pick the wrong
  // root.
  if (y.c1 != n.c1) return y.c1.isLargerHalf();
  return y.c0.isLargerHalf();
}

}  // namespace

std::string toString(SerializationError e) {
  switch (e) {
    case SerializationError::EndOfData:
      return "I/O error: UnexpectedEof: failed to fill whole buffer";
    case SerializationError::InvalidData:
      return "the input buffer contained invalid data";
    case SerializationError::UnexpectedFlags:
      return "the call expects empty flags";
  }
  return "";
}

std::optional<std::span<const uint8_t>> ByteReader::take(size_t n) {
  // A failed take leaves the position where it was.
  if (n > remaining()) return std::nullopt;
  auto s = data_.subspan(at_, n);
  at_ += n;
  return s;
}

Decoded<uint64_t> ByteReader::u64() {
  auto b = take(8);
  if (!b) return err(SerializationError::EndOfData);
  uint64_t v = 0;
  // Starts from the last byte, the most significant: 01 02 followed by six zeros gives 0x0201 =
  // 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[i];
  return ok(v);
}

Decoded<Fr> readFrCanonical(ByteReader& in) {
  auto b = in.take(32);
  // Short input consumes nothing, while a value that is not canonical has already used up its 32
  // bytes.
  if (!b) return err(SerializationError::EndOfData);
  auto v = Fr::fromCanonical(UInt256::fromBytesLE(*b));
  if (!v) return err(SerializationError::InvalidData);
  return ok(*v);
}

void writeFr(const Fr& v, std::vector<uint8_t>& out) {
  auto b = v.toBytesLE();
  out.insert(out.end(), b.begin(), b.end());
}

Decoded<G1Affine> readG1Uncompressed(ByteReader& in) {
  auto b = in.take(64);
  if (!b) return err(SerializationError::EndOfData);
  auto x = plainCoordinate(b->subspan(0, 32));
  if (x.isErr()) return err(x.error());
  auto y = flaggedCoordinate(b->subspan(32, 32));
  if (y.isErr()) return err(y.error());
  // A default point is infinity.
  if (y.value().infinity) return ok(G1Affine{});
  return ok(G1Affine{x.value(), y.value().value, false});
}

Decoded<G2Affine> readG2Uncompressed(ByteReader& in) {
  auto b = in.take(128);
  if (!b) return err(SerializationError::EndOfData);
  Fq c[3];
  // The order is x.c0, x.c1, y.c0, y.c1; just the last of them carries flags and is read apart.
  for (int i = 0; i < 3; ++i) {
    auto v = plainCoordinate(b->subspan(32 * i, 32));
    if (v.isErr()) return err(v.error());
    c[i] = v.value();
  }
  auto y1 = flaggedCoordinate(b->subspan(96, 32));
  if (y1.isErr()) return err(y1.error());
  if (y1.value().infinity) return ok(G2Affine{});
  return ok(G2Affine{{c[0], c[1]}, {c[2], y1.value().value}, false});
}

void writeG1Uncompressed(const G1Affine& p, std::vector<uint8_t>& out) {
  // The vector may already hold other data, so the flag byte is found from this start: 63 is the
  // last byte of y.
  size_t at = out.size();
  append(p.infinity ? Fq() : p.x, out);
  append(p.infinity ? Fq() : p.y, out);
  if (p.infinity) out[at + 63] |= kInfinityFlag;
  else if (p.y.isLargerHalf()) out[at + 63] |= kLargerFlag;
}

void writeG2Uncompressed(const G2Affine& p, std::vector<uint8_t>& out) {
  size_t at = out.size();
  // Infinity is written as zero coordinates, leaving 0x40 in the last byte as the one nonzero
  // byte.
  G2Affine v = p.infinity ? G2Affine{{}, {}, true} : p;
  append(v.x.c0, out);
  append(v.x.c1, out);
  append(v.y.c0, out);
  append(v.y.c1, out);
  if (p.infinity) out[at + 127] |= kInfinityFlag;
  else if (isLarger(p.y)) out[at + 127] |= kLargerFlag;
}

Decoded<G1Affine> decodeG1Compressed(std::span<const uint8_t, kG1CompressedSize> bytes) {
  auto flagged = flaggedCoordinate(bytes);
  if (flagged.isErr()) return err(flagged.error());
  const Flagged& x = flagged.value();
  if (x.infinity) return ok(G1Affine{});
  // No root means that no point of the curve has this x.
  auto y = (x.value.square() * x.value + G1Curve::b()).sqrt();
  if (!y) return err(SerializationError::InvalidData);
  // The root may be either of the two, and the flag says which was meant. For x = 1 the equation
  // gives y² = 4; a clear flag picks 2, the generator, and a set flag picks −2.
  if (y->isLargerHalf() != x.larger) *y = -*y;
  // Every point of the curve over Fq lies in G1 (the cofactor is 1).
  return ok(G1Affine{x.value, *y, false});
}

Decoded<G2Affine> decodeG2Compressed(std::span<const uint8_t, kG2CompressedSize> bytes) {
  auto c0 = plainCoordinate(bytes.subspan<0, 32>());
  if (c0.isErr()) return err(c0.error());
  // The flags sit in c1 because it is written last, which puts them in byte 63.
  auto flagged = flaggedCoordinate(bytes.subspan<32, 32>());
  if (flagged.isErr()) return err(flagged.error());
  const Flagged& c1 = flagged.value();
  if (c1.infinity) return ok(G2Affine{});
  Fq2 x{c0.value(), c1.value};
  auto y = (x.square() * x + G2Curve::b()).sqrt();
  if (!y) return err(SerializationError::InvalidData);
  if (isLarger(*y) != c1.larger) *y = -*y;
  G2Affine p{x, *y, false};
  // Unlike G1, the twist has points outside the subgroup of order r, so solving the equation is
  // not enough.
  if (!isInG2(p)) return err(SerializationError::InvalidData);
  return ok(p);
}

void writeG1Compressed(const G1Affine& p, std::vector<uint8_t>& out) {
  size_t at = out.size();
  // Infinity becomes 31 zero bytes and 0x40.
  append(p.infinity ? Fq() : p.x, out);
  if (p.infinity) out[at + 31] |= kInfinityFlag;
  else if (p.y.isLargerHalf()) out[at + 31] |= kLargerFlag;
}

void writeG2Compressed(const G2Affine& p, std::vector<uint8_t>& out) {
  size_t at = out.size();
  append(p.infinity ? Fq() : p.x.c0, out);
  // c1 must follow c0, so that byte 63 is its top byte, where decodeG2Compressed looks for the
  // flags.
  append(p.infinity ? Fq() : p.x.c1, out);
  if (p.infinity) out[at + 63] |= kInfinityFlag;
  else if (isLarger(p.y)) out[at + 63] |= kLargerFlag;
}

}  // namespace ravo::bn254
