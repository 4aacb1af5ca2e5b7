// The interop suite's js-libp2p light peer (a black box over npm packages)
// against our nodes on 127.0.0.N: it gets records from our
// peer-exchange service that @chainsafe/enr verifies, serves its metadata to
// our peer manager's check, which keeps it or drops it by its cluster, and
// asks our metadata service. Skipped when node or the packages are missing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "js_peer.h"
#include "ravo/common/base64.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

// The interop suite's JavaScript light peer (tests/interop/light_peer.mjs) as a
// child process driven by its JSON commands: its stdout lines are read while
// the test's loop runs, and closing its stdin ends it.
class JsLightPeer {
 public:
  JsLightPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = scriptPath();
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    peerId = next("ready")["peerId"].str;
  }
  ~JsLightPeer() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50'000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  static std::string scriptPath() { return testdataPath("../interop/light_peer.mjs"); }

  // Sends `fields` (the members of a JSON object, without braces) as the
  // command `cmd` and returns its answer, failing the test when it failed.
  Json command(const std::string& cmd, const std::string& fields = "") {
    const std::string id = std::to_string(++lastId_);
    std::string line = "{\"id\":" + id + ",\"cmd\":\"" + cmd + "\"";
    if (!fields.empty()) line += "," + fields;
    line += "}\n";
    EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    Json answer = take([&](const Json& j) { return j.has("id") && j["id"].integer() == lastId_; },
                       cmd + " answer");
    EXPECT_TRUE(answer["ok"].b) << cmd << ": " << answer["error"].str;
    return answer;
  }
  // The next line whose "event" is `event`, while the loop runs.
  Json next(const std::string& event) {
    return take([&](const Json& j) { return j["event"].str == event; }, event + " line");
  }
  std::string peerId;

 private:
  template <class Match>
  Json take(Match match, const std::string& what) {
    Json found;
    const bool got = eventually(
        [&] {
          char buf[4096];
          for (ssize_t n; (n = ::read(stdout_, buf, sizeof buf)) > 0;) pending_.append(buf, n);
          for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
            seen_.push_back(Json::parse(pending_.substr(0, eol)));
            pending_.erase(0, eol + 1);
          }
          for (auto it = seen_.begin(); it != seen_.end(); ++it) {
            EXPECT_NE((*it)["event"].str, "serveError") << (*it)["error"].str;
            if (match(*it)) {
              found = *it;
              seen_.erase(it);
              return true;
            }
          }
          return false;
        },
        seconds(20));
    EXPECT_TRUE(got) << "no " << what;
    return found;
  }
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int lastId_ = 0;
  std::string pending_;
  std::vector<Json> seen_;
};

// The types of each protocol's messages, as light_peer.mjs's commands name them.
std::string types(const std::string& proto, const std::string& type) {
  const std::string path = jsPeerDir() + "/" + proto;
  return "\"proto\":" + jsonText(path) + ",\"requestType\":\"" + type + "\",\"responseType\":\"" +
         type + "\"";
}
const std::string PxTypes = types("peer_exchange.proto", "ravo.PeerExchangeRpc");
const std::string MetadataTypes = types("metadata.proto", "ravo.RavoMetadata");

// A metadata record in protobufjs's object form, each shard in both fields.
std::string metadataObject(int cluster, const std::string& shards) {
  return "{\"clusterId\":" + std::to_string(cluster) + ",\"shardsPlain\":[" + shards +
         "],\"shards\":[" + shards + "]}";
}

