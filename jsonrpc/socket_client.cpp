/*
 * Carries JSON-RPC over a stream connection as lines of text, one line for each call or batch.
 * `connect` stores the transport and starts one read loop, which must happen before any call. A
 * call registers its reply future, writes its line and waits, all under one deadline, while the
 * loop splits incoming bytes into lines and passes them to `processMessage`. The loop also handles
 * the end of a connection: it closes the transport, fails whatever still waits and then calls
 * `onDisconnect`.
 */
#include "jsonrpc/socket_client.h"

#include <algorithm>
#include <cstring>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"

#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsmessage.h"

namespace ravo {

RAVO_LOG_TOPICS("JSONRPC-SOCKET-CLIENT");

// Returns the lines completed by these bytes and keeps the unfinished rest in `partial_` for the
// next push. Once overflowed, it stays so and later pushes return nothing, but lines completed
// earlier in the same push are still returned.
std::vector<std::string> LineSplitter::push(std::span<const uint8_t> bytes) {
  std::vector<std::string> lines;
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (!overflowed_ && p != end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const auto* stop = lf ? lf : end;
    partial_.append(p, stop);
    const auto limit = static_cast<size_t>(limit_);
    if (lf) {
      // Strips one CR before measuring, so the limit counts the content alone. With a limit of 4,
      // "abcd" and CR in one push and LF in the next pass, while "abcde" overflows at once.
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      overflowed_ = partial_.size() > limit;
    } else {
      // One byte of room for the CR that may come before the next LF.
      overflowed_ = partial_.size() > limit + 1 ||
                    (partial_.size() == limit + 1 && partial_.back() != '\r');
    }
    if (overflowed_) {
      partial_.clear();
      break;
    }
    if (!lf) break;
    lines.push_back(std::move(partial_));
    // A moved-from string has unspecified content, so it is cleared before the next line is
    // appended.
    partial_.clear();
    p = lf + 1;
  }
  return lines;
}

RpcSocketClient::RpcSocketClient(TransportAddress address, int64_t maxMessageSize)
    : address(std::move(address)), maxMessageSize(maxMessageSize) {}

Rc<RpcSocketClient> newRpcSocketClient(TransportAddress address, int64_t maxMessageSize) {
  return makeRc<RpcSocketClient>(std::move(address), maxMessageSize);
}

// The task takes its own reference, so the client outlives the caller's handle while connecting;
// the same holds for calls and `close`.
Future<void> RpcSocketClient::connect() {
  return connectTask(Rc<RpcSocketClient>(this));
}

Future<void> RpcSocketClient::connectTask(Rc<RpcSocketClient> self) {
  Rc<StreamTransport> transp = co_await ravo::connect(self->address);
  self->transport = transp;
  self->loop = readLoop(self, transp);
}

// Raises nothing itself: the reason for ending is kept in `error` and handed to the waiting calls.
Future<void, Raises<>> RpcSocketClient::readLoop(Rc<RpcSocketClient> self,
                                                 Rc<StreamTransport> transp) {
  std::exception_ptr error;
  LineSplitter splitter(self->maxMessageSize);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto reading = readOnce(transp, buf.data(), static_cast<int64_t>(buf.size()));
    co_await awaitFinished(reading);
    // A failed or cancelled read leaves by `break`, so the cleanup after the loop still runs.
    if (!reading.completed()) {
      error = reading.error();
      break;
    }
    // Zero bytes mean the peer ended the stream. `error` stays empty, and an `IOError` is made
    // below if something still waits.
    if (reading.value() == 0) break;
    auto lines = splitter.push(std::span<const uint8_t>(buf.data(), static_cast<size_t>(reading.value())));
    for (const auto& line : lines) {
      auto processed = self->processMessage(line);
      // A message that cannot be processed is reported to the waiting calls, but the connection
      // stays open and reading goes on.
      if (processed.isErr())
        self->failAwaiting(std::make_exception_ptr(JsonRpcError(processed.error())));
    }
    // Checked after the lines are handled, so complete messages ahead of the oversized one still
    // count.
    if (splitter.overflowed()) {
      error = std::make_exception_ptr(JsonRpcError("Max message size exceeded"));
      break;
    }
  }
  co_await closeWait(transp);
  // Clears the member only if it still refers to this loop's transport, not to one set since.
  if (self->transport == transp) self->transport = nullptr;
  if (!self->awaiting.empty() || (self->batchFut && !self->batchFut->finished())) {
    if (!error) error = std::make_exception_ptr(IOError("Transport was closed while waiting for response"));
    self->failAwaiting(error);
  }
  if (self->onDisconnect) self->onDisconnect();
}

