// The application's port to the node's discv5 service, the record that
// carries what its set-up needs, and the constructor of the service this build
// has. It lives apart from the other ports because the discv5 protocol's
// message types share names with the pub/sub ones: no file can see both, so
// the application reaches the service only through this header.
//
// Belongs to the node's loop; nothing locks. The application keeps the port
// it makes for its own lifetime and stops it before the node.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "dravent/asyncsync.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/multiaddress.h"
#include "ravo/factory/ravo_conf.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/subscription.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

class Discv5Port : public RcObject {
 public:
  virtual Future<Result<void, std::string>> start() = 0;
  virtual Future<void> stop() = 0;
  // The record the protocol hands out for its local node.
  virtual void setLocalRecord(const Record& record) = 0;
  virtual std::vector<Record> bootstrapRecords() = 0;
  // Replaces the bootstrap records and seeds the routing table from them.
  virtual void updateBootstrapRecords(std::vector<Record> records) = 0;
  // The same from a JSON array of record texts; all or nothing.
  virtual Result<void, std::string> updateBootstrapRecords(std::string_view json) = 0;
  // Writes the addresses into the record's "multiaddrs".
  virtual Result<void, std::string> updateAnnouncedMultiAddress(
      std::vector<MultiAddress> addresses) = 0;
  // Called at once with the record the protocol publishes, and again whenever
  // it may have changed; the application keeps the node's `enr` equal to it.
  virtual void setRecordHook(std::function<void(const Record&)> hook) = 0;
  // The records of one random lookup, kept by the service's own peer filter
  // when it has one; fails with the lookup's error.
  virtual Future<std::vector<Record>> findRandomPeers() = 0;
};

struct Discv5Setup {
  Record record;
  Rc<PeerManager> peerManager;
  Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue;
  Discv5Conf conf;
  std::vector<RemotePeerInfoRef> dynamicBootstrapNodes;
  HmacDrbgRef rng;
  PrivateKey nodeKey;
  IpAddress listenIp;
  uint16_t portsShift = 0;
};

// The node's discv5 service (ravo/discovery/ravo_discv5), not yet listening,
// or the protocol's construction error text.
Result<Rc<Discv5Port>, std::string> newDiscoveryV5(Discv5Setup setup);

}  // namespace ravo
