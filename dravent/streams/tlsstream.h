// The TLS stream: a TLS 1.0 to 1.2 client or server connection, run by a
// BearSSL engine on top of a lower reader and writer (usually the ones made
// directly over a TCP transport), offered as a plain-text `TLSStreamReader` and
// `TLSStreamWriter` that behave like any other layered stream.
//
// One pump (`tlsLoop`) moves records between the engine and the lower streams
// and plain text between the engine and the two sides; it starts one loop turn
// after construction, so the handshake runs on its own and `handshake` only
// waits for it. When the connection ends the pump settles both sides' states
// and fails the writes and the handshake wait that are still pending.
//
// Closing either side (`close`, `closeWait`) stops the whole connection; the
// stream never sends a TLS closure of its own, and it never closes the lower
// streams (their owner does).
//
// Lifetime: the stream owns its engine contexts, its engine buffer, its reader
// and writer; the running pump and the side loops hold the stream, and a server
// stream holds its key and certificate. A client's trust anchors must outlive
// the stream (the compiled ones always do). Everything belongs to the loop of
// the thread that made the stream.
#pragma once

#include <bearssl.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/streams/asyncstream.h"
#include "dravent/transports/common.h"
#include "foundation/bytes.h"

namespace ravo {

// BearSSL's engine buffer for both directions at once.
inline constexpr int64_t TLSEngineBufferSize = BR_SSL_BUFSIZE_BIDI;

enum class TLSVersion : uint16_t { TLS10 = 0x0301, TLS11 = 0x0302, TLS12 = 0x0303 };

enum class TLSFlags : uint8_t {
  NoVerifyHost,        // client: the chain need not lead to a trust anchor
  NoVerifyServerName,  // client: no server name is sent or checked
  EnforceServerPref,   // server: its cipher-suite order wins
  NoRenegotiation,     // server: renegotiation refused
  TolerateNoClientAuth,
  FailOnAlpnMismatch,
};
RAVO_ENUM_NAMES(TLSFlags, NoVerifyHost, NoVerifyServerName, EnforceServerPref, NoRenegotiation,
                TolerateNoClientAuth, FailOnAlpnMismatch)

enum class TLSStreamKind : uint8_t { Client, Server };
RAVO_ENUM_NAMES(TLSStreamKind, Client, Server)

// The outcome of one step of the pump.
enum class TLSResult : uint8_t { Success, Error, Stopped, WriteEof, ReadEof };
RAVO_ENUM_NAMES(TLSResult, Success, Error, Stopped, WriteEof, ReadEof)

enum class TLSKeyType : uint8_t { RSA, EC };
RAVO_ENUM_NAMES(TLSKeyType, RSA, EC)

// ---- errors ----

RAVO_ERROR_CLASS(TLSStreamError, AsyncStreamError);
// Setting up a stream failed.
RAVO_ERROR_CLASS(TLSStreamInitError, TLSStreamError);

// A TLS or decoding failure; `errCode` is BearSSL's code, 0 for a failure of ours.
class TLSStreamProtocolError : public TLSStreamError {
 public:
  explicit TLSStreamProtocolError(std::string msg, int code = 0)
      : TLSStreamError(std::move(msg)), errCode(code) {}
  const char* name() const noexcept override { return "TLSStreamProtocolError"; }
  int errCode;
};

// A failure of the lower reader, handed to the pending writes.
RAVO_ERROR_CLASS(TLSStreamWriteError, TLSStreamError);

// The text of a BearSSL error code: "(Name) description", the fatal-alert forms
// for codes above 256 and 512, "(<code>) Unknown error" otherwise.
std::string sslErrorMsg(int code);
// The text of the code followed by " (code: <code>)".
TLSStreamProtocolError newTLSStreamProtocolError(int code);
TLSStreamProtocolError newTLSStreamProtocolError(std::string text);
// "Write stream failed, originated from [...] ..."; the cause becomes the parent.
TLSStreamWriteError newTLSStreamWriteError(std::exception_ptr cause);
[[noreturn]] void raiseTLSStreamProtocolError(std::string text);
[[noreturn]] void raiseTLSStreamProtocolError(int code);

// ---- keys and certificates ----

// A private key in the layout BearSSL reads, owning every byte the key record
// points to. Read once and shared by every server stream made with it; the
// bytes are wiped when the key is freed.
class TLSPrivateKey : public RcObject {
 public:
  ~TLSPrivateKey() override;

  TLSKeyType kind = TLSKeyType::RSA;
  br_rsa_private_key rsakey{};  // kind RSA
  br_ec_private_key eckey{};    // kind EC
  std::vector<uint8_t> storage;

