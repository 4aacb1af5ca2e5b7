/*
 * Expands multiaddresses that start with a DNS name, on top of two virtual lookups that a subclass
 * supplies. The first component selects the path: a dnsaddr address goes through recursive TXT
 * lookups, the other DNS kinds through one address lookup, and anything else is returned as it
 * came. The recursion passes one shared budget down all its branches, which limits the total work
 * together with the depth. Errors in multiaddress results become MaError exceptions, except where
 * an unreadable address or entry is tolerated.
 */
#include "libp2p/nameresolving/nameresolver.h"

#include <array>
#include <optional>
#include <unordered_set>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p nameresolver");

namespace {

const MultiCodec kDns = codec("dns");
const MultiCodec kDns4 = codec("dns4");
const MultiCodec kDns6 = codec("dns6");
const MultiCodec kDnsAddr = codec("dnsaddr");
const MultiCodec kP2p = codec("p2p");
constexpr std::string_view kDnsAddrPrefix = "dnsaddr=";

bool isDnsCode(MultiCodec c) {
  return c == kDns || c == kDns4 || c == kDns6 || c == kDnsAddr;
}

// The code of the first component, or none for an empty or unreadable address.
std::optional<MultiCodec> firstCode(const MultiAddress& address) {
  auto code = address.protoCode();
  if (code.isErr()) return std::nullopt;
  return code.value();
}

// The value of a multiaddress result, or its text raised as `MaError`.
template <class T>
T maValue(MaResult<T> r) {
  // Unwraps a result so that the coroutines below can chain calls; the error reaches the caller
  // through the future.
  if (r.isErr()) throw maErr(r.error());
  return std::move(r).value();
}
void maValue(MaResult<void> r) {
  if (r.isErr()) throw maErr(r.error());
}

}  // namespace

std::string domainName(SocketDomain domain) {
  switch (domain.value) {
    case AF_UNSPEC:
      return "AF_UNSPEC";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return std::to_string(domain.value);
  }
}

// Takes all that follows the second slash of the first component: in "/dns4/H" the slashes are at
// 0 and 5, so the value starts at 6. A value that contains slashes itself stays whole.
std::string getHostname(const MultiAddress& address) {
  auto first = address.getPart(0);
  if (first.isErr()) return "";
  std::string text = toString(first.value());
  size_t second = text.find('/', text.find('/') + 1);
  if (text.empty() || second == std::string::npos) return "";
  return text.substr(second + 1);
}

// The base versions exist to fail loudly; a concrete resolver must override both lookups before
// any expansion is used.
ResolveTxtFuture NameResolver::resolveTxt(std::string) {
  raiseAssert("[NameResolver.resolveTxt] abstract method not implemented!");
}

ResolveIpFuture NameResolver::resolveIp(std::string, uint16_t, SocketDomain) {
  raiseAssert("[NameResolver.resolveIp] abstract method not implemented!");
}

ResolveMaFuture NameResolver::resolveOneAddress(MultiAddress address, SocketDomain domain) {
  Rc<NameResolver> self(this);
  MultiAddress portPart = maValue(address.getPart(1));
  // The port is read high byte first: 4001 is stored as 0F A1, and 15 * 256 + 161 = 4001.
  std::array<uint8_t, 2> port{};
  int n = maValue(portPart.protoArgument(port));
  if (n == 0) throw maErr("Incorrect port number");
  // A longer value (not a port) is not copied and leaves the port at 0.
  uint16_t portNumber = static_cast<uint16_t>(port[0] << 8 | port[1]);
  std::vector<TransportAddress> resolved =
      co_await resolveIp(getHostname(address), portNumber, domain);

  MultiAddress rest;
  rest.data = initVBuffer();
  int count = maValue(address.len());
  for (int i = 0; i < count; ++i) {
    MultiAddress part = maValue(address.getPart(i));
    // DNS components are left out wherever they stand, not just in first place; the others keep
    // their order.
    if (!isDnsCode(maValue(part.protoCode()))) maValue(rest.append(part));
  }
  std::vector<MultiAddress> out;
  out.reserve(resolved.size());
  for (const auto& ta : resolved) {
    // Just the IP component of the built address is used. The transport and port come from the
    // original address, so the TCP given here does not show in the result and a udp address stays
    // udp.
    MultiAddress ip = maValue(maValue(MultiAddress::init(ta, IPPROTO_TCP)).getPart(0));
    maValue(ip.append(rest));
    out.push_back(std::move(ip));
  }
  co_return out;
}

