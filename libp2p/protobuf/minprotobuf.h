// `ProtoBuffer`: the one protobuf writer and reader of the peer-to-peer stack.
//
// There is no schema: an encoder appends fields in the order it chooses, and a
// decoder asks for one field number at a time; each query scans the whole
// message from the reader's position and never changes the reader, so queries
// may come in any order. Malformed input is reported as a `ProtoError` value,
// never raised. Field numbers are constants of the callers, so an invalid one
// (0, 2^29 or more, or 19000..19999) is a defect. Only varint and
// length-delimited values are produced and read; 32- and 64-bit fixed values
// are skipped.
//
// Readers of encoded objects (multiaddresses, peer ids, envelopes) follow the
// pattern of `getField` here: the field's bytes first, then the object's own
// parser, whose failure is `IncorrectBlob`.
//
// Plain value (copying copies the bytes); belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

// The length prefix that `finish` adds; a set of these bits.
enum ProtoFlags : uint8_t {
  WithVarintLength = 1 << 0,
  WithUint32BeLength = 1 << 1,
  WithUint32LeLength = 1 << 2,
};

enum class ProtoFieldKind : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Length = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5
};
RAVO_ENUM_NAMES(ProtoFieldKind, Varint, Fixed64, Length, StartGroup, EndGroup, Fixed32)

enum class ProtoError : uint8_t {
  VarintDecode,
  MessageIncomplete,
  BufferOverflow,
  BadWireType,
  IncorrectBlob,
  RequiredFieldMissing
};
RAVO_ENUM_NAMES(ProtoError, VarintDecode, MessageIncomplete, BufferOverflow, BadWireType,
                IncorrectBlob, RequiredFieldMissing)

template <class T>
using ProtoResult = Result<T, ProtoError>;

struct ProtoHeader {
  ProtoFieldKind wire;
  uint64_t index;
};

// A signed value in the zigzag encoding (protobuf "sint64").
struct Zigzag {
  int64_t value = 0;
  friend bool operator==(Zigzag, Zigzag) = default;
};

struct ProtoBuffer {
  uint8_t options = 0;
  Bytes buffer;
  int64_t offset = 0;
  int64_t length = 0;  // carried along, not interpreted

  // The bytes from the position on.
  ByteView rest() const { return ByteView(buffer).subspan(static_cast<size_t>(offset)); }
};

// A writer: `WithVarintLength` reserves 10 bytes for the prefix, the 32-bit
// prefixes 4, no flag nothing.
ProtoBuffer initProtoBuffer(uint8_t options = 0);
// A reader over a copy of the bytes.
ProtoBuffer initProtoBuffer(ByteView data, int64_t offset = 0, uint8_t options = 0);

// Adds the length prefix of the first flag set. With `WithVarintLength` the
// message is `buffer` from `offset` on; otherwise the whole `buffer`. A buffer
// with no byte at all is a defect: encoders skip `finish` for empty messages.
void finish(ProtoBuffer& pb);

// ---- writing ----

void write(ProtoBuffer& pb, uint64_t field, ByteView value);
void write(ProtoBuffer& pb, uint64_t field, std::string_view value);
inline void write(ProtoBuffer& pb, uint64_t field, const char* value) {
  write(pb, field, std::string_view(value));
}
void write(ProtoBuffer& pb, uint64_t field, const ProtoBuffer& nested);
void write(ProtoBuffer& pb, uint64_t field, uint64_t value);
inline void write(ProtoBuffer& pb, uint64_t field, uint32_t value) {
  write(pb, field, static_cast<uint64_t>(value));
}
void write(ProtoBuffer& pb, uint64_t field, Zigzag value);
// A signed value must say whether it is meant as zigzag: use `Zigzag`.
void write(ProtoBuffer& pb, uint64_t field, int value) = delete;
void write(ProtoBuffer& pb, uint64_t field, int64_t value) = delete;
void writePacked(ProtoBuffer& pb, uint64_t field, const std::vector<uint32_t>& values);

// ---- reading ----
// True when the field is present (the last occurrence wins), false when absent
// (a number output is then untouched). On error byte, text and list outputs are
// emptied. An occurrence with another wire type than the value's is skipped.

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Bytes& out);
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, std::string& out);
// The field's bytes as a new reader.
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, ProtoBuffer& out);
// The field's bytes where they lie in `message`, uncopied, for readers that
// only look at them; `out` lives as long as those bytes do.
ProtoResult<bool> getFieldView(ByteView message, uint64_t field, ByteView& out);
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, uint64_t& out);
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, uint32_t& out);
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Zigzag& out);

// Every occurrence, in order; true when at least one was collected.
ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field, std::vector<Bytes>& out);
ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<std::string>& out);
ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<uint64_t>& out);
// Every length-delimited field of the message in one pass, in order, with its
// number and its bytes where they lie, uncopied: for a reader of many fields
// that keeps only some occurrences, so that the message is walked once and
// what is left costs no copy. Fields of other wire types are skipped. On an
// error, `each` may have seen the fields before it.
ProtoResult<void> forEachLengthField(const ProtoBuffer& pb,
                                     const std::function<void(uint64_t, ByteView)>& each);
// Packed occurrences only (wire `Length`); unpacked elements are skipped, so
// callers that accept both forms try this first and `getRepeatedField` after.
ProtoResult<bool> getPackedRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                         std::vector<uint64_t>& out);

// `getField` with an absent field turned into `RequiredFieldMissing`.
template <class T>
ProtoResult<void> getRequiredField(const ProtoBuffer& pb, uint64_t field, T& out) {
  ProtoResult<bool> r = getField(pb, field, out);
  if (r.isErr()) return err(r.error());
  if (!r.value()) return err(ProtoError::RequiredFieldMissing);
  return ok();
}

// ---- lower-level steps; each advances `pb.offset` past what it read ----

ProtoResult<void> getHeader(ProtoBuffer& pb, ProtoHeader& header);
// The header must carry the value's wire type (a defect otherwise).
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, Bytes& out);
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, std::string& out);
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, uint64_t& out);
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, uint32_t& out);
ProtoResult<void> getValue(ProtoBuffer& pb, const ProtoHeader& header, Zigzag& out);
ProtoResult<void> skipValue(ProtoBuffer& pb, const ProtoHeader& header);

// Stops the program unless the number may name a field.
void checkFieldNumber(uint64_t field);

}  // namespace ravo
