// The filter service between switches of ours over TCP on 127.0.0.1: the
// outcome of each kind of request with its metrics, the rate limit, the push
// path with its repeat suppression and its limit, and the maintenance.
#include "ravo/ravo_filter_v2/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "filter_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {
namespace {

using namespace testing;

FilterSubscribeRequest req(std::string id, FilterSubscribeType type,
                           std::optional<std::string> topic = std::nullopt,
                           std::vector<std::string> cts = {}) {
  return FilterSubscribeRequest{std::move(id), type, std::move(topic), std::move(cts)};
}

constexpr auto SUB = FilterSubscribeType::SUBSCRIBE;
constexpr auto UNSUB = FilterSubscribeType::UNSUBSCRIBE;
constexpr auto ALL = FilterSubscribeType::UNSUBSCRIBE_ALL;
constexpr auto PING = FilterSubscribeType::SUBSCRIBER_PING;

std::vector<std::string> topics(int n, int distinct) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/app/1/t" + std::to_string(i % distinct) + "/proto");
  return out;
}

class FilterServiceTest : public FilterTest {};

Future<void> neverRead() {
  co_await sleepAsync(seconds(30));
}

// Streams of the muxer open on either side, in every switch of the test.
int64_t openYamuxStreams() {
  const auto& c = getThreadDispatcher().counters["YamuxStream"];
  return static_cast<int64_t>(c.opened - c.closed);
}

// One row per kind of answer, in the order a client meets them.
TEST_F(FilterServiceTest, OutcomeTable) {
  startService(100, 1000);
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  struct Row {
    const char* name;
    FilterNode* from;
    FilterSubscribeRequest request;
    uint32_t code;
    std::string desc;
  };
  const std::string noSubs = "NOT_FOUND: peer has no subscriptions";
  const std::string mustSpecify = "BAD_REQUEST: pubsubTopic and contentTopics must be specified";
  std::vector<Row> rows = {
      {"ping before subscribing", &a, req("1", PING), 404, noSubs},
      {"unsubscribe all before subscribing", &a, req("2", ALL), 404, noSubs},
      {"subscribe without topic", &a, req("3", SUB, std::nullopt, {"c"}), 400, mustSpecify},
      {"subscribe without content topics", &a, req("4", SUB, "/t"), 400, mustSpecify},
      {"unsubscribe without content topics", &a, req("5", UNSUB, "/t"), 400, mustSpecify},
      {"101 topics, 2 distinct", &a, req("6", SUB, "/t", topics(101, 2)), 400,
       "BAD_REQUEST: exceeds maximum content topics: 100"},
      {"100 topics pass", &a, req("7", SUB, "/t", topics(100, 100)), 200, "OK"},
      {"empty pubsub topic, duplicate content topic", &b, req("8", SUB, "", {"x", "x"}), 200, "OK"},
      {"ping", &a, req("9", PING), 200, "OK"},
      {"unsubscribe of a criterion nobody holds", &a, req("10", UNSUB, "/t", {"none"}), 404,
       noSubs},
      {"unsubscribe of a criterion others hold", &a, req("11", UNSUB, "", {"x"}), 200, "OK"},
      {"unsubscribe", &a, req("12", UNSUB, "/t", {"/app/1/t0/proto"}), 200, "OK"},
      {"empty request id", &a, req("", PING), 200, "OK"},
      {"unsubscribe all", &a, req("13", ALL), 200, "OK"},
      {"unsubscribe all again", &a, req("14", ALL), 404, noSubs},
  };
  double served = sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "served"});
  double pings = sample(filterRequests(), {"SUBSCRIBER_PING"});
  double pingTimes = sample(filterRequestDuration(), {"SUBSCRIBER_PING"}, "_count");
  for (const auto& row : rows) {
    auto answer = request(*row.from, row.request);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(answer->requestId, row.request.requestId) << row.name;
    EXPECT_EQ(answer->statusCode, row.code) << row.name;
    EXPECT_EQ(answer->statusDesc, row.desc) << row.name;
  }
  EXPECT_EQ(sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "served"}),
            served + static_cast<double>(rows.size()));
  EXPECT_EQ(sample(filterRequests(), {"SUBSCRIBER_PING"}), pings + 3);
  EXPECT_EQ(sample(filterRequestDuration(), {"SUBSCRIBER_PING"}, "_count"), pingTimes + 3);
  EXPECT_EQ(service->subscriptions.findSubscribedPeers("", "x"), std::vector<PeerId>{b.id()});
  EXPECT_EQ(service->subscriptions.subscriptions().size(), 1u);
}

TEST_F(FilterServiceTest, TableLimitsAnswer503) {
  startService(1, 2);
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  EXPECT_EQ(request(a, req("1", SUB, "/t", {"c1", "c2", "c3"}))->statusDesc,
            "SERVICE_UNAVAILABLE: peer has reached maximum number of filter criteria");
  EXPECT_EQ(request(a, req("2", SUB, "/t", {"c1", "c2"}))->statusCode, 200u);
  auto full = request(b, req("3", SUB, "/t", {"c1"}));
  EXPECT_EQ(full->statusCode, 503u);
  EXPECT_EQ(full->statusDesc,
            "SERVICE_UNAVAILABLE: node has reached maximum number of subscriptions: 1");
}

