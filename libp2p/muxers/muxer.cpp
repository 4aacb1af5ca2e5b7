#include "libp2p/muxers/muxer.h"

namespace ravo {

Future<Rc<Connection>, NewStreamErrors> Muxer::newStream(std::string, bool) {
  raiseAssert("[Muxer.newStream] abstract method not implemented!");
}

Future<void, Raises<>> Muxer::close() {
  if (!connection) return Future<void, Raises<>>::completedVoid();
  return connection->close();
}

Future<void, Raises<>> Muxer::handle() {
  return Future<void, Raises<>>::completedVoid();
}

std::vector<Rc<Connection>> Muxer::getStreams() {
  raiseAssert("[Muxer.getStreams] abstract method not implemented!");
}

std::string shortLog(const Muxer* m) {
  if (m == nullptr) return "nil";
  return shortLog(m->connection.get());
}

}  // namespace ravo
