// The JSON-RPC clients' time-out counter as the tests read it: the value of
// "jsonrpc_call_timeouts" for one transport, 0 before its first time-out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "jsonrpc/client.h"

namespace ravo::testing {

inline double callTimeoutsOf(std::string_view transport) {
  double out = 0;
  rpcCallTimeouts().collect([&](std::string_view name, std::span<const std::string>,
                                std::span<const std::string> values, double value, Timestamp) {
    if (name == "jsonrpc_call_timeouts_total" && values.size() == 1 && values[0] == transport)
      out = value;
  });
  return out;
}

}  // namespace ravo::testing
