/*
 * Builds and parses discovery v5 packets: a masking IV, a header masked under the receiver's node
 * id, and a message sealed with AES-128-GCM over the IV and plain header. Without a session,
 * random bytes go out in place of the message; the WHOAREYOU that answers them leads to a
 * handshake packet, from which both ends derive the same two keys. Challenges wait in a table
 * until a handshake takes them, newer ones displace them or they expire. Decoding checks sizes and
 * fields first, then looks up state, and does the costly cryptography last.
 */
#include "discovery/eth/p2p/discoveryv5/encoding.h"

#include <bearssl.h>

#include <algorithm>
#include <cstring>

#include "discovery/eth/p2p/discoveryv5/hkdf.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discovery/eth/rlp.h"
#include "foundation/errors.h"
#include "libp2p/crypto/sha256.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

constexpr std::string_view kKeyAgreementInfo = "discovery v5 key agreement";
constexpr std::string_view kIdProofPrefix = "discovery v5 identity proof";
constexpr size_t kOrdinaryAuthdataSize = 32;
// The 16-byte id-nonce and the 8-byte record sequence number.
constexpr size_t kWhoareyouAuthdataSize = 24;
// src-id, sig-size and eph-key-size.
constexpr size_t kHandshakeAuthdataHeadSize = 34;
constexpr uint8_t kSigSize = 64;
constexpr uint8_t kEphKeySize = 33;

// BearSSL's AES-NI and PCLMUL code when the processor has them, its constant-time
// 64-bit code otherwise; chosen once.
struct AesImpl {
  const br_block_ctr_class* ctr;
  br_ghash ghash;
};

// The two accelerated routines are looked up separately, and each getter yields null when the
// processor lacks its instructions, so one may fall back to portable code while the other does
// not.
const AesImpl& aesImpl() {
  static const AesImpl impl = [] {
    AesImpl i{br_aes_x86ni_ctr_get_vtable(), br_ghash_pclmul_get()};
    if (i.ctr == nullptr) i.ctr = &br_aes_ct64_ctr_vtable;
    if (i.ghash == nullptr) i.ghash = &br_ghash_ctmul64;
    return i;
  }();
  return impl;
}

// AES-128-CTR whose whole 16-byte block is one big-endian counter, with a key
// stream that continues across calls of any length. BearSSL counts only the last
// 32 bits, so at their wrap the carry is taken into the first 12 bytes here.
// Headers are masked in pieces (the static header, then the authdata), so the
// key stream is made four blocks at a time: one cipher call covers a header.
class Ctr128 {
 public:
  // Only 16 key bytes are read, so a caller passing a 32-byte node id masks with its first half.
  // The last four IV bytes become the running counter `cc_`; the first twelve stay in `iv_` and
  // change only on a carry.
  Ctr128(const uint8_t* key, const MaskingIv& iv) {
    aesImpl().ctr->init(&keys_.vtable, key, 16);
    std::memcpy(iv_, iv.data(), 12);
    cc_ = uint32_t{iv[12]} << 24 | uint32_t{iv[13]} << 16 | uint32_t{iv[14]} << 8 | iv[15];
  }
  ~Ctr128() { burnMem(this, sizeof *this); }
  Ctr128(const Ctr128&) = delete;
  Ctr128& operator=(const Ctr128&) = delete;

  // Uses up the buffered key stream before making more. A 23-byte static header takes bytes 0 to
  // 22 of a fresh 64, and 32 bytes of authdata take the next 32 without a new cipher call. With
  // 131 bytes of authdata, 41 come from the buffer, 80 go straight through the cipher and the last
  // 10 use a new buffer.
  void apply(uint8_t* d, size_t n) {
    size_t k = std::min(n, sizeof stream_ - used_);
    xorStream(d, k);
    d += k;
    n -= k;
    if (n == 0) return;
    // Whole blocks beyond one stream's worth go straight through the cipher.
    if (n > sizeof stream_) {
      size_t full = n & ~size_t{15};
      runBlocks(d, full);
      d += full;
      n -= full;
    }
    // The buffer is fully used here, with `used_` at 64, so the next call starts on fresh blocks.
    if (n == 0) return;
    // Counter mode XORs its key stream into the data, so running it over zeros leaves the bare key
    // stream.
    std::memset(stream_, 0, sizeof stream_);
    runBlocks(stream_, sizeof stream_);
    used_ = 0;
    xorStream(d, n);
  }

