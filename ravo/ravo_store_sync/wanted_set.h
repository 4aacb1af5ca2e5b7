// `WantedSet`: what this node learnt, in its reconciliation sessions, that it
// lacks from each peer, so that the transfer service archives only messages it
// asked for. Without it any peer could push anything at any time into the
// archive.
//
// A session's wants are identifiers (consumed when they arrive) and time spans
// (ranges this node answered blind or listed; the peer pushes all it holds
// there). They are recorded as the session learns them and expire `Keep` after
// its end. A span names no message, so what a peer pushes into its spans is
// charged to a budget (`SpanBudget`: messages and bytes) that the peer's
// sessions share while the set keeps them: one payload that leaves a whole
// window blind would otherwise let the peer archive anything it makes up
// there. Peer ids cost nothing, so the source address a session came from
// (`sourceAddressOf`) has a budget of its own (`DefaultAddressSpanBudget`),
// shared by every peer id whose sessions came from it, and all addresses
// together one more (`DefaultTotalSpanBudget`); a push must fit all three.
// What a session's spans admitted is given back to each when it expires; what
// an honest peer held past the budget, a later session lists and fetches.
// At most `capacity` entries are kept, a span counting as one, at most
// `perPeer` of them for one peer and `perAddress` for the peers whose sessions
// came from one source address, so that a peer listing a flood of identifiers
// it claims to hold cannot leave no room for the others' wants, nor can one
// host doing so under fresh peer ids. Further wants are not recorded and are
// reported as dropped, so what is kept is what the peer's needs queue pushes
// first, and the next session finds the rest. An identifier is held once
// however often a peer lists it: by the newest of the peer's sessions that
// wanted it, which keeps it alive, and an entry is what the set holds, so the
// bound in entries is one in bytes (`EntryBytes` each, about).
//
// Shared by the two services of one node, on the node's event loop. The
// caller supplies the monotonic time, so the expiry runs on a test clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dravent/timer.h"
#include "foundation/rc.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_store_sync/storage/storage.h"

namespace ravo {

class WantedSet : public RcObject {
 public:
  // What a peer's sessions may want of it at once.
  static constexpr size_t DefaultPerPeer = 25'000;
  // One peer's: the peer ids of one address share what one peer may want.
  static constexpr size_t DefaultPerAddress = DefaultPerPeer;
  // Eight addresses' shares: one host of four leaves the other half to the rest.
  static constexpr size_t DefaultCapacity = 8 * DefaultPerAddress;
  // What one entry holds, with its places in the set's maps, about.
  static constexpr size_t EntryBytes = 160;
  static constexpr Duration Keep = minutes(10);

