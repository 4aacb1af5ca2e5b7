// Sessions over real sockets on 127.0.0.1: the wire bytes of what they send,
// reassembly of what they receive, the rules of each state, hostile frames
// from a scripted peer, and the closing handshake in both directions.
#include "websocket/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
using testing::ws::readToEnd;
using testing::ws::SocketPair;
using testing::ws::text;
using testing::ws::unhex;
using testing::ws::wireFrame;
using testing::ws::writeRaw;

// Most tests use one socket pair with a session on one end and raw bytes on the other, so frames
// can be checked and forged exactly. Tests of a whole conversation put a session on each end.
class SessionTest : public testing::StreamTest {
 protected:
  // Our session on the accepted end; the test speaks raw bytes on the other.
  void TearDown() override {
    // The sockets are released before the base class tears down, since pair_ would otherwise live
    // until the fixture is destroyed.
    pair_.reset();
    StreamTest::TearDown();
  }
  // The flag tells whether the session masks what it sends. A server session does not mask and
  // demands masked frames from its peer; a client session does the opposite and therefore needs a
  // source of keys.
  WSSessionRef serverSession(int64_t frameSize = 1 << 20) {
    return newWSSession(pair().accepted, false, frameSize);
  }
  WSSessionRef clientSession(int64_t frameSize = 1 << 20) {
    return newWSSession(pair().client, true, frameSize, rng);
  }
  // The peer end of a client session.
  const Rc<AsyncStream>& peerOfClient() { return pair().accepted; }
  const Rc<AsyncStream>& peerOfServer() { return pair().client; }
  SocketPair& pair() { return *pair_; }
  // Ends a session whose raw peer would never answer its Close: the peer
  // leaves first.
  static void finish(const WSSessionRef& s, const Rc<AsyncStream>& peer) {
    waitFor(closeWait(peer->reader->tsource));
    waitFor(s->close());
  }

  // Makes masking keys predictable: the first is 37fa213d and the next 38fb223e, so masked bytes
  // can be written into the tests.
  Rc<CountingRandom> rng = makeRc<CountingRandom>();

 private:
  std::optional<SocketPair> pair_{std::in_place};
};

TEST_F(SessionTest, SentFramesByteForByte) {
  auto server = serverSession();
  waitFor(server->send("Hello"));
  // 81 is a final text frame and 05 its unmasked length. In the client's frame below, 85 adds the
  // mask bit, four key bytes follow, and the payload is XORed with them: H is 48, and 48 with 37
  // gives 7f.
  EXPECT_EQ(hexText(readRaw(peerOfServer(), 7)), "810548656c6c6f");
  auto client = clientSession();
  waitFor(client->send("Hello"));
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 11)), "818537fa213d7f9f4d5158");
  finish(server, peerOfServer());
  finish(client, peerOfClient());
}

TEST_F(SessionTest, MessagesAreCutAtTheFrameSize) {
  struct Case {
    size_t n;
    std::vector<std::string> headers;  // each frame's first byte and length code
  };
  // With a frame size of 4, twelve bytes leave as 4, 4 and 4. Only the first frame carries the
  // opcode and only the last the final bit: 02, 00, 80. An empty message is still one frame, and
  // four bytes fit in one without an empty frame behind it.
  const Case cases[] = {
      {0, {"8200"}},
      {4, {"8204"}},
      {5, {"0204", "8001"}},
      {12, {"0204", "0004", "8004"}},
  };
  auto server = serverSession(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    waitFor(server->send(std::vector<uint8_t>(c.n, 'x'), Opcode::Binary));
    // Two header bytes are compared, then as many payload bytes are skipped as the length code
    // says: "0204" skips 4. That puts the reader at the next header.
    for (const auto& h : c.headers) {
      EXPECT_EQ(hexText(readRaw(peerOfServer(), 2)), h);
      (void)readRaw(peerOfServer(), static_cast<size_t>(std::stoi(h.substr(2), nullptr, 16)));
    }
  }
  finish(server, peerOfServer());
}

