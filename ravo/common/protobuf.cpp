/*
 * Turns reader codes into error records and their log forms, encodes fields, frames payloads in
 * place and scans messages. Each `write3` overload picks the wire form for its type and hands the
 * value to `write`, while the raw writers append to the same buffer and keep `offset` at its end.
 * A frame starts in `framedBuffer` and ends in `takeFrame`, which must get the same headroom. For
 * reading, `scanFields` runs on `forEachField`, whose varints longer than one byte are decoded by
 * `readLongVarint`.
 */
#include "ravo/common/protobuf.h"

#include <algorithm>

#include "foundation/errors.h"
#include "libp2p/varint.h"

namespace ravo {

ProtobufError toProtobufError(ProtoError code) {
  if (code == ProtoError::RequiredFieldMissing) return missingRequiredField("unknown");
  return ProtobufError{ProtobufErrorKind::DecodeFailure, code, {}};
}

ProtobufError missingRequiredField(std::string_view field) {
  // `error` keeps its default here, so two records for the same field compare equal.
  return ProtobufError{ProtobufErrorKind::MissingRequiredField, ProtoError::VarintDecode,
                       std::string(field)};
}

ProtobufError invalidLengthField(std::string_view field) {
  return ProtobufError{ProtobufErrorKind::InvalidLengthField, ProtoError::VarintDecode,
                       std::string(field)};
}

std::string toString(const ProtobufError& e) {
  switch (e.kind) {
    case ProtobufErrorKind::DecodeFailure:
      return std::string(enumName(e.error));
    case ProtobufErrorKind::MissingRequiredField:
      return "MissingRequiredField " + e.field;
    case ProtobufErrorKind::InvalidLengthField:
      break;
  }
  return "InvalidLengthField " + e.field;
}

void logText(OutputStream& out, const ProtobufError& e, LogTextMode) {
  out.write('"');
  writeTextForm(out, toString(e));
  out.write('"');
}

void logJson(LogJsonWriter& w, const ProtobufError& e) {
  w.beginObject();
  if (w.typeAnnotations()) w.writeMember("$type", std::string_view("ProtobufError"));
  w.writeMember("kind", e.kind);
  if (e.kind == ProtobufErrorKind::DecodeFailure)
    w.writeMember("error", e.error);
  else
    w.writeMember("field", e.field);
  w.endObject();
}

void write3(ProtoBuffer& pb, uint64_t field, uint32_t value) {
  write(pb, field, value);
}
void write3(ProtoBuffer& pb, uint64_t field, bool value) {
  // False is written too, as varint 0, so a reader can tell it from an absent field.
  write(pb, field, static_cast<uint64_t>(value ? 1 : 0));
}
void write3(ProtoBuffer& pb, uint64_t field, int64_t value) {
  // Zigzag keeps small negatives short: -1 is sent as 1 and 1 as 2, where a plain varint of -1
  // takes ten bytes.
  write(pb, field, Zigzag{value});
}
void write3(ProtoBuffer& pb, uint64_t field, std::string_view value) {
  write(pb, field, value);
}
void write3(ProtoBuffer& pb, uint64_t field, ByteView value) {
  write(pb, field, value);
}
void write3(ProtoBuffer& pb, uint64_t field, const ProtoBuffer& nested) {
  write(pb, field, nested);
}
void write3(ProtoBuffer& pb, uint64_t field, const std::array<uint8_t, 32>& value) {
  write(pb, field, ByteView(value));
}
void write3(ProtoBuffer& pb, uint64_t field, const std::array<uint8_t, 128>& value) {
  write(pb, field, ByteView(value));
}
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<ProtoBuffer>& nested) {
  // An unset message writes nothing, while a set but empty one still reaches `write`.
  if (nested) write(pb, field, *nested);
}
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<std::string>& value) {
  if (value) write(pb, field, std::string_view(*value));
}
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<uint64_t>& value) {
  if (value) write(pb, field, *value);
}
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<int64_t>& value) {
  if (value) write(pb, field, Zigzag{*value});
}
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<std::array<uint8_t, 32>>& value) {
  if (value) write(pb, field, ByteView(*value));
}

void finish3(ProtoBuffer& pb) {
  if (pb.buffer.empty())
    pb.offset = 0;
  else
    finish(pb);
}

