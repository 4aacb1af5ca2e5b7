/*
 * Builds and parses protobuf messages in a byte buffer without a schema. On the writing side, each
 * field's exact size is computed first, `grow` makes room once, and `putVarint` and a copy fill
 * it; `finish` comes last, because it moves `offset` from the write position to where reading
 * starts. On the reading side, the `get...Field` queries run a `Cursor` over the message through
 * `scan` and leave the buffer's own `offset` alone. The step functions `getHeader`, `getValue` and
 * `skipValue` use the same cursor readers but store the position back, so they must alternate
 * header, then value or skip.
 */
#include "libp2p/protobuf/minprotobuf.h"

#include <cstring>

#include "foundation/errors.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

// One bit per accepted wire type: 0, 1, 2 and 5. The group types 3 and 4 and the undefined 6 and 7
// have no bit, so `readHeader` rejects them.
constexpr uint8_t kSupportedWireTypes = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 5);

// A read position over a message that nobody else changes meanwhile; the
// queries scan through one of these instead of copying the message.
struct Cursor {
  ByteView data;
  // At most `data.size()`: the constructor clamps the start and each reader checks before
  // advancing, so `rest` and `left` cannot underflow.
  size_t pos;

  Cursor(ByteView d, int64_t offset)
      : data(d), pos(offset < 0 ? 0 : std::min(static_cast<size_t>(offset), d.size())) {}
  ByteView rest() const { return data.subspan(pos); }
  size_t left() const { return data.size() - pos; }
};

// Moves the position only on success, by the number of bytes the varint took.
ProtoResult<void> readVarint(Cursor& c, uint64_t& value) {
  int len = 0;
  if (getUVarint(VarintKind::PB, c.rest(), len, value).isErr())
    return err(ProtoError::VarintDecode);
  c.pos += len;
  return ok();
}

// Splits the key into wire type (low three bits) and field number: key 0x12 is 18, so wire 18 & 7
// = 2 and field 18 >> 3 = 2. The position moves only after the wire type is accepted, so a failed
// header leaves it at the key. The field number is not checked here.
ProtoResult<void> readHeader(Cursor& c, ProtoHeader& header) {
  uint64_t key = 0;
  int len = 0;
  if (getUVarint(VarintKind::PB, c.rest(), len, key).isErr()) return err(ProtoError::VarintDecode);
  uint8_t wire = key & 7;
  if (!(kSupportedWireTypes & (1 << wire))) return err(ProtoError::BadWireType);
  c.pos += len;
  header = {static_cast<ProtoFieldKind>(wire), key >> 3};
  return ok();
}

// A length-delimited value; a truncated one leaves the position after its prefix.
ProtoResult<void> readLength(Cursor& c, ByteView& value) {
  uint64_t n = 0;
  if (auto r = readVarint(c, n); r.isErr()) return r;
  // Compared with the bytes left, not as `pos + n`, which could wrap for a huge announced length.
  if (c.left() < n) return err(ProtoError::MessageIncomplete);
  value = c.data.subspan(c.pos, n);
  c.pos += n;
  return ok();
}

ProtoResult<void> skip(Cursor& c, const ProtoHeader& header) {
  switch (header.wire) {
    case ProtoFieldKind::Varint: {
      uint64_t v;
      return readVarint(c, v);
    }
    case ProtoFieldKind::Fixed64:
    case ProtoFieldKind::Fixed32: {
      size_t n = header.wire == ProtoFieldKind::Fixed64 ? 8 : 4;
      // A fixed value cut short is reported as `VarintDecode`, while a length-delimited one cut
      // short is `MessageIncomplete`.
      if (c.left() < n) return err(ProtoError::VarintDecode);
      c.pos += n;
      return ok();
    }
    case ProtoFieldKind::Length: {
      ByteView v;
      return readLength(c, v);
    }
    default:
      // `readHeader` lets no such type through, but `skipValue` gets its header from the caller
      // and can end here.
      return err(ProtoError::BadWireType);
  }
}

