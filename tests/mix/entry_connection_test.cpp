// The entry connection's reads over an answer put straight into its queue, its
// refusals, its re-framing of length-prefixed answers and what closing does; and
// the sender's refusals, each counted, leaving no credentials behind.
#include "mix/entry_connection.h"

#include <gtest/gtest.h>

#include "dravent/loop_support.h"
#include "mix_node_support.h"

namespace ravo::mix {
namespace {

using namespace testing;

// Answers for this codec are read by a callback and handed on as they are. Those for `kFramed` are
// registered with a size limit, and the connection puts their length prefix back.
constexpr const char* kRaw = "/raw/1.0.0";
constexpr const char* kFramed = "/framed/1.0.0";
constexpr const char* kLightpush = "/jiv/ravo/lightpush/3.0.0";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets up a `MixProtocol` with a null switch, so these tests use no network. Answers are put into
// a connection's queue by hand.
class EntryConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rng = testRng("entry");
    auto priv = Curve25519::random(*rng);
    own = secpPeerId(*rng);
    mix = makeRc<MixProtocol>();
    mix->initMix(initMixNodeInfo(tcpAddr(7000, own), Curve25519::publicKey(priv), priv, {}, {}), {}, nullptr);
    mix->registerDestReadBehavior(kRaw, DestReadBehaviorCb([](Rc<Connection> c) { return c->readLp(100); }));
    mix->registerDestReadBehavior(kFramed, 3962);
    dest = MixDestination::init(secpPeerId(*rng), MultiAddress::init("/ip4/127.0.0.1/tcp/7001").value());
  }
  void TearDown() override {
    // After the stop no task may be left, so a test that leaks one fails here.
    waitFor(mix->stop());
    EXPECT_EQ(mix->tasksRunning(), 0u);
  }

  // Makes a connection that wants a reply. `codec` must have a registered read behaviour, because
  // without one `toConnection` returns an error and there is no value to take.
  Rc<MixEntryConnection> expecting(const char* codec, Opt<uint8_t> surbs = none()) {
    auto c = toConnection(mix, dest, codec, some(MixParameters{some(true), surbs}));
    // The new Rc is made while `c` still holds the connection, so the object outlives this
    // function.
    return Rc<MixEntryConnection>(static_cast<MixEntryConnection*>(c.value().get()));
  }
  // Puts an answer into the connection's queue as reply handling would.
  static void answer(const Rc<MixEntryConnection>& c, Bytes bytes) {
    c->incoming()->addLastNoWait(std::move(bytes));
    // Lets the loop run a few turns, so that a read already waiting can take the answer.
    ravo::testing::steps(5);
  }

  PeerId own;
  Rc<MixProtocol> mix;
  MixDestination dest;
};

TEST_F(EntryConnectionTest, ParametersAndRefusals) {
  EXPECT_EQ(toConnection(mix, dest, "/none/1", some(MixParameters{some(true), none()})).error(),
            "no destination read behavior for codec");
  // With no reply wanted, the same unknown codec is accepted, and the three SURBs asked for become
  // zero.
  auto noReply = toConnection(mix, dest, "/none/1", some(MixParameters{none(), some(uint8_t(3))}));
  ASSERT_TRUE(noReply.isOk());
  // Borrowed from `noReply`, which has to stay alive while `c` is used.
  auto* c = static_cast<MixEntryConnection*>(noReply.value().get());
  EXPECT_EQ(c->numSurbs(), 0);
  // Nothing will ever come for it.
  uint8_t buf[4];
  EXPECT_THROW(waitFor(c->readOnce(buf, 4)), LPStreamEOFError);
  // Four SURBs are the default when the parameters give no number.
  EXPECT_EQ(expecting(kRaw)->numSurbs(), 4);
  EXPECT_EQ(expecting(kRaw, some(uint8_t(1)))->numSurbs(), 1);
  EXPECT_EQ(shortLog(c), "MixEntryConnection(/ip4/127.0.0.1/tcp/7001/p2p/" + toString(dest.peerId) + ")");
  auto big = expecting(kRaw);
  try {
    // One byte over the limit. The try block is used instead of EXPECT_THROW so that the message
    // text can be checked too.
    waitFor(big->writeLp(Bytes(3963)));
    ADD_FAILURE() << "3963 bytes were taken";
  } catch (const LPStreamError& e) {
    EXPECT_STREQ(e.what(), "exceeds max msg size of 3962 bytes");
  }
}

