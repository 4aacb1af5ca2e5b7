// What every protobuf codec of the node shares on top of `ProtoBuffer`: the
// error record its decoders return (`ProtobufError`), the writing rule of its
// encoders (`write3`: an optional value only when set, every other value
// always; `finish3`: an empty message stays empty), and `scanFields` and
// `forEachField`, the one pass over a message with which a decoder checks the
// framing once and picks up the fields it wants.
//
// `scanFields` answers exactly what one `getField` per wanted field would, in
// the same order of errors: any malformed key, varint or length anywhere in the
// message is the error of the first lookup, whichever fields it holds; of a field
// given more than once the last occurrence wins; occurrences with another wire
// type are skipped. A value is never copied or allocated by the scan: slots
// point into the caller's bytes, which must outlive them.
//
// Plain functions and values; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/quillspire/properties.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo {

enum class ProtobufErrorKind : uint8_t { DecodeFailure, MissingRequiredField, InvalidLengthField };
RAVO_ENUM_NAMES(ProtobufErrorKind, DecodeFailure, MissingRequiredField, InvalidLengthField)

// `error` is meaningful for `DecodeFailure`, `field` for the two other kinds.
struct ProtobufError {
  ProtobufErrorKind kind = ProtobufErrorKind::DecodeFailure;
  ProtoError error = ProtoError::VarintDecode;
  std::string field;
  friend bool operator==(const ProtobufError&, const ProtobufError&) = default;
};

template <class T>
using ProtobufResult = Result<T, ProtobufError>;

// `RequiredFieldMissing` becomes `MissingRequiredField` "unknown"; every other
// code a `DecodeFailure` carrying it.
ProtobufError toProtobufError(ProtoError code);
ProtobufError missingRequiredField(std::string_view field);
ProtobufError invalidLengthField(std::string_view field);

// "MissingRequiredField <field>", "InvalidLengthField <field>", or the reader
// code's name ("VarintDecode").
std::string toString(const ProtobufError& e);
// Log forms: the text form in double quotes; in JSON {"kind":…, "field"|"error":…},
// with "$type" first when the writer annotates types.
void logText(OutputStream& out, const ProtobufError& e, LogTextMode mode);
void logJson(LogJsonWriter& w, const ProtobufError& e);

// ---- writing ----

void write3(ProtoBuffer& pb, uint64_t field, uint32_t value);
void write3(ProtoBuffer& pb, uint64_t field, bool value);
void write3(ProtoBuffer& pb, uint64_t field, int64_t value);  // zigzag
void write3(ProtoBuffer& pb, uint64_t field, std::string_view value);
inline void write3(ProtoBuffer& pb, uint64_t field, const char* value) {
  write3(pb, field, std::string_view(value));
}
void write3(ProtoBuffer& pb, uint64_t field, ByteView value);
void write3(ProtoBuffer& pb, uint64_t field, const ProtoBuffer& nested);
void write3(ProtoBuffer& pb, uint64_t field, const std::array<uint8_t, 32>& value);
void write3(ProtoBuffer& pb, uint64_t field, const std::array<uint8_t, 128>& value);
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<ProtoBuffer>& nested);
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<std::string>& value);
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<uint64_t>& value);
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<int64_t>& value);  // zigzag
void write3(ProtoBuffer& pb, uint64_t field, const std::optional<std::array<uint8_t, 32>>& value);
// Plain ints would pick an overload by accident: say which width is meant.
void write3(ProtoBuffer& pb, uint64_t field, int value) = delete;
void write3(ProtoBuffer& pb, uint64_t field, uint64_t value) = delete;

// `finish` for a message with at least one byte; an empty one only has its
// position reset.
void finish3(ProtoBuffer& pb);

// The key and the length of a length-delimited field whose `length` bytes
// the writer then writes itself (`writeRaw`): a field made of parts, written
// where it goes instead of built apart and copied in.
void writeLengthOf(ProtoBuffer& pb, uint64_t field, size_t length);
// `bytes` as they are, at the writer's position.
void writeRaw(ProtoBuffer& pb, ByteView bytes);

