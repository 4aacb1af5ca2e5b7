/*
 * Converts socket addresses between text, `TransportAddress` and the system's `sockaddr` forms,
 * and adds name resolution, dual-stack options and the port number codec. Text enters through
 * `initTAddress`, which parses it locally, or `resolveTAddress`, which asks the system resolver
 * and passes each result through `fromSAddr`; `toSAddr` goes the other way. The `family` field
 * selects which payload is valid, so it is set before a checked accessor is used. For Unix
 * addresses `port` is a marker that a path is present, and `toSAddr` depends on it. Bad address
 * text is thrown as an error, while socket option failures come back as `Result` values.
 */
#include "dravent/transports/common.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dravent/handles.h"

namespace ravo {

// ---- IP address text ----

namespace {

// These texts reach callers unchanged: the parsers throw them as `ValueError`, and `initTAddress`
// copies them into `TransportAddressError`.
constexpr char kInvalid[] = "Invalid IP Address";
constexpr char kRange[] = "Invalid IP Address. Value is out of range";
constexpr char kBadChar[] = "Invalid IP Address. Address contains an invalid character";
constexpr char kTooMany[] = "Invalid IP Address. The address consists of too many groups";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit, which lets `parseIPv6` go on to test for a
// separator.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal groups. As the tail of an IPv6 text, a wrong group count
// is plainly invalid and the octal message is worded differently.
std::array<uint8_t, 4> parseIPv4(std::string_view s, bool tail) {
  std::array<uint8_t, 4> out{};
  int groups = 0, digits = 0, value = 0;
  for (char c : s) {
    if (isDigit(c)) {
      // A further digit after a leading zero is refused, so "0" is a valid group but "01" and "00"
      // are not.
      if (digits > 0 && value == 0)
        throw ValueError(tail ? "Invalid IP address. Octal numbers not allowed"
                              : "Invalid IP address. Octal numbers are not allowed");
      value = value * 10 + (c - '0');
      ++digits;
      // Testing after each digit also keeps `value` small, so a long run of digits cannot overflow
      // it.
      if (value > 255) throw ValueError(kRange);
    } else if (c == '.') {
      // Reached at each dot, so it refuses an empty group as well as a fourth dot. The last group
      // has no dot after it and is checked and stored after the loop.
      if (digits == 0 || groups == 3) throw ValueError(tail ? kInvalid : kTooMany);
      out[groups++] = static_cast<uint8_t>(value);
      digits = value = 0;
    } else {
      throw ValueError(kBadChar);
    }
  }
  if (digits == 0 || groups != 3) throw ValueError(kInvalid);
  out[3] = static_cast<uint8_t>(value);
  return out;
}

std::array<uint8_t, 16> parseIPv6(std::string_view s) {
  // The checks below read `s[1]` and `s[s.size() - 2]`, so two characters are the least they can
  // work with.
  if (s.size() < 2) throw ValueError(kInvalid);
  if (s[0] == ':' && s[1] != ':')
    throw ValueError("Invalid IP Address. Address may not start with \":\"");
  if (s.back() == ':' && s[s.size() - 2] != ':')
    throw ValueError("Invalid IP Address. Address may not end with \":\"");

  // A dotted IPv4 tail takes the place of the last two groups.
  size_t headEnd = s.size();
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    if (dot < 3 || !isDigit(s[dot - 1])) throw ValueError(kInvalid);
    size_t colon = s.rfind(':', dot);
    if (colon == std::string_view::npos) throw ValueError(kInvalid);
    // The head keeps its final colon, so the loop below closes the last hex group itself and no
    // digits are pending when the tail is parsed.
    headEnd = colon + 1;
  }

