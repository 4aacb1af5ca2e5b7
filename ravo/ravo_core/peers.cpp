/*
 * Builds peer records from address texts, multiaddresses, peer records and node records, and
 * answers questions about their addresses, ports and shards. The text forms of parsePeerInfo lead
 * into the one taking a span of multiaddresses, which hands each address to the circuit or the
 * regular parser and merges the outcomes into a single record. Node records take a separate path
 * that derives the peer id from the key and the addresses from the port fields.
 */
#include "ravo/ravo_core/peers.h"

#include <netinet/in.h>

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"
#include "ravo/common/enr/typed_record.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo");

Rc<RemotePeerInfo> RemotePeerInfo::init(PeerId peerId, std::vector<MultiAddress> addrs,
                                        std::optional<Record> enr,
                                        std::vector<std::string> protocols, PublicKey publicKey,
                                        std::string agent, std::string protoVersion,
                                        Connectedness connectedness, int64_t disconnectTime,
                                        PeerOrigin origin, PeerDirection direction,
                                        UnixSeconds lastFailedConn, int64_t numberFailedConn) {
  // The initialiser is positional and follows the field order of RemotePeerFields, not the
  // parameter order: publicKey comes after the two strings. Swapping agent and protoVersion would
  // still compile.
  return Rc<RemotePeerInfo>(new RemotePeerInfo(RemotePeerFields{
      std::move(peerId), std::move(addrs), std::move(enr), std::move(protocols), std::move(agent),
      std::move(protoVersion), std::move(publicKey), connectedness, disconnectTime, origin,
      direction, lastFailedConn, numberFailedConn}));
}

Rc<RemotePeerInfo> RemotePeerInfo::init(std::string_view peerId, std::vector<MultiAddress> addrs,
                                        std::optional<Record> enr,
                                        std::vector<std::string> protocols) {
  auto id = PeerId::init(peerId);
  if (id.isErr()) throw ValueError(id.error());
  return init(std::move(id.value()), std::move(addrs), std::move(enr), std::move(protocols));
}

Rc<RemotePeerInfo> RemotePeerInfo::clone() const {
  // The cast selects only the content fields, so the new object gets its own RcObject base instead
  // of a copy of this one's.
  return Rc<RemotePeerInfo>(new RemotePeerInfo(static_cast<const RemotePeerFields&>(*this)));
}

std::string toString(const RemotePeerInfo& peer) {
  return toString(peer.peerId);
}

PeerResult<RemotePeerInfoRef> parsePeerInfo(const RemotePeerInfoRef& peer) {
  return ok(peer);
}

PeerResult<RemotePeerInfoRef> parsePeerInfo(std::span<const MultiAddress> addrs) {
  std::optional<PeerId> peerId;
  std::vector<MultiAddress> wire;
  wire.reserve(addrs.size());
  for (const auto& ma : addrs) {
    std::string text = toString(ma);
    auto parsed = text.find("p2p-circuit") != std::string::npos
                      ? parsePeerInfoFromCircuitRelayAddr(text)
                      : parsePeerInfoFromRegularAddr(ma);
    // The first bad address fails the whole call, even if earlier ones parsed.
    if (parsed.isErr()) return parsed;
    const RemotePeerInfo& p = *parsed.value();
    if (!peerId)
      peerId = p.peerId;
    else if (*peerId != p.peerId)
      return err(std::string("Error in parsePeerInfo: multiple peerIds received"));
    // Both parsers put exactly one address into a successful record, so front() has an element to
    // return. The per-address record is dropped afterwards; only its id and address are carried
    // over.
    wire.push_back(p.addrs.front());
  }
  return ok(RemotePeerInfo::init(peerId.value_or(PeerId()), std::move(wire)));
}

PeerResult<RemotePeerInfoRef> parsePeerInfo(const MultiAddress& addr) {
  return parsePeerInfo(std::span<const MultiAddress>(&addr, 1));
}

