// The peer-exchange client: the mapping of every outcome to its status, on
// scripted service streams, and the paths without a stream.
#include "ravo/ravo_peer_exchange/client.h"

#include <gtest/gtest.h>

#include "libp2p/peer_support.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using C = PeerExchangeResponseStatusCode;

// Runs the client's request() against streams whose reads are scripted in advance, and against a
// missing or unreachable service peer. Each outcome, records or error, is turned into one string
// by describe() and compared with the expected text. Around the calls the tests also compare the
// bytes written, the closing of the stream, the error counters and the log.
class PeerExchangeClientTest : public PeerManagerTest {
 protected:
  // The client is built on pm, so makeNode() comes first. The 200 ms limit is what ends the row
  // with the silent service.
  void SetUp() override {
    makeNode();
    client = RavoPeerExchangeClient::create(pm, milliseconds(200));
  }
  // The client is released before the base class tears down, so the fixture's reference to it
  // doesn't outlast the node it was built on.
  void TearDown() override {
    client = nullptr;
    PeerManagerTest::TearDown();
  }
  // A success starts with "records" and adds each record in hex, so an empty one is just
  // "records", and {c0ffee, 00} gives "records [c0ffee] [00]". Errors give their own text.
  static std::string describe(const PeerExchangeResult& r) {
    if (r.isErr()) return toString(r.error());
    std::string s = "records";
    for (const auto& info : r.value().peerInfos) s += " [" + toHex(info.enr) + "]";
    return s;
  }
  Rc<RavoPeerExchangeClient> client;
};

Bytes answer(PeerExchangeRpc rpc) {
  return encode(rpc);
}

