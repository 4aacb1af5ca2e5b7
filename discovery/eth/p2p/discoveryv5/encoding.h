// The packet codec of Node Discovery v5 (v5.1 wire format) and the cryptography
// of its handshake. The codec turns messages into UDP packets and back: it masks
// headers with AES-128-CTR under the destination's id, seals messages with
// AES-128-GCM under the session keys, sends WHOAREYOU challenges and remembers
// them until they are answered, builds the handshake packets that set up
// sessions, and checks the handshakes it receives.
//
// It performs no I/O and owns no timer: the protocol object hands it each
// datagram with the sender's address, sends the bytes it returns, and expires
// challenges from `handshakes` itself. Every random value comes from the fill
// function passed in, in a fixed order per packet (IV first; a WHOAREYOU draws
// its id-nonce before its IV), so a scripted source reproduces packets byte for
// byte.
//
// `protocolId` is written into every header and must head every header read; it
// is therefore also covered by the handshake's id-signature. The node uses
// "d5ravo" and never changes it; the published wire vectors use "discv5".
//
// Decoding never raises on network input: a failure is one of the fixed texts
// listed at `decodePacket`, and its only effects are the documented ones (a
// used-up challenge, a deleted session, the counters). Private, ephemeral and
// session keys have no text form and reach no log or error text; cipher, HMAC
// and hash states are wiped after use.
//
// Belongs to the protocol object's event-loop thread; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "discovery/eth/common/keys.h"
#include "discovery/eth/p2p/discoveryv5/messages.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "discovery/eth/p2p/discoveryv5/sessions.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/results.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

using ProtocolId = std::array<uint8_t, 6>;
using IdNonce = std::array<uint8_t, 16>;
using MaskingIv = std::array<uint8_t, 16>;

// The node's own protocol id, "d5ravo".
inline constexpr ProtocolId protocolId{'d', '5', 'r', 'a', 'v', 'o'};
// The published one, "discv5".
inline constexpr ProtocolId discv5ProtocolId{'d', 'i', 's', 'c', 'v', '5'};

inline constexpr uint16_t protocolVersion = 1;
inline constexpr size_t ivSize = 16;
inline constexpr size_t staticHeaderSize = 23;
inline constexpr size_t gcmTagSize = 16;
inline constexpr size_t minPacketSize = 63;
inline constexpr size_t maxPacketSize = 1280;

// ---- handshake cryptography ----

struct HandshakeSecrets {
  AesKey initiatorKey{};
  AesKey recipientKey{};
  ~HandshakeSecrets();
};

// AES-128-CTR keyed with the first 16 bytes of the destination id, the IV as one
// 128-bit big-endian counter block; masking and unmasking are the same.
Bytes encryptHeader(const NodeId& destId, const MaskingIv& iv, ByteView header);
// The ciphertext followed by the 16-byte tag.
Bytes encryptGCM(const AesKey& key, const Nonce& nonce, ByteView plaintext, ByteView ad);
// Nothing when the tag does not match, and without running the cipher for 16
// bytes or fewer.
std::optional<Bytes> decryptGCM(const AesKey& key, const Nonce& nonce, ByteView ciphertext,
                                ByteView ad);
// A is the initiator (answers the WHOAREYOU), B the recipient (sent it). Either
// side passes its own private key and the other's public key.
HandshakeSecrets deriveKeys(const NodeId& a, const NodeId& b, const EthPrivateKey& privKey,
                            const EthPublicKey& pubKey, ByteView challengeData);
// SHA-256 of "discovery v5 identity proof", the challenge data, the ephemeral key
// bytes and the challenger's id.
std::array<uint8_t, 32> idHash(ByteView challengeData, ByteView ephKey, const NodeId& nodeId);
EthSignatureNR createIdSignature(const EthPrivateKey& privKey, ByteView challengeData,
                                 ByteView ephKey, const NodeId& nodeId);
bool verifyIdSignature(const EthSignatureNR& sig, ByteView challengeData, ByteView ephKey,
                       const NodeId& nodeId, const EthPublicKey& pubKey);

// ---- packets ----

enum class Flag : uint8_t { OrdinaryMessage = 0, Whoareyou = 1, HandshakeMessage = 2 };
RAVO_ENUM_NAMES(Flag, OrdinaryMessage, Whoareyou, HandshakeMessage)

struct StaticHeader {
  Flag flag = Flag::OrdinaryMessage;
  Nonce nonce{};
  uint16_t authdataSize = 0;
};

struct WhoareyouData {
  // The nonce of the packet that provoked the WHOAREYOU.
  Nonce requestNonce{};
  IdNonce idNonce{};
  // The challenged node's record sequence as the challenger knows it, 0 for none.
  uint64_t recordSeq = 0;
  // The masking IV and the unmasked header of the WHOAREYOU (63 bytes): the
  // salt of the key derivation and part of the identity proof.
  Bytes challengeData;
};

struct HandshakeKey {
  NodeId nodeId;
  Address address;
  friend bool operator==(const HandshakeKey&, const HandshakeKey&) = default;
};
struct HandshakeKeyHash {
  size_t operator()(const HandshakeKey& k) const noexcept;
};

