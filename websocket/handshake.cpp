/*
 * Turns an HTTP connection into a WebSocket session from either end. The server path settles
 * version, key, subprotocol, hooks and extensions before it writes anything but a version refusal,
 * and creates the session only once the 101 answer has gone out. The three client entry points
 * differ in how they name the peer; the URI form rewrites its options and goes through the text
 * form, and they all end in one shared handshake that sends the request and checks the reply. Both
 * ends derive the accept value with the same function, and each hands the session the connection's
 * stream together with the extensions agreed on.
 */
#include "websocket/handshake.h"

#include <algorithm>

#include "foundation/base64.h"
#include "foundation/blanks.h"
#include "foundation/quillspire/log.h"
#include "websocket/wsutils.h"

namespace ravo {

RAVO_LOG_TOPICS("websock ws-server");

namespace {

// The separator goes in front of every element but the first, so an empty list gives an empty
// string, which the extension offer below takes as a sign to leave its header out.
std::string joined(const std::vector<std::string>& values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? std::string(sep) : "") + values[i];
  return out;
}

// Whether a comma-separated header value holds `token` (compared without case).
bool holdsToken(const std::string& value, std::string_view token) {
  // Only the value is lowered, so `token` must be passed in lower case. For "keep-alive, Upgrade"
  // the first piece is [0, 10); `start` becomes 11, and " Upgrade" is stripped and lowered to
  // "upgrade". The last piece sets `end` to the size, so `start` passes it and the loop ends.
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    if (toLowerAscii(stripBlanks(std::string_view(value).substr(start, end - start))) == token)
      return true;
    start = end + 1;
  }
  return false;
}

// Which entry point opened the connection; it only selects the log topics used when the request
// fails.
enum class ClientForm { Address, Text };

Future<WSSessionRef> clientHandshake(WsHttpClientRef client, std::string hostName,
                                     WsClientOptions options, ClientForm form);

}  // namespace

// The key is hashed as the text that was sent, without decoding it first. A 20-byte SHA-1 digest
// becomes 28 Base64 characters.
std::string acceptValue(std::string_view key) {
  auto d = digest(std::string(key) + HandshakeGuid);
  return base64::encode(ByteView(d), base64::Standard);
}

