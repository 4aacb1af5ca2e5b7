/*
 * Expands wildcard TCP listen addresses into the addresses of the host's interfaces whenever the
 * switch's peer info runs its mappers. `setup` installs a mapper that keeps the service alive and
 * calls `expand`, `run` triggers an update so that the mapper takes effect, and `stop` takes the
 * mapper out before updating once more. The expansion itself is in free functions that hold no
 * state: they read the port and host bytes out of each address and rebuild it from what the
 * provider returns at that moment.
 */
#include "libp2p/services/wildcardresolverservice.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/services/servicemapper.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p wildcardresolverservice");

namespace {

using WildcardAddressMapper =
    ServiceAddressMapper<WildcardAddressResolverService, &WildcardAddressResolverService::expand>;

// The parts of `ma` after its first two (the IP and TCP parts); empty when
// there are none.
Opt<MultiAddress> partsAfterTcp(const MultiAddress& ma) {
  auto n = ma.len();
  if (n.isErr() || n.value() <= 2) return none();
  auto rest = ma.getParts(2, n.value() - 1);
  if (rest.isErr()) return none();
  return some(std::move(rest.value()));
}

void appendExpansion(std::vector<MultiAddress>& out, const NetworkInterfaceProvider& provider,
                     AddressFamily family, uint16_t port, const Opt<MultiAddress>& rest) {
  for (auto& a : getWildcardMultiAddresses(provider(family), IPPROTO_TCP, port)) {
    // `append` changes `a` in place. An address that cannot take the suffix is skipped, since
    // without it the address would announce something other than what the listener serves.
    if (rest.isOk() && a.append(rest.value()).isErr()) continue;
    out.push_back(std::move(a));
  }
}

}  // namespace

Rc<WildcardAddressResolverService> WildcardAddressResolverService::make(
    NetworkInterfaceProvider provider) {
  auto s = makeRc<WildcardAddressResolverService>();
  s->networkInterfaceProvider = std::move(provider);
  return s;
}

Future<bool, Raises<CancelledError, LPError>> WildcardAddressResolverService::setup(Rc<Switch> sw) {
  Rc<WildcardAddressResolverService> self(this);
  RAVO_DEBUG("Setting up WildcardAddressResolverService");
  const bool hasBeenSetup = co_await Service::setup(sw);
  // Pushed only when the base set-up answers true, so a call that answers false adds no second
  // mapper.
  if (hasBeenSetup) sw->peerInfo->addressMappers.push_back(WildcardAddressMapper{self});
  co_return hasBeenSetup;
}

Future<void, Raises<CancelledError, LPError>> WildcardAddressResolverService::run(Rc<Switch> sw) {
  RAVO_TRACE("Running WildcardAddressResolverService");
  co_await update(sw->peerInfo);
}

Future<bool, CancelOnly> WildcardAddressResolverService::stop(Rc<Switch> sw) {
  Rc<WildcardAddressResolverService> self(this);
  RAVO_DEBUG("Stopping WildcardAddressResolverService");
  const bool hasBeenStopped = co_await Service::stop(sw);
  if (hasBeenStopped) {
    // The mapper has to go before the update, which would otherwise expand the wildcards again.
    // Removing it also drops the reference it held; `self` keeps the service alive for the rest of
    // the coroutine.
    WildcardAddressMapper::removeFrom(*sw->peerInfo, this);
    auto refreshed = update(sw->peerInfo);
    // Waits for the update to end without raising its error: `stop` may raise only a cancellation,
    // so that alone is passed on, and an `LPError` does not change the result.
    co_await awaitFinished(refreshed);
    if (refreshed.cancelled()) throw CancelledError();
  }
  co_return hasBeenStopped;
}

std::vector<MultiAddress> WildcardAddressResolverService::expand(
    std::vector<MultiAddress> listenAddrs) const {
  return expandWildcardAddresses(networkInterfaceProvider, listenAddrs);
}

bool isLoopbackOrUp(const NetworkInterface& networkInterface) {
  return networkInterface.ifType == InterfaceType::IfSoftwareLoopback ||
         networkInterface.state == InterfaceState::StatusUp;
}

std::vector<InterfaceAddress> WildcardAddressResolverService::getAddresses(AddressFamily family) {
  std::vector<InterfaceAddress> out;
  for (const auto& ni : getInterfaces()) {
    if (!isLoopbackOrUp(ni)) continue;
    for (const auto& a : ni.addresses)
      if (a.host.family == family) out.push_back(a);
  }
  return out;
}

std::vector<MultiAddress> getWildcardMultiAddresses(const std::vector<InterfaceAddress>& addresses,
                                                    int protocol, uint16_t port) {
  std::vector<MultiAddress> out;
  for (const auto& a : addresses) {
    TransportAddress host = a.host;
    // The interface supplies only the host; the port is the listener's.
    host.port = port;
    if (host.family != AddressFamily::IPv4 && host.family != AddressFamily::IPv6) continue;
    auto ma = MultiAddress::init(host, protocol);
    if (ma.isOk()) out.push_back(std::move(ma.value()));
  }
  return out;
}

Result<Bytes, std::string> getProtocolArgument(const MultiAddress& ma, MultiCodec codec) {
  auto n = ma.len();
  if (n.isErr()) return err(n.error());
  // Parts are read from the front, so an unreadable part ahead of the wanted one ends the search
  // with its error.
  for (int64_t i = 0; i < n.value(); ++i) {
    auto part = ma.getPart(i);
    if (part.isErr()) return err(part.error());
    auto code = part.value().protoCode();
    if (code.isErr()) return err(code.error());
    if (code.value() == codec) return part.value().protoAddress();
  }
  return err(std::string("Multiaddress codec has not been found"));
}

std::vector<MultiAddress> expandWildcardAddresses(const NetworkInterfaceProvider& provider,
                                                  const std::vector<MultiAddress>& listenAddrs) {
  static const MultiCodec tcp = codec("tcp"), ip4 = codec("ip4"), ip6 = codec("ip6");
  std::vector<MultiAddress> out;
  for (const auto& l : listenAddrs) {
    if (!matchPartial(TCP_IP, l)) {
      out.push_back(l);
      continue;
    }
    auto portBytes = getProtocolArgument(l, tcp);
    // The size check guards the two index reads below.
    if (portBytes.isErr() || portBytes.value().size() < 2) continue;
    // The port is in network byte order: bytes 0x0F and 0xA1 give 15 * 256 + 161 = 4001.
    const uint16_t port = static_cast<uint16_t>(portBytes.value()[0] << 8 | portBytes.value()[1]);
    const bool v4 = matchPartial(IP4, l);
    auto host = getProtocolArgument(l, v4 ? ip4 : ip6);
    if (host.isErr()) continue;
    const Bytes& h = host.value();
    // `all_of` is true for an empty range, so the length is checked too: only four zero bytes for
    // IPv4, or sixteen for IPv6, make a wildcard.
    const bool wildcard = std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; }) &&
                          h.size() == (v4 ? 4u : 16u);
    if (!wildcard) {
      out.push_back(l);
      continue;
    }
    const Opt<MultiAddress> rest = partsAfterTcp(l);
    // With one IPv6 and two IPv4 interface addresses, an IPv6 wildcard becomes three entries and
    // an IPv4 one two. If the provider returns none, the wildcard leaves no entry at all.
    if (!v4) appendExpansion(out, provider, AddressFamily::IPv6, port, rest);
    appendExpansion(out, provider, AddressFamily::IPv4, port, rest);
  }
  return out;
}

}  // namespace ravo