// A peer naming topics no relayed message could carry is refused before the
// table, and what its subscriptions hold stays within its byte bound; another
// peer is served meanwhile. Each row is one request in turn.
TEST_F(FilterServiceTest, TopicLengthsAndASubscribersBytesAreBounded) {
  startService(10, 1000);
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  const size_t longest = static_cast<size_t>(DefaultMaxFilterTopicBytes);
  const std::string tooLong = "BAD_REQUEST: pubsubTopic exceeds maximum length: 153600 bytes";
  const std::string full =
      "SERVICE_UNAVAILABLE: peer has reached maximum size of filter criteria: 262144 bytes";
  struct Row {
    const char* name;
    FilterNode* from;
    FilterSubscribeRequest request;
    uint32_t code;
    std::string desc;
  };
  const Row rows[] = {
      {"a request's worth of pubsub topic", &a,
       req("1", SUB, std::string(MaxFilterRequestSize - 64, 'p'), {"c"}), 400, tooLong},
      {"one byte past the longest pubsub topic", &a, req("2", SUB, std::string(longest + 1, 'p'), {"c"}),
       400, tooLong},
      {"one byte past the longest content topic", &a,
       req("3", SUB, "/t", {"c", std::string(longest + 1, 'c')}), 400,
       "BAD_REQUEST: contentTopic exceeds maximum length: 153600 bytes"},
      {"unsubscribing from one", &a, req("4", UNSUB, std::string(longest + 1, 'p'), {"c"}), 400,
       tooLong},
      {"the longest pubsub topic", &a, req("5", SUB, std::string(longest, 'p'), {"c"}), 200, "OK"},
      {"a second one, past the bytes", &a, req("6", SUB, std::string(longest, 'q'), {"c"}), 503,
       full},
      {"the first again counts again", &a, req("7", SUB, std::string(longest, 'p'), {"c"}), 503,
       full},
      {"short topics fit beside it", &a, req("8", SUB, "/t", topics(100, 100)), 200, "OK"},
      {"another peer has bytes of its own", &b, req("9", SUB, std::string(longest, 'q'), {"c"}), 200,
       "OK"},
      {"an unsubscribe gives the bytes back", &a, req("10", UNSUB, std::string(longest, 'p'), {"c"}),
       200, "OK"},
      {"and they take another", &a, req("11", SUB, std::string(longest, 'r'), {"c"}), 200, "OK"},
  };
  const double tooLongs = filterError("topic_too_long"), fulls = filterError("criteria_size_limit");
  for (const auto& row : rows) {
    auto answer = request(*row.from, row.request);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(answer->statusCode, row.code) << row.name;
    EXPECT_EQ(answer->statusDesc, row.desc) << row.name;
  }
  EXPECT_EQ(filterError("topic_too_long"), tooLongs + 4);
  EXPECT_EQ(filterError("criteria_size_limit"), fulls + 2);
  EXPECT_EQ(service->subscriptions.getPeerSubscriptions(a.id()).size(), 101u);
}

// One peer id sending one-criterion subscriptions, each with its own topic,
// 25 of a whole request's size and 75 of the longest size: the table holds no
// more than the peer's byte bound. The heap figure is the sanitizer
// allocator's under a sanitizer.
TEST_F(FilterServiceTest, ManyLargeSubscriptionsHoldAtMostTheBound) {
  startService(10, 1000);
  auto a = node("a");
  waitFor(a.sw->start());
  // The connection and the service's first allocations come before the count.
  ASSERT_EQ(request(a, req("warm", PING))->statusCode, 404u);
  const int64_t before = static_cast<int64_t>(heapInUse());
  int accepted = 0;
  for (int round = 0; round < 100; ++round) {
    const size_t size = round < 25 ? static_cast<size_t>(MaxFilterRequestSize) - 64
                                   : static_cast<size_t>(DefaultMaxFilterTopicBytes);
    std::string topic(size, 'a');
    topic.replace(0, 4, std::to_string(1000 + round));
    auto answer = request(a, req(std::to_string(round), SUB, std::move(topic), {"c"}));
    ASSERT_TRUE(answer) << round;
    accepted += answer->statusCode == 200;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_LT(static_cast<int64_t>(heapInUse()) - before,
            static_cast<int64_t>(FilterSubscriptions::DefaultMaxBytesPerPeer) + MaxFilterRequestSize);
}

size_t linesWith(const LogCapture& capture, std::string_view part) {
  auto lines = capture.text();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// Peer ids cost nothing: keys from one address subscribe until the table is
// theirs. They hold that address's share of the subscriber places and bytes,
// refused once past it with one log line per refusal, and a subscriber from
// another address (its requests come on the connection the service made to
// 127.0.0.5) still gets a place and the bytes of the longest topic.
TEST_F(FilterServiceTest, OneAddressHoldsOnlyItsShareOfTheTable) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  constexpr uint32_t Places = 20;
  // More keys than the switch lets one address connect at once: the table's
  // own share is what is tried here (subscriptions outlive connections, so
  // keys that come one after the other would fill it just the same).
  incomingPerAddress = 0;
  startService(Places, 1000);
  const FilterAddressShare share;
  const std::string attacker = "/ip4/127.0.0.1";
  std::vector<FilterNode> keys;
  for (uint32_t i = 0; i < Places + 4; ++i) {
    keys.push_back(node("key " + std::to_string(i)));
    waitFor(keys.back().sw->start());
  }
  auto honest = node("honest", "127.0.0.5");
  waitFor(honest.sw->start());
  waitFor(svc.sw->connect(honest.id(), honest.sw->peerInfo->addrs, false));
  const double placesRefused = filterError("address_subscriptions_limit");
  const double bytesRefused = filterError("address_criteria_size_limit");
  const size_t longest = static_cast<size_t>(DefaultMaxFilterTopicBytes);
  auto longTopic = [&](const std::string& tag) {
    std::string topic(longest, 'p');
    return topic.replace(0, tag.size(), tag);
  };
  // Every key asks for a place, then every key holding one for the bytes of
  // the longest topic.
  std::vector<size_t> placed;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto answer = request(keys[i], req(std::to_string(i), SUB, "/t", {"c" + std::to_string(i)}));
    ASSERT_TRUE(answer) << i;
    if (answer->statusCode == 200) placed.push_back(i);
  }
  uint64_t large = 0;
  for (size_t i : placed) {
    auto answer =
        request(keys[i], req("l" + std::to_string(i), SUB, longTopic(std::to_string(i)), {"c"}));
    ASSERT_TRUE(answer) << i;
    large += answer->statusCode == 200;
  }
  EXPECT_EQ(placed.size(), share.peers);
  EXPECT_EQ(service->subscriptions.peersFrom(attacker), share.peers);
  EXPECT_LE(service->subscriptions.bytesFrom(attacker), share.bytes);
  EXPECT_EQ(large, share.bytes / (longest + 1));
  EXPECT_EQ(filterError("address_subscriptions_limit"),
            placesRefused + static_cast<double>(keys.size()) - static_cast<double>(share.peers));
  EXPECT_EQ(filterError("address_criteria_size_limit"),
            bytesRefused + static_cast<double>(share.peers) - static_cast<double>(large));
  EXPECT_EQ(linesWith(capture, "source address has reached maximum number of subscriptions"), 1u);
  EXPECT_EQ(linesWith(capture, "source address has reached maximum size of filter criteria"), 1u);
  auto served = request(honest, req("h", SUB, longTopic("honest"), {"c"}));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->statusCode, 200u) << served->statusDesc.value_or("");
  EXPECT_EQ(service->subscriptions.peersFrom("/ip4/127.0.0.5"), 1u);
  // Their entries gone, the address's share is free again.
  for (size_t i : placed) ASSERT_EQ(request(keys[i], req("x", ALL))->statusCode, 200u);
  EXPECT_EQ(service->subscriptions.peersFrom(attacker), 0u);
  EXPECT_EQ(service->subscriptions.bytesFrom(attacker), 0u);
  EXPECT_EQ(request(keys.back(), req("y", SUB, "/t", {"c"}))->statusCode, 200u);
}

