// The peer-exchange messages: the published byte examples, the decoders'
// treatment of missing, repeated and unknown fields and of status numbers,
// and the frame bound on a real read.
#include "ravo/ravo_peer_exchange/rpc_codec.h"

#include <gtest/gtest.h>

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using C = PeerExchangeResponseStatusCode;

// Spaces are for the reader and may fall anywhere, even inside a byte: "120550900 35a00" is 12 05
// 50 90 03 5a 00.
Bytes hex(std::string h) {
  std::erase(h, ' ');
  return hexToSeqByte(h);
}

TEST(PeerExchangeCodec, WritesThePublishedExamples) {
  struct Case {
    const char* label;
    PeerExchangeRpc rpc;
    const char* bytes;
  };
  // In 0a 02 08 05, field 1 holds two bytes, numPeers 5; in 12 02 50 00, field 2 holds status 0
  // under field 10. Statuses are varints: 90 03 is 16 + 3 * 128 = 400, ad 03 is 429 and c8 01 is
  // 200. 5a opens the description, which is left out when absent but written with length 0 when
  // present and empty.
  const Case cases[] = {
      {"request for 5", makeRequest(5), "0a020805 12025000"},
      {"the default request still writes its zeros", makeRequest(0), "0a020800 12025000"},
      {"rate-limit refusal", makeErrorResponse(C::TOO_MANY_REQUESTS, none()),
       "0a020800 120350ad03"},
      {"400 with abc", makeErrorResponse(C::BAD_REQUEST, ok(std::string("abc"))),
       "0a020800 12085090035a03616263"},
      {"a present empty description", makeErrorResponse(C::BAD_REQUEST, ok(std::string())),
       "0a020800 120550900 35a00"},
      {"one entry", makeResponse({PeerExchangePeerInfo{hex("010203")}}),
       "0a020800 120a0a050a0301020350c801"},
      {"an entry with empty record bytes", makeResponse({PeerExchangePeerInfo{}}),
       "0a020800 12070a020a0050c801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(toHex(encode(c.rpc)), toHex(hex(c.bytes)));
  }
}

TEST(PeerExchangeCodec, TheRequestIsFramedWithItsLength) {
  auto s = testing::ScriptedStream::make({});
  waitFor(s->writeLp(encode(makeRequest(5))));
  // The prefix and the message may be separate writes, so they are joined; the leading 08 is the
  // length of the eight bytes that follow.
  Bytes all;
  for (const auto& w : s->writes) all.insert(all.end(), w.begin(), w.end());
  EXPECT_EQ(toHex(all),
            "080a0208051202500"
            "0");
  waitFor(s->close());
}

// One line for a whole message, so that a single comparison covers each field. An absent
// description reads none(string), distinct from an empty one.
std::string describe(const PeerExchangeRpc& rpc) {
  std::string s = "numPeers " + std::to_string(rpc.request.numPeers) + ", " +
                  toString(rpc.response.status) + ", entries";
  for (const auto& e : rpc.response.peerInfos) s += " [" + toHex(e.enr) + "]";
  return s;
}

TEST(PeerExchangeCodec, DecodesEachCase) {
  struct Case {
    const char* label;
    const char* bytes;
    std::string want;
  };
  // A status left out of a response is derived: SUCCESS with entries, SERVICE_UNAVAILABLE without.
  // A status sent as 0 stays UNKNOWN even beside entries, as does that of a message with no
  // response at all. In the row with two empty entries, 50 00 is that status, 0a 00 an entry with
  // nothing in it, and 0a 04 10 01 1a 00 one whose fields 2 and 3 are skipped.
  const Case cases[] = {
      {"request for 5", "0a020805 12025000",
       "numPeers 5, (status_code: UNKNOWN, status_desc: none(string)), entries"},
      {"an empty request member and no response", "0a00",
       "numPeers 0, (status_code: UNKNOWN, status_desc: none(string)), entries"},
      {"numPeers sent twice: the last wins", "0a0408050807",
       "numPeers 7, (status_code: UNKNOWN, status_desc: none(string)), entries"},
      {"numPeers 2^64 - 1", "0a0b08ffffffffffffffffff01",
       "numPeers 18446744073709551615, (status_code: UNKNOWN, status_desc: none(string)), "
       "entries"},
      {"400 with abc", "0a020800 12085090035a03616263",
       "numPeers 0, (status_code: BAD_REQUEST, status_desc: some(\"abc\")), entries"},
      {"429", "0a020800 120350ad03",
       "numPeers 0, (status_code: TOO_MANY_REQUESTS, status_desc: none(string)), entries"},
      {"no status, two entries", "0a020800 120a0a030a01010a030a0102",
       "numPeers 0, (status_code: SUCCESS, status_desc: none(string)), entries [01] [02]"},
      {"no status, no entries", "0a020800 1200",
       "numPeers 0, (status_code: SERVICE_UNAVAILABLE, status_desc: none(string)), entries"},
      {"an entry without field 1, one with an unknown field", "0a020800 120a5000 0a00 0a0410011a00",
       "numPeers 0, (status_code: UNKNOWN, status_desc: none(string)), entries [] []"},
      {"record bytes pass unparsed", "0a020800 120a0a050a03ffffff50c801",
       "numPeers 0, (status_code: SUCCESS, status_desc: none(string)), entries [ffffff]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = decodeRpc(hex(c.bytes));
    ASSERT_TRUE(got.isOk()) << recordText(got.error());
    EXPECT_EQ(describe(got.value()), c.want);
  }
}

TEST(PeerExchangeCodec, OnlyTheWireStatusesAreAccepted) {
  // Other numbers, even near neighbours such as 401, become UNKNOWN and do not fail the decoding.
  const std::pair<uint32_t, C> cases[] = {
      {200, C::SUCCESS},
      {400, C::BAD_REQUEST},
      {429, C::TOO_MANY_REQUESTS},
      {503, C::SERVICE_UNAVAILABLE},
      {401, C::UNKNOWN},
      {599, C::UNKNOWN},
      {0, C::UNKNOWN},
      {1000, C::UNKNOWN},
  };
  for (auto [number, code] : cases) {
    SCOPED_TRACE(number);
    EXPECT_EQ(parse(number), code);
    PeerExchangeResponse r;
    // The cast puts any number on the wire, named by the enum or not. The response has no entries,
    // so a status lost on the way would come back as SERVICE_UNAVAILABLE and fail the rows that
    // expect another.
    r.status.status_code = static_cast<C>(number);
    auto back = decodeResponse(encode(r).buffer);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.value().status.status_code, code);
  }
}

TEST(PeerExchangeCodec, RefusesMalformedMessages) {
  struct Case {
    const char* label;
    const char* bytes;
    const char* text;
  };
  // An empty message is well-formed but lacks the required request. In 12 04 0a 02 0a 05 the inner
  // entry claims five record bytes and has none left; in 0a 05 08 05 the request claims five bytes
  // and has two.
  const Case cases[] = {
      {"an empty message", "", "(kind: MissingRequiredField, field: \"request\")"},
      {"a response without the request member", "12025000",
       "(kind: MissingRequiredField, field: \"request\")"},
      {"garbage", "ff", "(kind: DecodeFailure, error: VarintDecode)"},
      {"an entry whose length runs past its end", "0a020800 12040a020a05",
       "(kind: DecodeFailure, error: MessageIncomplete)"},
      {"a request member running past the end", "0a05 0805",
       "(kind: DecodeFailure, error: MessageIncomplete)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = decodeRpc(hex(c.bytes));
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(recordText(got.error()), c.text);
  }
}

using PeerExchangeFrames = testing::StreamTest;

// A frame exactly at the bound is read; one byte more is refused by the
// framing before any decoding.
TEST_F(PeerExchangeFrames, TheFrameBoundIsExact) {
  for (int64_t size : {PeerExchangeMaxFrameSize, PeerExchangeMaxFrameSize + 1}) {
    SCOPED_TRACE(size);
    Bytes frame;
    // The length as a varint, low seven bits first, with the top bit set while more follow;
    // do-while, so that a length of 0 would still give one byte.
    uint64_t n = static_cast<uint64_t>(size);
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      frame.push_back(n ? b | 0x80 : b);
    } while (n);
    // The body is there in full in both rounds, so the larger frame is refused for its length and
    // not for missing bytes. Zeros will do, since readLp does not decode them.
    frame.resize(frame.size() + static_cast<size_t>(size), 0);
    auto s = testing::ScriptedStream::make({testing::ReadStep{frame, nullptr, false}});
    auto read = s->readLp(PeerExchangeMaxFrameSize);
    // The read is polled to its end and then inspected, because the second round expects it to
    // fail.
    pollFor(baseOf(read));
    if (size == PeerExchangeMaxFrameSize) {
      ASSERT_TRUE(read.completed());
      EXPECT_EQ(read.value().size(), static_cast<size_t>(size));
    } else {
      ASSERT_TRUE(read.failed());
      EXPECT_EQ(errorMsg(read.error()), "Message exceeds maximum length");
    }
    waitFor(s->close());
  }
}

}  // namespace
}  // namespace ravo
