// The vocabulary of AutoNAT: what the node has learnt about its reachability
// from outside (`NetworkReachability`, also kept by each transport), and the
// callback through which a service reports each change of that verdict or of
// its confidence.
//
// Plain values; a handler runs on the loop of the service that calls it.
#pragma once

#include <cstdint>
#include <functional>

#include "dravent/futures.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

enum class NetworkReachability : uint8_t { Unknown = 0, NotReachable = 1, Reachable = 2 };
RAVO_ENUM_NAMES(NetworkReachability, Unknown, NotReachable, Reachable)

// Called as an asynchronous call with the new reachability and the confidence
// in it (0 to 1), which is absent until enough answers came in.
using StatusAndConfidenceHandler = std::function<Future<void>(NetworkReachability, Opt<double>)>;

}  // namespace ravo
