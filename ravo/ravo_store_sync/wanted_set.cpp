/*
 * Keeps a ledger of wants per peer and session, with matching counts per source address and for
 * the whole set, so that limits are tested without walking the sessions. A session is begun,
 * filled through `record` and ended; `take` matches arriving records against identifiers first,
 * then spans. A peer's identifier map and its sessions' identifier sets mirror each other, so a
 * change to one must be made in the other. Expiry has no timer: `record`, `take` and `endSession`
 * run it first, and look up peers and sessions after it because it may erase them.
 */
#include "ravo/ravo_store_sync/wanted_set.h"

#include <algorithm>

namespace ravo {

WantedSet::Session WantedSet::beginSession(const PeerId& peer, const std::string& address) {
  // Ids come from one counter for all peers, so a stale `Session` finds nothing rather than a
  // later session.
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
  for (SpanBudget* b : {&it->second.admitted, &admitted_}) {
    b->messages -= session.admitted.messages;
    b->bytes -= session.admitted.bytes;
  }
  // Erasing the record also clears its reported flags and leaves references to it dangling, so
  // entry counts must be adjusted before this call.
  if (--it->second.sessions == 0) addresses_.erase(it);
}

WantedSet::SpanBudget WantedSet::admittedFrom(const std::string& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? SpanBudget{0, 0} : it->second.admitted;
}

size_t WantedSet::entriesFrom(const std::string& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.entries;
}

size_t WantedSet::idsHeld() const {
  size_t n = 0;
  for (const auto& [_, peer] : peers_)
    for (const auto& [__, s] : peer.sessions) n += s.ids.size();
  return n;
}

size_t WantedSet::sessionsKept() const {
  size_t n = 0;
  for (const auto& [_, peer] : peers_) n += peer.sessions.size();
  return n;
}

void WantedSet::drop(PeerWants& peer, uint64_t session) {
  auto it = peer.sessions.find(session);
  if (it == peer.sessions.end()) return;
  SessionWants& s = it->second;
  AddressWants& from = addresses_[s.address];
  // Every identifier a session holds is the peer's want of it, kept alive by
  // this session alone.
  for (const auto& id : s.ids) peer.ids.erase(id);
  // Three identifiers and two spans take 5 off each count. This must precede `leaveAddress`, which
  // may erase the record behind `from`.
  count(peer, from, -static_cast<int64_t>(s.ids.size() + s.spans.size()));
  peer.admitted.messages -= s.admitted.messages;
  peer.admitted.bytes -= s.admitted.bytes;
  if (s.ended) --endedKept_;
  leaveAddress(s);
  peer.sessions.erase(it);
}

void WantedSet::dropIfEmpty(PeerWants& peer, std::map<uint64_t, SessionWants>::iterator session) {
  SessionWants& s = session->second;
  // A running session stays even when empty, since it may still record wants. One with spans stays
  // until expiry, as matches do not use spans up; a session removed here therefore admitted
  // nothing, and the peer's sum needs no correction.
  if (!s.ended || !s.ids.empty() || !s.spans.empty()) return;
  --endedKept_;
  leaveAddress(s);
  peer.sessions.erase(session);
}

void WantedSet::compactEndings() {
  // The slack keeps rebuilds rare: with 10 ended sessions kept, the queue is rebuilt at 85
  // records, not at 84.
  if (endings_.size() <= 2 * endedKept_ + 64) return;
  std::deque<std::pair<Moment, Session>> kept;
  for (auto& e : endings_) {
    auto peer = peers_.find(e.second.peer);
    if (peer != peers_.end() && peer->second.sessions.contains(e.second.id))
      kept.push_back(std::move(e));
  }
  endings_ = std::move(kept);
}

void WantedSet::endSession(const Session& session, Moment now) {
  expire(now);
  auto peer = peers_.find(session.peer);
  if (peer == peers_.end()) return;
  auto it = peer->second.sessions.find(session.id);
  if (it == peer->second.sessions.end()) return;
  it->second.ended = true;
  // With nothing to keep alive, the session goes at once and gets no record in `endings_`.
  if (it->second.ids.empty() && it->second.spans.empty()) {
    leaveAddress(it->second);
    peer->second.sessions.erase(it);
    if (peer->second.sessions.empty()) peers_.erase(peer);
    return;
  }
  ++endedKept_;
  endings_.emplace_back(now, session);
  compactEndings();
}

void WantedSet::expire(Moment now) {
  while (!endings_.empty() && now - endings_.front().first >= Keep) {
    // `s` refers into the front record, so the pop comes last.
    const Session& s = endings_.front().second;
    if (auto peer = peers_.find(s.peer); peer != peers_.end()) {
      drop(peer->second, s.id);
      if (peer->second.sessions.empty()) peers_.erase(peer);
    }
    endings_.pop_front();
  }
}

size_t WantedSet::record(const Session& session, const SyncWants& wants, Moment now,
                         size_t* forAddress) {
  expire(now);
  const size_t all = wants.ids.size() + wants.spans.size();
  auto peer = peers_.find(session.peer);
  if (peer == peers_.end()) return all;
  PeerWants& p = peer->second;
  auto it = p.sessions.find(session.id);
  if (it == p.sessions.end() || it->second.ended) return all;
  SessionWants& s = it->second;
  AddressWants& from = addresses_[s.address];
  size_t dropped = 0;
  auto refuse = [&](Room room) {
    ++dropped;
    if (room == Room::Address && forAddress) ++*forAddress;
  };
  for (const auto& id : wants.ids) {
    auto want = p.ids.find(id);
    if (want == p.ids.end()) {
      // Room is tested for the total, then the peer, then the address, so `forAddress` counts a
      // want only when the first two had room.
      if (Room room = roomFor(p, from); room != Room::Yes) {
        refuse(room);
        continue;
      }
      p.ids.emplace(id, session.id);
      s.ids.insert(id);
      count(p, from, 1);
      continue;
    }
    if (want->second == session.id) continue;  // listed again: held once
    // The newest session keeps it alive; it moves there, and to its address.
    auto older = p.sessions.find(want->second);
    // A move leaves the total and the peer's count unchanged, so only the new address's share is
    // tested. If that is full, the older session keeps the want.
    if (older->second.address != s.address) {
      if (from.entries >= perAddress_) {
        refuse(Room::Address);
        continue;
      }
      // Done before `dropIfEmpty`, which may erase the older address's record.
      --addresses_[older->second.address].entries;
      ++from.entries;
    }
    older->second.ids.erase(id);
    want->second = session.id;
    s.ids.insert(id);
    dropIfEmpty(p, older);
  }
  for (const auto& span : wants.spans) {
    // A span with a known start needs no room and never shrinks: 100 to 200, then 100 to 150,
    // stays 100 to 200.
    if (auto at = s.spans.find(span.start); at != s.spans.end()) {
      at->second = std::max(at->second, span.end);
    } else if (Room room = roomFor(p, from); room != Room::Yes) {
      refuse(room);
    } else {
      s.spans.emplace(span.start, span.end);
      count(p, from, 1);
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
    auto holder = p.sessions.find(want->second);
    p.ids.erase(want);
    holder->second.ids.erase(id);
    // An identifier want is charged to no span budget, whatever `bytes` is. The count is lowered
    // while the holder and its address record surely exist.
    count(p, addresses_[holder->second.address], -1);
    dropIfEmpty(p, holder);
    if (p.sessions.empty()) peers_.erase(mine);
    return Take::Wanted;
  }
  for (auto& [_, s] : p.sessions) {
    // The last span starting at or before the time is the only one that can hold it.
    auto after = s.spans.upper_bound(id.time);
    // Ends are inclusive: with spans 100 to 200 and 300 to 400, time 200 matches the first, while
    // 250 falls past its end and the next session is tried.
    if (after == s.spans.begin() || id.time > std::prev(after)->second) continue;
    // Charges are made only after these tests, so the admitted bytes never exceed the budget and
    // the unsigned subtraction cannot wrap. With 900 of 1,000 bytes admitted, 100 more fit and 101
    // do not.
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
    if (admitted_.messages >= totalSpanBudget_.messages ||
        bytes > totalSpanBudget_.bytes - admitted_.bytes) {
      if (from.totalReported) return Take::TotalOverBudget;
      from.totalReported = true;
      return Take::FirstTotalOverBudget;
    }
    // All four sums rise together; the session's own share is what `drop` later gives back to the
    // other three.
    for (SpanBudget* b : {&s.admitted, &p.admitted, &from.admitted, &admitted_}) {
      b->messages += 1;
      b->bytes += bytes;
    }
    return Take::Wanted;
  }
  return Take::Unsolicited;
}

}  // namespace ravo