 private:
  // The next n bytes of the stream (n is within what is left).
  void xorStream(uint8_t* d, size_t n) {
    // The copies through `memcpy` let eight bytes be XORed at a time whatever the alignment of
    // either side.
    const uint8_t* k = stream_ + used_;
    used_ += n;
    for (; n >= 8; n -= 8, d += 8, k += 8) {
      uint64_t x, y;
      std::memcpy(&x, d, 8);
      std::memcpy(&y, k, 8);
      x ^= y;
      std::memcpy(d, &x, 8);
    }
    for (; n > 0; --n) *d++ ^= *k++;
  }

  // `n` is a multiple of 16.
  void runBlocks(uint8_t* d, size_t n) {
    // Splits the run where the 32-bit counter wraps. With `cc_` at 0xFFFFFFFE and 64 bytes to do,
    // `beforeWrap` is 2, so 32 bytes are processed, the counter returns to 0, the carry goes into
    // `iv_`, and the other 32 bytes follow under the new prefix. A run that ends exactly at the
    // wrap takes the carry too, so the next call continues correctly.
    while (n > 0) {
      uint64_t beforeWrap = (uint64_t{1} << 32) - cc_;
      size_t chunk = n / 16 >= beforeWrap ? static_cast<size_t>(beforeWrap * 16) : n;
      cc_ = keys_.vtable->run(&keys_.vtable, iv_, cc_, d, chunk);
      if (chunk / 16 == beforeWrap)
        for (size_t i = 12; i-- > 0;)
          if (++iv_[i] != 0) break;
      d += chunk;
      n -= chunk;
    }
  }

  br_aes_gen_ctr_keys keys_;
  uint8_t iv_[12];
  uint32_t cc_;
  uint8_t stream_[64] = {};
  // Starting at the full size marks the buffer as empty, which makes the first `apply` generate
  // key stream.
  size_t used_ = sizeof stream_;
};

// One AES-128-GCM operation; the states are wiped when it goes.
class Gcm {
 public:
  // BearSSL requires this order: set the nonce, feed the additional data, flip to the payload,
  // then run and ask for the tag. An object therefore serves one `encrypt` or one `decrypt`.
  Gcm(const AesKey& key, const Nonce& nonce, ByteView ad) {
    const AesImpl& impl = aesImpl();
    impl.ctr->init(&keys_.vtable, key.data(), key.size());
    br_gcm_init(&gcm_, &keys_.vtable, impl.ghash);
    br_gcm_reset(&gcm_, nonce.data(), nonce.size());
    br_gcm_aad_inject(&gcm_, ad.data(), ad.size());
    br_gcm_flip(&gcm_);
  }
  ~Gcm() {
    burnMem(&gcm_, sizeof gcm_);
    burnMem(&keys_, sizeof keys_);
  }
  // `gcm_` keeps a pointer to `keys_` inside the same object, so a copied state would still refer
  // to the original's keys.
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  void encrypt(uint8_t* d, size_t n, uint8_t* tag) {
    br_gcm_run(&gcm_, 1, d, n);
    br_gcm_get_tag(&gcm_, tag);
  }
  // The plaintext is written over `d` before the tag is compared, so on false the caller must
  // discard what `d` holds.
  bool decrypt(uint8_t* d, size_t n, const uint8_t* tag) {
    br_gcm_run(&gcm_, 0, d, n);
    return br_gcm_check_tag(&gcm_, tag) == 1;
  }

 private:
  br_aes_gen_ctr_keys keys_;
  br_gcm_context gcm_;
};

// Masking is an XOR, so the same call masks and unmasks. The key comes from the id of the node
// that receives the packet, not of the one that sends it.
void maskInPlace(const NodeId& id, const MaskingIv& iv, std::span<uint8_t> data) {
  NodeIdBytes key = toBytesBE(id);
  Ctr128 ctr(key.data(), iv);
  ctr.apply(data.data(), data.size());
}

