// `OnOnlineStateChange`: an observer of the node's online flag, which the
// online monitor calls with the flag on every cycle. Observers are held by
// reference count because registration must recognise the very same observer
// registered twice, which two copies of a callable cannot tell: the object is
// its identity.
//
// Belongs to the loop of the online monitor that calls it. The callable must
// not raise (the monitor calls it without protection) and must not keep alive
// what it observes: the peer manager's one observer holds a link that the
// manager clears when it goes.
#pragma once

#include <functional>
#include <utility>

#include "foundation/rc.h"

namespace ravo {

class OnOnlineStateChange : public RcObject {
 public:
  explicit OnOnlineStateChange(std::function<void(bool)> call) : call_(std::move(call)) {}
  void operator()(bool online) const { call_(online); }

 private:
  std::function<void(bool)> call_;
};

}  // namespace ravo
