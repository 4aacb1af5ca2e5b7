/*
 * Runs a BearSSL engine between a lower reader and writer and the plain-text sides of a TLS
 * stream. The constructors configure the engine, then start one loop per side; whichever loop gets
 * there first creates the single pump, tlsLoop, and both wait for it. The pump asks the engine
 * what it can do and keeps up to one transfer per direction in flight, and those transfers share
 * the engine's buffers, the write queue and the reader's buffer. When the pump stops, it settles
 * both sides' states, the queued writes and the handshake future. PEM, key and certificate loading
 * and error texts sit beside this.
 */
#include "dravent/streams/tlsstream.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ravo {

using SS = AsyncStreamState;

// Hands out references to three TLSAsyncStream members, so the free functions here can assign them
// as well as read them.
struct TLSAccess {
  static Rc<TLSPrivateKey>& key(TLSAsyncStream& s) { return s.key_; }
  static Rc<TLSCertificate>& certificate(TLSAsyncStream& s) { return s.certificate_; }
  static std::exception_ptr& endError(TLSAsyncStream& s) { return s.endError_; }
};

// ---- errors ----

namespace {

struct ErrorRow {
  int code;
  const char* name;
  const char* description;
};

// Engine codes come first and certificate codes start at 32. Numbers absent from the table, such
// as 11, get the generic text in sslErrorMsg.
constexpr ErrorRow kErrors[] = {
    {0, "NoError", "No error"},
    {1, "BadParam", "Caller-provided parameter is incorrect"},
    {2, "BadState",
     "Operation requested by the caller cannot be applied with the current "
     "context state"},
    {3, "UnsupportedVersion", "Incoming protocol or record version is unsupported"},
    {4, "BadVersion", "Incoming record version does not match the expected version"},
    {5, "BadLength", "Incoming record length is invalid"},
    {6, "TooLarge",
     "Incoming record is too large to be processed, or buffer is too small for "
     "the handshake message to send"},
    {7, "BadMac", "Decryption found an invalid padding, or the record MAC is not correct"},
    {8, "NoRandom", "No initial entropy was provided, and none can be obtained from the OS"},
    {9, "UnknownType", "Incoming record type is unknown"},
    {10, "UnexpectedError",
     "Incoming record or message has wrong type with regards to the "
     "current engine state"},
    {12, "BadCcs", "ChangeCipherSpec message from the peer has invalid contents"},
    {13, "BadAlert", "Alert message from the peer has invalid contents (odd length)"},
    {14, "BadHandshake", "Incoming handshake message decoding failed."},
    {15, "OversizedIdError", "ServerHello contains a session ID which is larger than 32 bytes"},
    {16, "BadCipherSuite",
     "Server wants to use a cipher suite that we did not claim to "
     "support"},
    {17, "BadCompression",
     "Server wants to use a compression that we did not claim to "
     "support"},
    {18, "BadFraglen", "Server's max fragment length does not match client's"},
    {19, "BadSecReneg", "Secure renegotiation failed"},
    {20, "ExtraExtensionError",
     "Server sent an extension type that we did not announce, or "
     "used the same extension type several times in a single "
     "ServerHello"},
    {21, "BadSni", "Invalid Server Name Indication contents"},
    {22, "BadHelloDone", "Invalid ServerHelloDone from the server (length is not 0)"},
    {23, "LimitExceeded", "Internal limit exceeded (e.g. server's public key is too large)"},
    {24, "BadFinished", "Finished message from peer does not match the expected value"},
    {25, "ResumeMismatch", "Session resumption attempt with distinct version or cipher suite"},
    {26, "InvalidAlgorithm",
     "Unsupported or invalid algorithm (ECDHE curve, signature "
     "algorithm, hash function"},
    {27, "BadSignature", "Invalid signature on ServerKeyExchange message"},
    {28, "WrongKeyUsage",
     "Peer's public key does not have the proper type or is not allowed "
     "for the requested operation"},
    {29, "NoClientAuth",
     "Client did not send a certificate upon request, or the client "
     "certificate could not be validated"},
    {31, "SslIoError", "I/O error or premature close on underlying transport stream"},
    {32, "X509NoError", "No error"},
    {33, "X509InvalidValue", "Invalid value in an ASN.1 structure"},
    {34, "X509TruncatedError", "Truncated certificate"},
    {35, "X509EmptyChain", "Empty certificate chain (no certificate at all)"},
    {36, "X509InnerTrunc", "Decoding error: inner element extends beyond outer element size"},
    {37, "X509BadTagClass", "Decoding error: unsupported tag class (application or private)"},
    {38, "X509BadTagValue", "Decoding error: unsupported tag value"},
    {39, "X509IndefiniteLength", "Decoding error: indefinite length"},
    {40, "X509ExtraElement", "Decoding error: extraneous element"},
    {41, "X509UnexpectedError", "Decoding error: unexpected element"},
    {42, "X509NotConstructed",
     "Decoding error: expected constructed element, but is "
     "primitive"},
    {43, "X509NotPrimitive",
     "Decoding error: expected primitive element, but is "
     "constructed"},
    {44, "X509PartialByte", "Decoding error: BIT STRING length is not multiple of 8"},
    {45, "X509BadBoolean", "Decoding error: BOOLEAN value has invalid length"},
    {46, "X509Overflow", "Decoding error: value is off-limits"},
    {47, "X509BadDn", "Invalid distinguished name"},
    {48, "X509BadTime", "Invalid date/time representation"},
    {49, "X509Unsupported",
     "Certificate contains unsupported features that cannot be "
     "ignored"},
    {50, "X509LimitExceeded", "Key or signature size exceeds internal limits"},
    {51, "X509WrongKeyType", "Key type does not match that which was expected"},
    {52, "X509BadSignature", "Signature is invalid"},
    {53, "X509TimeUnknown", "Validation time is unknown"},
    {54, "X509Expired", "Certificate is expired or not yet valid"},
    {55, "X509DnMismatch", "Issuer/Subject DN mismatch in the chain"},
    {56, "X509BadServerName", "Expected server name was not found in the chain"},
    {57, "X509CriticalExtension", "Unknown critical extension in certificate"},
    {58, "X509NotCa", "Not a CA, or path length constraint violation"},
    {59, "X509ForbiddenKeyUsage", "Key Usage extension prohibits intended usage"},
    {60, "X509WeakPublicKey", "Public key found in certificate is too small"},
    {62, "X509NotTrusted", "Chain could not be linked to a trust anchor"},
};

}  // namespace