// The `readValue` overloads let `getNumberField` and `getNumberValue` pick the decoding by the
// type of their output.
ProtoResult<void> readValue(Cursor& c, uint64_t& out) {
  return readVarint(c, out);
}

ProtoResult<void> readValue(Cursor& c, uint32_t& out) {
  int len = 0;
  if (getUVarint(c.rest(), len, out).isErr()) return err(ProtoError::VarintDecode);
  c.pos += len;
  return ok();
}

ProtoResult<void> readValue(Cursor& c, Zigzag& out) {
  int len = 0;
  if (getSVarint(c.rest(), len, out.value).isErr()) return err(ProtoError::VarintDecode);
  c.pos += len;
  return ok();
}

// Scans the whole message from the reader's position and calls `take` with a
// cursor at the value of every occurrence of `field` with wire type `wire`;
// every other key is skipped.
template <class Take>
ProtoResult<void> scan(ByteView message, int64_t offset, uint64_t field, ProtoFieldKind wire,
                       Take take) {
  checkFieldNumber(field);
  Cursor c(message, offset);
  while (c.left() > 0) {
    ProtoHeader h;
    if (auto r = readHeader(c, h); r.isErr()) return r;
    // `take` must move the cursor past the value just as `skip` does, or the next round would read
    // value bytes as a key. The loop goes on after a match, so malformed bytes behind the wanted
    // field still fail the query.
    auto r = (h.index == field && h.wire == wire) ? take(c) : skip(c, h);
    if (r.isErr()) return r;
  }
  return ok();
}

template <class Take>
ProtoResult<void> scan(const ProtoBuffer& pb, uint64_t field, ProtoFieldKind wire, Take take) {
  return scan(ByteView(pb.buffer), pb.offset, field, wire, take);
}

// The last length-delimited occurrence, where it lies in the message.
ProtoResult<bool> lastLength(ByteView message, int64_t offset, uint64_t field, ByteView& out) {
  bool found = false;
  auto r = scan(message, offset, field, ProtoFieldKind::Length, [&](Cursor& c) {
    found = true;
    // Each occurrence overwrites the view, so the last one stays. After an error `out` may hold an
    // earlier occurrence, which is why callers pass a local.
    return readLength(c, out);
  });
  if (r.isErr()) return err(r.error());
  return ok(found);
}

template <class Out>
ProtoResult<bool> getBytesField(const ProtoBuffer& pb, uint64_t field, Out& out) {
  ByteView last;
  auto r = lastLength(pb.buffer, pb.offset, field, last);
  if (r.isErr()) {
    out.clear();
    return r;
  }
  // Copied once, after the scan, however often the field occurs; an absent field leaves `out` as
  // it was.
  if (r.value()) out.assign(last.begin(), last.end());
  return r;
}

template <class T>
ProtoResult<bool> getNumberField(const ProtoBuffer& pb, uint64_t field, T& out) {
  // Decoded into a local, so `out` changes only when the whole scan succeeded and found the field.
  T last{};
  bool found = false;
  auto r = scan(pb, field, ProtoFieldKind::Varint, [&](Cursor& c) {
    found = true;
    return readValue(c, last);
  });
  if (r.isErr()) return err(r.error());
  if (found) out = last;
  return ok(found);
}

// `take` appends to the same `out` that is emptied here at the start and again on error, so no
// partial list gets out. The result tells whether elements were collected, not whether the field
// occurred: a lone empty packed run gives false.
template <class List, class Take>
ProtoResult<bool> collect(const ProtoBuffer& pb, uint64_t field, ProtoFieldKind wire, List& out,
                          Take take) {
  out.clear();
  auto r = scan(pb, field, wire, take);
  if (r.isErr()) {
    out.clear();
    return err(r.error());
  }
  return ok(!out.empty());
}

