#include "libp2p/muxers/muxer_room.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p");

namespace {

Gauge& heldBytesGauge() {
  static std::shared_ptr<Gauge> g = newGauge(
      "libp2p_muxer_held_bytes",
      "bytes the streams of multiplexed connections hold for their peers: unread payload, and "
      "the names and fixed cost of the streams the peers opened");
  return *g;
}

Gauge& heldStreamsGauge() {
  static std::shared_ptr<Gauge> g =
      newGauge("libp2p_muxer_held_streams", "streams the peers of multiplexed connections opened");
  return *g;
}

Counter& streamsResetOverShare() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_muxer_streams_reset_over_share",
                 "streams reset because their connection, its address or all connections held "
                 "more unread bytes than their share",
                 {"bound"});
  return *c;
}

Counter& streamsRefused() {
  static std::shared_ptr<Counter> c = newCounter(
      "libp2p_muxer_streams_refused",
      "streams a peer opened that were refused: its address, or all peers, held their share",
      {"bound"});
  return *c;
}

// The gauges are brought up to date once they lag by this much, so that a
// busy stream costs no metric update for each of its frames.
constexpr int64_t PublishBytesStep = 256 << 10;
constexpr int64_t PublishStreamsStep = 16;

}  // namespace

// ---- accounts ----

MuxerRoom::Account::Account(Rc<MuxerRoom> room, std::string source, Share* share, Shedder* shedder)
    : room_(std::move(room)), source_(std::move(source)), share_(share), shedder_(shedder) {}

MuxerRoom::Account::~Account() {
  close();
}

bool MuxerRoom::Account::admitStream(int64_t bytes) {
  if (closed_) return true;
  const char* bound = nullptr;
  const SourceAccount* account = share_->charged ? room_->account_.get() : nullptr;
  if (share_->held.streams >= room_->limits_.streamsPerAddress)
    bound = "address";
  else if (account && (!account->fitsShare(*share_->charged, bytes) ||
                       (!account->fitsWhole(bytes) && account->holdsTheMost(*share_->charged)))) {
    room_->account_->refused(*share_->charged, "muxer", bytes);
    bound = "address";
  } else if (room_->total_.streams >= room_->limits_.streams)
    bound = "total";
  if (bound) {
    room_->counted("refused", bound, source_);
    return false;
  }
  room_->add(*this, bytes, 1);
  room_->enforce(*this);
  return true;
}

void MuxerRoom::Account::dropStream(int64_t bytes) {
  if (!closed_) room_->add(*this, -bytes, -1);
}

void MuxerRoom::Account::hold(int64_t bytes) {
  if (closed_ || bytes == 0) return;
  room_->add(*this, bytes, 0);
  room_->enforce(*this);
}

void MuxerRoom::Account::release(int64_t bytes) {
  if (!closed_ && bytes != 0) room_->add(*this, -bytes, 0);
}

void MuxerRoom::Account::close() {
  if (closed_) return;
  room_->leave(*this);
  closed_ = true;
  shedder_ = nullptr;
}

// ---- the room ----

MuxerRoom::MuxerRoom(MuxerRoomLimits limits, Rc<SourceAccount> account)
    : limits_(limits), account_(std::move(account)) {}

Rc<MuxerRoom::Account> MuxerRoom::open(const std::string& source, Shedder* shedder) {
  Share& share = shares_[source];
  if (account_ && !share.charged) share.charged = account_->shareOf(source);
  auto account = makeRc<Account>(Rc<MuxerRoom>(this), source, &share, shedder);
  share.accounts.push_back(account.get());
  return account;
}

MuxerRoom::Held MuxerRoom::of(const std::string& source) const {
  auto it = shares_.find(source);
  return it == shares_.end() ? Held{} : it->second.held;
}

void MuxerRoom::add(Account& a, int64_t bytes, int64_t streams) {
  a.bytes_ += bytes;
  a.streams_ += streams;
  a.share_->held.bytes += bytes;
  a.share_->held.streams += streams;
  total_.bytes += bytes;
  total_.streams += streams;
  if (a.share_->charged) account_->charge(*a.share_->charged, bytes);
  RAVO_ASSERT(a.bytes_ >= 0 && a.streams_ >= 0, "muxer room given back more than it held");
  publish(false);
}

void MuxerRoom::leave(Account& a) {
  Share& share = *a.share_;
  share.held.bytes -= a.bytes_;
  share.held.streams -= a.streams_;
  total_.bytes -= a.bytes_;
  total_.streams -= a.streams_;
  if (share.charged) account_->charge(*share.charged, -a.bytes_);
  a.bytes_ = 0;
  a.streams_ = 0;
  std::erase(share.accounts, &a);
  if (share.accounts.empty()) shares_.erase(a.source_);
  a.share_ = nullptr;
  publish(true);
}

