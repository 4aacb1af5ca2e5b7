// The secure-channel base: byte-serving reads over whole messages, the read
// errors that close both connections, closing the pair together, and the
// protocol's roles and listener handler.
#include "libp2p/protocols/secure/secure.h"

#include <gtest/gtest.h>

#include "libp2p/protocols/secure/noise.h"
#include "libp2p/protocols/secure/secure_support.h"

namespace ravo {
namespace {

using testing::FakeSecureConn;
using testing::ReadStep;
using testing::ScriptedStream;

using SecureConnTest = testing::SecureTest;

// The script is assigned after `make`, so it is in place before a test's first read. With the
// default empty script `readMessage` would hit its assertion, so that form suits tests that only
// close the connection.
Rc<FakeSecureConn> fakeOver(const Rc<Connection>& raw, std::vector<ReadStep> messages = {}) {
  auto s = SecureConn::make<FakeSecureConn>(raw, PeerId{}, none(), none(), ZeroDuration);
  s->messages.assign(messages.begin(), messages.end());
  return s;
}

// Neither error nor hang is set, so `readMessage` returns the bytes at once. The fill value lets a
// test tell which message a byte came from.
ReadStep message(size_t size, uint8_t fill) {
  return {Bytes(size, fill), nullptr, false};
}

TEST_F(SecureConnTest, LongMessageIsServedInPiecesFromOneRead) {
  auto raw = ScriptedStream::make({});
  auto s = fakeOver(raw, {message(100, 7), message(5, 8)});
  uint8_t buf[30];
  // One 100-byte message read through a 30-byte buffer comes out as 30 + 30 + 30 + 10. The call
  // count stays at 1 because the unread rest is kept between reads, and no new message is fetched
  // while some of it is left.
  for (int64_t expected : {30, 30, 30, 10}) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(waitFor(s->readOnce(buf, 30)), expected);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(s->readMessageCalls, 1);
  }
  // The remainder of a message never comes with bytes of the next one.
  EXPECT_EQ(waitFor(s->readOnce(buf, 30)), 5);
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(s->readMessageCalls, 2);
  EXPECT_TRUE(s->activity);
  // The fixture's `TearDown` compares the number of open `SecureConn` objects with the count at
  // the start, so a test that leaves its connection open fails there.
  waitFor(s->close());
}

TEST_F(SecureConnTest, ReadErrorsCloseBothConnections) {
  struct Case {
    const char* name;
    ReadStep step;
    bool eof;
    const char* message;
  };
  // End of stream and reset both surface as `LPStreamEOFError` with the "EOF" prefix and set
  // `isEof`. Other failures, such as a bad tag or incomplete data, surface as `LPStreamError` with
  // the "read error" prefix and leave `isEof` false.
  const Case cases[] = {
      {"end", testing::errorStep(LPStreamEOFError()), true, "Secure connection EOF: Stream EOF!"},
      {"reset", testing::errorStep(LPStreamResetError()), true,
       "Secure connection EOF: Stream Reset!"},
      {"tag", testing::errorStep(NoiseDecryptTagError("decryptWithAd failed tag authentication.")),
       false, "Secure connection read error: decryptWithAd failed tag authentication."},
      {"incomplete", testing::errorStep(LPStreamIncompleteError()), false,
       "Secure connection read error: Incomplete data received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ScriptedStream::make({});
    auto s = fakeOver(raw, {c.step});
    uint8_t buf[8];
    auto read = s->readOnce(buf, 8);
    // The future is kept in a variable so that its failed state and stored exception can be
    // examined below.
    pollFor(read);
    ASSERT_TRUE(read.failed());
    try {
      std::rethrow_exception(read.error());
    } catch (const LPStreamEOFError& e) {
      // Each handler checks the flag as well as the text, so an error of the wrong type fails the
      // test even if its message is right.
      EXPECT_TRUE(c.eof);
      EXPECT_EQ(std::string(e.what()), c.message);
      // Exception pointers compare by identity: the parent has to be the very exception object the
      // script threw, not a copy with equal text.
      EXPECT_EQ(e.parent(), c.step.error);
    } catch (const LPStreamError& e) {
      EXPECT_FALSE(c.eof);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.parent(), c.step.error);
    }
    EXPECT_TRUE(s->closed());
    EXPECT_TRUE(raw->closed());
    // The secured end and the raw end close each other, so a count of 1 shows that the raw close
    // ran a single time.
    EXPECT_EQ(raw->closeImplCalls, 1);
    EXPECT_EQ(s->isEof, c.eof);
    // The one scripted step is already used up, so another `readMessage` call would abort on the
    // empty script.
    if (c.eof) {
      // At the end every read fails at once, without asking for a message.
      auto again = s->readOnce(buf, 8);
      EXPECT_EQ(testing::failureOf(again), "Stream EOF!");
      EXPECT_EQ(s->readMessageCalls, 1);
    }
  }
}

TEST_F(SecureConnTest, CancelledReadLeavesTheConnectionOpen) {
  auto raw = ScriptedStream::make({});
  auto s = fakeOver(raw, {testing::hangStep(), message(3, 1)});
  uint8_t buf[8];
  auto read = s->readOnce(buf, 8);
  testing::steps(2);
  waitFor(cancelAndWait(read));
  EXPECT_TRUE(read.cancelled());
  EXPECT_FALSE(s->closed());
  EXPECT_FALSE(raw->closed());
  // The fake removes a step from the script before it waits on it, so the cancelled read used up
  // the hanging step and this one gets the 3-byte message.
  EXPECT_EQ(waitFor(s->readOnce(buf, 8)), 3);
  waitFor(s->close());
}

TEST_F(SecureConnTest, ClosingTheSecuredConnectionClosesTheRawOneAndWrapsIt) {
  auto raw = ScriptedStream::make({});
  auto s = fakeOver(raw);
  EXPECT_EQ(s->getWrapped(), Rc<Connection>(raw));
  EXPECT_EQ(s->objName, "SecureConn");
  waitFor(s->close());
  EXPECT_TRUE(raw->closed());
  EXPECT_EQ(raw->closeImplCalls, 1);
  // The cast gives the null pointer a type, which selects the `SecureConn` overload of `shortLog`.
  EXPECT_EQ(shortLog(static_cast<const SecureConn*>(nullptr)), "SecureConn(nil)");
}

// `EXPECT_DEATH` runs its statement in a child process, so connections opened there and never
// closed don't touch this process's counters. The expected text is a regular expression, hence the
// escaped brackets.
TEST(SecureConnDeathTest, MisuseIsADefect) {
  EXPECT_DEATH(
      {
        auto s = fakeOver(ScriptedStream::make({}));
        uint8_t b;
        (void)s->readOnce(&b, 0);
      },
      "nbytes must be positive integer");
  // The base class is built directly here because `FakeSecureConn` overrides `readMessage`.
  EXPECT_DEATH(
      {
        auto s = SecureConn::make<SecureConn>(ScriptedStream::make({}), PeerId{}, none(), none(),
                                              ZeroDuration);
        (void)s->readMessage();
      },
      "\\[SecureConn.readMessage\\] abstract method not implemented!");
  EXPECT_DEATH(
      {
        auto p = makeRc<Secure>();
        (void)p->handshake(ScriptedStream::make({}), true, none());
      },
      "\\[Secure.handshake\\] abstract method not implemented!");
}

// ---- the protocol base ----

// A secure protocol whose handshake succeeds (or fails) at once and records the
// role it was asked to take.
class FakeSecure : public Secure {
 public:
  bool fail = false;
  int calls = 0;
  bool lastInitiator = false;
  // Kept so that a test can still wait on the secured connection after the listener handler has
  // returned. It is not assigned when the handshake fails.
  Rc<FakeSecureConn> last;

