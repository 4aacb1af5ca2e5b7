/*
 * Checks the store request in two stages: the parsing of the JSON query, and the whole way from
 * query and peer address to the JSON answer or the error text. The parsing tests need no node and
 * call the parser directly. The others put a scripted store client into a node's slot and send
 * requests with run; the script hands back a prepared answer, or holds the call until the
 * request's limit ends it.
 */
#include "library/ravo_thread_requests/requests/protocols/store_request.h"

#include <gtest/gtest.h>

#include "library/ravo_thread_requests/requests/request_support.h"
#include "ravo/ravo_store/rpc_codec.h"

namespace ravo::library::testing {
namespace {

// A hash is 32 bytes, so 64 hex digits follow the prefix; here the last byte is 0x0a and the rest
// are zero.
const std::string kHashA = "0x" + std::string(62, '0') + "0a";
// The three required keys without braces, so that a test can put further keys in front and close
// the object itself.
const std::string kComplete = R"("requestId":"r","includeData":true,"paginationForward":false)";

TEST(StoreQueryJson, ReadsEveryKey) {
  auto q =
      storeQueryFromJson(R"({"contentTopics":["/a/1/b/c",7],"messageHashes":[")" + kHashA +
                         R"("],"pubsubTopic":"/ravo/2/rs/0/0","paginationCursor":")" + kHashA +
                         R"(","paginationForward":true,"paginationLimit":-1,)"
                         R"("timeStart":"5","timeEnd":6,"requestId":"id","includeData":true})");
  ASSERT_TRUE(q.isOk()) << q.error();
  const auto& v = q.value();
  // A number among the content topics does not fail the query: 7 becomes an empty topic and keeps
  // its place.
  EXPECT_EQ(v.contentTopics, (std::vector<std::string>{"/a/1/b/c", ""}));
  ASSERT_EQ(v.messageHashes.size(), 1u);
  EXPECT_EQ(to0xHex(v.messageHashes[0]), kHashA);
  EXPECT_EQ(v.pubsubTopic.get(""), "/ravo/2/rs/0/0");
  EXPECT_EQ(to0xHex(v.paginationCursor.value()), kHashA);
  EXPECT_EQ(v.paginationForward, PagingDirection::FORWARD);
  EXPECT_EQ(v.paginationLimit.value(), UINT64_MAX);  // the bits of -1
  EXPECT_EQ(v.startTime.value(), 5);
  EXPECT_EQ(v.endTime.value(), 6);
  EXPECT_EQ(v.requestId, "id");
  EXPECT_TRUE(v.includeData);
}

TEST(StoreQueryJson, TheThreeRequiredKeysMakeAQuery) {
  auto q = storeQueryFromJson("{" + kComplete + "}");
  ASSERT_TRUE(q.isOk()) << q.error();
  EXPECT_TRUE(q.value().contentTopics.empty() && q.value().messageHashes.empty());
  // An optional key that is absent must stay unset; a 0 or an empty text in its place would be a
  // different query.
  EXPECT_FALSE(q.value().pubsubTopic.isOk() || q.value().paginationCursor.isOk() ||
               q.value().paginationLimit.isOk() || q.value().startTime.isOk() ||
               q.value().endTime.isOk());
  EXPECT_EQ(q.value().paginationForward, PagingDirection::BACKWARD);
  // The digits as a text and as a number are the same start.
  auto text = storeQueryFromJson(R"({"timeStart":"17",)" + kComplete + "}");
  auto number = storeQueryFromJson(R"({"timeStart":17,)" + kComplete + "}");
  EXPECT_EQ(text.value().startTime.value(), number.value().startTime.value());
}

// The first two rows are not a JSON object at all, and the next three each leave out one required
// key. The rest have the required keys and spoil one value: "0x1" is too short for a hash, "zz" is
// not hex, and "x" and "1.5" are not integers.
TEST(StoreQueryJson, RefusedQueries) {
  struct Case {
    std::string json;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"[]", "StoreRequest failed parsing store request: query must be a JSON object"},
      {"{", "StoreRequest failed parsing store request: ..."},
      {R"({"includeData":true,"paginationForward":true})", "key not found: requestId"},
      {R"({"requestId":"r","paginationForward":true})", "key not found: includeData"},
      {R"({"requestId":"r","includeData":true})", "key not found: paginationForward"},
      {R"({"messageHashes":["0x1"],)" + kComplete + "}",
       "Failed converting message hash hex string to bytes: Exception converting hex string to "
       "hash: ..."},
      {R"({"paginationCursor":"zz",)" + kComplete + "}",
       "Failed converting paginationCursor hex string to bytes: Exception converting hex string "
       "to hash: ..."},
      {R"({"timeStart":"x",)" + kComplete + "}", "Invalid int64 value in `timeStart`"},
      {R"({"timeEnd":"1.5",)" + kComplete + "}", "Invalid int64 value in `timeEnd`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto q = storeQueryFromJson(c.json);
    ASSERT_TRUE(q.isErr());
    expectText(q.error(), c.error);
  }
}

// Gives each query the same prepared answer and remembers the peer that query was called with. The
// query itself is dropped here; its parsing is covered by the tests above.
class StoreClientScript : public RavoStoreClientPort {
 public:
  StoreQueryResult answer = ok(StoreQueryResponse{});
  bool silent = false;
  Rc<RemotePeerInfo> askedPeer;
  Future<StoreQueryResult> query(StoreQueryRequest, Rc<RemotePeerInfo> peer) override {
    // Kept before any waiting, so the peer is known even when the call is cancelled.
    askedPeer = peer;
    // The cancellation passes through this wait and ends the call, so no answer follows it.
    if (silent) co_await silence();
    co_return answer;
  }
  Future<StoreQueryResult> queryToAny(StoreQueryRequest) override { co_return answer; }
};

