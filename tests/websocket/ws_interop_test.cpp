// Our WebSocket library against `ws`, an independent implementation run as a
// black box (tests/interop/websocket/ws_peer.mjs), with our server and our
// client in turn: echo of each size, fragments with pings between, pings both
// ways, closes from each side, invalid UTF-8, and permessage-deflate under
// each of its parameters. Skipped where node or the packages are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "json_lite.h"
#include "test_support.h"
#include "websocket/deflate.h"
#include "websocket/handshake.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::Json;

// Our sessions' frame size: a compressed frame may not be longer, ws sends each
// message as one frame, and 4 MiB compressed with a small window stay above
// 1 MiB.
constexpr int64_t kFrameSize = 8 << 20;

std::string wsPeerDir() { return testing::testdataPath("../interop/websocket"); }

std::vector<uint8_t> pattern(size_t n, size_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + seed) % 251);
  return b;
}

// A text payload of `n` bytes that stays valid UTF-8.
std::string textOf(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The ws_peer child: commands in, events out, read while our loop runs.
class WsPeer {
 public:
  WsPeer() : child_(wsPeerDir() + "/ws_peer.mjs") {}
  void command(const std::string& json) { child_.writeLine(json); }
  // The next event; Null when none came within the limit.
  Json next(Duration limit = seconds(60)) {
    std::string line;
    bool got = testing::eventually(
        [&] {
          child_.readAvailable(pending_);
          auto nl = pending_.find('\n');
          if (nl == std::string::npos) return false;
          line = pending_.substr(0, nl);
          pending_.erase(0, nl + 1);
          return true;
        },
        limit);
    EXPECT_TRUE(got) << "no event from ws_peer";
    return got ? Json::parse(line) : Json{};
  }
  // The next event of `kind`, skipping the others; an error event fails the
  // test and comes back instead.
  Json nextOf(const std::string& kind) {
    for (;;) {
      Json e = next();
      if (e["event"].str == "error") ADD_FAILURE() << "ws_peer: " << e["message"].str;
      if (e.kind == Json::Null || e["event"].str == kind || e["event"].str == "error") return e;
    }
  }

 private:
  testing::NodeChild child_;
  std::string pending_;
};

struct Seen {
  int pongs = 0;
  std::vector<uint8_t> lastPong;
  int closeCode = -1;
  std::string closeReason;
};

class WsInteropTest : public testing::StreamTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::jsPackagesAvailable(wsPeerDir(), {"ws"}), "node or ws missing");
    peer_.emplace();
  }
  void TearDown() override {
    if (ours) waitFor(ours->close());
    if (server_) waitFor(server_->closeWait());
    peer_.reset();
    testing::StreamTest::TearDown();
  }
  WsPeer& peer() { return *peer_; }

  // A session of ours, the server when `weServe`, with ws on the other end
  // under `deflate` (ws's options, or "false"); the ws connection's id.
  int open(bool weServe, const std::string& deflate = "false",
           std::vector<ExtFactory> factories = {}) {
    if (ours) waitFor(ours->close());
    ours = nullptr;
    seen = {};
    if (weServe) {
      if (!server_) server_ = createWsHttpServer(initTAddress("127.0.0.1", 0), {});
      auto ws = makeRc<WSServer>();
      ws->protocols = {""};
      ws->frameSize = kFrameSize;
      ws->factories = std::move(factories);
      auto accepted = server_->accept();
      peer().command(R"({"cmd":"connect","url":"ws://127.0.0.1:)" +
                     std::to_string(server_->localAddress().port) + R"(/","deflate":)" + deflate +
                     "}");
      ours = waitFor(handleRequest(ws, waitFor(accepted)));
    } else {
      peer().command(R"({"cmd":"listen","deflate":)" + deflate + "}");
      Json listening = peer().nextOf("listening");
      WsClientOptions o;
      o.rng = rng;
      o.frameSize = kFrameSize;
      o.factories = std::move(factories);
      ours = waitFor(connect(initTAddress("127.0.0.1", uint16_t(listening["port"].integer())), o));
    }
    ours->onPong = [this](const std::vector<uint8_t>& p) {
      ++seen.pongs;
      seen.lastPong = p;
    };
    ours->onClose = [this](StatusCode c, const std::string& r) {
      seen.closeCode = c.value;
      seen.closeReason = r;
      return std::pair<StatusCode, std::string>{c, r};
    };
    Json opened = peer().nextOf("open");
    extensions = opened["extensions"].str;
    return static_cast<int>(opened["id"].integer());
  }

  // Sends and reads back the echo, with its type.
  void expectEcho(const std::vector<uint8_t>& data, bool binary) {
    if (binary)
      waitFor(ours->send(data, Opcode::Binary));
    else
      waitFor(ours->send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    auto back = waitFor(ours->recvMsg(64 << 20));
    EXPECT_EQ(ours->binary, binary);
    EXPECT_TRUE(back == data) << data.size() << " bytes, " << back.size() << " came back";
  }

  WSSessionRef ours;
  Seen seen;
  std::string extensions;
  Rc<testing::ws::CountingRandom> rng = makeRc<testing::ws::CountingRandom>();

 private:
  std::optional<WsPeer> peer_;
  Rc<WsHttpServer> server_;
};

