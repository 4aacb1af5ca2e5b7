// `SilentAutonat`: a reachability service that never tells anything, so a
// node's reachability stays unknown and its auto-relay stays off: the tests of
// relayed connections and hole punching that script every relay themselves.
#pragma once

#include "libp2p/protocols/connectivity/autonat/service.h"

namespace ravo {

class SilentAutonat : public ReachabilityService {
 public:
  void statusAndConfidenceHandler(StatusAndConfidenceHandler) override {}
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch>) override {
    return Future<void, Raises<CancelledError, LPError>>::completedVoid();
  }
};

}  // namespace ravo
