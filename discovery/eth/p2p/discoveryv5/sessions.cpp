#include "discovery/eth/p2p/discoveryv5/sessions.h"

#include <algorithm>
#include <string_view>

#include "libp2p/crypto/util.h"

namespace ravo {

Session::~Session() {
  burnMem(readKey.data(), readKey.size());
  burnMem(writeKey.data(), writeKey.size());
}

Nonce nextNonce(Session& session, const SkRngFill& rng) {
  Nonce n;
  uint32_t c = session.counter;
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

void Sessions::store(const NodeId& id, const Address& address, Rc<Session> session) {
  cache_.put(makeKey(id, address), std::move(session));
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
  cache_.del(makeKey(id, address));
}

void Sessions::setEnr(const NodeId& id, const Address& address, const Record& record) {
  auto s = cache_.peek(makeKey(id, address));
  if (s.isOk()) s.value()->enr = record;
}

}  // namespace ravo
