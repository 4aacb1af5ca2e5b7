// `AddressLimits`: what one source address may make the discovery protocol
// spend per second, and the one place where the protocol's bounds per address
// are counted and logged. A datagram costs its sender next to nothing, yet each
// one the node cannot decrypt gets a WHOAREYOU, a challenge and its timer, and
// each handshake that answers a challenge costs a key parse and two signature
// checks (the record's and the id-signature's, about 80 µs): a flood of either
// from one host would take the node's core and leave honest peers unanswered.
//
// Requests on a session are priced too: each one read costs the node an
// answer of up to six datagrams, and writing them takes the loop turns in
// which honest datagrams would be read; a host flooding FINDNODE faster than
// the loop drains would have the kernel drop most honest datagrams while its
// share of the send queue stays full.
//
// Each address (`sourceOf`: an IPv4 address, an IPv6 /64) has three budgets,
// token buckets that hold one second's worth and refill at their rate per
// second: challenges sent, handshakes checked, and requests answered. Past one
// the protocol sends no challenge, checks no handshake, or answers no request
// until it refills. An honest peer needs one challenge and one check per
// session it sets up, a few a minute, and a few requests per lookup, and never
// comes near.
//
// The table keeps the last `remembered` addresses, least recently charged out:
// a flood from ever new addresses costs a bounded table, and an address
// forgotten comes back with full budgets. Each bound that holds back an
// address (these budgets, its shares of the challenges, the sessions and the
// send queue, and the send queue's total) is counted in
// discovery_address_limits by reason and logged once per reason and address
// (`OncePerPeer`).
//
// Time comes from the caller, the protocol's clock. Belongs to the protocol
// object's event-loop thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dravent/ratelimit.h"
#include "dravent/timer.h"
#include "foundation/lru.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"

namespace ravo {

// The defaults of the discovery configuration.
inline constexpr int64_t DefaultChallengesPerAddressPerSecond = 64;
inline constexpr int64_t DefaultHandshakeChecksPerAddressPerSecond = 32;
inline constexpr int64_t DefaultRequestsPerAddressPerSecond = 64;
inline constexpr size_t DefaultRememberedAddresses = 1024;

class AddressLimits {
 public:
  enum class Cost : uint8_t { Challenge, HandshakeCheck, Request };

  // Rates below 1 per second count as 1; `remembered` >= 1.
  AddressLimits(int64_t challengesPerSecond, int64_t handshakeChecksPerSecond,
                int64_t requestsPerSecond = DefaultRequestsPerAddressPerSecond,
                size_t remembered = DefaultRememberedAddresses);

  // Takes one `cost` from the budget of `source`. False, with nothing taken,
  // when that budget is spent; the refusal is then counted and logged.
  bool tryTake(const std::string& source, Cost cost, Moment now);
  // Counts, and logs the first time for this reason and address, that a bound
  // held `source` back: "challenge_share" and "session_share" (a new one
  // replaced the address's own oldest), "challenge_rate", "handshake_rate",
  // "request_rate", "send_share" and "send_queue" (a request or answer for
  // the address was dropped unanswered or unsent: its share of the send
  // queue, or the whole queue, is full).
  void limited(const std::string& source, const char* reason);

  // The addresses whose budgets are kept.
  size_t size() const { return budgets_.len(); }

 private:
  class Budget : public RcObject {
   public:
    Budget(int64_t challengesPerSecond, int64_t checksPerSecond, int64_t requestsPerSecond,
           Moment start);
    TokenBucket challenges;
    TokenBucket checks;
    TokenBucket requests;
  };

  int64_t challengesPerSecond_;
  int64_t checksPerSecond_;
  int64_t requestsPerSecond_;
  LruCache<std::string, Rc<Budget>> budgets_;
  OncePerPeer logged_;
};

}  // namespace ravo
