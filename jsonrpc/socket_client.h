// The JSON-RPC client over a plain stream socket (TCP or Unix): each request
// goes out as its compact text and CR LF, and a reading task splits what the
// server sends at line feeds (a CR before the LF dropped) and hands each line
// to `processMessage`, so replies may come in any order.
//
// What a server can make the client hold is bounded: a line longer than the
// message limit ends the connection. A line that cannot be processed fails
// every call then waiting, and reading goes on. Each call and batch has one
// deadline, `callTimeout`, for its request's write and its reply together:
// past it the call fails with `RpcCallTimeoutError`, counted in
// "jsonrpc_call_timeouts" as "socket" and logged once, and a reply that comes
// later is dropped; a request that could not even be written by then closes
// the connection. When the stream ends or fails,
// everything pending fails and `onDisconnect` runs, once per connection.
//
// Belongs to the loop of the thread that made it; the client owns its reading
// task, and `close` cancels and awaits it. The owner keeps the client alive
// until `close` has completed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dravent/transports/stream.h"
#include "jsonrpc/client.h"

namespace ravo {

// Splits a byte stream into lines at LF, dropping one CR before it; a line
// longer than `limit` bytes (line end excluded) overflows the splitter, which
// then takes nothing more.
class LineSplitter {
 public:
  explicit LineSplitter(int64_t limit) : limit_(limit) {}
  // The lines that `bytes` completed, in order.
  std::vector<std::string> push(std::span<const uint8_t> bytes);
  bool overflowed() const noexcept { return overflowed_; }

 private:
  int64_t limit_;
  std::string partial_;
  bool overflowed_ = false;
};

inline constexpr int64_t kRpcMaxMessageSize = 128 * 1024 * 1024;
inline constexpr std::string_view kTransportNotInitialised =
    "Transport is not initialised (missing a call to connect?)";

class RpcSocketClient : public RpcClient {
 public:
  RpcSocketClient(TransportAddress address, int64_t maxMessageSize);

  // Opens the socket and starts the reading task; fails with the transport's
  // error.
  Future<void> connect();

  Future<RawJson> call(std::string_view name, RequestParamsTx params) override;
  // Cancels and awaits the reading task, then closes the socket.
  Future<void> close() override;
  Future<ResponseBatchRx> callBatch(RequestBatchTx batch) override;

  Rc<StreamTransport> transport;  // null until connected and after the end
  TransportAddress address;
  Future<void, Raises<>> loop;  // the reading task, once connected
  int64_t maxMessageSize;
  Duration callTimeout = kRpcCallTimeout;

 private:
  static Future<void> connectTask(Rc<RpcSocketClient> self);
  static Future<RawJson> callTask(Rc<RpcSocketClient> self, std::string name,
                                  RequestParamsTx params);
  static Future<ResponseBatchRx> callBatchTask(Rc<RpcSocketClient> self, RequestBatchTx batch);
  static Future<void, Raises<>> readLoop(Rc<RpcSocketClient> self, Rc<StreamTransport> transp);
  // Writes one line by `deadline`; past it closes the connection and fails
  // with `RpcCallTimeoutError`.
  static Future<void> writeWithin(Rc<RpcSocketClient> self, std::string text, Moment deadline);
  static Future<void> closeTask(Rc<RpcSocketClient> self);
};

using RpcSocketClientRef = Rc<RpcSocketClient>;

// A TCP or Unix address; nothing is opened until `connect`.
Rc<RpcSocketClient> newRpcSocketClient(TransportAddress address,
                                       int64_t maxMessageSize = kRpcMaxMessageSize);

}  // namespace ravo