void writeLengthOf(ProtoBuffer& pb, uint64_t field, size_t length) {
  // Wire type 2 sits in the low three bits of the key: field 2 with 300 bytes gives key 18 (0x12),
  // then the length as AC 02.
  for (const uint64_t v : {(field << 3) | 2, static_cast<uint64_t>(length)}) {
    const auto varint = Leb128<uint64_t>::toBytes(v);
    writeRaw(pb, ByteView(varint.data.data(), varint.len));
  }
}

void writeRaw(ProtoBuffer& pb, ByteView bytes) {
  pb.buffer.insert(pb.buffer.end(), bytes.begin(), bytes.end());
  pb.offset = static_cast<int64_t>(pb.buffer.size());
}

ProtoBuffer framedBuffer(size_t headroom, size_t capacity) {
  ProtoBuffer pb = initProtoBuffer();
  // Taking the larger value keeps the resize below within the reservation even when `capacity` is
  // smaller than `headroom`.
  pb.buffer.reserve(std::max(capacity, headroom));
  pb.buffer.resize(headroom);
  pb.offset = static_cast<int64_t>(headroom);
  return pb;
}

Bytes takeFrame(ProtoBuffer&& pb, size_t headroom, ByteView head) {
  Bytes frame = std::move(pb.buffer);
  // The prefix counts head and payload, not itself. With a headroom of 20, a 5-byte head and a
  // 300-byte payload, the buffer holds 320 bytes, the prefix encodes 305 in 2 bytes, `start` is 13
  // and the frame ends up 307 bytes long.
  const auto prefix = Leb128<uint64_t>::toBytes(frame.size() - headroom + head.size());
  // Must come before `start` is computed: the subtraction is unsigned and would wrap if head and
  // prefix did not fit.
  RAVO_ASSERT(prefix.len + head.size() <= headroom, "a frame's head past its headroom");
  const size_t start = headroom - head.size() - prefix.len;
  std::copy_n(prefix.data.begin(), prefix.len, frame.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy(head.begin(), head.end(),
            frame.begin() + static_cast<std::ptrdiff_t>(headroom - head.size()));
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(start));
  return frame;
}

namespace protobuf_detail {

// The reader's rules, as `ProtoBuffer`'s lookups apply them to every key and
// every value they step over: at most ten bytes, nothing beyond 64 bits, and
// only the minimal form (no trailing zero byte). It runs for every timestamp and
// every length past 127 of a store page, so it decodes in place rather than
// through the general varint reader.
bool readLongVarint(ByteView data, size_t& pos, uint64_t& value) {
  const uint8_t* p = data.data() + pos;
  // `pos` must not be past the end; at the end `n` is 0 and the result is false. `readVarint`
  // comes here only with no byte left or with a first byte that has its continuation bit set,
  // which the two-byte branch relies on without testing it. On failure `pos` and `value` stay
  // unchanged.
  const size_t n = std::min<size_t>(data.size() - pos, 10);
  // Two bytes: the keys of fields 16 to 2047, lengths below 16 KiB.
  if (n >= 2 && p[1] < 0x80) {
    if (p[1] == 0) return false;
    // AC 02 gives 44 + (2 << 7) = 300.
    value = (p[0] & 0x7fu) | static_cast<uint64_t>(p[1]) << 7;
    pos += 2;
    return true;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = p[i];
    v |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // The tenth byte holds bit 63 alone; a last byte of zero is overlong.
      if ((i == 9 && b > 1) || (b == 0 && i > 0)) return false;
      value = v;
      pos += i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace protobuf_detail

// Slots are not reset first, so `found` and `overflow32` from an earlier pass would remain; hand
// in fresh ones.
ProtoResult<void> scanFields(ByteView data, std::span<FieldSlot> slots) {
  return forEachField(data, [&](uint64_t key, uint64_t varint, ByteView bytes) {
    const uint64_t number = key >> 3;
    const auto wire = static_cast<ProtoFieldKind>(key & 7);
    for (auto& s : slots) {
      if (s.number != number || s.wire != wire) continue;
      s.found = true;
      if (wire == ProtoFieldKind::Length) {
        s.bytes = bytes;
      } else {
        s.varint = varint;
        // The flag survives a later occurrence that fits: 2^32 followed by 5 leaves `varint` at 5
        // and `overflow32` true.
        if (s.narrow32 && varint > 0xffff'ffffu) s.overflow32 = true;
      }
      // Ends the search for this occurrence only, so of two slots with the same number and wire
      // type the second is never filled.
      return;
    }
  });
}

}  // namespace ravo
