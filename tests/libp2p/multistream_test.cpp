// Multistream-select: the dialer's bytes, both sides against each other over
// bridged pairs, each side against scripted (hostile or odd) peers, dispatch to
// registered protocols under the per-peer limit, and starting and stopping.
#include "libp2p/multistream.h"

#include <gtest/gtest.h>

#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

using testing::ReadStep;
using testing::ScriptedStream;

using MultistreamTest = testing::StreamTest;

// A length-prefixed message holding `payload` as it is.
Bytes lp(const std::string& payload) {
  auto prefix = Leb128<uint64_t>::toBytes(payload.size());
  Bytes out(prefix.data.begin(), prefix.data.begin() + prefix.len);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Negotiation messages back to back, each text with its line feed.
Bytes msgs(std::initializer_list<std::string> texts) {
  Bytes out;
  for (const auto& t : texts) {
    Bytes m = lp(t + "\n");
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ReadStep step(Bytes b) {
  return {std::move(b), nullptr, false};
}

// "" for a completed future, else "<class>: <message>".
template <class F>
std::string failure(const F& fut) {
  pollFor(baseOf(fut));
  if (!fut.error()) return "";
  return std::string(errorName(fut.error())) + ": " + errorMsg(fut.error());
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST_F(MultistreamTest, SelectWritesHeaderAndProposalBeforeReading) {
  // Nothing to read at first: both messages must go out without waiting for it.
  auto conn = ScriptedStream::make({testing::hangStep()});
  auto selected = MultistreamSelect::select(conn, std::string("/ipfs/ping/1.0.0"));
  testing::steps(3);
  Bytes expected = {0x13};
  Bytes header = bytesOf("/multistream/1.0.0\n"), proposal = bytesOf("/ipfs/ping/1.0.0\n");
  expected.insert(expected.end(), header.begin(), header.end());
  expected.push_back(0x11);
  expected.insert(expected.end(), proposal.begin(), proposal.end());
  EXPECT_EQ(concat(conn->writes), expected);
  EXPECT_EQ(conn->writes.size(), 2u);
  waitFor(cancelAndWait(selected));
  // With the listener's reply to read, the same two writes and success.
  auto again = ScriptedStream::make({step(msgs({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}))});
  EXPECT_TRUE(waitFor(MultistreamSelect::select(again, std::string("/ipfs/ping/1.0.0"))));
  EXPECT_EQ(concat(again->writes), expected);
  EXPECT_EQ(again->protocol, "/ipfs/ping/1.0.0");
  waitFor(conn->close());
  waitFor(again->close());
}

// Dialer and listener over a bridged pair.
TEST_F(MultistreamTest, DialerAgainstListener) {
  Matcher xFamily = [](std::string_view p) { return p.starts_with("/x/"); };
  struct Case {
    const char* name;
    std::vector<std::string> dialer;
    std::vector<std::string> listener;
    std::vector<Matcher> matchers;
    bool active;
    std::string selected;     // the dialer's result
    std::string dialerError;  // "<class>: <message>", or ""
    std::string handled;      // the listener's result
    std::string listenerError;
  } cases[] = {
      {"one protocol",
       {"/ipfs/ping/1.0.0"},
       {"/ipfs/ping/1.0.0"},
       {},
       false,
       "/ipfs/ping/1.0.0",
       "",
       "/ipfs/ping/1.0.0",
       ""},
      {"second choice",
       {"/meshsub/1.2.0", "/meshsub/1.1.0"},
       {"/meshsub/1.1.0"},
       {},
       false,
       "/meshsub/1.1.0",
       "",
       "/meshsub/1.1.0",
       ""},
      {"third choice", {"/a", "/b", "/c"}, {"/c", "/b2"}, {}, false, "/c", "", "/c", ""},
      {"matcher", {"/x/2"}, {}, {xFamily}, false, "/x/2", "", "/x/2", ""},
      {"nothing in common",
       {"/a", "/b"},
       {"/c"},
       {},
       false,
       "",
       "",
       "",
       "LPStreamEOFError: Stream EOF!"},
      {"header only",
       {},
       {"/a"},
       {},
       false,
       "/multistream/1.0.0",
       "",
       "",
       "LPStreamEOFError: Stream EOF!"},
      {"active listener refuses the header",
       {"/a"},
       {"/a"},
       {},
       true,
       "",
       "MultiStreamError: MultistreamSelect handshake failed",
       "/a",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
    auto dialer = MultistreamSelect::select(a, c.dialer);
    auto listener = MultistreamSelect::handle(b, c.listener, c.matchers, c.active);
    EXPECT_EQ(failure(dialer), c.dialerError);
    if (c.dialerError.empty()) {
      EXPECT_EQ(dialer.value(), c.selected);
    }
    if (!c.handled.empty()) pollFor(baseOf(listener));
    waitFor(a->close());
    EXPECT_EQ(failure(listener), c.listenerError);
    if (c.listenerError.empty()) {
      EXPECT_EQ(listener.value(), c.handled);
    }
    EXPECT_EQ(a->protocol, c.dialerError.empty() && c.selected != MSCodec ? c.selected : "");
    EXPECT_EQ(b->protocol, c.handled);
  }
}

TEST_F(MultistreamTest, SelectAgainstScriptedListeners) {
  struct Case {
    const char* name;
    std::vector<std::string> protos;
    Bytes replies;
    std::string result;
    std::string error;
    size_t unread;  // bytes left for whoever reads next
  } cases[] = {
      {"echo, then application data untouched",
       {"/p"},
       concat({msgs({"/multistream/1.0.0", "/p"}), bytesOf("hello")}),
       "/p",
       "",
       5},
      {"any other reply is a refusal", {"/p"}, msgs({"/multistream/1.0.0", "/q"}), "", "", 0},
      {"an empty reply is a refusal", {"/p"}, msgs({"/multistream/1.0.0", ""}), "", "", 0},
      {"header only",
       {},
       concat({msgs({"/multistream/1.0.0"}), bytesOf("x")}),
       "/multistream/1.0.0",
       "",
       1},
      {"wrong header",
       {"/p"},
       msgs({"/multistream/2.0.0", "/p"}),
       "",
       "MultiStreamError: MultistreamSelect handshake failed",
       4},
      {"reply without its line feed",
       {"/p"},
       concat({msgs({"/multistream/1.0.0"}), lp("/p")}),
       "",
       "MultiStreamError: MultistreamSelect failed, malformed message",
       0},
      {"zero-length reply",
       {"/p"},
       concat({msgs({"/multistream/1.0.0"}), lp("")}),
       "",
       "MultiStreamError: MultistreamSelect failed, malformed message",
       0},
      {"oversized reply",
       {"/p"},
       concat({msgs({"/multistream/1.0.0"}), lp(std::string(1025, 'a'))}),
       "",
       "MaxSizeError: Message exceeds maximum length",
       1025},
      {"peer leaves", {"/p"}, msgs({"/multistream/1.0.0"}), "", "LPStreamEOFError: Stream EOF!", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = ScriptedStream::make({step(c.replies)});
    auto f = MultistreamSelect::select(conn, c.protos);
    EXPECT_EQ(failure(f), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(f.value(), c.result);
    }
    EXPECT_EQ(conn->unread(), c.unread);
    waitFor(conn->close());
  }
}

TEST_F(MultistreamTest, HandleAgainstScriptedDialers) {
  Matcher onlyMatched = [](std::string_view p) { return p == "/m"; };
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> protos;
    bool active;
    bool endKnown;  // the end is seen right after the last byte
    std::string result;
    std::string error;
    Bytes written;  // everything the listener wrote
    size_t unread;
  } cases[] = {
      {"proposal accepted, application data left for the handler",
       concat({msgs({"/multistream/1.0.0", "/p"}), bytesOf("data")}),
       {"/p"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "/p"}),
       4},
      {"refusal then acceptance",
       msgs({"/multistream/1.0.0", "/q", "/p"}),
       {"/p"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "na", "/p"}),
       0},
      {"matcher",
       msgs({"/multistream/1.0.0", "/m"}),
       {},
       false,
       false,
       "/m",
       "",
       msgs({"/multistream/1.0.0", "/m"}),
       0},
      {"empty id refused",
       msgs({"/multistream/1.0.0", "", "/p"}),
       {"/p"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "na", "/p"}),
       0},
      {"second header refused",
       msgs({"/multistream/1.0.0", "/multistream/1.0.0", "/p"}),
       {"/p"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "na", "/p"}),
       0},
      {"listing of the listed ids only",
       msgs({"/multistream/1.0.0", "ls", "/p"}),
       {"/p", "/r"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "/p\n/r", "/p"}),
       0},
      {"listing of nothing",
       msgs({"/multistream/1.0.0", "ls", "/m"}),
       {},
       false,
       false,
       "/m",
       "",
       msgs({"/multistream/1.0.0", "", "/m"}),
       0},
      {"listing request with two line feeds is an id",
       msgs({"/multistream/1.0.0", "ls\n", "/p"}),
       {"/p"},
       false,
       false,
       "/p",
       "",
       msgs({"/multistream/1.0.0", "na", "/p"}),
       0},
      {"active: a proposal first", msgs({"/p"}), {"/p"}, true, false, "/p", "", msgs({"/p"}), 0},
      {"active: the header refused",
       msgs({"/multistream/1.0.0", "/p"}),
       {"/p"},
       true,
       false,
       "/p",
       "",
       msgs({"na", "/p"}),
       0},
      {"1024 bytes accepted",
       concat({msgs({"/multistream/1.0.0"}), lp(std::string(1023, 'a') + "\n")}),
       {"/p"},
       false,
       true,
       "",
       "",
       msgs({"/multistream/1.0.0", "na"}),
       0},
      {"ends cleanly before agreement",
       msgs({"/multistream/1.0.0"}),
       {"/p"},
       false,
       true,
       "",
       "",
       msgs({"/multistream/1.0.0"}),
       0},
      {"ls first",
       msgs({"ls"}),
       {"/p"},
       false,
       false,
       "",
       "MultiStreamError: MultistreamSelect handling failed, invalid first message",
       {},
       0},
      {"an id first",
       msgs({"/p"}),
       {"/p"},
       false,
       false,
       "",
       "MultiStreamError: MultistreamSelect handling failed, invalid first message",
       {},
       0},
      {"1025 bytes",
       concat({msgs({"/multistream/1.0.0"}), lp(std::string(1024, 'a') + "\n")}),
       {"/p"},
       false,
       false,
       "",
       "MaxSizeError: Message exceeds maximum length",
       msgs({"/multistream/1.0.0"}),
       1025},
      {"zero-length message",
       concat({msgs({"/multistream/1.0.0"}), lp("")}),
       {"/p"},
       false,
       false,
       "",
       "MultiStreamError: MultistreamSelect failed, malformed message",
       msgs({"/multistream/1.0.0"}),
       0},
      {"no line feed",
       concat({msgs({"/multistream/1.0.0"}), lp("/p")}),
       {"/p"},
       false,
       false,
       "",
       "MultiStreamError: MultistreamSelect failed, malformed message",
       msgs({"/multistream/1.0.0"}),
       0},
      {"peer leaves mid-message",
       concat({msgs({"/multistream/1.0.0"}), testing::hexBytes("05"), bytesOf("/p")}),
       {"/p"},
       false,
       false,
       "",
       "LPStreamIncompleteError: Incomplete data received",
       msgs({"/multistream/1.0.0"}),
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = ScriptedStream::make({step(c.input)});
    conn->eofWithLastBytes = c.endKnown;
    auto f = MultistreamSelect::handle(conn, c.protos, {onlyMatched}, c.active);
    EXPECT_EQ(failure(f), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(f.value(), c.result);
    }
    EXPECT_EQ(concat(conn->writes), c.written);
    EXPECT_EQ(conn->unread(), c.unread);
    EXPECT_EQ(conn->protocol, c.result);
    waitFor(conn->close());
  }
}

// A protocol whose handler records each stream and, when asked, holds it open
// until released.
class RecordingProtocol : public LPProtocol {
 public:
  std::vector<std::string> served;
  Rc<AsyncEvent> release = newAsyncEvent();
  bool hold = false;
  bool fail = false;

  explicit RecordingProtocol(std::string id) {
    setCodec(std::move(id));
    setHandler([this](Rc<Connection> conn, std::string proto) { return serve(conn, proto); });
  }

  Future<void> serve(Rc<Connection> conn, std::string proto) {
    Rc<RecordingProtocol> self(this);
    served.push_back(proto);
    if (hold) co_await release->wait();
    if (fail) throw LPError("handler failed");
    co_await conn->writeLp(std::string_view("served"));
  }
};

struct Dialed {
  Rc<BridgeStream> dialer;
  Future<bool, MultistreamErrors> selected;
  Future<void, CancelOnly> handled;
};

// Opens a bridged pair from `peer`, dispatches its listening end and proposes `proto`.
Dialed dial(const Rc<MultistreamSelect>& ms, const std::string& proto, uint8_t peer) {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  b->peerId.data = {peer};
  Dialed d{a, MultistreamSelect::select(a, proto), ms->handle(b)};
  return d;
}

TEST_F(MultistreamTest, DispatchGoesToTheFirstRegistrationThatTakesTheId) {
  auto ms = makeRc<MultistreamSelect>();
  auto first = makeRc<RecordingProtocol>("/p");
  auto second = makeRc<RecordingProtocol>("/p");
  auto matched = makeRc<RecordingProtocol>("/other");
  ms->addHandler({"/q"}, matched, [](std::string_view p) { return p == "/p"; });
  ms->addHandler({"/p"}, first);
  ms->addHandler({"/p"}, second);
  auto d = dial(ms, "/p", 1);
  EXPECT_TRUE(waitFor(d.selected));
  Bytes reply = waitFor(d.dialer->readLp(100));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "served");
  waitFor(d.handled);
  EXPECT_EQ(matched->served, (std::vector<std::string>{"/p"}));
  EXPECT_TRUE(first->served.empty());
  EXPECT_TRUE(d.dialer->closed());  // the listener's close reached across
}

