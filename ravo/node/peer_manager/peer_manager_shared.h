// What the peer manager's source files share (the manager is one class whose
// concerns live in files of their own, peer_manager_*.cpp): the log texts of
// peers, addresses and counts, and the wrapper that keeps a task of the manager
// from failing into the runtime. Internal to the peer manager.
//
// Plain functions; the wrapped task runs on the loop that awaits it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/peers.h"

namespace ravo::peer_manager_detail {

inline std::string firstAddr(const RemotePeerInfo& peer) {
  return peer.addrs.empty() ? std::string() : toString(peer.addrs.front());
}

inline std::string fullId(const PeerId& id) {
  return toString(id);
}

inline std::vector<std::string> addrTexts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

inline std::vector<std::string> idTexts(const std::vector<Rc<RemotePeerInfo>>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(fullId(p->peerId));
  return out;
}

inline std::string countPair(size_t a, int64_t b) {
  return std::to_string(a) + "/" + std::to_string(b);
}

// Runs a task of the manager to its end: a failure is logged, never raised, so
// no task of the manager can fail into the runtime; cancellation passes.
template <class E>
Future<void, Raises<>> logged(Future<void, E> task, std::string what) {
  RAVO_LOG_TOPICS("ravo node peer_manager");
  co_await awaitFinished(task);
  if (task.cancelled()) throw CancelledError();
  if (task.failed())
    RAVO_ERROR("peer manager task failed", (task, what), (error, errorMsg(task.error())));
}

}  // namespace ravo::peer_manager_detail
