// `StoreQueryTurns`: the turns the store services give the archive queries
// that peers ask, by the source address of the stream that asked
// (`sourceAddressOf`: a relayed stream counts as its relay's). A node keeps
// one for both its store services, so that an address's queries of either
// version count together and the node runs no more than one total of them.
//
// An archive query may take up to its statement limit of a database
// connection, and peer ids are free: without turns, one host under fresh keys
// could keep every query the archive can run at once busy with its own,
// back to back, and another host's query would wait behind all of them. Here
// a query runs only while its address has fewer than
// `StoreQueriesInFlightPerAddress` running and the node fewer than
// `StoreQueriesInFlight`; otherwise it waits in its address's line, holding
// its decoded request, and whenever a query ends the next one is taken from
// the address whose turn it is (round robin over the addresses with a query
// waiting). A query from an address that runs nothing therefore starts at
// once while the node runs fewer than its total, and otherwise after at most
// one query of each address waiting before it.
//
// What waits is bounded per address and in all, in queries and in the bytes
// of their requests (`StoreQueryLimits`); a query that finds its line or the
// whole at its bound is refused at once, and one that waits past `waitLimit`
// is refused then: its service answers it as it answers a peer over its
// rate limit. The shares are sized so that four addresses take at most half
// of each total, so a newcomer always finds room and nobody is displaced.
// The node's own queries (`takeOwn`: REST, the C interface) run in a share of
// `ownInFlight` that no peer's query takes, in their order, and are never
// refused.
//
// Counted, labelled by the protocol id of the service that asked:
// "ravo_store_query_waits" {service} for each query that waited, and
// "ravo_store_query_refusals" {service, reason} for each refused ("address":
// its address's line full; "total": all lines full; "timeout": waited past
// the limit); each kind is logged once per address in a window
// (`StoreQueryLogWindow`).
//
// Belongs to the node's loop. Each turn and each waiting query keep the
// turns alive; the service that made them owns them.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "foundation/turn_lines.h"

namespace ravo {

// One query of an address at a time: users behind one address take their
// turns one after another, and a host's flood costs every other address at
// most one query's time.
inline constexpr size_t StoreQueriesInFlightPerAddress = 1;
// Eight addresses' queries at once: as many as the reply room of a node lets
// run with pages of the largest messages, and a short line in the archive's
// database worker.
inline constexpr size_t StoreQueriesInFlight = 8;
// Queries of one address waiting for their turn, beyond what it runs; and in
// all. A waiting query also holds its reply's room of the node's reply budget.
inline constexpr size_t StoreQueriesWaitingPerAddress = 4;
inline constexpr size_t StoreQueriesWaiting = 32;
// Their decoded requests: two of the largest per address, and eight
// addresses' worth in all.
inline constexpr int64_t StoreQueryBytesWaitingPerAddress = int64_t{4} << 20;
inline constexpr int64_t StoreQueryBytesWaiting = int64_t{32} << 20;
// How long a query waits for its turn: a client that asked gives up on its
// answer not much later.
inline constexpr Duration StoreQueryWaitLimit = seconds(5);
// The node's own queries at once, beside the peers'.
inline constexpr size_t StoreQueriesOwnInFlight = 2;
// How long an address whose refusal (or wait) was logged stays quiet for it.
inline constexpr std::chrono::seconds StoreQueryLogWindow{60};

struct StoreQueryLimits {
  size_t inFlightPerAddress = StoreQueriesInFlightPerAddress;
  size_t inFlight = StoreQueriesInFlight;
  size_t waitingPerAddress = StoreQueriesWaitingPerAddress;
  size_t waiting = StoreQueriesWaiting;
  int64_t waitingBytesPerAddress = StoreQueryBytesWaitingPerAddress;
  int64_t waitingBytes = StoreQueryBytesWaiting;
  Duration waitLimit = StoreQueryWaitLimit;
  size_t ownInFlight = StoreQueriesOwnInFlight;
};

static_assert(4 * StoreQueriesInFlightPerAddress <= StoreQueriesInFlight / 2 &&
                  4 * StoreQueriesWaitingPerAddress <= StoreQueriesWaiting / 2 &&
                  4 * StoreQueryBytesWaitingPerAddress <= StoreQueryBytesWaiting / 2,
              "four addresses take at most half of each total");

// Why a query was refused its turn; the label of "ravo_store_query_refusals".
enum class StoreQueryRefusal : uint8_t { address, total, timeout };
RAVO_ENUM_NAMES(StoreQueryRefusal, address, total, timeout)

class StoreQueryTurns;

// One query's place: waiting, then running. Shared by its turn and the line.
struct StoreQueryClaim : RcObject {
  enum class State : uint8_t { idle, waiting, running };
  std::string source;
  // The protocol id of the service that asked: the metrics' label.
  std::string service;
  bool own = false;
  int64_t bytes = 0;
  State state = State::idle;
  Waiter started;
};

// The right to run one query, given back when released, moved from or
// destroyed; a waiting one leaves its line then. Move-only; an empty turn
// (refused, default-made, released) holds nothing.
class StoreQueryTurn {
 public:
  StoreQueryTurn() = default;
  StoreQueryTurn(StoreQueryTurn&& other) noexcept = default;
  StoreQueryTurn& operator=(StoreQueryTurn&& other) noexcept;
  StoreQueryTurn(const StoreQueryTurn&) = delete;
  StoreQueryTurn& operator=(const StoreQueryTurn&) = delete;
  ~StoreQueryTurn();