void append(Bytes& out, ByteView b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Writes the low `width` bytes, highest first: 0x0102 with width 2 gives 01 02. Higher bytes are
// silently cut off, so callers must make sure the value fits.
void appendBE(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t readBE(ByteView b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// The view must hold at least N bytes; anything beyond them is ignored.
template <size_t N>
std::array<uint8_t, N> arrayOf(ByteView b) {
  std::array<uint8_t, N> out;
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

Result<Packet, std::string> fail(const char* text) {
  return err(std::string(text));
}

// A whole packet's worth of bytes on the stack: the unmasked header and the
// decrypted message of one packet need no allocation.
using PacketBuffer = std::array<uint8_t, maxPacketSize>;

// Copies the IV and the static header into `out` and unmasks the header there,
// checks it, then does the same for the authdata with the same key stream. `out`
// then begins with the masking IV and the unmasked header: the GCM additional
// data and a WHOAREYOU's challenge data.
Result<StaticHeader, std::string> decodeHeader(const NodeId& localId, const ProtocolId& protocol,
                                               ByteView packet, PacketBuffer& out) {
  // These copies have no bound of their own and rely on the size checks in `decodePacket`. Since
  // the packet is no longer than `out`, authdata that lies within the packet also fits into `out`.
  std::copy_n(packet.begin(), ivSize + staticHeaderSize, out.begin());
  NodeIdBytes key = toBytesBE(localId);
  Ctr128 ctr(key.data(), arrayOf<ivSize>(packet));
  uint8_t* sh = out.data() + ivSize;
  ctr.apply(sh, staticHeaderSize);
  if (!std::equal(protocol.begin(), protocol.end(), sh))
    return err(std::string("Invalid protocol id"));
  if (readBE(ByteView(sh + 6, 2)) != protocolVersion)
    return err(std::string("Invalid protocol version"));
  if (sh[8] > static_cast<uint8_t>(Flag::HandshakeMessage))
    return err(std::string("Invalid packet flag"));
  StaticHeader h;
  h.flag = static_cast<Flag>(sh[8]);
  h.nonce = arrayOf<12>(ByteView(sh + 9, 12));
  h.authdataSize = static_cast<uint16_t>(readBE(ByteView(sh + 21, 2)));
  const size_t authStart = ivSize + staticHeaderSize;
  if (packet.size() < authStart + h.authdataSize)
    return err(std::string("Authdata is smaller than authdata-size indicates"));
  std::copy_n(packet.begin() + authStart, h.authdataSize, out.begin() + authStart);
  // Has to follow the static header on the same `ctr`, since the authdata is masked with the key
  // stream from byte 23 on.
  ctr.apply(out.data() + authStart, h.authdataSize);
  return ok(h);
}

// Decrypts the ciphertext (tag last) into `out`; the plaintext's length, or
// nothing when the tag does not match, and without running the cipher for 16
// bytes or fewer. A failed decryption leaves `out` wiped.
std::optional<size_t> decryptInto(const AesKey& key, const Nonce& nonce, ByteView ciphertext,
                                  ByteView ad, uint8_t* out) {
  if (ciphertext.size() <= gcmTagSize) return std::nullopt;
  size_t n = ciphertext.size() - gcmTagSize;
  std::copy_n(ciphertext.begin(), n, out);
  Gcm gcm(key, nonce, ad);
  if (!gcm.decrypt(out, n, ciphertext.data() + n)) {
    burnMem(out, n);
    return std::nullopt;
  }
  return n;
}

// The header nonce is the one of the packet being answered, which lets the receiver match the two.
// The IV and header are copied because the view points into the stack buffer of `decodePacket`,
// while the challenge data is needed later for the handshake.
Result<Packet, std::string> decodeWhoareyouPacket(const Nonce& nonce, ByteView ivAndHeader,
                                                  ByteView ciphertext) {
  ByteView authdata = ivAndHeader.subspan(ivSize + staticHeaderSize);
  if (authdata.size() != kWhoareyouAuthdataSize)
    return fail("Invalid header length for whoareyou packet");
  if (!ciphertext.empty()) return fail("Invalid message length for whoareyou packet");
  return ok(Packet(WhoareyouData{nonce, arrayOf<16>(authdata), readBE(authdata.subspan(16, 8)),
                                 Bytes(ivAndHeader.begin(), ivAndHeader.end())}));
}

}  // namespace

// ---- handshake cryptography ----

HandshakeSecrets::~HandshakeSecrets() {
  burnMem(initiatorKey.data(), initiatorKey.size());
  burnMem(recipientKey.data(), recipientKey.size());
}

Bytes encryptHeader(const NodeId& destId, const MaskingIv& iv, ByteView header) {
  Bytes out(header.begin(), header.end());
  maskInPlace(destId, iv, out);
  return out;
}

// The result is 16 bytes longer than the plaintext, with the tag at the end, which is the layout
// `decryptInto` expects.
Bytes encryptGCM(const AesKey& key, const Nonce& nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + gcmTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  Gcm gcm(key, nonce, ad);
  gcm.encrypt(out.data(), plaintext.size(), out.data() + plaintext.size());
  return out;
}

std::optional<Bytes> decryptGCM(const AesKey& key, const Nonce& nonce, ByteView ciphertext,
                                ByteView ad) {
  // Tested here as well as in `decryptInto`, because the subtraction on the next line would wrap
  // around for a shorter input.
  if (ciphertext.size() <= gcmTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - gcmTagSize);
  if (!decryptInto(key, nonce, ciphertext, ad, out.data())) return std::nullopt;
  return out;
}

// `a` is the node that sends the handshake and `b` the one that receives it; both ends must pass
// them in that order or their keys differ. One end combines its ephemeral private key with the
// peer's static public key, the other its static private key with the ephemeral public key, and
// both reach the same secret. The challenge data ties the keys to one WHOAREYOU.
HandshakeSecrets deriveKeys(const NodeId& a, const NodeId& b, const EthPrivateKey& privKey,
                            const EthPublicKey& pubKey, ByteView challengeData) {
  SharedSecretFull secret = ecdhSharedSecretFull(privKey, pubKey);
  std::array<uint8_t, kKeyAgreementInfo.size() + 64> info;
  std::copy(kKeyAgreementInfo.begin(), kKeyAgreementInfo.end(), info.begin());
  auto aBytes = toBytesBE(a);
  auto bBytes = toBytesBE(b);
  std::copy(aBytes.begin(), aBytes.end(), info.begin() + kKeyAgreementInfo.size());
  std::copy(bBytes.begin(), bBytes.end(), info.begin() + kKeyAgreementInfo.size() + 32);
  std::array<uint8_t, 32> okm;
  hkdf(ByteView(secret.data), challengeData, ByteView(info), okm);
  HandshakeSecrets out;
  // The 32 derived bytes are split in two: the first 16 encrypt what the initiator sends, the last
  // 16 what the recipient sends.
  std::copy_n(okm.begin(), 16, out.initiatorKey.begin());
  std::copy_n(okm.begin() + 16, 16, out.recipientKey.begin());
  burnMem(okm.data(), okm.size());
  burnMem(secret.data.data(), secret.data.size());
  return out;
}

// `nodeId` is the node that receives the handshake: the signer passes `toId` and the verifier its
// own id. Binding it in means a signature made for one node does not verify at another.
std::array<uint8_t, 32> idHash(ByteView challengeData, ByteView ephKey, const NodeId& nodeId) {
  // The state is freed through OpenSSL's clearing free when `h` goes.
  Sha256 h;
  h.update(byteView(kIdProofPrefix));
  h.update(challengeData);
  h.update(ephKey);
  auto id = toBytesBE(nodeId);
  h.update(ByteView(id));
  return h.finishSpent();
}

EthSignatureNR createIdSignature(const EthPrivateKey& privKey, ByteView challengeData,
                                 ByteView ephKey, const NodeId& nodeId) {
  Hash32 digest{idHash(challengeData, ephKey, nodeId)};
  return signNR(privKey, digest);
}

bool verifyIdSignature(const EthSignatureNR& sig, ByteView challengeData, ByteView ephKey,
                       const NodeId& nodeId, const EthPublicKey& pubKey) {
  Hash32 digest{idHash(challengeData, ephKey, nodeId)};
  return verify(sig, digest, pubKey);
}

// ---- packets ----

size_t HandshakeKeyHash::operator()(const HandshakeKey& k) const noexcept {
  // The same node at two addresses makes two keys, so both parts enter the hash.
  size_t h = NodeIdHash{}(k.nodeId);
  return h ^ (AddressHash{}(k.address) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The counter is created on the first call and shared by later ones, as in the accessors below.
Counter& discoverySessionLruCacheHits() {
  static std::shared_ptr<Counter> c =
      newCounter("discovery_session_lru_cache_hits", "Session LRU cache hits");
  return *c;
}

Counter& discoverySessionLruCacheMisses() {
  static std::shared_ptr<Counter> c =
      newCounter("discovery_session_lru_cache_misses", "Session LRU cache misses");
  return *c;
}

Counter& discoverySessionDecryptFailures() {
  static std::shared_ptr<Counter> c =
      newCounter("discovery_session_decrypt_failures", "Session decrypt failures");
  return *c;
}

Counter& discoveryChallengeEvictions() {
  static std::shared_ptr<Counter> c =
      newCounter("discovery_challenge_evictions",
                 "WHOAREYOU challenges dropped from a full table, oldest first");
  return *c;
}

Counter& discoveryAddressLimits() {
  static std::shared_ptr<Counter> c =
      newCounter("discovery_address_limits",
                 "Discovery challenges, handshake checks, requests and answers held back by their "
                 "address's bounds",
                 {"reason"});
  return *c;
}

// Four containers describe the same challenges and must change together: `entries_` by key,
// `order_` by serial, `sources_` with the serials each address holds, and `weights_`, which ranks
// the addresses for eviction. Both limits must be at least 1, otherwise `put` could be asked to
// evict from an empty table.
ChallengeTable::ChallengeTable(size_t capacity, size_t perAddress)
    : capacity_(capacity), perAddress_(perAddress) {
  RAVO_ASSERT(capacity >= 1, "a challenge table holds at least one challenge");
  RAVO_ASSERT(perAddress >= 1, "an address may hold at least one challenge");
}

// A challenge already stored under the key goes first, so replacing it does not count against the
// address's share or the capacity. The share is enforced before the capacity, so an address at its
// limit loses its own oldest challenge and normally displaces nobody else's.
uint64_t ChallengeTable::put(const HandshakeKey& key, Challenge challenge) {
  if (auto it = entries_.find(key); it != entries_.end()) drop(it);
  std::string source = sourceOf(key.address);
  if (auto held = sources_.find(source);
      held != sources_.end() && held->second.size() >= perAddress_) {
    // Serials only grow, so the first in the set is the oldest. With a share of 2 and serials 4
    // and 9 held, 4 is dropped. This may also remove the address from `sources_`, after which
    // `held` must not be used.
    dropSerial(*held->second.begin());
    if (onShareFull) onShareFull(source);
  }
  while (entries_.size() >= capacity_) {
    // Serials are kept complemented in the weights, so that between weights equal in their first
    // part the older serial sorts last: ~5 is greater than ~9, and 5 is dropped first.
    dropSerial(~weights_.rbegin()->second);
    incCounter(discoveryChallengeEvictions());
  }
  const uint64_t serial = nextSerial_++;
  // Must come before the entry is stored, because `source` is moved into it.
  link(source, serial);
  entries_.emplace(key, Entry{std::move(challenge), serial, std::move(source)});
  order_.emplace(serial, key);
  return serial;
}

// The challenge is removed as it is handed out, so it can serve one handshake attempt only.
// Removal goes through `drop`, so `onDrop` is told the serial.
std::optional<Challenge> ChallengeTable::take(const HandshakeKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Challenge challenge = std::move(it->second.challenge);
  drop(it);
  return challenge;
}

// The serial guards a replacement: if challenge 7 was replaced by 8 under the same key, a late
// expiry for 7 finds 8 and leaves it alone. Unlike `take` and `put`, this does not call `onDrop`.
void ChallengeTable::expire(const HandshakeKey& key, uint64_t serial) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.serial == serial) erase(it);
}

// The pointer leads into the table and is valid only while that entry stays there.
const Challenge* ChallengeTable::find(const HandshakeKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.challenge;
}

uint64_t ChallengeTable::serialOf(const HandshakeKey& key) const {
  auto it = entries_.find(key);
  RAVO_ASSERT(it != entries_.end(), "serial number of a challenge not stored");
  return it->second.serial;
}

size_t ChallengeTable::heldBy(const std::string& source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.size();
}

// Empties all four containers without calling `onDrop`. The serial counter runs on, so an old
// serial cannot match a challenge stored afterwards.
void ChallengeTable::clear() {
  entries_.clear();
  order_.clear();
  sources_.clear();
  weights_.clear();
}

// The entry goes last, because the source and serial used by the steps before it live inside it.
void ChallengeTable::erase(Iterator it) {
  unlink(it->second.source, it->second.serial);
  order_.erase(it->second.serial);
  entries_.erase(it);
}

// The serial is copied out before the entry dies, and `onDrop` runs once the table is consistent
// again.
void ChallengeTable::drop(Iterator it) {
  const uint64_t serial = it->second.serial;
  erase(it);
  if (onDrop) onDrop(serial);
}

void ChallengeTable::dropSerial(uint64_t serial) {
  drop(entries_.find(order_.at(serial)));
}

void ChallengeTable::link(const std::string& source, uint64_t serial) {
  Held& held = sources_[source];
  // A weight is computed from the set, so the old one has to be removed before the set changes;
  // afterwards it could no longer be found. A new address has an empty set and no weight yet.
  if (!held.empty()) weights_.erase(weightOf(held));
  held.insert(serial);
  weights_.insert(weightOf(held));
}

void ChallengeTable::unlink(const std::string& source, uint64_t serial) {
  auto it = sources_.find(source);
  weights_.erase(weightOf(it->second));
  it->second.erase(serial);
  // An address holding nothing leaves the table, so `sources_` does not grow with past addresses
  // and `weightOf` is not called on an empty set.
  if (it->second.empty())
    sources_.erase(it);
  else
    weights_.insert(weightOf(it->second));
}

Codec::Codec(Rc<Node> localNode, EthPrivateKey privKey, size_t sessionCacheCapacity,
             ProtocolId protocolId, size_t challengeCapacity, size_t challengesPerAddress,
             size_t sessionsPerAddress)
    : localNode(std::move(localNode)),
      privKey(privKey),
      handshakes(challengeCapacity, challengesPerAddress),
      sessions(sessionCacheCapacity, sessionsPerAddress),
      protocolId(protocolId) {
  // Touching the counters here creates them before the first packet is handled.
  discoverySessionLruCacheHits();
  discoverySessionLruCacheMisses();
  discoverySessionDecryptFailures();
  discoveryChallengeEvictions();
  discoveryAddressLimits();
}

// Writes 6 bytes of protocol id, 2 of version, 1 of flag, 12 of nonce and 2 of authdata size, 23
// in all, with room reserved for the authdata. The assertion matters because the size field keeps
// 16 bits: 65536 would be written as 0.
Bytes Codec::encodeStaticHeader(Flag flag, const Nonce& nonce, size_t authdataSize) const {
  RAVO_ASSERT(authdataSize <= UINT16_MAX, "authdata larger than its size field");
  Bytes h;
  h.reserve(staticHeaderSize + authdataSize);
  append(h, ByteView(protocolId));
  appendBE(h, protocolVersion, 2);
  h.push_back(static_cast<uint8_t>(flag));
  append(h, ByteView(nonce));
  appendBE(h, authdataSize, 2);
  return h;
}

// Without a session `message` is not sent at all: 20 random bytes take its place, enough to pass
// the peer's minimum length, and the caller has to send the message again in the handshake. The
// nonce is returned because a WHOAREYOU repeats it.
EncodedPacket Codec::encodeMessagePacket(const SkRngFill& rng, const NodeId& toId,
                                         const Address& toAddr, ByteView message) {
  MaskingIv iv;
  rng(iv);
  Rc<Session> session = sessions.load(toId, toAddr);
  Nonce nonce;
  if (session) {
    incCounter(discoverySessionLruCacheHits());
    nonce = nextNonce(*session, rng);
  } else {
    incCounter(discoverySessionLruCacheMisses());
    rng(nonce);
  }
  // The packet is built in place: IV, plain header (the GCM additional data),
  // ciphertext; then the header is masked.
  Bytes packet(iv.begin(), iv.end());
  append(packet, encodeStaticHeader(Flag::OrdinaryMessage, nonce, kOrdinaryAuthdataSize));
  auto src = toBytesBE(localNode->id);
  append(packet, ByteView(src));
  size_t headerEnd = packet.size();
  if (session) {
    append(packet, encryptGCM(session->writeKey, nonce, message, ByteView(packet)));
  } else {
    packet.resize(headerEnd + 20);
    rng(std::span<uint8_t>(packet).subspan(headerEnd));
  }
  // Masking comes after encryption, since the additional data is the unmasked header. The IV
  // before it and the ciphertext after it stay as they are.
  maskInPlace(toId, iv, std::span<uint8_t>(packet).subspan(ivSize, headerEnd - ivSize));
  return {std::move(packet), nonce};
}

Bytes Codec::encodeWhoareyouPacket(const SkRngFill& rng, const NodeId& toId, const Address& toAddr,
                                   const Nonce& requestNonce, uint64_t recordSeq,
                                   const std::optional<EthPublicKey>& pubkey) {
  IdNonce idNonce;
  rng(idNonce);
  MaskingIv iv;
  rng(iv);
  Bytes packet(iv.begin(), iv.end());
  append(packet, encodeStaticHeader(Flag::Whoareyou, requestNonce, kWhoareyouAuthdataSize));
  append(packet, ByteView(idNonce));
  appendBE(packet, recordSeq, 8);
  // The stored copy must be taken before the masking below. It equals the IV and unmasked header
  // that the receiver rebuilds, and both ends feed those bytes into the id-signature and the keys.
  // `pubkey` is kept for a handshake that brings no record.
  Challenge challenge{{requestNonce, idNonce, recordSeq, packet}, pubkey};
  maskInPlace(toId, iv, std::span<uint8_t>(packet).subspan(ivSize));
  handshakes.put(HandshakeKey{toId, toAddr}, std::move(challenge));
  return packet;
}

// Answers a WHOAREYOU and opens the session from the initiator's side. The authdata is 32 + 1 + 1
// + 64 + 33 = 131 bytes, followed by the local record when the peer's copy is older.
Bytes Codec::encodeHandshakePacket(const SkRngFill& rng, const NodeId& toId, const Address& toAddr,
                                   ByteView message, const WhoareyouData& whoareyouData,
                                   const EthPublicKey& pubkey) {
  MaskingIv iv;
  rng(iv);
  Bytes authdata;
  auto src = toBytesBE(localNode->id);
  append(authdata, ByteView(src));
  authdata.push_back(kSigSize);
  authdata.push_back(kEphKeySize);
  EthKeyPair eph = EthKeyPair::random(rng);
  auto ephKey = eph.pubkey.toRawCompressed();
  auto sig = createIdSignature(privKey, whoareyouData.challengeData, ephKey, toId).toRaw();
  append(authdata, ByteView(sig));
  append(authdata, ByteView(ephKey));
  const Record& record = localNode->record;
  // If the peer reports sequence 3 and the record is at 4, the record is sent; at equal numbers it
  // is left out and the peer must already know the public key.
  if (whoareyouData.recordSeq < record.seqNum) append(authdata, ByteView(record.raw));

  HandshakeSecrets secrets =
      deriveKeys(localNode->id, toId, eph.seckey, pubkey, whoareyouData.challengeData);
  // The ephemeral private key has no use once the session keys are derived.
  burnMem(eph.seckey.key.data.data(), eph.seckey.key.data.size());
  // The read key comes first and the write key second. This node is the initiator, so it reads
  // with the recipient's key; `decodeHandshakePacket` stores the pair the other way round.
  auto session = makeRc<Session>(secrets.recipientKey, secrets.initiatorKey);
  sessions.store(toId, toAddr, session);
  Nonce nonce = nextNonce(*session, rng);

  Bytes packet(iv.begin(), iv.end());
  append(packet, encodeStaticHeader(Flag::HandshakeMessage, nonce, authdata.size()));
  append(packet, ByteView(authdata));
  size_t headerEnd = packet.size();
  append(packet, encryptGCM(secrets.initiatorKey, nonce, message, ByteView(packet)));
  maskInPlace(toId, iv, std::span<uint8_t>(packet).subspan(ivSize, headerEnd - ivSize));
  return packet;
}

Result<Packet, std::string> Codec::decodePacket(const Address& fromAddr, ByteView packet) {
  if (packet.size() < minPacketSize) return fail("Packet size too small");
  if (packet.size() > maxPacketSize) return fail("Packet size too big");
  PacketBuffer buffer;
  auto decoded = decodeHeader(localNode->id, protocolId, packet, buffer);
  if (decoded.isErr()) return err(std::move(decoded.error()));
  const StaticHeader& h = decoded.value();
  // Both this view and those cut from it point into `buffer`, so whatever a decoder returns must
  // own its bytes.
  ByteView ivAndHeader(buffer.data(), ivSize + staticHeaderSize + h.authdataSize);
  ByteView ciphertext = packet.subspan(ivAndHeader.size());
  switch (h.flag) {
    case Flag::OrdinaryMessage:
      return decodeMessagePacket(fromAddr, h.nonce, ivAndHeader, ciphertext);
    case Flag::Whoareyou:
      return decodeWhoareyouPacket(h.nonce, ivAndHeader, ciphertext);
    case Flag::HandshakeMessage:
    default:
      return decodeHandshakePacket(fromAddr, h.nonce, ivAndHeader, ciphertext);
  }
}

// A missing session or a failed decryption is not an error: the result carries no message, only
// the nonce and source id that a WHOAREYOU needs. An error is returned for wrong lengths or for a
// decrypted message that does not parse, and in the latter case the session stays.
Result<Packet, std::string> Codec::decodeMessagePacket(const Address& fromAddr, const Nonce& nonce,
                                                       ByteView ivAndHeader, ByteView ciphertext) {
  if (ivAndHeader.size() - ivSize != staticHeaderSize + kOrdinaryAuthdataSize)
    return fail("Invalid header length for ordinary message packet");
  if (ciphertext.size() < gcmTagSize)
    return fail("Invalid message length for ordinary message packet");
  NodeId srcId = nodeIdFromBytesBE(
      ivAndHeader.subspan(ivSize + staticHeaderSize).first<kOrdinaryAuthdataSize>());
  // Sessions are found by node id and address together, so a known node writing from a new address
  // counts as a miss.
  std::optional<AesKey> readKey = sessions.loadReadKey(srcId, fromAddr);
  if (!readKey) {
    incCounter(discoverySessionLruCacheMisses());
    return ok(Packet(Packet::Ordinary{std::nullopt, nonce, srcId}));
  }
  incCounter(discoverySessionLruCacheHits());
  PacketBuffer plaintext;
  std::optional<size_t> n = decryptInto(*readKey, nonce, ciphertext, ivAndHeader, plaintext.data());
  burnMem(readKey->data(), readKey->size());
  if (!n) {
    // With the session gone, the next message to this peer goes out as random bytes, which starts
    // a new handshake.
    sessions.del(srcId, fromAddr);
    incCounter(discoverySessionDecryptFailures());
    return ok(Packet(Packet::Ordinary{std::nullopt, nonce, srcId}));
  }
  auto message = decodeMessage(ByteView(plaintext.data(), *n));
  if (message.isErr()) return err(std::move(message.error()));
  return ok(Packet(Packet::Ordinary{std::move(message.value()), nonce, srcId}));
}

// Completes a handshake on the recipient's side. The lengths and the challenge lookup come before
// the admission check and the key work, so a packet that answers no challenge costs little. The
// session is stored only after the signature, the decryption and the message parse have all
// succeeded.
Result<Packet, std::string> Codec::decodeHandshakePacket(const Address& fromAddr,
                                                         const Nonce& nonce, ByteView ivAndHeader,
                                                         ByteView ciphertext) {
  ByteView header = ivAndHeader.subspan(ivSize);
  if (header.size() <= staticHeaderSize + kHandshakeAuthdataHeadSize)
    return fail("Invalid header for handshake message packet: no authdata-head");
  if (ciphertext.size() < gcmTagSize)
    return fail("Invalid message length for handshake message packet");
  ByteView authdata = header.subspan(staticHeaderSize);
  // The sender chooses both sizes, up to 255 each, so their sum is checked against the authdata
  // before anything is cut out by them.
  size_t sigSize = authdata[32];
  size_t ephKeySize = authdata[33];
  if (authdata.size() < kHandshakeAuthdataHeadSize + sigSize + ephKeySize)
    return fail("Invalid header for handshake message packet");
  NodeId srcId = nodeIdFromBytesBE(authdata.first<32>());

  // The challenge is gone from here on, even if a later check fails; the peer then needs a new
  // WHOAREYOU.
  auto taken = handshakes.take(HandshakeKey{srcId, fromAddr});
  if (!taken) return fail("No challenge found: timed out or unsolicited packet");
  Challenge challenge = std::move(*taken);
  // Parsing the ephemeral key, the record's signature and the id-signature
  // cost the node far more than the packet cost its sender.
  if (admitHandshakeCheck && !admitHandshakeCheck(fromAddr))
    return fail("Too many handshake checks from this address");

  ByteView ephKeyBytes = authdata.subspan(kHandshakeAuthdataHeadSize + sigSize, ephKeySize);
  auto ephKey = EthPublicKey::fromRaw(ephKeyBytes);
  if (ephKey.isErr()) return err(std::move(ephKey.error()));

  Rc<Node> node;
  EthPublicKey pubkey;
  size_t recordStart = kHandshakeAuthdataHeadSize + sigSize + ephKeySize;
  if (authdata.size() > recordStart) {
    try {
      Rlp r(authdata.subspan(recordStart));
      node = Node::fromRecord(readRecord(r));
    } catch (const RlpError&) {
      return fail("Invalid encoded ENR");
    }
    // The challenge was found under `srcId`, so a record that belongs to another node must not
    // supply the key used to check the signature.
    if (node->id != srcId) return fail("Invalid node id: does not match node id of ENR");
    pubkey = node->pubkey;
  } else {
    // The peer leaves its record out when the sequence number in the WHOAREYOU was current, so the
    // key remembered with the challenge has to serve.
    if (!challenge.pubkey) return fail("Missing ENR in handshake packet");
    pubkey = *challenge.pubkey;
  }

  auto sig = EthSignatureNR::fromRaw(authdata.subspan(kHandshakeAuthdataHeadSize, sigSize));
  if (sig.isErr()) return err(std::move(sig.error()));
  const Bytes& challengeData = challenge.whoareyouData.challengeData;
  // Uses the ephemeral key bytes exactly as received, because the signature covers those bytes,
  // not the parsed key.
  if (!verifyIdSignature(sig.value(), challengeData, ephKeyBytes, localNode->id, pubkey))
    return fail("Invalid id-signature");

  // The peer is the initiator, so its id comes first, the reverse of the roles in
  // `encodeHandshakePacket`.
  HandshakeSecrets secrets =
      deriveKeys(srcId, localNode->id, privKey, ephKey.value(), challengeData);
  PacketBuffer plaintext;
  std::optional<size_t> n =
      decryptInto(secrets.initiatorKey, nonce, ciphertext, ivAndHeader, plaintext.data());
  if (!n) {
    sessions.del(srcId, fromAddr);
    return fail("Decryption of message failed in handshake packet");
  }
  auto message = decodeMessage(ByteView(plaintext.data(), *n));
  if (message.isErr()) return err(std::move(message.error()));
  sessions.store(srcId, fromAddr, secrets.initiatorKey, secrets.recipientKey);
  // `node` is null when the handshake carried no record.
  return ok(Packet(Packet::Handshake{std::move(message.value()), std::move(node), srcId}));
}

namespace {
// Makes the same calls as the `Codec` constructor; repeating them does no harm, since each
// accessor creates its counter once.
const DeclareAtLoad declared{[] {
  discoverySessionLruCacheHits();
  discoverySessionLruCacheMisses();
  discoverySessionDecryptFailures();
  discoveryChallengeEvictions();
  discoveryAddressLimits();
}};
}  // namespace

}  // namespace ravo
