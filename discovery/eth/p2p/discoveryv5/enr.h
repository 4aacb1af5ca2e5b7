// Node records (EIP-778, identity scheme "v4"): a small signed, versioned set of
// key/value pairs in which a node announces its identity key and addresses. This
// module builds and signs the node's own record and parses and verifies records
// received from others; the node's own keys ("ravo2", "rs", "rsv",
// "multiaddrs") reach it only as extra pairs.
//
// Wire form: the RLP list [signature, seq, k1, v1, k2, v2, …] of at most 300
// bytes, the signature being the 64-byte compact secp256k1 signature over the
// Keccak-256 of [seq, k1, v1, …]. A built record keeps its pairs sorted by key
// (bytes compared unsigned, shorter first), with no key twice; a parsed one
// keeps the order received, and its signature is checked over the elements
// exactly as received.
//
// The text form is "enr:" followed by the encoding in base64url without
// padding. `update` re-signs the node's own record when its addresses or
// fields change: it raises the sequence number on every success and leaves the
// record untouched on every error.
//
// Records are values, equal when their encodings are; build and parse failures
// are error texts, never raised, and a failed parse fills nothing. Passing a
// predefined key as an extra pair, or as a key to drop, is a defect
// ("Predefined key in custom pairs").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "discovery/eth/common/keys.h"
#include "dravent/transports/common.h"
#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo {

inline constexpr size_t maxEnrSize = 300;

enum class FieldKind : uint8_t { kString, kNum, kBytes, kList };

// One record value; `kind` selects the member in use.
struct Field {
  FieldKind kind = FieldKind::kBytes;
  std::string str;   // kString
  uint64_t num = 0;  // kNum
  Bytes bytes;       // kBytes; kList: the list's complete encoding

  static Field ofString(std::string s) { return {FieldKind::kString, std::move(s), 0, {}}; }
  static Field ofNum(uint64_t n) { return {FieldKind::kNum, {}, n, {}}; }
  static Field ofBytes(Bytes b) { return {FieldKind::kBytes, {}, 0, std::move(b)}; }
  static Field ofList(Bytes encoded) { return {FieldKind::kList, {}, 0, std::move(encoded)}; }
  const Bytes& listRaw() const { return bytes; }

  friend bool operator==(const Field&, const Field&) = default;
};

struct FieldPair {
  std::string key;
  Field value;
  friend bool operator==(const FieldPair&, const FieldPair&) = default;
};

inline constexpr std::string_view PreDefinedKeys[] = {"id",  "secp256k1", "ip",  "ip6",
                                                      "tcp", "tcp6",      "udp", "udp6"};

template <class T>
using EnrResult = Result<T, std::string>;

struct Record {
  uint64_t seqNum = 0;
  std::vector<FieldPair> pairs;
  Bytes raw;
  EthPublicKey publicKey;

  // "ip"/"ip6", "tcp" and "udp" (also without an address, and for IPv6 too), the
  // extra pairs, "id" = "v4" and the compressed "secp256k1" key, signed;
  // "Record exceeds maximum size" past 300 bytes.
  static EnrResult<Record> init(uint64_t seqNum, const EthPrivateKey& key,
                                std::optional<IpAddress> ip = std::nullopt,
                                std::optional<uint16_t> tcpPort = std::nullopt,
                                std::optional<uint16_t> udpPort = std::nullopt,
                                const std::vector<FieldPair>& extraFields = {});

  // Decodes and verifies. The first failing check gives the text: "Record
  // exceeds maximum size", "Record does not contain valid RLP list", "Invalid RLP
  // list", "Wrong RLP list length", "Duplicate key in ENR", "No id k:v pair in
  // the ENR", "Unknown Identity Scheme", "No secp256k1 k:v pair in the ENR", the
  // key and signature parsers' texts, "Signature verfication failed".
  static EnrResult<Record> fromBytes(ByteView bytes);
  // Base64url without padding, then `fromBytes`; "Base64 decoding error" when
  // the text does not decode.
  static EnrResult<Record> fromBase64(std::string_view text);
  // "enr:" exactly (nothing is trimmed), else "Invalid URI prefix"; then
  // `fromBase64`.
  static EnrResult<Record> fromURI(std::string_view text);

  // The first pair with the key, read as T: std::string (a kString), Bytes (a
  // kBytes, or a kList's encoding), std::array<uint8_t, N> (a kBytes of exactly N
  // bytes), an unsigned integer (a kNum). "Key not found in ENR", "Wrong field
  // kind", "Invalid rlp type for seq[byte]", "Invalid byte blob length".
  template <class T>
  EnrResult<T> get(std::string_view key) const;
  // `get`, with every error an absent value.
  template <class T>
  std::optional<T> tryGet(std::string_view key) const {
    auto r = get<T>(key);
    if (r.isErr()) return std::nullopt;
    return std::move(r.value());
  }
  // The "secp256k1" key when it is a byte field that parses.
  std::optional<EthPublicKey> getPublicKey() const;

  const FieldPair* find(std::string_view key) const;

  friend bool operator==(const Record& a, const Record& b) { return a.raw == b.raw; }
};

