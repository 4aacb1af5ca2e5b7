// The "/noise" secure channel: the Noise_XX_25519_ChaChaPoly_SHA256 handshake
// that authenticates a peer by its identity key, and the encrypted connection
// that carries the traffic afterwards.
//
// Three layers, bottom up:
// - the Noise state objects (`noise::CipherState`, `noise::SymmetricState`) and
//   `noise::XXHandshake`, a pure engine that turns payloads into handshake
//   messages and back, with every key injected and no I/O, so that it can be
//   checked byte for byte against published vectors;
// - the libp2p handshake payload (identity key and a signature over the static
//   Noise key) and its checks;
// - `Noise`, the protocol object that runs the engine over a raw connection, and
//   `NoiseConnection`, which frames and encrypts what its users write.
//
// Everything belongs to the event loop of the thread that made it; nothing is
// locked. Secrets (keys, chaining key, handshake hash) are wiped when the object
// that holds them is done.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "foundation/bytes.h"
#include "libp2p/crypto/chacha20poly1305.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/curve25519.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/secure/secure.h"
#include "libp2p/stream/lpstream.h"

namespace ravo {

// Stream errors, so that whoever handles a failed read handles these too.
RAVO_ERROR_CLASS(NoiseError, LPStreamError);
RAVO_ERROR_CLASS(NoiseHandshakeError, NoiseError);
RAVO_ERROR_CLASS(NoiseDecryptTagError, NoiseError);
RAVO_ERROR_CLASS(NoiseNonceMaxError, NoiseError);

namespace noise {

// Exactly 32 bytes, so it is its own initial handshake hash.
inline constexpr std::string_view ProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The nonce counter value that is never used: a state that reaches it is spent.
inline constexpr uint64_t NonceMax = ~uint64_t{0};

using HashDigest = std::array<uint8_t, 32>;

// A ChaCha20-Poly1305 key and the nonce of its next message. All-zero `k` means
// "no key": before the first key agreement the handshake sends in clear.
struct CipherState {
  ChaChaPolyKey k{};
  uint64_t n = 0;
};

bool hasKey(const CipherState& cs);
// The 12-byte nonce of message number n: four zero bytes, then n little-endian.
ChaChaPolyNonce nonceBlock(uint64_t n);
// Encrypts `data` in place under the next nonce and returns the tag.
// `NoiseNonceMaxError` when the state is spent (the data untouched), and also
// right after using the last nonce (the data is then encrypted but must be
// dropped): a nonce is never used twice.
ChaChaPolyTag encrypt(CipherState& cs, std::span<uint8_t> data, ByteView ad);
// The same from the concatenation of `parts` into `out` (exactly as long).
ChaChaPolyTag encrypt(CipherState& cs, std::span<uint8_t> out, std::span<const ByteView> parts,
                      ByteView ad);
// The ciphertext followed by the tag.
Bytes encryptWithAd(CipherState& cs, ByteView ad, ByteView plaintext);
// The plaintext of `data` (ciphertext then a 16-byte tag, so at least 16
// bytes). `NoiseDecryptTagError` when the tag does not authenticate, leaving the
// nonce where it was; `NoiseNonceMaxError` as for `encrypt`.
Bytes decryptWithAd(CipherState& cs, ByteView ad, ByteView data);
// `decryptWithAd` in place: the plaintext ends up at the front of `data`, and
// its length is returned.
size_t decrypt(CipherState& cs, std::span<uint8_t> data, ByteView ad);
// The checks after a message was decrypted into `text`: its tag against the
// received one (16 bytes at `received`, in constant time), then the nonce, as
// for `decrypt`. `text` is wiped when either fails.
void checkDecrypted(CipherState& cs, const ChaChaPolyTag& computed, const uint8_t* received,
                    std::span<uint8_t> text);
// Keys `context` for the next message under `cs`, for a message decrypted in
// pieces; `NoiseNonceMaxError` when the state is spent.
void beginDecrypt(CipherState& cs, ChaChaPolyContext& context, ByteView ad);
// The failure of a body too short to hold a tag.
[[noreturn]] void tagTooShort();
// Overwrites key and nonce with zeros.
void wipe(CipherState& cs) noexcept;

// The handshake's running hash `h`, chaining key `ck` and current cipher state.
struct SymmetricState {
  CipherState cs;
  ChaChaPolyKey ck{};
  HashDigest h{};