ResolveMaFuture NameResolver::resolveMAddress(MultiAddress address) {
  Rc<NameResolver> self(this);
  std::optional<MultiCodec> code = firstCode(address);
  // An address whose first component cannot be read also comes back unchanged instead of raising.
  if (!code || !isDnsCode(*code)) co_return std::vector<MultiAddress>{address};
  std::vector<MultiAddress> found;
  if (*code == kDnsAddr) {
    found = co_await resolveDnsAddr(address, 0);
  } else {
    // dns4 asks for IPv4 alone, dns6 for IPv6 alone, and plain dns for both families.
    int domain = *code == kDns4 ? AF_INET : *code == kDns6 ? AF_INET6 : AF_UNSPEC;
    found = co_await resolveOneAddress(address, SocketDomain{domain});
  }
  std::vector<MultiAddress> out;
  // Duplicates are removed here; resolveDnsAddr called directly may return the same address more
  // than once.
  std::unordered_set<MultiAddress> seen;
  for (auto& ma : found)
    if (seen.insert(ma).second) out.push_back(std::move(ma));
  co_return out;
}

ResolveMaFuture NameResolver::resolveDnsAddr(MultiAddress address, int depth) {
  // Each outer call gets a new budget, and the recursion shares it by reference, so sibling
  // branches draw on the same count.
  return followDnsAddr(std::move(address), depth, makeRc<Budget>());
}

ResolveMaFuture NameResolver::followDnsAddr(MultiAddress address, int depth, Rc<Budget> budget) {
  Rc<NameResolver> self(this);
  std::optional<MultiCodec> code = firstCode(address);
  // An empty optional differs from the code too, so unreadable addresses return here. This is also
  // where the recursion ends for concrete addresses, before any budget is spent.
  if (code != kDnsAddr) co_return std::vector<MultiAddress>{address};
  RAVO_TRACE("Resolving dnsaddr", (ma, toString(address)));
  // With a limit of 6, depths 0 to 6 may look up and depth 7 gives nothing.
  if (depth > MaxDnsAddrDepth) {
    RAVO_INFO("Stopping DNSADDR recursion, probably malicious", (ma, toString(address)));
    co_return std::vector<MultiAddress>{};
  }
  if (budget->lookups <= 0) {
    RAVO_INFO("Stopping DNSADDR expansion, too many lookups", (ma, toString(address)));
    co_return std::vector<MultiAddress>{};
  }
  // Taken before the await, so a lookup counts even if it finds nothing.
  --budget->lookups;
  std::vector<std::string> txt = co_await resolveTxt("_dnsaddr." + getHostname(address));
  RAVO_TRACE("txt entries", (txt, txt));

  std::optional<MultiAddress> peer;
  // Holds the whole p2p component, which is compared with the same component of each entry.
  if (maValue(address.contains(kP2p))) peer = maValue(address[kP2p]);
  std::vector<MultiAddress> out;
  for (const auto& entry : txt) {
    // A name can carry TXT records for other purposes; those without the prefix are passed over.
    if (!std::string_view(entry).starts_with(kDnsAddrPrefix)) continue;
    auto parsed = MultiAddress::init(std::string_view(entry).substr(kDnsAddrPrefix.size()));
    if (parsed.isErr()) {
      // One bad record of a zone must not hide the good ones beside it.
      RAVO_DEBUG("Skipping a malformed DNSADDR entry", (entry, entry), (error, parsed.error()));
      continue;
    }
    const MultiAddress& next = parsed.value();
    // An entry that names no peer is kept; it is dropped only when both sides name one and they
    // differ.
    if (peer && maValue(next.contains(kP2p)) && maValue(next[kP2p]) != *peer) continue;
    // Entries are followed one after another, which gives the depth-first order and lets earlier
    // records use the budget first.
    std::vector<MultiAddress> nested = co_await followDnsAddr(next, depth + 1, budget);
    for (auto& ma : nested) out.push_back(std::move(ma));
  }
  if (out.empty()) RAVO_DEBUG("Failed to resolve a DNSADDR", (ma, toString(address)));
  co_return out;
}

}  // namespace ravo
