// The decoder of large frames on its own: what it measures and decodes is
// what the loop's decoder makes of the same bytes; its jobs are taken in
// turns by address, so one address's many frames delay another's by one
// frame; a job whose reader went leaves its line, and closing runs the
// waiting ones on the loop.
#include "libp2p/protocols/pubsub/frame_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {
namespace {

// A frame of `messages` relayed messages of 24 bytes each.
Bytes messagesFrame(size_t messages) {
  RPCMsg rpc;
  for (size_t i = 0; i < messages; ++i)
    rpc.messages.push_back(Message{{}, Bytes(24, static_cast<uint8_t>(i)), {}, "t", {}, {}});
  return encodeRpcMsg(rpc, false);
}

std::shared_ptr<FrameAside> aside(Bytes bytes) {
  auto f = std::make_shared<FrameAside>();
  f->bytes = std::move(bytes);
  return f;
}

int64_t budgetOf(const FrameAside& f) {
  return decodeBudget(static_cast<int64_t>(f.bytes.size()));
}

// Adds `who` to `*finished` once its job has run.
Future<void> record(std::string who, Future<void, CancelOnly> job,
                    std::vector<std::string>* finished) {
  co_await job;
  finished->push_back(std::move(who));
}

TEST(FrameDecoderCrossThread, MeasuresAndDecodesAsTheLoopWould) {
  auto decoder = makeRc<FrameDecoder>();
  auto frame = aside(messagesFrame(5000));
  waitFor(decoder->measure("/ip4/127.0.0.2", frame, budgetOf(*frame)));
  ASSERT_TRUE(frame->needs.isOk());
  EXPECT_EQ(frame->needs.value(), measureRpcMsg(frame->bytes, budgetOf(*frame)).value());
  waitFor(decoder->decode("/ip4/127.0.0.2", frame, frame->needs.value()));
  ASSERT_TRUE(frame->rpc.isOk());
  EXPECT_EQ(frame->rpc.value(), decodeRpcMsg(frame->bytes).value());

  Bytes nothing;
  for (int i = 0; i < 100000; ++i) nothing.insert(nothing.end(), {0x0a, 0x00});
  auto refused = aside(std::move(nothing));
  waitFor(decoder->measure("/ip4/127.0.0.2", refused, budgetOf(*refused)));
  ASSERT_TRUE(refused->needs.isErr());
  EXPECT_EQ(refused->needs.error(), ProtoError::BufferOverflow);
  EXPECT_EQ(decoder->pending(), 0u);
}

TEST(FrameDecoderCrossThread, TakesJobsInTurnsByAddress) {
  auto decoder = makeRc<FrameDecoder>();
  constexpr int Flood = 8;
  std::vector<std::string> finished;
  std::vector<Future<void>> waits;
  std::vector<std::shared_ptr<FrameAside>> frames;
  for (int i = 0; i < Flood; ++i) {
    frames.push_back(aside(messagesFrame(20000)));
    waits.push_back(
        record("flood", decoder->measure("/ip4/127.0.0.2", frames.back(), budgetOf(*frames.back())),
               &finished));
  }
  frames.push_back(aside(messagesFrame(10)));
  waits.push_back(
      record("honest", decoder->measure("/ip4/127.0.0.3", frames.back(), budgetOf(*frames.back())),
             &finished));
  for (auto& w : waits) waitFor(w);
  ASSERT_EQ(finished.size(), static_cast<size_t>(Flood + 1));
  const auto at = std::find(finished.begin(), finished.end(), "honest") - finished.begin();
  // Behind the jobs the thread held when it came, and the one of the flood
  // whose turn came first.
  EXPECT_LE(at, static_cast<std::ptrdiff_t>(FrameJobsInFlight) + 1);
  for (const auto& f : frames) EXPECT_TRUE(f->needs.isOk());
}

TEST(FrameDecoderCrossThread, AJobWhoseReaderWentLeavesItsLineAndCloseRunsTheRestHere) {
  auto decoder = makeRc<FrameDecoder>();
  std::vector<std::shared_ptr<FrameAside>> frames;
  std::vector<Future<void, CancelOnly>> jobs;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(aside(messagesFrame(20000)));
    // Marked, so that a job that ran is told from one that did not.
    frames.back()->needs = ok(int64_t{-1});
    jobs.push_back(decoder->measure("/ip4/127.0.0.2", frames.back(), budgetOf(*frames.back())));
  }
  // The last waits in its line: its reader goes.
  waitFor(cancelAndWait(jobs.back()));
  EXPECT_EQ(decoder->pending(), 5u);
  decoder->close();
  EXPECT_EQ(decoder->pending(), 0u);
  for (size_t i = 0; i + 1 < jobs.size(); ++i) {
    EXPECT_TRUE(jobs[i].completed()) << i;
    EXPECT_GT(frames[i]->needs.value(), 0) << i;
  }
  EXPECT_TRUE(jobs.back().cancelled());
  EXPECT_EQ(frames.back()->needs.value(), -1);
  // Closed, it decodes on the loop.
  auto late = aside(messagesFrame(10));
  auto done = decoder->measure("/ip4/127.0.0.2", late, budgetOf(*late));
  EXPECT_TRUE(done.completed());
  EXPECT_TRUE(late->needs.isOk());
}

}  // namespace
}  // namespace ravo