// A message's frames as the peer must see them, built here byte by byte: the
// first frame Binary, the rest continuations, each masked from its own start.
std::string framesOf(const std::string& payload, size_t frameSize, const MaskKey* key) {
  std::string out;
  size_t at = 0;
  // The body runs before the condition is tested, so an empty payload still gives one frame.
  do {
    const size_t n = std::min(frameSize, payload.size() - at);
    // The final bit is set on the frame that reaches the end of the payload, and the opcode 2 only
    // at offset 0. For 250000 bytes in frames of 100000 the first bytes are 02, 00 and 80.
    out += static_cast<char>((at + n == payload.size() ? 0x80 : 0) | (at == 0 ? 0x02 : 0x00));
    const int maskBit = key ? 0x80 : 0;
    // Up to 125 the length fits into the header byte itself. 126 announces two length bytes and
    // 127 eight, highest byte first.
    if (n < 126) {
      out += static_cast<char>(n | maskBit);
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(126 | maskBit);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xFF);
    } else {
      out += static_cast<char>(127 | maskBit);
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    if (key) out.append(key->begin(), key->end());
    // The key index uses the offset in the frame, not in the message, so masking starts again at
    // the first key byte in each frame.
    for (size_t i = 0; i < n; ++i)
      out += static_cast<char>(payload[at + i] ^ (key ? (*key)[i % 4] : 0));
    at += n;
  } while (at < payload.size());
  return out;
}

TEST_F(SessionTest, LargeMessagesKeepTheirWireImage) {
  struct Case {
    size_t n, frameSize;
  };
  // Around the size from which a message of one frame leaves from its own
  // storage, and a message cut into frames.
  const Case cases[] = {{65535, 1 << 20}, {65536, 1 << 20}, {300001, 1 << 20}, {250000, 100000}};
  for (bool masked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "masked " << masked << ", " << c.n << " bytes");
      SocketPair p;
      // A fresh generator for each case makes its first key the one written out below.
      auto rng = makeRc<CountingRandom>();
      auto s = masked ? newWSSession(p.client, true, static_cast<int64_t>(c.frameSize), rng)
                      : newWSSession(p.client, false, static_cast<int64_t>(c.frameSize));
      std::string payload(c.n, '\0');
      // Multiplying by 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern
      // as it goes, so a block that is lost, doubled or moved shows up as a difference.
      for (size_t i = 0; i < c.n; ++i) payload[i] = static_cast<char>((i * 7 + i / 251) % 256);
      const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
      const std::string want = framesOf(payload, c.frameSize, masked ? &key : nullptr);
      // The send is not awaited before the peer reads. A message this large may not fit into the
      // socket buffers, and then neither side would get any further.
      auto sent = s->send(bytes(payload), Opcode::Binary);
      const std::string got = readRaw(p.accepted, want.size());
      waitFor(sent);
      const auto wrong = std::mismatch(got.begin(), got.end(), want.begin()).first;
      // Comparing the position of the first difference keeps a failure readable; comparing the
      // strings would print hundreds of kilobytes.
      EXPECT_EQ(static_cast<size_t>(wrong - got.begin()), got.size()) << "the first wrong byte";
      waitFor(closeWait(p.accepted->reader->tsource));
      waitFor(s->close());
    }
  }
}

TEST_F(SessionTest, OneMaskingKeyPerMessage) {
  // A frame size of 2 cuts "abcd" into two frames of 8 bytes: two header bytes, the key and two of
  // payload. The first 12 hex digits are the header and the key.
  auto client = clientSession(2);
  waitFor(client->send(bytes("abcd"), Opcode::Binary));
  waitFor(client->send(bytes("e"), Opcode::Binary));
  // Two frames under the first key, one under the next.
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 8)).substr(0, 12), "028237fa213d");
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 8)).substr(0, 12), "808237fa213d");
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 7)).substr(0, 12), "828138fb223e");
  finish(client, peerOfClient());
}

