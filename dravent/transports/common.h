// The vocabulary shared by every socket-level transport: `TransportAddress` (an
// IPv4, IPv6 or Unix socket address with its text forms, parsing, resolution and
// conversion to and from the operating system's socket addresses), the textual
// `IpAddress`, the `TransportError` family, the state and flag enumerations of
// transports and servers, the `SocketServer` base record, the dual-stack socket
// operations and the decimal codec of port numbers.
//
// Everything is synchronous and stateless apart from the two constant wildcard
// addresses. Resolution blocks the calling thread inside the system resolver,
// so callers on an event loop accept that stall.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravent/asyncengine.h"
#include "dravent/errors.h"
#include "dravent/futures.h"
#include "dravent/handles.h"
#include "foundation/enums.h"
#include "foundation/errors.h"
#include "foundation/rc.h"
#include "foundation/results.h"

namespace ravo {

// A set of enumeration values, one bit per value.
template <class E>
struct EnumSet {
  uint32_t bits = 0;

  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> values) {
    for (E v : values) incl(v);
  }
  constexpr bool contains(E v) const { return bits & bit(v); }
  constexpr void incl(E v) { bits |= bit(v); }
  constexpr void excl(E v) { bits &= ~bit(v); }
  constexpr bool empty() const { return bits == 0; }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;

 private:
  static constexpr uint32_t bit(E v) { return uint32_t{1} << static_cast<unsigned>(v); }
};

enum class AddressFamily : uint8_t { None = 0, IPv4 = 1, IPv6 = 2, Unix = 3 };
RAVO_ENUM_NAMES(AddressFamily, None, IPv4, IPv6, Unix)

// An IP address without a port.
struct IpAddress {
  AddressFamily family = AddressFamily::IPv4;  // IPv4 or IPv6
  std::array<uint8_t, 4> address_v4{};
  std::array<uint8_t, 16> address_v6{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses IPv6 text when it contains ":", IPv4 text otherwise; `ValueError` with
// the rule that failed.
IpAddress parseIpAddress(std::string_view text);
// Dotted decimal, or lower-case IPv6 with the first longest zero run compressed.
std::string toString(const IpAddress& ip);

class TransportAddress {
 public:
  AddressFamily family = AddressFamily::None;
  // Host order. For Unix, 1 when a path is present and 0 for an unnamed socket.
  uint16_t port = 0;

  // The payload of the current family; reading another family's is a defect.
  std::array<uint8_t, 4>& address_v4() { return check(AddressFamily::IPv4, "address_v4"), v4_; }
  const std::array<uint8_t, 4>& address_v4() const {
    return check(AddressFamily::IPv4, "address_v4"), v4_;
  }
  std::array<uint8_t, 16>& address_v6() { return check(AddressFamily::IPv6, "address_v6"), v6_; }
  const std::array<uint8_t, 16>& address_v6() const {
    return check(AddressFamily::IPv6, "address_v6"), v6_;
  }
  // The NUL-terminated socket path.
  std::array<uint8_t, 108>& address_un() { return check(AddressFamily::Unix, "address_un"), un_; }
  const std::array<uint8_t, 108>& address_un() const {
    return check(AddressFamily::Unix, "address_un"), un_;
  }

  static TransportAddress ipv4(std::array<uint8_t, 4> a, uint16_t port);
  static TransportAddress ipv6(const std::array<uint8_t, 16>& a, uint16_t port);
  // A Unix address with the path (cut to 107 bytes) and port 1.
  static TransportAddress unixPath(std::string_view path);

  // Families differ: false. Unix compares all path bytes and ignores the port.
  friend bool operator==(const TransportAddress& a, const TransportAddress& b);

 private:
  void check(AddressFamily f, const char* field) const;

  std::array<uint8_t, 4> v4_{};
  std::array<uint8_t, 16> v6_{};
  std::array<uint8_t, 108> un_{};
};

// 0.0.0.0 and :: with port 0.
extern const TransportAddress AnyAddress;
extern const TransportAddress AnyAddress6;

// "192.168.1.10:9000", "[::1]:9000", the Unix path up to its first NUL ("/" when
// empty), "None".
std::string toString(const TransportAddress& a);
// The address alone ("[::1]" for IPv6); empty for Unix and None.
std::string host(const TransportAddress& a);

// ---- the error family ----

RAVO_ERROR_CLASS(TransportError, AsyncError);

// Errors that carry the OS error code of their cause.
class TransportOsError : public TransportError {
 public:
  TransportOsError(OSErrorCode c, std::string msg, std::exception_ptr parent = nullptr)
      : TransportError(std::move(msg), std::move(parent)), code(c) {}
  const char* name() const noexcept override { return "TransportOsError"; }
  OSErrorCode code;
};

class TransportAddressError : public TransportError {
 public:
  explicit TransportAddressError(std::string msg, OSErrorCode c = {},
                                 std::exception_ptr parent = nullptr)
      : TransportError(std::move(msg), std::move(parent)), code(c) {}
  const char* name() const noexcept override { return "TransportAddressError"; }
  OSErrorCode code;
};

RAVO_ERROR_CLASS(TransportIncompleteError, TransportError);
RAVO_ERROR_CLASS(TransportLimitError, TransportError);
RAVO_ERROR_CLASS(TransportTooManyError, TransportError);
RAVO_ERROR_CLASS(TransportAbortedError, TransportError);
RAVO_ERROR_CLASS(TransportUseClosedError, TransportError);
RAVO_ERROR_CLASS(TransportUseEofError, TransportError);

// `TransportOsError` "(<code>) <system text>" (empty text for 0), and the same
// raised.
TransportOsError transportOsError(OSErrorCode code);
[[noreturn]] void raiseTransportOsError(OSErrorCode code);

// ---- states, flags and the server base ----

enum class TransportState : uint8_t {
  ReadPending,
  ReadPaused,
  ReadClosed,
  ReadEof,
  ReadError,
  WritePending,
  WritePaused,
  WriteClosed,
  WriteEof,
  WriteError
};
RAVO_ENUM_NAMES(TransportState, ReadPending, ReadPaused, ReadClosed, ReadEof, ReadError,
                WritePending, WritePaused, WriteClosed, WriteEof, WriteError)

enum class ServerFlags : uint8_t {
  ReuseAddr,
  ReusePort,
  TcpNoDelay,
  NoAutoRead,
  GCUserData,
  FirstPipe,
  NoPipeFlash,
  Broadcast,
  V4Mapped
};
RAVO_ENUM_NAMES(ServerFlags, ReuseAddr, ReusePort, TcpNoDelay, NoAutoRead, GCUserData, FirstPipe,
                NoPipeFlash, Broadcast, V4Mapped)

enum class ServerStatus : uint8_t { Starting, Stopped, Running, Closed };
RAVO_ENUM_NAMES(ServerStatus, Starting, Stopped, Running, Closed)

enum class DualStackType : uint8_t { Auto, Enabled, Disabled, Default };
RAVO_ENUM_NAMES(DualStackType, Auto, Enabled, Disabled, Default)

// The base of listening servers; belongs to the loop of the thread that made it.
class SocketServer : public RcObject {
 public:
  AsyncFD sock = -1;
  TransportAddress local;
  ServerStatus status = ServerStatus::Starting;
  void* udata = nullptr;
  EnumSet<ServerFlags> flags;
  int bufferSize = 0;
  Future<void> loopFuture;
  OSErrorCode errorCode;
  DualStackType dualstack = DualStackType::Default;
};

// ---- parsing and resolution (all raise `TransportAddressError`) ----

// An IP address text without port or brackets; the parser's message on failure.
TransportAddress initTAddress(std::string_view address, uint16_t port);
TransportAddress initTAddress(const IpAddress& address, uint16_t port);
// A defect for None and Unix.
IpAddress toIpAddress(const TransportAddress& address);

// Each distinct address that the system resolver gives, in its order; `domain`
// is AF_UNSPEC, AF_INET or AF_INET6.
std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port, int domain);
std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port);
// IPv4 or IPv6 only (a defect for the others).
std::vector<TransportAddress> resolveTAddress(std::string_view address, uint16_t port,
                                              AddressFamily family);