  // Whether the query may run now.
  bool held() const { return claim_ && claim_->state == StoreQueryClaim::State::running; }
  void release();

 private:
  friend class StoreQueryTurns;
  Rc<StoreQueryTurns> turns_;
  Rc<StoreQueryClaim> claim_;
};

class StoreQueryTurns : public RcObject {
 public:
  explicit StoreQueryTurns(StoreQueryLimits limits = {});

  // The turn of a query from `source` whose request holds `bytes`, asked of
  // the service whose protocol id is `service`: at once, or once the order
  // above serves it; an empty turn when it is refused. Cancelling the wait
  // leaves the line.
  Future<StoreQueryTurn, CancelOnly> take(std::string source, int64_t bytes, std::string service);
  // The turn of one of the node's own queries, in its own share.
  Future<StoreQueryTurn, CancelOnly> takeOwn();

  // The peers' queries running and waiting, in all and of one address.
  size_t running() const { return running_; }
  size_t runningFrom(const std::string& source) const;
  size_t waiting() const { return lines_.waiting(); }
  size_t waitingFrom(const std::string& source) const { return lines_.waitingFrom(source); }
  int64_t waitingBytes() const { return lines_.waitingBytes(); }
  const StoreQueryLimits& limits() const { return limits_; }

 private:
  friend class StoreQueryTurn;

  bool mayRun(const std::string& source) const;
  // The refusal a newcomer of `bytes` from `source` meets in the lines, if any.
  bool refuses(const std::string& source, int64_t bytes, StoreQueryRefusal& why) const;
  void refused(StoreQueryRefusal why, const StoreQueryClaim& claim);
  void run(StoreQueryClaim& claim);
  void enqueue(const Rc<StoreQueryClaim>& claim);
  // Takes `claim` out of its line (a waiting one) or gives its place back (a
  // running one), then serves whoever may run now.
  void end(StoreQueryClaim& claim);
  // Starts the waiting queries that may run, in their turns.
  void serve();

  const StoreQueryLimits limits_;
  // What each address runs, kept while it runs any; and the peers' queries
  // waiting, by address.
  std::unordered_map<std::string, size_t> runningFrom_;
  TurnLines<Rc<StoreQueryClaim>> lines_;
  size_t running_ = 0;
  size_t ownRunning_ = 0;
  std::deque<Rc<StoreQueryClaim>> ownLine_;
  OncePerPeerInWindow logged_{StoreQueryLogWindow};
};

// "ravo_store_query_waits" {service}; "ravo_store_query_refusals" {service,
// reason}.
Counter& storeQueryWaits();
Counter& storeQueryRefusals();

}  // namespace ravo