template <class Elem>
ProtoResult<bool> getBytesList(const ProtoBuffer& pb, uint64_t field, std::vector<Elem>& out) {
  return collect(pb, field, ProtoFieldKind::Length, out, [&](Cursor& c) {
    ByteView v;
    auto r = readLength(c, v);
    if (r.isOk()) out.emplace_back(v.begin(), v.end());
    return r;
  });
}

// Appends `n` bytes at the writer's position and returns where they start.
uint8_t* grow(ProtoBuffer& pb, size_t n) {
  // Room is added at the end but the bytes go to `offset`, so a writer needs `offset ==
  // buffer.size()`. The writer form of `initProtoBuffer` sets that up and each `grow` keeps it.
  // The resize may reallocate, so pointers from earlier calls are void afterwards.
  pb.buffer.resize(pb.buffer.size() + n);
  uint8_t* p = pb.buffer.data() + pb.offset;
  pb.offset += static_cast<int64_t>(n);
  return p;
}

// Returns the position after the varint, so calls nest: the inner one writes the key, the outer
// one what follows. The caller must have reserved the room.
uint8_t* putVarint(uint8_t* p, uint64_t v) {
  Leb128Buf b = Leb128<uint64_t>::toBytes(v);
  std::memcpy(p, b.data.data(), b.len);
  return p + b.len;
}

// Field 3 with wire `Length` gives (3 << 3) | 2 = 26, the byte 0x1A.
uint64_t key(uint64_t field, ProtoFieldKind wire) {
  return (field << 3) | static_cast<uint64_t>(wire);
}

void writeVarintField(ProtoBuffer& pb, uint64_t field, uint64_t value) {
  checkFieldNumber(field);
  uint64_t k = key(field, ProtoFieldKind::Varint);
  // Field 1 with value 300 takes one key byte and two value bytes: 08 AC 02. A zero is written
  // too, not left out.
  uint8_t* p = grow(pb, vsizeof(k) + vsizeof(value));
  putVarint(putVarint(p, k), value);
}

}  // namespace

void checkFieldNumber(uint64_t field) {
  // The upper bound keeps `field << 3` within 32 bits.
  RAVO_ASSERT(field > 0 && field < (uint64_t{1} << 29) && (field < 19000 || field > 19999),
              "Incorrect or reserved field number");
}

ProtoBuffer initProtoBuffer(uint8_t options) {
  ProtoBuffer pb;
  pb.options = options;
  // Ten bytes hold the longest 64-bit varint. When several flags are set the varint prefix wins,
  // in the same order as in `finish`.
  size_t reserved = (options & WithVarintLength)                            ? 10
                    : (options & (WithUint32BeLength | WithUint32LeLength)) ? 4
                                                                            : 0;
  pb.buffer.resize(reserved);
  pb.offset = static_cast<int64_t>(reserved);
  return pb;
}

ProtoBuffer initProtoBuffer(ByteView data, int64_t offset, uint8_t options) {
  ProtoBuffer pb;
  pb.options = options;
  pb.buffer.assign(data.begin(), data.end());
  // Stored as given; `Cursor` brings it into range when a query or step starts.
  pb.offset = offset;
  return pb;
}

void finish(ProtoBuffer& pb) {
  RAVO_ASSERT(!pb.buffer.empty(), "finish() of an empty protobuf buffer");
  if (pb.options & WithVarintLength) {
    RAVO_ASSERT(pb.buffer.size() >= 10, "finish() of a buffer shorter than its prefix");
    uint64_t n = pb.buffer.size() - 10;
    int s = vsizeof(n);
    // The prefix is right-aligned in its ten bytes, so the payload need not move: for 300 payload
    // bytes it takes two, at indexes 8 and 9, and `offset` becomes 8. The bytes before `offset`
    // are not part of the message.
    putVarint(pb.buffer.data() + 10 - s, n);
    pb.offset = 10 - s;
  } else if (pb.options & (WithUint32BeLength | WithUint32LeLength)) {
    RAVO_ASSERT(pb.buffer.size() >= 4, "finish() of a buffer shorter than its prefix");
    auto n = static_cast<uint32_t>(pb.buffer.size() - 4);
    bool be = pb.options & WithUint32BeLength;
    // A payload of 258 bytes (0x102) gives 00 00 01 02 in big-endian and 02 01 00 00 in
    // little-endian order. `offset` then points behind the prefix, at the payload.
    for (int i = 0; i < 4; ++i) pb.buffer[be ? 3 - i : i] = static_cast<uint8_t>(n >> (8 * i));
    pb.offset = 4;
  } else {
    pb.offset = 0;
  }
}

