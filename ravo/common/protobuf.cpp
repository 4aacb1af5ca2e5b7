#include "ravo/common/protobuf.h"

#include <limits>

#include "libp2p/varint.h"

namespace ravo {

ProtobufError toProtobufError(ProtoError code) {
  if (code == ProtoError::RequiredFieldMissing) return missingRequiredField("unknown");
  return ProtobufError{ProtobufErrorKind::DecodeFailure, code, {}};
}

ProtobufError missingRequiredField(std::string_view field) {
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
  write(pb, field, static_cast<uint64_t>(value ? 1 : 0));
}
void write3(ProtoBuffer& pb, uint64_t field, int64_t value) {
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

namespace {

// The reader's rules, as `ProtoBuffer`'s lookups apply them to every key and
// every value they step over.
ProtoResult<void> readVarint(ByteView data, size_t& pos, uint64_t& value) {
  int len = 0;
  if (getUVarint(VarintKind::PB, data.subspan(pos), len, value).isErr())
    return err(ProtoError::VarintDecode);
  pos += static_cast<size_t>(len);
  return ok();
}

}  // namespace

ProtoResult<void> scanFields(ByteView data, std::span<FieldSlot> slots) {
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = 0;
    if (auto r = readVarint(data, pos, key); r.isErr()) return r;
    auto wire = static_cast<ProtoFieldKind>(key & 7);
    uint64_t number = key >> 3;
    FieldSlot* slot = nullptr;
    for (auto& s : slots)
      if (s.number == number && s.wire == wire) slot = &s;
    switch (wire) {
      case ProtoFieldKind::Varint: {
        uint64_t v = 0;
        if (auto r = readVarint(data, pos, v); r.isErr()) return r;
        if (slot != nullptr) {
          slot->found = true;
          slot->varint = v;
          if (slot->narrow32 && v > std::numeric_limits<uint32_t>::max()) slot->overflow32 = true;
        }
        break;
      }
      case ProtoFieldKind::Length: {
        uint64_t n = 0;
        if (auto r = readVarint(data, pos, n); r.isErr()) return r;
        if (data.size() - pos < n) return err(ProtoError::MessageIncomplete);
        if (slot != nullptr) {
          slot->found = true;
          slot->bytes = data.subspan(pos, static_cast<size_t>(n));
        }
        pos += static_cast<size_t>(n);
        break;
      }
      case ProtoFieldKind::Fixed64:
      case ProtoFieldKind::Fixed32: {
        size_t n = wire == ProtoFieldKind::Fixed64 ? 8 : 4;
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
