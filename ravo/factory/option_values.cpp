/*
 * Renders option values as text, joining two-part values with a colon and writing keys in
 * hexadecimal, and builds the default name-server list, primary first.
 */
#include "ravo/factory/option_values.h"

#include "foundation/bytes.h"

namespace ravo {

std::string toString(const ProtectedShard& s) {
  return std::to_string(s.shard) + ":" + toString(s.key);
}

std::string toString(const MixNodePubInfo& m) {
  return m.multiAddr + ":" + toHex(m.pubKey);
}

std::string toString(const EthRpcUrl& u) {
  return u.url;
}

std::vector<IpAddress> defaultDnsNameServers() {
  return {parseIpAddress("1.1.1.1"), parseIpAddress("1.0.0.1")};
}

}  // namespace ravo
