// The store service and client between two nodes of ours over TCP, Noise and
// yamux on their own 127.0.0.N: paged answers, refusals, failing handlers,
// frame bounds and the client's failure table; and self-served queries.
#include "ravo/ravo_store/protocol.h"

#include <gmock/gmock.h>

#include "ravo/common/frame_limits.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store/self_req_handler.h"

namespace ravo::testing {
namespace {

// Base-128 encoding, low seven bits first, with the high bit set on each byte but the last. 300
// gives AC 02: the loop pushes the low byte of 300 | 0x80, then 2 remains. Zero still gives one
// byte.
Bytes varint(uint64_t v) {
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Fills every byte with `b`, so two hashes are equal exactly when their `b` is.
RavoMessageHash hashOf(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// Starts two nodes but mounts no store service, so that a test can mount the real one with a limit
// of its choice, put a scripted peer in its place, or leave the server without one.
class StoreProtocolTest : public NodeTest {
 protected:
  TestNode* server = nullptr;
  TestNode* client = nullptr;
  // Requests in the order the handler got them, recorded before `answer` runs, so one whose
  // handler then fails is here too. An empty list shows that the service refused without calling
  // the handler.
  std::vector<StoreQueryRequest> seen;
  // Read at each call, so a test may set or replace it after mounting. While it is empty the
  // handler throws.
  std::function<StoreQueryResult(const StoreQueryRequest&)> answer;
  Rc<RavoStore> store;
  Rc<RavoStoreClient> storeClient;

  void SetUp() override {
    server = &makeNode("store server", "127.0.0.2");
    client = &makeNode("store client", "127.0.0.3");
    waitFor(start(server->node));
    waitFor(start(client->node));
    // The "over bound" row of the failure table announces a length worked out from this same 1024;
    // change both together.
    storeClient = RavoStoreClient::init(client->node->peerManager, testRng("client ids"), 1024);
  }

  void mountService(Opt<RateLimitSetting> limit = {}) {
    store = RavoStore::init(server->node->peerManager, testRng("store"), handler(), limit);
    waitFor(store->start());
    server->node->sw->mount(store, protocolMatcher(std::string(RavoStoreCodec)));
  }

  // A coroutine, so the throw ends up in the returned future rather than at the call. It finds
  // `this` through the closure, which therefore has to outlive any call still in progress.
  StoreQueryRequestHandler handler() {
    return [this](StoreQueryRequest r) -> Future<StoreQueryResult> {
      seen.push_back(r);
      if (!answer) throw CatchableError("handler broke");
      co_return answer(r);
    };
  }

  Rc<RemotePeerInfo> serverInfo() {
    return RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                server->node->sw->peerInfo->listenAddrs);
  }

  // Takes the request by value: the id the client generates never shows in the caller's copy.
  StoreQueryResult ask(StoreQueryRequest r) {
    return waitFor(storeClient->query(std::move(r), serverInfo()));
  }

  // One raw exchange on a new stream: the frame of `bytes`, then the reply
  // (empty when none came before the end).
  Bytes raw(Bytes bytes) {
    Bytes framed = varint(bytes.size());
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    return rawFramed(std::move(framed));
  }

  // Sends the bytes as they stand, which lets a test announce a length without sending a body.
  // Only a failed read counts as "no reply"; a failure to dial or write is raised by `waitFor` and
  // fails the test.
  Bytes rawFramed(Bytes framed) {
    auto conn = waitFor(client->node->sw->dial(server->node->sw->peerInfo->peerId,
                                               server->node->sw->peerInfo->listenAddrs,
                                               std::string(RavoStoreCodec)));
    waitFor(conn->write(std::move(framed)));
    Bytes out;
    try {
      out = waitFor(conn->readLp(-1));
    } catch (const CatchableError&) {
    }
    // Reached with or without a reply, so no exchange leaves its stream open for the next.
    waitFor(conn->close());
    return out;
  }
};

StoreQueryRequest withId(std::string id) {
  StoreQueryRequest r;
  r.requestId = std::move(id);
  return r;
}

StoreQueryResponse statusReply(std::string id, uint32_t code, std::string desc) {
  StoreQueryResponse r;
  r.requestId = std::move(id);
  r.statusCode = code;
  r.statusDesc = std::move(desc);
  return r;
}

// The id and the status code are placeholders that the service must replace on the wire: a test
// that sees "ignored" or 7 there has found an answer passed on untouched. Messages carry a hash
// and nothing else.
StoreQueryResponse page(std::vector<uint8_t> hashes, Opt<RavoMessageHash> cursor) {
  StoreQueryResponse r;
  r.requestId = "ignored";
  r.statusCode = 7;
  for (auto b : hashes) r.messages.push_back({hashOf(b), {}, {}});
  r.paginationCursor = cursor;
  return r;
}

TEST_F(StoreProtocolTest, PagesAreAnsweredWithTheRequestId) {
  mountService();
  answer = [](const StoreQueryRequest& r) -> StoreQueryResult {
    // No cursor means the first page, whose own cursor leads to the second; the second has none,
    // which ends the paging.
    if (!r.paginationCursor.isOk()) return ok(page({1, 2}, ok(hashOf(2))));
    return ok(page({3}, {}));
  };
  StoreQueryRequest r;
  r.pubsubTopic = ok(std::string("/ravo/2/rs/1/0"));
  r.paginationForward = PagingDirection::FORWARD;
  auto first = ask(r);
  ASSERT_TRUE(first.isOk()) << toString(first.error());
  EXPECT_EQ(first.value().statusCode, 200u);
  EXPECT_EQ(first.value().statusDesc, "OK");
  // The request had no id, so the client made one of 20 characters; the next line shows that the
  // handler saw the same one.
  EXPECT_EQ(first.value().requestId.size(), 20u);
  EXPECT_EQ(first.value().requestId, seen[0].requestId);
  EXPECT_EQ(first.value().messages.size(), 2u);
  EXPECT_EQ(seen[0].paginationForward, PagingDirection::FORWARD);
  // An id set by the caller is kept instead of being replaced by a generated one.
  r.requestId = "mine";
  r.paginationCursor = first.value().paginationCursor;
  auto second = ask(r);
  ASSERT_TRUE(second.isOk());
  EXPECT_EQ(second.value().requestId, "mine");
  EXPECT_FALSE(second.value().paginationCursor.isOk());
  EXPECT_EQ(r.requestId, "mine");
  // Two requests of 39 and 41 bytes: the gauge shows the running total.
  EXPECT_DOUBLE_EQ(seriesValue("ravo_relay_fleet_store_msg_size_bytes", {"/ravo/2/rs/1/0"}),
                   storeClient->storeMsgMetricsPerShard["/ravo/2/rs/1/0"]);
  // Summed over `seen` and not over `r`, because `r` never held the id generated for the first
  // request and would encode shorter.
  EXPECT_DOUBLE_EQ(
      storeClient->storeMsgMetricsPerShard["/ravo/2/rs/1/0"],
      static_cast<double>(encode(seen[0]).buffer.size() + encode(seen[1]).buffer.size()));
}

// The kind's number becomes the status code and its name the text, followed by ": " and the cause
// or address if there is one: BAD_RESPONSE with "archive error: x" gives 300 and "BAD_RESPONSE:
// archive error: x".
TEST_F(StoreProtocolTest, HandlerErrorsGiveTheirCodeAndText) {
  mountService();
  struct Row {
    StoreError error;
    uint32_t code;
    std::string desc;
  } rows[] = {
      {{ErrorCode::TOO_MANY_REQUESTS, {}, {}}, 429, "TOO_MANY_REQUESTS"},
      {{ErrorCode::BAD_RESPONSE, "archive error: x", {}}, 300, "BAD_RESPONSE: archive error: x"},
      {{ErrorCode::BAD_REQUEST, "y", {}}, 400, "BAD_REQUEST: y"},
      {{ErrorCode::SERVICE_UNAVAILABLE, {}, {}}, 503, "SERVICE_UNAVAILABLE"},
      {{ErrorCode::PEER_DIAL_FAILURE, {}, "z"}, 504, "PEER_DIAL_FAILURE: z"},
      {{ErrorCode::UNKNOWN, {}, {}}, 0, "UNKNOWN"},
  };
  for (const auto& row : rows) {
    answer = [&](const StoreQueryRequest&) -> StoreQueryResult { return err(row.error); };
    // Read raw, since the client turns a status into an error of its own and may drop the text: it
    // reports 429 without the description.
    auto reply = raw(encode(withId("id")).buffer);
    ASSERT_FALSE(reply.empty()) << row.desc;
    auto resp = decodeStoreQueryResponse(reply).value();
    EXPECT_EQ(resp.statusCode, row.code);
    EXPECT_EQ(resp.statusDesc, row.desc);
    // An error reply does not echo the id, although the request carried "id".
    EXPECT_EQ(resp.requestId, "");
  }
}

TEST_F(StoreProtocolTest, MalformedRequestsGet400AndAreCounted) {
  mountService();
  answer = [](const StoreQueryRequest&) -> StoreQueryResult { return ok(page({}, {})); };
  // Counters are compared with their values from before, so counts left by other tests in the
  // process do not matter.
  double errors = seriesValue("ravo_store_errors", {"decode_rpc_failure"});
  double queries = seriesValue("ravo_store_queries", {});
  auto reply = raw(hexToSeqByte("1001a00301"));
  ASSERT_FALSE(reply.empty());
  auto resp = decodeStoreQueryResponse(reply).value();
  EXPECT_EQ(resp.statusCode, 400u);
  EXPECT_EQ(resp.statusDesc,
            "decoding rpc failed: (kind: MissingRequiredField, field: \"request_id\")");
  EXPECT_EQ(resp.requestId, "");
  reply = raw(hexToSeqByte("0a00a00302"));
  EXPECT_EQ(decodeStoreQueryResponse(reply).value().statusDesc,
            "decoding rpc failed: (kind: DecodeFailure, error: IncorrectBlob)");
  EXPECT_EQ(seriesValue("ravo_store_errors", {"decode_rpc_failure"}), errors + 2);
  // A request that cannot be decoded counts as an error but not as a query, and never reaches the
  // handler.
  EXPECT_EQ(seriesValue("ravo_store_queries", {}), queries);
  EXPECT_TRUE(seen.empty());
}

TEST_F(StoreProtocolTest, FramesAreBoundedPerStream) {
  mountService();
  answer = [](const StoreQueryRequest&) -> StoreQueryResult { return ok(page({}, {})); };
  // The largest frame is read (and refused as a request: it is all zeroes).
  auto largest = raw(Bytes(static_cast<size_t>(MaxRpcRequestSize), 0));
  ASSERT_FALSE(largest.empty());
  EXPECT_EQ(decodeStoreQueryResponse(largest).value().statusCode, 400u);
  // Capturing starts after the largest frame was exchanged, so the single read error below belongs
  // to the oversized one.
  LogCapture capture;
  // One byte more is refused from its length alone: none of it is sent.
  EXPECT_TRUE(rawFramed(varint(MaxRpcRequestSize + 1)).empty());
  EXPECT_EQ(logRecords(capture, "Connection read error").size(), 1u);
  // The connection and the service go on.
  EXPECT_TRUE(ask(StoreQueryRequest{}).isOk());
}

// A query of the most hashes a request frame holds, with a long id and a
// long topic, is logged by its counts and first entries: the record stays
// small, where the whole request would write megabytes for each query.
TEST_F(StoreProtocolTest, AQueryIsLoggedByItsSizesAndFirstEntries) {
  mountService();
  answer = [](const StoreQueryRequest&) -> StoreQueryResult { return ok(page({}, {})); };
  StoreQueryRequest r = withId(std::string(5000, 'i'));
  r.contentTopics = {std::string(5000, 't'), "/app/1/b/proto", "/app/1/c/proto", "/d"};
  // The cast wraps, so the fourth hash comes back at index 259 and every 256 after it. Its absence
  // from the record below therefore rules out later entries as well as the fourth.
  for (size_t i = 0; i < 45'000; ++i) r.messageHashes.push_back(hashOf(static_cast<uint8_t>(i)));
  LogCapture capture;
  // The record looked for below has to pass the log level, or the test would find none.
  setLogLevel(LogLevel::INFO);
  auto reply = raw(encode(r).buffer);
  ASSERT_EQ(decodeStoreQueryResponse(reply).value().statusCode, 200u);
  auto records = logRecords(capture, "received store query request");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(records[0].size(), 2000u);
  EXPECT_NE(records[0].find(to0xHex(hashOf(2))), std::string::npos);
  EXPECT_EQ(records[0].find(to0xHex(hashOf(3))), std::string::npos);
  EXPECT_NE(records[0].find("45000 in all"), std::string::npos);
  // Counts the content topics. It cannot match inside "45000 in all", where the digit before the
  // space is 0.
  EXPECT_NE(records[0].find("4 in all"), std::string::npos);
  EXPECT_NE(records[0].find("5000 bytes"), std::string::npos);
  // Covers every captured line, in case some other record writes the request out whole.
  for (const auto& line : capture.json()) EXPECT_LT(line.size(), 2000u);
}

TEST_F(StoreProtocolTest, AFailingHandlerLeavesThePeerWithoutReply) {
  mountService();
  LogCapture capture;
  // `answer` is unset, so the handler throws: the stream ends without a reply, and the client
  // below reports that as BAD_RESPONSE.
  EXPECT_TRUE(raw(encode(withId("id")).buffer).empty());
  EXPECT_EQ(logRecords(capture, "store query failed in handler").size(), 1u);
  auto viaClient = ask(StoreQueryRequest{});
  ASSERT_TRUE(viaClient.isErr());
  EXPECT_EQ(viaClient.error().kind, ErrorCode::BAD_RESPONSE);
}

TEST_F(StoreProtocolTest, APeerOverItsBudgetGetsThePrebuiltReplyUnread) {
  // One request a minute: the first query below uses up the budget and all later ones over the
  // network are rejected.
  mountService(ok(RateLimitSetting{1, minutes(1)}));
  answer = [](const StoreQueryRequest&) -> StoreQueryResult { return ok(page({}, {})); };
  // The gauge holds requests per second, so one a minute reads 1/60.
  EXPECT_EQ(seriesValue("ravo_service_requests_limit", {std::string(RavoStoreCodec)}), 1.0 / 60);
  double rejected = seriesValue("ravo_service_requests", {std::string(RavoStoreCodec), "rejected"});
  EXPECT_TRUE(ask(StoreQueryRequest{}).isOk());
  // With budget left these bytes would get a 400 for failing to decode; a 429 shows that the limit
  // is applied first.
  auto reply = raw(hexToSeqByte("ffff"));  // not even a request
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(toHex(reply), toHex(encode(statusReply("N/A", 429, "TOO_MANY_REQUESTS")).buffer));
  auto limited = ask(StoreQueryRequest{});
  EXPECT_EQ(toString(limited.error()), "TOO_MANY_REQUESTS");
  // Two rejections: the raw bytes and the client's second query.
  EXPECT_EQ(seriesValue("ravo_service_requests", {std::string(RavoStoreCodec), "rejected"}),
            rejected + 2);
  EXPECT_EQ(seen.size(), 1u);
  // The node's own queries pass the exhausted limiter and keep an empty id.
  auto self = waitFor(handleSelfStoreRequest(store, withId("own")));
  ASSERT_TRUE(self.isOk());
  // The handler's answer comes back as it was made, with the id set by `page`; only the wire path
  // puts the request's id in.
  EXPECT_EQ(self.value().requestId, "ignored");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(StoreProtocolTest, SelfServedFailures) {
  mountService();
  answer = [](const StoreQueryRequest&) -> StoreQueryResult {
    // Code 300 becomes the kind BAD_RESPONSE, whose name then leads the text expected below.
    return err(StoreError::init(300, "archive error: INVALID_QUERY: too many content topics"));
  };
  EXPECT_EQ(waitFor(handleSelfStoreRequest(store, {})).error(),
            "error in handleSelfStoreRequest: BAD_RESPONSE: archive error: INVALID_QUERY: too "
            "many content topics");
  // Emptying the function makes the handler throw, which is reported as "exception in" where a
  // returned error reads "error in".
  answer = nullptr;
  EXPECT_EQ(waitFor(handleSelfStoreRequest(store, {})).error(),
            "exception in handleSelfStoreRequest: handler broke");
}

TEST_F(StoreProtocolTest, ClientFailureTable) {
  // Must come first: the end of this test registers a service peer, after which this error could
  // not occur.
  EXPECT_EQ(toString(waitFor(storeClient->queryToAny({})).error()),
            "BAD_RESPONSE: no service store peer connected");
  auto peer = makeRc<ScriptedPeer>(std::string(RavoStoreCodec));
  waitFor(peer->start());
  server->node->sw->mount(peer, protocolMatcher(std::string(RavoStoreCodec)));
  auto response = [](uint32_t code, std::string desc) {
    return encode(statusReply("x", code, std::move(desc))).buffer;
  };
  using Reply = ScriptedPeer::Reply;
  using End = ScriptedPeer::End;
  auto sending = [](Bytes frame) { return ScriptedPeer::sending({std::move(frame)}); };
  // Larger than the stream's window: it cannot all be sent before the reset.
  StoreQueryRequest large;
  large.contentTopics = {std::string(300 * 1024, 'c')};
  // `counted` is the error label that must rise by one, or null where no label is checked.
  // `framesToRead` is 0 where the peer must leave the request unread, so that the client's write
  // is what fails.
  struct Row {
    const char* name;
    Reply reply;
    std::string text;
    const char* counted;
    int framesToRead;
    StoreQueryRequest request;
  } rows[] = {
      {"429",
       sending(response(429, "slow down")),
       "TOO_MANY_REQUESTS",
       "status_code_no_success",
       1,
       {}},
      {"504",
       sending(response(504, "/ip4/1.2.3.4")),
       "PEER_DIAL_FAILURE: /ip4/1.2.3.4",
       "status_code_no_success",
       1,
       {}},
      {"201", sending(response(201, "odd")), "UNKNOWN", "status_code_no_success", 1, {}},
      {"garbage",
       sending(hexToSeqByte("ffffffff")),
       "BAD_RESPONSE: decode_rpc_failure",
       "decode_rpc_failure",
       1,
       {}},
      {"closed", Reply{}, "BAD_RESPONSE: Stream Remotely Closed!", nullptr, 1, {}},
      {"over bound",
       ScriptedPeer::announcing(uint64_t(maxStoreResponseSize(1024) + 1)),
       "BAD_RESPONSE: Message exceeds maximum length",
       nullptr,
       1,
       {}},
      // Reset while the client's write waits for room.
      {"write fails", ScriptedPeer::stalling(End::Reset), "BAD_REQUEST: Stream EOF!", nullptr, 0,
       large},
  };
  for (const auto& row : rows) {
    peer->reply = row.reply;
    peer->framesToRead = row.framesToRead;
    double before = row.counted ? seriesValue("ravo_store_errors", {row.counted}) : 0;
    const size_t streams = peer->streams.size();
    // Not awaited here, because a stalling peer ends its stream only once it is released below.
    auto asked = storeClient->query(row.request, serverInfo());
    if (row.reply.stall) {
      // The stream must have arrived before the release, or the reset would not meet a write in
      // progress.
      ASSERT_TRUE(eventually([&] { return peer->streams.size() == streams + 1; }));
      // The request fills the window long before this.
      waitFor(sleepAsync(milliseconds(50)));
      peer->release();
    }
    auto r = waitFor(asked);
    ASSERT_TRUE(r.isErr()) << row.name;
    EXPECT_EQ(toString(r.error()), row.text) << row.name;
    if (row.counted) {
      EXPECT_EQ(seriesValue("ravo_store_errors", {row.counted}), before + 1) << row.name;
    }
    // Every path ends the client's side of the stream.
    ASSERT_TRUE(
        eventually([&] { return peer->finished == static_cast<int>(peer->streams.size()); }));
    // Where the peer closes in the ordinary way, it must also have seen the client's end; after a
    // reset that is not asked.
    if (row.reply.end == End::Close) {
      EXPECT_TRUE(peer->streams.back()->remoteEnded) << row.name;
    }
  }
  // One stream a row: no failure made the client try again. The count is used once more below.
  ASSERT_EQ(peer->streams.size(), std::size(rows));
  // What the peer read is the request as encoded, with a generated id.
  auto sent = decodeStoreQueryRequest(peer->streams[0]->frames.at(0));
  ASSERT_TRUE(sent.isOk());
  EXPECT_EQ(sent.value().requestId.size(), 20u);

  // Both ways of asking refuse this cursor before they open a stream, as the unchanged stream
  // count shows.
  StoreQueryRequest zero;
  zero.paginationCursor = ok(RavoMessageHash{});
  EXPECT_EQ(toString(ask(zero).error()), "BAD_REQUEST: invalid cursor");
  EXPECT_EQ(toString(waitFor(storeClient->queryToAny(zero)).error()),
            "BAD_REQUEST: invalid cursor");
  EXPECT_EQ(peer->streams.size(), std::size(rows));

  double dials = seriesValue("ravo_store_errors", {"dial_failure"});
  auto nobody = RemotePeerInfo::init(peerIdOf("nobody"), {addr("/ip4/127.0.0.9/tcp/9")});
  // The only peer registered for the store codec, so `queryToAny` has to choose it; the server was
  // always passed explicitly.
  client->node->peerManager->addServicePeer(nobody, std::string(RavoStoreCodec));
  auto any = waitFor(storeClient->queryToAny({}));
  EXPECT_EQ(toString(any.error()), "PEER_DIAL_FAILURE: " + toString(*nobody));
  EXPECT_EQ(seriesValue("ravo_store_errors", {"dial_failure"}), dials + 1);
}

// A peer that was reached and identified but runs no store used to give the
// same text as one that could not be reached at all.
TEST_F(StoreProtocolTest, AConnectedPeerWithoutAStoreIsNamedAsSuch) {
  ASSERT_TRUE(waitFor(client->node->peerManager->connectPeer(serverInfo())));
  const PeerId id = server->node->sw->peerInfo->peerId;
  // Waits until the server's protocols are known; until then the client has no grounds to say that
  // the store is not among them.
  ASSERT_TRUE(eventually([&] {
    return !client->node->peerManager->peerStore().book<ProtoBook>()[id].empty();
  }));
  auto r = ask({});
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().kind, ErrorCode::PEER_DIAL_FAILURE);
  EXPECT_EQ(toString(r.error()), "PEER_DIAL_FAILURE: " + toString(*serverInfo()) +
                                     ": the peer does not support /jiv/ravo/store-query/3.0.0");
}

// A caller's time limit ends the query even when the peer never answers nor
// ends its side: the client sends its end and does not wait for the peer's.
TEST_F(StoreProtocolTest, ACancelledQueryDoesNotWaitForASilentPeer) {
  auto peer = makeRc<ScriptedPeer>(std::string(RavoStoreCodec));
  peer->reply = ScriptedPeer::stalling();
  waitFor(peer->start());
  server->node->sw->mount(peer, protocolMatcher(std::string(RavoStoreCodec)));
  auto asked = storeClient->query(StoreQueryRequest{}, serverInfo());
  // Cancelling only after the request was read makes sure that the query is waiting for its reply,
  // not still dialling or writing.
  ASSERT_TRUE(
      eventually([&] { return peer->streams.size() == 1 && !peer->streams[0]->frames.empty(); }));
  EXPECT_TRUE(waitFor(withTimeout(cancelAndWait(asked), seconds(2))));
  EXPECT_TRUE(asked.finished());
  // Lets the scripted handler end, so that no stream is left waiting when the fixture is torn
  // down.
  peer->release();
  ASSERT_TRUE(eventually([&] { return peer->finished == 1; }));
}

// The node's own mount and query operations with the real service and client
// in place of the fakes, over the node's archive-backed handler.
TEST_F(StoreProtocolTest, NodeMountsAndQueriesTheRealObjects) {
  // The factories have to be in place before the mount calls below, which build their objects
  // through them.
  server->node->factories.store = storeFactory();
  client->node->factories.storeClient = storeClientFactory(150 * 1024);
  ASSERT_TRUE(mountArchive(*server->node, fakeDriver(), nullptr).isOk());
  waitFor(mountStore(server->node, {}));
  ASSERT_TRUE(mountStoreClient(*client->node).isOk());
  RavoMessage m;
  m.payload = toBytes("hi");
  m.contentTopic = "/app/1/a/proto";
  // The fake archive's next answer: hashes, messages and topics side by side, then the cursor. The
  // checks below follow it through the store's encoding and back.
  server->fakes->script.archiveAnswer =
      ok(ArchiveResponse{{hashOf(1)}, {m}, {"/ravo/2/rs/1/0"}, ok(hashOf(1))});
  StoreQueryRequest r;
  r.includeData = true;
  auto answered = waitFor(query(client->node, r, serverInfo()));
  ASSERT_TRUE(answered.isOk()) << answered.error();
  ASSERT_EQ(answered.value().messages.size(), 1u);
  EXPECT_EQ(answered.value().messages[0].message.value(), m);
  EXPECT_EQ(answered.value().paginationCursor.value(), hashOf(1));
  ASSERT_EQ(server->fakes->archive->queries.size(), 1u);
  // The flag set on the client's request has crossed the wire and reached the archive query.
  EXPECT_TRUE(server->fakes->archive->queries[0].includeData);
}

}  // namespace
}  // namespace ravo::testing