TEST_F(SessionTest, FragmentsWithAPingBetweenComeBackWhole) {
  auto client = clientSession();
  // A control frame may come between the fragments of a message. It must neither end the message
  // nor add its payload, although both contain the same letters.
  writeRaw(peerOfClient(), wireFrame(false, Opcode::Text, "Hel", false) +
                               wireFrame(true, Opcode::Ping, "Hello", false) +
                               wireFrame(false, Opcode::Cont, "l", false) +
                               wireFrame(true, Opcode::Cont, "o", false));
  EXPECT_EQ(text(waitFor(client->recvMsg(100))), "Hello");
  // The Ping was answered with its payload, masked.
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 11)), "8a8537fa213d7f9f4d5158");
  finish(client, peerOfClient());
}

TEST_F(SessionTest, RecvHandsOutAMessageInPieces) {
  auto server = serverSession();
  writeRaw(peerOfServer(), wireFrame(true, Opcode::Binary, "0123456789", true));
  uint8_t buf[4];
  // Ten bytes through a buffer of 4 come as 4, 4 and 2. The last piece is short because a receive
  // does not run on into the next message.
  for (int64_t expected : {4, 4, 2}) EXPECT_EQ(waitFor(server->recv(buf, 4)), expected);
  auto fourth = server->recv(buf, 4);
  testing::steps(20);
  EXPECT_FALSE(fourth.finished()) << "the next message has not come";
  writeRaw(peerOfServer(), wireFrame(true, Opcode::Binary, "z", true));
  EXPECT_EQ(waitFor(fourth), 1);
  EXPECT_EQ(buf[0], 'z');
  finish(server, peerOfServer());
}