TEST_F(EntryConnectionTest, ReadsServeTheFirstAnswerInPieces) {
  auto c = expecting(kRaw);
  uint8_t buf[100];
  // A read of zero bytes takes nothing from the answer, so all ten bytes are still there for the
  // reads below.
  auto first = c->readOnce(buf, 0);  // waits for the answer
  answer(c, text("0123456789"));
  // This second answer is never served: once the ten bytes of the first are read, the connection
  // is at its end.
  answer(c, text("later"));
  waitFor(join(first));
  EXPECT_EQ(waitFor(c->readOnce(buf, 4)), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), text("0123"));
  // Asks for 100 bytes and gets the six that are left; a read does not wait to fill its buffer.
  EXPECT_EQ(waitFor(c->readOnce(buf, 100)), 6);
  EXPECT_THROW(waitFor(c->readOnce(buf, 100)), LPStreamEOFError);
  EXPECT_TRUE(c->atEof());
  waitFor(c->close());

  struct Row {
    Bytes answer;
    std::string line;
  };
  // Only the pair \r\n ends a line. A lone \r in the middle stays part of the text.
  for (const auto& row : std::vector<Row>{{text("ab\r\n"), "ab"}, {text("a\rb\r\n"), "a\rb"}}) {
    auto l = expecting(kRaw);
    answer(l, row.answer);
    EXPECT_EQ(waitFor(l->readLine()), row.line);
    waitFor(l->close());
  }
  auto shortAnswer = expecting(kRaw);
  answer(shortAnswer, text("12345"));
  uint8_t eight[8];
  // Five bytes cannot fill eight, and no more will come, so the read fails instead of waiting.
  EXPECT_THROW(waitFor(shortAnswer->readExactly(eight, 8)), LPStreamEOFError);
  waitFor(shortAnswer->close());
}

TEST_F(EntryConnectionTest, LengthPrefixedAnswersGetTheirPrefixBack) {
  auto c = expecting(kFramed);
  // The queued bytes carry no prefix, yet `readLp` below needs one: the connection adds it. For
  // 300 it is two bytes, 0xAC 0x02.
  answer(c, Bytes(300, 7));
  EXPECT_EQ(waitFor(c->readLp(-1)), Bytes(300, 7));
  waitFor(c->close());
  auto raw = expecting(kRaw);
  // The 3 is the answer's own prefix. Had the connection added another, `readLp` would return four
  // bytes, not "abc".
  answer(raw, Bytes{3, 'a', 'b', 'c'});
  EXPECT_EQ(waitFor(raw->readLp(-1)), text("abc"));
  waitFor(raw->close());
}

TEST_F(EntryConnectionTest, ClosingEndsAWaitingReadAndDropsItsCredentials) {
  auto c = expecting(kRaw);
  std::vector<SurbCredential> creds(2);
  creds[0].id[0] = 1;
  creds[1].id[0] = 2;
  // The group is registered under the connection's incoming queue, and closing the connection has
  // to remove it.
  ASSERT_TRUE(mix->connCreds->addGroup(c->incoming(), creds).isOk());
  uint8_t buf[4];
  auto reading = c->readOnce(buf, 4);
  // Makes sure the read is already waiting when the close arrives. It then fails with the closed
  // error, not with the end-of-stream error of a used-up answer.
  ravo::testing::steps(3);
  waitFor(c->close());
  EXPECT_THROW(waitFor(reading), LPStreamClosedError);
  EXPECT_EQ(mix->connCreds->size(), 0u);
}

