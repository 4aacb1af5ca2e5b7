#include "mix/reply_connection.h"

#include <utility>

namespace ravo::mix {

namespace {

Future<void, LPStreamErrors> refusedVoid(const char* text) {
  throw LPStreamError(text);
  co_return;
}

template <class T>
Future<T, LPStreamErrors> refused(const char* text) {
  throw LPStreamError(text);
  co_return T{};
}

}  // namespace

Rc<MixReplyConnection> MixReplyConnection::make(std::vector<SURB> surbs, MixReplyDialer dialer) {
  auto c = makeRc<MixReplyConnection>();
  c->surbs = std::move(surbs);
  c->mixReplyDialer = std::move(dialer);
  c->objName = "MixReplyConnection";
  // `join` waits on it, though the stream is never initialised.
  c->closeEvent = newAsyncEvent();
  return c;
}

Future<void, LPStreamErrors> MixReplyConnection::readExactly(uint8_t*, int64_t) {
  return refusedVoid("readExactly not implemented for MixReplyConnection");
}

Future<std::string, LPStreamErrors> MixReplyConnection::readLine(int64_t, std::string) {
  return refused<std::string>("readLine not implemented for MixReplyConnection");
}

Future<uint64_t, LPStreamErrors> MixReplyConnection::readVarint() {
  return refused<uint64_t>("readVarint not implemented for MixReplyConnection");
}

Future<Bytes, LPStreamErrors> MixReplyConnection::readLp(int64_t) {
  return refused<Bytes>("readLp not implemented for MixReplyConnection");
}

Future<void, LPStreamErrors> MixReplyConnection::write(Bytes msg) {
  if (msg.size() > paddedDataSize) return refusedVoid("exceeds max msg size of 3962 bytes");
  return mixReplyDialer(surbs, std::move(msg));
}

Future<void, LPStreamErrors> MixReplyConnection::writeLp(Bytes) {
  return refusedVoid("writeLp(seq[byte]) not implemented for MixReplyConnection");
}

Future<void, LPStreamErrors> MixReplyConnection::writeLp(std::string_view) {
  return refusedVoid("writeLp(string) not implemented for MixReplyConnection");
}

Future<void, Raises<>> MixReplyConnection::closeImpl() {
  closeEvent->fire();
  return Future<void, Raises<>>::completedVoid();
}

DestReadBehaviorCb readLp(int64_t maxSize) {
  return [maxSize](Rc<Connection> conn) { return conn->readLp(maxSize); };
}

}  // namespace ravo::mix