// Alerts are encoded as an offset plus the alert number, and the larger offset has to be tested
// first: 552 is alert 40 sent, 296 is alert 40 received. Testing 256 first would report the sent
// one as a received alert 296.
std::string sslErrorMsg(int code) {
  if (code > 512)
    return "(SendFatalAlert) Fatal alert (" + std::to_string(code - 512) + ") sent to the peer";
  if (code > 256)
    return "(RecvFatalAlert) Fatal alert (" + std::to_string(code - 256) +
           ") received from the peer";
  for (const ErrorRow& row : kErrors)
    if (row.code == code) return std::string("(") + row.name + ") " + row.description;
  return "(" + std::to_string(code) + ") Unknown error";
}

// The number is kept in the text and as the error's code: 54 reads "(X509Expired) Certificate is
// expired or not yet valid (code: 54)".
TLSStreamProtocolError newTLSStreamProtocolError(int code) {
  return TLSStreamProtocolError(sslErrorMsg(code) + " (code: " + std::to_string(code) + ")", code);
}

// Errors found here rather than by the engine carry code 0.
TLSStreamProtocolError newTLSStreamProtocolError(std::string text) {
  return TLSStreamProtocolError(std::move(text), 0);
}

TLSStreamWriteError newTLSStreamWriteError(std::exception_ptr cause) {
  // The text must be built before cause is moved into the error on the next line.
  std::string text = originatedText("Write stream failed", cause);
  return TLSStreamWriteError(std::move(text), std::move(cause));
}

void raiseTLSStreamProtocolError(std::string text) {
  throw newTLSStreamProtocolError(std::move(text));
}

void raiseTLSStreamProtocolError(int code) {
  throw newTLSStreamProtocolError(code);
}

// ---- the no-anchor validator ----

namespace {

// BearSSL passes a pointer to the context's vtable field. The cast back to the whole context works
// only while vtable is the first member of X509NoAnchorContext.
const br_x509_class** innerOf(const br_x509_class** ctx) {
  return reinterpret_cast<X509NoAnchorContext*>(ctx)->inner;
}

void xwcStartChain(const br_x509_class** ctx, const char* serverName) {
  auto inner = innerOf(ctx);
  (*inner)->start_chain(inner, serverName);
}

void xwcStartCert(const br_x509_class** ctx, uint32_t length) {
  auto inner = innerOf(ctx);
  (*inner)->start_cert(inner, length);
}

void xwcAppend(const br_x509_class** ctx, const unsigned char* buf, size_t len) {
  auto inner = innerOf(ctx);
  (*inner)->append(inner, buf, len);
}

void xwcEndCert(const br_x509_class** ctx) {
  auto inner = innerOf(ctx);
  (*inner)->end_cert(inner);
}

// Turns exactly one result, BR_ERR_X509_NOT_TRUSTED, into success. Any other code of the inner
// validator, an expired certificate or a name mismatch for example, passes through unchanged and
// still fails the handshake.
unsigned xwcEndChain(const br_x509_class** ctx) {
  auto inner = innerOf(ctx);
  unsigned r = (*inner)->end_chain(inner);
  return r == BR_ERR_X509_NOT_TRUSTED ? 0 : r;
}

// The const signature does not fit innerOf, so the cast is repeated here. The key and its usages
// come straight from the inner validator.
const br_x509_pkey* xwcGetPkey(const br_x509_class* const* ctx, unsigned* usages) {
  auto inner = reinterpret_cast<const X509NoAnchorContext*>(ctx)->inner;
  return (*inner)->get_pkey(inner, usages);
}

// BearSSL expects the context size first and then the callbacks in this fixed order.
const br_x509_class kNoAnchorVtable = {sizeof(X509NoAnchorContext),
                                       xwcStartChain,
                                       xwcStartCert,
                                       xwcAppend,
                                       xwcEndCert,
                                       xwcEndChain,
                                       xwcGetPkey};

}  // namespace

