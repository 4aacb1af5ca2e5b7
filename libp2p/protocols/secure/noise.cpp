/*
 * Runs the Noise XX handshake over a raw connection, then encrypts and decrypts the traffic that
 * follows. The handshake engine hashes each message into a running state and mixes Diffie-Hellman
 * results into its keys, so both sides must take the same steps in the same order. Signed payloads
 * tie the Noise static key to a peer identity, which is checked before a secured connection is
 * built. That connection takes over the two cipher states, one for each direction, and moves data
 * in length-prefixed frames. Its nonces are counters that are never sent, so frames must be opened
 * in the order they were sealed.
 */
#include "libp2p/protocols/secure/noise.h"

#include <bearssl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dravent/log_forms.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/hkdf.h"
#include "libp2p/crypto/util.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p noise");

namespace noise {

namespace {

constexpr size_t TagSize = ChaChaPolyTagSize;
constexpr size_t KeySize = Curve25519KeySize;

// Tags are compared without an early exit, so the time taken says nothing about
// how much of a forged tag was right.
bool equalTags(const ChaChaPolyTag& a, const uint8_t* b) {
  uint8_t acc = 0;
  for (size_t i = 0; i < TagSize; ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

[[noreturn]] void nonceMax() {
  throw NoiseNonceMaxError("Noise max nonce value reached");
}

}  // namespace

// Raised by the frame reader for a body too short to hold a tag. The type and text match a real
// tag mismatch, so callers handle both alike.
void tagTooShort() {
  throw NoiseDecryptTagError("decryptWithAd failed tag authentication.");
}

bool hasKey(const CipherState& cs) {
  uint8_t acc = 0;
  for (uint8_t b : cs.k) acc |= b;
  return acc != 0;
}

// Lays the counter out as four zero bytes followed by its eight bytes, lowest first: n = 258 gives
// 2 at index 4, 1 at index 5 and zeros elsewhere.
ChaChaPolyNonce nonceBlock(uint64_t n) {
  ChaChaPolyNonce nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

// Seals the concatenation of the parts into out, which must be exactly as long as the parts
// together, and returns the tag for the caller to place. The other sealing functions here all end
// up in this one, so the nonce moves forward in a single place.
ChaChaPolyTag encrypt(CipherState& cs, std::span<uint8_t> out, std::span<const ByteView> parts,
                      ByteView ad) {
  // Once the counter has reached the limit it stays there, so each later call throws here before
  // the key is used again.
  if (cs.n == NonceMax) nonceMax();
  ChaChaPolyTag tag;
  // The qualified name is needed: inside this namespace a plain encrypt would find the overloads
  // that take a CipherState.
  ravo::encrypt(cs.k, nonceBlock(cs.n), tag, out, parts, ad);
  // The counter moves after the nonce has been used. Sealing with NonceMax - 1 also throws,
  // because the step lands on the limit, so the last nonce whose result reaches a caller is
  // NonceMax - 2.
  if (++cs.n == NonceMax) nonceMax();
  return tag;
}

// Encrypts in place: the one part is a view of the output buffer itself.
ChaChaPolyTag encrypt(CipherState& cs, std::span<uint8_t> data, ByteView ad) {
  ByteView whole(data);
  return encrypt(cs, data, std::span<const ByteView>(&whole, 1), ad);
}

Bytes encryptWithAd(CipherState& cs, ByteView ad, ByteView plaintext) {
  Bytes out;
  // Room for the tag is reserved up front, so appending it below needs no second allocation.
  out.reserve(plaintext.size() + TagSize);
  out.assign(plaintext.begin(), plaintext.end());
  ChaChaPolyTag tag = encrypt(cs, out, ad);
  out.insert(out.end(), tag.begin(), tag.end());
  RAVO_TRACE("encryptWithAd", (tag, toHex(tag)), (data, shortLog(ByteView(out))),
             (nonce, cs.n - 1));
  return out;
}

// The closing step shared by whole-buffer and piecewise decryption. The nonce advances only when
// the tags match; on a mismatch it stays where it was and the decrypted text is wiped before the
// throw.
void checkDecrypted(CipherState& cs, const ChaChaPolyTag& computed, const uint8_t* received,
                    std::span<uint8_t> text) {
  RAVO_TRACE("decryptWithAd", (tagIn, shortLog(ByteView(received, TagSize))),
             (tagOut, shortLog(ByteView(computed))), (nonce, cs.n));
  if (!equalTags(computed, received)) {
    // What decrypted is not authentic; it must not linger either.
    if (!text.empty()) burnMem(text.data(), text.size());
    RAVO_DEBUG("decryptWithAd failed", (size, text.size()));
    throw NoiseDecryptTagError("decryptWithAd failed tag authentication.");
  }
  // At the limit the text is given up even though its tag was right, just as the sealing side
  // throws instead of returning its last tag.
  if (++cs.n == NonceMax) {
    if (!text.empty()) burnMem(text.data(), text.size());
    nonceMax();
  }
}

// Decrypts in place and returns the length of the text; the tag bytes stay at the end of the
// buffer for the caller to cut off. With 48 bytes of input the text is the first 32 and the tag
// the last 16.
size_t decrypt(CipherState& cs, std::span<uint8_t> data, ByteView ad) {
  RAVO_ASSERT(data.size() >= TagSize, "data.len >= sizeof(ChaChaPolyTag)");
  if (cs.n == NonceMax) nonceMax();
  const size_t size = data.size() - TagSize;
  ChaChaPolyTag received;
  std::memcpy(received.data(), data.data() + size, TagSize);
  ChaChaPolyTag computed;
  std::span<uint8_t> text = data.first(size);
  // The text is already decrypted in the caller's buffer at this point but not yet authenticated.
  // It must not be used until the check below has returned.
  ravo::decrypt(cs.k, nonceBlock(cs.n), computed, text, ad);
  checkDecrypted(cs, computed, received.data(), text);
  return size;
}

// Starts a decryption whose data comes in pieces. The nonce is used here but not advanced: the
// caller must finish the context and pass its tag to checkDecrypted before the next message
// begins.
void beginDecrypt(CipherState& cs, ChaChaPolyContext& context, ByteView ad) {
  if (cs.n == NonceMax) nonceMax();
  context.begin(cs.k, nonceBlock(cs.n), ad);
}

Bytes decryptWithAd(CipherState& cs, ByteView ad, ByteView data) {
  Bytes out(data.begin(), data.end());
  out.resize(decrypt(cs, out, ad));
  return out;
}

void wipe(CipherState& cs) noexcept {
  burnMem(&cs, sizeof cs);
}

// Protocol names up to the hash length are used as they are rather than hashed. This one fills all
// 32 bytes, so no padding is needed, and the chaining key starts out equal to the hash.
SymmetricState SymmetricState::init() {
  static_assert(ProtocolName.size() == 32, "the name is its own hash");
  SymmetricState ss;
  std::memcpy(ss.h.data(), ProtocolName.data(), ProtocolName.size());
  ss.ck = ss.h;
  return ss;
}

// Replaces h with SHA-256 of the old h followed by the data. Each value therefore depends on
// everything hashed before it, and the order of calls is part of the protocol.
void mixHash(SymmetricState& ss, ByteView data) {
  br_sha256_context ctx;
  br_sha256_init(&ctx);
  br_sha256_update(&ctx, ss.h.data(), ss.h.size());
  br_sha256_update(&ctx, data.data(), data.size());
  br_sha256_out(&ctx, ss.h.data());
  burnMem(&ctx, sizeof ctx);
  RAVO_TRACE("mixHash", (hash, shortLog(ByteView(ss.h))));
}

// Derives two values from the chaining key and the new secret: the first becomes the next chaining
// key, the second the cipher key. The nonce can restart at zero because the key is new.
void mixKey(SymmetricState& ss, const ChaChaPolyKey& ikm) {
  HkdfOutput out[2];
  hkdf(ss.ck, ikm, {}, out);
  ss.ck = out[0];
  ss.cs.k = out[1];
  ss.cs.n = 0;
  burnMem(out, sizeof out);
  RAVO_TRACE("mixKey");
}

// Before a key has been mixed in, the bytes pass through in the clear. Either way the hash takes
// in what goes on the wire, not the plaintext, so the reader can compute the same value.
Bytes encryptAndHash(SymmetricState& ss, ByteView plaintext) {
  Bytes out = hasKey(ss.cs) ? encryptWithAd(ss.cs, ss.h, plaintext)
                            : Bytes(plaintext.begin(), plaintext.end());
  mixHash(ss, out);
  return out;
}

// Mirrors encryptAndHash. The current hash is the associated data, so a difference in anything
// hashed earlier makes the tag fail here.
Bytes decryptAndHash(SymmetricState& ss, ByteView data) {
  Bytes out;
  if (hasKey(ss.cs)) {
    // Even an empty payload carries its tag; anything shorter was cut or forged.
    if (data.size() < TagSize)
      throw NoiseDecryptTagError("decryptWithAd failed tag authentication.");
    out = decryptWithAd(ss.cs, ss.h, data);
  } else {
    out.assign(data.begin(), data.end());
  }
  // Hashes the received bytes, not the decrypted ones, and only after decryption, which needs the
  // hash as it stood before this message.
  mixHash(ss, data);
  return out;
}

// Derives the two transport keys from the final chaining key, each with its own counter from zero.
// The first serves initiator to responder, the second the way back; the choice is made where the
// secured connection is built.
std::pair<CipherState, CipherState> split(const SymmetricState& ss) {
  HkdfOutput out[2];
  hkdf(ss.ck, {}, {}, out);
  std::pair<CipherState, CipherState> r{CipherState{out[0], 0}, CipherState{out[1], 0}};
  burnMem(out, sizeof out);
  return r;
}

KeyPair genKeyPair(HmacDrbgContext& rng) {
  return keyPairOf(Curve25519::random(rng));
}

KeyPair keyPairOf(const Curve25519Key& privateKey) {
  return KeyPair{privateKey, Curve25519::publicKey(privateKey)};
}

Curve25519Key dh(const Curve25519Key& privateKey, const Curve25519Key& publicKey) {
  // The multiplication works in place, so it runs on a copy of the peer's key. A refused key ends
  // the handshake instead of putting a predictable secret into the key schedule.
  Curve25519Key shared = publicKey;
  if (!Curve25519::mul(shared, privateKey))
    throw NoiseHandshakeError("Noise DH, remote key of small order");
  return shared;
}

HandshakeState HandshakeState::init() {
  HandshakeState hs;
  hs.ss = SymmetricState::init();
  return hs;
}

// The cipher states and the static key are plain values that a move merely copies, so the source
// is wiped to leave one live copy.
HandshakeResult::HandshakeResult(HandshakeResult&& o) noexcept
    : cs1(o.cs1), cs2(o.cs2), remoteP2psecret(std::move(o.remoteP2psecret)), rs(o.rs) {
  o.wipeKeys();
}

HandshakeResult& HandshakeResult::operator=(HandshakeResult&& o) noexcept {
  // Without this test a self-assignment would wipe the very keys it should keep.
  if (this != &o) {
    cs1 = o.cs1;
    cs2 = o.cs2;
    rs = o.rs;
    remoteP2psecret = std::move(o.remoteP2psecret);
    o.wipeKeys();
  }
  return *this;
}

HandshakeResult::~HandshakeResult() {
  wipeKeys();
}

void HandshakeResult::wipeKeys() noexcept {
  wipe(cs1);
  wipe(cs2);
  burnMem(rs.data(), rs.size());
}

// ---- the XX engine ----

XXHandshake::XXHandshake(bool initiator, const KeyPair& staticKeys, const KeyPair& ephemeralKeys,
                         ByteView prologue)
    : hs_(HandshakeState::init()), initiator_(initiator) {
  // The prologue is hashed but never sent. If the two sides were given different ones, their
  // hashes differ and the first encrypted part fails its tag.
  mixHash(hs_.ss, prologue);
  hs_.s = staticKeys;
  hs_.e = ephemeralKeys;
}

XXHandshake::~XXHandshake() {
  // The products of the ephemeral key left its context with this thread.
  Curve25519::forget(hs_.e.privateKey);
  burnMem(&hs_, sizeof hs_);
}

void XXHandshake::writeE(Bytes& out) {
  RAVO_TRACE("noise write e");
  mixHash(hs_.ss, hs_.e.publicKey);
  out.insert(out.end(), hs_.e.publicKey.begin(), hs_.e.publicKey.end());
}

void XXHandshake::readE(ByteView message, size_t& at) {
  RAVO_TRACE("noise read e", (size, message.size() - at));
  // The offset never passes the end of the message, because it grows only after a length check
  // like this one, so the subtraction cannot wrap around.
  if (message.size() - at < KeySize) throw NoiseHandshakeError("Noise E, expected more data");
  std::memcpy(hs_.re.data(), message.data() + at, KeySize);
  mixHash(hs_.ss, hs_.re);
  at += KeySize;
}

void XXHandshake::writeS(Bytes& out) {
  RAVO_TRACE("noise write s");
  Bytes part = encryptAndHash(hs_.ss, hs_.s.publicKey);
  out.insert(out.end(), part.begin(), part.end());
}

void XXHandshake::readS(ByteView message, size_t& at) {
  RAVO_TRACE("noise read s", (size, message.size() - at));
  // The length of a static key on the wire depends on whether a cipher key is set: 32 bytes
  // without one, 48 with its tag. In both messages that carry it a DH result has already been
  // mixed in.
  const size_t expected = hasKey(hs_.ss.cs) ? KeySize + TagSize : KeySize;
  if (message.size() - at < expected) throw NoiseHandshakeError("Noise S, expected more data");
  Bytes key = decryptAndHash(hs_.ss, message.subspan(at, expected));
  hs_.rs = intoCurve25519Key(key);
  at += expected;
}

// Turns one DH result into a new cipher key and wipes the shared secret. The two sides reach the
// same value from opposite halves, one private key and the other side's public key.
void XXHandshake::mixDh(const Curve25519Key& privateKey, const Curve25519Key& publicKey) {
  Curve25519Key shared = dh(privateKey, publicKey);
  mixKey(hs_.ss, shared);
  burnMem(shared.data(), shared.size());
}

// Builds this side's next message. The engine counts reads and writes in one step counter, so the
// two sides stay in step by alternating.
Bytes XXHandshake::writeMessage(ByteView payload) {
  RAVO_ASSERT(writing(), "[XXHandshake.writeMessage] not this side's turn");
  // Stays set if anything below throws, since hash and keys may by then have moved past what the
  // peer will see.
  failed_ = true;
  Bytes out;
  // Sized for the longest message, the second: a 32-byte ephemeral key, a 48-byte sealed static
  // key and the payload with its 16-byte tag, 96 bytes plus the payload.
  out.reserve(2 * KeySize + 2 * TagSize + payload.size());
  switch (step_) {
    case 0:  // -> e
      writeE(out);
      break;
    case 1:  // <- e, ee, s, es
      writeE(out);
      RAVO_TRACE("noise dh ee");
      mixDh(hs_.e.privateKey, hs_.re);
      // The static key is written between the two DH steps: it is sealed under the key from ee,
      // while the payload below is sealed under the one from es.
      writeS(out);
      RAVO_TRACE("noise dh es");
      mixDh(hs_.s.privateKey, hs_.re);
      break;
    default:  // -> s, se
      writeS(out);
      RAVO_TRACE("noise dh se");
      mixDh(hs_.s.privateKey, hs_.re);
      break;
  }
  Bytes part = encryptAndHash(hs_.ss, payload);
  out.insert(out.end(), part.begin(), part.end());
  failed_ = false;
  ++step_;
  return out;
}

// Takes the same steps as the peer's writeMessage in the same order, with the key halves swapped:
// where the writer used its static private key, the reader uses its ephemeral private key and the
// peer's static public key.
Bytes XXHandshake::readMessage(ByteView message) {
  RAVO_ASSERT(reading(), "[XXHandshake.readMessage] not the peer's turn");
  // Until the message is through, the state is half-updated: a failure leaves
  // the engine spent.
  failed_ = true;
  size_t at = 0;
  switch (step_) {
    case 0:  // -> e
      readE(message, at);
      break;
    case 1:  // <- e, ee, s, es
      readE(message, at);
      RAVO_TRACE("noise dh ee");
      mixDh(hs_.e.privateKey, hs_.re);
      readS(message, at);
      RAVO_TRACE("noise dh es");
      mixDh(hs_.e.privateKey, hs_.rs);
      break;
    default:  // -> s, se
      readS(message, at);
      RAVO_TRACE("noise dh se");
      mixDh(hs_.e.privateKey, hs_.rs);
      break;
  }
  // All that remains after the keys is the payload. In the first message no key is set yet, so it
  // is taken as plain bytes.
  Bytes payload = decryptAndHash(hs_.ss, message.subspan(at));
  failed_ = false;
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> XXHandshake::split() const {
  RAVO_ASSERT(finished(), "[XXHandshake.split] handshake not finished");
  return noise::split(hs_.ss);
}

// ---- the libp2p payload ----

namespace {

// The text signed by the identity key: a fixed prefix and then the Noise static key. Signing and
// verifying both build it here, so they cannot drift apart.
Bytes signedText(const Curve25519Key& staticPublic) {
  Bytes text(PayloadString.size() + staticPublic.size());
  std::memcpy(text.data(), PayloadString.data(), PayloadString.size());
  std::memcpy(text.data() + PayloadString.size(), staticPublic.data(), staticPublic.size());
  return text;
}

[[noreturn]] void payloadError(std::string_view what, bool initiator) {
  throw NoiseHandshakeError(std::string(what) + " (initiator: " + (initiator ? "true" : "false") +
                            ")");
}

}  // namespace

// Field 1 holds the encoded identity key and field 2 its signature over the Noise static key, the
// numbers checkPayload reads back.
Bytes makePayload(const PrivateKey& identity, ByteView publicKeyEncoding,
                  const Curve25519Key& staticPublic) {
  CryptoResult<Signature> sig = sign(identity, signedText(staticPublic));
  if (sig.isErr()) throw NoiseHandshakeError("Failed to sign public key: " + toString(sig.error()));
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, publicKeyEncoding);
  write(pb, 2, getBytes(sig.value()));
  finish(pb);
  return std::move(pb.buffer);
}

// Proves that the holder of the identity key vouched for the static key used in this handshake.
// The rs passed in must be the one the engine received, otherwise a payload copied from another
// handshake could not be told apart.
RemoteIdentity checkPayload(ByteView payload, const Curve25519Key& rs, bool initiator,
                            std::string_view conn) {
  ProtoBuffer pb = initProtoBuffer(payload);
  Bytes keyBytes, sigBytes;
  ProtoResult<bool> found = getField(pb, 1, keyBytes);
  // A malformed buffer and a missing field are refused alike.
  if (found.isErr() || !found.value())
    payloadError("Failed to deserialize remote public key bytes.", initiator);
  found = getField(pb, 2, sigBytes);
  if (found.isErr() || !found.value())
    payloadError("Failed to deserialize remote signature bytes.", initiator);
  RemoteIdentity remote;
  if (!init(remote.key, keyBytes)) payloadError("Failed to decode remote public key.", initiator);
  Signature sig;
  if (!init(sig, sigBytes)) payloadError("Failed to decode remote signature.", initiator);
  if (!verify(sig, signedText(rs), remote.key))
    throw NoiseHandshakeError("Noise handshake signature verify failed.");
  RAVO_TRACE("Remote signature verified", (conn, conn));
  auto pid = PeerId::init(remote.key);
  if (pid.isErr()) throw NoiseHandshakeError("Invalid remote peer id: " + pid.error());
  remote.peerId = std::move(pid).value();
  RAVO_TRACE("Remote peer id", (pid, toString(remote.peerId)));
  return remote;
}

void checkExpectedPeer(const RemoteIdentity& remote, const Opt<PeerId>& expected, bool initiator,
                       std::string_view conn) {
  // No expected peer means the caller accepts whichever identity was proven.
  if (expected.isErr()) return;
  const PeerId& want = expected.value();
  if (!validate(want)) throw NoiseHandshakeError("Failed to validate expected peerId.");
  if (want == remote.peerId) return;
  PublicKey dealtKey;
  // The key is extracted for the log line only; the decision was already made on the peer ids.
  bool hasKey = extractPublicKey(want, dealtKey);
  RAVO_DEBUG("Noise handshake, peer id doesn't match!", (initiator, initiator), (dealt_peer, conn),
             (dealt_key, hasKey ? toString(dealtKey) : std::string()),
             (received_peer, toString(remote.peerId)), (received_key, toString(remote.key)));
  throw NoiseHandshakeError("Noise handshake, peer id don't match! " + toString(remote.peerId) +
                            " != " + toString(want));
}

}  // namespace noise

// ---- the secured connection ----

namespace {

constexpr size_t FrameOverhead = 2 + ChaChaPolyTagSize;

}  // namespace

std::string shortLog(const NoiseConnection* c) {
  if (c == nullptr) return "NoiseConnection(nil)";
  return shortLog(static_cast<const Connection*>(c));
}

// Reads one handshake message: a two-byte length, high byte first, then that many bytes. A header
// of 1, 2 announces 258 bytes; a zero length gives an empty body without a further read.
Future<Bytes, LPStreamErrors> readFrame(Rc<Connection> conn) {
  uint8_t header[2];
  co_await conn->readExactly(header, 2);
  const size_t size = static_cast<size_t>(header[0]) << 8 | header[1];
  RAVO_TRACE("readFrame", (sconn, shortLog(conn)), (size, size));
  Bytes body(size);
  if (size > 0) co_await conn->readExactly(body.data(), static_cast<int64_t>(size));
  co_return body;
}

namespace {

// Fills `frame` (2 + plaintext + 16 bytes) with one encrypted frame whose
// plaintext is the concatenation of `parts`.
void encryptFrameParts(NoiseConnection& conn, std::span<uint8_t> frame,
                       std::span<const ByteView> parts) {
  // The plaintext length follows from the frame, so the parts must add up to exactly this. For 100
  // bytes of text the frame is 118 long and its prefix says 116, counting the tag but not the
  // prefix itself.
  const size_t size = frame.size() - FrameOverhead;
  RAVO_ASSERT(size <= MaxPlainSize, "src.len <= MaxPlainSize");
  const size_t length = size + ChaChaPolyTagSize;
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length);
  ChaChaPolyTag tag = noise::encrypt(conn.writeCs, frame.subspan(2, size), parts, {});
  std::memcpy(frame.data() + 2 + size, tag.data(), tag.size());
}

}  // namespace

void encryptFrame(NoiseConnection& conn, std::span<uint8_t> frame, ByteView plaintext) {
  RAVO_ASSERT(plaintext.size() <= MaxPlainSize, "src.len <= MaxPlainSize");
  RAVO_ASSERT(frame.size() == FrameOverhead + plaintext.size(),
              "cipherFrame.len == 2 + src.len + sizeof(ChaChaPolyTag)");
  encryptFrameParts(conn, frame, std::span<const ByteView>(&plaintext, 1));
}

namespace {

// The decryption contexts of the frames being read on this thread. A frame
// takes one when its header has arrived and gives it back at its end, so a
// connection waiting for its next frame (an idle one) holds none, and a thread
// keeps about as many as it has frames arriving at once. A context comes back
// still keyed for its last frame (rekeying it there would cost each small
// frame a fifth of its time); the key goes when its connection closes, as it
// did when each connection kept its own context.
class OpenerPool {
 public:
  std::unique_ptr<ChaChaPolyContext> take() {
    // A pooled context may still carry another connection's key, so the taker must begin it before
    // decrypting.
    if (free_.empty()) return std::make_unique<ChaChaPolyContext>();
    auto c = std::move(free_.back().context);
    free_.pop_back();
    return c;
  }
  // Back from a frame of `owner`, keyed with its connection's key.
  void give(std::unique_ptr<ChaChaPolyContext> c, const NoiseConnection* owner) {
    // One too many is freed, which wipes it.
    if (free_.size() < kKept) free_.push_back(Entry{std::move(c), owner});
  }
  // `owner` has closed: what still holds its key is rekeyed with zeros.
  void forget(const NoiseConnection* owner) {
    for (auto& e : free_) {
      if (e.keyOf != owner) continue;
      e.context->begin(ChaChaPolyKey{}, ChaChaPolyNonce{}, {});
      e.keyOf = nullptr;
    }
  }