Future<WSSessionRef> handleRequest(Rc<WSServer> ws, Rc<WsHttpRequest> request, uint64_t version,
                                   std::vector<Hook> hooks) {
  const HttpTable& headers = request->headers;
  if (!headers.contains("Sec-WebSocket-Version")) throw WSHandshakeError("Missing version header");
  auto requested = decode(headers.getString("Sec-WebSocket-Version"));
  if (requested.isErr()) throw toException(requested.error());
  // A version that does not parse is thrown without any reply, while one that parses but differs
  // is answered with 426 before the throw, so the peer learns why it was turned down.
  if (requested.value() != version) {
    co_await sendError(request->stream->writer, HttpCode::Http426, HttpVersion::HttpVersion11);
    RAVO_TRACE("Websocket version not supported", (version, requested.value()));
    throw WSVersionError("Websocket version not supported, Version: " + std::to_string(version));
  }
  // Blanks around the key must go before hashing: a single extra space would yield another accept
  // value, and the client would refuse the answer.
  const std::string key(stripBlanks(headers.getString("Sec-WebSocket-Key")));

  // The outer loop follows the client's list, so the client's order decides: with {"a", "b"}
  // wanted and {"b", "a"} supported, "a" is chosen.
  std::vector<std::string> wanted = headers.getList("Sec-WebSocket-Protocol", {""});
  std::string proto;
  for (const auto& name : wanted) {
    if (std::find(ws->protocols.begin(), ws->protocols.end(), name) != ws->protocols.end()) {
      proto = name;
      break;
    }
  }

  // Hooks run in list order and the first failure ends the handshake, with no response written.
  for (const auto& hook : hooks) {
    if (!hook.verify) continue;
    auto verdict = co_await hook.verify(headers);
    if (verdict.isErr()) throw WSHookError("Header verification failed: " + verdict.error());
  }

  HttpTable response = HttpTable::init(
      {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", acceptValue(key)}});
  if (!proto.empty()) {
    response.add("Sec-WebSocket-Protocol", proto);
  } else {
    RAVO_TRACE("Didn't match any protocol", (supported, joined(ws->protocols, ",")),
               (requested, joined(wanted, ",")));
  }
  // One `selectExt` call yields both the answer header and the list that later moves into the
  // session, so what the peer is told and what the session runs come from the same choice.
  std::vector<ExtRef> extensions;
  const std::string answer =
      selectExt(true, extensions, ws->factories, headers.getList("Sec-WebSocket-Extensions"));
  if (!answer.empty()) response.add("Sec-WebSocket-Extensions", answer);
  // These hooks run last so that they see, and may change, the complete set of response fields.
  for (const auto& hook : hooks) {
    if (!hook.append) continue;
    auto r = hook.append(response);
    if (r.isErr()) throw WSHookError("Header plugin execution failed: " + r.error());
  }

  std::exception_ptr failed;
  try {
    // Cancellation is caught ahead of the general handler so that it leaves as itself; any other
    // catchable failure of the send becomes a `WSHandshakeError`.
    co_await sendResponse(request, HttpCode::Http101, response);
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    failed = std::make_exception_ptr(
        WSHandshakeError("Failed to sent handshake response. Error: " + e.msg()));
  }
  if (failed) std::rethrow_exception(failed);

  // `false` makes this a session that sends unmasked frames and, by the decoder's rule, accepts
  // only masked ones.
  auto session = newWSSession(request->stream, false, ws->frameSize, ws->rng, std::move(extensions));
  session->proto = proto;
  session->onPing = ws->onPing;
  session->onPong = ws->onPong;
  session->onClose = ws->onClose;
  co_return session;
}

namespace {

Future<WSSessionRef> clientHandshake(WsHttpClientRef client, std::string hostName,
                                     WsClientOptions options, ClientForm form) {
  // Sixteen fresh random bytes give a 24-character key. The local copy is kept because the reply
  // is checked against it, so an `append` hook that replaced the key header would make the accept
  // check fail.
  uint8_t nonce[16];
  options.rng->generate(nonce, sizeof nonce);
  const std::string key = base64::encode(ByteView(nonce, sizeof nonce), base64::Standard);

  HttpTable headers = HttpTable::init({{"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Cache-Control", "no-cache"},
                                       {"Sec-WebSocket-Version", std::to_string(options.version)},
                                       {"Sec-WebSocket-Key", key},
                                       {"Host", hostName}});
  if (!options.protocols.empty())
    headers.add("Sec-WebSocket-Protocol", joined(options.protocols, ", "));
  std::vector<std::string> offers;
  for (const auto& f : options.factories) offers.push_back(f.clientOffer);
  const std::string offer = joined(offers, ", ");
  if (!offer.empty()) headers.add("Sec-WebSocket-Extensions", offer);

  // C++ allows no `co_await` inside a catch handler, so the failure is stored here and the
  // connection is closed after the try block.
  std::exception_ptr failed;
  WSSessionRef session;
  try {
    for (const auto& hook : options.hooks) {
      if (!hook.append) continue;
      auto r = hook.append(headers);
      if (r.isErr()) throw WSHookError("Header plugin execution failed: " + r.error());
    }
    Rc<WsHttpResponse> response;
    try {
      // The inner handler only logs and rethrows; the outer one then stores the error, so the
      // connection is closed for this failure as for the others.
      response = co_await request(client, options.path, HttpMethod::MethodGet, headers);
    } catch (const CatchableError& e) {
      if (form == ClientForm::Address) {
        RAVO_LOG_TOPICS("libp2p wstransport");
        RAVO_TRACE("Websocket failed during handshake", (exc, e.msg()));
      } else {
        RAVO_LOG_TOPICS("JSONRPC-WS-CLIENT");
        RAVO_TRACE("Websocket failed during handshake", (exc, e.msg()));
      }
      throw;
    }
    const std::string prefix = "Server did not reply with a websocket upgrade: ";
    // The status is checked first because a refusal such as 403 need not carry upgrade fields, and
    // its code and reason say more than a missing header would.
    if (response->code != 101)
      throw WSFailedUpgradeError(prefix + "Header code: " + std::to_string(response->code) +
                                 " Header reason: " + response->reason +
                                 " Address: " + toString(client->address));
    const HttpTable& got = response->headers;
    // Compared exactly, since Base64 is case-sensitive, unlike the two header values checked next.
    if (got.getString("Sec-WebSocket-Accept") != acceptValue(key))
      throw WSFailedUpgradeError(prefix + "wrong Sec-WebSocket-Accept value");
    if (toLowerAscii(got.getString("Upgrade")) != "websocket")
      throw WSFailedUpgradeError(prefix + "no Upgrade: websocket");
    // "Connection" is a list, so "keep-alive, Upgrade" passes, whereas "Upgrade" above must be
    // "websocket" as a whole.
    if (!holdsToken(got.getString("Connection"), "upgrade"))
      throw WSFailedUpgradeError(prefix + "no upgrade token in Connection");
    const std::string proto = got.getString("Sec-WebSocket-Protocol");
    if (!proto.empty() && !options.protocols.empty() &&
        std::find(options.protocols.begin(), options.protocols.end(), proto) ==
            options.protocols.end())
      throw WSFailedUpgradeError("Invalid protocol returned " + proto + "!");
    for (const auto& hook : options.hooks) {
      if (!hook.verify) continue;
      auto verdict = co_await hook.verify(got);
      if (verdict.isErr()) throw WSHookError("Header verification failed: " + verdict.error());
    }
    std::vector<ExtRef> extensions;
    (void)selectExt(false, extensions, options.factories, got.getList("Sec-WebSocket-Extensions"));
    // `true` makes this the masking side; the random source passed along must therefore stay alive
    // as long as the session.
    session = newWSSession(client->stream, true, options.frameSize, options.rng,
                           std::move(extensions));
    session->onPing = options.onPing;
    session->onPong = options.onPong;
    session->onClose = options.onClose;
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  if (failed) {
    // `noCancel` lets the close run to its end even if the task is cancelled meanwhile; the stored
    // error is rethrown only afterwards.
    co_await noCancel(close(client));
    std::rethrow_exception(failed);
  }
  co_return session;
}

WsConnectOptions httpOptions(const WsClientOptions& o, const std::string& hostName) {
  WsConnectOptions h;
  h.secure = o.secure;
  h.tlsFlags = o.flags;
  h.hostName = hostName;
  h.connectTimeout = o.connectTimeout;
  return h;
}

}  // namespace

Future<WSSessionRef> connect(TransportAddress host, WsClientOptions options) {
  // Checked before connecting, so a missing random source never leaves an open connection behind.
  if (!options.rng) raiseAssert("A WebSocket client needs a random source");
  const std::string hostName = options.hostName.empty() ? toString(host) : options.hostName;
  // The type of the second argument selects the HTTP client's `connect` rather than this function.
  // `hostName` is a separate copy because `options` is moved away on the next line.
  auto client = co_await connect(host, httpOptions(options, hostName));
  co_return co_await clientHandshake(client, hostName, std::move(options), ClientForm::Address);
}

Future<WSSessionRef> connect(std::string host, WsClientOptions options) {
  if (!options.rng) raiseAssert("A WebSocket client needs a random source");
  const std::string hostName = options.hostName.empty() ? host : options.hostName;
  auto client = co_await connect(host, httpOptions(options, hostName));
  co_return co_await clientHandshake(client, hostName, std::move(options), ClientForm::Text);
}

// Not a coroutine: a wrong scheme throws straight from the call, not through the future. The URI
// overrides any path, host name and secure flag already in `options`.
Future<WSSessionRef> connect(const Uri& uri, WsClientOptions options) {
  if (uri.scheme != "ws" && uri.scheme != "wss")
    throw WSWrongUriSchemeError("uri scheme has to be 'ws' or 'wss'");
  // An explicit port wins; otherwise "wss" gives 443 and "ws" gives 80.
  const std::string port = !uri.port.empty() ? uri.port : uri.scheme == "wss" ? "443" : "80";
  options.path = uri.path;
  options.hostName = uri.hostname;
  options.secure = uri.scheme == "wss";
  return connect(uri.hostname + ":" + port, std::move(options));
}

}  // namespace ravo