// Stores the inner validator's pointer without owning it, so inner must be initialised and outlive
// xwc. In the client set-up both live in the same TLSAsyncStream.
void x509_noanchor_init(X509NoAnchorContext* xwc, const br_x509_class** inner) {
  xwc->vtable = &kNoAnchorVtable;
  xwc->inner = inner;
}

// ---- PEM, keys and certificates ----

namespace {

// Decoder callback: ctx is the vector that pemDecode registered, and the decoded bytes arrive in
// pieces that are appended in order.
void itemAppend(void* ctx, const void* buf, size_t len) {
  auto* data = static_cast<std::vector<uint8_t>*>(ctx);
  auto* p = static_cast<const uint8_t*>(buf);
  data->insert(data->end(), p, p + len);
}

}  // namespace

// Drives BearSSL's PEM decoder from event to event. One data vector collects the bytes of the
// current object; a begin event empties it and takes the name, an end event moves it into the
// result. Objects are returned in text order with their names, and the callers filter by name.
std::vector<PEMElement> pemDecode(std::string_view text) {
  if (text.empty()) raiseTLSStreamProtocolError("Empty PEM message");
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  std::vector<uint8_t> data;
  br_pem_decoder_setdest(&pc, &itemAppend, &data);
  std::vector<PEMElement> result;
  PEMElement current;
  bool inObject = false;
  size_t offset = 0;
  while (offset < text.size()) {
    // A push stops at an event and returns how many bytes it took, so offset must advance by that
    // count, and the event has to be handled before the rest is pushed.
    offset += br_pem_decoder_push(&pc, text.data() + offset, text.size() - offset);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ:
        inObject = true;
        current.name = br_pem_decoder_name(&pc);
        data.clear();
        break;
      case BR_PEM_END_OBJ:
        if (!inObject) return result;
        current.data = std::move(data);
        // A moved-from vector has unspecified contents; clearing it makes it usable for the next
        // object.
        data.clear();
        result.push_back(std::move(current));
        current = {};
        inObject = false;
        break;
      default:
        raiseTLSStreamProtocolError("Invalid PEM encoding");
    }
  }
  return result;
}

TLSPrivateKey::~TLSPrivateKey() {
  // explicit_bzero is used because a plain memset just before the memory is freed may be dropped
  // as a dead store.
  if (!storage.empty()) explicit_bzero(storage.data(), storage.size());
}

// Packs the five RSA numbers one after another into storage and points the key's fields at them,
// so the copy no longer depends on the decoder's memory. With five parts of 128 bytes, storage
// holds 640 and q starts at 128.
Rc<TLSPrivateKey> copyKey(const br_rsa_private_key& key) {
  auto k = makeRc<TLSPrivateKey>();
  k->kind = TLSKeyType::RSA;
  // The full size is allocated up front; growing storage later would move it and leave the
  // pointers set below dangling.
  k->storage.assign(key.plen + key.qlen + key.dplen + key.dqlen + key.iqlen, 0);
  uint8_t* at = k->storage.data();
  auto place = [&at](const unsigned char* src, size_t len) {
    std::memcpy(at, src, len);
    unsigned char* dst = at;
    at += len;
    return dst;
  };
  // This length is in bits, unlike the byte lengths of the parts.
  k->rsakey.n_bitlen = key.n_bitlen;
  k->rsakey.p = place(key.p, key.plen);
  k->rsakey.plen = key.plen;
  k->rsakey.q = place(key.q, key.qlen);
  k->rsakey.qlen = key.qlen;
  k->rsakey.dp = place(key.dp, key.dplen);
  k->rsakey.dplen = key.dplen;
  k->rsakey.dq = place(key.dq, key.dqlen);
  k->rsakey.dqlen = key.dqlen;
  k->rsakey.iq = place(key.iq, key.iqlen);
  k->rsakey.iqlen = key.iqlen;
  return k;
}

// The private number is the only part copied into storage; eckey.x points there, so storage must
// not be resized afterwards.
Rc<TLSPrivateKey> copyKey(const br_ec_private_key& key) {
  auto k = makeRc<TLSPrivateKey>();
  k->kind = TLSKeyType::EC;
  k->storage.assign(key.x, key.x + key.xlen);
  k->eckey.curve = key.curve;
  k->eckey.x = k->storage.data();
  k->eckey.xlen = key.xlen;
  return k;
}

