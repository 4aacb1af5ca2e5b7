// `ReplyBudget`: the room the node's replies may take until their peers have
// taken them, per source address and in all: the light services' replies and
// store sync's reconciliation answers. A reply stays in the node from the
// moment it is built until the muxer has framed its last byte, which happens
// only as fast as the peer grants window; a peer that asks and never reads
// would otherwise keep one whole reply (a store page of a few MiB) on each of
// its streams, and peer ids cost nothing, so a host could hold as many pages
// as it has keys. Every request–reply exchange (ravo/common/request_reply.h)
// and every reconciliation answer (ravo/ravo_store_sync/reconciliation.h)
// reserves its reply's room here and gives it back once the reply has been
// written or its stream reset; a service whose replies are large (a store
// page) takes room for one once it is about to build it, its request read and
// its query come to its turn, and makes the room what the page holds as it is
// built, so that nothing is built before it is charged and a stream that
// writes nothing holds nothing. A request larger than a small reply takes room
// once its length has been read, before its bytes, and that room becomes the
// reply's: a request read into the node is counted here like a reply, and a
// host that never ends its requests holds no more than its address's share
// with them.
//
// Room is granted at once when the requester's address and the node both have
// it and nobody waits; otherwise the request waits, and whenever room comes
// back the waiter whose address holds the least is served first; among equals,
// the one whose address was given room longest ago (one given none yet before
// all), so that an address whose reply has just given its room back does not
// take it again ahead of one that waited behind it; then the oldest. A waiter
// that only its own address's share holds back never stands in the way of
// others; one that the node's total holds back does, so that a large reply is
// not overtaken for ever by other large ones. An address that floods therefore
// waits on its own share, and an honest peer from a quiet address finds room at
// once while fewer than eight addresses hold their whole shares, or else gets
// the next room that comes back. A reservation larger than a whole share (or
// than the whole total) is granted once its address (or the node) holds nothing
// else, so that every reply can be served.
//
// A small reply (at most `smallReply`, 64 KiB: every reply but a store page
// or a long reconciliation answer) is never held back by the total, nor
// queued behind the waiters the total holds back: it is granted as soon as
// its own address's share allows. Eight addresses flooding store queries,
// each within its share, fill the total with pages held up to their write
// deadline (30 s) and queue more behind them; a metadata answer waiting there
// would outlast its client's 10 s and cost an honest newcomer its connection.
// What small replies hold past the total stays bounded by the streams peers
// may open: at most 64 KiB per stream (the switch lets a peer hold 10 streams
// of a protocol at a time), and still within each address's share.
//
// What a peer can make it hold: one claim (its address and a waiter, about a
// hundred bytes) for each of its streams whose reply holds room or waits for
// it, and one record of its address while any does; the replies' bytes are the
// services', counted here as above.
//
// Waiters are bounded too, for a request that waits holds what the muxer took
// of it (up to a stream's window, 256,000 bytes with yamux) beside its claim:
// without a bound, a few hosts' connections could keep every stream they may
// open waiting behind their own pages, hundreds of them, counted nowhere but
// in the connection limit. At most `waitersPerAddress` claims of one address
// wait at once, and `waitersTotal` in all. A reservation that may be refused
// (the request exchange's) finds its address's waiters at their bound
// refused at once; one that finds all the waiters at theirs takes the place of
// the newest refusable waiter of the address with the most waiting, when that
// address would still have at least as many as the newcomer's, and is refused
// otherwise. A refused reservation gives an empty room, and its stream is
// reset unread. The waits of store sync's answers are never refused: their
// sessions have bounds of their own.
//
// Counted: "ravo_service_reply_bytes_held" (the bytes held, in all the node's
// budgets of the process), "ravo_service_reply_room_waits" {service},
// "ravo_service_reply_waits_refused" {service} and
// "ravo_service_reply_timeouts" {service, step}; a wait, a refused wait and
// each kind of deadline are logged once per source address.
//
// Beside its own shares, the budget charges what each address holds to the
// switch's `SourceAccount` (what an address holds over all the node's rooms)
// when it is given one: room the account has no room for is not granted, as
// room past the address's share, while the address holds some of the budget
// already (so that it has a reply of its own to wait for). The account is
// charged what a reply holds, not the room reserved for it: a reservation
// made before its reply is built (`reserve`'s `held` 0) charges nothing until
// the room is made the built reply's size, and then that size, or the reply
// is refused there when its address holds its share of the account
// elsewhere: what an address holds stays within its share, at the cost of
// the reply's building. A reply larger than a share of the account, when its
// address's other replies charge nothing, is charged as taken alone
// (source_account.h), the same exception the budget makes for a reply past a
// share.
//
// Belongs to the node's loop; the node makes one and hands it to every light
// service and to store sync's reconciliation as it mounts them. Each room and
// each waiter holds the budget.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/enums.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "libp2p/source_account.h"
#include "ravo/common/frame_limits.h"

