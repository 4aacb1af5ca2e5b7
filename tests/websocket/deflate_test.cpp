// Permessage-deflate: the offer and parameter tables, the sample frames of
// RFC 7692 section 7.2.3, round trips between two of our sessions with the
// parameters that change the streams, and compressed frames from a hostile
// peer.
#include "websocket/deflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dravent/asyncfutures.h"
#include "websocket/http/httpcommon.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::ws::bytes;
using testing::ws::CountingRandom;
using testing::ws::hexText;
using testing::ws::readRaw;
using testing::ws::SocketPair;
using testing::ws::text;
using testing::ws::unhex;
using testing::ws::writeRaw;

TEST(DeflateParamsTest, OffersAndParameters) {
  // At 15 bits the offer writes the value; at 8 it names the parameter without one.
  EXPECT_EQ(makeOffer(false, 15), "permessage-deflate; client_max_window_bits=15");
  EXPECT_EQ(makeOffer(true, 8),
            "permessage-deflate; client_max_window_bits; client_no_context_takeover");
  struct Case {
    bool isServer;
    std::vector<ExtParam> params;
    std::string result;  // the answer text, or the error
    bool ok;
  };
  // The first row offers the client's window without a value, and the answer leaves it out. "08"
  // is read as the number 8 and refused for its size, while "015" fails on its length before its
  // value counts. The client row answers with its own window, 12, and not the server's.
  const Case cases[] = {
      {true,
       {{"server_no_context_takeover", ""}, {"client_max_window_bits", ""},
        {"server_max_window_bits", "10"}},
       "; server_no_context_takeover; server_max_window_bits=10", true},
      // zlib's raw deflate has no 256-byte window, and an answer above the
      // offer fails the connection at the client: the offer is declined.
      {true, {{"server_max_window_bits", "8"}},
       "server_max_window_bits=8 asks for a window smaller than 9 bits", false},
      {true, {{"server_max_window_bits", "08"}},
       "server_max_window_bits=8 asks for a window smaller than 9 bits", false},
      {true, {{"server_max_window_bits", "9"}}, "; server_max_window_bits=9", true},
      {false, {{"client_max_window_bits", "12"}, {"server_max_window_bits", "9"}},
       "; client_max_window_bits=12", true},
      {true, {{"server_max_window_bits", "015"}}, "window bits expect 2 bytes, got 3", false},
      {true, {{"client_max_window_bits", "1x"}}, "window bits value contains illegal char: x", false},
      {true, {{"client_max_window_bits", "7"}}, "window bits should between 8-15, got 7", false},
      {true, {{"client_max_window_bits", "16"}}, "window bits should between 8-15, got 16", false},
      {true, {{"server_no_context_takeover", "1"}},
       "'server_no_context_takeover' should have no param", false},
      {false, {{"client_no_context_takeover", "x"}},
       "'client_no_context_takeover' should have no param", false},
      {true, {{"mode", ""}}, "unrecognized param: mode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // Fresh options per row keep a parameter set by one case from showing up in the next answer.
    DeflateOpts opts;
    opts.isServer = c.isServer;
    auto r = createParams(c.params, opts);
    ASSERT_EQ(r.isOk(), c.ok);
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.result);
  }
  // The factory goes from parameters to a finished extension, whose header text is the extension
  // name followed by the answer.
  auto made = deflateFactory().factory(true, {{"server_no_context_takeover", ""}});
  ASSERT_TRUE(made.isOk());
  EXPECT_EQ(made.value()->toHttpOptions(), "permessage-deflate; server_no_context_takeover");
}

// Gives each test a connected socket pair. A test either puts one of our sessions on both ends, or
// keeps one end raw to write and read exact bytes.
class DeflateSessionTest : public testing::StreamTest {
 protected:
  void TearDown() override {
    // The sockets are released first, while what the base fixture set up is still there.
    pair_.reset();
    StreamTest::TearDown();
  }
  SocketPair& pair() { return *pair_; }
  // Threshold 0 compresses even the shortest message, and `limit` bounds the inflated size, 10 MiB
  // unless given. The cast to the concrete type lets tests call `decode` and read
  // `peakInflateBytes`.
  static Rc<DeflateExt> ext(bool isServer, const std::vector<ExtParam>& params = {},
                            int64_t threshold = 0, int64_t limit = 10485760) {
    auto made = deflateFactory(threshold, limit).factory(isServer, params);
    EXPECT_TRUE(made.isOk()) << made.error();
    return Rc<DeflateExt>(static_cast<DeflateExt*>(made.value().get()));
  }
  // A client must mask its frames and so gets the random source; the server's frames go out
  // unmasked and it gets none.
  WSSessionRef client(Rc<DeflateExt> e, int64_t frameSize = 1 << 20) {
    return newWSSession(pair().client, true, frameSize, rng, {e});
  }
  WSSessionRef server(Rc<DeflateExt> e, int64_t frameSize = 1 << 20) {
    return newWSSession(pair().accepted, false, frameSize, nullptr, {e});
  }
  static void finish(const WSSessionRef& a, const WSSessionRef& b) {
    // The closing side waits for the peer's close frame, and the peer answers only while it is
    // reading, so a receive is started first. That receive ends without a message, which is why it
    // is polled and its outcome ignored.
    auto answering = b->recvMsg(1);
    waitFor(a->close());
    (void)pollFor(answering);
    waitFor(b->close());
  }
  Rc<CountingRandom> rng = makeRc<CountingRandom>();

