/*
 * Turns a multiaddress into a socket address, asks the system for a socket's own address and
 * decides whether an address is publicly reachable. The conversion first checks the address
 * against the accepted patterns, then reads either a Unix path from the first component, or the IP
 * from the first and the port from the second. The public check builds on that conversion and
 * refuses special IP ranges by comparing prefixes. No state is shared, and a failed conversion
 * comes back as an error text.
 */
#include "libp2p/wire.h"

#include <sys/socket.h>

#include <algorithm>

namespace ravo {

namespace {

// The socket path field, terminator included.
constexpr size_t kUnixPathField = 108;

bool isWireAddress(const MultiAddress& ma) {
  return match(TCP_IP, ma) || match(WebSockets_IP, ma) || match(UNIX, ma) || match(UDP_IP, ma) ||
         match(QUIC_V1_IP, ma);
}

// Compares the first `bits` bits, masking the last byte when fewer than eight remain. For {172,
// 16} and 12 bits the second mask is 0xf0: 31 & 0xf0 is 16, so 172.31.x.x is inside, while 32 &
// 0xf0 is 32, so 172.32.x.x is outside. Both `a` and `prefix` must cover `bits`, rounded up to
// whole bytes.
bool inPrefix(std::span<const uint8_t> a, std::initializer_list<uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++p, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

// Globally routable unicast or multicast: not in a special-purpose range
// (private, shared, loopback, link-local, documentation, benchmarking,
// reserved, the IPv4 protocol assignments, translation and discard prefixes).
bool isGlobal(const TransportAddress& t) {
  if (t.family == AddressFamily::IPv4) {
    const auto& a = t.address_v4();
    return !(a[0] == 0 || a[0] == 10 || inPrefix(a, {172, 16}, 12) || inPrefix(a, {192, 168}, 16) ||
             inPrefix(a, {100, 64}, 10) || a[0] == 127 || inPrefix(a, {169, 254}, 16) ||
             inPrefix(a, {192, 0, 0}, 24) || inPrefix(a, {192, 0, 2}, 24) ||
             inPrefix(a, {198, 51, 100}, 24) || inPrefix(a, {203, 0, 113}, 24) ||
             inPrefix(a, {198, 18}, 15) || inPrefix(a, {240}, 4));
  }
  if (t.family != AddressFamily::IPv6) return false;
  const auto& a = t.address_v6();
  auto group = [&](int i) { return static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]); };
  bool zeroTo = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zeroTo && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if (inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return false;
  if (inPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;
  if (inPrefix(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;
  // This is 2001::/23: after the 16 bits of group 0, seven more must be zero, which is the same as
  // group(1) <= 0x1ff. The block is refused except for the smaller ranges in `allowed`.
  if (group(0) == 0x2001 && group(1) <= 0x1ff) {
    bool tail0 = group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0 && group(6) == 0;
    bool allowed = (group(1) == 1 && tail0 && (group(7) == 1 || group(7) == 2)) || group(1) == 3 ||
                   (group(1) == 4 && group(2) == 0x112 && group(3) == 0) ||
                   (group(1) >= 0x20 && group(1) <= 0x2f);
    if (!allowed) return false;
  }
  return !(inPrefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32) || inPrefix(a, {0xfc}, 7) ||
           inPrefix(a, {0xfe, 0x80}, 10));
}

}  // namespace

MaResult<TransportAddress> initTAddress(const MultiAddress& address) {
  if (!isWireAddress(address))
    return err("MultiAddress must be wire address (tcp, udp or unix): " + toString(address));
  auto first = address[0];
  if (first.isErr()) return err(first.error());
  auto code = first.value().protoCode();
  if (code.isErr()) return err(code.error());

  if (code.value() == codec("unix")) {
    // The path ends at its first NUL; it must leave room for the terminator.
    auto value = first.value().protoAddress();
    if (value.isErr()) return err(value.error());
    const Bytes& path = value.value();
    size_t n = std::find(path.begin(), path.end(), 0) - path.begin();
    if (n == 0 || n >= kUnixPathField) return err(std::string("Incorrect Unix domain address"));
    return ok(TransportAddress::unixPath(
        std::string_view(reinterpret_cast<const char*>(path.data()), n)));
  }
  // Whatever is not ip4 counts as IPv6 from here on, which relies on the isWireAddress check
  // above.
  bool v4 = code.value() == codec("ip4");
  TransportAddress t;
  t.family = v4 ? AddressFamily::IPv4 : AddressFamily::IPv6;
  // A view of the array inside `t`, so protoArgument fills the result directly.
  std::span<uint8_t> ip =
      v4 ? std::span<uint8_t>(t.address_v4()) : std::span<uint8_t>(t.address_v6());
  auto n = first.value().protoArgument(ip);
  if (n.isErr()) return err(n.error());
  if (n.value() == 0)
    return err(std::string(v4 ? "Incorrect IPv4 address" : "Incorrect IPv6 address"));
  auto second = address[1];
  if (second.isErr()) return err(second.error());
  uint8_t port[2];
  auto pn = second.value().protoArgument(port);
  if (pn.isErr()) return err(pn.error());
  if (pn.value() == 0) return err(std::string("Incorrect port number"));
  // Network byte order, high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
  t.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return ok(t);
}

TransportAddress getLocalAddress(AsyncFD sock) {
  TransportAddress t;
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &len) == 0)
    fromSAddr(storage, len, t);
  return t;
}

bool isPublicMA(const MultiAddress& address) {
  // Host names are answered before the conversion, whose failure would count as not public.
  if (matchPartial(DNS, address)) return true;
  auto t = initTAddress(address);
  return t.isOk() && isGlobal(t.value());
}

}  // namespace ravo