// One request and its answer, read with a bound far above an answer's own so
// that an answer as long as the request still arrives; none when the service
// closed without one.
struct Answer {
  FilterSubscribeResponse response;
  size_t bytes;
};
std::optional<Answer> answerOf(FilterNode& from, const FilterNode& to,
                               const FilterSubscribeRequest& r) {
  auto conn = waitFor(
      from.sw->dial(to.id(), to.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
  waitFor(conn->writeLp(encode(r).buffer));
  auto read = conn->readLp(2 * MaxFilterRequestSize);
  waitFor(settled(read));
  waitFor(conn->close());
  if (!read.completed()) return std::nullopt;
  return Answer{decodeFilterSubscribeResponse(read.value()).value(), read.value().size()};
}

// A request as large as the service reads, its bulk in its id, its pubsub
// topic or its content topics, sent three times over: each is answered in a
// few dozen bytes (an id past its bound is not echoed), the log carries the
// request's sizes and never its bytes, and each refusal is logged once.
TEST_F(FilterServiceTest, OversizedFieldsAreAnsweredAndLoggedSmall) {
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  startService();
  auto a = node("a");
  waitFor(a.sw->start());
  const size_t whole = static_cast<size_t>(MaxFilterRequestSize) - 64;
  const std::string idTooLong = "BAD_REQUEST: requestId exceeds maximum length: 1024 bytes";
  std::vector<std::string> manyTopics;
  for (int i = 0; i < 100; ++i)
    manyTopics.push_back(std::to_string(i) + std::string(whole / 100 - 16, 'q'));
  struct Row {
    const char* name;
    FilterSubscribeRequest request;
    std::string id;
    uint32_t code;
    std::string desc;
  };
  const Row rows[] = {
      {"a request's worth of id", req(std::string(whole, 'i'), PING), "N/A", 400, idTooLong},
      {"an id one byte past the bound",
       req(std::string(MaxFilterRequestIdBytes + 1, 'i'), SUB, "/t", {"c"}), "N/A", 400, idTooLong},
      {"an id of the bound", req(std::string(MaxFilterRequestIdBytes, 'i'), SUB, "/t", {"c"}),
       std::string(MaxFilterRequestIdBytes, 'i'), 200, "OK"},
      {"a request's worth of pubsub topic", req("t", SUB, std::string(whole, 'p'), {"c"}), "t", 400,
       "BAD_REQUEST: pubsubTopic exceeds maximum length: 153600 bytes"},
      {"a request's worth of content topics", req("u", SUB, "/t", manyTopics), "u", 503,
       "SERVICE_UNAVAILABLE: peer has reached maximum size of filter criteria: 262144 bytes"},
  };
  const double idRefusals = filterError("request_id_too_long");
  for (const auto& row : rows)
    for (int round = 0; round < 3; ++round) {
      auto answer = answerOf(a, svc, row.request);
      ASSERT_TRUE(answer) << row.name;
      EXPECT_EQ(answer->response.requestId, row.id) << row.name;
      EXPECT_EQ(answer->response.statusCode, row.code) << row.name;
      EXPECT_EQ(answer->response.statusDesc, row.desc) << row.name;
      EXPECT_LE(answer->bytes, MaxFilterRequestIdBytes + 128) << row.name;
    }
  EXPECT_EQ(filterError("request_id_too_long"), idRefusals + 6);
  auto refusals = records(capture, "refusing filter subscribe requests");
  EXPECT_EQ(refusals.size(), 3u);
  EXPECT_EQ(
      std::count_if(refusals.begin(), refusals.end(),
                    [&](const std::string& r) { return r.find(idTooLong) != std::string::npos; }),
      1);
  size_t logged = 0;
  for (const auto& line : capture.text()) {
    logged += line.size();
    EXPECT_EQ(line.find(std::string(MaxFilterRequestIdBytes + 1, 'i')), std::string::npos);
    EXPECT_EQ(line.find(std::string(1000, 'p')), std::string::npos);
    EXPECT_EQ(line.find(std::string(1000, 'q')), std::string::npos);
  }
  // Fifteen requests of 1.6 MB each: a few lines of sizes apiece.
  EXPECT_LT(logged, 100'000u);
}

TEST_F(FilterServiceTest, PingMovesTheExpiry) {
  startService(10, 10, std::nullopt, {seconds(2), seconds(60)}, seconds(300));
  auto a = node("a");
  waitFor(a.sw->start());
  ASSERT_EQ(request(a, req("1", SUB, "/t", {"c"}))->statusCode, 200u);
  mono.t += seconds(200);
  ASSERT_EQ(request(a, req("2", PING))->statusCode, 200u);
  mono.t += seconds(300);
  EXPECT_TRUE(service->subscriptions.isSubscribed(a.id()));
  mono.t += nanoseconds(1);
  EXPECT_EQ(request(a, req("3", PING))->statusCode, 404u);
}

TEST_F(FilterServiceTest, RateLimitRefusesUnreadWhileOthersAreServed) {
  startService(10, 10, RateLimitSetting{1, minutes(10)});
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  double rejected = sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "rejected"});
  ASSERT_EQ(request(a, req("1", SUB, "/t", {"c"}))->statusCode, 200u);
  // Not even a request: the refusal comes before anything is read.
  auto refused = raw(a, toBytes("not a request at all"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (FilterSubscribeResponse{"N/A", 429, std::string(FilterRateLimitText)}));
  EXPECT_EQ(encode(*refused).buffer.size(), 57u);
  EXPECT_EQ(request(b, req("2", SUB, "/t", {"c"}))->statusCode, 200u);
  EXPECT_EQ(sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "rejected"}),
            rejected + 1);
  EXPECT_DOUBLE_EQ(sample(serviceRequestsLimit(), {std::string(RavoFilterSubscribeCodec)}),
                   1.0 / 600.0);
}