namespace {

// Asks the accounts, those holding the most first, to reset a stream, until
// one has; whether one did.
bool shedFrom(std::vector<MuxerRoom::Account*> accounts,
              const std::function<bool(MuxerRoom::Account&)>& shed) {
  std::sort(accounts.begin(), accounts.end(),
            [](const auto* x, const auto* y) { return x->bytes() > y->bytes(); });
  for (auto* a : accounts)
    if (shed(*a)) return true;
  return false;
}

}  // namespace

void MuxerRoom::enforce(Account& a) {
  auto overAccount = [&] {
    return !a.closed_ && a.share_->charged && account_->overShare(*a.share_->charged);
  };
  if (a.bytes_ <= limits_.bytesPerConnection && a.share_->held.bytes <= limits_.bytesPerAddress &&
      total_.bytes <= limits_.bytes && !overAccount() && !(account_ && account_->overWhole()))
    return;
  // The resets give room back within this call; a reset's own bookkeeping
  // never adds, so one pass is all there is.
  if (enforcing_) return;
  enforcing_ = true;
  auto shed = [](Account& x) {
    const int64_t before = x.bytes_;
    return x.shedder_ && x.shedder_->shedLargest() && x.bytes_ < before;
  };
  while (!a.closed_ && a.bytes_ > limits_.bytesPerConnection && shed(a))
    counted("reset", "connection", a.source_);
  // A shed may close the account (its connection goes down), which takes
  // its share with it when it was the address's last.
  while (!a.closed_ && a.share_->held.bytes > limits_.bytesPerAddress &&
         shedFrom(a.share_->accounts, shed))
    counted("reset", "address", a.source_);
  // Past what the address may hold over all rooms: the same, since this room
  // cannot refuse bytes that are on the wire.
  while (overAccount() && shedFrom(a.share_->accounts, shed)) {
    if (a.share_) account_->refused(*a.share_->charged, "muxer");
    counted("reset", "address", a.source_);
  }
  while (total_.bytes > limits_.bytes) {
    std::vector<std::pair<const std::string*, Share*>> byHeld;
    byHeld.reserve(shares_.size());
    for (auto& [source, share] : shares_) byHeld.emplace_back(&source, &share);
    std::sort(byHeld.begin(), byHeld.end(), [](const auto& x, const auto& y) {
      return x.second->held.bytes > y.second->held.bytes;
    });
    std::optional<std::string> from;
    for (auto& [source, share] : byHeld)
      if (std::string kept = *source; shedFrom(share->accounts, shed)) {
        from = std::move(kept);
        break;
      }
    if (!from) break;
    counted("reset", "total", *from);
  }
  // Past the whole of what all addresses hold over all rooms: the same, from
  // the addresses that hold the most there, never from one that holds little
  // (whose bytes happen to arrive while the whole is passed).
  while (account_ && account_->overWhole()) {
    std::vector<std::pair<const std::string*, Share*>> byHeld;
    for (auto& [source, share] : shares_)
      if (share.charged && account_->holdsTheMost(*share.charged))
        byHeld.emplace_back(&source, &share);
    std::sort(byHeld.begin(), byHeld.end(), [](const auto& x, const auto& y) {
      return x.second->charged->bytes - x.second->charged->alone >
             y.second->charged->bytes - y.second->charged->alone;
    });
    Rc<SourceAccount::Share> from;
    for (auto& [source, share] : byHeld) {
      // Kept: the shed may close the address's last connection, and its
      // share with it.
      Rc<SourceAccount::Share> charged = share->charged;
      if (shedFrom(share->accounts, shed)) {
        from = std::move(charged);
        break;
      }
    }
    if (!from) break;
    account_->refused(*from, "muxer");
    counted("reset", "total", from->source);
  }
  enforcing_ = false;
}

void MuxerRoom::counted(const char* metric, const char* bound, const std::string& source) {
  const bool refusal = std::string_view(metric) == "refused";
  incCounter(refusal ? streamsRefused() : streamsResetOverShare(), {bound});
  if (!logged_.first(std::string(metric) + " " + bound + " " + source)) return;
  if (refusal)
    RAVO_INFO("Refusing new streams of peers whose address, or all peers, hold their share",
              (address, source), (bound, bound), (streamsPerAddress, limits_.streamsPerAddress),
              (streams, limits_.streams));
  else
    RAVO_INFO("Resetting streams past their share of unread bytes", (address, source),
              (bound, bound), (perConnection, limits_.bytesPerConnection),
              (perAddress, limits_.bytesPerAddress), (total, limits_.bytes));
}

void MuxerRoom::publish(bool now) {
  const int64_t bytes = total_.bytes - published_.bytes;
  const int64_t streams = total_.streams - published_.streams;
  if (!now && std::llabs(bytes) < PublishBytesStep && std::llabs(streams) < PublishStreamsStep)
    return;
  if (bytes != 0) incGauge(heldBytesGauge(), {}, static_cast<double>(bytes));
  if (streams != 0) incGauge(heldStreamsGauge(), {}, static_cast<double>(streams));
  published_ = total_;
}

const DeclareAtLoad declared{[] {
  heldBytesGauge();
  heldStreamsGauge();
  streamsResetOverShare();
  streamsRefused();
}};

}  // namespace ravo
