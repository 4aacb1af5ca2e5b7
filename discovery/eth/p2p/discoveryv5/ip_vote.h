// The vote on the node's external address. A node behind NAT does not know the
// address under which others reach it, but every PONG says where the PING was
// seen to come from; `IpVote` collects these views, one per voting node, each
// for 5 minutes, and names an address once `threshold` distinct nodes agree.
//
// A voter has one vote, its latest; reading the majority drops the expired votes
// and keeps the rest. Among addresses with the same highest count, the one met
// first while walking the votes wins. The table holds at most one entry per
// voter, and the protocol feeds it only from the revalidation of its own table
// nodes.
//
// Synchronous, with an injected monotonic clock; it belongs to the protocol
// object's event-loop thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "discovery/eth/p2p/discoveryv5/node.h"
#include "dravent/timer.h"

namespace ravo {

inline constexpr Duration IpVoteLifetime = seconds(300);
inline constexpr size_t IpVoteMinThreshold = 2;

class IpVote {
 public:
  // A threshold below 2 is raised to 2.
  static IpVote init(size_t threshold, std::function<Moment()> clock = now);

  // Records or replaces the voter's vote, valid for 5 minutes from now.
  void insert(const NodeId& voter, const Address& address);
  // Drops the expired votes (a vote expiring exactly now still counts) and
  // names the address with the most votes, when it has at least `threshold`.
  std::optional<Address> majority();

  size_t threshold() const { return threshold_; }
  const std::unordered_map<NodeId, std::pair<Address, Moment>, NodeIdHash>& votes() const {
    return votes_;
  }

 private:
  IpVote() = default;

  std::unordered_map<NodeId, std::pair<Address, Moment>, NodeIdHash> votes_;
  size_t threshold_ = IpVoteMinThreshold;
  std::function<Moment()> clock_;
};

}  // namespace ravo
