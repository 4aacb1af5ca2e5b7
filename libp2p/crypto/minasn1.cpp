/*
 * Writes and parses the DER values that key encodings are built from. On the writing side each
 * encoder ends in emit, which returns the full size even when the destination is too short;
 * Asn1Buffer calls an encoder once with an empty span for the size, grows its storage, then calls
 * it again to write. Nested values are built inside out, as finished composites written into their
 * parent. On the reading side a field is an offset and length into one shared copy of the input,
 * and a reader over that field is confined to its range.
 */
#include "libp2p/crypto/minasn1.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ravo {

namespace {

// The largest int64_t, so an accepted length can be stored in a field's signed length without
// changing sign.
constexpr uint64_t kMaxLength = (uint64_t{1} << 63) - 1;

// Writes `parts` one after another when they all fit; returns their total size.
size_t emit(std::span<uint8_t> dst, std::initializer_list<ByteView> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (dst.size() >= n) {
    size_t at = 0;
    for (auto p : parts) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!p.empty()) std::memcpy(dst.data() + at, p.data(), p.size());
      at += p.size();
    }
  }
  return n;
}

// One leading byte plus at most eight length bytes. The view points into this object, so the
// object must outlive its use.
struct LengthBytes {
  std::array<uint8_t, 9> data;
  size_t len;
  ByteView view() const { return {data.data(), len}; }
};

LengthBytes lengthBytes(uint64_t length) {
  LengthBytes out{};
  if (length < 0x80) {
    out.data[0] = static_cast<uint8_t>(length);
    out.len = 1;
    return out;
  }
  // Long form: the first byte is 0x80 plus the count of big-endian length bytes. For 300 (0x012C)
  // k is 2 and the result is 82 01 2C.
  size_t k = 0;
  for (uint64_t v = length; v != 0; v >>= 8) ++k;
  out.data[0] = static_cast<uint8_t>(0x80 + k);
  for (size_t i = 0; i < k; ++i) out.data[k - i] = static_cast<uint8_t>(length >> (8 * i));
  out.len = k + 1;
  return out;
}

// identifier, length, content
size_t encodeTlv(std::span<uint8_t> dst, uint8_t id, ByteView content) {
  auto len = lengthBytes(content.size());
  return emit(dst, {ByteView(&id, 1), len.view(), content});
}

}  // namespace

// SEQUENCE and the context wrapper include the constructed bit 0x20. The encoders below spell out
// their identifier bytes themselves, so the two must agree.
uint8_t code(Asn1Tag tag) {
  switch (tag) {
    case Asn1Tag::NoSupport:
      return 0x00;
    case Asn1Tag::Boolean:
      return 0x01;
    case Asn1Tag::Integer:
      return 0x02;
    case Asn1Tag::BitString:
      return 0x03;
    case Asn1Tag::OctetString:
      return 0x04;
    case Asn1Tag::Null:
      return 0x05;
    case Asn1Tag::Oid:
      return 0x06;
    case Asn1Tag::Sequence:
      return 0x30;
    case Asn1Tag::Context:
      return 0xA0;
  }
  return 0x00;
}

size_t asn1EncodeLength(std::span<uint8_t> dst, uint64_t length) {
  return emit(dst, {lengthBytes(length).view()});
}

size_t asn1EncodeInteger(std::span<uint8_t> dst, ByteView value) {
  // Leading zeros are dropped but the last byte is kept, so an all-zero value still encodes as 02
  // 01 00.
  size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  static constexpr uint8_t zero = 0;
  ByteView kept = value.empty() ? ByteView(&zero, 1) : value.subspan(skip);
  // A set top bit would make the INTEGER negative, so a zero byte goes in front: 00 80 is cut to
  // 80 and written as 02 02 00 80.
  bool pad = (kept[0] & 0x80) != 0;
  auto len = lengthBytes(kept.size() + (pad ? 1 : 0));
  static constexpr uint8_t id = 0x02;
  return emit(dst, {ByteView(&id, 1), len.view(), ByteView(&zero, pad ? 1 : 0), kept});
}

size_t asn1EncodeInteger(std::span<uint8_t> dst, uint64_t value) {
  std::array<uint8_t, 8> be;
  // The fixed eight big-endian bytes are trimmed by the other overload: 256 becomes 02 02 01 00.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return asn1EncodeInteger(dst, be);
}