// ---- bad input ----

// Writes `bytes` as they are on a new subscribe stream, half-closes when
// asked, and reads what comes back: the response, or none when the service
// ended the stream without one.
std::optional<FilterSubscribeResponse> rawBytes(FilterNode& from, const FilterNode& to,
                                                const Bytes& bytes, bool halfClose) {
  auto conn = waitFor(
      from.sw->dial(to.id(), to.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
  waitFor(conn->write(bytes));
  if (halfClose) waitFor(conn->close());
  auto read = conn->readLp(MaxFilterResponseSize);
  waitFor(settled(read));
  waitFor(conn->close());
  if (!read.completed()) return std::nullopt;
  return decodeFilterSubscribeResponse(read.value()).value();
}

Bytes varint(uint64_t n) {
  Bytes out;
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  return out;
}

Bytes framed(Bytes body) {
  Bytes out = varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each row from a scripted peer gets no response and its record; the table
// keeps what it held, other peers are served, and every stream is closed.
TEST_F(FilterServiceTest, BadInputGetsNoResponseAndLosesNothing) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  startService();
  auto keeper = node("keeper");
  auto bad = node("bad");
  waitFor(keeper.sw->start());
  waitFor(bad.sw->start());
  ASSERT_EQ(request(keeper, req("k", SUB, "/ps", {"c1", "c2"}))->statusCode, 200u);
  const int64_t streams = openYamuxStreams();
  Bytes tooLong = varint(MaxFilterRequestSize + 1);
  Bytes incomplete = varint(MaxFilterRequestSize);
  incomplete.resize(incomplete.size() + 10, 0x0a);
  struct Row {
    const char* name;
    Bytes bytes;
    bool halfClose;
    const char* record;
    const char* detail;  // in the record, "" for nothing to check
    bool decodeFailure = false;
  };
  std::vector<Row> rows = {
      {"a prefix above the bound, nothing after", tooLong, false, "failed to read stream in readLp",
       "Message exceeds maximum length"},
      {"a prefix of the bound, 10 bytes, half-close", incomplete, true,
       "failed to read stream in readLp", "Incomplete data received"},
      {"eleven 0xFF as a prefix", Bytes(11, 0xff), false, "failed to read stream in readLp",
       "Cannot parse varint"},
      {"a frame of garbage", framed(toBytes("\x0f\xff\xff\x07")), false,
       "failed to decode filter subscribe request", "", true},
      {"field 2 = 7", framed(toBytes("\x0a\x01x\x10\x07")), false,
       "failed to decode filter subscribe request", "", true},
      {"field 1 as a varint", framed(toBytes("\x08\x01\x10\x01")), false,
       "failed to decode filter subscribe request", "", true},
  };
  for (const auto& row : rows) {
    capture.clear();
    const double failures = filterError("decode_rpc_failure");
    EXPECT_FALSE(rawBytes(bad, svc, row.bytes, row.halfClose)) << row.name;
    auto found = records(capture, row.record);
    ASSERT_EQ(found.size(), 1u) << row.name;
    EXPECT_NE(found[0].find(row.detail), std::string::npos) << row.name << ": " << found[0];
    EXPECT_EQ(filterError("decode_rpc_failure"), failures + (row.decodeFailure ? 1 : 0))
        << row.name;
    EXPECT_EQ(request(keeper, req("p", PING))->statusCode, 200u) << row.name;
  }

  // An announced length costs nothing by itself: while the service waits for
  // the rest of a frame of the bound, it holds only what arrived.
  {
    auto conn = waitFor(
        bad.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
    const size_t heapBefore = heapInUse();
    waitFor(conn->write(incomplete));
    waitFor(sleepAsync(milliseconds(100)));
    EXPECT_LT(heapInUse(), heapBefore + 500'000);
    waitFor(conn->close());
    auto read = conn->readLp(MaxFilterResponseSize);
    waitFor(settled(read));
    EXPECT_TRUE(read.failed());
  }

  // A second request after the first: one response, the second never read.
  Bytes two = framed(encode(req("1", PING)).buffer);
  Bytes second = framed(encode(req("2", SUB, "/ps", {"c3"})).buffer);
  two.insert(two.end(), second.begin(), second.end());
  auto once = rawBytes(keeper, svc, two, false);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->requestId, "1");
  EXPECT_EQ(service->subscriptions.getPeerSubscriptions(keeper.id()).size(), 2u);

  EXPECT_EQ(service->subscriptions.findSubscribedPeers("/ps", "c1"),
            std::vector<PeerId>{keeper.id()});
  EXPECT_TRUE(service->subscriptions.peersSubscribed().contains(keeper.id()));
  EXPECT_FALSE(service->subscriptions.peersSubscribed().contains(bad.id()));
  EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
}

// Ten silent streams of one peer are served at once; the eleventh is ended
// unserved, and another peer is answered meanwhile.
TEST_F(FilterServiceTest, TheEleventhSilentStreamIsRefused) {
  startService();
  auto bad = node("bad");
  auto other = node("other");
  waitFor(bad.sw->start());
  waitFor(other.sw->start());
  const int64_t streams = openYamuxStreams();
  std::vector<Rc<Connection>> silent;
  for (int i = 0; i < 10; ++i)
    silent.push_back(waitFor(
        bad.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec))));
  // Refused: either the negotiation or the stream ends unserved.
  auto eleventh =
      bad.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec));
  waitFor(settled(eleventh));
  if (eleventh.completed()) {
    auto answer = eleventh.value()->readLp(MaxFilterResponseSize);
    waitFor(settled(answer));
    EXPECT_TRUE(answer.failed());
    waitFor(eleventh.value()->close());
  }
  EXPECT_EQ(request(other, req("o", PING))->statusCode, 404u);
  // The ten are still being served; when they end, the peer is served again.
  for (auto& s : silent) {
    EXPECT_FALSE(s->atEof());
    waitFor(s->close());
  }
  EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
  EXPECT_EQ(request(bad, req("b", PING))->statusCode, 404u);
}