// Decodes one DER key. The decoder context holds key material and the decoded key points into it,
// so the order is decode, copy, wipe, and only then raise or return.
Rc<TLSPrivateKey> TLSPrivateKey::init(ByteView data) {
  if (data.empty()) raiseTLSStreamProtocolError("Incorrect private key");
  br_skey_decoder_context dc;
  br_skey_decoder_init(&dc);
  br_skey_decoder_push(&dc, data.data(), data.size());
  int code = br_skey_decoder_last_error(&dc);
  Rc<TLSPrivateKey> key;
  // The context is wiped before raising, since the throw leaves the function without reaching the
  // wipe further down.
  if (code != 0) {
    explicit_bzero(&dc, sizeof dc);
    raiseTLSStreamProtocolError(code);
  }
  int type = br_skey_decoder_key_type(&dc);
  if (type == BR_KEYTYPE_RSA)
    key = copyKey(*br_skey_decoder_get_rsa(&dc));
  else if (type == BR_KEYTYPE_EC)
    key = copyKey(*br_skey_decoder_get_ec(&dc));
  // An unknown type leaves key null and still passes through this wipe; the null check after it
  // raises the error.
  explicit_bzero(&dc, sizeof dc);
  if (!key) raiseTLSStreamProtocolError("Unknown key type (" + std::to_string(type) + ")");
  return key;
}

// Uses the first element named exactly "PRIVATE KEY" and ignores the others; a text holding just
// "RSA PRIVATE KEY" ends in "Could not find private key".
Rc<TLSPrivateKey> TLSPrivateKey::init(std::string_view pem) {
  std::vector<PEMElement> elements = pemDecode(pem);
  Rc<TLSPrivateKey> key;
  std::exception_ptr failure;
  for (PEMElement& e : elements) {
    if (e.name != "PRIVATE KEY") continue;
    try {
      key = init(ByteView(e.data));
    } catch (const TLSStreamProtocolError&) {
      // The failure is kept rather than thrown at once, so that the decoded elements are wiped
      // before it leaves the function.
      failure = std::current_exception();
    }
    // Reached after success and failure alike: a bad first key is reported, and no later key is
    // tried in its place.
    break;
  }
  for (PEMElement& e : elements)
    if (!e.data.empty()) explicit_bzero(e.data.data(), e.data.size());
  if (failure) std::rethrow_exception(failure);
  if (!key) raiseTLSStreamProtocolError("Could not find private key");
  return key;
}

// Returns the key type of the issuer that signed the certificate, not the type of the
// certificate's own key, or -1 if it cannot be decoded. The two differ for an EC certificate
// signed by an RSA authority.
int getSignerAlgo(const br_x509_certificate& cert) {
  br_x509_decoder_context dc;
  br_x509_decoder_init(&dc, nullptr, nullptr);
  br_x509_decoder_push(&dc, cert.data, cert.data_len);
  if (br_x509_decoder_last_error(&dc) != 0) return -1;
  return br_x509_decoder_get_signer_key_type(&dc);
}

// Gathers the certificates into one storage block, with a record pointing at each. Text order is
// kept, which matters for a server: chain.front() is taken as its own certificate, with the
// issuers after it.
Rc<TLSCertificate> TLSCertificate::init(std::string_view pem) {
  std::vector<PEMElement> elements = pemDecode(pem);
  auto c = makeRc<TLSCertificate>();
  // DER is always shorter than its PEM text, so the records' pointers into the
  // storage never move.
  c->storage.reserve(pem.size());
  for (const PEMElement& e : elements) {
    if (e.name != "CERTIFICATE" || e.data.empty()) continue;
    RAVO_ASSERT(c->storage.size() + e.data.size() <= c->storage.capacity(),
                "certificate storage would move");
    size_t at = c->storage.size();
    c->storage.insert(c->storage.end(), e.data.begin(), e.data.end());
    br_x509_certificate record{c->storage.data() + at, e.data.size()};
    // Decoded here just as a check, so that an unreadable certificate or one signed with something
    // other than RSA or EC is refused at load time.
    int algo = getSignerAlgo(record);
    if (algo == -1) raiseTLSStreamProtocolError("Could not decode certificate");
    if (algo != BR_KEYTYPE_RSA && algo != BR_KEYTYPE_EC)
      raiseTLSStreamProtocolError("Unsupported signing key type in certificate");
    c->certs.push_back(record);
  }
  if (c->storage.empty()) raiseTLSStreamProtocolError("Could not find any certificates");
  return c;
}

// ---- the pump ----