// The forms that fill `record` and say whether the input was a valid record;
// on false the record is left as it was.
bool fromBytes(Record& record, ByteView bytes);
bool fromBase64(Record& record, std::string_view text);
bool fromURI(Record& record, std::string_view text);

// Base64url of `raw`, without padding.
std::string toBase64(const Record& record);
// "enr:" and `toBase64`.
std::string toURI(const Record& record);

// Re-signs the record with the next sequence number after inserting what is
// given (absent address and ports change nothing) and removing the pairs of
// `dropKeys` (keys it lacks are ignored), in one signature: a field replaced by
// one of another key never shows both, nor neither. "Public key does not
// correspond with given private key", "Maximum sequence number reached",
// "Record exceeds maximum size"; the record is unchanged on error and keeps its
// `publicKey` on success.
EnrResult<void> update(Record& record, const EthPrivateKey& key,
                       std::optional<IpAddress> ip = std::nullopt,
                       std::optional<uint16_t> tcpPort = std::nullopt,
                       std::optional<uint16_t> udpPort = std::nullopt,
                       const std::vector<FieldPair>& extraFields = {},
                       const std::vector<std::string>& dropKeys = {});

// For logs. A field: a text in double quotes, a number in decimal, bytes as
// "0x" and upper-case hexadecimal, a list as "(Raw RLP list) 0x" and its
// encoding. A record: "(" seq, then ", key: value" per pair in order, then ")",
// with "ip" and "ip6" as addresses, or "(Invalid) " and the field when they
// have another length.
std::string toString(const Field& field);
std::string toString(const Record& record);

EnrResult<Record> makeEnrAux(uint64_t seqNum, std::string_view scheme, const EthPrivateKey& key,
                             std::vector<FieldPair> pairs);
// The signed encoding of seq and pairs as given (in their order).
EnrResult<Bytes> makeEnrRaw(uint64_t seqNum, const EthPrivateKey& key,
                            const std::vector<FieldPair>& pairs);

// The elements after the signature, through any RLP writer: seq, then each
// pair's key (a blob of its text) and value (a text as a blob, a number, bytes,
// or a list's encoding as it is). Signing hashes them inside a list of their
// own; the record writes the signature before them in its list.
template <class W>
void appendContent(W& w, uint64_t seqNum, const std::vector<FieldPair>& pairs) {
  w.writeInt(seqNum);
  for (const auto& p : pairs) {
    w.writeBlob(std::string_view(p.key));
    const Field& f = p.value;
    switch (f.kind) {
      case FieldKind::kString:
        w.writeBlob(std::string_view(f.str));
        break;
      case FieldKind::kNum:
        w.writeInt(f.num);
        break;
      case FieldKind::kBytes:
        w.writeBlob(ByteView(f.bytes));
        break;
      case FieldKind::kList:
        w.appendRawBytes(f.bytes);
        break;
    }
  }
}

// Replaces the pair with the same key, or inserts in key order.
void insert(std::vector<FieldPair>& pairs, FieldPair pair);
void insert(std::vector<FieldPair>& pairs, const std::vector<FieldPair>& more);
// Inserts what is given; absent arguments change nothing.
void insertAddress(std::vector<FieldPair>& pairs, std::optional<IpAddress> ip,
                   std::optional<uint16_t> tcpPort, std::optional<uint16_t> udpPort);
bool hasPredefinedKey(const std::vector<FieldPair>& pairs);

// The standard keys of a record as optional values.
struct PredefinedFields {
  std::string id;
  std::optional<std::array<uint8_t, 33>> secp256k1;
  std::optional<std::array<uint8_t, 4>> ip;
  std::optional<std::array<uint8_t, 16>> ip6;
  std::optional<uint16_t> tcp, udp, tcp6, udp6;
};
// A record without "id" is a defect: parsed and built records always have it.
PredefinedFields fromRecord(const Record& record);

template <class T>
EnrResult<T> Record::get(std::string_view key) const {
  const FieldPair* p = find(key);
  if (p == nullptr) return err(std::string("Key not found in ENR"));
  const Field& f = p->value;
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.kind != FieldKind::kString) return err(std::string("Wrong field kind"));
    return ok(f.str);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (f.kind != FieldKind::kBytes && f.kind != FieldKind::kList)
      return err(std::string("Invalid rlp type for seq[byte]"));
    return ok(f.bytes);
  } else if constexpr (std::is_unsigned_v<T>) {
    if (f.kind != FieldKind::kNum) return err(std::string("Wrong field kind"));
    return ok(static_cast<T>(f.num));
  } else {
    static_assert(std::is_same_v<T, std::array<uint8_t, std::tuple_size_v<T>>>,
                  "no record field of this type");
    if (f.kind != FieldKind::kBytes) return err(std::string("Wrong field kind"));
    if (f.bytes.size() != std::tuple_size_v<T>) return err(std::string("Invalid byte blob length"));
    T out;
    std::copy(f.bytes.begin(), f.bytes.end(), out.begin());
    return ok(out);
  }
}

}  // namespace ravo