namespace ravo {

// Room for a few store pages (a page's room, `storePageRoom`, is at most
// twice `StorePageBytes` whatever the largest message size): a host can make
// the node hold this much whatever number of keys it brings, and users behind
// one address get their pages one after another, each page's room made its
// size once it is built. An eighth of the total, so that the few hosts
// holding their shares with pages nobody takes leave room for a peer from
// another address.
inline constexpr int64_t ReplyBytesPerAddress = 16 * 1024 * 1024;
static_assert(storePageRoom(std::numeric_limits<int64_t>::max()) <= ReplyBytesPerAddress,
              "a page is built within its address's share at every largest message size");
// Eight hosts' worth of shares: what all the unread replies of the node may
// hold together, small ones aside.
inline constexpr int64_t ReplyBytesTotal = 128 * 1024 * 1024;
// The largest reply that the node's total never holds back: above every
// metadata, peer-exchange, filter and lightpush reply, far below a store page.
inline constexpr int64_t SmallReplyBytes = 64 * 1024;

// Claims of one address waiting for room at once: more than the streams of
// one protocol that one peer may open (10), so that a peer's own requests, or
// a few users' behind one address, are never refused for it; with a stream's
// window each, 4 MB of requests.
inline constexpr size_t ReplyWaitersPerAddress = 16;
// Claims waiting in all: sixteen addresses' worth, 32 MB of requests.
inline constexpr size_t ReplyWaitersTotal = 128;

// The deadlines of an exchange's reply: room found, reply taken by the peer,
// stream ended by the peer. The label of "ravo_service_reply_timeouts".
enum class ReplyStep : uint8_t { room, write, close };
RAVO_ENUM_NAMES(ReplyStep, room, write, close)

class ReplyBudget;

// One reservation's state, shared by its room and the budget's queue.
struct ReplyClaim : RcObject {
  std::string source;
  int64_t bytes = 0;
  bool granted = false;
  bool queued = false;
  // It may be refused a place among the waiters; refused, it holds nothing.
  bool refusable = false;
  bool refused = false;
  std::string service;
  Waiter waiter;
  // What its room holds once granted (`bytes`, or nothing for a reply not
  // built yet), what the account is charged for it, and of that what was
  // taken alone.
  int64_t holds = 0;
  int64_t charged = 0;
  int64_t alone = 0;
};

// Room held in a budget; given back when released, moved from or destroyed.
// Move-only. An empty room (default-made, released) holds nothing.
class ReplyRoom {
 public:
  ReplyRoom() = default;
  ReplyRoom(ReplyRoom&& other) noexcept;
  ReplyRoom& operator=(ReplyRoom&& other) noexcept;
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;
  ~ReplyRoom();

  bool held() const { return claim_ && claim_->granted; }
  int64_t bytes() const { return held() ? claim_->bytes : 0; }
  // Makes the room what the built reply takes, in the budget and the
  // account: the rest goes back at once. More than was reserved is taken at
  // once too, past the budget's shares if need be: the reply exists already,
  // and counting it as it is holds later reservations back. But a reply
  // that would take its address past its share of the account, where it is
  // not one taken alone, is refused (counted and logged by the account): the
  // room is left as it was, and the caller drops the reply and resets its
  // stream, as every room refuses an address that holds its share elsewhere.
  [[nodiscard]] bool resize(int64_t bytes);
  // Gives the room back (or leaves the queue, for one still waiting).
  void release();