// Sends that cannot go out: each is counted once, and no credentials stay.
class SendRefusalTest : public ravo::testing::SwitchTest {
 protected:
  void SetUp() override { node = startMixNode("refusing sender"); }
  void TearDown() override {
    stopNode(node);
    ravo::testing::SwitchTest::TearDown();
  }
  // Adds members with proper ids and keys but no listener behind them. A send can therefore build
  // its packet and fails only when it dials the first hop.
  void fillPool(size_t n) {
    auto rng = testRng("pool");
    for (size_t i = 0; i < n; ++i) {
      auto id = secpPeerId(*rng);
      auto key = Curve25519::publicKey(Curve25519::random(*rng));
      // Port 1 on loopback refuses at once.
      node.mix->pubNodeInfo[id] = createMixPubInfo(tcpAddr(1, id), key);
      // Keeps the order of insertion, so a test can remove or address a particular member.
      ids.push_back(id);
    }
  }
  // A refusal does not surface as an exception here; the tests see it in the error counters and
  // the credential count.
  void send(Bytes msg, MixDestination d, uint8_t surbs, const char* codec = kLightpush) {
    auto q = newAsyncQueue<Bytes>();
    waitFor(node.mix->anonymizeLocalProtocolSend(q, std::move(msg), codec, std::move(d), surbs));
  }

  MixNode node;
  std::vector<PeerId> ids;
};

TEST_F(SendRefusalTest, Table) {
  fillPool(4);
  auto rng = testRng("dest");
  auto destId = secpPeerId(*rng);
  const auto v4 = MultiAddress::init("/ip4/127.0.0.1/tcp/1").value();
  struct Row {
    const char* name;
    size_t msgSize;
    MixDestination dest;
    uint8_t surbs;
    const char* type;
    const char* error;
  };
  // The first two rows pin the size limit for four SURBs and this codec. 999 bytes pass the size
  // check and fail only at the dial, as SEND_FAILED; 1000 bytes are refused before that, as
  // INVALID_SIZE.
  const std::vector<Row> rows = {
      // The destination in the pool leaves three; another drop leaves too few.
      {"999 bytes with 4 SURBs go out", 999, MixDestination::init(destId, v4), 4, "Entry", "SEND_FAILED"},
      {"1000 bytes with 4 SURBs", 1000, MixDestination::init(destId, v4), 4, "Entry", "INVALID_SIZE"},
      {"an IPv6 destination", 10, MixDestination::init(destId, MultiAddress::init("/ip6/::1/tcp/1").value()), 0,
       "Entry", "INVALID_DEST"},
      {"a DNS destination", 10, MixDestination::init(destId, MultiAddress::init("/dns4/example.org/tcp/1").value()),
       0, "Entry", "INVALID_DEST"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counters are shared by the whole process, so each row compares with the value just
    // before its own send.
    const double before = errorsOf(row.type, row.error);
    send(Bytes(row.msgSize, 1), row.dest, row.surbs);
    EXPECT_EQ(errorsOf(row.type, row.error), before + 1);
    EXPECT_EQ(node.mix->connCreds->size(), 0u);
  }
  // Six SURBs do not fit the count byte's limit: nothing is sent or counted.
  const double sendFailed = errorsOf("Entry", "SEND_FAILED");
  send(Bytes(10, 1), MixDestination::init(destId, v4), 6);
  EXPECT_EQ(errorsOf("Entry", "SEND_FAILED"), sendFailed);
  EXPECT_EQ(node.mix->connCreds->size(), 0u);
  // A pool of four holding the destination and one more node of it: too few.
  node.mix->pubNodeInfo.erase(ids[3]);
  const double low = errorsOf("Entry", "LOW_MIX_POOL");
  // Three members are left and the destination is one of them, so only two remain for a path of
  // three hops.
  send(Bytes(10, 1), MixDestination::init(ids[0], v4), 0);
  EXPECT_EQ(errorsOf("Entry", "LOW_MIX_POOL"), low + 1);
}

}  // namespace
}  // namespace ravo::mix