  // The state for `ProtocolName`: h = ck = the name, no key.
  static SymmetricState init();
};

void mixHash(SymmetricState& ss, ByteView data);
// A new chaining key and a new cipher key (nonce 0) from the DH output.
void mixKey(SymmetricState& ss, const ChaChaPolyKey& ikm);
// Encrypts under the current key with h as associated data (passes the text
// through while there is no key), then mixes the output into h.
Bytes encryptAndHash(SymmetricState& ss, ByteView plaintext);
// The reverse of `encryptAndHash`. With a key, data shorter than a tag cannot
// authenticate and fails with `NoiseDecryptTagError`; a failure leaves h as it
// was.
Bytes decryptAndHash(SymmetricState& ss, ByteView data);
// The two transport cipher states: the initiator sends with the first.
std::pair<CipherState, CipherState> split(const SymmetricState& ss);

// A Curve25519 key pair of the channel (not an identity key).
struct KeyPair {
  Curve25519Key privateKey{};
  Curve25519Key publicKey{};
};

KeyPair genKeyPair(HmacDrbgContext& rng);
// The same pair from a given private key (handshake vectors, tests).
KeyPair keyPairOf(const Curve25519Key& privateKey);
// The X25519 shared secret. A remote key of small order gives zero, which any
// observer could compute too: `NoiseHandshakeError`.
Curve25519Key dh(const Curve25519Key& privateKey, const Curve25519Key& publicKey);

// One handshake's keys and symmetric state.
struct HandshakeState {
  SymmetricState ss;
  KeyPair s;           // local static
  KeyPair e;           // local ephemeral
  Curve25519Key rs{};  // remote static
  Curve25519Key re{};  // remote ephemeral

  static HandshakeState init();
};

// What a finished handshake hands to the connection it sets up.
struct HandshakeResult {
  CipherState cs1, cs2;
  Bytes remoteP2psecret;  // the remote side's decrypted payload
  Curve25519Key rs{};

  HandshakeResult() = default;
  HandshakeResult(HandshakeResult&& o) noexcept;
  HandshakeResult& operator=(HandshakeResult&& o) noexcept;
  ~HandshakeResult();

 private:
  void wipeKeys() noexcept;
};

// The XX pattern as a pure engine, one message at a time:
//   1. -> e              2. <- e, ee, s, es             3. -> s, se
// The caller alternates `writeMessage` and `readMessage` in that order for its
// role (the initiator writes first); calling out of turn is a defect. Messages
// are bodies without the 2-byte length prefix of the wire. A failed read leaves
// the engine unusable. The keys are wiped when the engine is destroyed.
class XXHandshake {
 public:
  XXHandshake(bool initiator, const KeyPair& staticKeys, const KeyPair& ephemeralKeys,
              ByteView prologue);
  ~XXHandshake();
  XXHandshake(const XXHandshake&) = delete;
  XXHandshake& operator=(const XXHandshake&) = delete;

  bool initiator() const { return initiator_; }
  // Messages exchanged so far (0 to 3).
  int messages() const { return step_; }
  bool finished() const { return step_ == 3; }
  // Whether the next message is ours to write.
  bool writing() const { return !failed_ && !finished() && ((step_ % 2 == 0) == initiator_); }
  // Whether the next message is the peer's to be read.
  bool reading() const { return !failed_ && !finished() && !writing(); }

  // The next message, carrying `payload` (sent in clear in message 1).
  Bytes writeMessage(ByteView payload);
  // The payload of the peer's next message. `NoiseHandshakeError` "Noise E,
  // expected more data" / "Noise S, expected more data" for a message too short
  // for its keys, decryption errors for tampered parts.
  Bytes readMessage(ByteView message);

