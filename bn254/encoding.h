// The byte forms of field elements and points that the prover's key and proofs
// use. Coordinates are 32 bytes little-endian and canonical (below q); G2
// coordinates are written c0 first. The flags sit in the two top bits of a
// point's last byte: bit 6 marks infinity, bit 7 is set when y is the larger of
// y and −y (for G2 the c1 components decide first, then c0).
//
// - Uncompressed points (64 or 128 bytes: x then y) are read without any curve
//   or subgroup check, for data of our own; the infinity flag wins over the
//   coordinates and bit 7 is ignored.
// - Compressed points (32 or 64 bytes: x only) are decoded with y recomputed
//   and the point checked on the curve and in its group, for data from outside.
//
// `ByteReader` walks a borrowed byte span: the caller keeps it alive while the
// reader is used. Everything else is stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bn254/curves.h"
#include "foundation/results.h"

namespace ravo::bn254 {

// The reader's failures, with the texts the prover reports.
enum class SerializationError {
  EndOfData,        // "I/O error: UnexpectedEof: failed to fill whole buffer"
  InvalidData,      // "the input buffer contained invalid data"
  UnexpectedFlags,  // "the call expects empty flags"
};
std::string toString(SerializationError e);

template <class T>
using Decoded = Result<T, SerializationError>;

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  size_t remaining() const { return data_.size() - at_; }
  size_t position() const { return at_; }
  // The next n bytes, or nothing (and no progress) when fewer remain.
  std::optional<std::span<const uint8_t>> take(size_t n);
  Decoded<uint64_t> u64();

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// A scalar below r.
Decoded<Fr> readFrCanonical(ByteReader& in);
void writeFr(const Fr& v, std::vector<uint8_t>& out);

Decoded<G1Affine> readG1Uncompressed(ByteReader& in);
Decoded<G2Affine> readG2Uncompressed(ByteReader& in);
void writeG1Uncompressed(const G1Affine& p, std::vector<uint8_t>& out);
void writeG2Uncompressed(const G2Affine& p, std::vector<uint8_t>& out);

inline constexpr size_t kG1CompressedSize = 32;
inline constexpr size_t kG2CompressedSize = 64;
Decoded<G1Affine> decodeG1Compressed(std::span<const uint8_t, kG1CompressedSize> bytes);
Decoded<G2Affine> decodeG2Compressed(std::span<const uint8_t, kG2CompressedSize> bytes);
void writeG1Compressed(const G1Affine& p, std::vector<uint8_t>& out);
void writeG2Compressed(const G2Affine& p, std::vector<uint8_t>& out);

}  // namespace ravo::bn254