 private:
  friend class ReplyBudget;
  Rc<ReplyBudget> budget_;
  Rc<ReplyClaim> claim_;
};

class ReplyBudget : public RcObject {
 public:
  explicit ReplyBudget(int64_t perAddress = ReplyBytesPerAddress, int64_t total = ReplyBytesTotal,
                       int64_t smallReply = SmallReplyBytes,
                       size_t waitersPerAddress = ReplyWaitersPerAddress,
                       size_t waitersTotal = ReplyWaitersTotal);

  // Whether a reservation may be refused a place among the waiters.
  enum class Wait : uint8_t { always, refusable };

  // Room for `bytes` of a reply of `service` to `source` (its
  // `sourceAddressOf`), at once or once the order above serves it; for a
  // `refusable` one, an empty room when the waiters' bounds refuse it (at
  // once, or later when a newcomer takes its place). Cancelling the wait (a
  // time limit around it) leaves the queue. Of the room, `held` (all of it
  // when negative) is charged to the account once granted: what the room
  // holds then.
  Future<ReplyRoom, CancelOnly> reserve(std::string source, int64_t bytes, std::string_view service,
                                        Wait wait = Wait::always, int64_t held = -1);

  // An exchange of `service` with `source` passed its deadline of `timeout`
  // at `step` and was reset: counted, and logged once per address and step.
  void timedOut(ReplyStep step, const std::string& source, std::string_view service,
                Duration timeout);

  int64_t held() const { return held_; }
  int64_t heldBy(const std::string& source) const;
  size_t waiting() const { return waiting_.size(); }
  size_t waitingFrom(const std::string& source) const;

  const int64_t perAddress;
  const int64_t total;
  const int64_t smallReply;
  const size_t waitersPerAddress;
  const size_t waitersTotal;
  // Set by the node before the first reservation; none: nothing is charged.
  Rc<SourceAccount> sourceAccount;

 private:
  friend class ReplyRoom;

  // Whether `source`'s share lets `bytes` in, of which `held` are charged.
  bool addressAllows(const std::string& source, int64_t bytes, int64_t held) const;
  // Whether the total lets `bytes` in; a small reply it always does.
  bool totalAllows(int64_t bytes) const;
  // Whether the account has room for `claim` to be charged `held`, or takes
  // it alone; a refusal is counted.
  bool accountTakes(const ReplyClaim& claim, int64_t held);
  // Changes what `claim` holds by `delta` (the budget's and the gauge's
  // count), and what it is charged in the account to `held`.
  void change(ReplyClaim& claim, int64_t delta, int64_t held);
  // Gives `claim` the `bytes` it asked for.
  void grant(ReplyClaim& claim, int64_t bytes);
  // Grants the waiters that now have room, in the order of the header.
  void serveWaiting();
  void leave(const ReplyClaim& claim);
  // Whether a refusable `claim` from `source` may wait: within its address's
  // bound and, with all the waiters at theirs, by taking the place of the
  // newest refusable waiter of the address with the most.
  bool makeWaitingRoom(const ReplyClaim& claim);
  // Counts a refused wait, and logs it once per address.
  void refused(const ReplyClaim& claim);
  // Forgets `source` once it holds nothing and waits for nothing.
  void settle(const std::string& source);

  // What a source address holds and waits for, kept while it does either.
  struct Address {
    int64_t held = 0;
    size_t waiting = 0;
    // The number of its last grant among all the budget's; 0 for none.
    uint64_t served = 0;
    Rc<SourceAccount::Share> charged;
    // What its claims are charged in the account.
    int64_t accounted = 0;
  };

  int64_t held_ = 0;
  uint64_t grants_ = 0;
  std::unordered_map<std::string, Address> addresses_;
  // In arrival order.
  std::vector<Rc<ReplyClaim>> waiting_;
  OncePerPeer logged_;
};

}  // namespace ravo
