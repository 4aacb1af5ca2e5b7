// Addresses as the tests of the network configuration write and compare them:
// parsed from text, and printed back ("none" for an absent one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libp2p/multiaddress.h"

namespace ravo::testing {

inline MultiAddress ma(std::string_view text) {
  return MultiAddress::init(text).value();
}

inline std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

inline std::string optText(const Opt<MultiAddress>& a) {
  return a.isOk() ? toString(a.value()) : "none";
}

}  // namespace ravo::testing