TEST_F(PeerExchangeClientTest, MapsEveryAnswer) {
  PeerExchangeRpc twoRecords = makeResponse({{hexBytes("c0ffee")}, {hexBytes("00")}});
  // Seven records answer a request for five; 06 and 07 must be dropped and the order kept.
  PeerExchangeRpc sevenRecords = makeResponse({{hexBytes("01")},
                                               {hexBytes("02")},
                                               {hexBytes("03")},
                                               {hexBytes("04")},
                                               {hexBytes("05")},
                                               {hexBytes("06")},
                                               {hexBytes("07")}});
  struct Case {
    const char* label;
    std::vector<ReadStep> script;
    std::string want;
  };
  const std::string tooLong = "Message exceeds maximum length";
  // BAD_RESPONSE is the client's own verdict on a reply it can't decode, so the same code sent by
  // a service reads as UNKNOWN. The oversized reply is scripted as a length prefix alone: the
  // announced length is enough to refuse it. In 12025000 only field 2 is present, hence the
  // missing request. In 0a02080012040a020a05 the entry is the two bytes 0a05, which announce five
  // more.
  const Case cases[] = {
      {"records, also ones that are no node records",
       {framed(answer(twoRecords))},
       "records [c0ffee] [00]"},
      {"more records than the five asked: the first five",
       {framed(answer(sevenRecords))},
       "records [01] [02] [03] [04] [05]"},
      {"an empty SUCCESS", {framed(answer(makeResponse({})))}, "records"},
      {"429 without a description",
       {framed(answer(makeErrorResponse(C::TOO_MANY_REQUESTS, none())))},
       "(status_code: TOO_MANY_REQUESTS, status_desc: none(string))"},
      {"429 with a description",
       {framed(answer(makeErrorResponse(C::TOO_MANY_REQUESTS, some(std::string("slow")))))},
       "(status_code: TOO_MANY_REQUESTS, status_desc: some(\"slow\"))"},
      {"401 is not accepted from the wire",
       {framed(answer(makeErrorResponse(C::BAD_RESPONSE, some(std::string("x")))))},
       "(status_code: UNKNOWN, status_desc: some(\"x\"))"},
      {"a reply of 1,601,537 bytes",
       {ReadStep{ScriptedPeer::lengthPrefix(1'601'537), nullptr, false}},
       "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"" + tooLong + "\"))"},
      {"a reply without the request member",
       {framed(hexBytes("12025000"))},
       "(status_code: BAD_RESPONSE, status_desc: some(\"(kind: MissingRequiredField, field: "
       "\\\"request\\\")\"))"},
      {"an entry whose length runs past its end",
       {framed(hexBytes("0a02080012040a020a05"))},
       "(status_code: BAD_RESPONSE, status_desc: some(\"(kind: DecodeFailure, error: "
       "MessageIncomplete)\"))"},
      {"a silent service",
       {hangStep()},
       "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"Timeout exceeded!\"))"},
      {"an answer, then the side kept open",
       {framed(answer(makeResponse({}))), hangStep()},
       "records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;
    auto s = ScriptedStream::make(c.script);
    // The counter keeps its value from row to row, so each row compares the difference.
    const double failed = labelled("ravo_px_client_errors", {"error_sending_or_receiving_px_req"});
    std::string got = describe(waitFor(client->request(5, Rc<Connection>(s))));
    // Quotes inside a description are escaped, and again when nested. Backslashes are dropped on
    // both sides, so the depth of escaping is not compared.
    std::erase(got, '\\');
    std::string want = c.want;
    std::erase(want, '\\');
    EXPECT_EQ(got, want);
    // The request went out as asked, and the stream was closed.
    EXPECT_EQ(joined(s->writes), [] {
      auto f = framed(encode(makeRequest(5)));
      return f.data;
    }());
    // This holds for every row, also after a timeout and when the service keeps its side open.
    EXPECT_TRUE(s->closed());
    // Two rows fail this way, the oversized reply and the silent service. Replies that arrive but
    // don't decode, or that carry an error status, must leave this counter alone.
    const bool readFailed = got.find("SERVICE_UNAVAILABLE") != std::string::npos;
    EXPECT_EQ(labelled("ravo_px_client_errors", {"error_sending_or_receiving_px_req"}) - failed,
              readFailed ? 1 : 0);
    if (readFailed) {
      EXPECT_FALSE(records(capture, "exception when handling peer exchange request").empty());
      EXPECT_FALSE(records(capture, "peer exchange request failed").empty());
    }
  }
}

// Zero is sent explicitly: after the length 08 come 0a020800, the request with numPeers 0, and
// 12025000, a response member with status 0 that goes out even in a request.
TEST_F(PeerExchangeClientTest, ZeroPeersAreAskedUnchanged) {
  auto s = ScriptedStream::make({framed(answer(makeResponse({})))});
  EXPECT_EQ(describe(waitFor(client->request(0, Rc<Connection>(s)))), "records");
  EXPECT_EQ(toHex(joined(s->writes)),
            "080a020800120250"
            "00");
}

TEST_F(PeerExchangeClientTest, WithoutAServicePeerNothingIsSent) {
  const double before = labelled("ravo_px_client_errors", {"peer_not_found_failure"});
  EXPECT_EQ(describe(waitFor(client->request(5))),
            "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"peer_not_found_failure\"))");
  EXPECT_EQ(labelled("ravo_px_client_errors", {"peer_not_found_failure"}) - before, 1);
  // Registered, and no request changes it.
  EXPECT_TRUE(registered("ravo_px_peers_received_total"));
  // Compared with 0 itself, not with an earlier value, so a rise caused by a previous test in the
  // same process would fail here too.
  EXPECT_EQ(sampleOf("ravo_px_peers_received_total", "ravo_px_peers_received_total"), 0);
}

TEST_F(PeerExchangeClientTest, ADialWithoutAStreamIsADialFailure) {
  // A peer at an address of the in-memory transport that nobody listens on.
  auto peer = RemotePeerInfo::init(testPeerId("absent"), {ma("/memory/4711")});
  EXPECT_EQ(describe(waitFor(client->request(5, peer))),
            "(status_code: DIAL_FAILURE, status_desc: some(\"dial_failure\"))");
}

}  // namespace
}  // namespace ravo
