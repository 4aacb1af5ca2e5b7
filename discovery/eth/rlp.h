// The RLP reader: walks an encoding (Ethereum's Recursive Length Prefix) element
// by element. Node records and, later, the discovery packets read through it.
//
// An element is a blob or a list of elements; its first byte says which and how
// long. Only the shortest form is accepted ("non-canonical encoding"), and no
// element may claim more bytes than there are ("out-of-bounds payload access").
// Headers are checked when they are reached: `isList`, `isBlob` and
// `isSingleByte` look at one byte, reading a value checks that value's header,
// and reading items one by one bounds each by the end of the input; only
// `listLen` checks the items of a list against the list's end.
//
// Failures are raised as `RlpError` subclasses; callers of network input catch
// `RlpError` and turn it into their own error text. The reader owns a copy of
// its input and belongs to the caller that made it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/errors.h"

namespace ravo {

RAVO_ERROR_CLASS(RlpError, CatchableError);
// "out-of-bounds payload access", "non-canonical encoding".
RAVO_ERROR_CLASS(MalformedRlpError, RlpError);
// "expected blob", "expected list".
RAVO_ERROR_CLASS(RlpTypeMismatch, RlpError);
// "integer out of bounds".
RAVO_ERROR_CLASS(UnsupportedRlpError, RlpError);

enum class RlpItemType : uint8_t { rlpBlob, rlpList };

// One element header: its payload is bytes [first, end) of the input.
struct RlpItem {
  size_t first = 0;
  size_t end = 0;
  RlpItemType typ = RlpItemType::rlpBlob;
};

// The header of the element at `start` within `data` (the whole input, or the
// payload of an enclosing list).
RlpItem rlpItem(ByteView data, size_t start);

class Rlp {
 public:
  Rlp() = default;
  explicit Rlp(ByteView data) : bytes_(data.begin(), data.end()) {}

  bool hasData() const { return position_ < bytes_.size(); }
  bool isBlob() const { return hasData() && bytes_[position_] < 0xC0; }
  bool isList() const { return hasData() && bytes_[position_] >= 0xC0; }
  bool isSingleByte() const { return hasData() && bytes_[position_] < 0x80; }

  size_t position() const { return position_; }
  const Bytes& bytes() const { return bytes_; }

  RlpItem item() const { return rlpItem(bytes_, position_); }
  // The index just after the current element.
  size_t currentElemEnd() const { return item().end; }
  // The current element with its prefix, as received.
  ByteView rawElement() const;

  // Items of the current list, each checked against the list's end; 0 for a
  // blob or no data.
  size_t listLen() const;
  // Moves into the current list's payload; false (nothing moved) for a blob or
  // a bad header.
  bool enterList();
  // Moves past the current element; without data it is a defect.
  void skipElem();
  void positionAfter(const RlpItem& item) { position_ = item.end; }

  Bytes toBytes() const;
  std::string toString() const;
  // An unsigned integer of at most sizeof(T) payload bytes (leading zeros are
  // accepted).
  template <std::unsigned_integral T>
  T toInt() const {
    return static_cast<T>(readInt(sizeof(T)));
  }

  // Converts the current element and moves past it: Bytes, std::string, an
  // unsigned integer, or a std::vector of those.
  template <class T>
  T read();

 private:
  uint64_t readInt(size_t width) const;
  RlpItem blobItem() const;

  Bytes bytes_;
  size_t position_ = 0;
};

inline Rlp rlpFromBytes(ByteView data) {
  return Rlp(data);
}

template <class T>
T Rlp::read() {
  if constexpr (std::is_same_v<T, Bytes>) {
    T v = toBytes();
    skipElem();
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    T v = toString();
    skipElem();
    return v;
  } else if constexpr (std::is_unsigned_v<T>) {
    T v = toInt<T>();
    skipElem();
    return v;
  } else {
    using E = typename T::value_type;
    if (!isList()) throw RlpTypeMismatch("expected list");
    RlpItem list = item();
    T out;
    out.reserve(listLen());
    position_ = list.first;
    while (position_ < list.end) out.push_back(read<E>());
    position_ = list.end;
    return out;
  }
}

}  // namespace ravo
