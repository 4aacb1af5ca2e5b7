/*
 * Connects dialers and listeners within one process through a mutex-guarded table keyed by address
 * string. Each listener serves one connection: accepting registers it, and dialing looks it up,
 * hands one end of a bridged pair to the pending accept and returns the other. A dial or close
 * removes the entry, so the address must be accepted on again before the next dial.
 */
#include "libp2p/transports/memorymanager.h"

#include "libp2p/stream/bridgestream.h"

namespace ravo {

MemoryListener MemoryListener::init(std::string address, ListenerEndCallback onListenerEnd) {
  return MemoryListener{std::move(address), MemoryAcceptFuture::init("MemoryListener.accept"),
                        std::move(onListenerEnd), &getThreadDispatcher()};
}

MemoryAcceptFuture MemoryListener::dial() const {
  // The dialler's end is outbound, so that the two sides of an upgrade know
  // which one proposes.
  auto [listenerEnd, diallerEnd] =
      bridgedConnections(true, Direction::In, Direction::Out, MemoryConnectionBuffer);
  // Frees the address before the accept completes, so the acceptor can register it again at once.
  // The manager's callback locks its non-recursive mutex, so this must run after the lookup has
  // released it.
  onListenerEnd(address);
  accept.complete(Rc<Connection>(listenerEnd));
  return MemoryAcceptFuture::completedWith(Rc<Connection>(diallerEnd));
}

void MemoryListener::close() const {
  // After a dial the address may already belong to a newer listener, which erasing by name would
  // remove.
  if (accept.finished()) return;
  accept.fail(MemoryTransportAcceptStopped());
  onListenerEnd(address);
}

MemoryConnManager& MemoryConnManager::getInstance() {
  static MemoryConnManager instance;
  return instance;
}

MemoryListener MemoryConnManager::accept(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  if (listeners_.contains(address)) throw MemoryTransportError("Memory address already in use");
  MemoryListener listener = MemoryListener::init(address, onListenerEnd());
  listeners_.emplace(address, listener);
  return listener;
}

MemoryListener MemoryConnManager::dial(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = listeners_.find(address);
  if (it == listeners_.end()) throw MemoryTransportError("No memory listener found");
  // Checked before the copy: copying shares the listener's future, whose
  // count belongs to its loop alone.
  RAVO_ASSERT(it->second.loop == &getThreadDispatcher(),
              "a memory listener is dialled from another event loop");
  return it->second;
}

ListenerEndCallback MemoryConnManager::onListenerEnd() {
  return [this](const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    listeners_.erase(address);
  };
}

}  // namespace ravo