class JsLightClient : public NodeTest {
 protected:
  void SetUp() override {
    struct stat st;
    if (!jsPeerAvailable({"@chainsafe/enr"}) ||
        stat((testdataPath("../interop/node_modules/protobufjs")).c_str(), &st) != 0 ||
        stat((testdataPath("../interop/node_modules/libp2p")).c_str(), &st) != 0)
      GTEST_SKIP() << "node or the interop packages missing";
  }
  static std::string fullAddress(TestNode& t) {
    return toString(t->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" + toString(peerId(*t.node));
  }
};

TEST_F(JsLightClient, GetsRecordsItVerifies) {
  auto& s = makeNode("px service", "127.0.0.2");
  std::set<std::string> cached;
  for (uint8_t seed = 1; seed <= 5; ++seed) {
    auto record = testRecord(seed, 1);
    cached.insert(base64::encode(record.raw));
    auto peer =
        RemotePeerInfo::init(testPeerId("found " + std::to_string(seed)), {}, std::move(record));
    s->peerManager->addPeer(*peer, PeerOrigin::Discv5);
  }
  waitFor(mountPeerExchange(s.node, ok(uint16_t{1}), {}));
  waitFor(start(s.node));
  auto* px = dynamic_cast<RavoPeerExchange*>(s->ravoPeerExchange.get());
  ASSERT_TRUE(eventually([&] { return px->enrCache.size() == 5; }));

  JsLightPeer js;
  const std::string addr = jsonText(fullAddress(s));
  js.command("dial", "\"addr\":" + addr);
  auto asked = js.command("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                                         std::string(RavoPeerExchangeCodec) + "\"," + PxTypes +
                                         ",\"request\":{\"request\":{\"numPeers\":\"10\"},"
                                         "\"response\":{}},\"responses\":1");
  const Json& answer = asked["responses"][0]["response"];
  EXPECT_EQ(answer["statusCode"].integer(), 200);
  std::set<std::string> got;
  std::string records;
  for (const auto& info : answer["peerInfos"]) {
    got.insert(info["enr"].str);
    records += (records.empty() ? "" : ",") + jsonText(info["enr"].str);
  }
  EXPECT_EQ(got, cached);
  ASSERT_EQ(answer["peerInfos"].size(), 5u);
  // Each decodes, its signature verified, as the record of its own key.
  auto decoded = js.command("enr", "\"records\":[" + records + "]");
  std::set<std::string> keys;
  for (const auto& r : decoded["records"]) {
    keys.insert(r["peerId"].str);
    EXPECT_EQ(r["seq"].str, "1");
  }
  EXPECT_EQ(keys.size(), 5u);
}

TEST_F(JsLightClient, MetadataBothWays) {
  auto& n = makeNode("node", "127.0.0.3");
  ASSERT_TRUE(mountMetadata(*n.node, 1).isOk());
  // Our shards are the relay's subscriptions.
  ASSERT_TRUE(waitFor(mountRelay(n.node, {}, 1024)).isOk());
  for (const char* topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/5"}) {
    ASSERT_TRUE(
        subscribe(*n.node, {SubscriptionKind::PubsubSub, topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
  }
  waitFor(start(n.node));

  // Of our cluster: checked, kept, and told our cluster.
  const std::string addr = jsonText(fullAddress(n));
  const std::string metadata =
      "\"protocol\":\"" + std::string(RavoMetadataCodec) + "\"," + MetadataTypes;
  {
    LogCapture capture;
    JsLightPeer js;
    js.command("serve", metadata + ",\"responses\":[" + metadataObject(1, "0,5") + "]");
    js.command("dial", "\"addr\":" + addr);
    auto ours = js.command("request", "\"addr\":" + addr + "," + metadata +
                                          ",\"request\":" + metadataObject(1, "0,5") +
                                          ",\"responses\":1")["responses"][0];
    EXPECT_EQ(ours["clusterId"].integer(), 1);
    std::vector<long long> shards;
    for (const auto& v : ours["shards"]) shards.push_back(v.integer());
    EXPECT_EQ(shards, (std::vector<long long>{0, 5}));
    const PeerId id = PeerId::init(std::string_view(js.peerId)).value();
    // The node asked it, telling our cluster.
    auto served = js.next("request");
    EXPECT_EQ(served["protocol"].str, RavoMetadataCodec);
    EXPECT_EQ(served["requests"][0]["clusterId"].integer(), 1);
    waitFor(sleepAsync(milliseconds(300)));
    EXPECT_TRUE(n->sw->isConnected(id));
    EXPECT_TRUE(logRecords(capture, "disconnecting from peer").empty());
  }
  // Of another cluster: dropped, with the reason.
  {
    LogCapture capture;
    JsLightPeer js;
    js.command("serve", metadata + ",\"responses\":[" + metadataObject(2, "") + "]");
    js.command("dial", "\"addr\":" + addr);
    const PeerId id = PeerId::init(std::string_view(js.peerId)).value();
    ASSERT_TRUE(eventually([&] { return !n->sw->isConnected(id); }));
    auto dropped = logRecords(capture, "disconnecting from peer");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_THAT(dropped[0], HasSubstr("different clusterId reported: 1 vs 2"));
  }
}

}  // namespace
}  // namespace ravo::testing
