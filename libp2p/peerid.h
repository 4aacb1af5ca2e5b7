// `PeerId`: the name of a peer everywhere in the node (connections, the peer
// store, pub/sub, signed peer records, "p2p" multiaddress components, logs). It
// is the multihash of the peer's public key in its protobuf encoding: the
// encoding itself (identity multihash) when it is at most 42 bytes, as for
// Ed25519 and secp256k1 keys, so the key can be taken back out; its SHA-256
// otherwise (RSA, ECDSA).
//
// A value type: equality, ordering and hashing look at the bytes only. Nothing
// here raises; invalid input gives false or an error text.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo {

// Key encodings up to this length are embedded in the identifier.
inline constexpr size_t MaxInlineKeyLength = 42;

struct PeerId {
  Bytes data;  // a multihash

  // "peerid: failed to get bytes from given key"
  static Result<PeerId, std::string> init(const PublicKey& key);
  // The identifier of a key given in its protobuf encoding.
  static PeerId fromKeyEncoding(ByteView encoding);
  // "invalid private key"
  static Result<PeerId, std::string> init(const PrivateKey& key);
  // "peerid: incorrect PeerId binary form"
  static Result<PeerId, std::string> init(ByteView bytes);
  // Base58 text; "peerid: incorrect PeerId string"
  static Result<PeerId, std::string> init(std::string_view text);
};

// Fill `pid` from the binary or base58 form; false, leaving it untouched, when the
// input is not a valid multihash.
bool init(PeerId& pid, ByteView bytes);
bool init(PeerId& pid, std::string_view text);

// Non-empty and a valid multihash (bytes after the digest are allowed).
bool validate(const PeerId& pid);
// An identity multihash, which embeds the key.
bool hasPublicKey(const PeerId& pid);
// The embedded key; false for hashed identifiers and anything that does not decode.
bool extractPublicKey(const PeerId& pid, PublicKey& key);
// Whether `key` is the key this identifier was made from.
bool match(const PeerId& pid, const PublicKey& key);

// Byte-wise comparison; a prefix orders before the longer identifier.
int cmp(const PeerId& a, const PeerId& b);
inline bool operator==(const PeerId& a, const PeerId& b) {
  return a.data == b.data;
}
inline std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
  return cmp(a, b) <=> 0;
}

// The base58 text.
std::string toString(const PeerId& pid);
// The base58 text, shortened for logs to "abc*uvwxyz" when longer than 10 characters.
std::string shortLog(const PeerId& pid);

void write(ProtoBuffer& pb, uint64_t field, const PeerId& pid);
// An invalid identifier is `IncorrectBlob`.
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, PeerId& pid);

}  // namespace ravo

template <>
struct std::hash<ravo::PeerId> {
  size_t operator()(const ravo::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
  }
};
