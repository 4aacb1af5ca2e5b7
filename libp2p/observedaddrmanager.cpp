/*
 * Keeps a bounded queue of reported addresses, oldest first, and answers questions about it by
 * counting votes. The queries recount the queue on each call and cache nothing, so an answer can
 * change or vanish after one more report. The IP-only and whole-address queries share the same
 * count and differ in what they feed it; the guess for a listen address builds on the IP-only one.
 */
#include "libp2p/observedaddrmanager.h"

#include <algorithm>
#include <utility>

namespace ravo {

namespace {

// The address with the most votes among those of the family `proto`, when it
// has at least `minCount`. On a tie the one first reported wins.
Opt<MultiAddress> vote(const std::vector<MultiAddress>& addrs, MultiCodec proto, size_t minCount) {
  std::vector<std::pair<const MultiAddress*, size_t>> counts;
  for (const MultiAddress& a : addrs) {
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return *c.first == a; });
    if (it == counts.end())
      counts.emplace_back(&a, 1);
    else
      ++it->second;
  }
  const std::pair<const MultiAddress*, size_t>* best = nullptr;
  for (const auto& c : counts) {
    auto code = c.first->protoCode();
    if (code.isErr() || code.value() != proto) continue;
    // The counts stand in order of first appearance and a later one must be strictly greater to
    // win: for A, B, B, A both reach 2 and A stays.
    if (best == nullptr || c.second > best->second) best = &c;
  }
  // With no address of the family `best` stays null, so the answer is none even for a `minCount`
  // of 0.
  if (best == nullptr || best->second < minCount) return none();
  return some(*best->first);
}

}  // namespace

Rc<ObservedAddrManager> ObservedAddrManager::create(size_t maxSize, size_t minCount) {
  auto m = makeRc<ObservedAddrManager>();
  m->maxSize = maxSize;
  m->minCount = minCount;
  return m;
}

bool ObservedAddrManager::addObservation(const MultiAddress& observedAddr,
                                         const Opt<MultiAddress>& reporter) {
  Opt<MultiAddress> reporterIp = none();
  if (reporter.isOk()) {
    auto ip = reporter.value()[0];
    if (ip.isOk()) reporterIp = some(std::move(ip.value()));
  }
  if (reporterIp.isOk()) {
    auto same = std::find_if(observations.begin(), observations.end(), [&](const Observation& o) {
      return o.reporterIp.isOk() && o.reporterIp.value() == reporterIp.value();
    });
    // Each report erases its host's earlier one before it is added, so there is at most one match
    // to remove.
    if (same != observations.end()) observations.erase(same);
  }
  // Comes after the erase, so that a repeated report takes its own old place: with 10 of 10 kept,
  // the erase leaves 9 and no other host's report is dropped. The empty check matters for a
  // `maxSize` of 0, where `pop_front` on an empty deque would be undefined; the newest report is
  // then still kept.
  if (observations.size() >= maxSize && !observations.empty()) observations.pop_front();
  observations.push_back({observedAddr, std::move(reporterIp)});
  return true;
}

std::vector<MultiAddress> ObservedAddrManager::observedIPsAndPorts() const {
  std::vector<MultiAddress> out;
  out.reserve(observations.size());
  for (const Observation& o : observations) out.push_back(o.address);
  return out;
}

Opt<MultiAddress> ObservedAddrManager::getMostObservedProtocol(MultiCodec proto) const {
  std::vector<MultiAddress> ips;
  for (const Observation& o : observations) {
    auto ip = o.address[0];
    if (ip.isOk()) ips.push_back(std::move(ip.value()));
  }
  return vote(ips, proto, minCount);
}

Opt<MultiAddress> ObservedAddrManager::getMostObservedProtoAndPort(MultiCodec proto) const {
  // Ports split the vote here. With a `minCount` of 3, four reports of one IP, two for each of two
  // ports, make the IP believed but neither whole address.
  return vote(observedIPsAndPorts(), proto, minCount);
}

std::vector<MultiAddress> ObservedAddrManager::getMostObservedProtosAndPorts() const {
  std::vector<MultiAddress> out;
  for (const char* family : {"ip4", "ip6"}) {
    auto believed = getMostObservedProtoAndPort(codec(family));
    if (believed.isOk()) out.push_back(std::move(believed.value()));
  }
  return out;
}

MultiAddress ObservedAddrManager::guessDialableAddr(const MultiAddress& listenAddr) const {
  auto first = listenAddr[0];
  if (first.isErr()) return listenAddr;
  // Everything after the first component: /ip4/A/tcp/4001 leaves /tcp/4001, and a believed /ip4/B
  // gives /ip4/B/tcp/4001.
  auto rest = listenAddr.getParts(1, fromEnd(1));
  if (rest.isErr()) return listenAddr;
  auto proto = first.value().protoCode();
  if (proto.isErr()) return listenAddr;
  auto ip = getMostObservedProtocol(proto.value());
  if (ip.isErr()) return listenAddr;
  auto joined = concat(ip.value(), rest.value());
  if (joined.isErr()) return listenAddr;
  return std::move(joined.value());
}

}  // namespace ravo