  // The remote static key, known once message 2 (initiator) or 3 (responder)
  // has been read.
  const Curve25519Key& remoteStatic() const { return hs_.rs; }
  const HashDigest& handshakeHash() const { return hs_.ss.h; }
  // The transport cipher states (cs1, cs2); only once finished.
  std::pair<CipherState, CipherState> split() const;

 private:
  void writeE(Bytes& out);
  void readE(ByteView message, size_t& at);
  void writeS(Bytes& out);
  void readS(ByteView message, size_t& at);
  void mixDh(const Curve25519Key& privateKey, const Curve25519Key& publicKey);

  HandshakeState hs_;
  bool initiator_;
  int step_ = 0;
  bool failed_ = false;
};

// ---- the libp2p payload ----
//
// Each side's payload binds its identity to its static Noise key: field 1 the
// identity public key in the protobuf key encoding, field 2 a signature by the
// identity key over `PayloadString` followed by the 32-byte static key.

inline constexpr std::string_view PayloadString = "noise-libp2p-static-key:";

// Our payload. `NoiseHandshakeError` "Failed to sign public key: <CryptoError>".
Bytes makePayload(const PrivateKey& identity, ByteView publicKeyEncoding,
                  const Curve25519Key& staticPublic);

struct RemoteIdentity {
  PublicKey key;
  PeerId peerId;
};

// The peer's identity, once its payload is shown to come from the holder of the
// static key `rs` the exchange delivered. Fields other than 1 and 2 are
// ignored; of repeated ones the last counts. `NoiseHandshakeError` otherwise;
// `conn` names the connection in log records.
RemoteIdentity checkPayload(ByteView payload, const Curve25519Key& rs, bool initiator,
                            std::string_view conn);
// `NoiseHandshakeError` unless `expected` is none or the peer's id.
void checkExpectedPeer(const RemoteIdentity& remote, const Opt<PeerId>& expected, bool initiator,
                       std::string_view conn);

}  // namespace noise

// ---- the secured connection ----
//
// Transport frame: a 2-byte big-endian length L, then L bytes: the ciphertext
// and its 16-byte tag. The three handshake messages travel in the same frame.

// The most plaintext one frame carries, so that L stays at 65535 - 32.
inline constexpr size_t MaxPlainSize = 65487;
// The idle timeout of a raw connection while the handshake runs on it.
inline constexpr Duration HandshakeTimeout = seconds(60);

class NoiseConnection : public SecureConn {
 public:
  noise::CipherState readCs;
  noise::CipherState writeCs;

  // Decrypts frames until one carries bytes, each as its bytes arrive from the
  // raw connection's buffer. A frame too short for its tag or failing
  // authentication is `NoiseDecryptTagError`.
  Future<Bytes, LPStreamErrors> readMessage() override;
  // Cuts the message into frames of at most `MaxPlainSize` bytes, encrypts them
  // all at once under consecutive nonces and hands them to one write of the raw
  // connection, so concurrent writes leave whole and in call order. An empty
  // message sends nothing. A spent send nonce fails the write before anything
  // is sent.
  //
  // A write made while the raw connection's last write is still on its way
  // (until the loop has seen it finish, also when the socket took it at once)
  // joins the group of such writes instead: their bytes, copied, become one
  // frame of at most `MaxPlainSize`, sent in one raw write when that write is
  // done. A burst of small writes (a muxer's frames, a relay's chunks) thus
  // costs one seal and one socket write per 64 KiB instead of one per write,
  // while a write on an idle connection still goes out within the call. A
  // write that does not fit sends the group at once, behind the write in
  // flight; one larger than a frame is then sent on its own, as on an idle
  // connection. A grouped write completes, or fails, with the raw write that
  // carries it, so a writer still waits for the socket to take its bytes.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  // The same for the concatenation of `parts`, encrypted straight from them.
  Future<void, LPStreamErrors> writeParts(std::span<const ByteView> parts) override;
  // Sends what is grouped, closes the raw connection, then wipes both cipher
  // states.
  Future<void, Raises<>> closeImpl() override;