namespace {

using ResultFuture = Future<TLSResult, Raises<>>;

// Both contexts embed an engine, and the reader's kind selects the one in use. newStream sets
// kind, so this must not be called before it has.
br_ssl_engine_context* engineOf(TLSAsyncStream& s) {
  return s.reader->kind == TLSStreamKind::Client ? &s.ccontext.eng : &s.scontext.eng;
}

// A side that has already failed or finished keeps its state, so a cancellation cannot hide an
// earlier outcome.
template <class Side>
void stopSide(Side& side) {
  if (side.state == SS::Running) side.state = SS::Stopped;
}

template <class Side>
void failSide(Side& side, std::exception_ptr e) {
  if (closed(side)) return;
  side.state = SS::Error;
  side.error = std::move(e);
}

// Encrypted output: one record to the lower writer.
ResultFuture tlsWriteRec(Rc<TLSAsyncStream> stream) {
  br_ssl_engine_context* engine = engineOf(*stream);
  TLSStreamWriter& writer = *stream->writer;
  size_t len = 0;
  unsigned char* buf = br_ssl_engine_sendrec_buf(engine, &len);
  RAVO_ASSERT(buf != nullptr && len > 0, "the engine offered an empty record");
  try {
    co_await write(writer.wsource, buf, static_cast<int64_t>(len));
    br_ssl_engine_sendrec_ack(engine, len);
    co_return TLSResult::Success;
  } catch (const CancelledError&) {
    stopSide(writer);
    co_return TLSResult::Stopped;
  } catch (const AsyncStreamError&) {
    failSide(writer, std::current_exception());
    co_return TLSResult::Error;
  }
}

// Plain-text output: as much of the front write as the engine takes.
ResultFuture tlsWriteApp(Rc<TLSAsyncStream> stream) {
  br_ssl_engine_context* engine = engineOf(*stream);
  TLSStreamWriter& writer = *stream->writer;
  Rc<WriteQueue> queue = writer.queue;
  auto next = queue->waitItem();
  co_await awaitFinished(next);
  // The cancellation shows as a state of next, because awaitFinished does not throw it.
  if (next.cancelled()) {
    stopSide(writer);
    co_return TLSResult::Stopped;
  }
  if (queue->empty()) co_return TLSResult::Success;  // its writer took it back
  size_t room = 0;
  // Asked for after the wait, since the engine may have changed state while no write was queued.
  unsigned char* buf = br_ssl_engine_sendapp_buf(engine, &room);
  if (buf == nullptr || room == 0) {
    // The engine is busy with a record of its own or is closing; the item stays
    // at the front for the next transfer, or fails when the connection ends.
    if (br_ssl_engine_current_state(engine) & BR_SSL_CLOSED) {
      if (writer.state == SS::Running) writer.state = SS::Finished;
    }
    co_return TLSResult::WriteEof;
  }
  WriteItem& item = queue->front();
  size_t n = std::min(room, static_cast<size_t>(item.size));
  std::memcpy(buf, item.data(), n);
  item.advance(static_cast<int64_t>(n));
  br_ssl_engine_sendapp_ack(engine, n);
  if (item.size == 0) {
    // The engine gathers plain text to fill a record; the flush makes it send the end of this
    // write now instead of holding it back for more.
    br_ssl_engine_flush(engine, 0);
    queue->finishFront();
  }
  co_return TLSResult::Success;
}

// Encrypted input: what the lower reader has, into the engine.
ResultFuture tlsReadRec(Rc<TLSAsyncStream> stream) {
  br_ssl_engine_context* engine = engineOf(*stream);
  TLSStreamReader& reader = *stream->reader;
  size_t len = 0;
  unsigned char* buf = br_ssl_engine_recvrec_buf(engine, &len);
  RAVO_ASSERT(buf != nullptr && len > 0, "the engine offered no room for records");
  try {
    int64_t n = co_await readOnce(reader.rsource, buf, static_cast<int64_t>(len));
    if (n == 0) {
      br_ssl_engine_close(engine);
      co_return TLSResult::ReadEof;
    }
    br_ssl_engine_recvrec_ack(engine, static_cast<size_t>(n));
    co_return TLSResult::Success;
  } catch (const CancelledError&) {
    stopSide(reader);
    co_return TLSResult::Stopped;
  } catch (const AsyncStreamError&) {
    failSide(reader, std::current_exception());
    co_return TLSResult::Error;
  }
}

// Plain-text input: decrypted bytes into the reader's buffer, waiting for the
// consumer to make room.
ResultFuture tlsReadApp(Rc<TLSAsyncStream> stream) {
  br_ssl_engine_context* engine = engineOf(*stream);
  TLSStreamReader& reader = *stream->reader;
  size_t len = 0;
  unsigned char* buf = br_ssl_engine_recvapp_buf(engine, &len);
  auto up = upload(reader.buffer, buf, static_cast<int64_t>(len));
  co_await awaitFinished(up);
  if (up.cancelled()) {
    stopSide(reader);
    co_return TLSResult::Stopped;
  }
  br_ssl_engine_recvapp_ack(engine, len);
  co_return TLSResult::Success;
}

// The values index the slots array and give the order in which tlsLoop scans it; SlotCount must
// stay last as the array's size.
enum Slot { SendRec, SendApp, RecvRec, RecvApp, SlotCount };

// The connection's error once the pump has stopped; empty for a clean end.
std::exception_ptr connectionError(TLSAsyncStream& s, SS loopState) {
  switch (loopState) {
    case SS::Stopped:
      return std::make_exception_ptr(AsyncStreamUseClosedError());
    case SS::Finished: {
      int code = br_ssl_engine_last_error(engineOf(s));
      return code != 0 ? std::make_exception_ptr(newTLSStreamProtocolError(code)) : nullptr;
    }
    default:
      // The writer's own error takes precedence and is passed on as it is; a reader's error is
      // wrapped with the original as its cause.
      if (s.writer->error) return s.writer->error;
      if (s.reader->error) return std::make_exception_ptr(newTLSStreamWriteError(s.reader->error));
      return std::make_exception_ptr(newTLSStreamProtocolError("Unexpected internal error"));
  }
}

// One pass reads the engine's state, collects a finished transfer if there is one, starts those
// the state allows in empty slots, and sleeps until one of them ends. Ending a transfer can change
// what the engine allows, so its slot is emptied and the pass begins again with a fresh state.
Future<void, Raises<>> tlsLoop(Rc<TLSAsyncStream> stream) {
  TLSAsyncStream& s = *stream;
  br_ssl_engine_context* engine = engineOf(s);
  TLSStreamReader& reader = *s.reader;
  TLSStreamWriter& writer = *s.writer;
  // An occupied slot blocks a second transfer of its kind, so two transfers never use the same
  // engine buffer at once.
  std::optional<ResultFuture> slots[SlotCount];
  SS loopState = SS::Running;

  while (loopState == SS::Running) {
    unsigned state = br_ssl_engine_current_state(engine);
    if (state & BR_SSL_CLOSED) {
      loopState = SS::Finished;
      break;
    }
    bool again = false;
    for (int i = 0; i < SlotCount && !again && loopState == SS::Running; ++i) {
      auto& slot = slots[i];
      if (slot && slot->finished()) {
        // Error and ReadEof stop the pump. Success, Stopped and WriteEof just free the slot, and
        // the state read on the next pass decides whether that transfer starts again.
        TLSResult res = slot->value();
        slot.reset();
        if (res == TLSResult::Error)
          loopState = SS::Error;
        else if (res == TLSResult::ReadEof)
          loopState = SS::Finished;
        else
          again = true;
        continue;
      }
      if (slot) continue;
      switch (i) {
        case SendRec:
          if (state & BR_SSL_SENDREC) slot = tlsWriteRec(stream);
          break;
        case SendApp:
          // The engine accepts plain text only once the handshake is complete, so the first time
          // this flag is seen also marks both sides handshaked and wakes those waiting in
          // handshake().
          if ((state & BR_SSL_SENDAPP) && writer.state == SS::Running) {
            if (!writer.handshaked) {
              reader.handshaked = writer.handshaked = true;
              auto& hs = writer.handshakeFut;
              if (hs && !hs.finished()) hs.complete();
            }
            slot = tlsWriteApp(stream);
          }
          break;
        case RecvRec:
          if (state & BR_SSL_RECVREC) slot = tlsReadRec(stream);
          break;
        case RecvApp:
          if (state & BR_SSL_RECVAPP) slot = tlsReadApp(stream);
          break;
      }
    }
    if (again || loopState != SS::Running) continue;
    std::vector<ResultFuture> waiting;
    // Futures are copied as handles, so the slots keep theirs while one() watches the same
    // transfers.
    for (auto& slot : slots)
      if (slot) waiting.push_back(*slot);
    if (waiting.empty()) {
      // Nothing can move any more: no record to send or take, no text to pass.
      loopState = SS::Finished;
      break;
    }
    auto first = one(waiting);
    co_await awaitFinished(first);
    // A cancelled wait means the pump itself is being cancelled; the clean-up below still has to
    // run, so this becomes a state rather than an exception.
    if (first.cancelled()) loopState = SS::Stopped;
  }

  std::vector<FutureBaseRef> cancels;
  for (auto& slot : slots)
    if (slot && !slot->finished()) cancels.push_back(FutureBaseRef(cancelAndWait(*slot)));
  // Transfers hold pointers into the engine and the stream, so none may still run when the pump
  // ends. noCancel keeps a second cancellation from cutting this wait short.
  co_await noCancel(allFutures(cancels));

  // Taken once the transfers have stopped, because a transfer being cancelled can still change the
  // sides' states and errors.
  std::exception_ptr error = connectionError(s, loopState);
  // A side that closed by itself keeps its state. If the pump failed because of the writer, the
  // reader has no error of its own and becomes Finished instead of Error.
  if (!closed(writer)) writer.state = loopState;
  if (!closed(reader))
    reader.state = loopState == SS::Error && !reader.error ? SS::Finished : loopState;
  // Writes still queued never reach the peer: fail them, also after a clean end.
  writer.queue->failAll(error ? error : std::make_exception_ptr(AsyncStreamWriteEOFError()));
  std::exception_ptr handshakeError = error ? error
                                            : std::make_exception_ptr(newTLSStreamProtocolError(
                                                  "Connection to the remote peer has been lost"));
  if (!writer.handshaked) {
    // Kept for calls to handshake() made after the pump has gone; they would otherwise wait on a
    // future that nobody completes.
    TLSAccess::endError(s) = handshakeError;
    auto& hs = writer.handshakeFut;
    if (hs && !hs.finished()) hs.fail(handshakeError);
  }
  reader.buffer->forget();
}

// Common body of both side loops. Each waits for the same pump, so neither ends before the whole
// connection has been settled.
template <class Side>
Future<void, Raises<>> sideLoop(Side& side) {
  // side.stream is a plain pointer; this counted reference keeps the stream, and the engine inside
  // it, alive while the loop runs.
  Rc<TLSAsyncStream> stream(side.stream);
  side.state = SS::Running;
  // The pump must not start before both sides exist.
  co_await noCancel(sleepAsync(ZeroDuration));
  // The loop that runs second finds mainLoop set and joins it; two pumps on one engine would
  // compete for its buffers.
  if (!stream->mainLoop) stream->mainLoop = tlsLoop(stream);
  Future<void, Raises<>> pump = stream->mainLoop;
  co_await pump;
}

Future<void, Raises<>> tlsReadLoop(Rc<AsyncStreamReader> r) {
  // sideLoop receives just a C++ reference, so this handle is what keeps the reader alive across
  // its waits.
  Rc<AsyncStreamReader> keep = r;
  co_await sideLoop(static_cast<TLSStreamReader&>(*keep));
}

Future<void, Raises<>> tlsWriteLoop(Rc<AsyncStreamWriter> w) {
  Rc<AsyncStreamWriter> keep = w;
  co_await sideLoop(static_cast<TLSStreamWriter&>(*keep));
}

// The stream with both sides made, not yet started.
Rc<TLSAsyncStream> newStream(TLSStreamKind kind) {
  auto s = makeRc<TLSAsyncStream>();
  s->reader = makeRc<TLSStreamReader>();
  s->writer = makeRc<TLSStreamWriter>();
  s->reader->kind = s->writer->kind = kind;
  // The sides point back without counting, because the stream already owns them and counted
  // references both ways would form a cycle that is never released.
  s->reader->stream = s->writer->stream = s.get();
  if (kind == TLSStreamKind::Client) {
    s->reader->ccontext = s->writer->ccontext = &s->ccontext;
  } else {
    s->reader->scontext = s->writer->scontext = &s->scontext;
  }
  return s;
}

// Must run after the engine's full init and before its reset. A bufferSize below
// TLSEngineBufferSize is raised to it, and the vector must not be resized later, as the engine
// keeps the pointer.
void setBufferAndVersions(TLSAsyncStream& s, int64_t bufferSize, TLSVersion minVersion,
                          TLSVersion maxVersion) {
  br_ssl_engine_context* engine = engineOf(s);
  s.sbuffer.assign(static_cast<size_t>(std::max(bufferSize, TLSEngineBufferSize)), 0);
  // The last argument, 1, splits the buffer into separate input and output parts, which the pump
  // needs because it reads and writes records at the same time.
  br_ssl_engine_set_buffer(engine, s.sbuffer.data(), s.sbuffer.size(), 1);
  br_ssl_engine_set_versions(engine, static_cast<unsigned>(minVersion),
                             static_cast<unsigned>(maxVersion));
}

// Comes last in both set-ups: the loops it starts use the engine, which must be configured and
// reset by then.
void start(const Rc<TLSAsyncStream>& s, Rc<AsyncStreamReader> rsource,
           Rc<AsyncStreamWriter> wsource, int64_t bufferSize) {
  init(Rc<AsyncStreamWriter>(s->writer), std::move(wsource), &tlsWriteLoop, bufferSize);
  init(Rc<AsyncStreamReader>(s->reader), std::move(rsource), &tlsReadLoop, bufferSize);
}

}  // namespace

