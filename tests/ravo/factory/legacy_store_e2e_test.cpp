// The legacy store between two nodes of the application, the server's archive
// on SQLite and in memory (the PostgreSQL row runs beside the PostgreSQL
// driver's tests), and the store v1 route asked with curl: the parameter table
// on a node answering itself, the "+" forms of a cursor's digest, the JSON
// members read by jq, and the peer failures.
#include "ravo/factory/legacy_store_e2e_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dravent/port_support.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo::testing {
namespace {

class LegacyStoreTwoNodesTest : public LegacyStoreE2eTest {
 protected:
  TempDir dir;
};

TEST_F(LegacyStoreTwoNodesTest, OnSqliteEachMessageComesOnceInOrder) {
  pagesEachMessageOnce("sqlite://" + dir.file("legacy.sqlite3"), "127.0.0.80", "127.0.0.81");
}

TEST_F(LegacyStoreTwoNodesTest, InMemoryEachMessageComesOnceInOrder) {
  pagesEachMessageOnce("mysql://u:p@localhost:3306/ravo", "127.0.0.82", "127.0.0.83");
}

class LegacyStoreCurlTest : public LegacyStoreE2eTest {
 protected:
  TempDir dir;

  // A message whose digest holds a "+" in base64, so that its cursor tells
  // the digest's forms apart.
  static RavoMessage withPlusInDigest(node::Timestamp at) {
    RavoMessage m;
    m.contentTopic = "/app/1/chat/proto";
    m.timestamp = at;
    for (uint8_t i = 0;; ++i) {
      m.payload = {0xee, i};
      if (base64::encode(legacy_archive::computeDigest(m)).find('+') != std::string::npos) return m;
    }
  }
};

TEST_F(LegacyStoreCurlTest, TheRouteOnANodeAnsweringItself) {
  auto a = server("127.0.0.84", "sqlite://" + dir.file("self.sqlite3"));
  ASSERT_TRUE(a);
  const auto now = getNowInNanosecondTime();
  const RavoMessage first = withPlusInDigest(now);
  RavoMessage second;
  second.contentTopic = "/app/1/chat/proto";
  second.payload = {2};
  second.meta = {7};
  second.timestamp = now + 1;
  RavoMessage third = second;
  third.payload = {3};
  third.meta.clear();
  third.timestamp = now + 2;
  for (const auto& m : {first, second, third}) waitFor(a->node->ravoLegacyArchive->handleMessage(Topic, m));
  const std::string url = restOf(a, "127.0.0.84");

  auto r = ask(url, {"pageSize=2", "ascending=true"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(jq("keys_unsorted", r.body), R"(["messages","cursor"])");
  EXPECT_EQ(jq("[.messages[]|keys_unsorted]", r.body),
            R"([["payload","contentTopic","version","timestamp","ephemeral"],)"
            R"(["payload","contentTopic","version","timestamp","ephemeral","meta"]])");
  EXPECT_EQ(jq(".cursor|keys_unsorted", r.body), R"(["pubsubTopic","senderTime","storeTime","digest"])");
  EXPECT_EQ(jq(".cursor.digest|keys_unsorted", r.body), R"(["data"])");
  EXPECT_EQ(jq(".cursor.digest.data", r.body), base64::encode(legacy_archive::computeDigest(second)));

  // Names in any case; three of the four cursor parts are no cursor.
  r = ask(url, {"PAGESIZE=1", "ascending=true"});
  EXPECT_EQ(jq("[.messages[].payload]", r.body), payloadsJson({first}));
  const auto cursor = cursorFields(r.body);
  ASSERT_EQ(cursor.size(), 4u) << r.body;
  const std::string &senderTime = cursor[1], &storeTime = cursor[2], &data = cursor[3];
  ASSERT_EQ(data, base64::encode(legacy_archive::computeDigest(first)));
  r = ask(url, {"pageSize=1", "ascending=true", "pubsubTopic=" + Topic, "senderTime=" + senderTime,
                "storeTime=" + storeTime});
  EXPECT_EQ(jq("[.messages[].payload]", r.body), payloadsJson({first}));

  // The cursor's digest, its "+" sent encoded twice, once, raw or as a blank,
  // pages on to the same message.
  for (std::string plus : {"%252B", "%2B", "+", "%20"}) {
    SCOPED_TRACE(plus);
    std::string digest;
    for (char c : data)
      digest += c == '+' ? plus : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    r = curl(url + "?pageSize=1&ascending=true&pubsubTopic=" + Topic + "&senderTime=" + senderTime +
             "&storeTime=" + storeTime + "&digest=" + digest);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jq("[.messages[].payload]", r.body), payloadsJson({second}));
  }

  // Bad parameters, each refused with its text in the order of the steps,
  // and the node serves the next request.
  struct Row {
    std::string query;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"digest=%%", 400, "Incorrect base64 string"},
      {"pageSize=10&pageSize=20", 400, "Problem parsing page size [invalid integer: 10,20]"},
      {"storeTime=x&digest=%%", 400, "Problem parsing time [invalid integer: x]"},
      {"digest=%%&startTime=y", 400, "Incorrect base64 string"},
      {"startTime=y&pageSize=10&pageSize=20", 400,
       "Problem parsing page size [invalid integer: 10,20]"},
      {"endTime=1x", 400, "Problem parsing time [invalid integer: 1x]"},
      {"peerAddr=", 412, "No suitable service peer & no discovery method"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    r = curl(url + "?" + row.query);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
  }
  r = ask(url, {"ascending=true"});
  EXPECT_EQ(jq("[.messages[].payload]", r.body), payloadsJson({first, second, third}));
}

TEST_F(LegacyStoreCurlTest, PeerFailures) {
  auto a = server("127.0.0.85", "sqlite://" + dir.file("peer.sqlite3"));
  auto b = asker("127.0.0.86");
  ASSERT_TRUE(a && b);
  const std::string url = restOf(b, "127.0.0.86");
  // Nothing in the slot and no discovery.
  auto r = ask(url, {});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "No suitable service peer & no discovery method");

  // A listener that never says a word.
  const int silent = listeningSocket("127.0.0.87", 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  r = ask(url, {"peerAddr=/ip4/127.0.0.87/tcp/" + std::to_string(ntohs(sa.sin_port)) + "/p2p/" +
                toString(peerIdOf("silent"))});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "No history response received (timeout)");
  ::close(silent);

  // A node built without the legacy store client.
  AppEnv e = env();
  auto sized = e.node.sizedFactories;
  e.node.sizedFactories = [sized](ProtocolFactories& f, int64_t maxMessageSize) {
    sized(f, maxMessageSize);
    f.legacyStoreClient = nullptr;
  };
  auto c = asker("127.0.0.88", std::move(e));
  ASSERT_TRUE(c);
  r = ask(restOf(c, "127.0.0.88"), {"peerAddr=" + addressOf(*a->node)});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error occurred in queryFut.read() [ravo legacy store client is nil]");
}

}  // namespace
}  // namespace ravo::testing