class StoreRequestTest : public RequestTest {
 protected:
  Rc<StoreClientScript> client = makeRc<StoreClientScript>();
  // The peer id at the end is required: the first row of Failures has the same address without it
  // and is refused.
  std::string peerAddr = "/ip4/127.0.0.5/tcp/6/p2p/" + toString(peerIdOf("store"));

  void SetUp() override {
    RequestTest::SetUp();
    slotNode()->ravoStoreClient = client;
  }
  // The default timeout is zero, and the scripted answers still come through with it: zero does
  // not mean that the request expires at once.
  RequestResult run(std::string query, std::string addr, Duration timeout = ZeroDuration) {
    StoreRequest req;
    req.jsonQuery = std::move(query);
    req.peerAddr = std::move(addr);
    req.timeout = timeout;
    return waitFor(process(req, slot));
  }
};

// Two addresses with the same peer id make one peer with two addresses. Of the two messages in the
// response, one carries its content and topic and the other just a hash, so both forms of the JSON
// entry are covered.
TEST_F(StoreRequestTest, AnswersThePeersResponseAsJson) {
  StoreQueryResponse r;
  r.requestId = "r";
  r.statusCode = 200;
  r.statusDesc = "OK";
  RavoMessage m;
  m.payload = {1, 2, 255};
  m.contentTopic = "/a/1/b/c";
  m.timestamp = 9;
  r.messages.push_back({hexToHash(kHashA).value(), ok(m), ok(std::string("/ravo/2/rs/0/0"))});
  r.messages.push_back({hexToHash(kHashA).value(), none(), none()});
  client->answer = ok(r);
  auto res = run("{" + kComplete + "}",
                 peerAddr + "," + "/ip4/127.0.0.6/tcp/7/p2p/" + toString(peerIdOf("store")));
  ASSERT_TRUE(res.isOk()) << res.error();
  // The text is compared whole, so the order of the keys counts. Bytes are written as numbers, as
  // in [1,2,255], and an absent message, topic or cursor is written as null, not left out.
  EXPECT_EQ(res.value(),
            R"({"requestId":"r","statusCode":200,"statusDesc":"OK","messages":[{"messageHash":")" +
                kHashA +
                R"(","message":{"payload":[1,2,255],"contentTopic":"/a/1/b/c","meta":[],)"
                R"("version":0,"timestamp":9,"ephemeral":false,"proof":[]},)"
                R"("pubsubTopic":"/ravo/2/rs/0/0"},{"messageHash":")" +
                kHashA + R"(","message":null,"pubsubTopic":null}],"paginationCursor":null})");
  // Still null if the client was not asked, and the next line dereferences it.
  ASSERT_TRUE(client->askedPeer);
  EXPECT_EQ(client->askedPeer->addrs.size(), 2u);
}

// The first two rows fail on the address while the client has a success prepared, so their errors
// cannot come from the client. The other two get past the address and show the client's error as
// text: 429 without detail gives the bare name, and 504 adds its detail after a colon.
TEST_F(StoreRequestTest, Failures) {
  struct Case {
    std::string name;
    std::string addr;
    StoreQueryResult answer;
    std::string error;
  } cases[] = {
      {"no peer id", "/ip4/127.0.0.5/tcp/6", ok(StoreQueryResponse{}),
       "StoreRequest failed to parse peer addr: "},
      {"two peers", peerAddr + ",/ip4/127.0.0.6/tcp/7/p2p/" + toString(peerIdOf("other")),
       ok(StoreQueryResponse{}),
       "StoreRequest failed to parse peer addr: Error in parsePeerInfo: multiple peerIds received"},
      {"busy peer", peerAddr, err(StoreError::init(429, "")),
       "StoreRequest failed store query: TOO_MANY_REQUESTS"},
      {"unreachable peer", peerAddr, err(StoreError::init(504, "/ip4/127.0.0.5/tcp/6")),
       "StoreRequest failed store query: PEER_DIAL_FAILURE: /ip4/127.0.0.5/tcp/6"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->answer = c.answer;
    auto res = run("{" + kComplete + "}", c.addr);
    ASSERT_TRUE(res.isErr());
    // Compares just the start, because the first row leaves the address parser's own wording open.
    EXPECT_TRUE(res.error().starts_with(c.error)) << res.error();
  }
}

// Left alone, the script would wait for an hour; the request's 50 ms limit cancels that wait and
// answers with a timeout error.
TEST_F(StoreRequestTest, TheHostsLimitBoundsASilentPeer) {
  client->silent = true;
  auto res = run("{" + kComplete + "}", peerAddr, milliseconds(50));
  ASSERT_TRUE(res.isErr());
  EXPECT_EQ(res.error(), "store query timed out");
}

TEST_F(StoreRequestTest, MissingClientAndMissingNode) {
  // This must come before the slot is emptied, because the client is reached through slot.ravo.
  // Query and address are valid in both calls, so the missing part is the sole cause of each
  // error.
  slot.ravo->node->ravoStoreClient = nullptr;
  EXPECT_EQ(run("{" + kComplete + "}", peerAddr).error(),
            "StoreRequest ravo.node.ravoStoreClient is nil");
  slot.ravo = nullptr;
  EXPECT_EQ(run("{" + kComplete + "}", peerAddr).error(), "node is not initialized");
}

}  // namespace
}  // namespace ravo::library::testing
