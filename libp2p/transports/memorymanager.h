// The process-wide registry of in-memory listeners, through which two memory
// transports of one process find each other. A transport waiting in `accept`
// registers a `MemoryListener` under its address; a dialler looks the address
// up and connects to it, which takes the listener out of the registry: each
// listener serves exactly one dial, so an address is reachable only while an
// `accept` of its transport waits.
//
// The registry's table is shared by every thread and guarded by its mutex,
// held for each registration, lookup and removal and never across a wait. A
// listener and its connections belong to the loop of the thread that
// registered it: dialling it from another loop is a defect.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dravent/futures.h"
#include "libp2p/stream/connection.h"
#include "libp2p/transports/transport.h"

namespace ravo {

// Unread bytes a memory connection holds towards each end before a write waits
// for the reader, like the buffers of a socket: a multiplexer writes from its
// read loop, and two of them over a pair that buffers nothing would each wait
// for the other's read loop.
inline constexpr int64_t MemoryConnectionBuffer = 1 << 20;

// Every failure of the in-memory transport.
RAVO_ERROR_CLASS(MemoryTransportError, LPTransportError);

// The failure of a waiting `accept` whose listener was closed.
class MemoryTransportAcceptStopped : public MemoryTransportError {
 public:
  MemoryTransportAcceptStopped() : MemoryTransportError("Listener closed") {}
  using MemoryTransportError::MemoryTransportError;
  const char* name() const noexcept override { return "MemoryTransportAcceptStopped"; }
};

using MemoryAcceptFuture = Future<Rc<Connection>, Raises<CancelledError, MemoryTransportError>>;
// Removes the entry of an address from the registry that made the callback.
using ListenerEndCallback = std::function<void(const std::string&)>;

// A plain record, copied by value; the copies share the `accept` future.
struct MemoryListener {
  std::string address;
  // Completed with the listener's end of the pair by a dial, failed by `close`.
  MemoryAcceptFuture accept;
  ListenerEndCallback onListenerEnd;
  // The dispatcher of the loop the listener belongs to.
  const PDispatcher* loop = nullptr;

  // A listener of the calling thread's loop with a fresh pending `accept`.
  static MemoryListener init(std::string address, ListenerEndCallback onListenerEnd);
  // Makes the connected pair, takes the listener out of the registry, hands
  // the listener its end and returns the dialler's end (already completed).
  MemoryAcceptFuture dial() const;
  // Fails a pending `accept` with `MemoryTransportAcceptStopped` and leaves
  // the registry; does nothing once the listener has been dialled.
  void close() const;
};

class MemoryConnManager {
 public:
  static MemoryConnManager& getInstance();

  // Registers a new listener; "Memory address already in use" when the
  // address has one.
  MemoryListener accept(const std::string& address);
  // The listener waiting at the address; "No memory listener found" when
  // there is none. The entry stays until the listener is dialled or closed.
  MemoryListener dial(const std::string& address);
  ListenerEndCallback onListenerEnd();

 private:
  std::mutex lock_;
  std::unordered_map<std::string, MemoryListener> listeners_;
};

}  // namespace ravo