void write(ProtoBuffer& pb, uint64_t field, ByteView value) {
  checkFieldNumber(field);
  uint64_t k = key(field, ProtoFieldKind::Length);
  uint8_t* p = grow(pb, vsizeof(k) + vsizeof(value.size()) + value.size());
  p = putVarint(putVarint(p, k), value.size());
  // An empty value still leaves a key and a zero length, so the field reads as present. The copy
  // is skipped because an empty view may have a null pointer, which `memcpy` does not allow.
  // `value` must not lie in `pb.buffer`, since `grow` may have moved it.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
}

void write(ProtoBuffer& pb, uint64_t field, std::string_view value) {
  write(pb, field, byteView(value));
}

void write(ProtoBuffer& pb, uint64_t field, const ProtoBuffer& nested) {
  // Takes the whole nested buffer whatever its `offset`, so bytes reserved for a length prefix
  // would become part of the field; build nested messages without flags.
  write(pb, field, ByteView(nested.buffer));
}

void write(ProtoBuffer& pb, uint64_t field, uint64_t value) {
  writeVarintField(pb, field, value);
}

void write(ProtoBuffer& pb, uint64_t field, Zigzag value) {
  // Zigzag keeps small negative numbers short: -1 becomes 1 and 1 becomes 2.
  writeVarintField(pb, field, toUleb(value.value));
}

void writePacked(ProtoBuffer& pb, uint64_t field, const std::vector<uint32_t>& values) {
  checkFieldNumber(field);
  uint64_t total = 0;
  // The byte count precedes the elements and its own size depends on it, so it is summed first.
  // For field 4 and values {1, 300} the total is 1 + 2 = 3, giving 22 03 01 AC 02.
  for (uint32_t v : values) total += vsizeof(v);
  uint64_t k = key(field, ProtoFieldKind::Length);
  uint8_t* p = grow(pb, vsizeof(k) + vsizeof(total) + total);
  p = putVarint(putVarint(p, k), total);
  for (uint32_t v : values) p = putVarint(p, v);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Bytes& out) {
  return getBytesField(pb, field, out);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, std::string& out) {
  return getBytesField(pb, field, out);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, ProtoBuffer& out) {
  Bytes bytes;
  auto r = getBytesField(pb, field, bytes);
  // Replaced only when the field is present; unlike the byte and text outputs, `out` keeps its old
  // content on an error.
  if (r.isOk() && r.value()) out = initProtoBuffer(bytes);
  return r;
}

ProtoResult<bool> getFieldView(ByteView message, uint64_t field, ByteView& out) {
  ByteView last;
  auto r = lastLength(message, 0, field, last);
  // Set only after a full successful scan, so an absent field or an error leaves `out` untouched.
  if (r.isOk() && r.value()) out = last;
  return r;
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, uint64_t& out) {
  return getNumberField(pb, field, out);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, uint32_t& out) {
  return getNumberField(pb, field, out);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Zigzag& out) {
  return getNumberField(pb, field, out);
}

ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field, std::vector<Bytes>& out) {
  return getBytesList(pb, field, out);
}

ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<std::string>& out) {
  return getBytesList(pb, field, out);
}

ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<uint64_t>& out) {
  // Takes unpacked elements only; a packed run has wire type `Length` and is skipped.
  return collect(pb, field, ProtoFieldKind::Varint, out, [&](Cursor& c) {
    uint64_t v = 0;
    auto r = readVarint(c, v);
    if (r.isOk()) out.push_back(v);
    return r;
  });
}