// ---- set-up ----

Rc<TLSAsyncStream> newTLSClientAsyncStream(Rc<AsyncStreamReader> rsource,
                                           Rc<AsyncStreamWriter> wsource, std::string serverName,
                                           int64_t bufferSize, TLSVersion minVersion,
                                           TLSVersion maxVersion, EnumSet<TLSFlags> flags,
                                           std::span<const br_x509_trust_anchor> trustAnchors) {
  Rc<TLSAsyncStream> s = newStream(TLSStreamKind::Client);
  if (flags.contains(TLSFlags::NoVerifyHost)) {
    // The validator is set up with no anchors at all, so a chain that is otherwise valid ends as
    // not trusted, the one result the wrapper turns into success. The wrapper must be installed
    // after the init, which installs the plain validator.
    br_ssl_client_init_full(&s->ccontext, &s->x509, nullptr, 0);
    x509_noanchor_init(&s->xwc, &s->x509.vtable);
    br_ssl_engine_set_x509(&s->ccontext.eng, &s->xwc.vtable);
  } else {
    // BearSSL links to the anchors without copying them, so the caller's array has to outlive the
    // stream.
    br_ssl_client_init_full(&s->ccontext, &s->x509, trustAnchors.data(), trustAnchors.size());
  }
  setBufferAndVersions(*s, bufferSize, minVersion, maxVersion);
  if (flags.contains(TLSFlags::NoVerifyServerName)) {
    // A null name means that no server name is sent and none is compared with the certificate.
    if (br_ssl_client_reset(&s->ccontext, nullptr, 0) == 0)
      throw TLSStreamInitError("Could not initialize TLS layer");
  } else {
    if (serverName.empty()) throw TLSStreamInitError("serverName must not be empty string");
    if (br_ssl_client_reset(&s->ccontext, serverName.c_str(), 0) == 0)
      throw TLSStreamInitError("Could not initialize TLS layer");
  }
  start(s, std::move(rsource), std::move(wsource), bufferSize);
  return s;
}

