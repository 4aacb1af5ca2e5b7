// Peer discovery by attributes: a peer, and what is searched for, are
// described as a list of typed attributes (`PeerAttributes`: a namespace or a
// service name, a peer id, an address). A `DiscoveryInterface` finds peers that
// match a list again and again (`request`, telling `onPeerFound` of each), and
// keeps the local peer advertised under the terms of `toAdvertise`
// (`advertise`, one cycle per pause, at once when `advertisementUpdated` is
// fired). `RendezvousInterface` (libp2p/discovery/rendezvousinterface) is the
// one implementation. `DiscoveryManager` and `DiscoveryQuery` are the records
// a front over several interfaces would keep; nothing operates on them.
//
// Errors: `DiscoveryError` for a search or an advertisement that failed, and
// `AdvertiseError` for one refused for its arguments.
//
// Attributes are shared values; an interface belongs to the loop of the thread
// that runs it, and its owner keeps it alive while its operations run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "foundation/rc.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"

namespace ravo {

RAVO_ERROR_CLASS(DiscoveryError, LPError);
RAVO_ERROR_CLASS(AdvertiseError, DiscoveryError);

class BaseAttr : public RcObject {
 public:
  // True when both attributes are of this one's kind and hold equal values.
  std::function<bool(const BaseAttr& a, const BaseAttr& b)> comparator;
};

// The attribute kinds; each names the type of its value.
namespace attr {
struct NamespaceName {
  using Value = std::string;
};
struct ServiceName {
  using Value = std::string;
};
struct PeerId {
  using Value = ravo::PeerId;
};
struct MultiAddress {
  using Value = ravo::MultiAddress;
};
}  // namespace attr

template <class Kind>
class Attribute : public BaseAttr {
 public:
  typename Kind::Value value;
};

template <class Kind>
bool ofType(const Rc<BaseAttr>& a) {
  return a && dynamic_cast<const Attribute<Kind>*>(a.get()) != nullptr;
}

// The value of an attribute of that kind; another kind is a defect.
template <class Kind>
const typename Kind::Value& to(const Rc<BaseAttr>& a) {
  auto* typed = dynamic_cast<const Attribute<Kind>*>(a.get());
  RAVO_ASSERT(typed, "attribute converted to a kind it is not of");
  return typed->value;
}

struct PeerAttributes {
  std::vector<Rc<BaseAttr>> attributes;

  template <class Kind>
  void add(typename Kind::Value value) {
    auto a = makeRc<Attribute<Kind>>();
    a->value = std::move(value);
    a->comparator = [](const BaseAttr& x, const BaseAttr& y) {
      auto* l = dynamic_cast<const Attribute<Kind>*>(&x);
      auto* r = dynamic_cast<const Attribute<Kind>*>(&y);
      return l && r && l->value == r->value;
    };
    attributes.push_back(std::move(a));
  }
};

using PeerFoundCallback = std::function<void(const PeerAttributes& found)>;

class DiscoveryInterface : public RcObject {
 public:
  PeerFoundCallback onPeerFound;
  PeerAttributes toAdvertise;
  // Fired to start the next advertising cycle at once.
  Rc<AsyncEvent> advertisementUpdated = newAsyncEvent();
  // The running `advertise`, kept by the interface's owner.
  Future<void, Raises<CancelledError, AdvertiseError>> advertiseLoop;

  // Searches for peers matching `pa` until it fails or is cancelled. Abstract:
  // running it on this class is a defect.
  virtual Future<void, Raises<CancelledError, DiscoveryError>> request(PeerAttributes pa);
  // Keeps the local peer advertised until cancelled. Abstract.
  virtual Future<void, Raises<CancelledError, AdvertiseError>> advertise();
};

struct DiscoveryQuery {
  PeerAttributes attr;
  Rc<AsyncQueue<PeerAttributes>> peers = makeRc<AsyncQueue<PeerAttributes>>(0);
  bool finished = false;
  std::vector<Future<void, Raises<CancelledError, DiscoveryError>>> futs;
};

struct DiscoveryManager {
  std::vector<Rc<DiscoveryInterface>> interfaces;
  std::vector<Rc<DiscoveryQuery>> queries;
};

}  // namespace ravo
