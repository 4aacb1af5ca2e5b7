#include "ravo/ravo_lightpush/callbacks.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"

namespace ravo {

uint32_t proofFailureCode(ProofFailure::Kind kind) {
  switch (kind) {
    case ProofFailure::Kind::OverShare: return 429;
    case ProofFailure::Kind::Full: return 503;
    case ProofFailure::Kind::Failed: break;
  }
  return 504;
}

Result<RavoMessage, std::string> checkAndGenerateRLNProof(const Rc<RlnRelayPort>& rln,
                                                          RavoMessage message) {
  // A proof that came with the message stays: the relay's validators judge it.
  if (!message.proof.empty()) return ok(std::move(message));
  if (!rln) {
    RAVO_NOTICE("Publishing message without RLN proof");
    return ok(std::move(message));
  }
  const double epoch = static_cast<double>(getNowInNanosecondTime() / 1000000000);
  auto proved = rln->appendRLNProof(message, epoch);
  if (proved.isErr()) return err(proved.error());
  return ok(std::move(message));
}

Future<Result<int64_t, RelayPushFailure>> relayPush(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln,
                                                    RequestSource client, PubsubTopic topic,
                                                    RavoMessage message) {
  RavoMessage msg;
  // A message the node proves is its own from here on: its check takes the
  // node's share, which no client can fill. One that came with its proof is
  // checked in its client's shares, as a relayed message is in its sender's.
  const bool provedHere = rln && message.proof.empty();
  if (provedHere) {
    // Made off the loop: a proof takes most of a second.
    const double epoch = static_cast<double>(getNowInNanosecondTime() / 1000000000);
    auto proved = co_await rln->appendRLNProofFor(std::move(message), epoch, client);
    if (proved.isErr()) co_return err(RelayPushFailure{proofFailureCode(proved.error().kind),
                                                       std::move(proved.error().text)});
    msg = std::move(proved.value());
  } else {
    auto checked = checkAndGenerateRLNProof(rln, std::move(message));
    if (checked.isErr()) co_return err(RelayPushFailure{504, checked.error()});
    msg = std::move(checked.value());
  }
  auto validating =
      relay->validateMessage(topic, msg, provedHere ? RequestSource{} : std::move(client));
  auto valid = co_await validating;
  // Not judged for want of room: the client may push it again later.
  if (valid.isErr() && valid.error().retry)
    co_return err(RelayPushFailure{429, std::string(TooManyRequestsText)});
  if (valid.isErr()) co_return err(RelayPushFailure{420, std::move(valid.error().text)});
  auto publishing = relay->publish(topic, msg);
  auto published = co_await publishing;
  if (published.isOk()) co_return ok(published.value());
  // The hash does not cover the proof: it is the hash of the message received.
  RAVO_NOTICE("Lightpush request has not been published to any peers",
              (msg_hash, to0xHex(computeMessageHash(topic, msg))),
              (reason, enumName(published.error())));
  auto answer = mapPubishingErrorToPushResult(published.error());
  co_return err(RelayPushFailure{answer.error().code, answer.error().desc.get(""), true});
}

namespace {

Future<PushResult> currentRelayPush(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln, RequestSource client,
                                    PubsubTopic topic, RavoMessage message) {
  auto pushing = relayPush(std::move(relay), std::move(rln), std::move(client), std::move(topic),
                           std::move(message));
  auto pushed = co_await pushing;
  if (pushed.isOk()) co_return lightpushSuccessResult(static_cast<uint32_t>(pushed.value()));
  co_return lighpushErrorResult(pushed.error().code, pushed.error().text);
}

}  // namespace

PushMessageHandler getRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln) {
  // Not a coroutine itself: the handler's copies may go while a push runs.
  return [relay, rln](RequestSource client, PubsubTopic topic, RavoMessage message) {
    return currentRelayPush(relay, rln, std::move(client), std::move(topic), std::move(message));
  };
}

}  // namespace ravo
