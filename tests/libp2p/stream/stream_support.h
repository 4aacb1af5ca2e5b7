// Helpers of the stream tests: a fixture that checks that every stream a test
// opens is closed by its end (tracker counters and the open-streams gauge back
// where they were), and `ScriptedStream`, a connection whose reads follow a
// script and whose writes are recorded (`HeldWrites`: and kept in flight).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/transports/transport_support.h"
#include "foundation/bytes.h"
#include "libp2p/stream/connection.h"

namespace ravo::testing {

// The samples of `libp2p_open_streams` as "type/dir" -> value.
inline std::map<std::string, double> openStreamSamples() {
  std::map<std::string, double> out;
  openStreamsGauge().collect([&](std::string_view, std::span<const std::string>,
                                 std::span<const std::string> values, double value, Timestamp) {
    if (values.size() == 2) out[values[0] + "/" + values[1]] = value;
  });
  return out;
}

inline Bytes hexBytes(std::string_view hex) {
  return hexToSeqByte(hex);
}

// Every stream and transport a test opens must be closed by its end.
class StreamTest : public TransportTest {
 protected:
  static constexpr const char* kNames[] = {"LPStream", "Connection", "BufferStream",
                                           "DraventStream", "ScriptedStream"};
  StreamTest() : gauge_(openStreamSamples()) {
    for (size_t i = 0; i < std::size(kNames); ++i) open_[i] = stillOpen(kNames[i]);
  }
  void TearDown() override {
    TransportTest::TearDown();
    for (size_t i = 0; i < std::size(kNames); ++i)
      EXPECT_EQ(stillOpen(kNames[i]), open_[i]) << kNames[i] << " left open";
    for (const auto& [key, value] : openStreamSamples())
      EXPECT_EQ(value, gauge_.count(key) ? gauge_[key] : 0.0) << "libp2p_open_streams " << key;
  }

 private:
  static int64_t stillOpen(const char* name) {
    const auto& c = getThreadDispatcher().counters[name];
    return static_cast<int64_t>(c.opened - c.closed);
  }
  std::map<std::string, double> gauge_;
  int64_t open_[std::size(kNames)] = {};
};

// One scripted answer of `readOnce`: bytes (served over as many calls as the
// readers' counts need), an error, or a wait that ends only by cancellation.
struct ReadStep {
  Bytes data;
  std::exception_ptr error;
  bool hang = false;
};
inline ReadStep bytesStep(std::string_view hex) {
  return {hexBytes(hex), nullptr, false};
}
template <class E>
ReadStep errorStep(E e) {
  return {{}, std::make_exception_ptr(e), false};
}
inline ReadStep hangStep() {
  return {{}, nullptr, true};
}

// A connection over a script: once the script is used up, a read returns 0
// (the end of the stream) and later reads fail with `LPStreamEOFError`, like a
// socket. Writes are recorded, one entry per call.
class ScriptedStream : public Connection {
 public:
  std::deque<ReadStep> script;
  std::vector<Bytes> writes;
  int readCalls = 0;
  int closeImplCalls = 0;
  // The end is known as soon as the last scripted byte is read, as when a
  // socket's end arrives with its data.
  bool eofWithLastBytes = false;

  static Rc<ScriptedStream> make(std::vector<ReadStep> steps, Duration timeout = ZeroDuration) {
    auto s = makeRc<ScriptedStream>();
    s->script.assign(steps.begin(), steps.end());
    s->objName = "ScriptedStream";
    s->timeout = timeout;
    s->initStream();
    return s;
  }

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override {
    Rc<ScriptedStream> self(this);
    ++readCalls;
    if (isEof) throw LPStreamEOFError();
    if (script.empty()) {
      isEof = true;
      co_return 0;
    }
    ReadStep& step = script.front();
    if (step.hang) {
      auto never = Future<void, CancelOnly>::init("ScriptedStream.hang");
      co_await never;
    }
    if (step.error) {
      auto e = step.error;
      script.pop_front();
      std::rethrow_exception(e);
    }
    int64_t n = std::min<int64_t>(nbytes, static_cast<int64_t>(step.data.size()));
    std::copy(step.data.begin(), step.data.begin() + n, pbytes);
    step.data.erase(step.data.begin(), step.data.begin() + n);
    if (step.data.empty()) script.pop_front();
    if (script.empty() && eofWithLastBytes) isEof = true;
    activity = true;
    co_return n;
  }

  Future<void, LPStreamErrors> write(Bytes msg) override {
    writes.push_back(std::move(msg));
    activity = true;
    return Future<void, LPStreamErrors>::completedVoid();
  }

  Future<void, Raises<>> closeImpl() override {
    ++closeImplCalls;
    return Connection::closeImpl();
  }

  Rc<Connection> getWrapped() override { return nullptr; }

  // Bytes of the script not yet read.
  size_t unread() const {
    size_t n = 0;
    for (const auto& s : script) n += s.data.size();
    return n;
  }
};

// A `ScriptedStream` whose writes stay in flight until the test finishes
// them, as a socket's do until the loop has seen them taken.
class HeldWrites : public ScriptedStream {
 public:
  std::vector<Future<void, LPStreamErrors>> pending;
  // Whether the stream was closed when each write arrived.
  std::vector<bool> closedAt;

  static Rc<HeldWrites> make(std::vector<ReadStep> steps = {}) {
    auto s = makeRc<HeldWrites>();
    s->script.assign(steps.begin(), steps.end());
    s->objName = "ScriptedStream";
    s->initStream();
    return s;
  }
  Future<void, LPStreamErrors> write(Bytes msg) override {
    closedAt.push_back(closed());
    writes.push_back(std::move(msg));
    pending.push_back(Future<void, LPStreamErrors>::init("HeldWrites.write"));
    return pending.back();
  }
  // Finishes every write in flight, then lets the loop see it.
  void takeAll() {
    for (size_t i = 0; i < pending.size(); ++i)
      if (!pending[i].finished()) pending[i].complete();
    steps(5);
  }
};

}  // namespace ravo::testing