 private:
  // An optional, so that `TearDown` can end the pair before the fixture object itself goes.
  std::optional<SocketPair> pair_{std::in_place};
};

TEST_F(DeflateSessionTest, SampleFramesDecode) {
  auto c = client(ext(false));
  // Five frames carry four messages. 0xc1 is a final text frame with rsv1 set; 0x41 and 0x80 split
  // the same seven payload bytes into 3 and 4. The c105 frame is a back-reference into the window,
  // so it decodes only after an earlier "Hello". The last one holds its text in a stored block.
  writeRaw(pair().accepted, unhex("c107f248cdc9c90700") + unhex("4103f248cd") +
                                unhex("8004c9c90700") + unhex("c105f200110000") +
                                unhex("c10b000500faff48656c6c6f00"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(waitFor(c->recvMsg(100))), "Hello") << i;
  // The raw end cannot take part in a closing handshake, so its socket is closed before the
  // session is.
  waitFor(closeWait(pair().accepted));
  waitFor(c->close());
}

// A payload an earlier extension left whole in the frame is inflated where it
// lies, unmasked first when the frame is masked; nothing is read.
TEST_F(DeflateSessionTest, APayloadHeldInTheFrameInflatesWithoutReading) {
  struct Case {
    const char* what;
    bool masked;
  };
  for (const Case& c : {Case{"plain", false}, Case{"masked", true}}) {
    SCOPED_TRACE(c.what);
    auto e = ext(true);
    auto s = server(e);
    auto f = makeRc<Frame>();
    f->fin = true;
    f->rsv1 = true;
    f->opcode = Opcode::Text;
    const std::string payload = unhex("f248cdc9c90700");
    f->data.assign(payload.begin(), payload.end());
    f->length = f->data.size();
    if (c.masked) {
      f->mask = true;
      f->maskKey = {0x37, 0xfa, 0x21, 0x3d};
      // Masking is an XOR, so `decode` gets the plain payload back by applying the same key from
      // offset 0.
      mask(f->data.data(), f->data.size(), f->maskKey, 0);
    }
    auto out = waitFor(e->decode(f));
    EXPECT_EQ(text(out->data), "Hello");
    // The frame's length must follow the data: seven compressed bytes went in and five came out.
    // The mask flag has to be cleared as well, or a later unmasking would scramble the text.
    EXPECT_EQ(out->remainder(), 5);
    EXPECT_FALSE(out->mask);
  }
  waitFor(closeWait(pair().client));
}

TEST_F(DeflateSessionTest, OurCompressedHelloIsTheSampleFrame) {
  auto s = server(ext(true));
  waitFor(s->send("Hello"));
  // Two header bytes and seven of payload. The second frame is 2 + 5, since its payload just
  // points back at the first "Hello".
  EXPECT_EQ(hexText(readRaw(pair().client, 9)), "c107f248cdc9c90700");
  // The shared window makes the second one shorter.
  waitFor(s->send("Hello"));
  EXPECT_EQ(hexText(readRaw(pair().client, 7)), "c105f200110000");
  waitFor(closeWait(pair().client));
  waitFor(s->close());
}

TEST_F(DeflateSessionTest, AnEmptyMessageAfterOthersStillEndsInAnEmptyBlock) {
  auto s = server(ext(true));
  auto c = client(ext(false));
  waitFor(s->send("Hello"));
  EXPECT_EQ(hexText(readRaw(pair().client, 9)), "c107f248cdc9c90700");
  // The flush after "Hello" left nothing pending: the empty message must still
  // carry the empty stored block that its receiver's appended tail completes.
  waitFor(s->send(""));
  // The header and the payload are read apart: one payload byte, 0x00, is what remains of the
  // empty block once its 00 00 ff ff tail is cut.
  ASSERT_EQ(hexText(readRaw(pair().client, 2)), "c101");
  EXPECT_EQ(hexText(readRaw(pair().client, 1)), "00");
  // And the other way, through both extensions, over one shared window.
  for (const char* m : {"Hello", "", "", "Hello"}) waitFor(c->send(m));
  for (const char* m : {"Hello", "", "", "Hello"}) EXPECT_EQ(text(waitFor(s->recvMsg(100))), m);
  finish(c, s);
}

// A fixed seed gives the same bytes in each run, and the standard fixes the output of `mt19937`.
// Six letters carry about 2.6 bits per byte, so deflate has something to gain.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  // Compressible but not trivial: words from a small alphabet.
  for (auto& b : out) b = static_cast<uint8_t>('a' + gen() % 6);
  return out;
}