  // The bytes of the writes grouped and not yet sent.
  size_t groupedBytes() const { return group_.empty() ? 0 : group_.size() - 2; }

 private:
  class RawWrite;

  // Encrypts `parts` into frames and hands them to one raw write.
  Future<void, LPStreamErrors> sendNow(std::span<const ByteView> parts);
  // Seals the group into its frame and hands it to one raw write; its writers
  // finish with it.
  void sendGroup();
  // Keeps `raw` as the write in flight until the loop sees it finish;
  // `writers` finish as it does.
  void inFlight(Future<void, LPStreamErrors> raw,
                std::vector<Future<void, LPStreamErrors>> writers);
  // The loop has seen raw write `number` finish.
  void rawWriteDone(uint64_t number);

  // The pieces of one frame's plaintext, kept to reuse their room.
  std::vector<ByteView> pieces_;
  // The group: two bytes kept for the frame's length, then the plaintext of
  // the grouped writes, which is sealed in place; empty when none waits.
  Bytes group_;
  std::vector<Future<void, LPStreamErrors>> groupWriters_;
  // Raw writes handed over so far, and whether the last of them is in flight.
  uint64_t rawWrites_ = 0;
  bool sending_ = false;
};

std::string shortLog(const NoiseConnection* c);

// One frame's body from a raw connection (empty for L = 0).
Future<Bytes, LPStreamErrors> readFrame(Rc<Connection> conn);
// Fills `frame` (exactly 2 + plaintext + 16 bytes) with one encrypted frame.
void encryptFrame(NoiseConnection& conn, std::span<uint8_t> frame, ByteView plaintext);

// The "/noise" protocol: runs the XX handshake with this node's identity and
// static key and returns the `NoiseConnection`.
//
// Departing from the bare message order, each side checks the other's payload
// (signature and, when given, the expected peer id) as soon as it has it: the
// initiator before it sends message 3, so its identity never goes to a peer it
// has not verified. Each handshake also has an absolute deadline
// (`outboundDeadline` or `inboundDeadline`, by role) on top of the raw
// connection's idle timeout, which a peer could otherwise keep alive by
// trickling bytes.
class Noise : public Secure {
 public:
  HmacDrbgRef rng;
  PrivateKey localPrivateKey;
  // The protobuf encoding of the identity public key.
  Bytes localPublicKey;
  // The static key of every handshake of this object; wiped with it.
  noise::KeyPair noiseKeys;
  Bytes commonPrologue;
  Duration outboundDeadline = HandshakeTimeout;
  Duration inboundDeadline = HandshakeTimeout;

  // Derives the public key and draws the static key; `ResultError` of the
  // `CryptoError` when the identity yields no encodable public key.
  static Rc<Noise> make(HmacDrbgRef rng, PrivateKey privateKey, Bytes commonPrologue = {});
  ~Noise() override;

  // Sets the codec "/noise" after the base's handler.
  void init() override;
  // `NoiseHandshakeError`, decryption errors and the raw connection's stream
  // errors. On success the raw connection's peer id is the remote one and its
  // idle timeout is what it was before; on failure it is `HandshakeTimeout`.
  Future<Rc<SecureConn>, LPStreamErrors> handshake(Rc<Connection> conn, bool initiator,
                                                   Opt<PeerId> peerId) override;

  // A finished exchange and the identity it authenticated.
  struct Outcome {
    noise::HandshakeResult result;
    noise::RemoteIdentity remote;
  };
  // The three messages in each role, with `p2pSecret` as this side's payload.
  Future<Outcome, LPStreamErrors> handshakeXXOutbound(Rc<Connection> conn, Bytes p2pSecret,
                                                      Opt<PeerId> expected);
  Future<Outcome, LPStreamErrors> handshakeXXInbound(Rc<Connection> conn, Bytes p2pSecret,
                                                     Opt<PeerId> expected);
};

// Writes one handshake message: its length, then its body.
Future<void, LPStreamErrors> sendHSMessage(Rc<Connection> conn, Bytes body);

}  // namespace ravo
