// Body readers and writers: reading through the stack, closing every layer but
// the connection's own stream, overflow detection and the closing races.
#include "dravent/apps/http/httpbodyrw.h"

#include <gtest/gtest.h>

#include "dravent/streams/boundstream.h"
#include "dravent/streams/chunkstream.h"
#include "dravent/streams/stream_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;

class HttpBodyTest : public StreamTest {
 protected:
  HttpBodyTest() : bodyReaders_(counter(HttpBodyReaderTrackerName)) {}
  void TearDown() override {
    StreamTest::TearDown();
    EXPECT_EQ(open(HttpBodyReaderTrackerName), bodyReaders_.opened - bodyReaders_.closed);
  }
  static TrackerCounter counter(const char* name) { return getThreadDispatcher().counters[name]; }
  static int64_t open(const char* name) {
    auto c = counter(name);
    return static_cast<int64_t>(c.opened - c.closed);
  }

 private:
  TrackerCounter bodyReaders_;
};

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST_F(HttpBodyTest, ClosingAChunkedBodyClosesEveryLayerButTheSource) {
  auto source = scriptedInput("5\r\nhello\r\n0\r\n\r\nnext");
  auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(source));
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(chunked), 100, BoundCmp::LessOrEqual);
  auto body = newHttpBodyReader({bounded, chunked});
  EXPECT_EQ(body->rsource, Rc<AsyncStreamReader>(bounded));
  EXPECT_EQ(text(waitFor(read(Rc<AsyncStreamReader>(body)))), "hello");
  EXPECT_FALSE(hasOverflow(*body));

  TrackerCounter readers = counter(AsyncStreamReaderTrackerName);
  TrackerCounter bodies = counter(HttpBodyReaderTrackerName);
  waitFor(closeWait(body));
  EXPECT_EQ(body->bstate, HttpState::Closed);
  for (auto* r :
       std::initializer_list<AsyncStreamReader*>{body.get(), bounded.get(), chunked.get()})
    EXPECT_EQ(r->state, AsyncStreamState::Closed);
  EXPECT_EQ(counter(AsyncStreamReaderTrackerName).closed, readers.closed + 3);
  EXPECT_EQ(counter(HttpBodyReaderTrackerName).closed, bodies.closed + 1);
  // The stream underneath is the owner's, and so is what follows the body.
  EXPECT_FALSE(closed(*source));
  EXPECT_EQ(text(waitFor(read(Rc<AsyncStreamReader>(source)))), "next");
  waitFor(closeWait(Rc<AsyncStreamReader>(source)));
}

TEST_F(HttpBodyTest, SecondCloseWaitCompletesAtOnce) {
  auto source = newScriptedReader();
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(source), 10);
  auto body = newHttpBodyReader({bounded});
  auto first = closeWait(body);
  auto second = closeWait(body);
  EXPECT_TRUE(second.finished());
  EXPECT_FALSE(first.finished());
  waitFor(first);
  EXPECT_EQ(body->bstate, HttpState::Closed);
  EXPECT_EQ(bounded->state, AsyncStreamState::Closed);
  waitFor(closeWait(Rc<AsyncStreamReader>(source)));
}

TEST_F(HttpBodyTest, CancellingCloseWaitDoesNotStopTheClosing) {
  auto source = newScriptedReader();
  auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(source));
  auto body = newHttpBodyReader({chunked});
  auto closing = closeWait(body);
  cancelSoon(baseOf(closing));
  pollFor(closing);
  EXPECT_TRUE(closing.completed());
  EXPECT_EQ(body->bstate, HttpState::Closed);
  EXPECT_EQ(chunked->state, AsyncStreamState::Closed);
  waitFor(closeWait(Rc<AsyncStreamReader>(source)));
}

TEST_F(HttpBodyTest, ClosedAsAPlainReaderLeavesTheLayersOpen) {
  auto source = newScriptedReader();
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(source), 10);
  auto body = newHttpBodyReader({bounded});
  waitFor(closeWait(Rc<AsyncStreamReader>(body)));
  steps(1);
  EXPECT_EQ(body->state, AsyncStreamState::Closed);
  EXPECT_EQ(body->bstate, HttpState::Alive);
  EXPECT_FALSE(closed(*bounded));
  waitFor(closeWait(body));  // the layers still close through the body's own type
  EXPECT_EQ(bounded->state, AsyncStreamState::Closed);
  waitFor(closeWait(Rc<AsyncStreamReader>(source)));
}

TEST_F(HttpBodyTest, Overflow) {
  struct Case {
    const char* name;
    std::string input;
    uint64_t bound;
    bool twoLayers;
    bool overflow;
  } cases[] = {
      {"one layer", "0123456789", 4, false, false},
      {"body goes on past the bound", "0123456789", 4, true, true},
      {"body ends at the bound", "0123", 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = scriptedInput(c.input);
    auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(source), c.bound);
    std::vector<Rc<AsyncStreamReader>> layers = {bounded};
    if (c.twoLayers) layers.push_back(source);
    auto body = newHttpBodyReader(layers);
    // Not at the bound yet: never an overflow.
    EXPECT_FALSE(hasOverflow(*body));
    EXPECT_EQ(waitFor(read(Rc<AsyncStreamReader>(body))).size(), c.bound);
    steps(3);
    EXPECT_EQ(hasOverflow(*body), c.overflow);
    waitFor(closeWait(body));
    if (!c.twoLayers) waitFor(closeWait(Rc<AsyncStreamReader>(source)));
  }
}

TEST_F(HttpBodyTest, WriterClosesItsLayersThenItself) {
  auto sink = newSinkWriter(4);
  auto pass = makeRc<AsyncStreamWriter>();
  init(pass, Rc<AsyncStreamWriter>(sink), StreamWriterLoop{});
  TrackerCounter writers = counter(HttpBodyWriterTrackerName);
  auto body = newHttpBodyWriter({pass, sink});
  EXPECT_EQ(counter(HttpBodyWriterTrackerName).opened, writers.opened + 1);
  auto closing = closeWait(body);
  EXPECT_EQ(body->bstate, HttpState::Closing);
  EXPECT_FALSE(closed(*body));  // only after its layers
  waitFor(closing);
  EXPECT_EQ(body->bstate, HttpState::Closed);
  EXPECT_EQ(body->state, AsyncStreamState::Closed);
  EXPECT_EQ(sink->state, AsyncStreamState::Closed);
  EXPECT_EQ(pass->state, AsyncStreamState::Closed);
  EXPECT_EQ(counter(HttpBodyWriterTrackerName).closed, writers.closed + 1);
  EXPECT_TRUE(closeWait(body).finished());
}

TEST(HttpBodyDeathTest, NoStream) {
  EXPECT_DEATH(newHttpBodyReader({}), "At least one stream must be added");
  EXPECT_DEATH(newHttpBodyWriter({}), "At least one stream must be added");
}

}  // namespace
}  // namespace ravo