// A socket domain (AF_UNSPEC, AF_INET, AF_INET6) where a port could stand
// instead, so that a port number can never be taken for one.
struct SocketDomain {
  int value = AF_UNSPEC;
};
// "<host>:<port>", split at the last ":"; "[::1]:80" resolves ::1.
std::vector<TransportAddress> resolveTAddress(std::string_view address, SocketDomain domain);
std::vector<TransportAddress> resolveTAddress(std::string_view address);

// ---- socket-level operations ----

// AF_INET, AF_INET6, AF_UNIX or AF_UNSPEC.
int getDomain(const TransportAddress& address);
// IPv4 or IPv6.
bool isIpFamily(const TransportAddress& address);
// The runtime's socket domain of an IPv4, IPv6 or Unix address (a defect for
// None), and the protocol a socket of `type` uses for it.
Domain socketDomain(const TransportAddress& address);
Protocol socketProtocol(const TransportAddress& address, SockType type);
// A new socket of `type` for `address` when `sock` is -1, else the caller's
// `sock` made non-blocking and close-on-exec; registered with the calling
// thread's loop either way. Raises `TransportOsError`.
AsyncFD createOrAdoptSocket(const TransportAddress& address, SockType type, AsyncFD sock);
// The family of a socket's bound address; EAFNOSUPPORT for other families.
Result<AddressFamily, OSErrorCode> getDomain(AsyncFD sock);
Result<void, OSErrorCode> setDualstack(AsyncFD sock, AddressFamily family, DualStackType flag);
Result<void, OSErrorCode> setDualstack(AsyncFD sock, DualStackType flag);

// Fills zeroed storage; a None address leaves `length` as it was.
void toSAddr(const TransportAddress& address, sockaddr_storage& storage, socklen_t& length);
// Converts back; other families, or IPv4/IPv6 of another length, leave
// `address` unchanged.
void fromSAddr(const sockaddr_storage& storage, socklen_t length, TransportAddress& address);

// Whether the host can make sockets of the family (a defect for None).
bool isAvailable(AddressFamily family);
// (local, remote): `AnyAddress6` when IPv6 is available, else `AnyAddress`.
std::pair<TransportAddress, TransportAddress> getAutoAddresses(uint16_t localPort,
                                                               uint16_t remotePort);

// ---- decimal codec of 16-bit values (port numbers) ----

struct Base10 {
  // "Missing decimal value", "Non-decimal character encountered", "Integer overflow".
  static Result<uint16_t, std::string> decode(std::string_view text);
  static int encodedLength(uint16_t value);
  // The digits at the start of `out`; "Not enough space to store decimal value".
  static Result<int, std::string> encode(uint16_t value, std::span<char> out);
  static std::string toString(uint16_t value);
};

}  // namespace ravo