size_t asn1EncodeOctetString(std::span<uint8_t> dst, ByteView value) {
  return encodeTlv(dst, 0x04, value);
}

size_t asn1EncodeBitString(std::span<uint8_t> dst, ByteView value, int unusedBits) {
  RAVO_ASSERT(unusedBits >= 0 && unusedBits <= 7, "unused bits must be 0 to 7");
  // The content starts with the unused-bits byte, hence one more than the value's size, even for
  // an empty value.
  auto len = lengthBytes(value.size() + 1);
  size_t n = 1 + len.len + 1 + value.size();
  if (dst.size() >= n) {
    uint8_t head[2] = {0x03, static_cast<uint8_t>(unusedBits)};
    emit(dst, {ByteView(head, 1), len.view(), ByteView(head + 1, 1), value});
    // Clears the bits in the copy, not in the caller's value, and only once it has been written.
    // With 3 unused bits the mask is 0xF8.
    if (!value.empty()) dst[n - 1] &= static_cast<uint8_t>(0xFF << unusedBits);
  }
  return n;
}

size_t asn1EncodeOid(std::span<uint8_t> dst, ByteView oid) {
  return encodeTlv(dst, 0x06, oid);
}

size_t asn1EncodeNull(std::span<uint8_t> dst) {
  static constexpr uint8_t null[] = {0x05, 0x00};
  return emit(dst, {null});
}

size_t asn1EncodeSequence(std::span<uint8_t> dst, ByteView content) {
  return encodeTlv(dst, 0x30, content);
}

size_t asn1EncodeContextTag(std::span<uint8_t> dst, ByteView content, int number) {
  return encodeTlv(dst, static_cast<uint8_t>(0xA0 | (number & 0x0F)), content);
}

// ---- fields ----