PeerResult<RemotePeerInfoRef> parsePeerInfo(std::span<const std::string> addrs) {
  std::vector<MultiAddress> parsed;
  parsed.reserve(addrs.size());
  for (const auto& text : addrs) {
    auto ma = MultiAddress::init(std::string_view(text));
    if (ma.isErr()) return err("MultiAddress.init [" + ma.error() + "]");
    parsed.push_back(std::move(ma.value()));
  }
  return parsePeerInfo(std::span<const MultiAddress>(parsed));
}

PeerResult<RemotePeerInfoRef> parsePeerInfo(std::string_view addr) {
  std::string text(addr);
  return parsePeerInfo(std::span<const std::string>(&text, 1));
}

namespace {

const MultiCodec kP2p = codec("p2p");

bool isWireComponent(std::string_view name) {
  static constexpr std::string_view kKept[] = {"ip4",  "ip6", "dns", "dnsaddr", "dns4",
                                               "dns6", "tcp", "tls", "ws",      "wss"};
  return std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
}

}  // namespace

// Splits the address in one pass: /dns4/HOST/tcp/PORT/p2p/ID yields the wire address
// /dns4/HOST/tcp/PORT and the peer ID.
PeerResult<RemotePeerInfoRef> parsePeerInfoFromRegularAddr(const MultiAddress& addr) {
  MultiAddress wire;
  std::optional<MultiAddress> peerPart;
  // A length that cannot be read counts as 0, so the loop does not run and the call ends in the
  // missing p2p part error below.
  int n = addr.len().get(0);
  for (int i = 0; i < n; ++i) {
    auto part = addr[i];
    if (part.isErr()) continue;
    auto code = part.value().protoCode();
    if (code.isOk() && code.value() == kP2p) {
      peerPart = part.value();
    } else if (isWireComponent(part.value().protoName().get(""))) {
      auto appended = wire.append(part.value());
      if (appended.isErr()) return err("Error appending addrPart [" + appended.error() + "]");
    }
  }
  std::string peerText = peerPart ? toString(*peerPart) : std::string();
  // The component prints as /p2p/ID, and the text after its last slash is the id. With no p2p
  // component the text is empty, has no slash, and fails here.
  size_t slash = peerText.rfind('/');
  if (slash == std::string::npos)
    return err("Error in parsePeerInfo: p2p part should contain / [p2pPartStr:" + peerText +
               "] [peer:" + toString(addr) + "]");
  auto peerId = PeerId::init(std::string_view(peerText).substr(slash + 1));
  if (peerId.isErr()) return err(std::move(peerId.error()));
  // This has to come after the filtering, since dropped components can leave an address without a
  // transport: /ip4/HOST/udp/PORT/p2p/ID is reduced to /ip4/HOST and refused.
  if (!validWireAddr(wire))
    return err(std::string("invalid multiaddress: no supported transport found"));
  return ok(RemotePeerInfo::init(std::move(peerId.value()), {std::move(wire)}));
}

namespace {

// The next "/"-delimited token of `s` from `at`, which must follow a "/".
std::optional<std::string_view> token(std::string_view s, size_t& at) {
  // On success the position moves to the next slash or the end; on failure it stays. For "/tcp/80"
  // the calls give "tcp" (position 4), "80" (position 7), then nothing. Two adjacent slashes give
  // an empty token, which is why matchCircuit tests host and port for emptiness.
  if (at >= s.size() || s[at] != '/') return std::nullopt;
  size_t end = s.find('/', at + 1);
  if (end == std::string_view::npos) end = s.size();
  std::string_view t = s.substr(at + 1, end - at - 1);
  at = end;
  return t;
}

template <size_t N>
bool oneOf(std::string_view t, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), t) != std::end(set);
}

// Both views point into the text given to matchCircuit and are valid only as long as it is.
struct CircuitParts {
  std::string_view relay;
  std::string_view target;
};

