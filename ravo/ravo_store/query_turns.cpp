#include "ravo/ravo_store/query_turns.h"

#include <algorithm>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/databases/db_sqlite_offloop.h"

namespace ravo {

// Each query the turns let run finds an idle reader of a SQLite archive, so
// that it waits for its turn alone and not for other addresses' reads too.
static_assert(StoreQueriesInFlight + StoreQueriesOwnInFlight <= SqliteReaders,
              "a SQLite archive reads every query the turns let run at once");

RAVO_LOG_TOPICS("ravo store");

Counter& storeQueryWaits() {
  static auto c = newCounter("ravo_store_query_waits",
                             "store queries of peers that waited for their turn", {"service"});
  return *c;
}

Counter& storeQueryRefusals() {
  static auto c = newCounter("ravo_store_query_refusals",
                             "store queries of peers refused their turn", {"service", "reason"});
  return *c;
}

namespace {
const DeclareAtLoad declared{[] {
  storeQueryWaits();
  storeQueryRefusals();
}};
}  // namespace

// ---- the turn ----

StoreQueryTurn& StoreQueryTurn::operator=(StoreQueryTurn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::move(other.turns_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

StoreQueryTurn::~StoreQueryTurn() {
  release();
}

void StoreQueryTurn::release() {
  if (!claim_) return;
  Rc<StoreQueryTurns> turns = std::move(turns_);
  Rc<StoreQueryClaim> claim = std::move(claim_);
  turns->end(*claim);
}

// ---- the turns ----

StoreQueryTurns::StoreQueryTurns(StoreQueryLimits limits) : limits_(limits) {}

size_t StoreQueryTurns::runningFrom(const std::string& source) const {
  auto it = runningFrom_.find(source);
  return it == runningFrom_.end() ? 0 : it->second;
}

bool StoreQueryTurns::mayRun(const std::string& source) const {
  return running_ < limits_.inFlight && runningFrom(source) < limits_.inFlightPerAddress;
}

bool StoreQueryTurns::refuses(const std::string& source, int64_t bytes,
                              StoreQueryRefusal& why) const {
  // A request alone larger than a share waits when nothing else does, so
  // that every query can be served.
  auto over = [bytes](size_t entries, int64_t held, size_t most, int64_t mostBytes) {
    return entries >= most || (held > 0 && held + bytes > mostBytes);
  };
  if (over(lines_.waitingFrom(source), lines_.waitingBytesFrom(source), limits_.waitingPerAddress,
           limits_.waitingBytesPerAddress)) {
    why = StoreQueryRefusal::address;
    return true;
  }
  if (over(lines_.waiting(), lines_.waitingBytes(), limits_.waiting, limits_.waitingBytes)) {
    why = StoreQueryRefusal::total;
    return true;
  }
  return false;
}

void StoreQueryTurns::refused(StoreQueryRefusal why, const StoreQueryClaim& claim) {
  const std::string& source = claim.source;
  incCounter(storeQueryRefusals(), {claim.service, enumName(why)});
  if (!logged_.first(std::string(enumName(why)) + " " + source)) return;
  RAVO_INFO("Refusing store queries of an address past its share", (address, source),
            (service, claim.service), (reason, enumName(why)), (running, runningFrom(source)),
            (waiting, waitingFrom(source)), (runningInAll, running_), (waitingInAll, waiting()));
}

void StoreQueryTurns::run(StoreQueryClaim& claim) {
  claim.state = StoreQueryClaim::State::running;
  if (claim.own) {
    ++ownRunning_;
    return;
  }
  ++running_;
  ++runningFrom_[claim.source];
}

void StoreQueryTurns::enqueue(const Rc<StoreQueryClaim>& claim) {
  claim->state = StoreQueryClaim::State::waiting;
  claim->started = Waiter::init("StoreQueryTurns.take");
  if (claim->own) {
    ownLine_.push_back(claim);
    return;
  }
  lines_.push(claim->source, claim, claim->bytes);
}

void StoreQueryTurns::end(StoreQueryClaim& claim) {
  const auto state = std::exchange(claim.state, StoreQueryClaim::State::idle);
  if (state == StoreQueryClaim::State::idle) return;
  if (claim.own) {
    if (state == StoreQueryClaim::State::running)
      --ownRunning_;
    else
      std::erase_if(ownLine_, [&](const Rc<StoreQueryClaim>& c) { return c.get() == &claim; });
    serve();
    return;
  }
  if (state == StoreQueryClaim::State::running) {
    auto it = runningFrom_.find(claim.source);
    if (--it->second == 0) runningFrom_.erase(it);
    --running_;
  } else {
    lines_.withdraw(claim.source, &claim);
  }
  serve();
}

void StoreQueryTurns::serve() {
  while (ownRunning_ < limits_.ownInFlight && !ownLine_.empty()) {
    Rc<StoreQueryClaim> claim = std::move(ownLine_.front());
    ownLine_.pop_front();
    // One whose wait was cancelled is gone already but for its turn's end.
    claim->state = StoreQueryClaim::State::idle;
    if (claim->started.finished()) continue;
    run(*claim);
    claim->started.complete();
  }
  // The first address in turn whose own share lets it run takes one query,
  // and goes to the back of the turns if it has more waiting.
  auto mayRunOne = [this](const std::string& source) {
    return runningFrom(source) < limits_.inFlightPerAddress;
  };
  while (running_ < limits_.inFlight) {
    Rc<StoreQueryClaim> claim = lines_.next(mayRunOne);
    if (!claim) break;
    claim->state = StoreQueryClaim::State::idle;
    if (claim->started.finished()) continue;
    run(*claim);
    claim->started.complete();
  }
}

Future<StoreQueryTurn, CancelOnly> StoreQueryTurns::take(std::string source, int64_t bytes,
                                                         std::string service) {
  Rc<StoreQueryTurns> self(this);
  StoreQueryTurn turn;
  turn.turns_ = self;
  turn.claim_ = makeRc<StoreQueryClaim>();
  Rc<StoreQueryClaim> claim = turn.claim_;
  claim->source = std::move(source);
  claim->service = std::move(service);
  claim->bytes = std::max<int64_t>(bytes, 0);
  // Whoever waits is held back by its own address's share, for a place
  // freed serves the waiters at once: a query whose address has none
  // waiting overtakes nobody.
  if (waitingFrom(claim->source) == 0 && mayRun(claim->source)) {
    run(*claim);
    co_return std::move(turn);
  }
  StoreQueryRefusal why{};
  if (refuses(claim->source, claim->bytes, why)) {
    refused(why, *claim);
    co_return StoreQueryTurn{};
  }
  enqueue(claim);
  incCounter(storeQueryWaits(), {claim->service});
  if (logged_.first("wait " + claim->source))
    RAVO_INFO("Store queries of an address wait for their turn", (address, claim->source),
              (service, claim->service), (running, runningFrom(claim->source)),
              (waiting, waitingFrom(claim->source)), (runningInAll, running_),
              (waitingInAll, waiting()));
  Waiter started = claim->started;
  // Cancelled here, the turn leaves the line as it is destroyed.
  const bool inTime = co_await withTimeout(started, limits_.waitLimit);
  if (inTime || claim->state == StoreQueryClaim::State::running) co_return std::move(turn);
  end(*claim);
  refused(StoreQueryRefusal::timeout, *claim);
  co_return StoreQueryTurn{};
}

Future<StoreQueryTurn, CancelOnly> StoreQueryTurns::takeOwn() {
  Rc<StoreQueryTurns> self(this);
  StoreQueryTurn turn;
  turn.turns_ = self;
  turn.claim_ = makeRc<StoreQueryClaim>();
  Rc<StoreQueryClaim> claim = turn.claim_;
  claim->own = true;
  if (ownLine_.empty() && ownRunning_ < limits_.ownInFlight) {
    run(*claim);
    co_return std::move(turn);
  }
  enqueue(claim);
  Waiter started = claim->started;
  co_await started;
  co_return std::move(turn);
}

}  // namespace ravo
