// How values become RLP, once for every writer. `append(writer, value)` is one
// encoding routine per value type, a template over the writer, so the direct
// writer (`RlpWriter`), the length tracker and the two second passes (the
// two-pass and the hashing writer) are all driven by the same code and cannot
// disagree:
//
//   unsigned integers (not bool)       writeInt, without leading zeros
//   UInt256                            the same rule on 256 bits
//   Bytes, byte arrays, ByteView       writeBlob
//   std::string, std::string_view      writeBlob of the text's bytes
//   std::vector<T> of other T          a list of the items (`appendImpl`)
//   records with a RAVO_FIELDS table   a list of the fields in declaration
//                                      order (`appendRecordType` wrapped)
//
// `encode` and `rlpHash` run both passes over a value: the tracker, then the
// two-pass or the hashing writer. Hash32 and EthAddress are written by
// eth/common/base_rlp.
//
// Templates over values and writers; nothing here holds state.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "discovery/eth/common/hashes.h"
#include "discovery/eth/rlp/hash_writer.h"
#include "discovery/eth/rlp/length_writer.h"
#include "discovery/eth/rlp/two_pass_writer.h"
#include "foundation/bytes.h"
#include "foundation/fields.h"
#include "foundation/uint256.h"

namespace ravo {

template <class T>
concept RlpUnsigned = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <class W, RlpUnsigned T>
void append(W& w, T x) {
  w.writeInt(x);
}
template <class W>
void append(W& w, ByteView bytes) {
  w.writeBlob(bytes);
}
template <class W>
void append(W& w, const Bytes& bytes) {
  w.writeBlob(ByteView(bytes));
}
template <class W, size_t N>
void append(W& w, const std::array<uint8_t, N>& bytes) {
  w.writeBlob(ByteView(bytes));
}
template <class W>
void append(W& w, std::string_view text) {
  w.writeBlob(byteView(text));
}
template <class W>
void append(W& w, const std::string& text) {
  w.writeBlob(byteView(text));
}

// Above 128 as a blob of the big-endian bytes without leading zeros; up to 128
// through writeInt. Both routes give the integer rule's bytes.
template <class W>
void append(W& w, const UInt256& x) {
  if (x <= u256(128)) return w.writeInt(x.words[0]);
  std::array<uint8_t, 32> be;
  for (size_t i = 0; i < 32; ++i)
    be[31 - i] = static_cast<uint8_t>(x.words[i / 8] >> (8 * (i % 8)));
  size_t n = significantBytesBE(be);
  w.writeBlob(ByteView(be).last(n));
}

template <class W, class T>
void appendImpl(W& w, const std::vector<T>& items);
template <class W, HasFields T>
void appendRecordType(W& w, const T& record, bool wrap);

template <class W, class T>
requires(!std::same_as<T, uint8_t>) void append(W& w, const std::vector<T>& items) {
  appendImpl(w, items);
}
template <class W, HasFields T>
void append(W& w, const T& record) {
  appendRecordType(w, record, true);
}

// A list of the items; records among them each become a list of their fields.
template <class W, class T>
void appendImpl(W& w, const std::vector<T>& items) {
  w.startList(items.size());
  for (const auto& item : items) append(w, item);
}

// The record's fields in declaration order, inside a list of their own when
// `wrap` is set, otherwise into the list that is already open.
template <class W, HasFields T>
void appendRecordType(W& w, const T& record, bool wrap) {
  if (wrap) w.startList(fieldCount<T>);
  forEachField(record, [&w](std::string_view, const auto& field) { append(w, field); });
}

// Runs `writeAll(writer)` as both passes: over the tracker, then over the
// second pass it measured for; `writeAll` must make the same calls both times.
template <class SecondPass, class F>
auto runTwoPasses(F&& writeAll) {
  RlpLengthTracker tracker;
  writeAll(tracker);
  SecondPass w(std::move(tracker));
  writeAll(w);
  return w.finish();
}
// The encoding that `writeAll` writes.
template <class F>
Bytes encodeWith(F&& writeAll) {
  return runTwoPasses<RlpTwoPassWriter>(writeAll);
}
// Keccak-256 of what `encodeWith` would give, without building it.
template <class F>
Hash32 hashWith(F&& writeAll) {
  return runTwoPasses<RlpHashWriter>(writeAll);
}

template <class T>
Bytes encode(const T& value) {
  return encodeWith([&value](auto& w) { append(w, value); });
}
template <class T>
Hash32 rlpHash(const T& value) {
  return hashWith([&value](auto& w) { append(w, value); });
}

}  // namespace ravo
