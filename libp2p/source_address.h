// `sourceAddressOf`: the host a peer's streams come from, as the unit of the
// per-address shares that services keep of what peers may make them hold.
// Peer ids cost nothing, so a bound per peer id alone is a bound on nothing;
// an address costs its owner something. The key is `ipSourceOf`'s (an IPv4
// address counts as itself, an IPv6 address by its first 64 bits, since one
// host is given a whole /64), so the WebSocket HTTP server below counts the
// same hosts. A relayed stream counts as its relay's address (`viaRelay`: the
// address this node observes its own connection to the relay come from, which
// the relayed peer cannot choose), and every stream without an IP address (in
// process) as one source.
//
// A pure function of the connection's observed address, or of `viaRelay` for
// a relayed one: any thread. `RequestSource` is a value that holds its
// request's stream, on the stream's loop.
#pragma once

#include <string>
#include <string_view>

#include "foundation/ip_source.h"
#include "libp2p/multiaddress.h"
#include "libp2p/multicodec.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// What every connection without an IP address counts as.
inline constexpr std::string_view NoIpSource = "no IP address";

// "/ip4/127.0.0.2", "/ip6/20010db800000001::/64", or `NoIpSource`, for a
// remote address (none when there is none).
inline std::string sourceAddressOf(const Opt<MultiAddress>& remote) {
  const std::string noIp(NoIpSource);
  if (remote.isErr()) return noIp;
  auto first = remote.value()[0];
  if (first.isErr()) return noIp;
  auto code = first.value().protoCode();
  if (code.isErr() || (code.value() != codec("ip4") && code.value() != codec("ip6"))) return noIp;
  auto bytes = first.value().protoAddress();
  if (bytes.isErr()) return noIp;
  std::string source = ipSourceOf(ByteView(bytes.value()));
  return source.empty() ? noIp : source;
}

inline std::string sourceAddressOf(const Connection& conn) {
  return sourceAddressOf(conn.viaRelay.isOk() ? conn.viaRelay : conn.observedAddr);
}

// Whom a service does the work of a request for, as it hands the request on:
// the requesting peer, its stream's `sourceAddressOf`, and the stream itself
// while the request is handled (none for the node's own requests and for
// callers that do not have it). An empty address names the node's own
// requests, which no remote peer can make.
struct RequestSource {
  PeerId peer;
  std::string address;
  Rc<Connection> stream{};
  bool own() const { return address.empty(); }
  // The stream the request came on has closed (reset, or its connection
  // gone): no answer reaches the client any more, so work not yet begun for
  // it is work for no one.
  bool gone() const { return stream && stream->closed(); }
};

}  // namespace ravo