  uint16_t groups[10];
  int count = 0, gap = -1;  // gap: the group position of "::"
  int value = 0, digits = 0;
  for (size_t i = 0; i < headEnd;) {
    char c = s[i];
    if (int h = hexValue(c); h >= 0) {
      value = value * 16 + h;
      ++digits;
      // Limits the group by value: "12345" reaches 0x12345 at its fifth digit and is refused.
      if (value > 0xffff) throw ValueError(kRange);
      ++i;
    } else if (c == ':') {
      if (digits > 0) {
        if (count == 8) throw ValueError(kTooMany);
        groups[count++] = static_cast<uint16_t>(value);
        value = digits = 0;
      }
      // The look-ahead consumes both colons of "::" at once. A third colon, or a second "::"
      // elsewhere, is refused because the number of zero groups would be ambiguous.
      if (i + 1 < s.size() && s[i + 1] == ':') {
        if ((i + 2 < s.size() && s[i + 2] == ':') || gap >= 0)
          throw ValueError("Invalid IP Address. Address contains an invalid separator");
        // Records how many groups precede the zeros: 0 for "::1", 1 for "1::2".
        gap = count;
        i += 2;
      } else {
        ++i;
      }
    } else {
      throw ValueError(kBadChar);
    }
  }
  // Stores the last group of a text without an IPv4 tail, since no colon follows it to close it in
  // the loop.
  if (digits > 0) {
    if (count == 8) throw ValueError(kTooMany);
    groups[count++] = static_cast<uint16_t>(value);
  }
  if (headEnd < s.size()) {
    if (count > 6) throw ValueError(kInvalid);
    auto v4 = parseIPv4(s.substr(headEnd), true);
    groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
    groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
  }
  // A "::" has to stand for at least one zero group, so eight written groups together with a gap
  // are too many.
  if (count > 8 || (gap >= 0 && count == 8)) throw ValueError(kTooMany);
  if (gap < 0 && count < 8)
    throw ValueError("Invalid IP Address. The address consists of too few groups");

  std::array<uint8_t, 16> out{};
  int zeros = 8 - count;
  for (int g = 0, k = 0; g < count; ++g, ++k) {
    if (g == gap) k += zeros;
    out[2 * k] = static_cast<uint8_t>(groups[g] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[g]);
  }
  return out;
}

std::string ipv4Text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs. A single zero group counts as a
    // run too, and without any zero group `best` stays -1 and matches no index below.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the remaining group.
      i += bestLen - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon. Groups 1,0,0,2,0,0,0,3 come out as
    // "1:0:0:2::3".
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      // Drops leading zeros but lets the last digit through, so a zero group outside the
      // compressed run prints as "0".
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      out += kHex[d];
    }
  }
  return out;
}

}  // namespace

IpAddress parseIpAddress(std::string_view text) {
  if (text.empty()) throw ValueError("IP Address string is empty");
  // The array of the other family stays zero, which matters because `IpAddress` equality compares
  // both arrays.
  IpAddress ip;
  if (text.find(':') != std::string_view::npos) {
    ip.family = AddressFamily::IPv6;
    ip.address_v6 = parseIPv6(text);
  } else {
    ip.family = AddressFamily::IPv4;
    ip.address_v4 = parseIPv4(text, false);
  }
  return ip;
}

std::string toString(const IpAddress& ip) {
  return ip.family == AddressFamily::IPv6 ? ipv6Text(ip.address_v6) : ipv4Text(ip.address_v4);
}

// ---- TransportAddress ----

void TransportAddress::check(AddressFamily f, const char* field) const {
  // The accessors run this before handing out a reference, so `family` must already be set when a
  // payload is filled through them.
  if (family != f)
    raiseDefect(
        "FieldDefect",
        std::string("field '") + field +
            "' is not accessible for type 'TransportAddress' using 'family = " + toString(family));
}

TransportAddress TransportAddress::ipv4(std::array<uint8_t, 4> a, uint16_t port) {
  TransportAddress t;
  t.family = AddressFamily::IPv4;
  t.v4_ = a;
  t.port = port;
  return t;
}

TransportAddress TransportAddress::ipv6(const std::array<uint8_t, 16>& a, uint16_t port) {
  TransportAddress t;
  t.family = AddressFamily::IPv6;
  t.v6_ = a;
  t.port = port;
  return t;
}

TransportAddress TransportAddress::unixPath(std::string_view path) {
  TransportAddress t;
  t.family = AddressFamily::Unix;
  // Leaves the last of the 108 bytes untouched. The array starts zeroed, so the path stays
  // NUL-terminated and the bytes after it are equal in every address built from the same path, as
  // `operator==` needs.
  size_t n = std::min(path.size(), t.un_.size() - 1);
  std::memcpy(t.un_.data(), path.data(), n);
  // Tells `toSAddr` to write the path; with 0 it would produce an unnamed address.
  t.port = 1;
  return t;
}

