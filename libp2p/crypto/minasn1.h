// A small DER reader and writer, just enough for the key encodings of RSA and
// ECDSA keys: X.509 SubjectPublicKeyInfo, PKCS #1 RSAPrivateKey and the SEC 1
// ECPrivateKey. It reads seven universal kinds and one level of explicit
// context-specific wrapping, and it is lenient where key decoding can afford it
// (non-minimal long lengths, a redundant leading zero in an INTEGER).
//
// Plain values; nothing is shared between threads. Reading never raises: every
// malformed, truncated or unsupported input gives an `Asn1Error`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

enum class Asn1Tag : uint8_t {
  NoSupport,
  Boolean,
  Integer,
  BitString,
  OctetString,
  Null,
  Oid,
  Sequence,
  Context,
};
RAVO_ENUM_NAMES(Asn1Tag, NoSupport, Boolean, Integer, BitString, OctetString, Null, Oid, Sequence,
                Context)

// The DER identifier byte a tag is written with (a context wrapper adds its number).
uint8_t code(Asn1Tag tag);

enum class Asn1Class : uint8_t { Universal, Application, ContextSpecific, Private };
RAVO_ENUM_NAMES(Asn1Class, Universal, Application, ContextSpecific, Private)

enum class Asn1Error : uint8_t {
  LengthOverflow,
  Truncated,
  IndefiniteLength,
  Malformed,
  Unsupported
};
RAVO_ENUM_NAMES(Asn1Error, LengthOverflow, Truncated, IndefiniteLength, Malformed, Unsupported)

// Content bytes of the object identifiers the key encodings use.
inline constexpr uint8_t Asn1OidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                   0x0D, 0x01, 0x01, 0x01};
inline constexpr uint8_t Asn1OidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline constexpr uint8_t Asn1OidSecp256r1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr uint8_t Asn1OidSecp384r1[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
inline constexpr uint8_t Asn1OidSecp521r1[] = {0x2B, 0x81, 0x04, 0x00, 0x23};

// ---- encoders ----
// Each returns the size of the encoding and writes it at the start of `dst` only
// when `dst` is long enough; so a caller asks with an empty span first.

size_t asn1EncodeLength(std::span<uint8_t> dst, uint64_t length);
// The INTEGER of a non-negative big-endian value (empty input encodes zero).
size_t asn1EncodeInteger(std::span<uint8_t> dst, ByteView value);
size_t asn1EncodeInteger(std::span<uint8_t> dst, uint64_t value);
size_t asn1EncodeOctetString(std::span<uint8_t> dst, ByteView value);
// `unusedBits` (0 to 7) low bits of the last byte are written as zero.
size_t asn1EncodeBitString(std::span<uint8_t> dst, ByteView value, int unusedBits = 0);
size_t asn1EncodeOid(std::span<uint8_t> dst, ByteView oid);
size_t asn1EncodeNull(std::span<uint8_t> dst);
size_t asn1EncodeSequence(std::span<uint8_t> dst, ByteView content);
// The explicit wrapper [number]; only the low four bits of the number are used.
size_t asn1EncodeContextTag(std::span<uint8_t> dst, ByteView content, int number);

class Asn1Buffer;

// One value found by `Asn1Buffer::read`. Its content is `length` bytes at
// `offset` of the input it was read from, which it shares.
struct Asn1Field {
  Asn1Class klass = Asn1Class::Universal;
  // 0 for a value read directly; for one read through a context wrapper the
  // wrapper's identifier byte without its class bits (0x20 + n for [n]).
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<const Bytes> buffer;
  Asn1Tag kind = Asn1Tag::NoSupport;
  bool vbool = false;  // Boolean
  uint64_t vint = 0;   // Integer: the value when it fits in 64 bits, else 0
  int ubits = 0;       // BitString: unused bits in the last content byte

  ByteView content() const;
  int64_t len() const { return length; }
  // A reader over the field's content: the elements of a SEQUENCE, the DER inside
  // a BIT STRING, ...
  Asn1Buffer getBuffer() const;
};

// Equal when the field's content is exactly `bytes` (how OIDs are compared).
bool operator==(const Asn1Field& field, ByteView bytes);

// A DER buffer, written or read.
//
// Writing appends encodings at `offset` (the count written so far); `finish` sets
// `offset` back to 0, and `len` is then the whole encoding. Reading takes values
// from `offset` on; a reader made by `Asn1Field::getBuffer` never reads past the
// end of that field, whatever follows it in the input.
class Asn1Buffer {
 public:
  Asn1Buffer() = default;
  // A reader over a copy of the bytes.
  static Asn1Buffer init(ByteView input);

  const Bytes& buffer() const;
  int64_t offset = 0;
  // The content length a view made by `getBuffer` stands for; 0 otherwise.
  int64_t length = 0;

  // ---- writing ----
  // One primitive value; the tag must be Integer, OctetString, BitString or Oid.
  void write(Asn1Tag tag, ByteView value, int unusedBits = 0);
  // The empty value of Null, Integer (zero), BitString or OctetString.
  void write(Asn1Tag tag);
  void write(uint64_t value);
  // A finished composite, wrapped as its tag says.
  void write(const class Asn1Composite& composite);
  void finish() { offset = 0; }
  int64_t len() const;

  // ---- reading ----
  Result<Asn1Field, Asn1Error> read();
  // The next value, which must be of `kind` (`Malformed` otherwise).
  Result<Asn1Field, Asn1Error> read(Asn1Tag kind);

 private:
  friend struct Asn1Field;
  template <class Encode>
  void append(size_t n, Encode&& encode);
  Result<uint64_t, Asn1Error> getLength();
  Result<uint8_t, Asn1Error> getTag();
  int64_t end() const;

  std::shared_ptr<Bytes> data_;
  // Reading stops here; -1 means the end of the input.
  int64_t end_ = -1;
};

// A constructed value being built: a SEQUENCE, a BIT STRING holding DER, or an
// explicit context wrapper numbered `idx`.
class Asn1Composite : public Asn1Buffer {
 public:
  explicit Asn1Composite(Asn1Tag tag) : tag(tag) {}
  explicit Asn1Composite(int number) : tag(Asn1Tag::Context), idx(number) {}
  Asn1Tag tag;
  int idx = 0;
};

}  // namespace ravo