// Consumes the host and transport tokens from the left, then splits the remainder into the two
// ids. It checks shape only: a port is any run of digits, and the ids are left to the caller to
// parse.
std::optional<CircuitParts> matchCircuit(std::string_view s) {
  static constexpr std::string_view kHosts[] = {"ip4", "ip6", "dns", "dnsaddr", "dns4", "dns6"};
  static constexpr std::string_view kTransports[] = {"tcp", "ws", "wss"};
  size_t at = 0;
  auto proto = token(s, at);
  if (!proto || !oneOf(*proto, kHosts)) return std::nullopt;
  auto host = token(s, at);
  if (!host || host->empty()) return std::nullopt;
  auto transport = token(s, at);
  if (!transport || !oneOf(*transport, kTransports)) return std::nullopt;
  auto port = token(s, at);
  if (!port || port->empty() ||
      !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  constexpr std::string_view kP2pMark = "/p2p/";
  if (s.substr(at, kP2pMark.size()) != kP2pMark) return std::nullopt;
  std::string_view rest = s.substr(at + kP2pMark.size());
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  // Both ids are at least one character; the relay's extends as far as it can.
  constexpr std::string_view kCircuit = "/p2p-circuit/p2p/";
  // Searches from the right, so "A/p2p-circuit/p2p/B/p2p-circuit/p2p/C" splits into relay
  // "A/p2p-circuit/p2p/B" and target "C". A marker with nothing after it is passed over for an
  // earlier one. The p > 0 test keeps the relay non-empty and stops p - 1 from wrapping.
  for (size_t p = rest.rfind(kCircuit); p != std::string_view::npos && p > 0;
       p = rest.rfind(kCircuit, p - 1)) {
    if (p + kCircuit.size() < rest.size())
      return CircuitParts{rest.substr(0, p), rest.substr(p + kCircuit.size())};
  }
  return std::nullopt;
}

}  // namespace

PeerResult<RemotePeerInfoRef> parsePeerInfoFromCircuitRelayAddr(std::string_view addr) {
  std::string text(addr);
  auto parts = matchCircuit(addr);
  if (!parts) return err("failed to parse ma: " + text);
  // The relay's id is parsed only to reject a bad one; it reaches the record as part of the
  // address text cut out below.
  if (PeerId::init(parts->relay).isErr())
    return err("invalid relay peer id from p2p-circuit address: " + text);
  auto target = PeerId::init(parts->target);
  if (target.isErr()) return err("invalid targetPeerId peer id from p2p-circuit address: " + text);
  constexpr std::string_view kMark = "/p2p-circuit";
  // The match above guarantees the marker is present, so find cannot return npos. From
  // /ip4/HOST/tcp/PORT/p2p/R/p2p-circuit/p2p/T this keeps everything through /p2p-circuit, while T
  // survives only as the record's peer id.
  std::string prefix = text.substr(0, text.find(kMark) + kMark.size());
  auto relayAddr = MultiAddress::init(std::string_view(prefix));
  if (relayAddr.isErr()) return err("could not create multiaddress from: " + prefix);
  return ok(RemotePeerInfo::init(std::move(target.value()), {std::move(relayAddr.value())}));
}

bool validWireAddr(const MultiAddress& addr) {
  // Built on the first call and reused by later ones.
  static const MaPattern kValidTransports = mapOr(TCP, WebSockets);
  return match(kValidTransports, addr);
}

PeerResult<std::optional<RemotePeerInfoRef>> parseUrlPeerAddr(
    std::optional<std::string_view> peerAddr) {
  // Success with an empty optional means no peer was given, so a caller has to test the inner
  // optional as well as the result.
  if (!peerAddr || peerAddr->empty()) return ok(std::optional<RemotePeerInfoRef>());
  auto parsed = parsePeerInfo(std::string_view(decodeUrl(*peerAddr)));
  if (parsed.isErr()) return err("Failed parsing remote peer info [" + parsed.error() + "]");
  return ok(std::optional<RemotePeerInfoRef>(std::move(parsed.value())));
}

bool hasProtocol(const MultiAddress& addr, std::string_view protoName) {
  MultiCodec code = codec(protoName);
  // Without this test an unknown name would be looked up as InvalidMultiCodec among the address's
  // codes.
  if (code == InvalidMultiCodec) return false;
  auto codes = addr.protocols();
  if (codes.isErr()) return false;
  return std::find(codes.value().begin(), codes.value().end(), code) != codes.value().end();
}