// The connection dropped while the service reads a request, or while the
// answer to an applied SUBSCRIBE is on its way: the handler ends, and the
// table holds either all of that SUBSCRIBE or none of it.
TEST_F(FilterServiceTest, ADroppedConnectionLeavesNothingHalfApplied) {
  startService();
  auto dropper = node("dropper");
  auto other = node("other");
  waitFor(dropper.sw->start());
  waitFor(other.sw->start());
  const int64_t streams = openYamuxStreams();
  // Mid-read: half a request.
  {
    auto conn = waitFor(
        dropper.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
    Bytes half = framed(encode(req("1", SUB, "/ps", {"a", "b", "c"})).buffer);
    half.resize(half.size() / 2);
    waitFor(conn->write(half));
    waitFor(dropper.sw->disconnect(svc.id()));
    EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
    EXPECT_TRUE(service->subscriptions.peersSubscribed().empty());
  }
  // Right after a whole SUBSCRIBE.
  {
    auto conn = waitFor(
        dropper.sw->dial(svc.id(), svc.sw->peerInfo->addrs, std::string(RavoFilterSubscribeCodec)));
    waitFor(conn->writeLp(encode(req("2", SUB, "/ps", {"a", "b", "c"})).buffer));
    waitFor(dropper.sw->disconnect(svc.id()));
    EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
    const auto held = service->subscriptions.getPeerSubscriptions(dropper.id()).size();
    EXPECT_TRUE(held == 0 || held == 3) << held;
  }
  EXPECT_EQ(request(other, req("o", SUB, "/ps", {"a"}))->statusCode, 200u);
}

// ---- push ----

TEST_F(FilterServiceTest, PushAndRepeatSuppression) {
  startService(100, 1000, std::nullopt, {seconds(2), seconds(60)}, hours(1));
  auto c1 = client("c1");
  auto c2 = client("c2");
  ASSERT_TRUE(subscribe(c1, "/ps", {"/app/1/t/proto"}).isOk());
  ASSERT_TRUE(subscribe(c2, "/ps", {"/app/1/t/proto"}).isOk());
  ASSERT_TRUE(subscribe(c2, "/other", {"/app/1/t/proto"}).isOk());
  auto m = filterMessage("hello");
  // No subscriber: not pushed, not cached.
  waitFor(service->handleMessage("/nobody", m));
  EXPECT_FALSE(service->messageCache.contains(to0xHex(computeMessageHash("/nobody", m))));

  waitFor(service->handleMessage("/ps", m));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 1 && c2.got->size() == 1; }));
  EXPECT_EQ((*c1.got)[0], (MessagePush{m, "/ps"}));
  // A repeat within the lifetime is suppressed and restarts the window.
  mono.t += seconds(100);
  waitFor(service->handleMessage("/ps", m));
  mono.t += seconds(120);
  waitFor(service->handleMessage("/ps", m));
  mono.t += seconds(120) + nanoseconds(1);
  // Another pubsub topic is another message.
  waitFor(service->handleMessage("/other", m));
  ASSERT_TRUE(eventually([&] { return c2.got->size() == 2; }));
  waitFor(service->handleMessage("/ps", m));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 2; }));
  steps(20);
  EXPECT_EQ(c1.got->size(), 2u);
  EXPECT_EQ(c2.got->size(), 3u);
  // Both pushes to c1 went over one stream.
  EXPECT_EQ(c1.n.pm->getNumStreams(RavoFilterPushCodec).first, 1);
}

