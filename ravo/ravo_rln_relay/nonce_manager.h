// `NonceManager`: the message ids of this node's own RLN proofs, at most
// `nonceLimit` per epoch (0, 1, …). A repeated id within one epoch repeats
// the proof's nullifier: receivers flag the node as a spammer and the two
// shares reveal its identity secret. So the counter is kept per epoch number,
// not per window since a first request: with a window, requests at 9, 12 and
// 19.5 s of a 10 s epoch would get 0, 1 and 0, the last two in one epoch.
//
// The counters of epochs that have ended more than the relay's timestamp gap
// ago are dropped: no timestamp receivers accept can lie in them any more.
//
// With a record path, the counters outlive the process: before an id is
// handed out, the counters are written to the record durably (a temporary
// file, fsync, rename over the record, fsync of the directory), so a node
// restarted inside an epoch it has published in goes on after its last id.
// A missing record means no id was ever used. A record that cannot be read
// leaves the ids of the epochs the previous run could have proved for
// unknown: every epoch up to the one holding now + `keptGap` at creation is
// refused, and ids start again in the epoch after; the bound goes into the
// next record, so a restart before it has passed waits as well. A record
// that cannot be written refuses the id. Without a record path nothing is persisted. A
// clock that steps back by more than the gap can still repeat an id.
//
// The node proves its clients' messages under its own membership, so their
// ids are the node's: one host that asked for every id of an epoch left
// every other client, and the node itself, without. A client's source
// address takes at most `MessageIdShares::perAddress` ids of an epoch and
// all clients together at most `clients`; the node's own messages take any
// id left. A request past a share is refused without using an id up. The
// shares are not persisted: after a restart they start again, the ids do not.
//
// Belongs to the RLN relay's loop; owned by the relay. The record is
// written synchronously on that loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/rc.h"
#include "foundation/results.h"

namespace ravo {

enum class NonceManagerErrorKind : uint8_t {
  NonceLimitReached,
  MessageIdsUnknown,
  RecordNotWritten,
  AddressShareReached,
  ClientShareReached,
};

// An address takes at most 1/`MessageIdAddressDivisor` of an epoch's ids (at
// least one): four addresses, one host, take at most half. The node keeps
// 1/`MessageIdsKeptDivisor` of them for its own messages (at least one of a
// limit of two or more).
inline constexpr uint64_t MessageIdAddressDivisor = 8;
inline constexpr uint64_t MessageIdsKeptDivisor = 10;

struct MessageIdShares {
  uint64_t perAddress = 0;
  uint64_t clients = 0;
};
// The default shares of `nonceLimit` ids.
MessageIdShares messageIdShares(uint64_t nonceLimit);

struct NonceManagerError {
  NonceManagerErrorKind kind = NonceManagerErrorKind::NonceLimitReached;
  std::string error;
};

// The kind's name, ": " and the error's text.
std::string toString(const NonceManagerError& e);

class NonceManager : public RcObject {
 public:
  // `epoch`: the epoch length in seconds (positive); `keptGap`: the seconds
  // around now whose epochs keep their counters. Nothing persisted.
  NonceManager(uint64_t nonceLimit, double epoch, double keptGap);
  // The same over the record at `recordPath`, read now (wall-clock `now`);
  // an unreadable record is logged with its path.
  NonceManager(uint64_t nonceLimit, double epoch, double keptGap, std::string recordPath,
               double now);

  // The next id of epoch `epochNumber` at wall-clock time `now`, for a
  // client's source address or, empty, for the node itself. Every call uses
  // up an id, a refused one too, so successive refusals count up; but not
  // one refused for a share (`AddressShareReached`, `ClientShareReached`).
  Result<uint64_t, NonceManagerError> getNonce(uint64_t epochNumber, double now,
                                               const std::string& address = {});
  // Whether a client's source address could take an id of the epoch now, as
  // far as the shares go (`AddressShareReached`, `ClientShareReached`); uses
  // up nothing. Always for the node itself (an empty address).
  Result<void, NonceManagerError> shareLeft(uint64_t epochNumber,
                                            const std::string& address) const;
  void setShares(MessageIdShares shares) { shares_ = shares; }
  const MessageIdShares& shares() const { return shares_; }
  // The ids the clients of `address` (empty: all clients) took in an epoch.
  uint64_t clientIds(uint64_t epochNumber, const std::string& address = {}) const;

  const uint64_t nonceLimit;
  const double epoch;

 private:
  Result<void, std::string> writeRecord() const;

  double keptGap_;
  std::map<uint64_t, uint64_t> nextNonce_;  // by epoch number
  // What the clients took of an epoch, in all and by address: at most
  // `shares_.clients` addresses an epoch.
  struct ClientIds {
    uint64_t all = 0;
    std::unordered_map<std::string, uint64_t> byAddress;
  };
  std::map<uint64_t, ClientIds> clientIds_;
  MessageIdShares shares_;
  std::optional<std::string> recordPath_;
  // After an unreadable record: epochs up to this one get no id.
  std::optional<uint64_t> unknownThrough_;
};

}  // namespace ravo
