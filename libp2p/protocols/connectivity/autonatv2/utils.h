// What the AutoNAT v2 client makes of a server's final `DialResponse`: the
// reachability it says, and the record the reachability service keeps, with
// the tested address the answer is about.
//
// Plain functions, usable from any thread.
#pragma once

#include <string>
#include <vector>

#include "libp2p/protocols/connectivity/autonatv2/types.h"

namespace ravo::autonatv2 {

// `Unknown` for a refused or failed request and for a dial status that says
// nothing; `NotReachable` for a failed dial or dial-back; `Reachable` otherwise.
NetworkReachability asNetworkReachability(const DialResponse& r);
// `addrs` is the tested address at `addrIdx`; none without an index or for
// one past the list.
AutonatV2Response asAutonatV2Response(const DialResponse& r,
                                      const std::vector<MultiAddress>& testAddrs);

// "(status: Ok, addrIdx: ok(0), dialStatus: ok(Ok))", for log records.
std::string toText(const DialResponse& r);
std::string toText(const AutonatV2Response& r);

}  // namespace ravo::autonatv2
