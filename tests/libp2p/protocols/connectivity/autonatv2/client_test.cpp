// The AutoNAT v2 client: what it makes of every kind of answer from a
// scripted server over TCP on 127.0.0.1 (the filler it pays, the errors and
// their texts, the nonce gone after every call), the check of a claimed
// dial-back, the conversion of a final answer, its dial-back handler, and
// whole requests to our own server, with and without the filler.
#include "libp2p/protocols/connectivity/autonatv2/client.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/connmanager.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/connectivity/autonatv2/server.h"
#include "libp2p/protocols/connectivity/autonatv2/utils.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using namespace autonatv2;
using autonatv2::MsgType;
using testing::ma;

// Gives the message bytes alone. The length prefix comes from writeLp when the scripted server
// sends them, so a row can just as well hold raw bytes that do not decode.
Bytes frameOf(const AutonatV2Msg& m) {
  return encode(m).buffer;
}

// Reads the request, writes `before`, then (when `fillerBytes` is set) reads
// data frames until they add up to it, writes `after` and closes.
class ScriptedServer : public LPProtocol {
 public:
  std::vector<Bytes> before, after;
  // Without a value the server skips the reading; with some(0) the loop condition is false at once
  // and no frame is read either.
  Opt<uint64_t> fillerBytes;
  std::vector<DialRequest> requests;
  // These are sizes of whole encoded messages, not of the data inside: 1,024 bytes of data are
  // recorded as 1,030.
  std::vector<size_t> fillerFrames;  // the size of each data message

  ScriptedServer() {
    setCodec(std::string(AutonatV2DialRequestCodec));
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return serve(conn); });
  }
  Future<void, CancelOnly> serve(Rc<Connection> conn) {
    // The handler captures only a raw `this`, so the coroutine holds a reference of its own while
    // it is suspended.
    Rc<ScriptedServer> self(this);
    // A client that refuses an answer may drop the stream while the script is still reading or
    // writing. Such an error ends the script quietly, and the close below still runs.
    try {
      auto req = decodeAutonatV2Msg(co_await conn->readLp(AutonatV2MsgLpSize));
      // Anything else is left out of `requests`, but the script goes on regardless, so its answers
      // do not depend on what was asked.
      if (req.isOk() && req.value().msgType() == MsgType::DialRequest)
        requests.push_back(std::get<DialRequest>(req.value().payload));
      for (const auto& f : before) co_await conn->writeLp(f);
      if (fillerBytes.isOk()) {
        uint64_t got = 0;
        // Only the data of decodable DialDataResponse messages counts, while the frame size is
        // recorded before decoding. For 1,025 bytes the first frame brings `got` to 1,024, so a
        // second is read and the loop ends at 2,048.
        while (got < fillerBytes.value()) {
          auto frame = co_await conn->readLp(DialDataLpSize);
          fillerFrames.push_back(frame.size());
          auto m = decodeAutonatV2Msg(frame);
          if (m.isOk() && m.value().msgType() == MsgType::DialDataResponse)
            got += std::get<DialDataResponse>(m.value().payload).data.size();
        }
      }
      for (const auto& f : after) co_await conn->writeLp(f);
    } catch (const CatchableError&) {
    }
    co_await conn->close();
  }
};

std::string resultText(const AutonatV2Response& r) {
  return toString(r.reachability) + " " + (r.addrs.isOk() ? toString(r.addrs.value()) : "none");
}

class AutonatV2ClientTest : public testing::SwitchTest {
 protected:
  // The scripted protocol is mounted before the peer starts, and the two switches are connected
  // here, so a request in a test needs only a stream to the peer and no addresses for it.
  void SetUp() override {
    asker = testing::testSwitch(testing::SwitchOptions{"autonatv2 asker", true, {"yamux"}, 2});
    peer = testing::testSwitch(testing::SwitchOptions{"autonatv2 scripted", true, {"yamux"}, 2});
    client = AutonatV2Client::create(testing::testRng("autonatv2 nonces"));
    client->setup(asker);
    asker->mount(client);
    scripted = makeRc<ScriptedServer>();
    peer->mount(scripted);
    waitFor(asker->start());
    waitFor(peer->start());
    waitFor(asker->connect(peer->peerInfo->peerId, peer->peerInfo->addrs, false));
  }
  void TearDown() override {
    waitFor(asker->stop());
    waitFor(peer->stop());
    testing::SwitchTest::TearDown();
  }

