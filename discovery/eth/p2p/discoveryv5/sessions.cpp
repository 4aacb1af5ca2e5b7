/*
 * Pairs an LRU cache of sessions with two maps that record which source address holds which keys.
 * A store first makes room, within the address's share or in the full cache, and then records the
 * key and puts the session. Whatever removes a session must also call `forget`, or the address
 * would stay charged for it.
 */
#include "discovery/eth/p2p/discoveryv5/sessions.h"

#include <algorithm>
#include <string_view>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

Session::~Session() {
  burnMem(readKey.data(), readKey.size());
  burnMem(writeKey.data(), writeKey.size());
}

Nonce nextNonce(Session& session, const SkRngFill& rng) {
  Nonce n;
  uint32_t c = session.counter;
  // Counter 258 gives the bytes 0, 0, 1, 2.
  n[0] = static_cast<uint8_t>(c >> 24);
  n[1] = static_cast<uint8_t>(c >> 16);
  n[2] = static_cast<uint8_t>(c >> 8);
  n[3] = static_cast<uint8_t>(c);
  rng(std::span<uint8_t>(n).subspan(4));
  session.counter = c + 1;  // wraps at 2^32
  return n;
}

size_t SessionKeyHash::operator()(const SessionKey& key) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

SessionKey Sessions::makeKey(const NodeId& id, const Address& address) {
  // Zero-filled first: an IPv4 address sets only bytes 32 to 35, and bytes 36 to 47 must be equal
  // for equal endpoints to give equal keys.
  SessionKey k{};
  auto idBytes = toBytesBE(id);
  std::copy(idBytes.begin(), idBytes.end(), k.begin());
  if (address.ip.family == AddressFamily::IPv4)
    std::copy(address.ip.address_v4.begin(), address.ip.address_v4.end(), k.begin() + 32);
  else
    std::copy(address.ip.address_v6.begin(), address.ip.address_v6.end(), k.begin() + 32);
  k[48] = static_cast<uint8_t>(address.port >> 8);
  k[49] = static_cast<uint8_t>(address.port);
  return k;
}

Sessions::Sessions(size_t capacity, size_t perAddress) : cache_(capacity), perAddress_(perAddress) {
  RAVO_ASSERT(perAddress >= 1, "an address may hold at least one session");
}

void Sessions::store(const NodeId& id, const Address& address, Rc<Session> session) {
  const SessionKey key = makeKey(id, address);
  // A known key skips this and keeps its place in its address's order. With capacity 0 the maps
  // must stay empty like the cache.
  if (cache_.capacity() > 0 && !sources_.contains(key)) {
    std::string source = sourceOf(address);
    auto held = bySource_.find(source);
    if (held != bySource_.end() && held->second.size() >= perAddress_) {
      // A copy, because `forget` erases the deque element that a reference would point to.
      const SessionKey oldest = held->second.front();
      cache_.del(oldest);
      forget(oldest);
      if (onShareFull) onShareFull(source);
    } else if (auto out = cache_.evictee(); out.isOk()) {
      forget(out.value());
    }
    // Looked up again, since `forget` may have erased this address's entry when its last session
    // went.
    bySource_[source].push_back(key);
    sources_.emplace(key, std::move(source));
  }
  cache_.put(key, std::move(session));
}

void Sessions::store(const NodeId& id, const Address& address, const AesKey& readKey,
                     const AesKey& writeKey) {
  store(id, address, makeRc<Session>(readKey, writeKey));
}

Rc<Session> Sessions::load(const NodeId& id, const Address& address) {
  auto s = cache_.get(makeKey(id, address));
  if (s.isErr()) return nullptr;
  return s.value();
}

std::optional<AesKey> Sessions::loadReadKey(const NodeId& id, const Address& address) {
  auto s = cache_.get(makeKey(id, address));
  if (s.isErr()) return std::nullopt;
  return s.value()->readKey;
}

void Sessions::del(const NodeId& id, const Address& address) {
  const SessionKey key = makeKey(id, address);
  cache_.del(key);
  forget(key);
}

size_t Sessions::heldBy(const std::string& source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second.size();
}

void Sessions::forget(const SessionKey& key) {
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  auto held = bySource_.find(it->second);
  // The entry exists because both maps change together. The scan is short, as an address holds at
  // most `perAddress_` keys.
  std::erase(held->second, key);
  if (held->second.empty()) bySource_.erase(held);
  sources_.erase(it);
}

void Sessions::setEnr(const NodeId& id, const Address& address, const Record& record) {
  // `peek` leaves the recency alone, where `get` would refresh it.
  auto s = cache_.peek(makeKey(id, address));
  if (s.isOk()) s.value()->enr = record;
}

}  // namespace ravo