TEST_F(MultistreamTest, StreamsPerPeerAreCapped) {
  auto ms = makeRc<MultistreamSelect>();
  auto proto = makeRc<RecordingProtocol>("/p");
  auto other = makeRc<RecordingProtocol>("/o");
  proto->hold = other->hold = true;
  ms->addHandler({"/p"}, proto);
  ms->addHandler({"/o"}, other);
  std::vector<Dialed> open;
  for (int i = 0; i < 10; ++i) open.push_back(dial(ms, "/p", 1));
  for (auto& d : open) EXPECT_TRUE(waitFor(d.selected));
  testing::steps(10);
  EXPECT_EQ(proto->served.size(), 10u);
  EXPECT_EQ(ms->handlers[0]->openedStreams.at(PeerId{{1}}), 10);

  // The 11th is accepted by the negotiation, then closed unserved.
  auto refused = dial(ms, "/p", 1);
  EXPECT_TRUE(waitFor(refused.selected));
  waitFor(refused.handled);
  EXPECT_TRUE(refused.dialer->closed());
  EXPECT_EQ(proto->served.size(), 10u);

  // Other peers and other registrations count apart.
  auto otherPeer = dial(ms, "/p", 2);
  auto otherProto = dial(ms, "/o", 1);
  waitFor(otherPeer.selected);
  waitFor(otherProto.selected);
  testing::steps(10);
  EXPECT_EQ(proto->served.size(), 11u);
  EXPECT_EQ(other->served.size(), 1u);

  proto->release->fire();
  other->release->fire();
  for (auto* d : {&open[0], &otherPeer, &otherProto}) waitFor(d->handled);
  for (auto& d : open) waitFor(d.handled);
  EXPECT_TRUE(ms->handlers[0]->openedStreams.empty());
  EXPECT_TRUE(ms->handlers[1]->openedStreams.empty());

  // With room again the next stream is served.
  proto->hold = false;
  auto next = dial(ms, "/p", 1);
  EXPECT_TRUE(waitFor(next.selected));
  waitFor(next.handled);
  EXPECT_EQ(proto->served.size(), 12u);
}