  // "<reachability> <address or none>", or "<error kind>: <text>".
  std::string ask(std::vector<MultiAddress> addrs) {
    auto r = client->sendDialRequest(peer->peerInfo->peerId, std::move(addrs));
    // Drives the call to its end whether it succeeds or fails, so that the nonce check below
    // covers both before the result is turned into text.
    pollFor(baseOf(r));
    EXPECT_TRUE(client->expectedNonces.empty()) << "a nonce outlived its call";
    if (r.completed()) return resultText(r.value());
    return testing::outcome(r);
  }

  Rc<Switch> asker, peer;
  Rc<AutonatV2Client> client;
  Rc<ScriptedServer> scripted;
  // Nothing in this fixture dials it: the scripted server only writes its prepared answers, so a
  // result never depends on this address being reachable.
  const MultiAddress tested = ma("/ip4/11.0.0.5/tcp/4001");
};

TEST_F(AutonatV2ClientTest, AnswerTable) {
  auto resp = [](ResponseStatus s, Opt<AddrIdx> i, Opt<DialStatus> d) {
    return frameOf(AutonatV2Msg{DialResponse{s, i, d}});
  };
  using RS = ResponseStatus;
  using DS = DialStatus;
  const std::string t = toString(tested);
  // No dial-back arrives in any row, so a claim of Reachable with an index fails the check against
  // the recorded nonce. The other outcomes do not go through that check: index 5 in a list of one
  // address gives NotReachable with no address, not an error. An Ok without an index is also
  // accepted, as Reachable with none.
  const struct {
    std::string name;
    std::vector<Bytes> before;
    std::vector<Bytes> after;
    std::string expected;
  } rows[] = {
      {"claims a dial-back that never came", {resp(RS::Ok, some(0u), some(DS::Ok))}, {},
       "AutonatV2Error: Invalid addrIdx 0 in DialResponse"},
      {"dial-back failed", {resp(RS::Ok, some(0u), some(DS::EDialBackError))}, {},
       "NotReachable " + t},
      {"dial failed", {resp(RS::Ok, some(0u), some(DS::EDialError))}, {}, "NotReachable " + t},
      {"Ok without an index", {resp(RS::Ok, none(), some(DS::Ok))}, {}, "Reachable none"},
      {"Ok without a dial status", {resp(RS::Ok, some(0u), none())}, {}, "Unknown " + t},
      {"rejected", {resp(RS::ERequestRejected, none(), none())}, {}, "Unknown none"},
      {"refused", {resp(RS::EDialRefused, none(), some(DS::EDialError))}, {}, "Unknown none"},
      {"an index past the list", {resp(RS::Ok, some(5u), some(DS::EDialError))}, {},
       "NotReachable none"},
      {"a DialRequest back", {frameOf(AutonatV2Msg{DialRequest{{tested}, 1}})}, {},
       "AutonatV2Error: Expecting DialResponse or DialDataRequest, but got DialRequest"},
      {"undecodable", {Bytes{0x0a, 0x05}}, {}, "AutonatV2Error: Unable to decode AutonatV2Msg"},
      {"closed unanswered", {}, {}, "Unknown none"},
      {"a second data request", {frameOf(AutonatV2Msg{DialDataRequest{0, 0}})},
       {frameOf(AutonatV2Msg{DialDataRequest{0, 0}})},
       "AutonatV2Error: Expecting DialResponse, but got DialDataRequest"},
      {"an answer over the limit", {Bytes(AutonatV2MsgLpSize + 1, 0)}, {},
       "MaxSizeError: Message exceeds maximum length"},
  };
  testing::LogCapture capture;
  for (const auto& row : rows) {
    scripted->before = row.before;
    scripted->after = row.after;
    // A second part goes with a data request for 0 bytes, so the server must not wait for a frame
    // before it sends that part.
    scripted->fillerBytes = row.after.empty() ? Opt<uint64_t>() : some(uint64_t{0});
    EXPECT_EQ(ask({tested}), row.expected) << row.name;
  }
  // Looked for once over the whole table: at least one of the rows must have logged it.
  EXPECT_TRUE(testing::logged(capture, "Stream reset by server"));
  // Every stream of the calls is gone; only identify's may still be closing.
  EXPECT_TRUE(testing::eventually([&] {
    auto m = asker->connManager->selectMuxer(peer->peerInfo->peerId);
    return m && m->getStreams().empty();
  }));
}

