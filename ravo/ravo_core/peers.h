// `RemotePeerInfo`: the node's record of another peer — who it is, where it can
// be dialled, what it serves and how dealing with it went. The peer manager and
// its peer store, the protocol clients, discovery, the REST admin endpoints and
// the C interface all pass it. It is shared and mutable (`Rc`): every holder
// sees the same record, and a copy is made only by `clone`.
//
// Also here: the parsers of the operator's peer addresses (multiaddress texts
// ending in the peer id, possibly through a circuit relay) and the conversions
// from peer records and node records. Parsers answer error texts; only the
// text form of `init` raises.
//
// Owned by the node's loop thread (the count of `Rc` is not atomic).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "foundation/enums.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/routing_record.h"

namespace ravo {

enum class Connectedness : uint8_t { NotConnected, CannotConnect, CanConnect, Connected };
RAVO_ENUM_NAMES(Connectedness, NotConnected, CannotConnect, CanConnect, Connected)
enum class PeerOrigin : uint8_t { UnknownOrigin, Discv5, Static, PeerExchange, Dns };
RAVO_ENUM_NAMES(PeerOrigin, UnknownOrigin, Discv5, Static, PeerExchange, Dns)
enum class PeerDirection : uint8_t { UnknownDirection, Inbound, Outbound };
RAVO_ENUM_NAMES(PeerDirection, UnknownDirection, Inbound, Outbound)

// A wall-clock reading in Unix seconds. A type of its own, so that it can never
// be compared with (or subtracted from) a monotonic `Moment`.
struct UnixSeconds {
  int64_t value = 0;
  friend auto operator<=>(const UnixSeconds&, const UnixSeconds&) = default;
};

// The content of a `RemotePeerInfo`, in the record's field order.
struct RemotePeerFields {
  PeerId peerId;
  std::vector<MultiAddress> addrs;  // without the trailing peer-id component
  std::optional<Record> enr;
  std::vector<std::string> protocols;
  std::string agent;
  std::string protoVersion;
  PublicKey publicKey;  // empty until learned
  Connectedness connectedness = Connectedness::NotConnected;
  int64_t disconnectTime = 0;  // Unix seconds; 0 when never
  PeerOrigin origin = PeerOrigin::UnknownOrigin;
  PeerDirection direction = PeerDirection::UnknownDirection;
  UnixSeconds lastFailedConn;  // 0 when none
  int64_t numberFailedConn = 0;
};

class RemotePeerInfo : public RcObject, public RemotePeerFields {
 public:
  static Rc<RemotePeerInfo> init(PeerId peerId, std::vector<MultiAddress> addrs = {},
                                 std::optional<Record> enr = std::nullopt,
                                 std::vector<std::string> protocols = {}, PublicKey publicKey = {},
                                 std::string agent = {}, std::string protoVersion = {},
                                 Connectedness connectedness = Connectedness::NotConnected,
                                 int64_t disconnectTime = 0,
                                 PeerOrigin origin = PeerOrigin::UnknownOrigin,
                                 PeerDirection direction = PeerDirection::UnknownDirection,
                                 UnixSeconds lastFailedConn = {}, int64_t numberFailedConn = 0);
  // The peer id as text; a text that is no peer id raises `ValueError`
  // ("peerid: incorrect PeerId string").
  static Rc<RemotePeerInfo> init(std::string_view peerId, std::vector<MultiAddress> addrs = {},
                                 std::optional<Record> enr = std::nullopt,
                                 std::vector<std::string> protocols = {});

  // A new record with the same content.
  Rc<RemotePeerInfo> clone() const;

 private:
  explicit RemotePeerInfo(RemotePeerFields fields) : RemotePeerFields(std::move(fields)) {}
};

using RemotePeerInfoRef = Rc<RemotePeerInfo>;

// The peer id's text form; also the log form.
std::string toString(const RemotePeerInfo& peer);
inline std::string logForm(const RemotePeerInfo& peer) {
  return toString(peer);
}
inline std::string logForm(const Rc<RemotePeerInfo>& peer) {
  return peer ? toString(*peer) : std::string("nil");
}

template <class T>
using PeerResult = Result<T, std::string>;

// The same record.
PeerResult<RemotePeerInfoRef> parsePeerInfo(const RemotePeerInfoRef& peer);
// One peer at one or more addresses: an address holding "p2p-circuit" goes
// through the circuit parser, any other through the regular one; every address
// must name the same peer ("Error in parsePeerInfo: multiple peerIds received").
// No address gives an empty peer id and no addresses.
PeerResult<RemotePeerInfoRef> parsePeerInfo(std::span<const MultiAddress> addrs);
PeerResult<RemotePeerInfoRef> parsePeerInfo(const MultiAddress& addr);
// Each text parsed first ("MultiAddress.init [<error>]").
PeerResult<RemotePeerInfoRef> parsePeerInfo(std::span<const std::string> addrs);
PeerResult<RemotePeerInfoRef> parsePeerInfo(std::string_view addr);

// ip4, ip6, dns*, tcp, tls, ws and wss make the wire address, the last "p2p"
// the peer; everything else is dropped. "tls" stays: /tcp/443/tls/ws must not
// be dialled as plain /tcp/443/ws. The wire address must be TCP or WebSocket.
PeerResult<RemotePeerInfoRef> parsePeerInfoFromRegularAddr(const MultiAddress& addr);
// /<ip4|ip6|dns|dnsaddr|dns4|dns6>/<host>/<tcp|ws|wss>/<port>/p2p/<relay>/p2p-circuit/p2p/<target>
// as a whole, the host being any text without "/" (an IP address or a DNS
// name). The record is the target, reached at the relay's address up to
// "/p2p-circuit".
PeerResult<RemotePeerInfoRef> parsePeerInfoFromCircuitRelayAddr(std::string_view addr);

// TCP, or WebSocket (ws, wss, tls/ws) over TCP, over an IP address or DNS name.
bool validWireAddr(const MultiAddress& addr);
// A URL component ("%2F", "+"), parsed as one address; absent or empty is no
// peer. "Failed parsing remote peer info [<error>]".
PeerResult<std::optional<RemotePeerInfoRef>> parseUrlPeerAddr(
    std::optional<std::string_view> peerAddr);

// Whether a component has the protocol of that name; false for unknown names.
bool hasProtocol(const MultiAddress& addr, std::string_view protoName);
// Whether the peer's node record has a "udp" or "udp6" port.
bool hasUdpPort(const RemotePeerInfo& peer);
// The shard ids of the peer's node record, in the order stored.
std::vector<uint16_t> getShards(const RemotePeerInfo& peer);

RemotePeerInfoRef toRemotePeerInfo(const PeerRecord& record);

enum class TransportProtocol : uint8_t { Tcp, Udp };
// TCP when "tcp6" or "tcp" is present, else UDP when "udp6" or "udp" is.
std::optional<TransportProtocol> getTransportProtocol(const PredefinedFields& fields);
// A discovered node: its secp256k1 key as peer id, the addresses of its ip/ip6
// and port fields (never "multiaddrs"), and the protocols of its capabilities.
// "enr: no secp256k1 key in record", the key or peer-id error, "enr: could not
// determine transport protocol", "enr: no addresses in record".
PeerResult<RemotePeerInfoRef> toRemotePeerInfo(const Record& record);

}  // namespace ravo