  // A DER RSA or EC private key, raw or in an unencrypted PKCS#8 structure.
  static Rc<TLSPrivateKey> init(ByteView data);
  // The first "PRIVATE KEY" object of PEM text.
  static Rc<TLSPrivateKey> init(std::string_view pem);
};

// A certificate chain, the server's own certificate first, owning the DER
// bytes every record points to.
class TLSCertificate : public RcObject {
 public:
  std::vector<br_x509_certificate> certs;
  std::vector<uint8_t> storage;

  // Every "CERTIFICATE" object of PEM text, in order.
  static Rc<TLSCertificate> init(std::string_view pem);
};

struct PEMElement {
  std::string name;  // from the BEGIN line, e.g. "CERTIFICATE"
  std::vector<uint8_t> data;
};

// Every object of PEM text, in order; "Empty PEM message" / "Invalid PEM
// encoding" (also for an object left open or text after the last object that
// is no object).
std::vector<PEMElement> pemDecode(std::string_view text);
// The key type of a certificate's signer: 1 (RSA), 2 (EC), -1 when it does not
// decode.
int getSignerAlgo(const br_x509_certificate& cert);
Rc<TLSPrivateKey> copyKey(const br_rsa_private_key& key);
Rc<TLSPrivateKey> copyKey(const br_ec_private_key& key);

// The trust anchors compiled at build time from the system's CA bundle.
std::span<const br_x509_trust_anchor> compiledTrustAnchors();

// An X.509 validator that hands every call to `inner` and accepts a chain that
// leads to no trust anchor: every other validation failure still counts.
struct X509NoAnchorContext {
  const br_x509_class* vtable;
  const br_x509_class** inner;
};
void x509_noanchor_init(X509NoAnchorContext* xwc, const br_x509_class** inner);

// ---- the stream ----

class TLSAsyncStream;

// The fields both sides add to their base.
template <class Base>
class TLSSide : public Base {
 public:
  TLSStreamKind kind = TLSStreamKind::Client;
  br_ssl_client_context* ccontext = nullptr;  // kind Client: inside `stream`
  br_ssl_server_context* scontext = nullptr;  // kind Server: inside `stream`
  // The owning stream; not a counted reference, since the stream owns the
  // side. Only the pump and `handshake` use it, and they hold the stream.
  TLSAsyncStream* stream = nullptr;
  bool handshaked = false;
  // The pending handshake outcome, shared by both sides; only the pump ends it.
  Future<void, StreamErrors> handshakeFut;
};

class TLSStreamReader : public TLSSide<AsyncStreamReader> {};
class TLSStreamWriter : public TLSSide<AsyncStreamWriter> {};

class TLSAsyncStream : public RcObject {
 public:
  X509NoAnchorContext xwc{};
  br_ssl_client_context ccontext{};
  br_ssl_server_context scontext{};
  std::vector<uint8_t> sbuffer;
  br_x509_minimal_context x509{};
  Rc<TLSStreamReader> reader;
  Rc<TLSStreamWriter> writer;
  Future<void, Raises<>> mainLoop;  // the pump; empty until it starts

 private:
  friend struct TLSAccess;
  Rc<TLSPrivateKey> key_;
  Rc<TLSCertificate> certificate_;
  // How the connection ended, for a handshake wait that starts afterwards.
  std::exception_ptr endError_;
};

// A client stream whose handshake starts on the next loop turn. The server
// name is sent and checked unless `NoVerifyServerName` is set; the chain must
// lead to one of `trustAnchors` unless `NoVerifyHost` is set. Raises
// `TLSStreamInitError`.
Rc<TLSAsyncStream> newTLSClientAsyncStream(
    Rc<AsyncStreamReader> rsource, Rc<AsyncStreamWriter> wsource, std::string serverName,
    int64_t bufferSize = TLSEngineBufferSize, TLSVersion minVersion = TLSVersion::TLS12,
    TLSVersion maxVersion = TLSVersion::TLS12, EnumSet<TLSFlags> flags = {},
    std::span<const br_x509_trust_anchor> trustAnchors = compiledTrustAnchors());

// A server stream for an RSA or EC key and its certificate chain. Raises
// `TLSStreamProtocolError` and `TLSStreamInitError`.
Rc<TLSAsyncStream> newTLSServerAsyncStream(
    Rc<AsyncStreamReader> rsource, Rc<AsyncStreamWriter> wsource, Rc<TLSPrivateKey> privateKey,
    Rc<TLSCertificate> certificate, int64_t bufferSize = TLSEngineBufferSize,
    TLSVersion minVersion = TLSVersion::TLS12, TLSVersion maxVersion = TLSVersion::TLS12,
    EnumSet<TLSFlags> flags = {});

// Completes once the handshake has succeeded (at once when it already has);
// fails with the connection's error when it does not. Each call waits on its
// own: cancelling one wait leaves the others and the handshake alone.
Future<void, StreamErrors> handshake(Rc<TLSAsyncStream> stream);

}  // namespace ravo