TEST_F(MultistreamTest, LimitZeroRefusesEveryStream) {
  auto ms = makeRc<MultistreamSelect>();
  auto proto = makeRc<RecordingProtocol>("/p");
  proto->setMaxIncomingStreams(0);
  ms->addHandler({"/p"}, proto);
  auto d = dial(ms, "/p", 1);
  EXPECT_TRUE(waitFor(d.selected));
  waitFor(d.handled);
  EXPECT_TRUE(proto->served.empty());
}

TEST_F(MultistreamTest, FailingHandlerGivesItsSlotBackAndTheStreamIsClosed) {
  auto ms = makeRc<MultistreamSelect>();
  auto proto = makeRc<RecordingProtocol>("/p");
  proto->fail = true;
  ms->addHandler({"/p"}, proto);
  auto d = dial(ms, "/p", 1);
  EXPECT_TRUE(waitFor(d.selected));
  waitFor(d.handled);
  EXPECT_TRUE(d.handled.completed());
  EXPECT_EQ(proto->served.size(), 1u);
  EXPECT_TRUE(ms->handlers[0]->openedStreams.empty());
  EXPECT_TRUE(d.dialer->closed());
}

TEST_F(MultistreamTest, NegotiationErrorsEndInTheHandler) {
  auto ms = makeRc<MultistreamSelect>();
  ms->addHandler({"/p"}, makeRc<RecordingProtocol>("/p"));
  auto [a, b] = bridgedConnections();
  auto handled = ms->handle(b);
  waitFor(a->writeLp(std::string_view("garbage")));
  waitFor(handled);
  EXPECT_TRUE(handled.completed());
  EXPECT_TRUE(b->closed());
  // A refused id: the stream ends unserved.
  auto d = dial(ms, "/unknown", 1);
  EXPECT_FALSE(waitFor(d.selected));
  waitFor(d.dialer->close());
  waitFor(d.handled);
}