// A message nobody wanted leaves no trace: once a client subscribes, the same
// message is pushed to it.
TEST_F(FilterServiceTest, AMessageWithoutSubscribersIsPushedOnceSomeoneSubscribes) {
  startService(100, 1000, std::nullopt, {seconds(2), seconds(60)}, hours(1));
  auto c = client("c");
  auto m = filterMessage("early");
  waitFor(service->handleMessage("/ps", m));
  EXPECT_FALSE(service->messageCache.contains(to0xHex(computeMessageHash("/ps", m))));
  mono.t += seconds(60);
  ASSERT_TRUE(subscribe(c, "/ps", {"/app/1/t/proto"}).isOk());
  waitFor(service->handleMessage("/ps", m));
  ASSERT_TRUE(eventually([&] { return c.got->size() == 1; }));
  EXPECT_EQ((*c.got)[0], (MessagePush{m, "/ps"}));
}

TEST_F(FilterServiceTest, AnUndialableSubscriberStaysSubscribed) {
  LogCapture capture;
  startService();
  auto c1 = client("c1");
  auto c2 = client("c2");
  auto c3 = client("c3");
  for (auto* c : {&c1, &c2, &c3}) ASSERT_TRUE(subscribe(*c, "/ps", {"/app/1/t/proto"}).isOk());
  waitFor(c3.n.sw->stop());
  ASSERT_TRUE(eventually([&] { return !svc.sw->connManager->contains(c3.n.id()); }));
  waitFor(service->handleMessage("/ps", filterMessage("m")));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 1 && c2.got->size() == 1; }));
  EXPECT_EQ(records(capture, "pushed message succesfully to all subscribers").size(), 1u);
  EXPECT_EQ(records(capture, "pushToPeer failed").size(), 1u);
  EXPECT_TRUE(service->subscriptions.isSubscribed(c3.n.id()));
}

// A subscriber that reads nothing until told: it takes push streams and
// holds them; once `reading` is set, the streams it takes after that are read
// and their pushes kept.
struct StallingSink {
  Rc<LPProtocol> proto = makeRc<LPProtocol>();
  std::shared_ptr<std::vector<Rc<Connection>>> held =
      std::make_shared<std::vector<Rc<Connection>>>();
  std::shared_ptr<std::vector<MessagePush>> got = std::make_shared<std::vector<MessagePush>>();
  std::shared_ptr<bool> reading = std::make_shared<bool>(false);

  StallingSink() {
    proto->setHandler([held = held, got = got, reading = reading](Rc<Connection> conn,
                                                                  std::string) -> Future<void> {
      held->push_back(conn);
      if (!*reading) return neverRead();
      return readPushes(conn, got);
    });
    proto->setCodec(std::string(RavoFilterPushCodec));
  }
  static Future<void> readPushes(Rc<Connection> conn,
                                 std::shared_ptr<std::vector<MessagePush>> got) {
    for (;;) {
      auto frame = conn->readLp(MaxFilterPushSize);
      co_await awaitFinished(frame);
      if (!frame.completed()) co_return;
      got->push_back(decodeMessagePush(frame.value()).value());
    }
  }
};

class FilterStallTest : public FilterServiceTest {
 protected:
  StallingSink sink;
  FilterNode stalled;
  void startStalled() {
    stalled = node("stalled");
    stalled.sw->mount(sink.proto);
    waitFor(stalled.sw->start());
    ASSERT_EQ(request(stalled, req("s", SUB, "/ps", {"/app/1/t/proto"}))->statusCode, 200u);
    // The request's stream finishes closing.
    waitFor(sleepAsync(milliseconds(50)));
  }
};