const bool kRoles[] = {true, false};

std::string roleName(bool weServe) { return weServe ? "our server" : "our client"; }

TEST_F(WsInteropTest, EchoOfEachSizeBothTypes) {
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20};
  for (bool weServe : kRoles) {
    SCOPED_TRACE(roleName(weServe));
    open(weServe);
    for (size_t n : sizes) {
      SCOPED_TRACE(n);
      expectEcho(pattern(n, n), true);
      auto t = textOf(n);
      expectEcho(std::vector<uint8_t>(t.begin(), t.end()), false);
    }
  }
}

TEST_F(WsInteropTest, FragmentsWithPingsBetweenAndPingsBothWays) {
  for (bool weServe : kRoles) {
    SCOPED_TRACE(roleName(weServe));
    int id = open(weServe);
    // ws's fragments, each followed by a ping but the last.
    peer().command(R"({"cmd":"fragments","id":)" + std::to_string(id) +
                   R"(,"parts":[3,70000,1],"binary":true})");
    auto whole = waitFor(ours->recvMsg(1 << 20));
    std::vector<uint8_t> expected;
    for (auto [n, seed] : {std::pair<size_t, size_t>{3, 0}, {70000, 1}, {1, 2}}) {
      auto part = pattern(n, seed);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(whole == expected) << whole.size();
    EXPECT_EQ(peer().nextOf("pong")["hex"].str, "00");
    EXPECT_EQ(peer().nextOf("pong")["hex"].str, "01");

    // Our ping: ws answers before it echoes what follows.
    waitFor(ours->send(std::vector<uint8_t>{0xab, 0xcd}, Opcode::Ping));
    expectEcho({1, 2, 3}, true);
    EXPECT_EQ(seen.pongs, 1);
    EXPECT_EQ(seen.lastPong, (std::vector<uint8_t>{0xab, 0xcd}));

    // ws's ping, answered while a receive runs.
    auto reading = ours->recvMsg(100);
    peer().command(R"({"cmd":"ping","id":)" + std::to_string(id) + R"(,"hex":"beef"})");
    EXPECT_EQ(peer().nextOf("pong")["hex"].str, "beef");
    peer().command(R"({"cmd":"fragments","id":)" + std::to_string(id) +
                   R"(,"parts":[4],"binary":false})");
    EXPECT_EQ(waitFor(reading).size(), 4u);
  }
}

TEST_F(WsInteropTest, ClosesFromEachSideCarryTheirStatusAndReason) {
  for (bool weServe : kRoles)
    for (int code : {1000, 1001, 4000}) {
      SCOPED_TRACE(roleName(weServe) + " " + std::to_string(code));
      int id = open(weServe);
      waitFor(ours->close(code, "bye " + std::to_string(code)));
      Json closed = peer().nextOf("close");
      EXPECT_EQ(closed["code"].integer(), code);
      EXPECT_EQ(closed["reason"].str, "bye " + std::to_string(code));
      EXPECT_EQ(ours->readyState, ReadyState::Closed);

      id = open(weServe);
      auto reading = ours->recvMsg(100);
      peer().command(R"({"cmd":"close","id":)" + std::to_string(id) + R"(,"code":)" +
                     std::to_string(code) + R"(,"reason":"from ws"})");
      EXPECT_EQ(testing::failureOf(reading), "WebSocket is closed!");
      EXPECT_EQ(seen.closeCode, code);
      EXPECT_EQ(seen.closeReason, "from ws");
      EXPECT_EQ(peer().nextOf("close")["code"].integer(), code) << "our answer";
    }
}

TEST_F(WsInteropTest, InvalidUtf8TextFromWsEndsOurSession) {
  for (bool weServe : kRoles)
    for (const char* hex : {"eda080", "c080", "f4908080", "61e2"}) {
      SCOPED_TRACE(roleName(weServe) + " " + hex);
      int id = open(weServe);
      peer().command(R"({"cmd":"rawtext","id":)" + std::to_string(id) + R"(,"hex":")" + hex +
                     R"("})");
      auto reading = ours->recvMsg(100);
      EXPECT_EQ(testing::failureOf(reading), "Invalid UTF8 sequence detected");
      EXPECT_EQ(ours->readyState, ReadyState::Closed);
      EXPECT_EQ(peer().nextOf("close")["code"].integer(), 1006) << "no Close frame from us";
    }
}