TEST_F(MultistreamTest, CancelledDispatchGivesTheSlotBackAndCloses) {
  auto ms = makeRc<MultistreamSelect>();
  auto proto = makeRc<RecordingProtocol>("/p");
  proto->hold = true;
  ms->addHandler({"/p"}, proto);
  auto d = dial(ms, "/p", 1);
  waitFor(d.selected);
  testing::steps(3);
  EXPECT_EQ(proto->served.size(), 1u);
  waitFor(cancelAndWait(d.handled));
  EXPECT_TRUE(d.handled.cancelled());
  EXPECT_TRUE(ms->handlers[0]->openedStreams.empty());
  EXPECT_TRUE(d.dialer->closed());
}

// A protocol whose start completes, or waits until it is cancelled.
class StartingProtocol : public LPProtocol {
 public:
  bool slow = false;
  bool cancelSelf = false;
  int stops = 0;
  Future<void, CancelOnly> start() override {
    Rc<StartingProtocol> self(this);
    if (cancelSelf) throw CancelledError();
    if (slow) {
      auto never = Future<void, CancelOnly>::init("StartingProtocol.start");
      co_await never;
    }
    started = true;
  }
  Future<void, Raises<>> stop() override {
    ++stops;
    return LPProtocol::stop();
  }
};

