/*
 * Adds up payload sizes with overflow-checked signed arithmetic and builds the abbreviated copies
 * that log records show. The list forms of `byteSize` go through `sumOf`, which calls the overload
 * of the element type; `shortLog` of a control part or an RPC goes through `shortAll` in the same
 * way. Nothing here keeps state or changes its argument.
 */
#include "libp2p/protocols/pubsub/rpc/messages.h"

#include "libp2p/utility.h"

namespace ravo {

namespace {

// Signed overflow would be undefined, so the builtin detects it and the assertion reports it
// instead of a wrapped total being passed on.
int64_t checkedSum(int64_t a, int64_t b) {
  int64_t r;
  RAVO_ASSERT(!__builtin_add_overflow(a, b, &r), "byteSize overflows");
  return r;
}

int64_t len(size_t n) {
  return static_cast<int64_t>(n);
}

template <class T>
int64_t sumOf(const std::vector<T>& items) {
  int64_t total = 0;
  for (const auto& item : items) total = checkedSum(total, byteSize(item));
  return total;
}

int64_t idsSize(const std::vector<MessageId>& ids) {
  int64_t total = 0;
  for (const auto& id : ids) total = checkedSum(total, len(id.size()));
  return total;
}

std::vector<std::string> shortIds(const std::vector<MessageId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(shortLog(ByteView(id)));
  return out;
}

// `front()` sits inside `decltype` and is not evaluated, so an empty list is fine.
template <class T>
auto shortAll(const std::vector<T>& items) {
  std::vector<decltype(shortLog(items.front()))> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(shortLog(item));
  return out;
}

}  // namespace

// A 38-byte author, 100 bytes of data, an 8-byte seqno, a 64-byte signature, no key and a 5-byte
// topic give 215.
int64_t byteSize(const Message& msg) {
  int64_t n = len(msg.fromPeer.data.size());
  for (size_t part :
       {msg.data.size(), msg.seqno.size(), msg.signature.size(), msg.key.size(), msg.topic.size()})
    n = checkedSum(n, len(part));
  return n;
}

int64_t byteSize(const std::vector<Message>& msgs) {
  return sumOf(msgs);
}

int64_t byteSize(const ControlIHave& ihave) {
  return checkedSum(len(ihave.topicID.size()), idsSize(ihave.messageIDs));
}

int64_t byteSize(const std::vector<ControlIHave>& ihaves) {
  return sumOf(ihaves);
}

int64_t byteSize(const ControlIWant& iwant) {
  return idsSize(iwant.messageIDs);
}

int64_t byteSize(const std::vector<ControlIWant>& iwants) {
  return sumOf(iwants);
}

MessageLog shortLog(const Message& msg) {
  return {shortLog(msg.fromPeer),
          shortLog(ByteView(msg.data)),
          shortLog(ByteView(msg.seqno)),
          msg.topic,
          shortLog(ByteView(msg.signature)),
          shortLog(ByteView(msg.key))};
}

ControlIHaveLog shortLog(const ControlIHave& ihave) {
  return {shortLog(std::string_view(ihave.topicID)), shortIds(ihave.messageIDs)};
}

ControlIWantLog shortLog(const ControlIWant& iwant) {
  return {shortIds(iwant.messageIDs)};
}

ControlGraftLog shortLog(const ControlGraft& graft) {
  return {shortLog(std::string_view(graft.topicID))};
}

// The peers and the backoff do not show up in the log.
ControlPruneLog shortLog(const ControlPrune& prune) {
  return {shortLog(std::string_view(prune.topicID))};
}

ControlMessageLog shortLog(const ControlMessage& control) {
  return {shortAll(control.ihave), shortAll(control.iwant), shortAll(control.graft),
          shortAll(control.prune)};
}

// An absent control part logs like an empty one, and ping and pong are left out.
RPCMsgLog shortLog(const RPCMsg& rpc) {
  return {rpc.subscriptions, shortAll(rpc.messages),
          rpc.control ? shortLog(*rpc.control) : ControlMessageLog{}};
}

RPCMsg withSubs(const std::vector<std::string>& topics, bool subscribe) {
  RPCMsg rpc;
  rpc.subscriptions.reserve(topics.size());
  for (const auto& t : topics) rpc.subscriptions.push_back({subscribe, t});
  return rpc;
}

}  // namespace ravo
