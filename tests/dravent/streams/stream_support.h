// Helpers of the stream tests: a fixture that checks every stream and transport
// a test opens is closed again, a source reader whose bytes the test hands over
// piece by piece, a sink writer whose loop takes only the bytes the test grants,
// and a pipe pair.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "dravent/dravent.h"
#include "dravent/streams/asyncstream.h"
#include "dravent/transports/transport_support.h"

namespace ravo::testing {

// Transports, servers and streams must all be closed by a test's end.
class StreamTest : public TransportTest {
 protected:
  StreamTest()
      : readers_(stillOpen(AsyncStreamReaderTrackerName)),
        writers_(stillOpen(AsyncStreamWriterTrackerName)) {}
  void TearDown() override {
    TransportTest::TearDown();
    EXPECT_EQ(stillOpen(AsyncStreamReaderTrackerName), readers_) << "a reader left open";
    EXPECT_EQ(stillOpen(AsyncStreamWriterTrackerName), writers_) << "a writer left open";
  }

 private:
  static int64_t stillOpen(const char* name) {
    const auto& c = getThreadDispatcher().counters[name];
    return static_cast<int64_t>(c.opened - c.closed);
  }
  int64_t readers_, writers_;
};

// A reader with a loop that produces exactly what the test feeds it, one
// `upload` per piece, then ends or fails when told.
class ScriptedReader : public AsyncStreamReader {
 public:
  struct Piece {
    std::string data;
    bool end = false;
    std::exception_ptr error;
  };
  Rc<AsyncQueue<Piece>> pieces = newAsyncQueue<Piece>();

  void feed(std::string_view s) { pieces->addLastNoWait(Piece{std::string(s), false, nullptr}); }
  void end() { pieces->addLastNoWait(Piece{"", true, nullptr}); }
  void fail(std::exception_ptr e) { pieces->addLastNoWait(Piece{"", false, std::move(e)}); }
};

inline Future<void, Raises<>> scriptedLoop(Rc<AsyncStreamReader> r) {
  auto* s = static_cast<ScriptedReader*>(r.get());
  Rc<AsyncQueue<ScriptedReader::Piece>> pieces = s->pieces;
  try {
    for (;;) {
      ScriptedReader::Piece p = co_await pieces->popFirst();
      if (p.end || p.error) {
        if (s->state == AsyncStreamState::Running) {
          s->state = p.end ? AsyncStreamState::Finished : AsyncStreamState::Error;
          s->error = p.error;
        }
        break;
      }
      co_await upload(s->buffer, reinterpret_cast<const uint8_t*>(p.data.data()),
                      static_cast<int64_t>(p.data.size()));
    }
  } catch (const CancelledError&) {
    if (s->state == AsyncStreamState::Running) s->state = AsyncStreamState::Stopped;
  }
  s->buffer->forget();
}

inline Rc<ScriptedReader> newScriptedReader(int64_t bufferSize = 16384) {
  auto r = makeRc<ScriptedReader>();
  init(r, nullptr, &scriptedLoop, bufferSize);
  return r;
}

// The whole input at once, then the end.
inline Rc<ScriptedReader> scriptedInput(std::string_view input) {
  auto r = newScriptedReader();
  if (!input.empty()) r->feed(input);
  r->end();
  return r;
}

// A writer with a loop that takes queued bytes into `taken` only as far as the
// test grants them: each grant lets it take up to that many bytes of the front
// item.
class SinkWriter : public AsyncStreamWriter {
 public:
  std::string taken;
  Rc<AsyncQueue<int64_t>> grants = newAsyncQueue<int64_t>();
  void grant(int64_t n) { grants->addLastNoWait(n); }
  void stop() { grants->addLastNoWait(0); }  // ends the loop
};

inline Future<void, Raises<>> sinkLoop(Rc<AsyncStreamWriter> w) {
  auto* s = static_cast<SinkWriter*>(w.get());
  Rc<AsyncQueue<int64_t>> grants = s->grants;
  Rc<WriteQueue> queue = s->queue;
  try {
    for (;;) {
      int64_t n = co_await grants->popFirst();
      if (n == 0) break;
      co_await queue->waitItem();
      if (queue->empty()) continue;
      WriteItem& item = queue->front();
      int64_t k = std::min(n, item.size);
      s->taken.append(reinterpret_cast<const char*>(item.data()), static_cast<size_t>(k));
      item.advance(k);
      if (item.size == 0) queue->finishFront();
    }
  } catch (const CancelledError&) {
  }
  if (s->state == AsyncStreamState::Running) s->state = AsyncStreamState::Finished;
}

inline Rc<SinkWriter> newSinkWriter(int64_t queueSize) {
  auto w = makeRc<SinkWriter>();
  auto below = makeRc<AsyncStreamWriter>();  // never written: the sink ends here
  w->wsource = below;
  init(w, below, &sinkLoop, queueSize);
  return w;
}

// A pipe whose read end is a transport; the test writes the other end.
struct PipeSource {
  Rc<StreamTransport> transport;
  int w = -1;

  PipeSource() {
    PipeEnds ends = createAsyncPipe();
    transport = fromPipe(ends.read);
    w = ends.write;
    (void)setDescriptorBlocking(w, true);
  }
  void feed(std::string_view s) const {
    if (::write(w, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  void end() {
    if (w >= 0) closeFd(w);
    w = -1;
  }
  void close() {
    end();
    if (transport) waitFor(closeWait(transport));
    transport = nullptr;
  }
};

inline std::vector<uint8_t> crlf() {
  return {'\r', '\n'};
}

}  // namespace ravo::testing