Future<RawJson> RpcSocketClient::call(std::string_view name, RequestParamsTx params) {
  return callTask(Rc<RpcSocketClient>(this), std::string(name), std::move(params));
}

Future<RawJson> RpcSocketClient::callTask(Rc<RpcSocketClient> self, std::string name,
                                          RequestParamsTx params) {
  if (!self->transport) throw JsonRpcError(std::string(kTransportNotInitialised));
  // Taken before the write, so sending and waiting share one limit: with 30 s, a write of 2 s
  // leaves 28 s for the reply.
  const Moment deadline = now() + self->callTimeout;
  RequestId id = self->getNextId();
  std::string text = requestTxEncode(name, params, id) + "\r\n";
  // Registered before the write, because the reply can arrive before this task resumes from it.
  Future<RawJson> reply = self->addAwaiting(id);
  RAVO_DEBUG("Sending JSON-RPC request", (address, toString(self->address)), (len, text.size()),
             (name, name), (id, id));
  // A write error fails this call alone; its entry stays until the connection ends.
  co_await writeWithin(self, std::move(text), deadline);
  RawJson result = co_await awaitReply(self, std::move(id), std::move(reply), deadline, "socket");
  co_return result;
}

Future<ResponseBatchRx> RpcSocketClient::callBatch(RequestBatchTx batch) {
  return callBatchTask(Rc<RpcSocketClient>(this), std::move(batch));
}

Future<ResponseBatchRx> RpcSocketClient::callBatchTask(Rc<RpcSocketClient> self,
                                                       RequestBatchTx batch) {
  if (!self->transport) throw JsonRpcError(std::string(kTransportNotInitialised));
  const Moment deadline = now() + self->callTimeout;
  Future<ResponseBatchRx> reply = self->pendingBatch();
  std::string text = requestBatchEncode(batch) + "\r\n";
  RAVO_DEBUG("Sending JSON-RPC batch", (address, toString(self->address)), (len, text.size()));
  co_await writeWithin(self, std::move(text), deadline);
  ResponseBatchRx result = co_await awaitBatch(self, std::move(reply), deadline, "socket");
  co_return result;
}

Future<void> RpcSocketClient::writeWithin(Rc<RpcSocketClient> self, std::string text,
                                          Moment deadline) {
  // A reference of its own: the member may be cleared during the wait, and the close below must
  // hit the transport written to.
  Rc<StreamTransport> transp = self->transport;
  // If the deadline has already passed, the difference is negative; the maximum turns -5 ms into 1
  // ns.
  auto writing = wait(write(transp, std::move(text)), std::max(deadline - now(), nanoseconds(1)));
  co_await awaitFinished(writing);
  if (writing.cancelled()) throw CancelledError();
  if (!writing.failed()) co_return;
  if (!isAsyncTimeout(writing.error())) std::rethrow_exception(writing.error());
  // The server reads nothing, and a line cut short would run into the next
  // one: the connection ends, from the reading task.
  self->noteTimeout("socket");
  // `self->transport` is left set here; the read loop clears it once closing has finished.
  ravo::close(transp);
  throw RpcCallTimeoutError("Request not sent within the call limit");
}

Future<void> RpcSocketClient::close() {
  return closeTask(Rc<RpcSocketClient>(this));
}

Future<void> RpcSocketClient::closeTask(Rc<RpcSocketClient> self) {
  // The loop goes first, so that its own cleanup fails the waiting calls and runs `onDisconnect`.
  // The transport is then closed here only if it is still set.
  if (self->loop) co_await cancelAndWait(self->loop);
  if (self->transport) {
    ravo::close(self->transport);
    self->transport = nullptr;
  }
}

}  // namespace ravo
