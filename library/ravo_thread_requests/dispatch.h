// Runs a request on the worker with the handler of its kind. Worker thread only.
#pragma once

#include "libp2p/peerid.h"
#include "library/ravo_context.h"

namespace ravo::library {

Future<RequestResult> processRequest(RavoThreadRequest& req, NodeSlot& slot, RavoContext& ctx);

// The failure text of every kind but node creation while the slot is empty.
inline constexpr std::string_view kNodeNotInitialized = "node is not initialized";

// Whether `fut` finished before `limit` passed; when it did not, it has been
// cancelled and awaited. Told by which of the two came first, not by how `fut`
// ended: an operation that gives way to its cancellation may still end with an
// answer of its own (a cancelled dial's failure text, a publish whose local
// delivery was cut), and that answer must not stand in for the time-out.
Future<bool> finishedWithin(FutureBaseRef fut, Duration limit);

// Peer ids in their text form, joined by "," (no peer: the empty text).
inline std::string peerIdList(const std::vector<PeerId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(toString(id));
  return joinTexts(texts, ",");
}

}  // namespace ravo::library

namespace ravo::library {
// What a kind answers on a node until its operations reach the node's parts.
inline constexpr std::string_view kNotWired = "request not available in this build";
}  // namespace ravo::library
