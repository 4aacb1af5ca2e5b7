// The Noise state objects and the pure XX engine: published handshake vectors,
// nonce rules, and the engine's handling of short and tampered messages.
#include "libp2p/protocols/secure/noise.h"

#include <gtest/gtest.h>

#include <string>

#include "libp2p/crypto/util.h"
#include "libp2p/key_test_support.h"

namespace ravo::noise {
namespace {

using testing::hex;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Two calls with the same arguments give two states in step, so one can act as sender and the
// other as receiver. Passing `n` starts the counter close to its limit without sealing the
// messages before it.
CipherState keyed(uint8_t fill, uint64_t n = 0) {
  CipherState cs;
  cs.k.fill(fill);
  cs.n = n;
  return cs;
}

// A symmetric state with a key, as after the first DH of a handshake.
SymmetricState keyedState() {
  // The input key is fixed, so every call returns an identical state with its nonce at 0. Tests
  // rely on this: they call it twice to get two ends that already agree, or once more to get an
  // untouched reference.
  SymmetricState ss = SymmetricState::init();
  ChaChaPolyKey ikm;
  ikm.fill(7);
  mixKey(ss, ikm);
  return ss;
}

// ---- published vectors ----

TEST(NoiseVectors, XXHandshakeAndTransportByteForByte) {
  auto doc = testing::loadJson("noise/xx_25519_chachapoly_sha256.json");
  ASSERT_EQ(doc["vectors"].size(), 2u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["init_prologue"].str);
    ASSERT_EQ(v["protocol_name"].str, std::string(ProtocolName));
    // The vectors supply private keys in hex, and the public halves are computed here. Both the
    // static and the ephemeral key are handed to the engine, which is what makes its output
    // repeatable and comparable byte for byte.
    auto key = [&](const char* name) { return keyPairOf(intoCurve25519Key(hex(v[name].str))); };
    XXHandshake init(true, key("init_static"), key("init_ephemeral"), hex(v["init_prologue"].str));
    XXHandshake resp(false, key("resp_static"), key("resp_ephemeral"), hex(v["resp_prologue"].str));

    const auto& messages = v["messages"];
    // Three handshake messages plus at least one transport message. With only three, the transport
    // loop below would run zero times and the test would pass without checking the split keys.
    ASSERT_GE(messages.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("handshake message " + std::to_string(i));
      // Messages 0 and 2 are written by the initiator and message 1 by the responder. Each is also
      // read by the other side before the next one is written, because each step depends on the
      // state left by the previous one.
      XXHandshake& writer = i % 2 == 0 ? init : resp;
      XXHandshake& reader = i % 2 == 0 ? resp : init;
      Bytes payload = hex(messages[i]["payload"].str);
      Bytes message = writer.writeMessage(payload);
      EXPECT_EQ(toHex(message), messages[i]["ciphertext"].str);
      EXPECT_EQ(reader.readMessage(message), payload);
    }
    ASSERT_TRUE(init.finished() && resp.finished());
    EXPECT_EQ(init.handshakeHash(), resp.handshakeHash());
    if (v.has("handshake_hash")) {
      EXPECT_EQ(toHex(init.handshakeHash()), v["handshake_hash"].str);
    }
    EXPECT_EQ(init.remoteStatic(), key("resp_static").publicKey);
    EXPECT_EQ(resp.remoteStatic(), key("init_static").publicKey);

    // The initiator sends with the first state, the responder with the second,
    // and after the handshake the responder speaks first.
    auto [initSend, initRecv] = init.split();
    // `split` returns its two states in the same order on both sides, so the names are swapped
    // here: the first state is the one the initiator sends with and therefore the one the
    // responder receives with.
    auto [respRecv, respSend] = resp.split();
    for (size_t i = 3; i < messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      bool fromResponder = i % 2 == 1;
      // These must be references. Each call advances the nonce inside the chosen state, and a copy
      // would lose that: message 5, the responder's second, would be sealed at nonce 0 again and
      // would not match its vector.
      CipherState& send = fromResponder ? respSend : initSend;
      CipherState& recv = fromResponder ? initRecv : respRecv;
      Bytes payload = hex(messages[i]["payload"].str);
      Bytes ciphertext = encryptWithAd(send, {}, payload);
      EXPECT_EQ(toHex(ciphertext), messages[i]["ciphertext"].str);
      EXPECT_EQ(decryptWithAd(recv, {}, ciphertext), payload);
    }
  }
}

// ---- cipher state ----

TEST(NoiseCipherState, NonceBlockIsFourZerosThenLittleEndianCounter) {
  EXPECT_EQ(toHex(nonceBlock(1)), "000000000100000000000000");
  // Eight different bytes make the order visible: the lowest byte, 08, comes first after the four
  // zeros. The block is 12 bytes long, 4 of padding and 8 of counter.
  EXPECT_EQ(toHex(nonceBlock(0x0102030405060708)), "000000000807060504030201");
}

TEST(NoiseCipherState, EachNonceGivesAnotherCiphertextAndOnlyItsOwnDecrypts) {
  CipherState sender = keyed(1);
  Bytes plain = bytesOf("same text");
  // Sealed at nonce 0, and the next one at nonce 1. The nonce is not part of the message, so the
  // receiver has to count along and can open them only in this order.
  Bytes c0 = encryptWithAd(sender, {}, plain);
  Bytes c1 = encryptWithAd(sender, {}, plain);
  EXPECT_NE(c0, c1);
  EXPECT_EQ(c0.size(), plain.size() + ChaChaPolyTagSize);
  EXPECT_EQ(sender.n, 2u);

  CipherState receiver = keyed(1);
  try {
    (void)decryptWithAd(receiver, {}, c1);
    ADD_FAILURE() << "a message of nonce 1 decrypted at nonce 0";
  } catch (const NoiseDecryptTagError& e) {
    EXPECT_STREQ(e.what(), "decryptWithAd failed tag authentication.");
  }
  // A failed decryption must not use up a nonce. Had the counter moved to 1, the genuine `c0` on
  // the next line would no longer open.
  EXPECT_EQ(receiver.n, 0u);
  EXPECT_EQ(decryptWithAd(receiver, {}, c0), plain);
  EXPECT_EQ(decryptWithAd(receiver, {}, c1), plain);
  EXPECT_EQ(receiver.n, 2u);
}

TEST(NoiseCipherState, AssociatedDataIsAuthenticated) {
  CipherState sender = keyed(2), receiver = keyed(2);
  Bytes c = encryptWithAd(sender, bytesOf("ad one"), bytesOf("text"));
  // The failure leaves the receiver at nonce 0, which is why the same receiver can still open the
  // same ciphertext once the right associated data is given.
  EXPECT_THROW((void)decryptWithAd(receiver, bytesOf("ad two"), c), NoiseDecryptTagError);
  EXPECT_EQ(decryptWithAd(receiver, bytesOf("ad one"), c), bytesOf("text"));
}

TEST(NoiseCipherState, EmptyPlaintextIsATagOnlyMessageThatAdvancesTheNonce) {
  CipherState sender = keyed(3), receiver = keyed(3);
  Bytes c = encryptWithAd(sender, {}, {});
  ASSERT_EQ(c.size(), ChaChaPolyTagSize);
  EXPECT_TRUE(decryptWithAd(receiver, {}, c).empty());
  EXPECT_EQ(receiver.n, 1u);
  c[0] ^= 1;
  // `receiver` already stands at nonce 1 and would refuse this message for that reason alone. A
  // fresh state at nonce 0 leaves the flipped bit as the only cause of failure.
  CipherState fresh = keyed(3);
  EXPECT_THROW((void)decryptWithAd(fresh, {}, c), NoiseDecryptTagError);
}

// Nonce NonceMax - 1 is the last one: the call that uses it fails after the
// fact, and every later call fails before touching anything.
TEST(NoiseCipherState, EncryptingWithTheLastNonceSpendsTheState) {
  // Two steps below the limit: the first call seals with NonceMax - 2 and succeeds, and the second
  // takes NonceMax - 1, the last nonce, and throws after using it.
  CipherState cs = keyed(4, NonceMax - 2);
  Bytes data = bytesOf("last message");
  (void)encryptWithAd(cs, {}, data);
  EXPECT_EQ(cs.n, NonceMax - 1);
  // `encrypt` works in place on its buffer, so it gets a copy and `data` stays intact for the
  // later comparison.
  Bytes work = data;
  EXPECT_THROW((void)encrypt(cs, work, {}), NoiseNonceMaxError);
  EXPECT_EQ(cs.n, NonceMax);
  // Restored because the call before had already processed the buffer when it threw. Only from a
  // known content can the check below show that a spent state leaves the buffer alone.
  work = data;
  try {
    (void)encrypt(cs, work, {});
    ADD_FAILURE() << "a spent state encrypted";
  } catch (const NoiseNonceMaxError& e) {
    EXPECT_STREQ(e.what(), "Noise max nonce value reached");
  }
  EXPECT_EQ(work, data);
  EXPECT_EQ(cs.n, NonceMax);
}

TEST(NoiseCipherState, DecryptingWithTheLastNonceSpendsTheState) {
  CipherState sender = keyed(4, NonceMax - 2), receiver = keyed(4, NonceMax - 2);
  Bytes data = bytesOf("last message");
  // This first message uses NonceMax - 2 on both sides and brings the receiver to NonceMax - 1,
  // the nonce that the hand-made message below is sealed under.
  EXPECT_EQ(decryptWithAd(receiver, {}, encryptWithAd(sender, {}, data)), data);
  // A genuine message under the last nonce, sealed outside the state.
  Bytes last = data;
  ChaChaPolyTag tag;
  // `encryptWithAd` would throw at this nonce and return no ciphertext. The qualified call takes a
  // bare key and nonce block instead of a CipherState, encrypts `last` in place and writes the tag
  // separately. The tag is then appended, giving the text-then-tag layout that `decryptWithAd`
  // reads.
  ravo::encrypt(receiver.k, nonceBlock(NonceMax - 1), tag, last, {});
  last.insert(last.end(), tag.begin(), tag.end());
  EXPECT_THROW((void)decryptWithAd(receiver, {}, last), NoiseNonceMaxError);
  EXPECT_EQ(receiver.n, NonceMax);
  // The same genuine message is refused again, now because the state is spent. The counter stays
  // at NonceMax and must not wrap round to 0, where nonces would repeat under the same key.
  EXPECT_THROW((void)decryptWithAd(receiver, {}, last), NoiseNonceMaxError);
  EXPECT_EQ(receiver.n, NonceMax);
}

TEST(NoiseCipherState, WipeZeroesKeyAndNonce) {
  CipherState cs = keyed(9, 77);
  EXPECT_TRUE(hasKey(cs));
  wipe(cs);
  EXPECT_FALSE(hasKey(cs));
  EXPECT_EQ(cs.n, 0u);
}

// ---- symmetric state ----

TEST(NoiseSymmetricState, StartsFromTheProtocolNameWithoutKey) {
  SymmetricState ss = SymmetricState::init();
  // The name fills the digest exactly, so it is taken as it stands, neither hashed nor padded. The
  // chaining key starts from the same bytes.
  EXPECT_EQ(bytesOf(ss.h), bytesOf(ProtocolName));
  EXPECT_EQ(ss.ck, ss.h);
  EXPECT_FALSE(hasKey(ss.cs));
  // Mixing in nothing is not a no-op: the new hash is SHA-256 over the old hash followed by the
  // data, so here it becomes the hash of the name alone. Leaving out an empty mix would make the
  // two sides' hashes differ.
  mixHash(ss, {});
  EXPECT_EQ(ss.h, sha256(byteView(ProtocolName)));
}

TEST(NoiseSymmetricState, WithoutKeyTextPassesInClearAndIsHashed) {
  SymmetricState ss = SymmetricState::init();
  Bytes text = bytesOf("in clear");
  EXPECT_EQ(encryptAndHash(ss, text), text);
  // The expected hash input is the old `h`, which is still the protocol name, followed by the
  // text.
  Bytes expect = bytesOf(ProtocolName);
  expect.insert(expect.end(), text.begin(), text.end());
  EXPECT_EQ(ss.h, sha256(expect));

  SymmetricState peer = SymmetricState::init();
  EXPECT_EQ(decryptAndHash(peer, text), text);
  EXPECT_EQ(peer.h, ss.h);
}

TEST(NoiseSymmetricState, WithKeyBothSidesAgreeOnCiphertextAndHash) {
  struct Case {
    size_t size;
  };
  for (Case c : {Case{0}, Case{1}, Case{32}, Case{1000}}) {
    SCOPED_TRACE(c.size);
    SymmetricState a = keyedState(), b = keyedState();
    Bytes text(c.size, 0x5a);
    Bytes sealed = encryptAndHash(a, text);
    EXPECT_EQ(sealed.size(), c.size + ChaChaPolyTagSize);
    // The ciphertext, not the plaintext, enters the hash.
    SymmetricState hashOnly = keyedState();
    // Started from the same state as `a` and fed only the sealed bytes. Equal hashes therefore
    // mean that `encryptAndHash` mixed in the ciphertext with its tag and nothing more.
    mixHash(hashOnly, sealed);
    EXPECT_EQ(a.h, hashOnly.h);

    EXPECT_EQ(decryptAndHash(b, sealed), text);
    EXPECT_EQ(b.h, a.h);
    // One nonce is spent per call whatever the size, including the empty text, which still travels
    // as a tag.
    EXPECT_EQ(b.cs.n, 1u);
  }
}

TEST(NoiseSymmetricState, KeyedDataShorterThanATagOrTamperedFailsAndLeavesTheHash) {
  struct Case {
    const char* name;
    size_t size;
    bool flip;
  };
  // `size` is the length of the data handed to the receiver. For the flipped cases it includes the
  // 16-byte tag: 16 means an empty text, so byte 0 lies in the tag, while 40 means 24 bytes of
  // text, so byte 0 lies in the ciphertext.
  for (Case c : {Case{"empty", 0, false}, Case{"15 bytes", 15, false},
                 Case{"flipped tag", 16, true}, Case{"flipped text", 40, true}}) {
    SCOPED_TRACE(c.name);
    SymmetricState ss = keyedState();
    Bytes data(c.size, 1);
    if (c.flip) {
      // The sender's state is identical to the receiver's, so the data would open if it were not
      // for the flipped bit.
      SymmetricState sender = keyedState();
      data = encryptAndHash(sender, Bytes(c.size - ChaChaPolyTagSize, 1));
      data[0] ^= 0x80;
    }
    HashDigest before = ss.h;
    EXPECT_THROW((void)decryptAndHash(ss, data), NoiseDecryptTagError);
    EXPECT_EQ(ss.h, before);
    EXPECT_EQ(ss.cs.n, 0u);
  }
}

TEST(NoiseSymmetricState, MixKeyRestartsTheNonce) {
  SymmetricState ss = keyedState();
  (void)encryptAndHash(ss, bytesOf("one"));
  (void)encryptAndHash(ss, bytesOf("two"));
  ASSERT_EQ(ss.cs.n, 2u);
  // Copies, because `mixKey` overwrites both the cipher key and the chaining key in place.
  ChaChaPolyKey before = ss.cs.k, ckBefore = ss.ck, ikm{};
  mixKey(ss, ikm);
  // Going back to 0 is sound only because the cipher key changes in the same step, as the next
  // check confirms. Restarting the counter under an unchanged key would reuse nonces.
  EXPECT_EQ(ss.cs.n, 0u);
  EXPECT_NE(ss.cs.k, before);
  EXPECT_NE(ss.ck, ckBefore);
}

TEST(NoiseSymmetricState, SplitGivesTheSameTwoDistinctKeysOnBothSides) {
  SymmetricState a = keyedState(), b = keyedState();
  auto [a1, a2] = split(a);
  auto [b1, b2] = split(b);
  EXPECT_EQ(a1.k, b1.k);
  EXPECT_EQ(a2.k, b2.k);
  // Each direction needs its own key: both counters start at 0, so a shared key would have the two
  // sides sealing different messages under the same nonce.
  EXPECT_NE(a1.k, a2.k);
  EXPECT_EQ(a1.n, 0u);
  EXPECT_EQ(a2.n, 0u);
  EXPECT_TRUE(hasKey(a1) && hasKey(a2));
}

// ---- keys ----

TEST(NoiseKeys, DhAgreesAndRefusesSmallOrderKeys) {
  auto rng = testing::testRng("noise dh");
  KeyPair a = genKeyPair(*rng), b = genKeyPair(*rng);
  EXPECT_EQ(dh(a.privateKey, b.publicKey), dh(b.privateKey, a.publicKey));
  EXPECT_EQ(keyPairOf(a.privateKey).publicKey, a.publicKey);
  // The u-coordinates 0 and 1 are small-order points of Curve25519. X25519 yields an all-zero
  // result for them whatever the private key is, so a peer could force a known secret; `dh` has to
  // throw instead of returning it.
  Curve25519Key zero{}, one{};
  one[0] = 1;
  for (const Curve25519Key& bad : {zero, one}) {
    try {
      (void)dh(a.privateKey, bad);
      ADD_FAILURE() << "a small-order key gave a secret";
    } catch (const NoiseHandshakeError& e) {
      EXPECT_STREQ(e.what(), "Noise DH, remote key of small order");
    }
  }
}

// ---- the engine ----

struct EnginePair {
  // Declaration order matters here. Members are initialised in this order, so the four key pairs
  // must stand before the two engines that are constructed from them.
  KeyPair is, ie, rs, re;
  XXHandshake init, resp;

