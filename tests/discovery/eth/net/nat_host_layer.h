// The NAT layer as a C interface, for the host programs of the NAT tests: one
// links it, the other finds it with `dlsym` in a shared object. Strategies are
// the `NatStrategy` values (0 any, 1 upnp, 2 pmp, 3 none). Blocking, from any
// thread, as the layer itself.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// 1 with the address text in `out`, or 0.
int ravo_nat_external_ip(int strategy, char* out, size_t outLen);
// The mechanism that last found an address.
int ravo_nat_strategy();
// 1 with the external ports, or 0.
int ravo_nat_redirect_ports(uint16_t tcpPort, uint16_t udpPort, const char* description,
                            uint16_t* externalTcp, uint16_t* externalUdp);
void ravo_nat_stop();
void ravo_nat_set_timing(long renewalIntervalMs, long pollingSleepMs);
}
