// `VBuffer`: a growable byte buffer with one position, through which
// multiaddresses, multihashes and multicodec codes are written and read.
//
// A writer starts from `initVBuffer()`, appends (the position stays at the end),
// then calls `finish`, which moves the position to 0; `buffer` is then the
// encoding. A reader starts from `initVBuffer(bytes)` and reads in the format's
// order. Readers never trust a length prefix: a sequence counts as present only
// when all of its announced bytes are there. Writers grow the buffer first, so
// they cannot fail.
//
// Plain value (copying copies the bytes); belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"

namespace ravo {

struct VBuffer {
  Bytes buffer;
  int64_t offset = 0;

  // Bytes left to read.
  int64_t len() const { return static_cast<int64_t>(buffer.size()) - offset; }
  bool isEmpty() const { return len() == 0; }
  bool isEnough(int64_t n) const { return len() >= n; }
  // The bytes from the position on.
  ByteView rest() const { return ByteView(buffer).subspan(static_cast<size_t>(offset)); }

  // `writeLPVarint`: bit 63 is cleared first, so any value can be written.
  void writeVarint(uint64_t value) { writeLPVarint(value); }
  void writeLPVarint(uint64_t value);
  void writePBVarint(uint64_t value);
  // An LP varint of the length, then the bytes.
  void writeSeq(ByteView value);
  void writeSeq(std::string_view value) { writeSeq(byteView(value)); }
  // The bytes alone.
  void writeArray(ByteView value);
  void finish() { offset = 0; }

  // Peek operations leave the position alone; the read operations advance it by
  // the count returned unless that is -1 (nothing usable at the position).
  // A varint (LP kind): its size, or -1.
  int peekVarint(uint64_t& value) const;
  int readVarint(uint64_t& value);
  // Exactly `out.size()` bytes, or -1 when fewer are left.
  int peekArray(std::span<uint8_t> out) const;
  int readArray(std::span<uint8_t> out);
  // A length-prefixed value: prefix plus value size, or -1 when the prefix does
  // not decode. When fewer bytes follow than announced, `out` stays empty and the
  // count is the prefix size alone.
  int peekSeq(Bytes& out) const;
  int peekSeq(std::string& out) const;
  int readSeq(Bytes& out);
  int readSeq(std::string& out);

 private:
  uint8_t* grow(size_t n);
  // The prefix size and the announced length, or -1.
  int peekSeqHeader(uint64_t& n) const;
};

VBuffer initVBuffer();
VBuffer initVBuffer(ByteView data, int64_t offset = 0);

// Two upper-case hex digits per byte of the whole buffer, whatever the position.
std::string toString(const VBuffer& vb);

}  // namespace ravo