// ---- frames built in place ----
// A length-prefixed frame whose payload may be large (a store page) is built
// in one buffer, reserved at once at `capacity` (at least the whole frame,
// so that it is never moved as it grows): its payload is written after
// `headroom` bytes kept at the front, room for the length prefix (10 bytes)
// and for what goes right before the payload once its length is known
// (`head`). The payload is then held once while it is framed, not once
// encoded and once more with its prefix in front.
ProtoBuffer framedBuffer(size_t headroom, size_t capacity);
// The frame of `pb` (made by `framedBuffer` with `headroom`, which `head`
// and the prefix fit): the varint length of `head` and the payload, `head`,
// then the payload, moved to the front of `pb`'s own buffer.
Bytes takeFrame(ProtoBuffer&& pb, size_t headroom, ByteView head = {});

// ---- reading ----

// One wanted field of a `scanFields` pass. Set `number` and `wire` (`Varint` or
// `Length`; `narrow32` for a varint read as unsigned 32-bit); the scan fills the
// rest.
struct FieldSlot {
  static FieldSlot ofLength(uint64_t number) { return FieldSlot{number, ProtoFieldKind::Length}; }
  static FieldSlot ofVarint(uint64_t number, bool narrow32 = false) {
    return FieldSlot{number, ProtoFieldKind::Varint, narrow32};
  }

  uint64_t number = 0;
  ProtoFieldKind wire = ProtoFieldKind::Length;
  bool narrow32 = false;

  bool found = false;
  ByteView bytes{};         // Length: the last occurrence's value
  uint64_t varint = 0;      // Varint: the last occurrence's value
  bool overflow32 = false;  // narrow32: some occurrence does not fit in 32 bits
};

// Walks the whole message once. On a framing error the slots are unspecified.
ProtoResult<void> scanFields(ByteView message, std::span<FieldSlot> slots);

// The pass itself, for decoders that dispatch on the key: hands every varint
// and length-delimited occurrence to `each(key, varint, bytes)` in message
// order (`varint` set for wire type 0, `bytes` for wire type 2), and skips
// fixed-width values. Compare keys with `fieldKey`. `each` runs before the rest
// of the message is checked, so what it makes stands only once the pass
// succeeds; a decoder that keeps the last occurrence of a field and ignores
// other keys reads a message exactly as `scanFields` does.
template <class Each>
ProtoResult<void> forEachField(ByteView message, Each&& each);

constexpr uint64_t fieldKey(uint64_t number, ProtoFieldKind wire) {
  return number << 3 | static_cast<uint64_t>(wire);
}

// ---- implementation ----

namespace protobuf_detail {
bool readLongVarint(ByteView data, size_t& pos, uint64_t& value);
// Keys and most lengths fit one byte.
inline bool readVarint(ByteView data, size_t& pos, uint64_t& value) {
  if (pos < data.size() && data[pos] < 0x80) {
    value = data[pos++];
    return true;
  }
  return readLongVarint(data, pos, value);
}
}  // namespace protobuf_detail

template <class Each>
ProtoResult<void> forEachField(ByteView data, Each&& each) {
  using protobuf_detail::readVarint;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = 0;
    if (!readVarint(data, pos, key)) return err(ProtoError::VarintDecode);
    switch (static_cast<ProtoFieldKind>(key & 7)) {
      case ProtoFieldKind::Varint: {
        uint64_t v = 0;
        if (!readVarint(data, pos, v)) return err(ProtoError::VarintDecode);
        each(key, v, ByteView{});
        break;
      }
      case ProtoFieldKind::Length: {
        uint64_t n = 0;
        if (!readVarint(data, pos, n)) return err(ProtoError::VarintDecode);
        if (data.size() - pos < n) return err(ProtoError::MessageIncomplete);
        each(key, uint64_t{0}, data.subspan(pos, static_cast<size_t>(n)));
        pos += static_cast<size_t>(n);
        break;
      }
      case ProtoFieldKind::Fixed64:
      case ProtoFieldKind::Fixed32: {
        size_t n = (key & 7) == static_cast<uint64_t>(ProtoFieldKind::Fixed64) ? 8 : 4;
        if (data.size() - pos < n) return err(ProtoError::VarintDecode);
        pos += n;
        break;
      }
      default:
        return err(ProtoError::BadWireType);
    }
  }
  return ok();
}

}  // namespace ravo
