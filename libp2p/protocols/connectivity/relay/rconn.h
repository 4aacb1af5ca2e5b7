// `RelayConnection`: one end of a circuit through a relay, seen as a connection
// of its own. It wraps the stream that carries the circuit (a hop or stop
// stream to the relay, or, at the relay, either end of the circuit it bridges)
// so that the stack can secure and multiplex it like a TCP connection, and it
// holds the circuit to the two limits a relay puts on it.
//
// The data limit counts what is written through this connection (reads are
// never counted or limited): a write that would take the total past
// `limitData` is not sent, closes the connection and fails with
// `LPStreamClosedError` "relay data limit reached", so a writer never takes
// dropped bytes for delivered ones. A total of exactly `limitData` passes. The
// check reads the field at every write, so a limit set after construction
// applies from the next write on.
//
// The duration limit is a timer started at construction when `limitDuration`
// is not 0 and owned by the connection: when it fires before the wrapped
// stream has ended it closes or resets the wrapped stream (`AtDurationLimit`;
// reads and writes here then meet the ended stream), and closing this
// connection cancels it. Setting `limitDuration` later starts no timer. 0
// means no limit, for both.
//
// Its `viaRelay` is the wrapped stream's (for a circuit within a circuit), else
// the wrapped stream's observed address: the circuit counts as the address of
// the connection it runs on (`sourceAddressOf`). Its own observed address
// stays unset.
//
// While the switch upgrades it as an incoming connection it reports its waits
// to the upgrade's gate (`UpgradeGated`), as a TCP connection does: its reads
// and writes then all go through `readOnce` and `write`. Otherwise a few
// relayed peers that open a circuit and send nothing would hold every upgrade
// permit of the relay transport until their handshakes time out, and no
// other circuit would be upgraded meanwhile.
//
// Closing this connection closes the wrapped stream first; the wrapped stream
// may also end on its own (the relay, the muxer below, the timer), and this
// connection then stays formally open until its user closes it.
//
// Belongs to the loop of the thread that made it; the caller keeps nothing
// alive for it: it holds its wrapped stream.
#pragma once

#include <cstdint>

#include "dravent/loopclock.h"
#include "libp2p/stream/connection.h"
#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo::relay {

// What the duration timer does to the wrapped stream.
enum class AtDurationLimit {
  // Half-closes it: a peer's own end of a circuit, which its relay ends at the
  // same moment.
  Close,
  // Resets it, which ends both directions at once and fails every read and
  // write on it: the relay's ends of a circuit it bridges. A half-close would
  // leave the bridge waiting on reads that a peer keeping its side open never
  // ends, and the circuit counted for as long as that peer's connection lives.
  Reset,
};

class RelayConnection : public Connection, public UpgradeGated {
 public:
  // The stream that carries the circuit; owned.
  Rc<Connection> conn;
  uint32_t limitDuration = 0;  // seconds; 0: none
  uint64_t limitData = 0;      // bytes written; 0: none
  // Bytes offered to the writes so far, refused ones included.
  uint64_t dataSent = 0;

  // Takes the wrapped stream's direction; no idle monitor of its own (the
  // wrapped stream keeps its own). `clock` runs the duration timer.
  static Rc<RelayConnection> make(Rc<Connection> conn, uint32_t limitDuration,
                                  uint64_t limitData, LoopClock clock = realLoopClock(),
                                  AtDurationLimit atLimit = AtDurationLimit::Close);
  ~RelayConnection() override;

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  Future<int64_t, LPStreamErrors> readInto(ZeroQueue& dest, int64_t nbytes) override;
  Future<void, LPStreamErrors> readVia(int64_t nbytes, uint8_t* scratch, ByteSink sink) override;
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, LPStreamErrors> writeParts(std::span<const ByteView> parts) override;
  bool atEof() const override { return conn->atEof(); }
  Future<void, Raises<>> closeImpl() override;
  Rc<Connection> getWrapped() override { return conn; }

  // The duration timer is still waiting.
  bool timerRunning() const { return durationTimer_ && !durationTimer_.finished(); }

 private:
  // Counts `size` more bytes; true when they stay within the data limit.
  bool takeData(uint64_t size);
  // Closes this connection and raises the data limit's error.
  Future<void, LPStreamErrors> refuseOverLimit();
  // Waits for the wrapped stream's end, at most `d`; closes or resets it when
  // `d` ran out first. Holds the wrapped stream only.
  static Future<void, Raises<>> watchDuration(Rc<Connection> conn, Duration d, LoopClock clock,
                                              AtDurationLimit atLimit);

  Future<void, Raises<>> durationTimer_;
};

}  // namespace ravo::relay
