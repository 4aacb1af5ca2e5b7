// The RLN relay's configuration as the node sees it: the node mounts the RLN
// relay from it and checks its message limit against the contract's. The RLN
// relay's own module completes the record with the chain, contract and
// credential settings it reads.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ravo/ravo_core/message/codec.h"

namespace ravo {

struct RavoRlnConfig {
  // Messages per epoch this node's membership may publish.
  uint64_t userMessageLimit = 0;
};

// Told of each message the RLN validator finds to be spam.
using SpamHandler = std::function<void(const RavoMessage& message)>;
// Told of the membership registration.
using RegistrationHandler = std::function<void(std::string text)>;

}  // namespace ravo