TEST_F(SessionTest, MaskedPayloadReadInUnevenPiecesComesBackWhole) {
  auto server = serverSession();
  std::string payload(100003, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  // With more than 65535 bytes the header is 14 bytes long: 2, then 8 of length, then the 4-byte
  // key. The first write of 9 bytes therefore stops one byte short of the complete length.
  const std::string wire = wireFrame(true, Opcode::Binary, payload, true);
  // The frame arrives in pieces that fall inside the mask's four-byte cycle.
  writeRaw(peerOfServer(), wire.substr(0, 9));
  std::string got(payload.size(), '\0');
  auto* at = reinterpret_cast<uint8_t*>(got.data());
  // The receives end inside the key's cycle as well: after 5 bytes the next key index is 1, and
  // after 70006 it is 2. Starting again at index 0 in either place would garble the rest.
  auto first = server->recv(at, 5);
  writeRaw(peerOfServer(), wire.substr(9, 40001));
  EXPECT_EQ(waitFor(first), 5);
  auto second = server->recv(at + 5, 70001);
  writeRaw(peerOfServer(), wire.substr(40010));
  EXPECT_EQ(waitFor(second), 70001);
  // More is asked for than is left. The end of the message stops the receive at 100003 - 70006 =
  // 29997 bytes.
  EXPECT_EQ(waitFor(server->recv(at + 70006, 100000)), 29997);
  EXPECT_TRUE(got == payload);
  finish(server, peerOfServer());
}

TEST_F(SessionTest, MessageSizeLimitAndEmptyMessages) {
  // The frame size of 3 applies to what the session sends. Received frames may be larger, and only
  // the limit passed to recvMsg counts: ten bytes pass, eleven fail.
  auto server = serverSession(3);
  writeRaw(peerOfServer(), wireFrame(true, Opcode::Text, "", true) +
                               wireFrame(true, Opcode::Binary, "", true) +
                               wireFrame(true, Opcode::Binary, "0123456789", true) +
                               wireFrame(true, Opcode::Binary, "0123456789a", true));
  EXPECT_EQ(text(waitFor(server->recvMsg(10))), "");
  EXPECT_EQ(text(waitFor(server->recvMsg(10))), "");
  EXPECT_EQ(text(waitFor(server->recvMsg(10))), "0123456789");
  EXPECT_EQ(testing::failureOf(server->recvMsg(10)), "Max message size exceeded");
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  EXPECT_EQ(readToEnd(peerOfServer()), "") << "no Close is sent after a failed receive";
  waitFor(server->close());
}

TEST_F(SessionTest, HostileFramesEndTheSession) {
  const std::string ping126(126, 'p');
  struct Case {
    const char* what;
    std::string input;  // frames a client would send to our server session
    std::string error;  // "<name>: <message>"
  };
  // Builds a masked frame, as a client must send it. Rows that need a broken header are written in
  // hex instead.
  auto m = [](bool fin, Opcode op, std::string_view p) { return wireFrame(fin, op, p, true); };
  // In the hex rows the first byte holds the final bit, the reserved bits and the opcode, and the
  // second the mask bit and the length. c2 is a binary frame with the first reserved bit, and 82ff
  // has an eight-byte length: 1400001 is 20971521, one more than 20 MiB. The top-bit row shows
  // that such a length is not read as a negative number.
  std::vector<Case> cases = {
      {"opcode 0xB", unhex("8b80") + "abcd", "WSOpcodeMismatchError: Wrong opcode!"},
      {"opcode 0x3", unhex("838001020304"), "WSInvalidOpcodeError: Invalid control opcode!"},
      {"opcode 0x7", unhex("878001020304"), "WSInvalidOpcodeError: Invalid control opcode!"},
      {"too long", unhex("82ff0000000001400001"), "WSPayloadLengthError: Frame too big: 20971521"},
      {"top bit", unhex("82ff8000000000000001"),
       "WSPayloadLengthError: Frame too big: 9223372036854775809"},
      {"unmasked", wireFrame(true, Opcode::Binary, "x", false),
       "WSMaskMismatchError: Socket mask mismatch"},
      {"rsv1", unhex("c28101020304") + "x", "WSRsvMismatchError: WebSocket rsv mismatch"},
      {"rsv3", unhex("928101020304") + "x", "WSRsvMismatchError: WebSocket rsv mismatch"},
      {"fragmented ping", m(false, Opcode::Ping, "x"),
       "WSFragmentedControlFrameError: Control frame cannot be fragmented!"},
      {"ping of 126", m(true, Opcode::Ping, ping126),
       "WSPayloadTooLarge: Control message payload is greater than 125 bytes!"},
      {"cont first", m(true, Opcode::Cont, "x"),
       "WSOpcodeMismatchError: Opcode mismatch: first: true, opcode: Cont"},
      {"text inside", m(false, Opcode::Text, "a") + m(true, Opcode::Text, "b"),
       "WSOpcodeMismatchError: Opcode mismatch: first: false, opcode: Text"},
      {"surrogate", m(true, Opcode::Text, unhex("eda080")),
       "WSInvalidUTF8: Invalid UTF8 sequence detected"},
      {"overlong", m(true, Opcode::Text, unhex("c080")),
       "WSInvalidUTF8: Invalid UTF8 sequence detected"},
      {"above range", m(true, Opcode::Text, unhex("f4908080")),
       "WSInvalidUTF8: Invalid UTF8 sequence detected"},
      {"cut sequence", m(false, Opcode::Text, "a") + m(true, Opcode::Cont, unhex("e282")),
       "WSInvalidUTF8: Invalid UTF8 sequence detected"},
      {"close of 1 byte", m(true, Opcode::Close, "\x03"),
       "WSPayloadLengthError: Invalid close frame with payload length 1!"},
      {"close 5000", m(true, Opcode::Close, unhex("1388")),
       "WSInvalidCloseCodeError: Status code out of range!"},
      {"close reason after text", m(true, Opcode::Text, "t") + m(true, Opcode::Close, unhex("03e8ff")),
       "WSInvalidUTF8: Invalid UTF8 sequence detected in close reason"},
      {"end inside a header", unhex("8285"),
       "AsyncStreamIncompleteError: Incomplete data sent or received"},
      {"end inside a payload", unhex("8285010203046162"), "WSClosedError: WebSocket is closed!"},
  };
  for (int status : {999, 1004, 1005, 1006, 1016, 2999}) {
    // The status travels as two bytes, high byte first: 999 is 03 e7.
    std::string p{char(status >> 8), char(status & 0xFF)};
    cases.push_back({"reserved status", m(true, Opcode::Close, p),
                     "WSInvalidCloseCodeError: Can't use reserved status code: " +
                         std::to_string(status)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    auto s = newWSSession(p.accepted, false, 1 << 20);
    writeRaw(p.client, c.input);
    // The peer leaves right after its bytes, so a row with too little input ends in an error and
    // does not wait for more.
    close(p.client->writer);
    close(p.client->reader->tsource);  // for rows that end inside a frame
    // A data message ahead of the hostile frame is read first.
    auto fut = s->recvMsg(1 << 24);
    // Rows that begin with a complete data message succeed once before the hostile frame is
    // reached. The receive is repeated until one fails, at most three times.
    for (int i = 0; i < 3 && pollFor(fut).completed(); ++i) fut = s->recvMsg(1 << 24);
    ASSERT_TRUE(fut.failed());
    EXPECT_EQ(std::string(errorName(fut.error())) + ": " + errorMsg(fut.error()), c.error);
    // The failed receive has closed the session and its transport by itself; close() has not been
    // called yet.
    EXPECT_EQ(s->readyState, ReadyState::Closed);
    EXPECT_TRUE(closed(*p.accepted->reader->tsource));
    waitFor(s->close());
  }
}

TEST_F(SessionTest, AcceptedCloseStatusesAreAnswered) {
  // The values lie at the edges of what is accepted, next to the refused 1016, 2999 and 5000 of
  // the test above.
  for (int status : {1000, 1015, 3000, 4999}) {
    SCOPED_TRACE(status);
    SocketPair p;
    auto s = newWSSession(p.accepted, false, 1 << 20);
    std::string payload{char(status >> 8), char(status & 0xFF)};
    writeRaw(p.client, wireFrame(true, Opcode::Close, payload + "bye", true));
    EXPECT_EQ(testing::failureOf(s->recvMsg(100)), "WebSocket is closed!");
    EXPECT_EQ(s->readyState, ReadyState::Closed);
    // Without onClose the answer is always 1000 with no reason.
    EXPECT_EQ(hexText(readToEnd(p.client)), "880203e8");
    uint8_t buf[1];
    // On a closed session recv reports the end as 0 bytes, where recvMsg fails.
    EXPECT_EQ(waitFor(s->recv(buf, 1)), 0);
    waitFor(s->close());
  }
}

TEST_F(SessionTest, EmptyCloseReportsNoStatusAndBinaryReasonsPass) {
  auto s = serverSession();
  std::vector<std::pair<int, std::string>> seen;
  // The callback gets the peer's status and reason, and what it returns becomes the session's own
  // Close. Here that differs from what came in, to show that the answer is not an echo.
  s->onClose = [&](StatusCode c, const std::string& r) {
    seen.emplace_back(c.value, r);
    return std::pair<StatusCode, std::string>{4000, std::string(200, 'r')};
  };
  // The Close carries status 3000 (0bb8) and a reason byte that is not valid UTF-8. After a binary
  // message this is accepted, while the test of hostile frames has it refused after a text
  // message.
  writeRaw(peerOfServer(), wireFrame(true, Opcode::Binary, "b", true) +
                               wireFrame(true, Opcode::Close, unhex("0bb8ff"), true));
  EXPECT_EQ(text(waitFor(s->recvMsg(10))), "b");
  EXPECT_EQ(testing::failureOf(s->recvMsg(10)), "WebSocket is closed!");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 3000);
  EXPECT_EQ(seen[0].second, "\xff");
  // The callback's reason goes out cut to 123 bytes.
  EXPECT_EQ(readToEnd(peerOfServer()), unhex("887d0fa0") + std::string(123, 'r'));
  waitFor(s->close());

  SocketPair p;
  auto t = newWSSession(p.accepted, false, 1 << 20);
  t->onClose = [&](StatusCode c, const std::string& r) {
    seen.emplace_back(c.value, r);
    return std::pair<StatusCode, std::string>{c, r};
  };
  writeRaw(p.client, wireFrame(true, Opcode::Close, "", true));
  EXPECT_EQ(testing::failureOf(t->recvMsg(10)), "WebSocket is closed!");
  // A Close without a body has no status to report, and the callback is given 1005 in its place.
  EXPECT_EQ(seen.back().first, 1005);
  waitFor(t->close());
}

TEST(CloseBodyTest, Values) {
  // 03e9 is 1001, followed by the reason. Status 0 gives no body at all, and 999 leaves only the
  // reason without a status in front.
  EXPECT_EQ(hexText(text(prepareCloseBody(1001, "ab"))), "03e96162");
  EXPECT_TRUE(prepareCloseBody(0, "").empty());
  EXPECT_EQ(text(prepareCloseBody(999, "x")), "x");
  EXPECT_EQ(cutCloseReason(std::string(200, 'a')).size(), 123u);
  // A two-byte character across the cut is left out whole.
  std::string r = std::string(122, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(cutCloseReason(r), std::string(122, 'a'));
  EXPECT_EQ(cutCloseReason("short"), "short");
}

TEST_F(SessionTest, SendRulesOfEachState) {
  auto s = clientSession();
  // The state is set by hand, so each rule can be tested without a closing handshake. While
  // closing, data is refused, Ping and Pong succeed without being sent, and a Close still goes
  // out.
  s->readyState = ReadyState::Closing;
  EXPECT_EQ(testing::failureOf(s->send("data")), "WebSocket is closed!");
  EXPECT_EQ(testing::failureOf(s->send(bytes("p"), Opcode::Ping)), "");
  EXPECT_EQ(testing::failureOf(s->send(bytes("p"), Opcode::Pong)), "");
  EXPECT_EQ(testing::failureOf(s->send(bytes("\x03\xe8"), Opcode::Close)), "");
  // Only the Close went out.
  EXPECT_EQ(hexText(readRaw(peerOfClient(), 8)).substr(0, 4), "8882");
  s->readyState = ReadyState::Closed;
  for (Opcode op : {Opcode::Text, Opcode::Binary, Opcode::Ping, Opcode::Pong, Opcode::Close})
    EXPECT_EQ(testing::failureOf(s->send(bytes("x"), op)), "WebSocket is closed!") << enumName(op);
  // Opened again so that the size rule is reached: 126 bytes are too many for a control frame, 125
  // are accepted.
  s->readyState = ReadyState::Open;
  EXPECT_EQ(testing::failureOf(s->send(std::vector<uint8_t>(126, 'x'), Opcode::Ping)),
            "Control message payload is greater than 125 bytes!");
  EXPECT_EQ(testing::failureOf(s->send(std::vector<uint8_t>(125, 'x'), Opcode::Ping)), "");
  finish(s, peerOfClient());
}

TEST_F(SessionTest, AMessageCutShortByClosingFails) {
  auto s = serverSession(1000);
  // More than the socket buffers hold, so the message is still being written.
  auto fut = s->send(std::vector<uint8_t>(8 << 20, 'x'), Opcode::Binary);
  ASSERT_FALSE(fut.finished());
  // The state changes between two frames of the same message. Once the peer reads, the blocked
  // write goes on, and the next frame finds the session closing.
  s->readyState = ReadyState::Closing;
  auto peerReads = read(peerOfServer()->reader, 16 << 20);
  EXPECT_EQ(testing::failureOf(fut), "WebSocket is closed!");
  // Set back to Open so that the close in finish() takes its usual way.
  s->readyState = ReadyState::Open;
  finish(s, peerOfServer());
}

TEST_F(SessionTest, QueuedSendsLeaveInOrderAndCancelledOnesAsTheirTurnSays) {
  auto s = serverSession(1000);
  const std::string big(4 << 20, 'a');  // more than the socket buffers hold
  // The first message fills the socket and holds the other two in the queue, so the two
  // cancellations below meet one message in writing and one that has not started.
  auto first = s->send(bytes(big), Opcode::Binary);
  auto second = s->send(bytes("second"), Opcode::Binary);
  auto third = s->send(bytes("third"), Opcode::Binary);
  testing::steps(5);
  ASSERT_FALSE(first.finished()) << "the first message must still be being written";
  cancelSoon(baseOf(first));   // being written: written whole
  cancelSoon(baseOf(second));  // queued: never written
  testing::steps(5);
  std::vector<uint8_t> got;
  // The other end gets a session of its own, which puts the frames of 1000 bytes back together.
  // Receiving "third" straight after the large message proves that "second" left no bytes on the
  // wire.
  auto reader = newWSSession(pair().client, true, 1 << 20, rng);
  EXPECT_EQ(text(waitFor(reader->recvMsg(8 << 20))), big);
  EXPECT_EQ(text(waitFor(reader->recvMsg(100))), "third");
  waitFor(third);
  EXPECT_TRUE(second.cancelled());
  // This receive is started before the close because it is what reads the Close and answers it.
  auto answered = reader->recvMsg(10);
  waitFor(s->close());
  EXPECT_EQ(testing::failureOf(answered), "WebSocket is closed!");
  waitFor(reader->close());
}

TEST_F(SessionTest, ClosingHandshakeBetweenTwoSessions) {
  auto server = serverSession();
  auto client = clientSession();
  std::pair<int, std::string> seen;
  server->onClose = [&](StatusCode c, const std::string& r) {
    seen = {c.value, r};
    return std::pair<StatusCode, std::string>{c, r};
  };
  // The server only answers a Close while something reads from it. This receive does so, runs the
  // callback and then ends as closed.
  auto reading = server->recvMsg(100);
  waitFor(client->close(4000, "going"));
  EXPECT_EQ(client->readyState, ReadyState::Closed);
  EXPECT_EQ(testing::failureOf(reading), "WebSocket is closed!");
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  EXPECT_EQ(seen.first, 4000);
  EXPECT_EQ(seen.second, "going");
  waitFor(server->close());
}

TEST_F(SessionTest, CloseBesideARunningReceiveLeavesItTheReading) {
  auto server = serverSession();
  auto client = clientSession();
  auto serverReads = server->recvMsg(100);
  uint8_t buf[8];
  auto clientReads = client->recv(buf, 8);
  // Lets both receives get under way, so that close() finds the reading already taken on its own
  // side.
  testing::steps(5);
  // Two readers on one stream would tear frames apart, so close() leaves the peer's answer to the
  // receive already running. That receive then ends with 0 bytes.
  waitFor(client->close());
  EXPECT_EQ(client->readyState, ReadyState::Closed);
  EXPECT_EQ(waitFor(clientReads), 0);
  EXPECT_EQ(testing::failureOf(serverReads), "WebSocket is closed!");
  // A second close and a close of a Closed session return at once.
  waitFor(client->close());
  waitFor(server->close());
}

// A reader above the session (the secure channel over `WsStream`) reads on
// while `close` waits for the peer's answer: its receive ends as closed, and
// `close` keeps the reading.
TEST_F(SessionTest, AReceiveThatStartsWhileCloseReadsEndsClosed) {
  auto server = serverSession();
  auto client = clientSession();
  auto closing = client->close();
  testing::steps(5);
  // The server is not reading yet, so nothing answers the Close and close() is still waiting.
  ASSERT_FALSE(closing.finished());
  uint8_t buf[8];
  auto late = client->recv(buf, 8);
  auto lateMsg = client->recvMsg(8);
  // Both late receives fail before the server has read anything, so they did not wait for the
  // handshake. Unlike on a session already Closed, recv fails here and does not return 0.
  EXPECT_EQ(testing::failureOf(late), "WebSocket is closed!");
  EXPECT_EQ(testing::failureOf(lateMsg), "WebSocket is closed!");
  auto serverReads = server->recvMsg(100);
  waitFor(closing);
  EXPECT_EQ(client->readyState, ReadyState::Closed);
  EXPECT_EQ(testing::failureOf(serverReads), "WebSocket is closed!");
  waitFor(server->close());
}

TEST_F(SessionTest, CloseTowardASilentPeerGivesUpAfterTenSeconds) {
  auto server = serverSession();
  const Moment start = now();
  waitFor(server->close());
  const Duration took = now() - start;
  // The bounds are wide around ten seconds, so a slow machine does not fail the test, while a
  // close that does not wait at all would.
  EXPECT_GE(took, seconds(9));
  EXPECT_LT(took, seconds(30));
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  EXPECT_TRUE(closed(*pair().accepted->reader->tsource));
  // The Close went out before the waiting began, and nothing was added when it was given up.
  EXPECT_EQ(hexText(readToEnd(peerOfServer())), "880203e8");
}

// What a refusal does with a session whose peer sends nothing: no Close
// goes out and nothing waits for the peer (a `close` would wait ten seconds),
// and a receive running meanwhile fails with the closed stream.
TEST_F(SessionTest, AbortTowardASilentPeerSendsNoCloseAndWaitsForNothing) {
  auto server = serverSession();
  auto reading = server->recvMsg(100);
  testing::steps(3);
  // An empty failure text means that the future completed. The one-second limit would turn any
  // waiting for the peer into a timeout error.
  EXPECT_EQ(testing::failureOf(wait(server->abort(), seconds(1))), "");
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  EXPECT_TRUE(closed(*pair().accepted->reader->tsource));
  // The exact error is left open; what counts is that the receive ends and does not hang.
  EXPECT_NE(testing::failureOf(reading), "");
  EXPECT_EQ(readToEnd(peerOfServer()), "");
  // Later closes and aborts return at once.
  waitFor(wait(server->close(), seconds(1)));
  waitFor(wait(server->abort(), seconds(1)));
}

// A close already waiting for a silent peer's answer ends with the abort.
TEST_F(SessionTest, AbortEndsACloseThatWaitsForASilentPeer) {
  auto server = serverSession();
  auto closing = server->close();
  testing::steps(5);
  ASSERT_FALSE(closing.finished());
  EXPECT_EQ(testing::failureOf(wait(server->abort(), seconds(1))), "");
  EXPECT_EQ(testing::failureOf(wait(closing, seconds(1))), "");
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  // The Close sent before the abort is still delivered, and the abort adds nothing to it.
  EXPECT_EQ(hexText(readToEnd(peerOfServer())), "880203e8");
}

TEST_F(SessionTest, ACancelledReceiveClosesTheSession) {
  auto server = serverSession();
  auto fut = server->recvMsg(100);
  testing::steps(3);
  // Cancelling the receive closes the session and its transport, so a caller cannot drop one
  // receive and go on with the next.
  waitFor(cancelAndWait(fut));
  EXPECT_EQ(server->readyState, ReadyState::Closed);
  EXPECT_TRUE(closed(*pair().accepted->reader->tsource));
  waitFor(server->close());
}

TEST_F(SessionTest, SecondConcurrentReceiveIsADefect) {
  // The block runs in a child process, whose end is the expected result, so the session made
  // inside it does not touch the fixture's own sockets. The text is matched against what the child
  // prints.
  EXPECT_DEATH(
      {
        auto server = serverSession();
        auto a = server->recvMsg(10);
        auto b = server->recvMsg(10);
      },
      "Only one concurrent read allowed");
}

TEST_F(SessionTest, SendErrorAndCloseWait) {
  waitFor(sendError(pair().accepted->writer, HttpCode::Http400, HttpVersion::HttpVersion11));
  // The byte counts cover the whole answer: 24 for the status line, 4 for the blank line and 15
  // for the body make 43. The next one is 29, 4 and 20, which is 53.
  EXPECT_EQ(readRaw(pair().client, 43), "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request");
  waitFor(sendError(pair().accepted->writer, HttpCode::Http426, HttpVersion::HttpVersion10));
  EXPECT_EQ(readRaw(pair().client, 53),
            "HTTP/1.0 426 Upgrade Required\r\n\r\n426 Upgrade Required");
  // The transport under closed streams is still closed, and twice is harmless.
  waitFor(closeWait(pair().accepted->reader));
  waitFor(closeWait(pair().accepted->writer));
  waitFor(closeWait(pair().accepted));
  EXPECT_TRUE(closed(*pair().accepted->reader->tsource));
  waitFor(closeWait(pair().accepted));
  EXPECT_EQ(testing::failureOf(
                sendError(pair().accepted->writer, HttpCode::Http400, HttpVersion::HttpVersion11)),
            "Stream is already closed");
}

}  // namespace
}  // namespace ravo
