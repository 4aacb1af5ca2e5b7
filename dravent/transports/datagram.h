// `DatagramTransport`: a non-blocking UDP (IPv4 or IPv6) or Unix datagram
// socket driven by the event loop of the thread that made it.
//
// Datagrams are not read on request: each one that arrives is received into the
// transport's buffer (cut to the buffer's size) and announced at once to the
// receive callback, which takes the bytes with `getMessage` before the next one
// overwrites them. Outgoing datagrams are queued by `sendTo` and sent one per
// writability event, in issue order; a queued datagram owns a copy of its bytes.
//
// Each receive callback runs as a task that the transport owns: a callback that
// fails is logged and never stops the process, and `close` cancels the ones
// still running. A transport holds a strong reference to itself from creation
// until the clean-up step after its socket is closed (counted in the tracker
// "datagram.transport"), and each running callback holds one too.
//
// Everything belongs to the loop of the thread that made it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/deques.h"
#include "dravent/futures.h"
#include "dravent/transports/common.h"
#include "foundation/results.h"

namespace ravo {

inline constexpr int DefaultDatagramBufferSize = 65536;
inline constexpr const char* DatagramTransportTrackerName = "datagram.transport";

class DatagramTransport;

// The receive callback: the transport and the sender of the datagram just
// received. Its future may fail; the transport logs the failure.
using DatagramCallback = std::function<Future<void>(Rc<DatagramTransport>, TransportAddress)>;

// One queued datagram; it owns its bytes.
struct GramVector {
  enum class Kind : uint8_t { WithoutAddress, WithAddress };
  Kind kind = Kind::WithAddress;
  TransportAddress address;
  std::vector<uint8_t> buf;
  Future<void, Raises<TransportError, CancelledError>> writer;
};

class DatagramTransport : public RcObject, public LoopResident {
 public:
  AsyncFD fd = -1;
  EnumSet<TransportState> state;
  EnumSet<ServerFlags> flags;
  std::vector<uint8_t> buffer;  // the last datagram received, `buflen` bytes of it
  int64_t buflen = 0;
  std::exception_ptr error;  // the receive error stored with ReadError
  RingDeque<GramVector> queue;
  TransportAddress local;
  TransportAddress remote;  // the address connected to at creation, else None
  void* udata = nullptr;
  DatagramCallback function;
  Future<void, Raises<>> future;  // completed once the socket is closed
  sockaddr_storage raddr{};
  socklen_t ralen = 0;
  sockaddr_storage waddr{};
  socklen_t walen = 0;

  // The thread ends before the transport was closed: closes the socket.
  void teardown() override;

 private:
  friend struct DatagramAccess;
  Rc<RcObject> keepAlive_;
  Rc<RcObject> owner_;  // the owner-keeping form's owner
  // Receive callbacks still running, with the sender each one was called for.
  std::vector<std::pair<Future<void>, TransportAddress>> tasks_;
};

// Creates, configures, binds (unless `local` is None) and connects (when
// `remote` has a port) the socket; `sock` >= 0 adopts a caller's socket
// instead. Raises `TransportOsError`. Unless `NoAutoRead` is in `flags`, it
// receives from the start.
Rc<DatagramTransport> newDatagramTransport(DatagramCallback cbproc,
                                           TransportAddress remote = AnyAddress,
                                           TransportAddress local = AnyAddress, AsyncFD sock = -1,
                                           EnumSet<ServerFlags> flags = {}, void* udata = nullptr,
                                           Rc<DatagramTransport> child = nullptr,
                                           int bufferSize = DefaultDatagramBufferSize, int ttl = 0,
                                           DualStackType dualstack = DualStackType::Auto);
// The same with IPv6 wildcard defaults.
Rc<DatagramTransport> newDatagramTransport6(DatagramCallback cbproc,
                                            TransportAddress remote = AnyAddress6,
                                            TransportAddress local = AnyAddress6, AsyncFD sock = -1,
                                            EnumSet<ServerFlags> flags = {}, void* udata = nullptr,
                                            Rc<DatagramTransport> child = nullptr,
                                            int bufferSize = DefaultDatagramBufferSize, int ttl = 0,
                                            DualStackType dualstack = DualStackType::Auto);
// The owner-keeping form: the transport holds `owner` until it is closed. The
// addresses are the wildcard of the preferred family with the ports, or the
// given IPs.
Rc<DatagramTransport> newDatagramTransport(
    DatagramCallback cbproc, Rc<RcObject> owner, uint16_t localPort, uint16_t remotePort,
    Opt<IpAddress> local = none(), Opt<IpAddress> remote = none(), EnumSet<ServerFlags> flags = {},
    Rc<DatagramTransport> child = nullptr, int bufferSize = DefaultDatagramBufferSize, int ttl = 0,
    DualStackType dualstack = DualStackType::Auto);

// (local, remote) as the owner-keeping form picks them.
std::pair<TransportAddress, TransportAddress> getTransportAddresses(uint16_t localPort,
                                                                    uint16_t remotePort,
                                                                    Opt<IpAddress> local = none(),
                                                                    Opt<IpAddress> remote = none());

// Queues one datagram of `nbytes` bytes (0 sends an empty one) for `remote`.
// "Transport is already closed!" after `close`; a failed send fails only its
// own future. The bytes are copied.
Future<void, Raises<TransportError, CancelledError>> sendTo(const Rc<DatagramTransport>& transp,
                                                            const TransportAddress& remote,
                                                            const void* pbytes, int64_t nbytes);
// The first `msglen` bytes, or the whole message when `msglen` <= 0.
Future<void, Raises<TransportError, CancelledError>> sendTo(const Rc<DatagramTransport>& transp,
                                                            const TransportAddress& remote,
                                                            std::vector<uint8_t> msg,
                                                            int64_t msglen = -1);

// The last datagram received; raises (once) the error of a failed receive.
std::vector<uint8_t> getMessage(DatagramTransport& transp);

bool closed(const DatagramTransport& transp);
// Marks it closed, fails the queued sends, cancels the receive callbacks still
// running and hands the socket to the loop to close.
void close(const Rc<DatagramTransport>& transp);
// Closes and waits until the socket is closed; at once when closing had
// already started. Never fails, cannot be cancelled. It does not wait for the
// receive callbacks (one of them may be the caller).
Future<void, Raises<>> closeWait(Rc<DatagramTransport> transp);
Future<void, CancelOnly> join(const Rc<DatagramTransport>& transp);

}  // namespace ravo
