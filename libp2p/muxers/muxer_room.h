// `MuxerRoom`: what the streams of a switch's multiplexed connections hold of
// their peers' bytes (each stream's unread payload, and for a stream the peer
// opened its name and a fixed cost for the stream itself), counted per
// connection, per source address of the connection (`sourceAddressOf`: a
// relayed connection counts as its relay's address) and in all, each against
// a bound. Streams the peers opened are counted too, per address and in all.
//
// A multiplexer cannot refuse bytes once they are on the wire: mplex has no
// flow control at all, and yamux lets every new stream carry a window of 256
// KiB before anyone has read a byte of it. So a peer that opens many streams
// and sends on each what nobody reads (past a protocol's handler that has
// done with it, or to one that never reads) would make the node hold its
// streams' count times that, on each of its connections. The room takes back
// instead: bytes that bring a connection past its share reset that
// connection's stream holding the most unread bytes; past its address's
// share, the same on that address's connection holding the most; past the
// whole, the same on the connection holding the most of the address holding
// the most. A peer that fills its share therefore loses its own streams, and
// never those of a host whose share has room. A new stream of the peer's
// beyond its address's share of streams, or beyond the whole, is refused (the
// muxer resets it at once).
//
// Every reset is counted in "libp2p_muxer_streams_reset_over_share" under the
// bound that made it, every refused stream in
// "libp2p_muxer_streams_refused", each logged once per address;
// "libp2p_muxer_held_bytes" and "libp2p_muxer_held_streams" show what all
// rooms of the process hold.
//
// Beside its own shares, the room charges what it counts to the switch's
// `SourceAccount` (what an address holds over all rooms): a stream its
// address's share there has no room for is refused as one past the address's
// share, and bytes that bring the address past that share reset the
// address's streams as bytes past the address's share do. Past the
// account's whole, whatever took it there, the same falls on the addresses
// that hold the most of the account (`SourceAccount::holdsTheMost`), the
// fullest first, and never on an address that holds little, whose bytes
// merely arrived while the whole was passed.
//
// A muxer opens one `Account` for its connection, with itself as the
// `Shedder` that resets its streams, and closes it when it closes. A room and
// its accounts belong to the loop of the switch's thread; the room outlives
// its accounts (each holds it), and an account never calls its shedder after
// `close`.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "libp2p/source_account.h"

namespace ravo {

// What the streams of one connection may hold: an honest peer's burst, such
// as 1 MiB messages written on a score of mplex channels at once, which are
// all in before the readers have taken the first (mplex has no flow control).
inline constexpr int64_t MuxerBytesPerConnection = 24 << 20;
// What the connections of one source address may hold together: little more
// than one connection's, so that a host behind many connections holds no more.
inline constexpr int64_t MuxerBytesPerAddress = 32 << 20;
// What every connection of the switch may hold together: three addresses'
// shares, so that a fourth one's bytes are taken back from the fullest.
inline constexpr int64_t MuxerBytesTotal = 96 << 20;
// Streams that the peers of one source address may keep open together, and
// the peers of all addresses: far above what honest peers use (a few each),
// and a bound when an address has connections beyond its share of the slots.
inline constexpr int64_t MuxerStreamsPerAddress = 1024;
inline constexpr int64_t MuxerStreamsTotal = 8192;
// What a stream the peer opens is counted as besides its bytes: the stream
// object, its buffers' headers and the tasks that serve it (a stream waiting
// in its negotiation takes 6 to 8 KiB of heap).
inline constexpr int64_t MuxerStreamOverhead = 8 << 10;

struct MuxerRoomLimits {
  int64_t bytesPerConnection = MuxerBytesPerConnection;
  int64_t bytesPerAddress = MuxerBytesPerAddress;
  int64_t bytes = MuxerBytesTotal;
  int64_t streamsPerAddress = MuxerStreamsPerAddress;
  int64_t streams = MuxerStreamsTotal;
};

class MuxerRoom : public RcObject {
 public:
  // The muxer side of an account: gives back room by resetting a stream.
  class Shedder {
   public:
    virtual ~Shedder() = default;
    // Resets the stream holding the most unread bytes, which gives them back
    // to the account before it returns; false when no stream holds any.
    virtual bool shedLargest() = 0;
  };

  // What one address holds.
  struct Held {
    int64_t bytes = 0;
    int64_t streams = 0;
  };

  struct Share;

  class Account : public RcObject {
   public:
    Account(Rc<MuxerRoom> room, std::string source, Share* share, Shedder* shedder);
    ~Account() override;

    // Admits a stream the peer opens and counts `bytes` (its fixed cost and
    // name) for it; false, counting nothing, when its address holds its share
    // of streams or the room is full.
    bool admitStream(int64_t bytes);
    // Gives back an admitted stream and its fixed bytes.
    void dropStream(int64_t bytes);
    // Counts received bytes not yet read, and takes room back past a bound
    // (possibly from this connection's own streams, `bytes` included).
    void hold(int64_t bytes);
    // Gives back bytes that were read or dropped.
    void release(int64_t bytes);
    // Gives back everything and leaves the room; every later call counts
    // nothing.
    void close();

    int64_t bytes() const { return bytes_; }
    int64_t streams() const { return streams_; }
    const std::string& source() const { return source_; }

   private:
    friend class MuxerRoom;
    Rc<MuxerRoom> room_;
    std::string source_;
    // Its address's share in the room's table, which keeps it while an
    // account of the address is open.
    Share* share_;
    Shedder* shedder_;
    int64_t bytes_ = 0;
    int64_t streams_ = 0;
    bool closed_ = false;
  };

  explicit MuxerRoom(MuxerRoomLimits limits = {}, Rc<SourceAccount> account = nullptr);

  // A connection's account, counted under `source`.
  Rc<Account> open(const std::string& source, Shedder* shedder);

  Held of(const std::string& source) const;
  Held total() const { return total_; }
  const MuxerRoomLimits& limits() const { return limits_; }
  const Rc<SourceAccount>& sourceAccount() const { return account_; }

  // What one address holds, its open accounts, and its share of the source
  // account.
  struct Share {
    Held held;
    std::vector<Account*> accounts;
    Rc<SourceAccount::Share> charged;
  };

 private:

  void add(Account& a, int64_t bytes, int64_t streams);
  // Resets streams until `a`, its address and the whole are within bounds,
  // or nothing more can be shed.
  void enforce(Account& a);
  void leave(Account& a);
  void counted(const char* metric, const char* bound, const std::string& source);
  // Brings the gauges up to date when they lag by more than a little.
  void publish(bool now);

  MuxerRoomLimits limits_;
  Rc<SourceAccount> account_;
  Held total_;
  Held published_;
  std::unordered_map<std::string, Share> shares_;
  bool enforcing_ = false;
  OncePerPeer logged_;
};

}  // namespace ravo