TEST_F(MultistreamTest, StartAndStopAllProtocols) {
  auto ms = makeRc<MultistreamSelect>();
  auto p1 = makeRc<StartingProtocol>(), p2 = makeRc<StartingProtocol>();
  ms->addHandler({"/1"}, p1);
  ms->addHandler({"/2"}, p2);
  waitFor(ms->start());
  EXPECT_TRUE(p1->started && p2->started);
  waitFor(ms->stop());
  EXPECT_FALSE(p1->started || p2->started);
  EXPECT_EQ(p1->stops + p2->stops, 2);
}

TEST_F(MultistreamTest, CancelledStartRollsBack) {
  struct Case {
    const char* name;
    bool cancelFromOutside;
  } cases[] = {{"start cancelled while one protocol starts", true},
               {"a protocol start ends cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = makeRc<MultistreamSelect>();
    auto done = makeRc<StartingProtocol>(), pending = makeRc<StartingProtocol>();
    pending->slow = c.cancelFromOutside;
    pending->cancelSelf = !c.cancelFromOutside;
    ms->addHandler({"/done"}, done);
    ms->addHandler({"/pending"}, pending);
    auto started = ms->start();
    testing::steps(2);
    if (c.cancelFromOutside) {
      EXPECT_FALSE(started.finished());
      cancelSoon(baseOf(started));
    }
    pollFor(baseOf(started));
    EXPECT_TRUE(started.cancelled());
    EXPECT_EQ(done->stops, 1);
    EXPECT_FALSE(done->started);
    EXPECT_EQ(pending->stops, 0);
    EXPECT_FALSE(pending->started);
  }
}

}  // namespace
}  // namespace ravo