// Checks the key and chain, configures the server context for the key's kind, applies the options
// and starts the stream. The context points into the key and certificate objects, so the stream
// takes a share in both.
Rc<TLSAsyncStream> newTLSServerAsyncStream(Rc<AsyncStreamReader> rsource,
                                           Rc<AsyncStreamWriter> wsource,
                                           Rc<TLSPrivateKey> privateKey,
                                           Rc<TLSCertificate> certificate, int64_t bufferSize,
                                           TLSVersion minVersion, TLSVersion maxVersion,
                                           EnumSet<TLSFlags> flags) {
  if (!privateKey) raiseTLSStreamProtocolError("Incorrect private key");
  if (!certificate || certificate->certs.empty())
    raiseTLSStreamProtocolError("Incorrect certificate");
  Rc<TLSAsyncStream> s = newStream(TLSStreamKind::Server);
  const auto& chain = certificate->certs;
  if (privateKey->kind == TLSKeyType::EC) {
    // BearSSL needs to know the signer's key type for an EC certificate, to tell which cipher
    // suites it fits; the RSA set-up has no such argument.
    int signer = getSignerAlgo(chain.front());
    if (signer == -1) raiseTLSStreamProtocolError("Could not decode certificate");
    br_ssl_server_init_full_ec(&s->scontext, chain.data(), chain.size(),
                               static_cast<unsigned>(signer), &privateKey->eckey);
  } else {
    br_ssl_server_init_full_rsa(&s->scontext, chain.data(), chain.size(), &privateKey->rsakey);
  }
  setBufferAndVersions(*s, bufferSize, minVersion, maxVersion);
  const std::pair<TLSFlags, uint32_t> options[] = {
      {TLSFlags::EnforceServerPref, BR_OPT_ENFORCE_SERVER_PREFERENCES},
      {TLSFlags::NoRenegotiation, BR_OPT_NO_RENEGOTIATION},
      {TLSFlags::TolerateNoClientAuth, BR_OPT_TOLERATE_NO_CLIENT_AUTH},
      {TLSFlags::FailOnAlpnMismatch, BR_OPT_FAIL_ON_ALPN_MISMATCH}};
  // Options must be in place before the reset below, which prepares the engine for the handshake.
  // Flags missing from this table have no effect on a server.
  for (auto [flag, option] : options)
    if (flags.contains(flag)) br_ssl_engine_add_flags(&s->scontext.eng, option);
  if (br_ssl_server_reset(&s->scontext) == 0)
    throw TLSStreamInitError("Could not initialize TLS layer");
  // Without these references the caller could drop the key or chain while the engine still points
  // into them.
  TLSAccess::key(*s) = std::move(privateKey);
  TLSAccess::certificate(*s) = std::move(certificate);
  start(s, std::move(rsource), std::move(wsource), bufferSize);
  return s;
}

// Resolves when the pump first sees that plain text may be sent, and raises the connection's error
// if the pump ends before that. Calls made after either outcome return or raise at once, without
// waiting.
Future<void, StreamErrors> handshake(Rc<TLSAsyncStream> stream) {
  TLSStreamWriter& writer = *stream->writer;
  if (writer.handshaked) co_return;
  if (std::exception_ptr ended = TLSAccess::endError(*stream)) std::rethrow_exception(ended);
  // Created on first demand and then shared, so several callers wait on one future. The pump
  // tolerates its absence by testing the handle before completing or failing it.
  if (!writer.handshakeFut) {
    writer.handshakeFut = Future<void, StreamErrors>::init("tls.handshake");
    stream->reader->handshakeFut = writer.handshakeFut;
  }
  Future<void, StreamErrors> outcome = writer.handshakeFut;
  // join only waits for the end and does not pass on the outcome's error, which is why the failure
  // is rethrown explicitly below.
  co_await join(FutureBaseRef(outcome));
  if (outcome.failed()) std::rethrow_exception(outcome.error());
}

}  // namespace ravo
