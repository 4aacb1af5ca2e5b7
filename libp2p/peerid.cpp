/*
 * Makes peer identifiers from keys, bytes and base58 text, and reads keys and text back out of
 * them. The routes converge: a private key goes through its public key, text through the binary
 * form, and the static functions only add an error text to the free ones. Comparison, logging and
 * the protobuf field all work on the stored multihash bytes.
 */
#include "libp2p/peerid.h"

#include "libp2p/multibase.h"
#include "libp2p/multihash.h"

namespace ravo {

Result<PeerId, std::string> PeerId::init(const PublicKey& key) {
  auto enc = getBytes(key);
  if (enc.isErr()) return err(std::string("peerid: failed to get bytes from given key"));
  return ok(fromKeyEncoding(enc.value()));
}

PeerId PeerId::fromKeyEncoding(ByteView encoding) {
  // The limit is inclusive: a 36-byte encoding is embedded whole, one of 43 bytes becomes a
  // 32-byte digest. Moving the limit would give existing keys different identifiers.
  auto mh =
      MultiHash::digest(encoding.size() <= MaxInlineKeyLength ? "identity" : "sha2-256", encoding);
  RAVO_ASSERT(mh.isOk(), "identity and sha2-256 multihashes are always supported");
  return PeerId{std::move(mh.value().data.buffer)};
}

Result<PeerId, std::string> PeerId::init(const PrivateKey& key) {
  auto pub = getPublicKey(key);
  if (pub.isErr()) return err(std::string("invalid private key"));
  return init(pub.value());
}

Result<PeerId, std::string> PeerId::init(ByteView bytes) {
  PeerId pid;
  // The namespace is spelled out because inside a member function a plain `init` finds the static
  // members, which hide the free functions.
  if (!ravo::init(pid, bytes)) return err(std::string("peerid: incorrect PeerId binary form"));
  return ok(std::move(pid));
}

Result<PeerId, std::string> PeerId::init(std::string_view text) {
  PeerId pid;
  if (!ravo::init(pid, text)) return err(std::string("peerid: incorrect PeerId string"));
  return ok(std::move(pid));
}

bool init(PeerId& pid, ByteView bytes) {
  if (!MultiHash::validate(bytes)) return false;
  pid.data.assign(bytes.begin(), bytes.end());
  return true;
}

bool init(PeerId& pid, std::string_view text) {
  Bytes bytes;
  try {
    bytes = Base58::decode(text);
  } catch (const Base58Error&) {
    return false;
  }
  return init(pid, bytes);
}

bool validate(const PeerId& pid) {
  return !pid.data.empty() && MultiHash::validate(pid.data);
}

namespace {
bool identityDigest(const PeerId& pid, MultiHash& mh) {
  return MultiHash::decode(pid.data, mh).isOk() && mh.mcodec == codec("identity");
}
}  // namespace

// Looks at the hash kind alone and does not parse the key, so `extractPublicKey` can still return
// false where this is true.
bool hasPublicKey(const PeerId& pid) {
  MultiHash mh;
  return identityDigest(pid, mh);
}

bool extractPublicKey(const PeerId& pid, PublicKey& key) {
  MultiHash mh;
  return identityDigest(pid, mh) && init(key, mh.digestBytes());
}

bool match(const PeerId& pid, const PublicKey& key) {
  // Derives the identifier again instead of extracting the key, which also works for hashed
  // identifiers.
  auto other = PeerId::init(key);
  return other.isOk() && other.value() == pid;
}

int cmp(const PeerId& a, const PeerId& b) {
  size_t n = std::min(a.data.size(), b.data.size());
  // The bytes are widened to int so that the difference keeps its sign: 0x01 against 0xff gives
  // -254.
  for (size_t i = 0; i < n; ++i)
    if (a.data[i] != b.data[i]) return int{a.data[i]} - int{b.data[i]};
  return static_cast<int>(a.data.size()) - static_cast<int>(b.data.size());
}

std::string toString(const PeerId& pid) {
  return Base58::encode(pid.data);
}

std::string shortLog(const PeerId& pid) {
  std::string s = toString(pid);
  if (s.size() <= 10) return s;
  // 3 characters, the star and 6 more make 10, so the short form is never longer than the text it
  // replaces.
  return s.substr(0, 3) + "*" + s.substr(s.size() - 6);
}

void write(ProtoBuffer& pb, uint64_t field, const PeerId& pid) {
  write(pb, field, ByteView(pid.data));
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, PeerId& pid) {
  Bytes bytes;
  auto r = getField(pb, field, bytes);
  // An absent field or a read error is passed on as it is, with `pid` unchanged.
  if (r.isErr() || !r.value()) return r;
  if (!init(pid, bytes)) return err(ProtoError::IncorrectBlob);
  return ok(true);
}

}  // namespace ravo