TEST_F(AutonatV2ClientTest, FillerTable) {
  // The client pays in frames of 1,024 data bytes, rounded up: 1,025 takes two frames and 102,400
  // takes exactly 100. One byte more is refused before a frame is sent. Paid rows end in a refusal
  // from the server, hence "Unknown none".
  const struct {
    uint64_t numBytes;
    size_t frames;
    std::string expected;
  } rows[] = {
      {0, 0, "Unknown none"},
      {1, 1, "Unknown none"},
      {1024, 1, "Unknown none"},
      {1025, 2, "Unknown none"},
      {102400, 100, "Unknown none"},
      {102401, 0, "AutonatV2Error: Rejecting DialDataRequest: numBytes is greater than the maximum"},
  };
  for (const auto& row : rows) {
    // Frames left from the row before would otherwise satisfy the wait below and spoil the
    // comparison.
    scripted->fillerFrames.clear();
    scripted->before = {frameOf(AutonatV2Msg{DialDataRequest{0, row.numBytes}})};
    scripted->fillerBytes = some(row.numBytes);
    scripted->after = {frameOf(AutonatV2Msg{DialResponse{ResponseStatus::EDialRefused, none(), none()}})};
    EXPECT_EQ(ask({tested}), row.expected) << row.numBytes;
    ASSERT_TRUE(testing::eventually([&] { return scripted->fillerFrames.size() >= row.frames; }));
    // Parentheses matter here: they make `frames` copies of 1030, where braces would make a list
    // of two numbers. The last frame is full as well, so a request for a single byte is still paid
    // with 1,030.
    EXPECT_EQ(scripted->fillerFrames, std::vector<size_t>(row.frames, 1030)) << row.numBytes;
  }
}

TEST_F(AutonatV2ClientTest, RequestCarriesDialableAddressesAndAFreshNonce) {
  scripted->before = {frameOf(AutonatV2Msg{DialResponse{ResponseStatus::EDialRefused, none(), none()}})};
  EXPECT_EQ(ask({ma("/ip4/0.0.0.0/tcp/4001"), tested, ma("/ip6/::/tcp/4001")}), "Unknown none");
  EXPECT_EQ(ask({tested}), "Unknown none");
  // Stops the test here if a request is missing, since the lines below index into the list.
  ASSERT_EQ(scripted->requests.size(), 2u);
  EXPECT_EQ(scripted->requests[0].addrs, std::vector<MultiAddress>{tested});
  EXPECT_NE(scripted->requests[0].nonce, scripted->requests[1].nonce);
}

TEST_F(AutonatV2ClientTest, WithoutAConnectionTheDialFails) {
  // No connection to this peer exists and the call is given none of its addresses, only the
  // candidates to be tested, so it cannot open a stream.
  auto r = client->sendDialRequest(testing::testPeerId("autonatv2 stranger"), {tested});
  EXPECT_EQ(errorName(pollFor(r).error()), std::string("DialFailedError"));
  EXPECT_TRUE(client->expectedNonces.empty());
}

TEST_F(AutonatV2ClientTest, CancelledCallLeavesNothing) {
  // The server reads the request and then waits for filler that never comes.
  scripted->fillerBytes = some(uint64_t{1});
  auto r = client->sendDialRequest(peer->peerInfo->peerId, {tested});
  // Once the request has arrived, the nonce must be registered and the client is waiting for an
  // answer, while the server waits for data. Neither side can finish, so the cancel surely meets a
  // call in progress.
  ASSERT_TRUE(testing::eventually([&] { return scripted->requests.size() == 1; }));
  EXPECT_EQ(client->expectedNonces.size(), 1u);
  waitFor(cancelAndWait(r));
  EXPECT_TRUE(r.cancelled());
  EXPECT_TRUE(client->expectedNonces.empty());
}

