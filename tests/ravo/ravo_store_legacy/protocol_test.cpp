// The legacy store service and client between two nodes of ours over TCP,
// Noise and yamux on their own 127.0.0.N: pages with the request's id, the
// replies to bad requests and failing handlers, the prebuilt refusal, the frame
// bounds, the client's failure table against a scripted peer; and self-served
// queries.
#include "ravo/ravo_store_legacy/protocol.h"

#include <gmock/gmock.h>

#include "ravo/common/frame_limits.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "ravo/ravo_store_legacy/self_req_handler.h"

namespace ravo::testing {
namespace {

using namespace legacy_store;

// Encodes a frame length as a varint, seven bits a byte with the lowest first; the top bit says
// that more follow. The cast drops the higher bits, so 300 gives ac 02: 300 | 0x80 cut to a byte,
// then 300 >> 7 = 2.
Bytes varint(uint64_t v) {
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A cursor whose fields all follow from `t`, so cursors for different times differ throughout: 7
// gives sender time 7, store time 8 and a digest filled with 7. Keep `t` nonzero, since 0 would
// give a zero sender time and an empty digest.
HistoryCursor cursorAt(node::Timestamp t) {
  HistoryCursor c{"/ravo/2/rs/1/0", t, t + 1, {}};
  c.digest.fill(static_cast<uint8_t>(t));
  return c;
}

// Topic and timestamp are fixed, so two messages are equal exactly when their payloads are, and a
// test can rebuild the page it expects.
RavoMessage message(std::string payload) {
  RavoMessage m;
  m.payload = Bytes(payload.begin(), payload.end());
  m.contentTopic = "/app/1/chat/proto";
  m.timestamp = 5;
  return m;
}

// Passing no query gives a message that decodes but asks for nothing, which the tests use as a
// malformed request and also as a malformed reply.
HistoryRPC request(std::string id, Opt<HistoryQueryRPC> query) {
  HistoryRPC rpc;
  rpc.requestId = std::move(id);
  rpc.query = std::move(query);
  return rpc;
}

// Two started nodes, with the client object ready but no service mounted: a test mounts either the
// real service, with the limit it needs, or a scripted peer under the same codec. Requests go
// through `ask`, which uses the real client, or through `exchange`, `raw` and `rawFramed`, which
// go progressively closer to the bytes on the stream.
class LegacyStoreProtocolTest : public NodeTest {
 protected:
  TestNode* server = nullptr;
  TestNode* client = nullptr;
  // The queries that reached the handler, in order, including those it then failed; an unchanged
  // size proves that a request was stopped earlier.
  std::vector<HistoryQuery> seen;
  // Looked up at each query rather than when the service is built, so a test may set or replace it
  // after mounting. While it is empty the handler raises.
  std::function<HistoryResult(const HistoryQuery&)> answer;
  Rc<RavoStore> store;
  Rc<RavoStoreClient> storeClient;

  void SetUp() override {
    server = &makeNode("legacy store server", "127.0.0.2");
    client = &makeNode("legacy store client", "127.0.0.3");
    waitFor(start(server->node));
    waitFor(start(client->node));
    // The last argument is the message size from which the client bounds a reply: the failure
    // table expects anything over maxStoreResponseSize(1024) to be refused.
    storeClient = RavoStoreClient::init(client->node->peerManager, testRng("client ids"), 1024);
  }

  Rc<RemotePeerInfo> serverInfo() {
    return RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                server->node->sw->peerInfo->listenAddrs);
  }

  // Asks through the real client. Errors the client reports come back in the result, but a failed
  // exchange fails the future, and waitFor then raises.
  HistoryResult ask(HistoryQuery q) {
    return waitFor(storeClient->query(std::move(q), serverInfo()));
  }

  // The service is started before it is mounted, so no stream reaches it while it is not yet
  // running.
  void mountService(Opt<RateLimitSetting> limit = {}) {
    store = RavoStore::init(server->node->peerManager, testRng("legacy store"), handler(), limit);
    waitFor(store->start());
    server->node->sw->mount(store, protocolMatcher(std::string(RavoLegacyStoreCodec)));
  }

  HistoryQueryHandler handler() {
    return [this](HistoryQuery q) -> Future<HistoryResult> {
      // Recorded before the answer is looked up, so that a query whose handler raises is still
      // counted as having arrived.
      seen.push_back(q);
      if (!answer) throw CatchableError("handler broke");
      co_return answer(q);
    };
  }

  // One raw exchange on a new stream: `framed` as it is, then the reply, none
  // when the stream ended without one.
  Opt<Bytes> rawFramed(Bytes framed) {
    auto conn = waitFor(client->node->sw->dial(server->node->sw->peerInfo->peerId,
                                               server->node->sw->peerInfo->listenAddrs,
                                               std::string(RavoLegacyStoreCodec)));
    // With nothing to write the stream is merely opened, which lets a test see what the service
    // sends unprompted.
    if (!framed.empty()) waitFor(conn->write(std::move(framed)));
    Opt<Bytes> out;
    try {
      // readLp takes the length prefix off, so a zero-length reply is some(empty) while a stream
      // that ended without a reply stays none. Tests depend on telling the two apart.
      out = some(waitFor(conn->readLp(-1)));
    } catch (const CatchableError&) {
    }
    waitFor(conn->close());
    return out;
  }

  // Frames arbitrary bytes with a correct length, so that what fails is their content and not the
  // framing.
  Opt<Bytes> raw(const Bytes& bytes) {
    Bytes framed = varint(bytes.size());
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    return rawFramed(std::move(framed));
  }

  HistoryRPC exchange(const HistoryRPC& rpc) {
    auto reply = raw(encode(rpc).buffer);
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. A
    // missing reply is replaced by empty bytes, which do not decode, and the caller gets an empty
    // record.
    EXPECT_TRUE(reply.isOk());
    auto decoded = decodeHistoryRPC(reply.isOk() ? reply.value() : Bytes{});
    EXPECT_TRUE(decoded.isOk());
    return decoded.isOk() ? decoded.value() : HistoryRPC{};
  }
};

// The first request checks each query field on its way in and the page on its way out; the second
// feeds the returned cursor back, as a paging client would.
TEST_F(LegacyStoreProtocolTest, PagesCarryTheRequestIdAndTheHandlersCursor) {
  mountService();
  answer = [](const HistoryQuery& q) -> HistoryResult {
    if (!q.cursor.isOk())
      return ok(HistoryResponse{{message("a"), message("b")}, some(cursorAt(7))});
    return ok(HistoryResponse{{message("c")}, {}});
  };
  // Metrics may already have counted earlier tests in the process, so the difference is checked
  // rather than the value.
  double queries = seriesValue("ravo_legacy_store_queries", {});
  HistoryQuery asked;
  asked.pubsubTopic = some(std::string("/ravo/2/rs/1/0"));
  asked.contentTopics = {"/app/1/chat/proto"};
  asked.startTime = some<node::Timestamp>(-5);
  asked.pageSize = 2;
  asked.direction = PagingDirection::FORWARD;
  auto first = exchange(request("first", some(toRPC(asked))));
  EXPECT_EQ(first.requestId, "first");
  EXPECT_FALSE(first.query.isOk());
  ASSERT_TRUE(first.response.isOk());
  auto page = toAPI(first.response.value());
  ASSERT_TRUE(page.isOk());
  EXPECT_EQ(page.value(), (HistoryResponse{{message("a"), message("b")}, some(cursorAt(7))}));
  ASSERT_EQ(seen.size(), 1u);
  // The service puts the id of the enclosing RPC into the query it hands over; nothing else may
  // differ from what was asked.
  HistoryQuery expected = asked;
  expected.requestId = "first";
  EXPECT_EQ(seen[0], expected);

  asked.cursor = page.value().cursor;
  // An empty id is still an id: it is accepted and echoed as it is, unlike a request with no id at
  // all, which fails to decode.
  auto second = exchange(request("", some(toRPC(asked))));
  EXPECT_EQ(second.requestId, "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cursor, some(cursorAt(7)));
  EXPECT_EQ(seen[1].requestId, "");
  EXPECT_EQ(toAPI(second.response.value()).value(), (HistoryResponse{{message("c")}, {}}));
  EXPECT_EQ(seriesValue("ravo_legacy_store_queries", {}), queries + 2);
}

TEST_F(LegacyStoreProtocolTest, FailedQueriesGiveTheirWireCodeWithTheRequestId) {
  mountService();
  struct Row {
    Opt<HistoryError> error;  // none: the handler raises
    HistoryResponseErrorRPC code;
  } rows[] = {
      {none(), HistoryResponseErrorRPC::INVALID_CURSOR},
      {some(HistoryError{ErrorCode::TOO_MANY_REQUESTS, {}, {}}),
       HistoryResponseErrorRPC::TOO_MANY_REQUESTS},
      {some(HistoryError{ErrorCode::SERVICE_UNAVAILABLE, {}, {}}),
       HistoryResponseErrorRPC::SERVICE_UNAVAILABLE},
      {some(HistoryError{ErrorCode::BAD_REQUEST, "invalid cursor", {}}),
       HistoryResponseErrorRPC::INVALID_CURSOR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.code));
    // A row without an error unsets the handler's answer, so the handler raises; the peer must
    // still get a reply, with INVALID_CURSOR, instead of a bare end of stream.
    if (row.error.isOk())
      answer = [e = row.error.value()](const HistoryQuery&) -> HistoryResult { return err(e); };
    else
      answer = nullptr;
    auto reply = exchange(request("id", some(HistoryQueryRPC{})));
    EXPECT_EQ(reply.requestId, "id");
    ASSERT_TRUE(reply.response.isOk());
    // The whole response is compared, so neither messages nor paging may accompany the code.
    EXPECT_EQ(reply.response.value(), (HistoryResponseRPC{{}, {}, row.code}));
  }
}

// Two ways to be bad are told apart by their metric: bytes that do not decode, and a proper
// message with no query in it. Neither counts as a query or reaches the handler.
TEST_F(LegacyStoreProtocolTest, BadRequestsGetAnEmptyReplyAndAreCounted) {
  mountService();
  answer = [](const HistoryQuery&) -> HistoryResult { return ok(HistoryResponse{}); };
  struct Row {
    Bytes request;
    const char* errorType;
  } rows[] = {
      {hexToSeqByte("1a00"), "decode_rpc_failure_legacy"},  // no request id
      {hexToSeqByte("ff"), "decode_rpc_failure_legacy"},
      {encode(request("only an id", {})).buffer, "empty_rpc_query_failure_legacy"},
  };
  double queries = seriesValue("ravo_legacy_store_queries", {});
  for (const auto& row : rows) {
    SCOPED_TRACE(toHex(row.request));
    // Read anew for each row, because the first two rows raise the same counter.
    double errors = seriesValue("ravo_legacy_store_errors", {row.errorType});
    auto reply = raw(row.request);
    ASSERT_TRUE(reply.isOk());
    // The reply is a frame of length zero, not a closed stream, so the peer learns that its
    // request was dealt with.
    EXPECT_TRUE(reply.value().empty());
    EXPECT_EQ(seriesValue("ravo_legacy_store_errors", {row.errorType}), errors + 1);
  }
  EXPECT_EQ(seriesValue("ravo_legacy_store_queries", {}), queries);
  EXPECT_TRUE(seen.empty());
}

TEST_F(LegacyStoreProtocolTest, APeerOverItsBudgetGetsThePrebuiltReplyUnread) {
  // One request a minute: the exchange below uses it up, and the next stream is over budget
  // however soon it comes.
  mountService(ok(RateLimitSetting{1, minutes(1)}));
  answer = [](const HistoryQuery&) -> HistoryResult { return ok(HistoryResponse{}); };
  const std::string codec(RavoLegacyStoreCodec);
  double rejected = seriesValue("ravo_service_requests", {codec, "rejected"});
  EXPECT_TRUE(exchange(request("in budget", some(HistoryQueryRPC{}))).response.isOk());
  // Starts after the accepted exchange, so that only the refused stream can leave records in it.
  LogCapture capture;
  // Nothing at all is sent: the reply does not wait for a request.
  auto reply = rawFramed({});
  ASSERT_TRUE(reply.isOk());
  // The length that readLp removed is put back to compare the frame as sent: the leading 0a is the
  // 10 bytes that follow it.
  EXPECT_EQ(toHex(varint(reply.value().size())) + toHex(reply.value()), "0a0a034e2f411a0320ad03");
  EXPECT_EQ(seriesValue("ravo_service_requests", {codec, "rejected"}), rejected + 1);
  EXPECT_TRUE(logRecords(capture, "after sending response").empty());
  // Still only the query that was in budget: the refusal never reached the handler.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LegacyStoreProtocolTest, RequestFramesAreBounded) {
  mountService();
  answer = [](const HistoryQuery&) -> HistoryResult { return ok(HistoryResponse{}); };
  // The largest frame is read (and is no request: it is all zeroes).
  auto largest = raw(Bytes(static_cast<size_t>(MaxLegacyStoreRequestSize), 0));
  // An empty reply proves that the frame was read in full and failed only at decoding; a frame
  // over the bound gets no reply at all.
  ASSERT_TRUE(largest.isOk());
  EXPECT_TRUE(largest.value().empty());
  LogCapture capture;
  // One byte more is refused from its length alone: none of it is sent.
  EXPECT_FALSE(rawFramed(varint(MaxLegacyStoreRequestSize + 1)).isOk());
  // The capture began after the largest frame, so the single read error belongs to the oversized
  // length.
  EXPECT_EQ(logRecords(capture, "Connection read error").size(), 1u);
  // The connection and the service go on.
  EXPECT_TRUE(exchange(request("after", some(HistoryQueryRPC{}))).response.isOk());
}

TEST_F(LegacyStoreProtocolTest, TheClientPagesThroughTheService) {
  mountService();
  // The cursor picks the answer: none gives the first page, one with an empty topic is refused,
  // and any other gives the last page, which has no cursor.
  answer = [](const HistoryQuery& q) -> HistoryResult {
    if (!q.cursor.isOk()) return ok(HistoryResponse{{message("a")}, some(cursorAt(9))});
    if (q.cursor.value().pubsubTopic.empty())
      return err(HistoryError{ErrorCode::BAD_REQUEST, "empty pubsubTopic", {}});
    return ok(HistoryResponse{{message("b")}, {}});
  };
  HistoryQuery q;
  q.direction = PagingDirection::FORWARD;
  auto first = ask(q);
  ASSERT_TRUE(first.isOk()) << toString(first.error());
  EXPECT_EQ(first.value(), (HistoryResponse{{message("a")}, some(cursorAt(9))}));
  // An empty id is replaced by a generated one; a given id goes as it is.
  ASSERT_EQ(seen.size(), 1u);
  // The id that the client makes up is 20 lower-case hex digits, that is 10 bytes.
  EXPECT_THAT(seen[0].requestId, ::testing::MatchesRegex("[0-9a-f]{20}"));
  q.cursor = first.value().cursor;
  q.requestId = "mine";
  auto second = ask(q);
  ASSERT_TRUE(second.isOk());
  EXPECT_EQ(second.value(), (HistoryResponse{{message("b")}, {}}));
  EXPECT_EQ(seen[1].requestId, "mine");
  EXPECT_EQ(seen[1].cursor, some(cursorAt(9)));
  // An error of the archive travels as INVALID_CURSOR.
  q.cursor.value().pubsubTopic.clear();
  // The handler's own cause, "empty pubsubTopic", does not survive the wire code, so the client
  // sees the fixed text in its place.
  EXPECT_EQ(toString(ask(q).error()), "BAD_REQUEST: invalid cursor");
}

TEST_F(LegacyStoreProtocolTest, ClientFailureTable) {
  // The scripted peer takes the service's place under the same codec, so this test must not call
  // mountService.
  auto peer = makeRc<ScriptedPeer>(std::string(RavoLegacyStoreCodec));
  waitFor(peer->start());
  server->node->sw->mount(peer, protocolMatcher(std::string(RavoLegacyStoreCodec)));
  // The id in these replies differs from the "sent" of the request, yet their codes are taken: the
  // client does not match reply ids.
  auto withCode = [](HistoryResponseErrorRPC code) {
    HistoryRPC rpc;
    rpc.requestId = "N/A";
    rpc.response = some(HistoryResponseRPC{{}, {}, code});
    return ScriptedPeer::sending({encode(rpc).buffer});
  };
  // A frame that was read gives a result, a page or an error. Over the bound, closed or reset, the
  // exchange itself breaks and the future fails instead, so the two kinds of row are checked on
  // different branches.
  struct Row {
    const char* name;
    ScriptedPeer::Reply reply;
    std::string text;  // empty: the future fails with `raised`
    // Null where no counter is checked: the wire codes and the broken exchanges.
    const char* counted;
    // Matched as a part of the message, so the empty text of the "reset" row accepts any failure.
    std::string raised;
  } rows[] = {
      {"zero-length", ScriptedPeer::sending({Bytes{}}), "BAD_RESPONSE: decode_rpc_failure_legacy",
       "decode_rpc_failure_legacy", ""},
      {"no response", ScriptedPeer::sending({encode(request("x", {})).buffer}),
       "BAD_RESPONSE: empty_rpc_response_failure_legacy", "empty_rpc_response_failure_legacy", ""},
      {"429", withCode(HistoryResponseErrorRPC::TOO_MANY_REQUESTS), "TOO_MANY_REQUESTS", nullptr,
       ""},
      {"503", withCode(HistoryResponseErrorRPC::SERVICE_UNAVAILABLE), "SERVICE_UNAVAILABLE",
       nullptr, ""},
      {"unknown code", withCode(static_cast<HistoryResponseErrorRPC>(7)),
       "BAD_REQUEST: invalid cursor", nullptr, ""},
      {"empty page", withCode(HistoryResponseErrorRPC::NONE), "", nullptr, ""},
      {"over bound", ScriptedPeer::announcing(uint64_t(maxStoreResponseSize(1024) + 1)), "",
       nullptr, "Message exceeds maximum length"},
      {"closed", ScriptedPeer::Reply{}, "", nullptr, "Stream Remotely Closed!"},
      {"reset", ScriptedPeer::ending(ScriptedPeer::End::Reset), "", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One peer serves all the rows, so its script and what it recorded are renewed before each
    // query; otherwise the stream counts below would include earlier rows.
    peer->reply = row.reply;
    peer->streams.clear();
    peer->finished = 0;
    double counted = row.counted ? seriesValue("ravo_legacy_store_errors", {row.counted}) : 0;
    HistoryQuery q;
    q.requestId = "sent";
    std::optional<HistoryResult> result;
    std::string raised;
    try {
      result = waitFor(storeClient->query(q, serverInfo()));
    } catch (const CatchableError& e) {
      raised = e.what();
    }
    // Told by name and tested first: its text is empty too, and the next branch would expect the
    // future to fail.
    if (std::string(row.name) == "empty page") {
      ASSERT_TRUE(result && result->isOk());
      EXPECT_EQ(result->value(), HistoryResponse{});
    } else if (row.text.empty()) {
      ASSERT_FALSE(result) << toString(result->error());
      EXPECT_THAT(raised, ::testing::HasSubstr(row.raised));
    } else {
      ASSERT_TRUE(result && result->isErr());
      EXPECT_EQ(toString(result->error()), row.text);
    }
    // Every path ends the client's side of the stream.
    ASSERT_TRUE(eventually([&] { return peer->finished >= 1 && peer->streams.size() == 1; }));
    if (row.counted) {
      EXPECT_EQ(seriesValue("ravo_legacy_store_errors", {row.counted}), counted + 1);
    }
    ASSERT_EQ(peer->streams.size(), 1u);
    ASSERT_EQ(peer->streams[0]->frames.size(), 1u);
    // Whatever the reply, the request had gone out as one whole frame with the caller's id.
    EXPECT_EQ(decodeHistoryRPC(peer->streams[0]->frames[0]).value().requestId, "sent");
  }
  // A peer that cannot be dialled: no stream, the peer's text as the address.
  double dial = seriesValue("ravo_legacy_store_errors", {"dial_failure_legacy"});
  auto gone = RemotePeerInfo::init(peerIdOf("nobody"), {addr("/ip4/127.0.0.9/tcp/9")});
  // The dial failure comes back as an error result and does not fail the future, unlike an
  // exchange broken after the stream opened.
  auto result = waitFor(storeClient->query({}, gone));
  ASSERT_TRUE(result.isErr());
  EXPECT_EQ(result.error().kind, ErrorCode::PEER_DIAL_FAILURE);
  EXPECT_EQ(result.error().address, toString(*gone));
  EXPECT_EQ(seriesValue("ravo_legacy_store_errors", {"dial_failure_legacy"}), dial + 1);
}

// A peer that takes the request and never replies: the client gives the
// exchange up at its reply limit and counts it.
TEST_F(LegacyStoreProtocolTest, APeerThatNeverRepliesIsGivenUp) {
  auto peer = makeRc<ScriptedPeer>(std::string(RavoLegacyStoreCodec));
  waitFor(peer->start());
  server->node->sw->mount(peer, protocolMatcher(std::string(RavoLegacyStoreCodec)));
  peer->reply = ScriptedPeer::stalling();
  // Set on this client alone, and short so that the test need not wait out the usual limit.
  storeClient->replyTimeout = milliseconds(200);
  const double counted = seriesValue("ravo_legacy_store_errors", {"reply_timeout_legacy"});
  auto asked = storeClient->query(HistoryQuery{}, serverInfo());
  // Polled under a limit of its own instead of waitFor, so that a client which never gives up
  // fails the test and does not hang it.
  ASSERT_TRUE(eventually([&] { return asked.finished(); }, seconds(30)))
      << "the client waits for the reply for good";
  // Giving up fails the future; it is not turned into a HistoryError result.
  ASSERT_TRUE(asked.failed());
  EXPECT_EQ(errorMsg(asked.error()), "Timeout exceeded!");
  EXPECT_EQ(seriesValue("ravo_legacy_store_errors", {"reply_timeout_legacy"}), counted + 1);
  // The request went out whole before the limit passed.
  ASSERT_EQ(peer->streams.size(), 1u);
  EXPECT_EQ(peer->streams[0]->frames.size(), 1u);
  peer->release();
}

// Covers queries the node puts to its own service, directly and through the port: pages come back
// unchanged, while errors are flattened into text that says how the handler failed.
TEST_F(LegacyStoreProtocolTest, SelfServedQueries) {
  mountService(ok(RateLimitSetting{1, minutes(1)}));
  HistoryQuery q;
  q.requestId = "own";
  answer = [](const HistoryQuery&) -> HistoryResult {
    return ok(HistoryResponse{{message("a")}, some(cursorAt(3))});
  };
  // Twice: the exhausted limiter does not apply to the node's own queries.
  for (int i = 0; i < 2; ++i) {
    auto self = waitFor(handleSelfStoreRequest(store, q));
    ASSERT_TRUE(self.isOk());
    EXPECT_EQ(self.value(), (HistoryResponse{{message("a")}, some(cursorAt(3))}));
  }
  // The caller's id reaches the handler even though no RPC carries it here.
  EXPECT_EQ(seen.back().requestId, "own");
  // The node, which knows the service by its port, reaches the same answer.
  Rc<RavoLegacyStorePort> port(store);
  auto viaPort = waitFor(port->selfRequest(q));
  ASSERT_TRUE(viaPort.isOk()) << viaPort.error();
  EXPECT_EQ(viaPort.value(), (HistoryResponse{{message("a")}, some(cursorAt(3))}));
  answer = [](const HistoryQuery&) -> HistoryResult {
    return err(HistoryError{ErrorCode::BAD_REQUEST, "invalid cursor", {}});
  };
  // An error the handler returns and an exception it raises both end as error results, told apart
  // by the prefix; the exception does not escape to the caller.
  EXPECT_EQ(waitFor(handleSelfStoreRequest(store, q)).error(),
            "error in handleSelfStoreRequest: BAD_REQUEST: invalid cursor");
  answer = nullptr;
  EXPECT_EQ(waitFor(handleSelfStoreRequest(store, q)).error(),
            "exception in handleSelfStoreRequest: handler broke");
}

}  // namespace
}  // namespace ravo::testing