  explicit EnginePair(std::string_view label = "pair", ByteView prologue = {})
      : EnginePair(testing::testRng(label), prologue) {}
  // All four pairs are drawn from one generator, which moves on with each draw, so they differ.
  // The by-value reference keeps the generator alive while the initialisers run.
  EnginePair(HmacDrbgRef rng, ByteView prologue)
      : is(genKeyPair(*rng)),
        ie(genKeyPair(*rng)),
        rs(genKeyPair(*rng)),
        re(genKeyPair(*rng)),
        init(true, is, ie, prologue),
        resp(false, rs, re, prologue) {}
};

TEST(NoiseEngine, MessageLengthsFollowThePattern) {
  EnginePair p;
  Bytes m1 = p.init.writeMessage({});
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(m1, bytesOf(p.ie.publicKey));
  EXPECT_TRUE(p.resp.readMessage(m1).empty());
  Bytes m2 = p.resp.writeMessage(Bytes(10, 2));
  // 32 bytes of ephemeral key, 32 + 16 of encrypted static key and 10 + 16 of encrypted payload:
  // 106 in all. Without a payload the last tag remains, giving 96.
  EXPECT_EQ(m2.size(), 96u + 10);
  EXPECT_EQ(Bytes(m2.begin(), m2.begin() + 32), bytesOf(p.re.publicKey));
  EXPECT_EQ(p.init.readMessage(m2), Bytes(10, 2));
  EXPECT_EQ(p.init.remoteStatic(), p.rs.publicKey);
  Bytes m3 = p.init.writeMessage(Bytes(7, 3));
  // No ephemeral key this time: 32 + 16 for the static key and 7 + 16 for the payload, 71 in all.
  EXPECT_EQ(m3.size(), 64u + 7);
  EXPECT_EQ(p.resp.readMessage(m3), Bytes(7, 3));
  EXPECT_EQ(p.resp.remoteStatic(), p.is.publicKey);
  EXPECT_EQ(p.init.handshakeHash(), p.resp.handshakeHash());
  auto [i1, i2] = p.init.split();
  auto [r1, r2] = p.resp.split();
  EXPECT_EQ(i1.k, r1.k);
  EXPECT_EQ(i2.k, r2.k);
}

TEST(NoiseEngine, ExtraBytesInMessageOneAreHashedAndOtherwiseIgnored) {
  EnginePair p;
  Bytes m1 = p.init.writeMessage(bytesOf("extra"));
  // 32 + 5: no key exists before the first DH, so the payload of message 1 travels in clear and
  // without a tag.
  EXPECT_EQ(m1.size(), 37u);
  EXPECT_EQ(p.resp.readMessage(m1), bytesOf("extra"));
  EXPECT_EQ(p.init.handshakeHash(), p.resp.handshakeHash());
}

TEST(NoiseEngine, DifferentProloguesNeverAgree) {
  auto rng = testing::testRng("prologue");
  KeyPair is = genKeyPair(*rng), ie = genKeyPair(*rng), rs = genKeyPair(*rng),
          re = genKeyPair(*rng);
  XXHandshake init(true, is, ie, bytesOf("one"));
  XXHandshake resp(false, rs, re, bytesOf("two"));
  (void)resp.readMessage(init.writeMessage({}));
  // Message 1 carries no tag, so the responder accepts it despite the other prologue. The prologue
  // is part of the hash that serves as associated data, so the difference shows at the first tag,
  // in message 2.
  EXPECT_THROW((void)init.readMessage(resp.writeMessage({})), NoiseDecryptTagError);
  // A failed read ends the handshake for good: the engine is then in neither state, so the caller
  // cannot try again with another message.
  EXPECT_FALSE(init.reading() || init.writing());
}

TEST(NoiseEngine, ShortMessagesAreRefusedWithTheMissingToken) {
  struct Case {
    int message;  // which message is cut
    size_t size;
    const char* error;
  };
  // Each size sits at the edge of a token. Message 2 needs 32 bytes for the ephemeral key and 48
  // for the encrypted static key, so 31 misses the first, while 32 and 79 miss the second by 48
  // bytes and by 1. Message 3 starts with the static key, so 47 is one byte short.
  const Case cases[] = {
      {1, 0, "Noise E, expected more data"},  {1, 31, "Noise E, expected more data"},
      {2, 0, "Noise E, expected more data"},  {2, 31, "Noise E, expected more data"},
      {2, 32, "Noise S, expected more data"}, {2, 79, "Noise S, expected more data"},
      {3, 0, "Noise S, expected more data"},  {3, 47, "Noise S, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message) + "/" + std::to_string(c.size));
    EnginePair p;
    Bytes m = p.init.writeMessage({});
    // The messages before the cut one are delivered whole, so the reader has reached the right
    // step and fails over the length alone.
    if (c.message > 1) {
      (void)p.resp.readMessage(m);
      m = p.resp.writeMessage(bytesOf("responder payload"));
    }
    if (c.message > 2) {
      (void)p.init.readMessage(m);
      m = p.init.writeMessage(bytesOf("initiator payload"));
    }
    m.resize(c.size);
    XXHandshake& reader = c.message == 2 ? p.init : p.resp;
    try {
      (void)reader.readMessage(m);
      ADD_FAILURE() << "a short message was read";
    } catch (const NoiseHandshakeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(NoiseEngine, MessagesWithoutTheirPayloadTagFail) {
  // Message 2 and 3 bodies that end right after the encrypted static key lack
  // the payload's tag.
  for (int message : {2, 3}) {
    SCOPED_TRACE(message);
    EnginePair p;
    (void)p.resp.readMessage(p.init.writeMessage({}));
    Bytes m = p.resp.writeMessage({});
    if (message == 3) {
      (void)p.init.readMessage(m);
      m = p.init.writeMessage({});
    }
    // Message 2 goes from 96 to 80 bytes and message 3 from 64 to 48. Both still hold a complete
    // static key, so the length checks pass and the failure comes from the empty payload's missing
    // tag.
    m.resize(m.size() - ChaChaPolyTagSize);
    XXHandshake& reader = message == 2 ? p.init : p.resp;
    EXPECT_THROW((void)reader.readMessage(m), NoiseDecryptTagError);
  }
}

TEST(NoiseEngine, EveryFlippedByteOfMessagesTwoAndThreeIsDetected) {
  for (int message : {2, 3}) {
    size_t size = message == 2 ? 96 + 5 : 64 + 5;
    for (size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(std::to_string(message) + " byte " + std::to_string(at));
      // A new pair for every position, since a failed read leaves the engine unusable. The sizes
      // above are the fixed parts, 96 and 64, plus the five letters of the payload.
      EnginePair p;
      (void)p.resp.readMessage(p.init.writeMessage({}));
      Bytes m = p.resp.writeMessage(bytesOf("hello"));
      if (message == 3) {
        (void)p.init.readMessage(m);
        m = p.init.writeMessage(bytesOf("howdy"));
      }
      m[at] ^= 0x01;
      XXHandshake& reader = message == 2 ? p.init : p.resp;
      // A flipped ephemeral key changes every later key, so the static key's tag
      // already fails; unless the flip makes it a small-order point.
      EXPECT_THROW((void)reader.readMessage(m), NoiseError);
    }
  }
}

TEST(NoiseEngine, SmallOrderEphemeralFromThePeerFailsTheNextDh) {
  EnginePair p;
  (void)p.init.writeMessage({});
  Curve25519Key zero{};
  (void)p.resp.readMessage(zero);
  // Reading message 1 only stores and hashes the ephemeral key. The first DH belongs to writing
  // message 2, so that is where the bad key is noticed.
  EXPECT_THROW((void)p.resp.writeMessage({}), NoiseHandshakeError);
}

TEST(NoiseEngineDeathTest, OutOfTurnUseIsADefect) {
  // Misuse by the calling code ends the process instead of throwing, unlike bad input from a peer.
  // The death test runs the block in a child process and matches the text against its error
  // output.
  EXPECT_DEATH(
      {
        EnginePair p;
        (void)p.resp.writeMessage({});
      },
      "not this side's turn");
  // 32 bytes would be long enough for message 1, so the turn is the only thing wrong.
  EXPECT_DEATH(
      {
        EnginePair p;
        (void)p.init.readMessage(Bytes(32, 9));
      },
      "not the peer's turn");
  EXPECT_DEATH(
      {
        EnginePair p;
        (void)p.init.split();
      },
      "handshake not finished");
}

// ---- the libp2p payload ----

struct Identity {
  PrivateKey key;
  Bytes encoding;
  PeerId peerId;

  static Identity make(PKScheme scheme, std::string_view label) {
    auto rng = testing::testRng(label);
    Identity id;
    id.key = PrivateKey::random(scheme, *rng).value();
    // The encoding and the peer id both come from this one public key, so the three members always
    // belong together.
    PublicKey pub = getPublicKey(id.key).value();
    id.encoding = getBytes(pub).value();
    id.peerId = PeerId::init(pub).value();
    return id;
  }
};

// Yields a message with a single length-delimited field. Protobuf messages can be joined end to
// end and still parse as one, so `concat` can build payloads with fields missing, repeated or out
// of order.
Bytes field(uint64_t number, const Bytes& value) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, number, value);
  finish(pb);
  return pb.buffer;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NoisePayload, SignedPayloadYieldsThePeerIdForEachScheme) {
  for (PKScheme scheme : {PKScheme::Ed25519, PKScheme::Secp256k1, PKScheme::ECDSA}) {
    SCOPED_TRACE(toString(scheme));
    Identity id = Identity::make(scheme, "payload");
    KeyPair s = genKeyPair(*testing::testRng("static"));
    Bytes payload = makePayload(id.key, id.encoding, s.publicKey);
    // Exactly two fields, key first.
    ProtoBuffer pb = initProtoBuffer(payload);
    Bytes keyField;
    ASSERT_TRUE(getField(pb, 1, keyField).value());
    EXPECT_EQ(keyField, id.encoding);
    // The 2 stands for one tag byte and one length byte. This holds while the encoded key is
    // shorter than 128 bytes; from there on the length takes a second byte.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 2 + static_cast<long>(id.encoding.size())),
              field(1, id.encoding));
    for (bool initiator : {true, false}) {
      RemoteIdentity remote = checkPayload(payload, s.publicKey, initiator, "conn");
      EXPECT_EQ(remote.peerId, id.peerId);
      EXPECT_EQ(getBytes(remote.key).value(), id.encoding);
    }
  }
}

TEST(NoisePayload, BadPayloadsAreRefusedInOrderOfTheChecks) {
  Identity id = Identity::make(PKScheme::Ed25519, "bad payloads");
  KeyPair s = genKeyPair(*testing::testRng("static")), other = genKeyPair(*testing::testRng("x"));
  Bytes good = makePayload(id.key, id.encoding, s.publicKey);
  Bytes sig;
  ASSERT_TRUE(getField(initProtoBuffer(good), 2, sig).value());
  // A valid signature by the same identity key, but over a different static key. It shows that the
  // signature ties the identity to the static key used in this handshake.
  Bytes signedOther;
  ASSERT_TRUE(
      getField(initProtoBuffer(makePayload(id.key, id.encoding, other.publicKey)), 2, signedOther)
          .value());
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;  // "(initiator: " and the role follow when it ends in "."
    bool withRole;
  };
  // The cases follow the order of the checks: key field present, signature field present, key
  // decodes, signature decodes, signature verifies. The three-byte signature passes the decoding
  // step and fails only at verification, whereas an empty one is refused at decoding.
  const Case cases[] = {
      {"empty", {}, "Failed to deserialize remote public key bytes.", true},
      {"not protobuf",
       {0x0a, 0x05, 'a', 'b'},
       "Failed to deserialize remote public key bytes.",
       true},
      {"key field as a varint", concat({{0x08, 0x01}, field(2, sig)}),
       "Failed to deserialize remote public key bytes.", true},
      {"no signature", field(1, id.encoding), "Failed to deserialize remote signature bytes.",
       true},
      {"empty key", concat({field(1, {}), field(2, sig)}), "Failed to decode remote public key.",
       true},
      {"key of no scheme", concat({field(1, {1, 2, 3}), field(2, sig)}),
       "Failed to decode remote public key.", true},
      {"empty signature", concat({field(1, id.encoding), field(2, {})}),
       "Failed to decode remote signature.", true},
      {"signature over another static key", concat({field(1, id.encoding), field(2, signedOther)}),
       "Noise handshake signature verify failed.", false},
      {"garbage signature", concat({field(1, id.encoding), field(2, {1, 2, 3})}),
       "Noise handshake signature verify failed.", false},
      {"last occurrence counts", concat({good, field(2, signedOther)}),
       "Noise handshake signature verify failed.", false},
  };
  for (const Case& c : cases) {
    for (bool initiator : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (initiator ? " initiator" : " responder"));
      std::string expected = c.error;
      if (c.withRole) expected += initiator ? " (initiator: true)" : " (initiator: false)";
      try {
        (void)checkPayload(c.payload, s.publicKey, initiator, "conn");
        ADD_FAILURE() << "accepted";
      } catch (const NoiseHandshakeError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
}

TEST(NoisePayload, UnknownFieldsAndRepeatsAreAccepted) {
  Identity id = Identity::make(PKScheme::Secp256k1, "extras");
  KeyPair s = genKeyPair(*testing::testRng("static"));
  Bytes good = makePayload(id.key, id.encoding, s.publicKey);
  // The first payload surrounds the good fields with unknown numbers 3 and 7. The second puts an
  // undecodable key and a bad signature first; the last occurrence of a field wins, so the good
  // pair replaces them.
  const Bytes payloads[] = {
      concat({field(3, {9, 9}), good, field(7, {1})}),
      concat({field(1, {1, 2, 3}), field(2, {4}), good}),
  };
  for (const Bytes& payload : payloads) {
    EXPECT_EQ(checkPayload(payload, s.publicKey, true, "conn").peerId, id.peerId);
  }
}

TEST(NoisePayload, ExpectedPeerIdMustMatch) {
  Identity id = Identity::make(PKScheme::Ed25519, "expected");
  Identity stranger = Identity::make(PKScheme::Secp256k1, "stranger");
  KeyPair s = genKeyPair(*testing::testRng("static"));
  // `checkPayload` proves who the peer is without knowing whom the caller expected. That
  // comparison is a separate step, so one result serves all the cases below.
  RemoteIdentity remote =
      checkPayload(makePayload(id.key, id.encoding, s.publicKey), s.publicKey, true, "conn");
  struct Case {
    const char* name;
    Opt<PeerId> expected;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"none", none(), ""},
      {"the peer", ok(id.peerId), ""},
      {"another peer", ok(stranger.peerId),
       "Noise handshake, peer id don't match! " + toString(id.peerId) +
           " != " + toString(stranger.peerId)},
      {"invalid", ok(PeerId{}), "Failed to validate expected peerId."},
  };
  for (const Case& c : cases) {
    for (bool initiator : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (initiator ? " initiator" : " responder"));
      try {
        checkExpectedPeer(remote, c.expected, initiator, "conn");
        // Reached only when nothing was thrown, so a case that names an error fails here if the
        // peer was accepted.
        EXPECT_EQ(c.error, "");
      } catch (const NoiseHandshakeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace ravo::noise