  static Rc<FakeSecure> make() {
    auto p = makeRc<FakeSecure>();
    p->init();
    return p;
  }

  // The call and role are recorded before the failure is thrown, so failed handshakes count too.
  // As this is a coroutine, the throw ends up in the returned future.
  Future<Rc<SecureConn>, LPStreamErrors> handshake(Rc<Connection> conn, bool initiator,
                                                   Opt<PeerId>) override {
    ++calls;
    lastInitiator = initiator;
    if (fail) throw NoiseHandshakeError("Noise handshake signature verify failed.");
    last = fakeOver(conn);
    co_return Rc<SecureConn>(last);
  }
};

using SecureTest = testing::SecureTest;

Rc<ScriptedStream> rawConn(Direction dir) {
  auto s = makeRc<ScriptedStream>();
  s->objName = "ScriptedStream";
  s->dir = dir;
  s->initStream();
  return s;
}

TEST_F(SecureTest, RoleAndTransportDirectionFollowTheConnection) {
  for (Direction dir : {Direction::Out, Direction::In}) {
    SCOPED_TRACE(toString(dir));
    auto p = FakeSecure::make();
    auto raw = rawConn(dir);
    Rc<Connection> secured = waitFor(p->secure(raw, none()));
    // An outgoing connection makes this side the initiator, an incoming one the responder.
    EXPECT_EQ(p->lastInitiator, dir == Direction::Out);
    EXPECT_EQ(secured->transportDir, dir);
    EXPECT_EQ(secured->dir, dir);
    waitFor(secured->close());
  }
}

TEST_F(SecureTest, RawConnectionClosingClosesTheSecuredOne) {
  auto p = FakeSecure::make();
  auto raw = rawConn(Direction::Out);
  Rc<Connection> secured = waitFor(p->secure(raw, none()));
  waitFor(raw->close());
  // The secured end follows the raw one in its own time, so the test waits for it before checking
  // its state.
  waitFor(secured->join());
  EXPECT_TRUE(secured->closed());
  EXPECT_EQ(raw->closeImplCalls, 1);
}

TEST_F(SecureTest, HandshakeFailureLeavesTheRawConnectionToTheCaller) {
  auto p = FakeSecure::make();
  p->fail = true;
  auto raw = rawConn(Direction::Out);
  auto f = p->secure(raw, none());
  EXPECT_EQ(testing::failureOf(f), "Noise handshake signature verify failed.");
  EXPECT_FALSE(raw->closed());
  waitFor(raw->close());
}

TEST_F(SecureTest, ListenerHandlerSecuresAsResponderAndClosesTheConnection) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto p = FakeSecure::make();
    p->fail = fail;
    ASSERT_TRUE(p->handlerImpl);
    auto raw = rawConn(Direction::In);
    waitFor(p->handlerImpl(raw, "/fake"));
    EXPECT_EQ(p->calls, 1);
    EXPECT_FALSE(p->lastInitiator);
    EXPECT_TRUE(raw->closed());
    if (!fail) {
      // The handler's return guarantees only that the raw connection is closed, so the secured one
      // is joined first.
      waitFor(p->last->join());
      EXPECT_TRUE(p->last->closed());
    }
  }
}

}  // namespace
}  // namespace ravo