// Pushes larger than a stream's window: the stalled subscriber's write can
// never finish. Each fan-out ends at the limit, the other subscriber is
// served, the cut stream is reset, and once the subscriber reads again the
// next push reaches it whole on a new stream.
TEST_F(FilterStallTest, EachFanOutEndsAtTheLimitAndTheCutStreamIsReset) {
  startService(100, 1000, std::nullopt, {milliseconds(300), seconds(60)});
  auto good = client("good");
  ASSERT_TRUE(subscribe(good, "/ps", {"/app/1/t/proto"}).isOk());
  startStalled();
  const double timeouts = filterError("push_timeout_failure");
  const int64_t streams = openYamuxStreams();
  for (int i = 0; i < 3; ++i) {
    waitFor(service->handleMessage(
        "/ps", filterMessage("big" + std::to_string(i), "/app/1/t/proto", 600'000)));
    EXPECT_EQ(filterError("push_timeout_failure"), timeouts + i + 1) << i;
    EXPECT_EQ(service->pushesInFlight(), 0u);
    // Left running: the maintenance loop, and for a moment the cut stream's
    // reset.
    EXPECT_TRUE(eventually([&] { return service->runningTasks() == 1; }));
    ASSERT_TRUE(eventually([&] { return good.got->size() == static_cast<size_t>(i + 1); }));
    // The cut stream is gone on both sides: only the good subscriber's push
    // stream (both ends) stays open.
    ASSERT_TRUE(eventually([&] { return openYamuxStreams() == streams + 2; })) << i;
  }
  ASSERT_FALSE(sink.held->empty());
  EXPECT_EQ(sink.held->size(), 3u);
  for (const auto& conn : *sink.held)
    EXPECT_TRUE(eventually([&] { return dynamic_cast<YamuxChannel&>(*conn).remoteReset(); }))
        << toString(dynamic_cast<YamuxChannel&>(*conn));
  const size_t cut = sink.held->size();

  *sink.reading = true;
  auto last = filterMessage("after", "/app/1/t/proto", 600'000);
  waitFor(service->handleMessage("/ps", last));
  EXPECT_EQ(filterError("push_timeout_failure"), timeouts + 3);
  ASSERT_TRUE(eventually([&] { return sink.got->size() == 1; }));
  EXPECT_EQ(sink.held->size(), cut + 1);
  EXPECT_EQ((*sink.got)[0], (MessagePush{last, "/ps"}));
  EXPECT_EQ(service->subscriptions.peersSubscribed().size(), 2u);
}

// Many fan-outs at once to a subscriber that never reads: the pushes in
// flight never exceed one per fan-out, every cut stream is reset and closed
// on both sides after each round, and what the service holds afterwards is
// not what it pushed.
TEST_F(FilterStallTest, PushesInFlightAndMemoryStayBounded) {
  startService(100, 1000, std::nullopt, {milliseconds(300), seconds(60)});
  startStalled();
  const int64_t streams = openYamuxStreams();
  const size_t heapBefore = heapInUse();
  constexpr int Rounds = 3, AtOnce = 8;
  size_t most = 0;
  for (int round = 0; round < Rounds; ++round) {
    std::vector<Future<void>> fanouts;
    for (int i = 0; i < AtOnce; ++i)
      fanouts.push_back(service->handleMessage(
          "/ps",
          filterMessage("m" + std::to_string(round * AtOnce + i), "/app/1/t/proto", 600'000)));
    while (!std::all_of(fanouts.begin(), fanouts.end(), [](auto& f) { return f.finished(); })) {
      most = std::max(most, service->pushesInFlight());
      step();
    }
    EXPECT_EQ(service->pushesInFlight(), 0u);
    EXPECT_TRUE(eventually([&] { return service->runningTasks() == 1; }));
    for (const auto& conn : *sink.held)
      ASSERT_TRUE(eventually([&] { return dynamic_cast<YamuxChannel&>(*conn).remoteReset(); }))
          << round;
    EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; })) << round;
  }
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, static_cast<size_t>(AtOnce));
  // 24 pushes of 600 kB were cut; far less than one of them stays.
  EXPECT_LT(heapInUse(), heapBefore + 2'000'000);
}

// With the real limit the fan-out ends after 20 s, as its duration sample says.
TEST_F(FilterStallTest, TheRealLimitEndsAFanOutAfterTwentySeconds) {
  startService(100, 1000, std::nullopt, FilterTimings{});
  startStalled();
  const double count = sample(filterHandleMessageDuration(), {}, "_count");
  const double sum = sample(filterHandleMessageDuration(), {}, "_sum");
  waitFor(service->handleMessage("/ps", filterMessage("big", "/app/1/t/proto", 600'000)));
  ASSERT_EQ(sample(filterHandleMessageDuration(), {}, "_count"), count + 1);
  const double took = sample(filterHandleMessageDuration(), {}, "_sum") - sum;
  EXPECT_GE(took, 20.0);
  EXPECT_LT(took, 30.0);
}

// Two fan-outs at once to one subscriber: both pushes arrive whole.
TEST_F(FilterServiceTest, OverlappingFanOutsToOneSubscriberDeliverBothWhole) {
  startService();
  auto c = client("c");
  ASSERT_TRUE(subscribe(c, "/ps", {"/app/1/t/proto"}).isOk());
  auto one = filterMessage("one", "/app/1/t/proto", 300'000);
  auto two = filterMessage("two", "/app/1/t/proto", 300'000);
  auto f1 = service->handleMessage("/ps", one);
  auto f2 = service->handleMessage("/ps", two);
  waitFor(f1);
  waitFor(f2);
  ASSERT_TRUE(eventually([&] { return c.got->size() == 2; }));
  std::set<Bytes> payloads = {(*c.got)[0].ravoMessage.payload, (*c.got)[1].ravoMessage.payload};
  EXPECT_EQ(payloads, (std::set<Bytes>{one.payload, two.payload}));
}

// Fan-outs of a burst all start before the first push stream to their
// subscriber has opened: they take it in turn, over one stream, in the order
// they came.
TEST_F(FilterServiceTest, ABurstBeforeAnyPushStreamOpensOneAndKeepsItsOrder) {
  constexpr int Burst = 60;
  startService();
  auto c = client("c");
  ASSERT_TRUE(subscribe(c, "/ps", {"/app/1/t/proto"}).isOk());
  std::vector<RavoMessage> sent;
  std::vector<Future<void>> fanouts;
  for (int i = 0; i < Burst; ++i) {
    sent.push_back(filterMessage("burst " + std::to_string(i)));
    fanouts.push_back(service->handleMessage("/ps", sent.back()));
  }
  for (auto& f : fanouts) waitFor(f);
  const bool all = eventually([&] { return c.got->size() == static_cast<size_t>(Burst); });
  const int64_t streams = c.n.pm->getNumStreams(RavoFilterPushCodec).first;
  ASSERT_TRUE(all) << c.got->size() << " of " << Burst << " pushed, on " << streams << " streams";
  for (int i = 0; i < Burst; ++i) EXPECT_EQ((*c.got)[i], (MessagePush{sent[i], "/ps"})) << i;
  EXPECT_EQ(streams, 1);
}

// ---- maintenance ----

TEST_F(FilterServiceTest, MaintenanceDropsPeersWithoutThePushProtocol) {
  startService(100, 1000, RateLimitSetting{100, minutes(1)}, {seconds(2), milliseconds(200)});
  EXPECT_EQ(sample(filterSubscriptions(), {}), 0);
  auto listening = client("listening");
  auto bare = node("bare");
  waitFor(bare.sw->start());
  ASSERT_TRUE(subscribe(listening, "/ps", {"c"}).isOk());
  ASSERT_EQ(request(bare, req("1", SUB, "/ps", {"c"}))->statusCode, 200u);
  EXPECT_EQ(service->peerRequestRateLimiter.size(), 2u);
  ASSERT_TRUE(eventually([&] { return service->subscriptions.peersSubscribed().size() == 1; }));
  EXPECT_TRUE(service->subscriptions.isSubscribed(listening.n.id()));
  EXPECT_EQ(service->peerRequestRateLimiter.size(), 1u);
  ASSERT_TRUE(eventually([&] { return sample(filterSubscriptions(), {}) == 1; }));
  // A disconnected subscriber the store still lists stays until its time-out.
  waitFor(listening.n.sw->stop());
  waitFor(sleepAsync(milliseconds(500)));
  EXPECT_TRUE(service->subscriptions.isSubscribed(listening.n.id()));
  mono.t += seconds(301);
  ASSERT_TRUE(eventually([&] { return service->subscriptions.peersSubscribed().empty(); }));
  waitFor(service->stop());
  EXPECT_EQ(service->runningTasks(), 0u);
}

// The loop's moments at which maintenance passes began, taken as each pass's
// record is written (on the loop's thread, inside the pass), and how often a
// timer of the loop had turned by then.
std::vector<Moment>& passStarts() {
  static std::vector<Moment> starts;
  return starts;
}
int& loopTicks() {
  static int ticks = 0;
  return ticks;
}
std::vector<int>& ticksAtPasses() {
  static std::vector<int> ticks;
  return ticks;
}
void stampPassStarts(LogLevel level, std::string_view line) {
  if (line.find("maintaining subscriptions") != std::string_view::npos) {
    passStarts().push_back(now());
    ticksAtPasses().push_back(loopTicks());
  }
  captureTextLine(level, line);
}

// Turns once every `period` on the loop, each turn's wait starting when the
// last turn ran: a loop held up by a loaded machine only makes it turn fewer.
Future<void, CancelOnly> tickEvery(Duration period) {
  while (true) {
    co_await sleepAsync(period);
    ++loopTicks();
  }
}

// The first pass runs at start and empties the gauge. Passes start at least
// one pause apart, each measured from the one before on the loop's clock, so
// a loaded machine can only put them further apart; and at most about two
// pauses apart on the loop's own turns: a timer of a quarter pause turns no
// more than nine times between two passes, since a load that holds the pass
// back holds the timer back too. After `stop` no pass runs.
TEST_F(FilterServiceTest, MaintenancePassesAreAPauseApartAndEndAtStop) {
  LogCapture capture;
  defaultQuillspireStreamOutputs[0].writer.store(&stampPassStarts);
  setLogLevel(LogLevel::DEBUG);
  passStarts().clear();
  ticksAtPasses().clear();
  loopTicks() = 0;
  setGauge(filterSubscriptions(), {}, 7);
  const Duration pause = milliseconds(200), quarter = milliseconds(50);
  constexpr int MostTicksBetweenPasses = 9;
  auto ticker = tickEvery(quarter);
  startService(100, 1000, std::nullopt, {seconds(2), pause});
  EXPECT_EQ(sample(filterSubscriptions(), {}), 0);
  EXPECT_EQ(passStarts().size(), 1u);
  ASSERT_TRUE(eventually([&] { return passStarts().size() >= 6; }, seconds(30)));
  waitFor(cancelAndWait(ticker));
  const std::vector<Moment> starts = passStarts();
  const std::vector<int> ticks = ticksAtPasses();
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], pause) << "pass " << i;
    EXPECT_LE(ticks[i] - ticks[i - 1], MostTicksBetweenPasses) << "pass " << i;
  }
  // No more passes than the loop's time between the first and the last allows.
  EXPECT_LE(static_cast<int64_t>(starts.size()) - 1,
            (starts.back() - starts.front()).nanos() / pause.nanos());
  waitFor(service->stop());
  EXPECT_EQ(service->runningTasks(), 0u);
  capture.clear();
  waitFor(sleepAsync(milliseconds(500)));
  EXPECT_TRUE(records(capture, "maintaining subscriptions").empty());
  // A stopped service pushes nothing.
  waitFor(service->handleMessage("/ps", filterMessage("late")));
  EXPECT_EQ(service->runningTasks(), 0u);
}

}  // namespace
}  // namespace ravo