bool operator==(const TransportAddress& a, const TransportAddress& b) {
  if (a.family != b.family) return false;
  switch (a.family) {
    case AddressFamily::IPv4:
      return a.port == b.port && a.v4_ == b.v4_;
    case AddressFamily::IPv6:
      return a.port == b.port && a.v6_ == b.v6_;
    case AddressFamily::Unix:
      return a.un_ == b.un_;
    // Two None addresses are equal whatever their ports.
    default:
      return true;
  }
}

const TransportAddress AnyAddress = TransportAddress::ipv4({0, 0, 0, 0}, 0);
const TransportAddress AnyAddress6 = TransportAddress::ipv6({}, 0);

std::string host(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4:
      return ipv4Text(a.address_v4());
    case AddressFamily::IPv6:
      return "[" + ipv6Text(a.address_v6()) + "]";
    default:
      return "";
  }
}

std::string toString(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4:
    case AddressFamily::IPv6:
      return host(a) + ":" + std::to_string(a.port);
    case AddressFamily::Unix: {
      const auto& p = a.address_un();
      // Stops at the end of the array if there is no NUL, and the string is built from this count
      // rather than by searching for a terminator.
      size_t n = std::find(p.begin(), p.end(), 0) - p.begin();
      return n == 0 ? "/" : std::string(reinterpret_cast<const char*>(p.data()), n);
    }
    default:
      return "None";
  }
}

void raiseTransportOsError(OSErrorCode code) {
  std::string text = code.value == 0 ? "" : osErrorMsg(code);
  throw TransportOsError(code, "(" + std::to_string(code.value) + ") " + text);
}

TransportAddress initTAddress(std::string_view address, uint16_t port) {
  try {
    return initTAddress(parseIpAddress(address), port);
  } catch (const ValueError& e) {
    // Only the message is carried over; the `code` of the new error keeps its default value.
    throw TransportAddressError(e.msg());
  }
}

TransportAddress initTAddress(const IpAddress& address, uint16_t port) {
  return address.family == AddressFamily::IPv6 ? TransportAddress::ipv6(address.address_v6, port)
                                               : TransportAddress::ipv4(address.address_v4, port);
}

IpAddress toIpAddress(const TransportAddress& address) {
  IpAddress ip;
  ip.family = address.family;
  if (address.family == AddressFamily::IPv4)
    ip.address_v4 = address.address_v4();
  else if (address.family == AddressFamily::IPv6)
    ip.address_v6 = address.address_v6();
  else
    raiseDefect("AssertionDefect",
                "IpAddress do not support address family " + toString(address.family));
  return ip;
}

// ---- resolution ----

std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port, int domain) {
  addrinfo hints{};
  hints.ai_family = domain;
  // Fixing the socket type and protocol keeps the resolver from listing an address once for each
  // kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // `getaddrinfo` needs NUL-terminated text, which a `string_view` does not promise.
  std::string hostText(address);
  std::string service = Base10::toString(port);
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(hostText.c_str(), service.c_str(), &hints, &list); rc != 0)
    throw TransportAddressError(gai_strerror(rc));
  std::vector<TransportAddress> out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    TransportAddress t;
    sockaddr_storage storage{};
    socklen_t len = std::min<socklen_t>(it->ai_addrlen, sizeof storage);
    std::memcpy(&storage, it->ai_addr, len);
    fromSAddr(storage, len, t);
    // Drops repeats by a linear search, which keeps the resolver's order of preference.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  freeaddrinfo(list);
  return out;
}

std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port) {
  return resolveTAddress(address, port, AF_UNSPEC);
}

std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port,
                                              AddressFamily family) {
  if (family == AddressFamily::IPv4) return resolveTAddress(address, port, AF_INET);
  if (family == AddressFamily::IPv6) return resolveTAddress(address, port, AF_INET6);
  raiseDefect("AssertionDefect", "Unable to resolve non-internet address");
}

