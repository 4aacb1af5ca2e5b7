/*
 * Wraps the C++ NAT functions in plain C calls, turning an empty result into 0 with the outputs
 * untouched, and a found one into 1 with the answer written through the caller's pointers.
 */
#include "nat_host_layer.h"

#include <cstring>
#include <string>

#include "discovery/eth/net/nat.h"

extern "C" {

int ravo_nat_external_ip(int strategy, char* out, size_t outLen) {
  auto ip = ravo::getExternalIP(static_cast<ravo::NatStrategy>(strategy));
  if (!ip) return 0;
  std::string text = ravo::toString(*ip);
  // strncpy writes no terminator when the text fills the space, so one is set explicitly. outLen
  // must be at least 1, as outLen - 1 wraps at 0.
  std::strncpy(out, text.c_str(), outLen - 1);
  out[outLen - 1] = '\0';
  return 1;
}

int ravo_nat_strategy() {
  return static_cast<int>(ravo::natStrategy());
}

int ravo_nat_redirect_ports(uint16_t tcpPort, uint16_t udpPort, const char* description,
                            uint16_t* externalTcp, uint16_t* externalUdp) {
  auto ports = ravo::redirectPorts(tcpPort, udpPort, description);
  if (!ports) return 0;
  *externalTcp = ports->first;
  *externalUdp = ports->second;
  return 1;
}

void ravo_nat_stop() {
  ravo::stopNatThread();
}

void ravo_nat_set_timing(long renewalIntervalMs, long pollingSleepMs) {
  ravo::setNatRenewalTiming(std::chrono::milliseconds(renewalIntervalMs),
                            std::chrono::milliseconds(pollingSleepMs));
}
}