 private:
  static constexpr size_t kKept = 64;
  struct Entry {
    std::unique_ptr<ChaChaPolyContext> context;
    // Only compared, never dereferenced, so it may outlive the connection it points to.
    const NoiseConnection* keyOf;
  };
  std::vector<Entry> free_;
};

OpenerPool& openers() {
  // One pool for each thread, which is why it needs no lock; forget reaches only the contexts
  // pooled on the calling thread.
  thread_local OpenerPool pool;
  return pool;
}

// One frame's context, from the pool and back to it however the read ends
// (also after its connection closed, then wiped at once).
class Opener {
 public:
  explicit Opener(const NoiseConnection& owner) : owner_(owner), context_(openers().take()) {}
  ~Opener() {
    // Given back first, because forget looks only at contexts lying in the pool.
    openers().give(std::move(context_), &owner_);
    if (owner_.closed()) openers().forget(&owner_);
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  ChaChaPolyContext& operator*() const { return *context_; }

 private:
  const NoiseConnection& owner_;
  std::unique_ptr<ChaChaPolyContext> context_;
};

}  // namespace

// Returns the next non-empty message, reading past empty ones. Reads must not overlap: they share
// the stream, and the nonce taken at the start of a frame is advanced only at its end.
Future<Bytes, LPStreamErrors> NoiseConnection::readMessage() {
  // Keeps the connection alive while the read is suspended. The frame's Opener refers to it and
  // must be destroyed first.
  Rc<NoiseConnection> self(this);
  for (;;) {
    uint8_t header[2];
    co_await stream->readExactly(header, 2);
    const size_t size = static_cast<size_t>(header[0]) << 8 | header[1];
    // A tag-only frame is an empty message, which still takes its nonce.
    const bool hasTag = size >= ChaChaPolyTagSize;
    // The body is decrypted as it arrives, from where the raw connection holds
    // it (or, read into the body, in place), and its tag collected.
    struct Body {
      Bytes text;
      ChaChaPolyTag tag{};
      size_t textSize = 0;
      size_t at = 0;
      std::optional<Opener> opener;
    } frame;
    if (hasTag) {
      frame.opener.emplace(*this);
      noise::beginDecrypt(readCs, **frame.opener, {});
    }
    frame.text.resize(size);
    frame.textSize = hasTag ? size - ChaChaPolyTagSize : 0;
    co_await stream->readVia(
        static_cast<int64_t>(size), frame.text.data(), [f = &frame](ByteView piece) {
          // Splits a piece at the border between text and tag. With 100 bytes of text, pieces of
          // 70 and 46 give 70 to the text, then 30 to the text and 16 to the tag. The inner
          // minimum keeps the subtraction from wrapping when the tag itself arrives in several
          // pieces.
          size_t toText = std::min(piece.size(), f->textSize - std::min(f->at, f->textSize));
          if (toText > 0) (**f->opener).decryptPart(f->text.data() + f->at, piece.first(toText));
          for (size_t i = toText; i < piece.size(); ++i) {
            size_t t = f->at + i - f->textSize;
            if (t < f->tag.size()) f->tag[t] = piece[i];
          }
          f->at += piece.size();
        });
    frame.text.resize(frame.textSize);
    activity = true;
    // Checked only after the body has been read. A frame this short never had an Opener, and its
    // few bytes went to the tag array.
    if (!hasTag) noise::tagTooShort();
    noise::checkDecrypted(readCs, (**frame.opener).finish(), frame.tag.data(), frame.text);
    if (!frame.text.empty()) co_return std::move(frame.text);
    RAVO_TRACE("Received 0-length message", (sconn, shortLog(this)));
  }
}

Future<void, LPStreamErrors> NoiseConnection::write(Bytes msg) {
  // The view is valid only until this function returns. That is enough, because writeParts has
  // encrypted or copied the bytes by then.
  ByteView whole(msg);
  return writeParts(std::span<const ByteView>(&whole, 1));
}

namespace {

Future<void, LPStreamErrors> failedWrite(std::exception_ptr error) {
  auto f = Future<void, LPStreamErrors>::init("NoiseConnection.write");
  f.fail(std::move(error));
  return f;
}

}  // namespace

// Sends at once when no raw write is pending; otherwise gathers small writes into one frame.
// Writes of 10, 20 and 30 bytes made meanwhile leave as a single frame of 78 bytes, using one
// nonce instead of three.
Future<void, LPStreamErrors> NoiseConnection::writeParts(std::span<const ByteView> parts) {
  // The cipher states are wiped once closed; nothing may be sealed with them.
  if (closed()) return failedWrite(std::make_exception_ptr(LPStreamClosedError()));
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  if (!sending_) return sendNow(parts);
  if (total == 0) return Future<void, LPStreamErrors>::completedVoid();
  // The message does not fit beside what is grouped, so the group goes first to keep the byte
  // order. One too large for any single frame is then sent directly, and a smaller one starts a
  // new group.
  if (total > MaxPlainSize - groupedBytes()) {
    if (!group_.empty()) sendGroup();
    if (total > MaxPlainSize) return sendNow(parts);
  }
  // Leaves room for the length prefix, so the group can later be encrypted in place as a finished
  // frame.
  if (group_.empty()) group_.resize(2);
  for (ByteView p : parts) group_.insert(group_.end(), p.begin(), p.end());
  auto fut = Future<void, LPStreamErrors>::init("NoiseConnection.write");
  groupWriters_.push_back(fut);
  activity = true;
  return fut;
}

Future<void, LPStreamErrors> NoiseConnection::sendNow(std::span<const ByteView> parts) {
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  // Rounds up: one byte more than MaxPlainSize takes two frames. An empty message takes none, and
  // an empty buffer is written.
  const size_t frames = (total + MaxPlainSize - 1) / MaxPlainSize;
  Bytes out(total + FrameOverhead * frames);
  try {
    // Each frame is encrypted straight from the caller's bytes: the pieces of
    // the parts that fall into it.
    std::vector<ByteView>& pieces = pieces_;
    size_t part = 0, offset = 0, at = 0;
    for (size_t in = 0; in < total;) {
      const size_t chunk = std::min(total - in, MaxPlainSize);
      pieces.clear();
      // Walks through the parts with an index and an offset that carry over from frame to frame,
      // so a part may span several frames. An empty part yields no piece and is stepped over.
      for (size_t need = chunk; need > 0;) {
        ByteView p = parts[part];
        size_t k = std::min(need, p.size() - offset);
        if (k > 0) pieces.push_back(p.subspan(offset, k));
        offset += k;
        need -= k;
        if (offset == p.size()) {
          ++part;
          offset = 0;
        }
      }
      encryptFrameParts(*this, std::span<uint8_t>(out).subspan(at, FrameOverhead + chunk), pieces);
      in += chunk;
      at += FrameOverhead + chunk;
    }
  } catch (const NoiseNonceMaxError& e) {
    // Frames already sealed in this call are dropped with the buffer, so none of the message is
    // sent.
    RAVO_DEBUG("Noise nonce exceeded");
    return failedWrite(std::make_exception_ptr(e));
  }
  // Room for a message gathered from many small parts is not kept.
  if (pieces_.capacity() > 64) pieces_ = {};
  activity = true;
  auto raw = stream->write(std::move(out));
  inFlight(raw, {});
  return raw;
}

// Seals the gathered bytes as one frame. The group must not be empty: without its two prefix bytes
// the size below would wrap around.
void NoiseConnection::sendGroup() {
  // Both members are emptied before anything is sent, so a write that arrives from here on starts
  // a group of its own.
  Bytes frame = std::move(group_);
  group_ = {};
  auto writers = std::move(groupWriters_);
  groupWriters_ = {};
  const size_t size = frame.size() - 2;
  frame.resize(frame.size() + ChaChaPolyTagSize);
  std::exception_ptr failure;
  try {
    // Taken after the resize, which may move the buffer. The view covers the same bytes the
    // ciphertext will overwrite.
    ByteView text(frame.data() + 2, size);
    encryptFrameParts(*this, frame, std::span<const ByteView>(&text, 1));
  } catch (const NoiseNonceMaxError& e) {
    RAVO_DEBUG("Noise nonce exceeded");
    failure = std::make_exception_ptr(e);
  }
  if (failure) {
    // A writer may have finished on its own by now, for instance by being cancelled, and must not
    // be finished twice.
    for (auto& w : writers)
      if (!w.finished()) w.fail(failure);
    return;
  }
  inFlight(stream->write(std::move(frame)), std::move(writers));
}

// A raw write carrying a group, and the group's writers, which finish as it
// does once the loop has seen it finish.
class NoiseConnection::RawWrite : public RcObject {
 public:
  // Holds the connection until the callback has run, since the callback still calls into it.
  Rc<NoiseConnection> conn;
  Future<void, LPStreamErrors> raw;
  std::vector<Future<void, LPStreamErrors>> writers;
  uint64_t number = 0;

