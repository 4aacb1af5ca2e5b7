/*
 * Writes and reads varints, raw arrays and length-prefixed sequences in one buffer, with `offset`
 * as the shared position. Writers make room through `grow`, copy at `offset` and then advance it.
 * Readers are built from a peek that leaves `offset` alone and a step that advances by the
 * returned count, where -1 means nothing was read.
 */
#include "libp2p/vbuffer.h"

#include <cstring>

#include "foundation/errors.h"
#include "libp2p/varint.h"

namespace ravo {

VBuffer initVBuffer() {
  VBuffer vb;
  vb.buffer.reserve(128);
  return vb;
}

VBuffer initVBuffer(ByteView data, int64_t offset) {
  return VBuffer{Bytes(data.begin(), data.end()), offset};
}

uint8_t* VBuffer::grow(size_t n) {
  // Resizing may move the storage, so the pointer is taken afterwards and holds only until the
  // next resize.
  buffer.resize(buffer.size() + n);
  return buffer.data() + offset;
}

void VBuffer::writeLPVarint(uint64_t value) {
  // Clearing bit 63 keeps the value in the LP range, so the encoding takes at most 9 bytes.
  writePBVarint(value & ~(uint64_t{1} << 63));
}

void VBuffer::writePBVarint(uint64_t value) {
  Leb128Buf b = Leb128<uint64_t>::toBytes(value);
  std::memcpy(grow(b.len), b.data.data(), b.len);
  offset += b.len;
}

void VBuffer::writeSeq(ByteView value) {
  Leb128Buf b = Leb128<uint64_t>::toBytes(value.size() & ~(uint64_t{1} << 63));
  // Prefix and payload are sized in one call, so `p` stays valid for both copies. A payload of 300
  // bytes has a 2-byte prefix and adds 302 bytes.
  uint8_t* p = grow(b.len + value.size());
  std::memcpy(p, b.data.data(), b.len);
  if (!value.empty()) std::memcpy(p + b.len, value.data(), value.size());
  offset += static_cast<int64_t>(b.len + value.size());
}

void VBuffer::writeArray(ByteView value) {
  if (value.empty()) return;
  std::memcpy(grow(value.size()), value.data(), value.size());
  offset += static_cast<int64_t>(value.size());
}

int VBuffer::peekVarint(uint64_t& value) const {
  if (isEmpty()) return -1;
  int n = 0;
  uint64_t v = 0;
  // Decoding into locals leaves the caller's `value` untouched on failure, since `getUVarint`
  // zeroes its outputs.
  if (getUVarint(VarintKind::LP, rest(), n, v).isErr()) return -1;
  value = v;
  return n;
}

int VBuffer::readVarint(uint64_t& value) {
  int n = peekVarint(value);
  if (n != -1) offset += n;
  return n;
}

int VBuffer::peekArray(std::span<uint8_t> out) const {
  // An output larger than what remains is refused whole, with no partial copy; an empty one gives
  // 0.
  if (!isEnough(static_cast<int64_t>(out.size()))) return -1;
  if (!out.empty()) std::memcpy(out.data(), buffer.data() + offset, out.size());
  return static_cast<int>(out.size());
}

int VBuffer::readArray(std::span<uint8_t> out) {
  int n = peekArray(out);
  if (n != -1) offset += n;
  return n;
}

// Reads just the length prefix: returns its size in bytes and puts the announced payload length in
// `n`, which is not yet checked against the bytes present.
int VBuffer::peekSeqHeader(uint64_t& n) const {
  if (isEmpty()) return -1;
  int p = 0;
  if (getUVarint(VarintKind::LP, rest(), p, n).isErr()) return -1;
  return p;
}

namespace {

template <class Out>
int peekSeqInto(const VBuffer& vb, int p, uint64_t n, Out& out) {
  // Compared as counts of remaining bytes, so a huge announced length is never
  // added to a position.
  if (static_cast<uint64_t>(vb.len() - p) < n) return p;
  // The payload begins `p` bytes after the read position, and the check above ensures that all `n`
  // bytes are there.
  const uint8_t* start = vb.buffer.data() + vb.offset + p;
  out.assign(start, start + n);
  return p + static_cast<int>(n);
}

}  // namespace

int VBuffer::peekSeq(Bytes& out) const {
  // Cleared first, so a failed peek leaves no earlier content in `out`.
  out.clear();
  uint64_t n = 0;
  int p = peekSeqHeader(n);
  return p == -1 ? -1 : peekSeqInto(*this, p, n, out);
}

int VBuffer::peekSeq(std::string& out) const {
  out.clear();
  uint64_t n = 0;
  int p = peekSeqHeader(n);
  return p == -1 ? -1 : peekSeqInto(*this, p, n, out);
}

int VBuffer::readSeq(Bytes& out) {
  int n = peekSeq(out);
  // The count covers prefix and payload together, so a 5-byte sequence with its 1-byte prefix
  // advances by 6.
  if (n != -1) offset += n;
  return n;
}

int VBuffer::readSeq(std::string& out) {
  int n = peekSeq(out);
  if (n != -1) offset += n;
  return n;
}

std::string toString(const VBuffer& vb) {
  // The whole buffer is printed, including bytes before `offset`.
  std::string hex = toHex(vb.buffer);
  // Digits sort below 'a', so only the hex letters are raised to upper case.
  for (char& c : hex)
    if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

}  // namespace ravo