TEST(AutonatV2CheckAddrIdx, Table) {
  auto client = AutonatV2Client::create(testing::testRng("autonatv2 check"));
  const std::vector<MultiAddress> tested{ma("/ip4/11.0.0.5/tcp/4001"),
                                         ma("/ip4/11.0.0.5/udp/4001/quic-v1")};
  // An entry without a value is a call still waiting for its dial-back; one with a value holds the
  // address recorded when the dial-back came. Nonce 3 is left out on purpose.
  client->expectedNonces[1] = none();
  client->expectedNonces[2] = some(ma("/ip4/10.9.9.9/tcp/5555"));
  EXPECT_FALSE(client->checkAddrIdx(0, tested, 1)) << "no dial-back recorded";
  EXPECT_FALSE(client->checkAddrIdx(0, tested, 3)) << "unknown nonce";
  EXPECT_FALSE(client->checkAddrIdx(2, tested, 2)) << "index out of range";
  // The recorded address is ip4/tcp, while candidate 1 is ip4/udp/quic-v1.
  EXPECT_FALSE(client->checkAddrIdx(1, tested, 2)) << "another protocol stack";
  EXPECT_TRUE(client->checkAddrIdx(0, tested, 2)) << "same stack, another host";
}

TEST(AutonatV2Conversion, Table) {
  using RS = ResponseStatus;
  using DS = DialStatus;
  // The response status is judged first: a refusal or internal error gives Unknown even beside a
  // dial status of Ok. Next, a missing or Unused dial status gives Unknown, and the two dial
  // errors give NotReachable. Whatever remains is Reachable, including the bare numbers 7 and 5 in
  // the last rows.
  const struct {
    DialResponse resp;
    NetworkReachability expected;
  } rows[] = {
      {{RS::EInternalError, some(0u), some(DS::Ok)}, NetworkReachability::Unknown},
      {{RS::ERequestRejected, some(0u), some(DS::Ok)}, NetworkReachability::Unknown},
      {{RS::EDialRefused, some(0u), some(DS::EDialError)}, NetworkReachability::Unknown},
      {{RS::Ok, some(0u), none()}, NetworkReachability::Unknown},
      {{RS::Ok, some(0u), some(DS::Unused)}, NetworkReachability::Unknown},
      {{RS::Ok, some(0u), some(DS::EDialError)}, NetworkReachability::NotReachable},
      {{RS::Ok, some(0u), some(DS::EDialBackError)}, NetworkReachability::NotReachable},
      {{RS::Ok, some(0u), some(DS::Ok)}, NetworkReachability::Reachable},
      {{static_cast<RS>(7), some(0u), some(DS::Ok)}, NetworkReachability::Reachable},
      {{RS::Ok, some(0u), some(static_cast<DS>(5))}, NetworkReachability::Reachable},
  };
  for (const auto& row : rows)
    EXPECT_EQ(asNetworkReachability(row.resp), row.expected) << toText(row.resp);

  const std::vector<MultiAddress> ab{ma("/ip4/11.0.0.1/tcp/1"), ma("/ip4/11.0.0.2/tcp/2")};
  // The index counts from zero, so 1 picks the second address.
  const DialResponse second{RS::Ok, some(1u), some(DS::Ok)};
  EXPECT_EQ(asAutonatV2Response(second, ab).addrs.value(), ab[1]);
  EXPECT_TRUE(asAutonatV2Response({RS::Ok, none(), some(DS::Ok)}, ab).addrs.isErr());
  // Index 2 is just past a list of two. The address is left empty, as with a missing index, and
  // nothing is thrown.
  EXPECT_TRUE(asAutonatV2Response({RS::Ok, some(2u), some(DS::EDialError)}, ab).addrs.isErr());
}