struct Challenge {
  WhoareyouData whoareyouData;
  // The challenged node's key, when the protocol knew the node.
  std::optional<EthPublicKey> pubkey;
};

// How many challenges a codec keeps by default, in all and for one source
// address.
inline constexpr size_t DefaultChallengeCapacity = 1024;
inline constexpr size_t DefaultChallengesPerAddress = 32;

// The WHOAREYOU challenges sent and not yet answered or expired, one per node
// id and address. Any datagram can name an id it invents, and each new pair
// gets a challenge, so what a sender can make the table hold is bounded twice.
// One source address (`sourceOf`: an IPv4 address, an IPv6 /64) holds at most
// `perAddress`: a new challenge past that replaces the address's own oldest
// (`onShareFull` hears of it). The table holds at most `capacity`: when it is
// full, the oldest challenge of the address that holds the most goes first
// (counted in discovery_challenge_evictions). A flood from a few addresses
// thus never pushes out the challenge of an address that holds a few, and a
// peer that lost its challenge gets a new one if it writes again.
//
// Each stored challenge has a serial number, so that the timer started for it
// can tell it from a later challenge stored under the same key, and `onDrop`
// hears of each one that leaves before its expiry, so that its timer can go
// with it.
class ChallengeTable {
 public:
  // `capacity` >= 1 and `perAddress` >= 1.
  explicit ChallengeTable(size_t capacity, size_t perAddress = DefaultChallengesPerAddress);

  // Called with the serial number of a challenge pushed out, replaced or taken.
  std::function<void(uint64_t)> onDrop;
  // Called with the source address whose own oldest challenge a new one replaced.
  std::function<void(const std::string&)> onShareFull;

  // Stores the challenge under `key`, replacing any there; its serial number.
  uint64_t put(const HandshakeKey& key, Challenge challenge);
  // Removes and gives back the challenge under `key`.
  std::optional<Challenge> take(const HandshakeKey& key);
  // Removes the challenge under `key` only while it is the one stored with `serial`.
  void expire(const HandshakeKey& key, uint64_t serial);
  // The challenge under `key`, left in place; null when there is none.
  const Challenge* find(const HandshakeKey& key) const;
  // The serial number of the challenge under `key`, which must be there.
  uint64_t serialOf(const HandshakeKey& key) const;

  bool contains(const HandshakeKey& key) const { return entries_.contains(key); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t capacity() const { return capacity_; }
  size_t perAddress() const { return perAddress_; }
  // The challenges held for `source` (a `sourceOf` text), and the addresses
  // that hold any.
  size_t heldBy(const std::string& source) const;
  size_t sources() const { return sources_.size(); }
  void clear();

 private:
  struct Entry {
    Challenge challenge;
    uint64_t serial;
    std::string source;
  };
  using Iterator = std::unordered_map<HandshakeKey, Entry, HandshakeKeyHash>::iterator;
  // The serial numbers of one address's challenges, oldest first.
  using Held = std::set<uint64_t>;
  // How many an address holds, and its oldest serial number inverted, so that
  // the last weight is the address that holds the most and, among those, the
  // one whose oldest challenge is the oldest.
  using Weight = std::pair<size_t, uint64_t>;
  static Weight weightOf(const Held& held) { return {held.size(), ~*held.begin()}; }

  void erase(Iterator it);
  // `erase`, telling `onDrop`.
  void drop(Iterator it);
  void dropSerial(uint64_t serial);
  void link(const std::string& source, uint64_t serial);
  void unlink(const std::string& source, uint64_t serial);

  std::unordered_map<HandshakeKey, Entry, HandshakeKeyHash> entries_;
  // Serial numbers to keys, oldest first; the same entries as `entries_`.
  std::map<uint64_t, HandshakeKey> order_;
  // The same entries again, by source address.
  std::unordered_map<std::string, Held> sources_;
  // One weight per address of `sources_`.
  std::set<Weight> weights_;
  uint64_t nextSerial_ = 0;
  size_t capacity_;
  size_t perAddress_;
};

// A decoded packet, a variant on `flag`; reading a field the flag does not
// select is a defect.
class Packet {
 public:
  struct Ordinary {
    // Absent when no session key was found or the payload did not decrypt.
    std::optional<discv5::Message> messageOpt;
    Nonce requestNonce;
    NodeId srcId;
  };
  struct Handshake {
    discv5::Message message;
    // Built from the carried record, absent when none was carried.
    Rc<Node> node;
    NodeId srcIdHs;
  };

  explicit Packet(Ordinary p) : flag(Flag::OrdinaryMessage), body_(std::move(p)) {}
  explicit Packet(WhoareyouData w) : flag(Flag::Whoareyou), body_(std::move(w)) {}
  explicit Packet(Handshake p) : flag(Flag::HandshakeMessage), body_(std::move(p)) {}

  Flag flag;

