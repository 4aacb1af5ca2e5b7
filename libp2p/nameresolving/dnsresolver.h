// `DnsResolver`: the node's own DNS client. It answers `resolveIp` and
// `resolveTxt` by asking the configured servers over UDP, one server at a
// time, and never uses the operating system's resolver.
//
// The server list is the order of preference. A server that fails (no reply
// within `DnsQueryTimeout`, a send or receive error, a reply that does not
// parse or is truncated, or a server failure code: SERVFAIL or REFUSED) moves
// to the end of the list, so the next lookup starts with the server that
// answered last. When every server has failed a lookup gives an empty
// sequence; no error reaches the caller for these. Answers are not cached.
//
// Each query opens its own datagram socket and closes it before it ends,
// whether it succeeds, fails or is cancelled; only a datagram from the
// server's address and port that carries the query's id is taken as the
// reply. Query ids are drawn from the given secure generator, so that an
// off-path sender cannot guess them.
//
// A resolver belongs to the loop of the thread that made it, together with
// its generator; several lookups may run at once and share the server order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/transports/common.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/nameresolving/dnsmessage.h"
#include "libp2p/nameresolving/nameresolver.h"

namespace ravo {

inline constexpr Duration DnsQueryTimeout = seconds(5);
inline constexpr int DnsReceiveBufferSize = 65536;

using DnsQueryFuture =
    Future<DnsMessage, Raises<CancelledError, IOError, OSError, TransportError, ValueError>>;

class DnsResolver : public NameResolver {
 public:
  // `nameServers` are IPv4 or IPv6 socket addresses with their ports; an
  // empty list is accepted (every lookup then gives an empty sequence).
  DnsResolver(std::vector<TransportAddress> nameServers, HmacDrbgRef rng);

  // The addresses of the A records (AF_INET), of the AAAA records (AF_INET6)
  // or of both (AF_UNSPEC: A first, AAAA first when the server is IPv6).
  // Records of other types in the answer (a CNAME the server followed) are
  // left out.
  ResolveIpFuture resolveIp(std::string address, uint16_t port, SocketDomain domain) override;
  // The texts of the TXT records, each record's strings joined.
  ResolveTxtFuture resolveTxt(std::string address) override;

  // One query to one server: the parsed reply. `ValueError` "Incorrect DNS
  // query" when the question cannot be encoded (no socket is opened).
  DnsQueryFuture getDnsResponse(TransportAddress server, std::string address, DnsType kind);
  // The query message with a fresh id; empty when the name cannot be encoded.
  Bytes questionToBuf(std::string_view address, DnsType kind);

  std::vector<TransportAddress> nameServers;

 private:
  // Moves a server that failed to the end of the list.
  void demote(const TransportAddress& server);

  HmacDrbgRef rng_;
};

}  // namespace ravo