TEST_F(DeflateSessionTest, RoundTripsUnderEachParameter) {
  struct Case {
    std::vector<ExtParam> params;
  };
  std::vector<Case> cases = {{{}},
                             {{{"server_no_context_takeover", ""}}},
                             {{{"client_no_context_takeover", ""}}},
                             {{{"client_max_window_bits", "8"}}}};
  // A server declines 8 (the parameter table).
  for (int bits = 9; bits <= 15; ++bits)
    cases.push_back({{{"server_max_window_bits", std::to_string(bits)}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "defaults" : c.params[0].name + "=" + c.params[0].value);
    // Each case has its own sockets and sessions, as a window left over from other parameters
    // would change the stream.
    SocketPair p;
    auto s = newWSSession(p.accepted, false, 4096, nullptr, {ext(true, c.params, 1024)});
    auto cl = newWSSession(p.client, true, 4096, rng, {ext(false, c.params, 1024)});
    // The sizes lie around the 1024-byte threshold, then go past the largest deflate window (32
    // KiB) and up to 4 MiB. With frames of at most 4096 bytes, the large ones are also split into
    // many fragments.
    for (size_t n : {size_t{1}, size_t{1023}, size_t{1024}, size_t{70000}, size_t{1} << 22}) {
      auto m = sample(n, static_cast<uint32_t>(n));
      // The receive starts before the send, because 4 MiB may not fit in the socket buffers and a
      // send with no reader could stall. Its 8 MiB limit leaves room for the largest message.
      auto toServer = s->recvMsg(8 << 20);
      auto sent = cl->send(m, Opcode::Binary);
      EXPECT_EQ(waitFor(toServer), m);
      waitFor(sent);
      auto toClient = cl->recvMsg(8 << 20);
      waitFor(s->send(m, Opcode::Binary));
      EXPECT_EQ(waitFor(toClient), m);
    }
    auto answering = s->recvMsg(1);
    waitFor(cl->close());
    (void)pollFor(answering);
    waitFor(s->close());
  }
}

TEST_F(DeflateSessionTest, Rsv1OnFirstFramesAndEqualPayloadsWithoutContextTakeover) {
  // Frames are capped at 2000 bytes so that the compressed 5000-byte message can need more than
  // one; the loop below reads until FIN.
  auto s = server(ext(true, {{"server_no_context_takeover", ""}}, 1024), 2000);
  auto m = sample(5000, 1);
  std::vector<std::string> firstPayloads;
  for (int round = 0; round < 2; ++round) {
    waitFor(s->send(m, Opcode::Text));
    std::string first;
    for (int frame = 0;; ++frame) {
      const std::string h = readRaw(pair().client, 2);
      const bool fin = uint8_t(h[0]) & 0x80;
      // Rsv1 (0x40) marks a whole message as compressed, so it belongs on the first frame and must
      // be clear on continuations.
      EXPECT_EQ(bool(uint8_t(h[0]) & 0x40), frame == 0)
          << "rsv1 on frame " << frame << " header " << hexText(h);
      size_t len = uint8_t(h[1]) & 0x7F;
      // 126 announces a 16-bit big-endian length: 07 d0 is 2000. The 64-bit form is not needed, as
      // no frame here is larger than that.
      if (len == 126) {
        const std::string l = readRaw(pair().client, 2);
        len = (size_t(uint8_t(l[0])) << 8) | uint8_t(l[1]);
      }
      first += readRaw(pair().client, len);
      if (fin) break;
    }
    firstPayloads.push_back(first);
  }
  // With the window reset after each message, the same input gives the same bytes. A kept window
  // would let the second message refer back to the first.
  EXPECT_EQ(firstPayloads[0], firstPayloads[1]);
  // A message under the threshold goes out as it is.
  waitFor(s->send(std::vector<uint8_t>(999, 'x'), Opcode::Binary));
  // 0x82 is a final binary frame with rsv1 clear, and 03e7 is 999, the uncompressed length.
  EXPECT_EQ(hexText(readRaw(pair().client, 4)), "827e03e7");
  (void)readRaw(pair().client, 999);
  waitFor(closeWait(pair().client));
  waitFor(s->close());
}

TEST_F(DeflateSessionTest, AFragmentedMessageArrivesWhileTheSameSessionSends) {
  // The peer's compressed message in two fragments, made by its own extension.
  auto peerExt = ext(true, {}, 0);
  // Encodes one frame through the extension, with no session involved. Both fragments use the same
  // `peerExt` because the second continues the deflate stream of the first.
  auto fragment = [&](bool fin, Opcode op, std::vector<uint8_t> data) {
    auto f = makeRc<Frame>();
    f->fin = fin;
    f->opcode = op;
    f->data = std::move(data);
    auto w = waitFor(encode(f, {ExtRef(peerExt)}));
    return std::string(w.begin(), w.end());
  };
  auto part1 = sample(3000, 3), part2 = sample(3000, 4);
  const std::string first = fragment(false, Opcode::Binary, part1);
  const std::string rest = fragment(true, Opcode::Cont, part2);

  auto c = client(ext(false, {}, 1024));
  writeRaw(pair().accepted, first);
  auto arriving = c->recvMsg(1 << 20);
  // Lets the loop take in the first fragment. The receive must still be open afterwards, or the
  // sends below would not fall in the middle of a message.
  testing::steps(20);
  ASSERT_FALSE(arriving.finished());
  // Between the fragments our side sends a compressed and an uncompressed message.
  waitFor(c->send(sample(3000, 2), Opcode::Binary));
  waitFor(c->send(bytes("small"), Opcode::Binary));
  writeRaw(pair().accepted, rest);
  auto whole = part1;
  whole.insert(whole.end(), part2.begin(), part2.end());
  EXPECT_EQ(waitFor(arriving), whole);
  waitFor(closeWait(pair().accepted));
  waitFor(c->close());
}

TEST_F(DeflateSessionTest, HostileCompressedFrames) {
  // 11 MiB of zeros deflate to a few kilobytes, in one frame.
  auto f = makeRc<Frame>();
  f->fin = true;
  f->opcode = Opcode::Binary;
  // 11 MiB is 11534336 bytes, just over the 10485760 that `ext` allows by default.
  f->data.assign(11 << 20, 0);
  auto wire = waitFor(encode(f, {ExtRef(ext(true))}));
  const std::string bomb(wire.begin(), wire.end());
  // Being this small, the frame stays under the session's 1 MiB frame limit, so the error has to
  // come from inflating it.
  ASSERT_LT(bomb.size(), 100000u);

  struct Case {
    const char* what;
    std::string frames;  // from a server to our client
    std::string error;
  };
  // The oversized header claims 0x100001 bytes, one more than 1 << 20, and no payload follows: the
  // claim alone must be refused. In the continuation row 0xc0 sets rsv1 where only a first frame
  // may. The last header promises seven bytes and two arrive.
  const Case cases[] = {
      {"bomb", bomb, "WSExtError: decompression exceeds allowed limit"},
      {"over frame size", unhex("c27f0000000000100001"),
       "WSPayloadTooLarge: payload exceeds allowed max frame size"},
      {"corrupt", unhex("c203ffffff"), "WSExtError: decompression error Z_DATA_ERROR"},
      {"rsv1 on a continuation", unhex("4203f248cd") + unhex("c004c9c90700"),
       "WSRsvMismatchError: WebSocket rsv mismatch"},
      {"end inside a payload", unhex("c207f248"), "WSClosedError: WebSocket is closed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    auto e = ext(false);
    auto s = newWSSession(p.client, true, 1 << 20, rng, {e});
    writeRaw(p.accepted, c.frames);
    // Both halves of the peer are closed after writing, so that a frame cut short meets the end of
    // the stream instead of waiting for more.
    close(p.accepted->writer);
    close(p.accepted->reader->tsource);
    // The 64 MiB message limit is far above the bomb's size, which leaves the extension's own
    // limit to stop it.
    auto fut = s->recvMsg(64 << 20);
    pollFor(fut);
    ASSERT_TRUE(fut.failed());
    EXPECT_EQ(std::string(errorName(fut.error())) + ": " + errorMsg(fut.error()), c.error);
    EXPECT_EQ(s->readyState, ReadyState::Closed);
    if (std::string(c.what) == "bomb") {
      // Output grows by a chunk at a time, so the peak may pass the limit by at most one chunk.
      // This tells stopping early from inflating all 11 MiB and then refusing.
      EXPECT_LE(e->peakInflateBytes, size_t(10485760) + DeflateChunk);
    }
    // The failed receive has already closed the session; closing it again must still complete.
    waitFor(s->close());
  }
}

}  // namespace
}  // namespace ravo