bool hasUdpPort(const RemotePeerInfo& peer) {
  if (!peer.enr) return false;
  auto fields = fromRecord(*peer.enr);
  return fields.udp.has_value() || fields.udp6.has_value();
}

std::vector<uint16_t> getShards(const RemotePeerInfo& peer) {
  if (!peer.enr) return {};
  auto typed = toTyped(*peer.enr);
  // An undecodable node record is traced and then looks the same to the caller as a missing one or
  // one without shards: an empty list.
  if (typed.isErr()) {
    RAVO_TRACE("invalid ENR record", (error, typed.error()));
    return {};
  }
  auto rs = relaySharding(typed.value());
  return rs ? rs->shardIds : std::vector<uint16_t>{};
}

// Only the peer id and addresses are taken over. The enr stays unset, so hasUdpPort answers false
// and getShards an empty list for such a peer.
RemotePeerInfoRef toRemotePeerInfo(const PeerRecord& record) {
  std::vector<MultiAddress> addrs;
  addrs.reserve(record.addresses.size());
  for (const auto& a : record.addresses) addrs.push_back(a.address);
  return RemotePeerInfo::init(record.peerId, std::move(addrs));
}

std::optional<TransportProtocol> getTransportProtocol(const PredefinedFields& f) {
  if (f.tcp6 || f.tcp) return TransportProtocol::Tcp;
  if (f.udp6 || f.udp) return TransportProtocol::Udp;
  return std::nullopt;
}

// The steps run from key to peer id to transport to addresses, and the first that fails decides
// the error. The key serves only to derive the peer id; the publicKey field of the result stays
// empty.
PeerResult<RemotePeerInfoRef> toRemotePeerInfo(const Record& record) {
  PredefinedFields f = fromRecord(record);
  if (!f.secp256k1) return err(std::string("enr: no secp256k1 key in record"));
  auto key = SkPublicKey::fromRaw(*f.secp256k1);
  if (key.isErr()) return err(std::move(key.error()));
  auto peerId = PeerId::init(PublicKey(PublicKey::Key(key.value())));
  if (peerId.isErr()) return err(std::move(peerId.error()));
  auto transport = getTransportProtocol(f);
  if (!transport) return err(std::string("enr: could not determine transport protocol"));
  bool tcp = *transport == TransportProtocol::Tcp;
  int proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  // Both ports come from the one chosen transport. A node with tcp 60000 and udp 9000 gets TCP
  // addresses only, and its udp port is not turned into an address.
  std::optional<uint16_t> port = tcp ? f.tcp : f.udp;
  std::optional<uint16_t> port6 = tcp ? f.tcp6 : f.udp6;
  std::vector<MultiAddress> addrs;
  if (f.ip && port)
    addrs.push_back(MultiAddress::init(TransportAddress::ipv4(*f.ip, *port), proto).value());
  // IPv6 borrows the plain port when it has none of its own: ip, ip6 and tcp 60000 give two
  // addresses on port 60000, and adding tcp6 60001 moves the second to 60001. IPv4 has no such
  // fallback, so ip with only tcp6 ends in the error below.
  if (f.ip6 && (port6 || port))
    addrs.push_back(
        MultiAddress::init(TransportAddress::ipv6(*f.ip6, port6 ? *port6 : *port), proto).value());
  if (addrs.empty()) return err(std::string("enr: no addresses in record"));
  std::vector<std::string> protocols;
  // Unreadable capabilities do not cost the peer: the failure is logged, protocols stays empty,
  // and the record is still returned.
  try {
    protocols = getCapabilitiesCodecs(record);
  } catch (const CatchableError& e) {
    RAVO_ERROR("Could not retrieve supported protocols from enr",
               (peerId, shortLog(peerId.value())), (msg, e.msg()));
  }
  // The node record goes along as the enr, which is what hasUdpPort and getShards read later.
  return ok(RemotePeerInfo::init(std::move(peerId.value()), std::move(addrs), record,
                                 std::move(protocols)));
}

}  // namespace ravo
