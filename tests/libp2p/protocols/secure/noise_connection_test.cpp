// The Noise transport over a scripted raw connection: how writes are cut into
// frames and sealed, which received frames are accepted, and what closing and
// a spent nonce do.
#include <gtest/gtest.h>

#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/protocols/secure/secure_support.h"

namespace ravo {
namespace {

using noise::CipherState;
using testing::ReadStep;
using testing::HeldWrites;
using testing::ScriptedStream;

using NoiseConnectionTest = testing::SecureTest;

// Builds a cipher state straight from one repeated key byte, so no handshake is needed. Two states
// built from the same byte mirror each other as long as both seal or open the same number of
// messages, because the nonce in `n` moves on with each one.
CipherState keyOf(uint8_t fill) {
  CipherState cs;
  cs.k.fill(fill);
  return cs;
}

// Our side reads what the peer's state 0x22 seals and writes under 0x11.
Rc<NoiseConnection> over(const Rc<ScriptedStream>& raw) {
  auto c = SecureConn::make<NoiseConnection>(raw, PeerId{}, none(), none(), ZeroDuration);
  // The two directions get different keys, so a frame sealed for the wrong direction fails
  // authentication instead of decrypting by chance. Tests that check our writes open them with
  // `keyOf(0x11)`, and tests that feed us frames seal them with `keyOf(0x22)`.
  c->writeCs = keyOf(0x11);
  c->readCs = keyOf(0x22);
  return c;
}

// Seals `plain` as one wire frame: a two-byte big-endian length, then ciphertext and tag. The
// length counts the 16-byte tag, so one byte of plaintext gives 17, written 00 11. Each call uses
// up a nonce of `peer`, so frames must be read in the order they were made. Plaintext may be at
// most 65519 bytes, or the length no longer fits its 16 bits.
Bytes frameOf(CipherState& peer, ByteView plain) {
  Bytes sealed = noise::encryptWithAd(peer, {}, plain);
  Bytes frame{static_cast<uint8_t>(sealed.size() >> 8), static_cast<uint8_t>(sealed.size())};
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

ReadStep raw(Bytes bytes) {
  return {std::move(bytes), nullptr, false};
}

Bytes pattern(size_t n) {
  return testing::pattern(n);
}

// The frame lengths of a raw write, and the plaintext they decrypt to.
struct Opened {
  // Lengths as written on the wire: the tag is counted, the two length bytes are not.
  std::vector<size_t> lengths;
  Bytes plain;
};
// Walks whole frames from the start of `wire` and opens each under the next nonce of `peer`. The
// state is taken by reference so that a caller can go on with the following raw write; a fresh
// state per write would only open frames sealed under the first nonces.
Opened openFrames(CipherState& peer, ByteView wire) {
  Opened out;
  size_t at = 0;
  while (at < wire.size()) {
    size_t length = static_cast<size_t>(wire[at]) << 8 | wire[at + 1];
    out.lengths.push_back(length);
    Bytes plain = noise::decryptWithAd(peer, {}, wire.subspan(at + 2, length));
    out.plain.insert(out.plain.end(), plain.begin(), plain.end());
    at += 2 + length;
  }
  return out;
}

// The sizes sit on both sides of the cut. A frame holds up to 65487 bytes of plaintext and adds 18
// on the wire (2 of length, 16 of tag), so 65487 bytes leave as 65505, while one byte more needs a
// second frame: 65488 + 2 * 18 = 65524.
TEST_F(NoiseConnectionTest, WritesAreCutIntoFramesOfOneRawWrite) {
  struct Case {
    size_t size;
    size_t wire;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1, 19, {17}},
      {65487, 65505, {65503}},
      {65488, 65524, {65503, 17}},
      {1 << 20, (1 << 20) + 17 * 18, std::vector<size_t>(16, 65503)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = ScriptedStream::make({});
    auto conn = over(s);
    Bytes msg = pattern(c.size);
    waitFor(conn->write(msg));
    // However many frames the message needs, they reach the raw connection in a single write. An
    // empty message makes a raw write too, of zero bytes and without a frame.
    ASSERT_EQ(s->writes.size(), 1u);
    EXPECT_EQ(s->writes[0].size(), c.wire);
    CipherState peer = keyOf(0x11);
    Opened o = openFrames(peer, s->writes[0]);
    std::vector<size_t> expected = c.lengths;
    // The table lists the 16 full frames of the 1 MiB message; the rest is worked out here:
    // 1048576 - 16 * 65487 = 784 bytes, which is 800 with the tag.
    if (c.size == 1 << 20) expected.push_back((1 << 20) - 16 * MaxPlainSize + 16);
    EXPECT_EQ(o.lengths, expected);
    EXPECT_EQ(o.plain, msg);
    // Each frame takes one nonce, so the empty message leaves the counter at 0.
    EXPECT_EQ(conn->writeCs.n, expected.size());
    waitFor(conn->close());
  }
}

TEST_F(NoiseConnectionTest, OneByteWriteOnTheWire) {
  auto s = ScriptedStream::make({});
  auto conn = over(s);
  waitFor(conn->write({0x42}));
  CipherState peer = keyOf(0x11);
  // Sealing is deterministic for a given key, nonce and plaintext, so a second state with the same
  // key must produce the very same bytes.
  EXPECT_EQ(s->writes.at(0), frameOf(peer, Bytes{0x42}));
  EXPECT_EQ(toHex(ByteView(s->writes[0]).first(2)), "0011");
  waitFor(conn->close());
}

TEST_F(NoiseConnectionTest, BackToBackWritesKeepTheirOrderAndNonces) {
  auto s = ScriptedStream::make({});
  auto conn = over(s);
  auto a = conn->write(Bytes{1, 1});
  // Issued before the first write is awaited, so the order is the connection's own doing.
  auto b = conn->write(Bytes{2, 2, 2});
  waitFor(allFutures(a, b));
  ASSERT_EQ(s->writes.size(), 2u);
  // One state opens both raw writes under nonces 0 and 1; had they left in the other order, the
  // first would fail authentication.
  CipherState peer = keyOf(0x11);
  EXPECT_EQ(openFrames(peer, s->writes[0]).plain, (Bytes{1, 1}));
  EXPECT_EQ(openFrames(peer, s->writes[1]).plain, (Bytes{2, 2, 2}));
  waitFor(conn->close());
}

// A frame received may be larger than those we cut ourselves: 65535 - 16 = 65519 bytes of
// plaintext fill the 16-bit length, against 65487 for our writes. A body shorter than a tag has to
// end in the same authentication error as a forged tag, and either one closes the connection.
TEST_F(NoiseConnectionTest, ReceivedFramesAndTheirOutcome) {
  struct Case {
    const char* name;
    size_t size;    // plaintext of the frame that is read
    bool tagOnly;   // an empty message first, whose nonce the next frame follows
    int cutTo;      // >= 0: the body is cut to this many bytes (not a full tag)
    bool flipLast;  // the frame's last byte is flipped
    const char* error;
  };
  const Case cases[] = {
      {"one byte", 1, false, -1, false, nullptr},
      {"largest frame", 65535 - 16, false, -1, false, nullptr},
      {"empty message then data", 10, true, -1, false, nullptr},
      {"no body", 0, false, 0, false, "decryptWithAd failed tag authentication."},
      {"one byte body", 0, false, 1, false, "decryptWithAd failed tag authentication."},
      {"15 byte body", 0, false, 15, false, "decryptWithAd failed tag authentication."},
      {"flipped tag", 5, false, -1, true, "decryptWithAd failed tag authentication."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherState peer = keyOf(0x22);
    std::vector<ReadStep> script;
    // The empty message is a valid frame of only a tag. The read must pass over it without
    // reporting an end or zero bytes, yet still count its nonce, or the next frame would not
    // decrypt.
    if (c.tagOnly) script.push_back(raw(frameOf(peer, {})));
    Bytes msg = pattern(c.size);
    Bytes frame = frameOf(peer, msg);
    // Replaces the sealed frame with a header that truthfully announces `cutTo` bytes and a body
    // of exactly that many. The raw stream is therefore not short; it is the decryption that has
    // to refuse the body.
    if (c.cutTo >= 0) {
      frame = {0, static_cast<uint8_t>(c.cutTo)};
      frame.resize(2 + static_cast<size_t>(c.cutTo), 7);
    }
    if (c.flipLast) frame.back() ^= 1;
    script.push_back(raw(frame));
    auto s = ScriptedStream::make(script);
    auto conn = over(s);
    // At least one byte is asked for, so that the rows with no plaintext still wait for a frame.
    Bytes got(std::max<size_t>(c.size, 1));
    auto read = conn->readExactly(got.data(), static_cast<int64_t>(got.size()));
    std::string failure = testing::failureOf(read);
    if (c.error) {
      EXPECT_EQ(failure, std::string("Secure connection read error: ") + c.error);
      EXPECT_TRUE(conn->closed());
      EXPECT_TRUE(s->closed());
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(got, msg);
      EXPECT_EQ(conn->readCs.n, c.tagOnly ? 2u : 1u);
      waitFor(conn->close());
    }
  }
}

// Frames of several connections arriving piece by piece at the same time, on
// one thread, each decrypt under their own connection's key; one connection
// closing in the middle of a frame leaves the others' frames whole.
TEST_F(NoiseConnectionTest, FramesOfConnectionsArrivingAtOnceDecryptApart) {
  constexpr size_t kSize = 40000;
  struct Side {
    Rc<BridgeStream> peer;
    Rc<NoiseConnection> conn;
    Bytes msg, frame, got;
    Future<void, LPStreamErrors> read;
  };
  std::vector<Side> sides(3);
  for (size_t i = 0; i < sides.size(); ++i) {
    Side& s = sides[i];
    auto [ours, peer] = bridgedConnections(true, Direction::Out, Direction::In, 1 << 20);
    s.peer = peer;
    s.conn = SecureConn::make<NoiseConnection>(ours, PeerId{}, none(), none(), ZeroDuration);
    // All three connections are at nonce 0, so the key alone tells them apart: a frame opened with
    // a neighbour's state would fail.
    s.conn->readCs = keyOf(static_cast<uint8_t>(0x30 + i));
    CipherState sender = keyOf(static_cast<uint8_t>(0x30 + i));
    s.msg = pattern(kSize + i);
    s.frame = frameOf(sender, s.msg);
    // The buffer gets its full size before the read starts, since the pending read keeps a pointer
    // into it.
    s.got.resize(s.msg.size());
    s.read = s.conn->readExactly(s.got.data(), static_cast<int64_t>(s.got.size()));
  }
  auto piece = [](Side& s, size_t from, size_t to) {
    waitFor(s.peer->write(Bytes(s.frame.begin() + from, s.frame.begin() + to)));
  };
  // The first 20000 bytes hold the length and about half of the body, so every connection is left
  // waiting in the middle of its frame.
  for (Side& s : sides) piece(s, 0, kSize / 2);
  // A turn of the loop: each read takes its first piece.
  waitFor(sleepAsync(milliseconds(1)));
  // Closes the middle connection while its read holds half a frame; that read must fail, and the
  // other two must still complete.
  waitFor(sides[1].conn->close());
  for (size_t i : {0u, 2u}) piece(sides[i], kSize / 2, sides[i].frame.size());
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testing::failureOf(sides[i].read), "");
    EXPECT_EQ(sides[i].got, sides[i].msg);
    waitFor(sides[i].conn->close());
  }
  EXPECT_TRUE(sides[1].read.failed());
}

// An end on a frame boundary is reported as EOF, an end anywhere inside a frame as incomplete
// data. In the last row the length 0x0020 announces 32 bytes and only 3 follow.
TEST_F(NoiseConnectionTest, RawStreamEndingInsideAFrame) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const Case cases[] = {
      {"before the length", {}, "Secure connection EOF: Stream EOF!"},
      {"inside the length", {0x00}, "Secure connection read error: Incomplete data received"},
      {"inside the body",
       {0x00, 0x20, 1, 2, 3},
       "Secure connection read error: Incomplete data received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.wire.empty() ? std::vector<ReadStep>{}
                                                 : std::vector<ReadStep>{raw(c.wire)});
    auto conn = over(s);
    uint8_t b;
    EXPECT_EQ(testing::failureOf(conn->readOnce(&b, 1)), c.error);
    EXPECT_TRUE(conn->closed());
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(NoiseConnectionTest, ClosingWipesBothCipherStatesAndStopsWrites) {
  auto s = ScriptedStream::make({});
  auto conn = over(s);
  waitFor(conn->write({1}));
  waitFor(conn->close());
  for (const CipherState* cs : {&conn->readCs, &conn->writeCs}) {
    EXPECT_FALSE(noise::hasKey(*cs));
    // The write before the close had moved the send nonce to 1, so the zero here shows a reset and
    // not a counter that was never used.
    EXPECT_EQ(cs->n, 0u);
  }
  EXPECT_EQ(testing::failureOf(conn->write({2})), "Stream Closed!");
  EXPECT_EQ(s->writes.size(), 1u);
}

TEST_F(NoiseConnectionTest, SpentSendNonceFailsEveryWriteBeforeSending) {
  auto s = ScriptedStream::make({});
  auto conn = over(s);
  // `NonceMax - 2` is the last nonce a write can use, so the first write here already fails. The
  // loop writes twice because the failure must not wrap the counter or let a later write through.
  conn->writeCs.n = noise::NonceMax - 1;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto w = conn->write({1, 2, 3});
    EXPECT_EQ(testing::failureOf(w), "Noise max nonce value reached");
    EXPECT_EQ(testing::errorName(w), "NoiseNonceMaxError");
  }
  EXPECT_TRUE(s->writes.empty());
  waitFor(conn->close());
}

// ---- writes grouped behind the one in flight ----

Rc<NoiseConnection> over(const Rc<HeldWrites>& raw) {
  // The conversion picks the overload for `ScriptedStream`; passing `raw` as it is would call this
  // function again without end.
  return over(Rc<ScriptedStream>(raw));
}

// The plaintext sizes of the frames of each raw write; the frames of all of
// them, opened in order under consecutive nonces, give `plain`.
struct RawWrites {
  std::vector<std::vector<size_t>> sizes;
  Bytes plain;
};
RawWrites openWrites(const std::vector<Bytes>& writes) {
  // One state serves all the raw writes, so a frame that is lost, repeated or out of order breaks
  // the decryption of what follows.
  CipherState peer = keyOf(0x11);
  RawWrites out;
  for (const Bytes& w : writes) {
    Opened o = openFrames(peer, w);
    std::vector<size_t> sizes;
    for (size_t l : o.lengths) sizes.push_back(l - ChaChaPolyTagSize);
    out.sizes.push_back(sizes);
    out.plain.insert(out.plain.end(), o.plain.begin(), o.plain.end());
  }
  return out;
}

// The first write leaves at once, and later ones gather behind it while they fit one frame
// together. With 10, cap - 100 and 200, the third would make cap + 100, so the waiting group is
// sent within that call and the 200 bytes start a new one. A write over the cap also sends the
// group before it, then leaves on its own as frames of cap and 1.
TEST_F(NoiseConnectionTest, WritesMadeWhileOneIsInFlightLeaveTogether) {
  using Sizes = std::vector<std::vector<size_t>>;
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    Sizes withinTheCalls;  // frame plaintext sizes of each raw write made in the calls
    Sizes inAll;           // and once every raw write has been taken
  };
  const size_t cap = MaxPlainSize;
  const Case cases[] = {
      {"a lone write", {10}, {{10}}, {{10}}},
      {"three small writes", {10, 20, 30}, {{10}}, {{10}, {50}}},
      {"writes that fill the frame exactly", {10, cap - 487, 487}, {{10}}, {{10}, {cap}}},
      {"a write that no longer fits", {10, cap - 100, 200}, {{10}, {cap - 100}},
       {{10}, {cap - 100}, {200}}},
      {"a write larger than the frame",
       {10, 5, cap + 1, 7},
       {{10}, {5}, {cap, 1}},
       {{10}, {5}, {cap, 1}, {7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = HeldWrites::make();
    auto conn = over(s);
    Bytes all;
    std::vector<Future<void, LPStreamErrors>> writers;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Each write has its own fill byte, so the comparison of the joined plaintext also catches a
      // changed order.
      Bytes msg(c.writes[i], static_cast<uint8_t>(i + 1));
      all.insert(all.end(), msg.begin(), msg.end());
      writers.push_back(conn->write(msg));
    }
    EXPECT_EQ(openWrites(s->writes).sizes, c.withinTheCalls);
    // Nobody is told the bytes left before the socket took them.
    for (auto& w : writers) EXPECT_FALSE(w.finished());
    // Each raw write is taken, and the group behind the last one leaves.
    for (size_t i = 0; i < c.inAll.size(); ++i) s->takeAll();
    RawWrites got = openWrites(s->writes);
    EXPECT_EQ(got.sizes, c.inAll);
    EXPECT_EQ(got.plain, all);
    for (auto& w : writers) EXPECT_TRUE(w.completed());
    EXPECT_EQ(conn->groupedBytes(), 0u);
    waitFor(conn->close());
  }
}

TEST_F(NoiseConnectionTest, AFailedRawWriteFailsEveryWriteItCarries) {
  auto s = HeldWrites::make();
  auto conn = over(s);
  auto first = conn->write(Bytes(10, 1));
  auto second = conn->write(Bytes(20, 2));
  auto third = conn->write(Bytes(30, 3));
  s->takeAll();
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_TRUE(first.completed());
  // The second raw write carries the 20 and 30 bytes together, so its one error has to reach both
  // writers.
  s->pending[1].fail(LPStreamClosedError("Write couldn't finish writing"));
  testing::steps(5);
  EXPECT_EQ(testing::failureOf(second), "Write couldn't finish writing");
  EXPECT_EQ(testing::failureOf(third), "Write couldn't finish writing");
  // The connection writes on: what comes next is not grouped with the failure.
  auto fourth = conn->write(Bytes(5, 4));
  EXPECT_EQ(s->writes.size(), 3u);
  s->takeAll();
  EXPECT_TRUE(fourth.completed());
  waitFor(conn->close());
}

TEST_F(NoiseConnectionTest, ClosingSendsTheGroupBeforeTheRawConnectionCloses) {
  auto s = HeldWrites::make();
  auto conn = over(s);
  auto first = conn->write(Bytes(10, 1));
  auto second = conn->write(Bytes(20, 2));
  auto closing = conn->close();
  // Checked before anything is awaited: the group leaves within the call to `close()`, although
  // the first raw write has not been taken yet.
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(s->closedAt, (std::vector<bool>{false, false}));
  Bytes both(10, 1);
  both.insert(both.end(), 20, 2);
  EXPECT_EQ(openWrites(s->writes).plain, both);
  // The raw connection ends what it was still sending, as a socket's close does.
  s->pending[1].fail(LPStreamClosedError("Transport is already closed!"));
  s->takeAll();
  waitFor(closing);
  EXPECT_TRUE(first.completed());
  EXPECT_EQ(testing::failureOf(second), "Transport is already closed!");
  EXPECT_EQ(testing::failureOf(conn->write({3})), "Stream Closed!");
  EXPECT_EQ(s->writes.size(), 2u);
}

TEST_F(NoiseConnectionTest, SpentNonceAtTheGroupFailsItsWriters) {
  auto s = HeldWrites::make();
  auto conn = over(s);
  // Leaves exactly one usable nonce, which the first write takes. The group is sealed only when
  // its turn comes, so the second writer learns of the spent nonce after the first raw write is
  // taken, and nothing more is sent.
  conn->writeCs.n = noise::NonceMax - 2;
  auto first = conn->write(Bytes(10, 1));
  auto second = conn->write(Bytes(20, 2));
  s->takeAll();
  EXPECT_TRUE(first.completed());
  EXPECT_EQ(testing::errorName(second), "NoiseNonceMaxError");
  EXPECT_EQ(s->writes.size(), 1u);
  waitFor(conn->close());
}

TEST_F(NoiseConnectionTest, ShortFormsAndLayers) {
  auto s = ScriptedStream::make({});
  auto conn = over(s);
  EXPECT_EQ(conn->getWrapped(), Rc<Connection>(s));
  EXPECT_EQ(shortLog(conn), shortLog(static_cast<const Connection*>(conn.get())));
  // The cast gives the null pointer a type, so that the form for `NoiseConnection` is the one
  // called.
  EXPECT_EQ(shortLog(static_cast<const NoiseConnection*>(nullptr)), "NoiseConnection(nil)");
  waitFor(conn->close());
}

// The first frame has 10 bytes where 2 + 3 + 16 = 21 are needed. The second has the right size for
// its plaintext, 2 + (MaxPlainSize + 1) + 16 = MaxPlainSize + 19, so only the limit on the
// plaintext can stop it.
TEST(NoiseConnectionDeathTest, FrameBufferMustFitThePlaintext) {
  EXPECT_DEATH(
      {
        auto conn = over(ScriptedStream::make({}));
        Bytes frame(10);
        encryptFrame(*conn, frame, Bytes(3));
      },
      "cipherFrame.len == 2 \\+ src.len \\+ sizeof\\(ChaChaPolyTag\\)");
  EXPECT_DEATH(
      {
        auto conn = over(ScriptedStream::make({}));
        Bytes frame(MaxPlainSize + 19);
        encryptFrame(*conn, frame, Bytes(MaxPlainSize + 1));
      },
      "src.len <= MaxPlainSize");
}

}  // namespace
}  // namespace ravo
