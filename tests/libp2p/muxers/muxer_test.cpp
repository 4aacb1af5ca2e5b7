// What every multiplexer shares: the base behaviour of `Muxer`, its errors, the
// provider record.
#include "libp2p/muxers/muxer.h"

#include <gtest/gtest.h>

#include "libp2p/muxers/muxer_support.h"
#include "libp2p/muxers/yamux/yamux.h"

namespace ravo {
namespace {

using namespace testing;

// Overrides nothing, so calls on it reach the base class's own versions.
class PlainMuxer : public Muxer {};

using MuxerBaseTest = MuxerTest;

TEST_F(MuxerBaseTest, BaseBehaviour) {
  // The cast gives the null a type, which picks the overload for muxers.
  EXPECT_EQ(shortLog(static_cast<const Muxer*>(nullptr)), "nil");
  auto m = makeRc<PlainMuxer>();
  // Without a connection, closing completes at once.
  auto closed = m->close();
  EXPECT_TRUE(closed.completed());
  EXPECT_TRUE(m->handle().completed());
  auto conn = ScriptedStream::make({});
  // The same muxer is closed again below: the earlier close, made with no connection, must not
  // stop the later one from reaching this connection.
  m->connection = conn;
  EXPECT_EQ(shortLog(m), shortLog(static_cast<const Connection*>(conn.get())));
  waitFor(m->close());
  EXPECT_TRUE(conn->closed());
}

TEST(MuxerDeathTest, AbstractOperations) {
  auto m = makeRc<PlainMuxer>();
  // The death assertion runs its statement in a child process, so `m` is still usable for the next
  // one. The pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH((void)m->newStream(), "\\[Muxer.newStream\\] abstract method not implemented!");
  EXPECT_DEATH((void)m->getStreams(), "\\[Muxer.getStreams\\] abstract method not implemented!");
}

TEST(MuxerErrors, TooManyChannelsIsAMuxerAndLPError) {
  // Taking `e` by its deduced type keeps `throw e` from slicing it to a base.
  auto caughtAs = [](auto e) {
    std::string out;
    try {
      throw e;
    } catch (const MuxerError& m) {
      out += std::string("MuxerError:") + m.what();
    }
    // A second throw is needed because one try block runs only the first handler that matches.
    try {
      throw e;
    } catch (const LPError& l) {
      out += std::string(" LPError:") + l.name();
    }
    return out;
  };
  EXPECT_EQ(caughtAs(TooManyChannels()),
            "MuxerError:max allowed channel count exceeded LPError:TooManyChannels");
  EXPECT_EQ(caughtAs(YamuxError("Wrong header")), "MuxerError:Wrong header LPError:YamuxError");
}

TEST_F(MuxerBaseTest, ProviderBuildsTheMuxer) {
  MuxerProvider p{[](Rc<Connection> c) -> Rc<Muxer> {
                    return makeRc<Yamux>(std::move(c), 10, YamuxDefaultWindow, 1000, ZeroDuration,
                                         ZeroDuration);
                  },
                  std::string(YamuxCodec)};
  EXPECT_EQ(p.codec, "/yamux/1.0.0");
  auto conn = ScriptedStream::make({});
  auto m = p.newMuxer(conn);
  EXPECT_EQ(m->connection.get(), conn.get());
  // Construction alone leaves both handlers unset, so there is no running task to wait for before
  // the connection is closed.
  EXPECT_FALSE(m->handler);
  EXPECT_FALSE(m->streamHandler);
  waitFor(conn->close());
}

}  // namespace
}  // namespace ravo