// ws's perMessageDeflate options in both roles, our side with the same
// threshold: messages around the threshold and up to 4 MiB, and a fragmented
// compressed message from ws with pings between, arrive intact both ways.
TEST_F(WsInteropTest, PermessageDeflateUnderEachParameter) {
  struct Params {
    bool serverNoContext, clientNoContext;
    int serverBits;
    int clientBits;  // 0: ws's default
    int threshold;
  };
  std::vector<Params> all;
  int turn = 0;
  for (bool snc : {false, true})
    for (bool cnc : {false, true})
      for (int sb = 8; sb <= 15; ++sb) {
        const int clientBits[] = {0, 8, 15};
        all.push_back({snc, cnc, sb, clientBits[turn % 3], turn % 2 ? 1023 : 1024});
        ++turn;
      }
  for (bool weServe : kRoles)
    for (const auto& p : all) {
      std::string deflate = std::string(R"({"serverNoContextTakeover":)") +
                            (p.serverNoContext ? "true" : "false") +
                            R"(,"clientNoContextTakeover":)" + (p.clientNoContext ? "true" : "false") +
                            R"(,"serverMaxWindowBits":)" + std::to_string(p.serverBits) +
                            (p.clientBits ? R"(,"clientMaxWindowBits":)" + std::to_string(p.clientBits)
                                          : std::string()) +
                            R"(,"threshold":)" + std::to_string(p.threshold) + "}";
      SCOPED_TRACE(roleName(weServe) + " " + deflate);
      int id = open(weServe, deflate, {deflateFactory(p.threshold)});
      // Our server declines a window of 8 bits for its own compressor.
      const bool declined = weServe && p.serverBits == 8;
      EXPECT_EQ(extensions.find("permessage-deflate") != std::string::npos, !declined)
          << extensions;
      for (size_t n : {size_t(1), size_t(1022), size_t(1023), size_t(1024), size_t(1025),
                       size_t(70000)}) {
        expectEcho(pattern(n, n), true);
        auto t = textOf(n);
        expectEcho(std::vector<uint8_t>(t.begin(), t.end()), false);
      }
      if (p.serverBits == 8 || p.serverBits == 15) expectEcho(pattern(4 << 20, 7), true);
      peer().command(R"({"cmd":"fragments","id":)" + std::to_string(id) +
                     R"(,"parts":[2000,70000,1],"binary":true})");
      EXPECT_EQ(waitFor(ours->recvMsg(1 << 20)).size(), 72001u);
    }
}

}  // namespace
}  // namespace ravo
