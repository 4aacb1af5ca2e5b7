#include "library/ravo_thread_requests/requests/protocols/filter_request.h"

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "library/events/json_events.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/ravo_filter_v2/client.h"

namespace ravo::library {

namespace {

struct OpTexts {
  std::string_view noPeer;
  std::string_view timedOut;
};

OpTexts textsOf(FilterOp op) {
  switch (op) {
    case FilterOp::SUBSCRIBE:
      return {"could not find peer with RavoFilterSubscribeCodec when subscribing",
              "filter subscription timed out"};
    case FilterOp::UNSUBSCRIBE:
      return {"could not find peer with RavoFilterSubscribeCodec when unsubscribing",
              "filter un-subscription timed out"};
    case FilterOp::UNSUBSCRIBE_ALL:
      break;
  }
  return {"could not find peer with RavoFilterSubscribeCodec when unsubscribing all",
          "filter un-subscription all timed out"};
}

// The peer an unsubscribe goes to: where the subscription was made, else the
// one the peer manager selects.
Rc<RemotePeerInfo> peerFor(const FilterRequest& req, const std::vector<ContentTopic>& topics,
                           const FilterSessions& sessions, PeerManager& pm) {
  if (req.operation == FilterOp::UNSUBSCRIBE) {
    for (const auto& t : topics) {
      auto it = sessions.subscribedAt.find({req.pubsubTopic, t});
      if (it != sessions.subscribedAt.end()) return it->second;
    }
  } else if (req.operation == FilterOp::UNSUBSCRIBE_ALL && sessions.lastPeer) {
    return sessions.lastPeer;
  }
  auto selected = pm.selectPeer(std::string(RavoFilterSubscribeCodec));
  return selected ? *selected : nullptr;
}

// Keeps the table in step with an operation the peer accepted.
void remember(FilterSessions& s, const FilterRequest& req, const std::vector<ContentTopic>& topics,
              const Rc<RemotePeerInfo>& peer) {
  switch (req.operation) {
    case FilterOp::SUBSCRIBE:
      for (const auto& t : topics) s.subscribedAt[{req.pubsubTopic, t}] = peer;
      s.lastPeer = peer;
      return;
    case FilterOp::UNSUBSCRIBE:
      for (const auto& t : topics) s.subscribedAt.erase({req.pubsubTopic, t});
      break;
    case FilterOp::UNSUBSCRIBE_ALL:
      std::erase_if(s.subscribedAt,
                    [&](const auto& e) { return e.second->peerId == peer->peerId; });
      break;
  }
  const bool lastHoldsSome =
      s.lastPeer && std::any_of(s.subscribedAt.begin(), s.subscribedAt.end(), [&](const auto& e) {
        return e.second->peerId == s.lastPeer->peerId;
      });
  if (!lastHoldsSome)
    s.lastPeer = s.subscribedAt.empty() ? nullptr : s.subscribedAt.begin()->second;
}

Future<FilterSubscribeResult> runOp(const FilterRequest& req, Rc<RavoNode> node,
                                    std::vector<ContentTopic> topics, Rc<RemotePeerInfo> peer) {
  switch (req.operation) {
    case FilterOp::SUBSCRIBE:
      return filterSubscribe(node, ok(req.pubsubTopic), std::move(topics), peer);
    case FilterOp::UNSUBSCRIBE:
      return filterUnsubscribe(node, ok(req.pubsubTopic), std::move(topics), peer);
    case FilterOp::UNSUBSCRIBE_ALL:
      break;
  }
  return filterUnsubscribeAll(node, peer);
}

}  // namespace

Future<RequestResult> process(FilterRequest& req, NodeSlot& slot, RavoContext& ctx) {
  auto fail = [&](std::string_view text) -> RequestResult {
    RAVO_ERROR("fail filter process", (error, std::string(text)), (op, enumName(req.operation)));
    return err(std::string(text));
  };
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  Rc<RavoNode> node = slot.ravo->node;
  if (!node->ravoFilterClient) co_return fail("FilterRequest ravo.node.ravoFilterClient is nil");
  if (!slot.filter) slot.filter = std::make_shared<FilterSessions>();
  std::shared_ptr<FilterSessions> sessions = slot.filter;

  // One handler per context, so each push is one event.
  if (req.operation == FilterOp::SUBSCRIBE && !sessions->handlerRegistered) {
    node->ravoFilterClient->registerPushHandler(onReceivedMessage(ctx));
    sessions->handlerRegistered = true;
  }

  const OpTexts texts = textsOf(req.operation);
  std::vector<ContentTopic> topics;
  if (req.operation != FilterOp::UNSUBSCRIBE_ALL) topics = splitText(req.contentTopics, ',');
  Rc<RemotePeerInfo> peer = peerFor(req, topics, *sessions, *node->peerManager);
  if (!peer) co_return fail(texts.noPeer);

  auto changed = runOp(req, node, topics, peer);
  auto within = finishedWithin(changed, req.limit);
  if (!co_await within) co_return fail(texts.timedOut);
  auto res = co_await changed;
  // A refusal carries the service's own text.
  if (res.isErr()) co_return fail(replaceInvalidUtf8(toString(res.error())));
  remember(*sessions, req, topics, peer);
  co_return ok(std::string());
}

}  // namespace ravo::library