  struct SpanBudget {
    size_t messages;
    size_t bytes;  // of the transfer records
  };
  // A window's worth of messages of a few KB each, and far from what the
  // largest messages would fill.
  static constexpr SpanBudget DefaultSpanBudget{10'000, 64 << 20};
  // What one host may push blind is what one node may: the peer ids it adds
  // share the one budget.
  static constexpr SpanBudget DefaultAddressSpanBudget = DefaultSpanBudget;
  // Eight addresses' budgets: one host of four leaves the other half to the rest.
  static constexpr SpanBudget DefaultTotalSpanBudget{8 * DefaultAddressSpanBudget.messages,
                                                     8 * DefaultAddressSpanBudget.bytes};

  explicit WantedSet(size_t capacity = DefaultCapacity, size_t perPeer = DefaultPerPeer,
                     SpanBudget spanBudget = DefaultSpanBudget,
                     SpanBudget addressSpanBudget = DefaultAddressSpanBudget,
                     size_t perAddress = DefaultPerAddress,
                     SpanBudget totalSpanBudget = DefaultTotalSpanBudget)
      : capacity_(capacity),
        perPeer_(perPeer),
        perAddress_(perAddress),
        spanBudget_(spanBudget),
        addressSpanBudget_(addressSpanBudget),
        totalSpanBudget_(totalSpanBudget) {}

  struct Session {
    PeerId peer;
    uint64_t id = 0;
  };
  // A new session with `peer`, whose stream came from `address` (its
  // `sourceAddressOf`); its wants live until `Keep` after `endSession`.
  Session beginSession(const PeerId& peer, const std::string& address);
  void endSession(const Session& session, Moment now);
  // Adds a round trip's wants; returns how many found no room, of which
  // `forAddress` (when given) gets those refused by the address's share alone.
  size_t record(const Session& session, const SyncWants& wants, Moment now,
                size_t* forAddress = nullptr);
  enum class Take {
    Wanted,
    Unsolicited,
    // Inside one of the peer's spans, past the peer's span budget; `FirstOverBudget`
    // the first such since the set began keeping wants of that peer, so that
    // it is reported once.
    OverBudget,
    FirstOverBudget,
    // Inside one of the peer's spans and within the peer's budget, past the
    // budget of the address the span's session came from; `First…` the first
    // such since the set began keeping that address's sessions.
    AddressOverBudget,
    FirstAddressOverBudget,
    // Within the peer's and the address's budgets, past what all addresses'
    // spans may admit together; `First…` the first such of the span's address
    // since the set began keeping that address's sessions.
    TotalOverBudget,
    FirstTotalOverBudget,
  };
  // Whether a record of `bytes` with `id` is wanted from `peer`: an identifier
  // want, which is then consumed, or inside one of that peer's spans, which
  // is then charged with it, to the peer and to the span's address.
  Take take(const PeerId& peer, const SyncID& id, size_t bytes, Moment now);

  size_t size() const { return entries_; }
  // The identifiers the sessions hold, a listed one once: within `size()`.
  size_t idsHeld() const;
  // The entries of the kept sessions from `address`.
  size_t entriesFrom(const std::string& address) const;
  // The sessions kept, running or ended.
  size_t sessionsKept() const;
  const SpanBudget& spanBudget() const { return spanBudget_; }
  const SpanBudget& addressSpanBudget() const { return addressSpanBudget_; }
  const SpanBudget& totalSpanBudget() const { return totalSpanBudget_; }
  // What the spans of all kept sessions admitted.
  const SpanBudget& admitted() const { return admitted_; }
  // What the spans of the kept sessions from `address` admitted.
  SpanBudget admittedFrom(const std::string& address) const;

 private:
  struct SessionWants {
    bool ended = false;
    std::unordered_set<SyncID> ids;                    // the peer's wants this session keeps alive
    std::map<node::Timestamp, node::Timestamp> spans;  // start -> end, not overlapping
    SpanBudget admitted{0, 0};                         // by its spans
    std::string address;                               // its stream's source address
  };
  struct PeerWants {
    std::unordered_map<SyncID, uint64_t> ids;  // each with the newest session wanting it
    std::map<uint64_t, SessionWants> sessions;
    size_t entries = 0;
    SpanBudget admitted{0, 0};  // by the spans of all its sessions
    bool overBudgetReported = false;
  };
  struct AddressWants {
    SpanBudget admitted{0, 0};  // by the spans of the kept sessions from it
    size_t sessions = 0;        // kept sessions from it
    size_t entries = 0;         // theirs
    bool overBudgetReported = false;
    bool totalReported = false;
  };
  enum class Room { Yes, Peer, Address, Total };
  Room roomFor(const PeerWants& peer, const AddressWants& from) const {
    if (entries_ >= capacity_) return Room::Total;
    if (peer.entries >= perPeer_) return Room::Peer;
    if (from.entries >= perAddress_) return Room::Address;
    return Room::Yes;
  }
  void count(PeerWants& peer, AddressWants& from, int64_t n) {
    entries_ = static_cast<size_t>(static_cast<int64_t>(entries_) + n);
    peer.entries = static_cast<size_t>(static_cast<int64_t>(peer.entries) + n);
    from.entries = static_cast<size_t>(static_cast<int64_t>(from.entries) + n);
  }
  // Removes an ended session and the identifier wants that are still its own.
  void drop(PeerWants& peer, uint64_t session);
  // Forgets an ended session left with no wants at once: one that kept
  // nothing alive would otherwise be kept until its expiry.
  void dropIfEmpty(PeerWants& peer, std::map<uint64_t, SessionWants>::iterator session);
  // Drops the records of `endings_` whose sessions are gone, once they
  // outnumber the kept ones.
  void compactEndings();
  // Takes a session out of its address's count, and its admissions out of its
  // address's budget.
  void leaveAddress(const SessionWants& session);
  // Drops the sessions that ended `Keep` or more before `now`.
  void expire(Moment now);

  size_t capacity_;
  size_t perPeer_;
  size_t perAddress_;
  SpanBudget spanBudget_;
  SpanBudget addressSpanBudget_;
  SpanBudget totalSpanBudget_;
  SpanBudget admitted_{0, 0};  // by the spans of all kept sessions
  size_t entries_ = 0;
  uint64_t next_ = 1;
  std::unordered_map<PeerId, PeerWants> peers_;
  std::unordered_map<std::string, AddressWants> addresses_;
  // Ended sessions in the order they ended (the clock only moves forward);
  // some may be gone already, emptied by newer sessions.
  std::deque<std::pair<Moment, Session>> endings_;
  size_t endedKept_ = 0;
};

}  // namespace ravo
