// The AutoNAT v1 client against a scripted answering peer over TCP on
// 127.0.0.1: every kind of answer and failure with its error kind and text,
// and what is left afterwards (no stream, no expectation, no dial-back
// connection); then a whole exchange with our own server.
#include "libp2p/protocols/connectivity/autonat/client.h"

#include <gtest/gtest.h>

#include "libp2p/connmanager.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/connectivity/autonat/server.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using namespace autonat;
using testing::ma;

// Reads the Dial, then writes `answer` framed (nothing when absent) and
// closes; the request it read is kept.
class ScriptedAnswer : public LPProtocol {
 public:
  Opt<Bytes> answer;
  std::vector<Bytes> requests;

  ScriptedAnswer() {
    setCodec(std::string(AutonatCodec));
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return serve(conn); });
  }
  Future<void, CancelOnly> serve(Rc<Connection> conn) {
    Rc<ScriptedAnswer> self(this);
    auto read = conn->readLp(AutonatMaxMessageSize);
    co_await awaitFinished(read);
    if (read.completed()) {
      requests.push_back(read.value());
      if (answer.isOk()) {
        auto w = conn->writeLp(answer.value());
        co_await awaitFinished(w);
      }
    }
    co_await conn->close();
  }
};

Bytes answerOf(AutonatDialResponse r) {
  return encode(r).buffer;
}

class AutonatClientTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    asker = testing::testSwitch(testing::SwitchOptions{"autonat client", true});
    peer = testing::testSwitch(testing::SwitchOptions{"autonat scripted", true});
    scripted = makeRc<ScriptedAnswer>();
    peer->mount(scripted);
    waitFor(asker->start());
    waitFor(peer->start());
    waitFor(asker->connect(peerId(), peer->peerInfo->addrs, false));
  }
  void TearDown() override {
    waitFor(asker->stop());
    waitFor(peer->stop());
    testing::SwitchTest::TearDown();
  }
  PeerId peerId() const { return peer->peerInfo->peerId; }

  // The outcome of one dialMe, as "ok <address>" or "<error kind>: <text>".
  std::string dialMe() {
    auto r = client->dialMe(asker, peerId());
    pollFor(baseOf(r));
    if (r.completed()) return "ok " + toString(r.value());
    return testing::outcome(r);
  }

  // Nothing of the call is left: a new expectation can be made, and the
  // asker holds only its own connection to the peer.
  void expectNothingLeft(const std::string& row) {
    auto again = asker->connManager->expectConnection(peerId(), Direction::In);
    EXPECT_FALSE(again.finished()) << row;
    waitFor(cancelAndWait(again));
    EXPECT_EQ(asker->connManager->connCount(peerId()), 1) << row;
  }

  Rc<Switch> asker, peer;
  Rc<ScriptedAnswer> scripted;
  Rc<AutonatClient> client = makeRc<AutonatClient>();
};

TEST_F(AutonatClientTest, AnswerTable) {
  const MultiAddress addr = ma("/ip4/127.0.0.1/tcp/4001");
  AutonatMsg dialType;
  struct Row {
    std::string name;
    Opt<Bytes> answer;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"Ok with address", some(answerOf({ResponseStatus::Ok, some(std::string("Ok")), some(addr)})),
       "ok /ip4/127.0.0.1/tcp/4001"},
      {"no status field, with address", some(hexToSeqByte("08011a0a1a080401020304060fa1")),
       "ok /ip4/1.2.3.4/tcp/4001"},
      {"Ok without address", some(answerOf({ResponseStatus::Ok, none(), none()})),
       "AutonatError: Unexpected response"},
      {"a Dial", some(encode(AutonatDial{}).buffer), "AutonatError: Unexpected response"},
      {"a DialResponse without its part", some(hexToSeqByte("0801")),
       "AutonatError: Unexpected response"},
      {"malformed", some(hexToSeqByte("0805")), "AutonatError: Unexpected response"},
      {"DialError with text",
       some(answerOf({ResponseStatus::DialError, some(std::string("All dial attempts failed")),
                      none()})),
       "AutonatUnreachableError: Peer could not dial us back: All dial attempts failed"},
      {"DialError without text", some(answerOf({ResponseStatus::DialError, none(), none()})),
       "AutonatUnreachableError: Peer could not dial us back: "},
      {"InternalError",
       some(answerOf({ResponseStatus::InternalError, some(std::string("Expected an IP address")),
                      none()})),
       "AutonatError: Bad status InternalError Expected an IP address"},
      {"DialRefused without text", some(answerOf({ResponseStatus::DialRefused, none(), none()})),
       "AutonatError: Bad status DialRefused "},
  };
  for (const auto& row : rows) {
    scripted->answer = row.answer;
    EXPECT_EQ(dialMe(), row.outcome) << row.name;
    expectNothingLeft(row.name);
  }

  // The Dial carried the asker's own id and announced addresses.
  ASSERT_FALSE(scripted->requests.empty());
  auto sent = decode(scripted->requests.back());
  ASSERT_TRUE(sent.isOk());
  const auto& info = sent.value().dial.value().peerInfo.value();
  EXPECT_EQ(info.id.value(), asker->peerInfo->peerId);
  EXPECT_EQ(info.addrs, asker->peerInfo->addrs);
}

TEST_F(AutonatClientTest, FailuresBeforeAnyAnswer) {
  scripted->answer = none();
  const std::string closed = dialMe();
  EXPECT_EQ(closed.rfind("AutonatError: read Dial response failed: ", 0), 0u) << closed;
  expectNothingLeft("closed without answer");

  scripted->answer = some(Bytes(AutonatMaxMessageSize + 1, 0x08));
  const std::string tooLong = dialMe();
  EXPECT_EQ(tooLong, "AutonatError: read Dial response failed: Message exceeds maximum length");
  expectNothingLeft("answer too long");

  auto pending = asker->connManager->expectConnection(peerId(), Direction::In);
  EXPECT_EQ(dialMe(), "AutonatError: Already expecting an incoming connection from that peer: " +
                          shortLog(peerId()));
  waitFor(cancelAndWait(pending));
  expectNothingLeft("pending expectation");

  auto stranger = client->dialMe(asker, testing::testPeerId("autonat stranger"));
  const std::string unknown = testing::outcome(stranger);
  EXPECT_EQ(unknown.rfind("AutonatError: Unexpected error when dialling: ", 0), 0u) << unknown;
}

// With our own server on the far side: the dial-back arrives through the
// expectation and is closed when the call ends.
TEST_F(AutonatClientTest, AgainstOurServer) {
  auto server = testing::testSwitch(testing::SwitchOptions{"autonat real server", true});
  server->mount(Autonat::create(server));
  waitFor(server->start());
  const PeerId serverId = server->peerInfo->peerId;
  waitFor(asker->connect(serverId, server->peerInfo->addrs, false));
  auto r = client->dialMe(asker, serverId);
  EXPECT_EQ(testing::outcome(r), "");
  if (r.completed()) {
    EXPECT_EQ(r.value(), asker->peerInfo->addrs.at(0));
  }
  EXPECT_TRUE(testing::eventually([&] { return asker->connManager->connCount(serverId) == 1; }));
  waitFor(server->stop());
}

}  // namespace
}  // namespace ravo