std::vector<TransportAddress> resolveTAddress(std::string_view address, SocketDomain domain) {
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:80" splits into
  // "[::1]" and "80", and the brackets are removed before resolving. An IPv6 host without brackets
  // would lose its last group to the port.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) throw TransportAddressError("Format is <address>:<port>!");
  auto port = Base10::decode(address.substr(colon + 1));
  // Covers an empty port, a character that is not a digit and a value above 65535 with one
  // message.
  if (port.isErr()) throw TransportAddressError("Invalid port number!");
  std::string_view hostPart = address.substr(0, colon);
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']')
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  return resolveTAddress(hostPart, port.value(), domain.value);
}

std::vector<TransportAddress> resolveTAddress(std::string_view address) {
  return resolveTAddress(address, SocketDomain{});
}

// ---- sockets ----

int getDomain(const TransportAddress& address) {
  switch (address.family) {
    case AddressFamily::IPv4:
      return AF_INET;
    case AddressFamily::IPv6:
      return AF_INET6;
    case AddressFamily::Unix:
      return AF_UNIX;
    default:
      return AF_UNSPEC;
  }
}

Result<AddressFamily, OSErrorCode> getDomain(AsyncFD sock) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return err(OSErrorCode{errno});
  switch (storage.ss_family) {
    case AF_INET:
      return ok(AddressFamily::IPv4);
    case AF_INET6:
      return ok(AddressFamily::IPv6);
    case AF_UNIX:
      return ok(AddressFamily::Unix);
    default:
      return err(OSErrorCode{EAFNOSUPPORT});
  }
}

namespace {

// With 1 the socket handles IPv6 traffic only; with 0 it can also carry IPv4 peers as mapped
// addresses.
Result<void, OSErrorCode> setV6Only(AsyncFD sock, int value) {
  return setSockOpt2(sock, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

}  // namespace

Result<void, OSErrorCode> setDualstack(AsyncFD sock, AddressFamily family, DualStackType flag) {
  // The option exists only for IPv6 sockets, so other families succeed without a system call.
  if (family != AddressFamily::IPv6) return ok();
  switch (flag) {
    case DualStackType::Disabled:
      return setV6Only(sock, 1);
    case DualStackType::Enabled:
      return setV6Only(sock, 0);
    // Auto is a best effort: a refusal by the system is dropped and the call still succeeds.
    // `Default` below leaves the system's setting alone.
    case DualStackType::Auto:
      (void)setV6Only(sock, 0);
      return ok();
    default:
      return ok();
  }
}

Result<void, OSErrorCode> setDualstack(AsyncFD sock, DualStackType flag) {
  auto family = getDomain(sock);
  if (family.isErr()) {
    // An explicit choice needs the family and reports the failure. Auto tries the option as if the
    // socket were IPv6, which cannot fail the call since Auto ignores the outcome.
    if (flag != DualStackType::Auto) return err(family.error());
    return setDualstack(sock, AddressFamily::IPv6, flag);
  }
  return setDualstack(sock, family.value(), flag);
}

// Ports are swapped to network order here, while the address bytes are already stored in that
// order and are copied as they are. Fields such as the IPv6 scope are not written, which is why
// the storage must arrive zeroed.
void toSAddr(const TransportAddress& address, sockaddr_storage& storage, socklen_t& length) {
  switch (address.family) {
    case AddressFamily::IPv4: {
      auto* s = reinterpret_cast<sockaddr_in*>(&storage);
      s->sin_family = AF_INET;
      s->sin_port = htons(address.port);
      std::memcpy(&s->sin_addr, address.address_v4().data(), 4);
      length = sizeof(sockaddr_in);
      break;
    }
    case AddressFamily::IPv6: {
      auto* s = reinterpret_cast<sockaddr_in6*>(&storage);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(address.port);
      std::memcpy(&s->sin6_addr, address.address_v6().data(), 16);
      length = sizeof(sockaddr_in6);
      break;
    }
    case AddressFamily::Unix: {
      auto* s = reinterpret_cast<sockaddr_un*>(&storage);
      s->sun_family = AF_UNIX;
      // A length that covers only the family field is how the system represents an unnamed Unix
      // socket.
      if (address.port == 0) {
        length = sizeof(sa_family_t);
        break;
      }
      const auto& p = address.address_un();
      // The search stops one byte short of the end, so `n` is at most 107 and the NUL written at
      // `sun_path[n]` stays inside the array.
      size_t n = std::find(p.begin(), p.end() - 1, 0) - p.begin();
      std::memcpy(s->sun_path, p.data(), n);
      s->sun_path[n] = '\0';
      // Counts two bytes of family, the path and its NUL: "/tmp/a" has 6 bytes and gives 9.
      length = static_cast<socklen_t>(n + 3);
      break;
    }
    default:
      break;
  }
}

void fromSAddr(const sockaddr_storage& storage, socklen_t length, TransportAddress& address) {
  if (storage.ss_family == AF_INET && length == sizeof(sockaddr_in)) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &s->sin_addr, 4);
    address = TransportAddress::ipv4(a, ntohs(s->sin_port));
  } else if (storage.ss_family == AF_INET6 && length == sizeof(sockaddr_in6)) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &s->sin6_addr, 16);
    address = TransportAddress::ipv6(a, ntohs(s->sin6_port));
  } else if (storage.ss_family == AF_UNIX) {
    const auto* s = reinterpret_cast<const sockaddr_un*>(&storage);
    TransportAddress t;
    // Set before `address_un()` is called below, which raises a defect for any other family.
    t.family = AddressFamily::Unix;
    // Two bytes or fewer hold no path, so the address stays unnamed with port 0, mirroring
    // `toSAddr`. The cap of 107 leaves the final NUL of the zeroed array in place.
    if (length > 2) {
      size_t n = std::min<size_t>(length - 2, 107);
      std::memcpy(t.address_un().data(), s->sun_path, n);
      t.port = 1;
    }
    address = t;
  }
}

