/*
 * Decodes one element header at a time and moves a cursor over the input. `rlpItem` turns a first
 * byte into payload bounds and throws if the header is malformed or claims too many bytes. The
 * `Rlp` methods call it afresh at `position_`, so nothing parsed is cached and reading a value
 * does not advance; only `enterList` and `skipElem` move the cursor here.
 */
#include "discovery/eth/rlp.h"

namespace ravo {

namespace {

[[noreturn]] void outOfBounds() {
  throw MalformedRlpError("out-of-bounds payload access");
}
[[noreturn]] void nonCanonical() {
  throw MalformedRlpError("non-canonical encoding");
}

// A long form's length field of k bytes (1 to 8) after the prefix at `start`.
uint64_t longLength(ByteView data, size_t start, size_t k) {
  if (start + k >= data.size()) outOfBounds();
  if (data[start + 1] == 0) nonCanonical();
  uint64_t n = 0;
  for (size_t i = 1; i <= k; ++i) n = n << 8 | data[start + i];
  // Payloads below 56 bytes have a one-byte header, so B8 37 is refused while B8 38 (56 bytes) is
  // the smallest long blob.
  if (n < 56) nonCanonical();
  // The payload must fit in what is left after prefix and length.
  if (n >= data.size() - start - k) outOfBounds();
  return n;
}

}  // namespace

RlpItem rlpItem(ByteView data, size_t start) {
  if (start >= data.size()) outOfBounds();
  uint8_t p = data[start];
  size_t avail = data.size() - start;
  if (p < 0x80) return {start, start + 1, RlpItemType::rlpBlob};
  if (p <= 0xB7) {
    size_t n = p - 0x80;
    // `avail` still counts the prefix byte, hence >=: 0x83 needs 4 bytes available, itself and 3
    // of payload.
    if (n >= avail) outOfBounds();
    // A byte below 0x80 is its own encoding, so 81 05 is refused where 05 would do. The bounds
    // check above makes reading the next byte possible.
    if (n == 1 && data[start + 1] < 0x80) nonCanonical();
    return {start + 1, start + 1 + n, RlpItemType::rlpBlob};
  }
  if (p <= 0xBF) {
    size_t k = p - 0xB7;
    auto n = static_cast<size_t>(longLength(data, start, k));
    return {start + 1 + k, start + 1 + k + n, RlpItemType::rlpBlob};
  }
  if (p <= 0xF7) {
    size_t n = p - 0xC0;
    if (n >= avail) outOfBounds();
    return {start + 1, start + 1 + n, RlpItemType::rlpList};
  }
  size_t k = p - 0xF7;
  auto n = static_cast<size_t>(longLength(data, start, k));
  return {start + 1 + k, start + 1 + k + n, RlpItemType::rlpList};
}

// The view points into the reader's own copy of the input, so it must not outlive the reader.
ByteView Rlp::rawElement() const {
  return ByteView(bytes_).subspan(position_, currentElemEnd() - position_);
}

size_t Rlp::listLen() const {
  if (!isList()) return 0;
  RlpItem list = item();
  // Cutting the view at the list's end, but not at its start, keeps indexes equal to those of
  // `bytes_` and makes an overlong item throw. In C2 82 01 02 the list ends at 3, so the item at 1
  // lacks a byte.
  ByteView payload = ByteView(bytes_).first(list.end);
  size_t count = 0;
  for (size_t at = list.first; at < list.end; at = rlpItem(payload, at).end) ++count;
  return count;
}

bool Rlp::enterList() {
  if (!isList()) return false;
  try {
    // `item()` throws before the assignment, so a bad header leaves the cursor in place. For an
    // empty list the cursor lands on whatever follows it.
    position_ = item().first;
  } catch (const RlpError&) {
    return false;
  }
  return true;
}

void Rlp::skipElem() {
  RAVO_ASSERT(hasData(), "rlp.hasData()");
  position_ = item().end;
}

RlpItem Rlp::blobItem() const {
  RlpItem it = item();
  if (it.typ == RlpItemType::rlpList) throw RlpTypeMismatch("expected blob");
  return it;
}

Bytes Rlp::toBytes() const {
  RlpItem it = blobItem();
  return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(it.first),
               bytes_.begin() + static_cast<std::ptrdiff_t>(it.end));
}

std::string Rlp::toString() const {
  RlpItem it = blobItem();
  return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(it.first),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(it.end));
}

uint64_t Rlp::readInt(size_t width) const {
  RlpItem it = blobItem();
  // Bounding the payload by the target's width keeps the later narrowing lossless. 82 04 00 gives
  // 1024 for a width of 2 and throws for 1; an empty payload (80) gives 0.
  if (it.end - it.first > width) throw UnsupportedRlpError("integer out of bounds");
  uint64_t v = 0;
  for (size_t i = it.first; i < it.end; ++i) v = v << 8 | bytes_[i];
  return v;
}

}  // namespace ravo