ByteView Asn1Field::content() const {
  // A default-constructed field has no buffer and reads as empty.
  if (!buffer) return {};
  return ByteView(*buffer).subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

Asn1Buffer Asn1Field::getBuffer() const {
  Asn1Buffer b;
  // Shares the input rather than copying it, so the result is for reading only: a write through it
  // would resize and overwrite bytes that the field and other readers still use. Offsets stay
  // positions in the whole input at any nesting depth.
  b.data_ = std::const_pointer_cast<Bytes>(buffer);
  b.offset = offset;
  b.length = length;
  b.end_ = offset + length;
  return b;
}

bool operator==(const Asn1Field& field, ByteView bytes) {
  if (!field.buffer || field.buffer->empty()) return bytes.empty();
  auto c = field.content();
  return c.size() == bytes.size() && std::equal(c.begin(), c.end(), bytes.begin());
}

// ---- buffers ----

Asn1Buffer Asn1Buffer::init(ByteView input) {
  Asn1Buffer b;
  // The copy lets readers and fields outlive the caller's bytes.
  b.data_ = std::make_shared<Bytes>(input.begin(), input.end());
  return b;
}

const Bytes& Asn1Buffer::buffer() const {
  // Static, because a reference is returned and a buffer with nothing written has no storage of
  // its own.
  static const Bytes empty;
  return data_ ? *data_ : empty;
}

int64_t Asn1Buffer::len() const {
  // While writing, offset sits at the end and this gives 0; only finish makes it the size of the
  // encoding.
  return static_cast<int64_t>(buffer().size()) - offset;
}

int64_t Asn1Buffer::end() const {
  return end_ >= 0 ? end_ : static_cast<int64_t>(buffer().size());
}

// Grows the storage by exactly the n bytes the encoder asked for, so its second call has room to
// write. Write everything before calling finish: once offset is back at 0, the resize here would
// discard the earlier encodings.
template <class Encode>
void Asn1Buffer::append(size_t n, Encode&& encode) {
  if (!data_) data_ = std::make_shared<Bytes>();
  auto at = static_cast<size_t>(offset);
  data_->resize(at + n);
  // The span is taken after the resize, which may move the storage.
  encode(std::span<uint8_t>(data_->data() + at, n));
  offset += static_cast<int64_t>(n);
}

void Asn1Buffer::write(Asn1Tag tag, ByteView value, int unusedBits) {
  auto encode = [&](std::span<uint8_t> dst) -> size_t {
    switch (tag) {
      case Asn1Tag::Integer:
        return asn1EncodeInteger(dst, value);
      case Asn1Tag::OctetString:
        return asn1EncodeOctetString(dst, value);
      case Asn1Tag::BitString:
        return asn1EncodeBitString(dst, value, unusedBits);
      case Asn1Tag::Oid:
        return asn1EncodeOid(dst, value);
      default:
        raiseAssert("Tag " + toString(tag) + " cannot be written with a value");
    }
  };
  // The sizing call comes first, so an unsupported tag is caught before the buffer changes.
  append(encode({}), encode);
}

void Asn1Buffer::write(Asn1Tag tag) {
  switch (tag) {
    case Asn1Tag::Null:
      append(asn1EncodeNull({}), [](auto dst) { asn1EncodeNull(dst); });
      return;
    case Asn1Tag::Integer:
      write(tag, ByteView());
      return;
    case Asn1Tag::BitString:
    case Asn1Tag::OctetString:
      write(tag, ByteView());
      return;
    default:
      raiseAssert("Tag " + toString(tag) + " has no empty value");
  }
}

void Asn1Buffer::write(uint64_t value) {
  append(asn1EncodeInteger({}, value), [&](auto dst) { asn1EncodeInteger(dst, value); });
}

void Asn1Buffer::write(const Asn1Composite& composite) {
  // A length of 0 means that finish was not called or that nothing was written, so an empty
  // composite is refused too.
  RAVO_ASSERT(composite.len() > 0, "Composite value not finished");
  ByteView content = composite.buffer();
  auto encode = [&](std::span<uint8_t> dst) -> size_t {
    switch (composite.tag) {
      case Asn1Tag::Sequence:
        return asn1EncodeSequence(dst, content);
      case Asn1Tag::BitString:
        return asn1EncodeBitString(dst, content);
      case Asn1Tag::Context:
        return asn1EncodeContextTag(dst, content, composite.idx);
      default:
        raiseAssert("Composite of tag " + toString(composite.tag));
    }
  };
  append(encode({}), encode);
}

// ---- reading ----

Result<uint8_t, Asn1Error> Asn1Buffer::getTag() {
  if (offset >= end()) return err(Asn1Error::Truncated);
  return ok(buffer()[static_cast<size_t>(offset++)]);
}

Result<uint64_t, Asn1Error> Asn1Buffer::getLength() {
  const Bytes& b = buffer();
  if (offset >= end()) return err(Asn1Error::Truncated);
  // The offset moves only on success. This checks that the length bytes themselves are present;
  // whether the content fits is left to read.
  uint8_t first = b[static_cast<size_t>(offset)];
  if (first < 0x80) {
    ++offset;
    return ok(uint64_t{first});
  }
  // 0x80 announces content closed by an end marker, which DER forbids.
  if (first == 0x80) return err(Asn1Error::IndefiniteLength);
  if (first == 0xFF) return err(Asn1Error::Malformed);
  int64_t k = first & 0x7F;
  if (k > 8) return err(Asn1Error::LengthOverflow);
  // Counts the bytes left after the first one, so the loop below cannot pass the end of a confined
  // reader.
  if (end() - offset - 1 < k) return err(Asn1Error::Truncated);
  uint64_t length = 0;
  for (int64_t i = 1; i <= k; ++i) length = (length << 8) | b[static_cast<size_t>(offset + i)];
  if (length > kMaxLength) return err(Asn1Error::LengthOverflow);
  offset += k + 1;
  return ok(length);
}

Result<Asn1Field, Asn1Error> Asn1Buffer::read() {
  auto id = getTag();
  if (id.isErr()) return err(id.error());
  auto klass = static_cast<Asn1Class>(id.value() >> 6);
  // Keeps the constructed bit along with the tag number, which is why a SEQUENCE is matched as
  // 0x30 below.
  uint8_t number = id.value() & 0x3F;
  int index = 0;
  bool wrapped = false;
  uint64_t wrapperLength = 0;
  // The wrapper is consumed here and the value inside it is what gets returned. For A0 03 02 01 05
  // the result is an INTEGER with index 0x20.
  if (klass == Asn1Class::ContextSpecific) {
    auto l = getLength();
    if (l.isErr()) return err(l.error());
    wrapperLength = l.value();
    wrapped = true;
    index = number;
    auto inner = getTag();
    if (inner.isErr()) return err(inner.error());
    auto innerClass = static_cast<Asn1Class>(inner.value() >> 6);
    if (innerClass == Asn1Class::ContextSpecific) return err(Asn1Error::Malformed);
    if (innerClass != Asn1Class::Universal) return err(Asn1Error::Unsupported);
    number = inner.value() & 0x3F;
  } else if (klass != Asn1Class::Universal) {
    return err(Asn1Error::Unsupported);
  }

  auto l = getLength();
  if (l.isErr()) return err(l.error());
  uint64_t n = l.value();
  // The wrapper also holds the inner identifier and length, so it must be longer than the inner
  // content.
  if (wrapped && n >= wrapperLength) return err(Asn1Error::Malformed);

  const Bytes& b = buffer();
  const int64_t left = end() - offset;
  // Compared with what is left, not added to offset, so a huge claimed length cannot overflow.
  auto fits = [&] { return n <= static_cast<uint64_t>(left); };
  Asn1Field f;
  f.index = index;
  f.buffer = data_;
  f.offset = offset;
  f.length = static_cast<int64_t>(n);
  const uint8_t* c = b.data() + offset;

  switch (number) {
    case 0x01:
      f.kind = Asn1Tag::Boolean;
      if (n != 1) return err(Asn1Error::Malformed);
      if (!fits()) return err(Asn1Error::Truncated);
      // DER allows only these two bytes for a BOOLEAN.
      if (c[0] != 0x00 && c[0] != 0xFF) return err(Asn1Error::Malformed);
      f.vbool = c[0] == 0xFF;
      break;
    case 0x02: {
      f.kind = Asn1Tag::Integer;
      if (n == 0) return err(Asn1Error::Malformed);
      if (!fits()) return err(Asn1Error::Truncated);
      size_t zeros = 0;
      while (zeros < n && c[zeros] == 0) ++zeros;
      // One leading zero is accepted as a sign byte; two are rejected.
      if (zeros >= 2) return err(Asn1Error::Malformed);
      if (zeros == 0) {
        if (n <= 8) {
          // Without a leading zero the value is sign-extended, so a single FF gives a vint with
          // all 64 bits set.
          uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
          for (size_t i = 0; i < n; ++i) v = (v << 8) | c[i];
          f.vint = v;
        }
      } else if (n > 1) {
        // Drops the sign byte from the content, so callers see only the magnitude: 02 02 00 80
        // gives the single byte 80 and vint 128. A lone zero byte is kept as the content of zero.
        f.offset += 1;
        f.length -= 1;
        if (n <= 9)
          for (size_t i = 1; i < n; ++i) f.vint = (f.vint << 8) | c[i];
      }
      break;
    }
    case 0x03:
      f.kind = Asn1Tag::BitString;
      if (n == 0) return err(Asn1Error::Malformed);
      // Only the unused-bits byte is present: the string is empty and has no bits to leave unused.
      if (n == 1) {
        if (left < 1) return err(Asn1Error::Truncated);
        if (c[0] != 0) return err(Asn1Error::Malformed);
      } else {
        if (!fits()) return err(Asn1Error::Truncated);
        int u = c[0];
        // The unused low bits must be zero; with u = 3 the mask is 7.
        if (u > 7 || (c[n - 1] & ((1 << u) - 1)) != 0) return err(Asn1Error::Malformed);
        f.ubits = u;
      }
      f.offset += 1;
      f.length -= 1;
      break;
    case 0x04:
    case 0x06:
    case 0x30:
      f.kind = number == 0x04   ? Asn1Tag::OctetString
               : number == 0x06 ? Asn1Tag::Oid
                                : Asn1Tag::Sequence;
      if (!fits()) return err(Asn1Error::Truncated);
      break;
    case 0x05:
      f.kind = Asn1Tag::Null;
      if (n != 0) return err(Asn1Error::Malformed);
      break;
    default:
      return err(Asn1Error::Unsupported);
  }
  // Moves past the content. Failures return before this point, often with the identifier and
  // length already consumed, so a reader should not be reused after an error.
  offset += static_cast<int64_t>(n);
  return ok(std::move(f));
}

Result<Asn1Field, Asn1Error> Asn1Buffer::read(Asn1Tag kind) {
  auto f = read();
  // The value has been consumed by now, so a mismatch cannot be retried with another kind.
  if (f.isOk() && f.value().kind != kind) return err(Asn1Error::Malformed);
  return f;
}

}  // namespace ravo
