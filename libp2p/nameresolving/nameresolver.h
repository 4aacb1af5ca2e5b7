// `NameResolver`: turns addresses that name a host into addresses that can be
// dialled. A peer address may read /dns4/H/tcp/4001/p2p/ID (a host name where
// the IP address stands) or /dnsaddr/H (concrete addresses published in the
// TXT records of "_dnsaddr.H"); before a transport can take it, it is expanded
// into addresses that begin with an ip4 or ip6 component.
//
// The two lookups, `resolveTxt` and `resolveIp`, are what a concrete resolver
// provides (the DNS resolver asks servers over UDP); the expansion on top of
// them is shared. Lookups that find nothing are not errors: they give empty
// sequences.
//
// A resolver belongs to the loop of the thread that made it; its holders share
// it by reference, and each running operation holds a reference of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/transports/common.h"
#include "libp2p/multiaddress.h"

namespace ravo {

// `dnsaddr` records are followed through depths 0 to this one.
inline constexpr int MaxDnsAddrDepth = 6;
// TXT lookups one `resolveDnsAddr` may make in all: the depth bound alone
// would let a hostile zone fan out into millions of lookups.
inline constexpr int MaxDnsAddrLookups = 32;

using ResolveTxtFuture = Future<std::vector<std::string>, CancelOnly>;
using ResolveIpFuture =
    Future<std::vector<TransportAddress>, Raises<CancelledError, TransportAddressError>>;
using ResolveMaFuture =
    Future<std::vector<MultiAddress>, Raises<CancelledError, MaError, TransportAddressError>>;

// "AF_UNSPEC", "AF_INET", "AF_INET6", else the number.
std::string domainName(SocketDomain domain);

class NameResolver : public RcObject {
 public:
  // The texts of the name's TXT records, one per record.
  virtual ResolveTxtFuture resolveTxt(std::string address);
  // The addresses of the host, each with `port`; `domain` is AF_UNSPEC (both
  // families), AF_INET or AF_INET6.
  virtual ResolveIpFuture resolveIp(std::string address, uint16_t port, SocketDomain domain);

  // /dns, /dns4, /dns6 and /dnsaddr addresses expanded, each result once, in
  // first-seen order; any other address comes back alone and unchanged.
  // Results of a dnsaddr expansion are not resolved further.
  ResolveMaFuture resolveMAddress(MultiAddress address);
  // The addresses a /dnsaddr address stands for, followed recursively,
  // depth-first in record order; any other address comes back alone. With a
  // p2p component in `address`, entries naming another peer are skipped.
  ResolveMaFuture resolveDnsAddr(MultiAddress address, int depth = 0);

 private:
  struct Budget : RcObject {
    int lookups = MaxDnsAddrLookups;
  };
  ResolveMaFuture resolveOneAddress(MultiAddress address, SocketDomain domain);
  ResolveMaFuture followDnsAddr(MultiAddress address, int depth, Rc<Budget> budget);
};

// The value text of the first component (H of /dns4/H/tcp/1, ::1 of
// /ip6/::1); empty when there is none or it has no value.
std::string getHostname(const MultiAddress& address);

}  // namespace ravo