// Our server on one switch, our client on the other.
class AutonatV2Exchange : public testing::SwitchTest {
 protected:
  // Each test calls this first, with the host its asker listens on; until then the pointers are
  // null and TearDown would fail on them.
  void start(const std::string& askerHost) {
    serverSw = testing::testSwitch(testing::SwitchOptions{"autonatv2 srv", true, {"yamux"}, 2});
    asker = testing::testSwitch(
        testing::SwitchOptions{"autonatv2 ask", true, {"yamux"}, 2, 50, askerHost});
    // In order: the dial timeout, the filler to ask for, the time allowed for paying it, and
    // whether private addresses may be dialled. The last must be true, as the candidates here are
    // loopback addresses. At 1,024 bytes a frame, 30,000 bytes take 30 frames.
    server = AutonatV2::create(serverSw, AutonatV2Config{seconds(15), 30000, seconds(30), true});
    serverSw->mount(server);
    client = AutonatV2Client::create(testing::testRng("autonatv2 exchange"));
    client->setup(asker);
    asker->mount(client);
    waitFor(serverSw->start());
    waitFor(asker->start());
    waitFor(asker->connect(serverSw->peerInfo->peerId, serverSw->peerInfo->addrs, false));
  }
  void TearDown() override {
    waitFor(asker->stop());
    waitFor(serverSw->stop());
    // Checked after the stop, when no request may still be running.
    EXPECT_EQ(server->requestsRunning(), 0u);
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> serverSw, asker;
  Rc<AutonatV2> server;
  Rc<AutonatV2Client> client;
};

TEST_F(AutonatV2Exchange, ReachableWhereTheNonceArrived) {
  start("127.0.0.1");
  const auto addrs = asker->peerInfo->addrs;
  auto r = waitFor(client->sendDialRequest(serverSw->peerInfo->peerId, addrs));
  // Reachable with an address passes the client's own check, so the dial-back must have been
  // recorded before the final answer was handled.
  EXPECT_EQ(resultText(r), "Reachable " + toString(addrs.at(0)));
  EXPECT_TRUE(client->expectedNonces.empty());
}

// Listening on 127.0.0.2 while its connection comes from 127.0.0.1: the
// server sees another host than the candidate's, and the client pays first.
TEST_F(AutonatV2Exchange, PaysTheFillerWhenObservedElsewhere) {
  start("127.0.0.2");
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  const auto addrs = asker->peerInfo->addrs;
  auto r = waitFor(client->sendDialRequest(serverSw->peerInfo->peerId, addrs));
  // Paying changes only the path taken: the result is the same as when no filler is due.
  EXPECT_EQ(resultText(r), "Reachable " + toString(addrs.at(0)));
  EXPECT_TRUE(testing::logged(capture, "Starting amplification attack prevention"));
  EXPECT_TRUE(testing::logged(capture, "Received DialDataRequest"));
}

// The handler as the server's dial-back meets it: a nonce of no call gets no
// answer and records nothing; a pending one is answered and recorded.
TEST_F(AutonatV2Exchange, DialBackHandler) {
  start("127.0.0.1");
  const PeerId askerId = asker->peerInfo->peerId;
  // Plays the server's part by hand: opens a new connection, sends the nonce, then closes the
  // stream and the connection it opened. Unused stands for a failed connection, as neither
  // expectation below can match it.
  auto prove = [&](Nonce nonce) {
    auto fresh = waitFor(server->forceNewConnection(askerId, asker->peerInfo->addrs));
    EXPECT_TRUE(fresh.isOk());
    if (fresh.isErr()) return DialStatus::Unused;
    auto status = waitFor(dialBack(fresh.value().stream, nonce));
    waitFor(fresh.value().stream->close());
    waitFor(fresh.value().muxer->close());
    return status;
  };
  EXPECT_EQ(prove(5), DialStatus::EDialBackError);
  EXPECT_TRUE(client->expectedNonces.empty());
  // The same entry a pending sendDialRequest keeps, made by hand so that the handler can be tried
  // without a request.
  client->expectedNonces[6] = none();
  EXPECT_EQ(prove(6), DialStatus::Ok);
  ASSERT_TRUE(client->expectedNonces[6].isOk());
  // The recorded address need not equal the listening one; it only has to be consistent with it.
  EXPECT_TRUE(areAddrsConsistent(asker->peerInfo->addrs.at(0), client->expectedNonces[6].value()));
  // No call owns this entry, so no call would remove it.
  client->expectedNonces.clear();
}

}  // namespace
}  // namespace ravo
