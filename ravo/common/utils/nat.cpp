/*
 * Turns the "nat" option into an answer. `setupNat` sends the three discovering keywords to
 * `discover`, which asks the `NatLayer` for the external address and then for the port mapping,
 * while "none" and "extip:" are answered without touching the layer or the process-wide flag.
 */
#include "ravo/common/utils/nat.h"

#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"

namespace ravo {

RAVO_LOG_TOPICS("nat");

std::atomic<bool>& singletonNat() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

NatAnswer discover(NatStrategy strategy, std::string_view clientId, uint16_t tcpPort,
                   uint16_t udpPort, NatLayer& layer) {
  NatAnswer answer;
  // `exchange` sets the flag and returns its old value in one step. It is set before the layer is
  // asked, so a failed discovery uses up the one attempt too.
  if (singletonNat().exchange(true)) {
    RAVO_WARN("NAT already initialized, skipping as cannot be done multiple times");
    return answer;
  }
  try {
    answer.ip = layer.getExternalIP(strategy, false);
  } catch (const CatchableError& e) {
    RAVO_WARN("exception in setupNat", (error, e.msg()));
  }
  // Ports are mapped only once an external address is known; a failure after this point still
  // returns that address.
  if (!answer.ip) return answer;
  try {
    if (auto ports = layer.redirectPorts(tcpPort, udpPort, clientId)) {
      answer.tcpPort = ports->first;
      answer.udpPort = ports->second;
    }
  } catch (const CatchableError& e) {
    RAVO_ERROR("unable to determine external ports", (error, e.msg()));
  }
  return answer;
}

}  // namespace

Result<NatAnswer, std::string> setupNat(std::string_view natConf, std::string_view clientId,
                                        uint16_t tcpPort, uint16_t udpPort, NatLayer& layer) {
  // Only this copy is lowered; `natConf` keeps its letter case for the prefix test and the error
  // texts.
  std::string keyword = toLowerAscii(natConf);
  if (keyword == "any") return ok(discover(NatStrategy::NatAny, clientId, tcpPort, udpPort, layer));
  if (keyword == "upnp")
    return ok(discover(NatStrategy::NatUpnp, clientId, tcpPort, udpPort, layer));
  if (keyword == "pmp") return ok(discover(NatStrategy::NatPmp, clientId, tcpPort, udpPort, layer));
  if (keyword == "none") return ok(NatAnswer{});
  constexpr std::string_view kExtIp = "extip:";
  if (!natConf.starts_with(kExtIp))
    return err("not a valid NAT mechanism: " + std::string(natConf));
  std::string_view address = natConf.substr(kExtIp.size());
  try {
    return ok(NatAnswer{parseIpAddress(address), std::nullopt, std::nullopt});
  } catch (const ValueError&) {
    return err("not a valid IP address: " + std::string(address));
  }
}

std::string constructMultiaddrStr(const MultiAddress& addr, const PeerId& peerId) {
  return toString(addr) + "/p2p/" + toString(peerId);
}

std::string constructMultiaddrStr(const RemotePeerInfo& peer) {
  if (peer.addrs.empty()) return "";
  return constructMultiaddrStr(peer.addrs.front(), peer.peerId);
}

}  // namespace ravo