  const std::optional<discv5::Message>& messageOpt() const {
    return get<Ordinary>("messageOpt").messageOpt;
  }
  const Nonce& requestNonce() const { return get<Ordinary>("requestNonce").requestNonce; }
  const NodeId& srcId() const { return get<Ordinary>("srcId").srcId; }
  const WhoareyouData& whoareyou() const { return get<WhoareyouData>("whoareyou"); }
  const discv5::Message& message() const { return get<Handshake>("message").message; }
  const Rc<Node>& node() const { return get<Handshake>("node").node; }
  const NodeId& srcIdHs() const { return get<Handshake>("srcIdHs").srcIdHs; }

 private:
  template <class B>
  const B& get(std::string_view field) const {
    return selectedField<B>(body_, field, "Packet", "flag", flag);
  }

  std::variant<Ordinary, WhoareyouData, Handshake> body_;
};

struct EncodedPacket {
  Bytes packet;
  // The header's nonce: a WHOAREYOU answering this packet names it.
  Nonce nonce;
};

// The codec's counters, registered in the default registry by the first codec.
Counter& discoverySessionLruCacheHits();
Counter& discoverySessionLruCacheMisses();
Counter& discoverySessionDecryptFailures();
Counter& discoveryChallengeEvictions();
// What the bounds per source address held back, by reason: "challenge_share",
// "session_share", "challenge_rate", "handshake_rate", "request_rate",
// "send_share", "send_queue" (see `AddressLimits`).
Counter& discoveryAddressLimits();

class Codec {
 public:
  Codec(Rc<Node> localNode, EthPrivateKey privKey, size_t sessionCacheCapacity,
        ProtocolId protocolId = ravo::protocolId,
        size_t challengeCapacity = DefaultChallengeCapacity,
        size_t challengesPerAddress = DefaultChallengesPerAddress,
        size_t sessionsPerAddress = DefaultSessionsPerAddress);

  // Sealed under the session of (id, address) when there is one. Without one,
  // 20 random bytes stand in for the message: the recipient cannot decrypt them
  // and answers with a WHOAREYOU. Counts a cache hit or miss.
  EncodedPacket encodeMessagePacket(const SkRngFill& rng, const NodeId& toId, const Address& toAddr,
                                    ByteView message);
  // Stores the challenge under (id, address), replacing any there (and, in a
  // full table, the oldest).
  Bytes encodeWhoareyouPacket(const SkRngFill& rng, const NodeId& toId, const Address& toAddr,
                              const Nonce& requestNonce, uint64_t recordSeq,
                              const std::optional<EthPublicKey>& pubkey);
  // Answers a WHOAREYOU: signs its challenge with a fresh ephemeral key, carries
  // the local record when the challenger's sequence number is older, and stores
  // the new session for (id, address) before returning.
  Bytes encodeHandshakePacket(const SkRngFill& rng, const NodeId& toId, const Address& toAddr,
                              ByteView message, const WhoareyouData& whoareyouData,
                              const EthPublicKey& pubkey);

  // The failure texts, in the order they can be reached: "Packet size too
  // small", "Packet size too big", "Invalid protocol id", "Invalid protocol
  // version", "Invalid packet flag", "Authdata is smaller than authdata-size
  // indicates", "Invalid header length for ordinary message packet", "Invalid
  // message length for ordinary message packet", "Invalid header length for
  // whoareyou packet", "Invalid message length for whoareyou packet", "Invalid
  // header for handshake message packet: no authdata-head", "Invalid message
  // length for handshake message packet", "Invalid header for handshake message
  // packet", "No challenge found: timed out or unsolicited packet" (from here on
  // the challenge is used up), "Too many handshake checks from this address"
  // (when `admitHandshakeCheck` refuses), the key parser's texts, "Invalid
  // encoded ENR", "Invalid node id: does not match node id of ENR", "Missing
  // ENR in handshake packet", the signature parser's texts, "Invalid
  // id-signature", "Decryption of message failed in handshake packet" (the
  // session of that id and address is deleted), and the texts of
  // `decodeMessage`.
  //
  // An ordinary packet that does not decrypt is no error: it gives a packet
  // without message, deletes the session of that id and address and counts a
  // decrypt failure.
  Result<Packet, std::string> decodePacket(const Address& fromAddr, ByteView packet);

  bool hasHandshake(const HandshakeKey& key) const { return handshakes.contains(key); }

  // Asked for each handshake that answers a challenge, once the challenge is
  // taken and before the record and the id-signature are checked, the costly
  // part of decoding: false refuses the packet. Unset, every one is checked.
  std::function<bool(const Address&)> admitHandshakeCheck;

  Rc<Node> localNode;
  EthPrivateKey privKey;
  ChallengeTable handshakes;
  Sessions sessions;
  ProtocolId protocolId;

 private:
  Bytes encodeStaticHeader(Flag flag, const Nonce& nonce, size_t authdataSize) const;
  Result<Packet, std::string> decodeMessagePacket(const Address& fromAddr, const Nonce& nonce,
                                                  ByteView ivAndHeader, ByteView ciphertext);
  Result<Packet, std::string> decodeHandshakePacket(const Address& fromAddr, const Nonce& nonce,
                                                    ByteView ivAndHeader, ByteView ciphertext);
};

}  // namespace ravo
