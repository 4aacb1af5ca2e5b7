/*
 * Runs one delivery as a chain of dial, write and optional read, each step started only if the one
 * before succeeded. `onMessage` keeps the failure as text, reports it in one place, closes the
 * stream and only then hands the answer to `reply`. That writes it to a reply connection, whose
 * dialer callback fans it out as one send for each SURB.
 */
#include "mix/exit_layer.h"

#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "mix/mix_metrics.h"

namespace ravo::mix {

namespace {

// What is left of a step's time; never zero, which `wait` would not watch.
Duration remaining(Moment deadline) {
  // A deadline already passed gives a negative remainder, which is raised to 1 ms so the step
  // still times out.
  Duration left = deadline - now();
  return left < milliseconds(1) ? milliseconds(1) : left;
}

// The sends report their own failures; the dispatch only waits for all of them.
Future<void, LPStreamErrors> awaitAll(std::vector<FutureBaseRef> futs) {
  co_await allFutures(futs);
}

}  // namespace

ExitLayer ExitLayer::init(Dial* sw, OnReplyDialer onReplyDialer,
                          std::shared_ptr<DestReadBehaviors> destReadBehavior) {
  ExitLayer e;
  e.sw = sw;
  e.onReplyDialer = std::move(onReplyDialer);
  e.destReadBehavior = std::move(destReadBehavior);
  return e;
}

Future<void, CancelOnly> ExitLayer::onMessage(std::string codec, Bytes message, MultiAddress destAddr,
                                              PeerId destPeerId, std::vector<SURB> surbs) {
  Rc<Connection> destConn;
  Bytes response;
  bool replying = false;
  std::string failure;
  {
    // Dial and write share this deadline: a dial that takes 7 of the 10 seconds leaves 3 for the
    // write.
    const Moment deadline = fromNow(deliverTimeout);
    auto dialing = wait(sw->dial(destPeerId, {destAddr}, {codec}, false), remaining(deadline));
    // Waits without raising the dial's outcome, so its time-out, error or cancellation ends up in
    // `failure` and is reported below.
    co_await awaitFinished(dialing);
    if (!dialing.completed()) {
      failure = dialing.cancelled() ? "Future operation cancelled!" : errorMsg(dialing.error());
    } else {
      destConn = dialing.value();
      auto writing = wait(destConn->write(message), remaining(deadline));
      co_await awaitFinished(writing);
      if (!writing.completed()) {
        failure = writing.cancelled() ? "Future operation cancelled!" : errorMsg(writing.error());
      } else if (!surbs.empty()) {
        auto found = destReadBehavior->find(codec);
        if (found == destReadBehavior->end()) {
          RAVO_ERROR("No destReadBehavior for codec", (codec, codec));
        } else {
          // The read gets its own full allowance, whatever the dial and write have used.
          auto reading = wait(found->second(destConn), answerTimeout);
          co_await awaitFinished(reading);
          if (!reading.completed()) {
            failure = reading.cancelled() ? "Future operation cancelled!" : errorMsg(reading.error());
          } else {
            response = reading.value();
            // A flag rather than a test of `response`, since an empty answer is still sent back.
            replying = true;
          }
        }
      }
    }
  }
  if (!failure.empty()) {
    RAVO_ERROR("Failed to dial next hop: ", (err, failure));
    incCounter(mixMessagesError(), {"ExitLayer", "DIAL_FAILED"});
  }
  if (destConn) co_await destConn->close();
  if (replying) co_await reply(std::move(surbs), std::move(response));
}

Future<void, CancelOnly> ExitLayer::reply(std::vector<SURB> surbs, Bytes response) {
  if (surbs.empty()) co_return;
  auto replyConn = MixReplyConnection::make(std::move(surbs), replyDialerCbFactory());
  auto writing = replyConn->write(std::move(response));
  co_await awaitFinished(writing);
  // Noted now and raised at the end, so that the reply connection is closed first.
  const bool cancelled = writing.cancelled();
  if (writing.failed()) {
    RAVO_ERROR("could not reply", (description, errorMsg(writing.error())));
    incCounter(mixMessagesError(), {"ExitLayer", "REPLY_FAILED"});
  }
  co_await replyConn->close();
  if (cancelled) throw CancelledError();
}

MixReplyDialer ExitLayer::replyDialerCbFactory() const {
  // Copied so that the callback does not depend on this object's lifetime.
  OnReplyDialer send = onReplyDialer;
  return [send](std::vector<SURB> surbs, Bytes msg) -> Future<void, LPStreamErrors> {
    std::vector<FutureBaseRef> respFuts;
    respFuts.reserve(surbs.size());
    for (auto& surb : surbs) respFuts.emplace_back(send(std::move(surb), msg));
    return awaitAll(std::move(respFuts));
  };
}

}  // namespace ravo::mix
