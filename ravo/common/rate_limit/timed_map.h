// `TimedMap`: the sliding-expiry map from peer to state with which the request
// limiters forget a peer that stopped asking (entries expire at or before the
// moment of the next access). The container is the shared expiring template of
// libp2p/protocols/pubsub/timedcache; this adds the text form of an entry.
//
// Used on one loop only; no locks.
#pragma once

#include <optional>
#include <string>

#include "foundation/text.h"
#include "libp2p/protocols/pubsub/timedcache.h"

namespace ravo {

// "TimedEntry: key:<key>, val:<value>, addedAt:<n>ns, expiresAt:<n>ns".
template <class K, class V>
requires HasTextForm<K> && HasTextForm<V> std::string toString(const TimedEntry<K, V>& e) {
  return "TimedEntry: key:" + textOf(e.key) + ", val:" + textOf(e.value) +
         ", addedAt:" + toString(e.addedAt) + ", expiresAt:" + toString(e.expiresAt);
}

// "nil" for no entry.
template <class K, class V>
requires HasTextForm<K> && HasTextForm<V> std::string toString(
    const std::optional<TimedEntry<K, V>>& e) {
  return e ? toString(*e) : std::string("nil");
}

}  // namespace ravo