bool isAvailable(AddressFamily family) {
  switch (family) {
    case AddressFamily::IPv4:
      return isAvailable(Domain::IPv4);
    case AddressFamily::IPv6:
      return isAvailable(Domain::IPv6);
    case AddressFamily::Unix:
      return isAvailable(Domain::Unix);
    default:
      raiseDefect("AssertionDefect", "Invalid address family");
  }
}

std::pair<TransportAddress, TransportAddress> getAutoAddresses(uint16_t localPort,
                                                               uint16_t remotePort) {
  TransportAddress any = isAvailable(AddressFamily::IPv6) ? AnyAddress6 : AnyAddress;
  // Both ends start from the same wildcard, so their families always match and only the ports
  // differ.
  TransportAddress local = any, remote = any;
  local.port = localPort;
  remote.port = remotePort;
  return {local, remote};
}

// ---- decimal codec ----

Result<uint16_t, std::string> Base10::decode(std::string_view text) {
  if (text.empty()) return err(std::string("Missing decimal value"));
  uint32_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return err(std::string("Non-decimal character encountered"));
    uint32_t d = static_cast<uint32_t>(c - '0');
    // Tests before multiplying, so the result never exceeds 65535: after 6553 a digit 5 is
    // accepted and a 6 is refused. Leading zeros are allowed, and "0080" gives 80.
    if (v > 6553 || (v == 6553 && d > 5)) return err(std::string("Integer overflow"));
    v = v * 10 + d;
  }
  return ok(static_cast<uint16_t>(v));
}

int Base10::encodedLength(uint16_t value) {
  return value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : value < 10000 ? 4 : 5;
}

Result<int, std::string> Base10::encode(uint16_t value, std::span<char> out) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  int n = encodedLength(value);
  if (out.size() < static_cast<size_t>(n))
    return err(std::string("Not enough space to store decimal value"));
  // The exact length is known up front, so digits are written backwards straight into `out` and
  // end at index 0. For 65535 the pairs "35" and "55" fill positions 4 to 1 and "6" goes to 0.
  int pos = n;
  uint32_t v = value;
  while (v >= 100) {
    uint32_t r = v % 100;
    v /= 100;
    out[--pos] = kPairs[2 * r + 1];
    out[--pos] = kPairs[2 * r];
  }
  if (v >= 10) {
    out[--pos] = kPairs[2 * v + 1];
    out[--pos] = kPairs[2 * v];
  } else {
    out[--pos] = static_cast<char>('0' + v);
  }
  return ok(n);
}

std::string Base10::toString(uint16_t value) {
  char buf[5];
  // Five characters hold the largest value, 65535, so `encode` cannot fail here and `value()` is
  // always present.
  int n = encode(value, buf).value();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ravo