  // Passes the raw write's outcome on to each waiting writer. A raw write that neither completed
  // nor failed is reported as a closed stream.
  static void done(RcObject* env, void*) {
    auto& w = *static_cast<RawWrite*>(env);
    for (auto& f : w.writers) {
      if (f.finished()) continue;
      if (w.raw.completed())
        f.complete();
      else if (w.raw.failed())
        f.fail(w.raw.error());
      else
        f.fail(LPStreamClosedError());
    }
    // Comes last, as it may already send the next group.
    w.conn->rawWriteDone(w.number);
  }
};

void NoiseConnection::rawWriteDone(uint64_t number) {
  // Only the last raw write holds the group back.
  if (number != rawWrites_) return;
  // Cleared before the group is sent, because inFlight sets it again for the new raw write.
  sending_ = false;
  if (!group_.empty()) sendGroup();
}

// Numbers a raw write and registers the callback that will release the group. The callback holds a
// reference to the connection, directly or through the RawWrite.
void NoiseConnection::inFlight(Future<void, LPStreamErrors> raw,
                               std::vector<Future<void, LPStreamErrors>> writers) {
  const uint64_t number = ++rawWrites_;
  sending_ = true;
  // Run by the loop also when the write finished within the call: until then
  // the writes that follow are grouped. A write without a group needs no
  // record of its own: the number rides as the argument.
  if (writers.empty()) {
    auto done = [](RcObject* env, void* udata) {
      static_cast<NoiseConnection*>(env)->rawWriteDone(reinterpret_cast<uintptr_t>(udata));
    };
    addCallback(baseOf(raw), CallbackFunc(done, Rc<RcObject>(this)),
                reinterpret_cast<void*>(static_cast<uintptr_t>(number)));
    return;
  }
  auto w = makeRc<RawWrite>();
  w->conn = Rc<NoiseConnection>(this);
  w->raw = raw;
  w->writers = std::move(writers);
  w->number = number;
  addCallback(baseOf(raw), CallbackFunc(&RawWrite::done, Rc<RcObject>(w)), nullptr);
}

Future<void, Raises<>> NoiseConnection::closeImpl() {
  Rc<NoiseConnection> self(this);
  // Grouped bytes go to the raw connection ahead of its close, as they would
  // have without the group.
  if (!group_.empty()) sendGroup();
  // The wiping below must wait for this: a group still unsent at the start needed the write key.
  co_await SecureConn::closeImpl();
  noise::wipe(readCs);
  noise::wipe(writeCs);
  // Clears the contexts lying in the pool. One still held by a suspended read is handled by its
  // Opener when that read ends.
  openers().forget(this);
}

// ---- the protocol ----

Future<void, LPStreamErrors> sendHSMessage(Rc<Connection> conn, Bytes body) {
  RAVO_TRACE("sendHSMessage", (conn, shortLog(conn)), (size, body.size()));
  // The prefix has two bytes, so a longer body would be announced with a truncated length.
  RAVO_ASSERT(body.size() <= 0xFFFF, "a handshake message longer than 65535 bytes");
  // Length and body in one write, so the prefix never travels alone.
  Bytes msg(2 + body.size());
  msg[0] = static_cast<uint8_t>(body.size() >> 8);
  msg[1] = static_cast<uint8_t>(body.size());
  if (!body.empty()) std::memcpy(msg.data() + 2, body.data(), body.size());
  return conn->write(std::move(msg));
}

Rc<Noise> Noise::make(HmacDrbgRef rng, PrivateKey privateKey, Bytes commonPrologue) {
  auto n = makeRc<Noise>();
  PublicKey pub = getPublicKey(privateKey).tryValue();
  n->localPublicKey = getBytes(pub).tryValue();
  n->localPrivateKey = std::move(privateKey);
  // One static key pair for the life of this object, shared by all its handshakes. The generator
  // is used here before the reference to it is moved away below.
  n->noiseKeys = noise::genKeyPair(*rng);
  n->rng = std::move(rng);
  n->commonPrologue = std::move(commonPrologue);
  n->init();
  return n;
}

Noise::~Noise() {
  burnMem(&noiseKeys, sizeof noiseKeys);
}

void Noise::init() {
  Secure::init();
  setCodec("/noise");
}

namespace {

// The peer's identity from its payload, checked against the expected one.
noise::RemoteIdentity verifiedPeer(ByteView payload, const Curve25519Key& rs, bool initiator,
                                   const Opt<PeerId>& expected, const Rc<Connection>& conn) {
  const std::string name = shortLog(conn);
  noise::RemoteIdentity remote = noise::checkPayload(payload, rs, initiator, name);
  noise::checkExpectedPeer(remote, expected, initiator, name);
  return remote;
}

// A fresh ephemeral key is used for one engine only: the copy drawn here is
// wiped as soon as the engine holds its own.
struct Ephemeral {
  noise::KeyPair keys;
  explicit Ephemeral(HmacDrbgContext& rng) : keys(noise::genKeyPair(rng)) {}
  ~Ephemeral() { burnMem(&keys, sizeof keys); }
};

}  // namespace

// The initiator's side: sends message 1 with no payload, reads the responder's identity from
// message 2, and answers with its own in message 3.
Future<Noise::Outcome, LPStreamErrors> Noise::handshakeXXOutbound(Rc<Connection> conn,
                                                                  Bytes p2pSecret,
                                                                  Opt<PeerId> expected) {
  Rc<Noise> self(this);
  std::optional<noise::XXHandshake> hs;
  {
    Ephemeral e(*rng);
    // The block ends before the first suspension, so the drawn key pair does not stay in the
    // coroutine while it waits for the peer.
    hs.emplace(true, noiseKeys, e.keys, commonPrologue);
  }
  auto first = sendHSMessage(conn, hs->writeMessage({}));
  co_await first;
  Bytes second = co_await readFrame(conn);
  Outcome out;
  out.result.remoteP2psecret = hs->readMessage(second);
  out.result.rs = hs->remoteStatic();
  // Checked before message 3, which carries our identity.
  out.remote = verifiedPeer(out.result.remoteP2psecret, out.result.rs, true, expected, conn);
  auto third = sendHSMessage(conn, hs->writeMessage(p2pSecret));
  co_await third;
  std::tie(out.result.cs1, out.result.cs2) = hs->split();
  co_return out;
}

// The responder's side. Its payload goes out in message 2, before it knows who is calling; the
// initiator's identity arrives and is checked only with message 3.
Future<Noise::Outcome, LPStreamErrors> Noise::handshakeXXInbound(Rc<Connection> conn,
                                                                 Bytes p2pSecret,
                                                                 Opt<PeerId> expected) {
  Rc<Noise> self(this);
  std::optional<noise::XXHandshake> hs;
  {
    Ephemeral e(*rng);
    hs.emplace(false, noiseKeys, e.keys, commonPrologue);
  }
  Bytes first = co_await readFrame(conn);
  // Whatever follows the ephemeral key is hashed and otherwise ignored.
  (void)hs->readMessage(first);
  auto second = sendHSMessage(conn, hs->writeMessage(p2pSecret));
  co_await second;
  Bytes third = co_await readFrame(conn);
  Outcome out;
  out.result.remoteP2psecret = hs->readMessage(third);
  out.result.rs = hs->remoteStatic();
  out.remote = verifiedPeer(out.result.remoteP2psecret, out.result.rs, false, expected, conn);
  std::tie(out.result.cs1, out.result.cs2) = hs->split();
  co_return out;
}

Future<Rc<SecureConn>, LPStreamErrors> Noise::handshake(Rc<Connection> conn, bool initiator,
                                                        Opt<PeerId> peerId) {
  Rc<Noise> self(this);
  RAVO_TRACE("Starting Noise handshake", (conn, shortLog(conn)), (initiator, initiator));
  // Set aside while the shorter-lived handshake setting is in force, and put back once the secured
  // connection exists.
  const Duration previousTimeout = conn->timeout;
  conn->timeout = HandshakeTimeout;
  Bytes payload = noise::makePayload(localPrivateKey, localPublicKey, noiseKeys.publicKey);
  auto exchange =
      initiator ? wait(handshakeXXOutbound(conn, std::move(payload), peerId), outboundDeadline)
                : wait(handshakeXXInbound(conn, std::move(payload), peerId), inboundDeadline);
  // Waits for the end without rethrowing, so cancellation, failure and success can be told apart
  // below.
  co_await awaitFinished(exchange);
  if (exchange.cancelled()) throw CancelledError();
  if (exchange.failed()) {
    try {
      // Only a timeout is translated into a handshake error; any other exception leaves with its
      // own type.
      std::rethrow_exception(exchange.error());
    } catch (const AsyncTimeoutError&) {
      throw NoiseHandshakeError("Noise handshake timed out");
    }
  }
  Outcome out = std::move(exchange.value());
  // Set on the raw connection first, since the secured one is built from this field.
  conn->peerId = out.remote.peerId;
  auto secured = SecureConn::make<NoiseConnection>(conn, conn->peerId, conn->observedAddr,
                                                   conn->localAddr, DefaultConnectionTimeout);
  // The two sides pick opposite states: the initiator writes with cs1 and the responder reads with
  // it, and cs2 serves the other way. The copies left in the outcome are wiped when it is
  // destroyed.
  secured->writeCs = initiator ? out.result.cs1 : out.result.cs2;
  secured->readCs = initiator ? out.result.cs2 : out.result.cs1;
  RAVO_TRACE("Noise handshake completed!", (initiator, initiator),
             (peer, shortLog(secured->peerId)));
  conn->timeout = previousTimeout;
  co_return Rc<SecureConn>(secured);
}

}  // namespace ravo
