#include "ravo/ravo_store_sync/wanted_set.h"

#include <algorithm>

namespace ravo {

WantedSet::Session WantedSet::beginSession(const PeerId& peer, const std::string& address) {
  Session s{peer, next_++};
  SessionWants wants;
  wants.address = address;
  peers_[peer].sessions.emplace(s.id, std::move(wants));
  ++addresses_[address].sessions;
  return s;
}

void WantedSet::leaveAddress(const SessionWants& session) {
  auto it = addresses_.find(session.address);
  if (it == addresses_.end()) return;
  it->second.admitted.messages -= session.admitted.messages;
  it->second.admitted.bytes -= session.admitted.bytes;
  if (--it->second.sessions == 0) addresses_.erase(it);
}

WantedSet::SpanBudget WantedSet::admittedFrom(const std::string& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? SpanBudget{0, 0} : it->second.admitted;
}

void WantedSet::drop(PeerWants& peer, uint64_t session) {
  auto it = peer.sessions.find(session);
  if (it == peer.sessions.end()) return;
  for (const auto& id : it->second.ids) {
    auto want = peer.ids.find(id);
    if (want != peer.ids.end() && want->second == session) {
      peer.ids.erase(want);
      count(peer, -1);
    }
  }
  count(peer, -static_cast<int64_t>(it->second.spans.size()));
  peer.admitted.messages -= it->second.admitted.messages;
  peer.admitted.bytes -= it->second.admitted.bytes;
  leaveAddress(it->second);
  peer.sessions.erase(it);
}

void WantedSet::endSession(const Session& session, Moment now) {
  expire(now);
  auto peer = peers_.find(session.peer);
  if (peer == peers_.end()) return;
  auto it = peer->second.sessions.find(session.id);
  if (it == peer->second.sessions.end()) return;
  it->second.ended = true;
  if (it->second.ids.empty() && it->second.spans.empty()) {
    leaveAddress(it->second);
    peer->second.sessions.erase(it);
    if (peer->second.sessions.empty()) peers_.erase(peer);
    return;
  }
  endings_.emplace_back(now, session);
}

void WantedSet::expire(Moment now) {
  while (!endings_.empty() && now - endings_.front().first >= Keep) {
    const Session& s = endings_.front().second;
    if (auto peer = peers_.find(s.peer); peer != peers_.end()) {
      drop(peer->second, s.id);
      if (peer->second.sessions.empty()) peers_.erase(peer);
    }
    endings_.pop_front();
  }
}

size_t WantedSet::record(const Session& session, const SyncWants& wants, Moment now) {
  expire(now);
  const size_t all = wants.ids.size() + wants.spans.size();
  auto peer = peers_.find(session.peer);
  if (peer == peers_.end()) return all;
  auto it = peer->second.sessions.find(session.id);
  if (it == peer->second.sessions.end() || it->second.ended) return all;
  SessionWants& s = it->second;
  size_t dropped = 0;
  for (const auto& id : wants.ids) {
    auto want = peer->second.ids.find(id);
    if (want != peer->second.ids.end()) {
      want->second = session.id;  // the newest session keeps it alive
    } else if (!roomFor(peer->second)) {
      ++dropped;
      continue;
    } else {
      peer->second.ids.emplace(id, session.id);
      count(peer->second, 1);
    }
    s.ids.push_back(id);
  }
  for (const auto& span : wants.spans) {
    if (auto at = s.spans.find(span.start); at != s.spans.end()) {
      at->second = std::max(at->second, span.end);
    } else if (!roomFor(peer->second)) {
      ++dropped;
    } else {
      s.spans.emplace(span.start, span.end);
      count(peer->second, 1);
    }
  }
  return dropped;
}

WantedSet::Take WantedSet::take(const PeerId& peer, const SyncID& id, size_t bytes, Moment now) {
  expire(now);
  auto mine = peers_.find(peer);
  if (mine == peers_.end()) return Take::Unsolicited;
  PeerWants& p = mine->second;
  if (auto want = p.ids.find(id); want != p.ids.end()) {
    p.ids.erase(want);
    count(p, -1);
    return Take::Wanted;
  }
  for (auto& [_, s] : p.sessions) {
    // The last span starting at or before the time is the only one that can hold it.
    auto after = s.spans.upper_bound(id.time);
    if (after == s.spans.begin() || id.time > std::prev(after)->second) continue;
    if (p.admitted.messages >= spanBudget_.messages ||
        bytes > spanBudget_.bytes - p.admitted.bytes) {
      if (p.overBudgetReported) return Take::OverBudget;
      p.overBudgetReported = true;
      return Take::FirstOverBudget;
    }
    AddressWants& from = addresses_[s.address];
    if (from.admitted.messages >= addressSpanBudget_.messages ||
        bytes > addressSpanBudget_.bytes - from.admitted.bytes) {
      if (from.overBudgetReported) return Take::AddressOverBudget;
      from.overBudgetReported = true;
      return Take::FirstAddressOverBudget;
    }
    for (SpanBudget* b : {&s.admitted, &p.admitted, &from.admitted}) {
      b->messages += 1;
      b->bytes += bytes;
    }
    return Take::Wanted;
  }
  return Take::Unsolicited;
}

}  // namespace ravo
