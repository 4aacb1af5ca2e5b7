#include "libp2p/protocols/connectivity/autonatv2/utils.h"

namespace ravo::autonatv2 {

NetworkReachability asNetworkReachability(const DialResponse& r) {
  if (r.status == ResponseStatus::EInternalError || r.status == ResponseStatus::ERequestRejected ||
      r.status == ResponseStatus::EDialRefused)
    return NetworkReachability::Unknown;
  if (r.dialStatus.isErr() || r.dialStatus.value() == DialStatus::Unused)
    return NetworkReachability::Unknown;
  if (r.dialStatus.value() == DialStatus::EDialError ||
      r.dialStatus.value() == DialStatus::EDialBackError)
    return NetworkReachability::NotReachable;
  return NetworkReachability::Reachable;
}

AutonatV2Response asAutonatV2Response(const DialResponse& r,
                                      const std::vector<MultiAddress>& testAddrs) {
  AutonatV2Response out{asNetworkReachability(r), r, none()};
  if (r.addrIdx.isOk() && r.addrIdx.value() < testAddrs.size())
    out.addrs = some(testAddrs[r.addrIdx.value()]);
  return out;
}

namespace {

template <class T, class F>
std::string optText(const Opt<T>& v, F text) {
  return v.isOk() ? "ok(" + text(v.value()) + ")" : "none()";
}

}  // namespace

std::string toText(const DialResponse& r) {
  return "(status: " + toString(r.status) +
         ", addrIdx: " + optText(r.addrIdx, [](AddrIdx i) { return std::to_string(i); }) +
         ", dialStatus: " + optText(r.dialStatus, [](DialStatus s) { return toString(s); }) + ")";
}

std::string toText(const AutonatV2Response& r) {
  return "(reachability: " + toString(r.reachability) + ", dialResp: " + toText(r.dialResp) +
         ", addrs: " +
         optText(r.addrs, [](const MultiAddress& a) { return ravo::toString(a); }) + ")";
}

}  // namespace ravo::autonatv2
