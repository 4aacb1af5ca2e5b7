/*
 * Queues each measuring or decoding request as a job in the line of its source, moves jobs to the
 * worker thread as slots come free, and completes their futures. `queue` makes the job, `topUp`
 * hands it over, and the worker's second callback finishes it and tops up again. Work the thread
 * cannot take runs in `runHere` instead, so a waiting read loop still gets its answer.
 */
#include "libp2p/protocols/pubsub/frame_decoder.h"

#include <utility>

#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {

FrameDecoder::~FrameDecoder() {
  close();
}

Future<void, CancelOnly> FrameDecoder::measure(const std::string& source,
                                               std::shared_ptr<FrameAside> frame, int64_t most) {
  return queue(source, std::move(frame), most, true);
}

Future<void, CancelOnly> FrameDecoder::decode(const std::string& source,
                                              std::shared_ptr<FrameAside> frame, int64_t budget) {
  return queue(source, std::move(frame), budget, false);
}

Future<void, CancelOnly> FrameDecoder::queue(const std::string& source,
                                             std::shared_ptr<FrameAside> frame, int64_t budget,
                                             bool measuring) {
  auto job = makeRc<Job>();
  job->source = source;
  job->frame = std::move(frame);
  job->budget = budget;
  job->measuring = measuring;
  job->done = Future<void, CancelOnly>::init("pubsub frame decoding");
  // Once closed, the job runs before this returns, so the future comes back finished and needs
  // neither a line nor a cancel callback.
  if (closed_) {
    runHere(job);
    return job->done;
  }
  job->owner = this;
  job->done.setCancelCallback(CallbackFunc(&FrameDecoder::cancelled, job));
  // The frame's size goes in as the job's weight.
  lines_.push(job->source, job, static_cast<int64_t>(job->frame->bytes.size()));
  topUp();
  return job->done;
}

void FrameDecoder::work(FrameAside& frame, int64_t budget, bool measuring) {
  if (measuring)
    frame.needs = measureRpcMsg(frame.bytes, budget);
  else
    frame.rpc = decodeRpcMsg(frame.bytes, budget);
}

void FrameDecoder::topUp() {
  while (!closed_ && inFlight_.size() < FrameJobsInFlight) {
    Rc<Job> job = lines_.next();
    if (!job) break;
    // Out of the lines, the job can no longer be withdrawn: cancelling now leaves the thread's
    // work to run, and `finish` skips the finished future.
    job->owner = nullptr;
    inFlight_.push_back(job);
    // The job holds the frame, never the entry: the entry's count is the
    // loop's.
    std::shared_ptr<FrameAside> frame = job->frame;
    const int64_t budget = job->budget;
    const bool measuring = job->measuring;
    const bool queued = worker_.run(
        [frame, budget, measuring] {
          try {
            work(*frame, budget, measuring);
          } catch (...) {
            // Only the allocator raises here: the frame is refused.
            frame->needs = err(ProtoError::BufferOverflow);
            frame->rpc = err(ProtoError::BufferOverflow);
          }
        },
        [this, job](bool ran) {
          // Frees the slot before `topUp` counts the jobs in flight.
          std::erase(inFlight_, job);
          if (ran)
            finish(job);
          else
            runHere(job);
          topUp();
        });
    if (!queued) {
      std::erase(inFlight_, job);
      runHere(job);
    }
  }
}

void FrameDecoder::runHere(const Rc<Job>& job) {
  // A cancelled job is not worth decoding; its future is finished already.
  if (!job->done.finished()) work(*job->frame, job->budget, job->measuring);
  finish(job);
}

void FrameDecoder::finish(const Rc<Job>& job) {
  if (!job->done.finished()) job->done.complete();
}

void FrameDecoder::cancelled(RcObject* env, void*) {
  auto* job = static_cast<Job*>(env);
  if (job->owner != nullptr) {
    job->owner->lines_.withdraw(job->source, job);
    job->owner = nullptr;
  }
}

void FrameDecoder::close() {
  if (closed_) return;
  // Set before the worker closes, so that callbacks run by its closing hand it no further jobs.
  closed_ = true;
  // Lets the running job finish and runs the thread's other jobs here.
  worker_.close();
  for (auto& job : lines_.takeAll()) {
    job->owner = nullptr;
    runHere(job);
  }
}

}  // namespace ravo