ProtoResult<void> forEachLengthField(const ProtoBuffer& pb,
                                     const std::function<void(uint64_t, ByteView)>& each) {
  Cursor c(pb.buffer, pb.offset);
  while (c.left() > 0) {
    ProtoHeader h;
    if (auto r = readHeader(c, h); r.isErr()) return r;
    if (h.wire != ProtoFieldKind::Length) {
      if (auto r = skip(c, h); r.isErr()) return r;
      continue;
    }
    ByteView v;
    if (auto r = readLength(c, v); r.isErr()) return r;
    // The view points into `pb.buffer`, so `each` must not change that buffer. Field numbers come
    // as the message has them, 0 and reserved ones included.
    each(h.index, v);
  }
  return ok();
}

ProtoResult<bool> getPackedRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                         std::vector<uint64_t>& out) {
  return collect(pb, field, ProtoFieldKind::Length, out, [&](Cursor& c) -> ProtoResult<void> {
    ByteView run;
    if (auto r = readLength(c, run); r.isErr()) return r;
    // A cursor of its own confines decoding to this run: a varint cut off at the run's end is an
    // error and cannot continue into the next field. Several runs of the field are joined in
    // order.
    Cursor inner(run, 0);
    while (inner.left() > 0) {
      uint64_t v = 0;
      if (auto r = readVarint(inner, v); r.isErr()) return r;
      out.push_back(v);
    }
    return ok();
  });
}

ProtoResult<void> getHeader(ProtoBuffer& pb, ProtoHeader& header) {
  Cursor c(pb.buffer, pb.offset);
  auto r = readHeader(c, header);
  // Stored on failure too, but `readHeader` has then not moved, so `offset` still points at the
  // key.
  pb.offset = static_cast<int64_t>(c.pos);
  return r;
}

namespace {

template <class Read>
ProtoResult<void> stepValue(ProtoBuffer& pb, const ProtoHeader& header, ProtoFieldKind wire,
                            Read read) {
  // The wire type comes from the message, so the caller must check `header.wire` before choosing a
  // `getValue` overload.
  RAVO_ASSERT(header.wire == wire, "getValue() with a header of another wire type");
  Cursor c(pb.buffer, pb.offset);
  auto r = read(c);
  // Also stored after an error: a truncated length-delimited value leaves `offset` behind its
  // length prefix.
  pb.offset = static_cast<int64_t>(c.pos);
  return r;
}

template <class Out>
ProtoResult<void> getBytesValue(ProtoBuffer& pb, const ProtoHeader& header, Out& out) {
  // Emptied first, so a failed read leaves nothing of the earlier content.
  out.clear();
  return stepValue(pb, header, ProtoFieldKind::Length, [&](Cursor& c) {
    ByteView v;
    auto r = readLength(c, v);
    if (r.isOk()) out.assign(v.begin(), v.end());
    return r;
  });
}

// Decodes straight into `out`, without the local that `getNumberField` uses, so do not rely on its
// value after an error.
template <class T>
ProtoResult<void> getNumberValue(ProtoBuffer& pb, const ProtoHeader& header, T& out) {
  return stepValue(pb, header, ProtoFieldKind::Varint,
                   [&](Cursor& c) { return readValue(c, out); });
}

}  // namespace

ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, Bytes& out) {
  return getBytesValue(pb, header, out);
}
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, std::string& out) {
  return getBytesValue(pb, header, out);
}
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, uint64_t& out) {
  return getNumberValue(pb, header, out);
}
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, uint32_t& out) {
  return getNumberValue(pb, header, out);
}
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, Zigzag& out) {
  return getNumberValue(pb, header, out);
}

ProtoResult<void> skipValue(ProtoBuffer& pb, const ProtoHeader& header) {
  Cursor c(pb.buffer, pb.offset);
  auto r = skip(c, header);
  pb.offset = static_cast<int64_t>(c.pos);
  return r;
}

}  // namespace ravo
