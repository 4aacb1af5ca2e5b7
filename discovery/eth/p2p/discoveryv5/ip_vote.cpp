/*
 * Keeps one expiring vote per node and counts them afresh on each call to majority, which also
 * prunes the table.
 */
#include "discovery/eth/p2p/discoveryv5/ip_vote.h"

#include <algorithm>
#include <vector>

namespace ravo {

IpVote IpVote::init(size_t threshold, std::function<Moment()> clock) {
  IpVote v;
  v.threshold_ = std::max(threshold, IpVoteMinThreshold);
  v.clock_ = std::move(clock);
  return v;
}

void IpVote::insert(const NodeId& voter, const Address& address) {
  votes_.insert_or_assign(voter, std::pair(address, clock_() + IpVoteLifetime));
}

std::optional<Address> IpVote::majority() {
  Moment t = clock_();
  // The count table in the order its addresses were first met.
  std::vector<std::pair<Address, size_t>> counts;
  std::unordered_map<Address, size_t, AddressHash> slot;
  for (auto it = votes_.begin(); it != votes_.end();) {
    // Strictly less, so a vote expiring at t still counts.
    if (it->second.second < t) {
      it = votes_.erase(it);
      continue;
    }
    // slot maps an address to its index in counts; a new address takes the next index.
    auto [at, added] = slot.try_emplace(it->second.first, counts.size());
    if (added) counts.emplace_back(it->second.first, 0);
    ++counts[at->second].second;
    ++it;
  }
  if (counts.empty()) return std::nullopt;
  size_t best = 0;
  // Strictly greater, so a tie keeps the earlier address.
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i].second > counts[best].second) best = i;
  if (counts[best].second < threshold_) return std::nullopt;
  return counts[best].first;
}

}  // namespace ravo
