// Helpers of the secure-channel tests: a fixture that also checks that every
// secured connection a test opens is closed, and `FakeSecureConn`, a secured
// connection whose messages come from a script instead of a cipher.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <exception>

#include "libp2p/protocols/secure/secure.h"
#include "libp2p/stream/stream_support.h"

namespace ravo::testing {

class SecureTest : public StreamTest {
 protected:
  SecureTest() : open_(stillOpen()) {}
  void TearDown() override {
    // A pair closed from one side finishes closing in the detached cleanup
    // task, a few loop steps after both ends report closed.
    steps(20);
    StreamTest::TearDown();
    EXPECT_EQ(stillOpen(), open_) << "SecureConn left open";
  }

 private:
  static int64_t stillOpen() {
    const auto& c = getThreadDispatcher().counters["SecureConn"];
    return static_cast<int64_t>(c.opened - c.closed);
  }
  int64_t open_;
};

// `readMessage` serves the scripted steps in order (`ReadStep` of the stream
// tests: a message, an error, or a wait ended only by cancellation).
class FakeSecureConn : public SecureConn {
 public:
  std::deque<ReadStep> messages;
  int readMessageCalls = 0;

  Future<Bytes, LPStreamErrors> readMessage() override {
    Rc<FakeSecureConn> self(this);
    ++readMessageCalls;
    RAVO_ASSERT(!messages.empty(), "FakeSecureConn: script used up");
    ReadStep step = std::move(messages.front());
    messages.pop_front();
    if (step.hang) {
      auto never = Future<void, CancelOnly>::init("FakeSecureConn.hang");
      co_await never;
    }
    if (step.error) std::rethrow_exception(step.error);
    co_return step.data;
  }
};

}  // namespace ravo::testing
