/*
 * Makes HTTP/1.x requests for a client session: it turns URLs into resolved addresses, opens or
 * reuses plain and TLS connections, writes the request, parses the response head and hands out the
 * body. A call to `send` takes a Ready request through `acquireConnection`, `prepareRequest` and
 * `getResponse`, after which request and response share one connection. That connection's state
 * and flags tie the steps together: when the second of its two holders lets go,
 * `releaseConnection` reads them to decide between pooling and closing. A body reader has to be
 * closed before `finish`, and a connection whose body was started but not finished is not pooled.
 * Requests, responses and the session each end with their own `closeWait`.
 */
#include "dravent/apps/http/httpclient.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "dravent/streams/boundstream.h"
#include "dravent/streams/chunkstream.h"
#include "httputils/response_parser.h"

namespace ravo {

namespace {

using CS = HttpClientConnectionState;
using CF = HttpClientConnectionFlag;

// Standard Base64 with "=" padding.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter: a plain char may be signed, and a byte above 127 would then
    // spread sign bits over its neighbours in the 24-bit group.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes may remain. For "Ma" the group is 0x4D6100, whose first three sextets are 19,
  // 22 and 4, giving "TWE" and one "="; a single leftover byte gives two letters and "==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Closing counts as closed here, so a connection whose shutdown is still being waited for is
// neither closed again nor marked as failed.
bool isClosing(const HttpClientConnection& conn) {
  return conn.state == CS::Closed || conn.state == CS::Closing;
}

// Pooled and free for a request: ready, kept alive and held by nobody.
bool isIdle(const HttpClientConnection& conn) {
  // The state alone is not enough: KeepAlive is set only once a response has allowed reuse, and a
  // connection just picked by `acquireConnection` is kept out by its Acquired state before `send`
  // adds the Request flag.
  return conn.state == CS::Ready && conn.flags.contains(CF::KeepAlive) &&
         !conn.flags.contains(CF::Request) && !conn.flags.contains(CF::Response);
}

}  // namespace

// ---- URLs ----

Uri parseUri(std::string_view text) {
  // Splits from the left, cutting each piece off `rest` before the next is searched for. Nothing
  // is validated or percent-decoded here, and pieces that are absent stay empty; `getAddress`
  // decides what is acceptable.
  Uri u;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  // A colon ends a scheme only when a letter starts the text and scheme characters fill it up to
  // there. So "/a:b" has no scheme, while "example.com:80/x" reads as the scheme "example.com"
  // with the path "80/x", which `getAddress` then refuses.
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(colon), schemeChar)) {
    u.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    // The last "@" separates the user part from the host, and the first ":" inside that part
    // separates name from password: "a@b:c:d@host" gives the name "a@b" and the password "c:d".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t sep = userinfo.find(':');
      u.username = userinfo.substr(0, sep);
      if (sep != std::string_view::npos) u.password = userinfo.substr(sep + 1);
      authority.remove_prefix(at + 1);
    }
    size_t portSep = std::string_view::npos;
    // The colons inside a bracketed IPv6 literal must not be taken for the port separator. In
    // "[::1]:8080" the bracket closes at index 4, so the hostname is the three characters "::1",
    // and the separator is looked for only at index 5.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      u.hostname = authority.substr(1, close == std::string_view::npos ? close : close - 1);
      if (close != std::string_view::npos && close + 1 < authority.size() &&
          authority[close + 1] == ':')
        portSep = close + 1;
    } else {
      portSep = authority.rfind(':');
      u.hostname = authority.substr(0, portSep);
    }
    if (portSep != std::string_view::npos) u.port = authority.substr(portSep + 1);
  }
  // The fragment is cut before the query is searched for, so a "?" after the "#" stays in the
  // anchor: "/p#a?b" has the anchor "a?b" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.anchor = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  u.path = rest;
  return u;
}

std::string toString(const Uri& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // Any one non-empty part of the authority is enough to write the "//" and the parts that are
  // there. Separators are written only with a non-empty part, so a bare trailing "?" or "#" does
  // not come back.
  if (!u.hostname.empty() || !u.username.empty() || !u.password.empty() || !u.port.empty()) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    // `parseUri` strips the brackets from an IPv6 literal, so they are put back here; without them
    // the address's own colons would run into the port.
    out += u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]" : u.hostname;
    if (!u.port.empty()) out += ":" + u.port;
  }
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.anchor.empty()) out += "#" + u.anchor;
  return out;
}

HttpResult<HttpAddress> getAddress(const HttpSession& session, std::string_view url) {
  return getAddress(session, parseUri(url));
}

// Checks the URL and resolves its host in a plain call, not a coroutine, so the caller waits for
// the lookup. Each failure comes back as an error text and none as an exception from the
// resolver's own TransportAddressError.
HttpResult<HttpAddress> getAddress(const HttpSession& session, const Uri& url) {
  HttpAddress a;
  std::string scheme = toLowerAscii(url.scheme);
  // A URL without a scheme is taken as plain HTTP. The scheme was lowered first, so "HTTPS" is
  // recognised too.
  if (scheme.empty() || scheme == "http")
    a.scheme = HttpClientScheme::NonSecure;
  else if (scheme == "https")
    a.scheme = HttpClientScheme::Secure;
  else
    return err(std::string("URL scheme not supported"));

  if (!url.port.empty()) {
    uint32_t port = 0;
    for (char c : url.port) {
      // The range is tested after each digit, so the number cannot overflow on a long port: it is
      // at most 65535 before a digit is added, hence at most 655359 after. "65536" fails on its
      // last digit.
      if (c < '0' || c > '9' || (port = port * 10 + static_cast<uint32_t>(c - '0')) > 65535)
        return err(std::string("Invalid URL port number"));
    }
    a.port = static_cast<uint16_t>(port);
  } else {
    a.port = a.scheme == HttpClientScheme::Secure ? 443 : 80;
  }
  if (url.hostname.empty()) return err(std::string("URL hostname is missing"));
  // The key under which the session files its connections, for example "example.com:443". The port
  // is the effective one, so a URL that spells out the default port shares the key with one that
  // leaves it out.
  a.id = url.hostname + ":" + std::to_string(a.port);

  bool no4 = session.flags.contains(HttpClientFlag::NoInet4Resolution);
  bool no6 = session.flags.contains(HttpClientFlag::NoInet6Resolution);
  try {
    // With both address families switched off for resolution, the hostname goes to `initTAddress`
    // instead of the resolver.
    if (no4 && no6)
      a.addresses.push_back(initTAddress(url.hostname, a.port));
    else if (no6)
      a.addresses = resolveTAddress(url.hostname, a.port, AddressFamily::IPv4);
    else if (no4)
      a.addresses = resolveTAddress(url.hostname, a.port, AddressFamily::IPv6);
    else
      a.addresses = resolveTAddress(url.hostname, a.port);
  } catch (const TransportAddressError&) {
    // A failed lookup is turned into an empty list, so that it and a lookup that finds nothing end
    // in the same error below.
    a.addresses.clear();
  }
  if (a.addresses.empty()) return err(std::string("Could not resolve address of remote server"));

  a.hostname = url.hostname;
  a.path = url.path;
  a.query = url.query;
  a.anchor = url.anchor;
  a.username = url.username;
  a.password = url.password;
  return ok(std::move(a));
}

// ---- the session and its connections ----

Rc<HttpSession> HttpSession::create(HttpClientFlags flags, int64_t maxRedirections,
                                    Duration connectTimeout, Duration headersTimeout,
                                    int64_t connectionBufferSize, int64_t maxConnections,
                                    Duration idleTimeout, Duration idlePeriod,
                                    EnumSet<SocketFlags> socketFlags, DualStackType dualstack) {
  RAVO_ASSERT(maxRedirections >= 0,
              "`maxRedirections >= 0` maxRedirections should not be negative");
  auto s = makeRc<HttpSession>();
  s->connections.reserve(32);
  s->flags = flags;
  s->maxRedirections = maxRedirections;
  s->connectTimeout = connectTimeout;
  s->headersTimeout = headersTimeout;
  s->connectionBufferSize = connectionBufferSize;
  s->maxConnections = maxConnections;
  s->idleTimeout = idleTimeout;
  s->idlePeriod = idlePeriod;
  s->socketFlags = socketFlags;
  s->dualstack = dualstack;
  // Started last, when the timeouts it reads are set. The watcher's coroutine holds its own
  // reference to the session, so the session stays alive until the watcher ends, which `closeWait`
  // on the session brings about by cancelling it.
  if (flags.contains(HttpClientFlag::Http11Pipeline)) s->watcherFut = sessionWatcher(s);
  return s;
}

// The session must have Http11Pipeline and must not ask for a new connection each time, and the
// request must not want a dedicated one. This only governs looking for a pooled connection; a new
// one is filed in the session either way.
bool connectionPoolEnabled(const HttpSession& session, HttpClientRequestFlags requestFlags) {
  return !session.flags.contains(HttpClientFlag::NewConnectionAlways) &&
         !requestFlags.contains(HttpClientRequestFlag::DedicatedConnection) &&
         session.flags.contains(HttpClientFlag::Http11Pipeline);
}

uint64_t getUniqueConnectionId(HttpSession& session) {
  return ++session.counter;
}

EnumSet<TLSFlags> getTLSFlags(HttpClientFlags flags) {
  EnumSet<TLSFlags> out;
  if (flags.contains(HttpClientFlag::NoVerifyHost)) out.incl(TLSFlags::NoVerifyHost);
  if (flags.contains(HttpClientFlag::NoVerifyServerName)) out.incl(TLSFlags::NoVerifyServerName);
  return out;
}

// Builds the streams over a transport that is already connected. On an error the transport is
// still the caller's to close, and neither the id nor the tracker counter has been touched.
HttpResult<Rc<HttpClientConnection>> HttpClientConnection::create(HttpSession& session,
                                                                  const HttpAddress& address,
                                                                  Rc<StreamTransport> transp) {
  auto c = makeRc<HttpClientConnection>();
  c->kind = address.scheme;
  c->remoteHostname = address.id;
  c->state = CS::Connecting;
  if (address.scheme == HttpClientScheme::NonSecure) {
    c->reader = newAsyncStreamReader(transp);
    c->writer = newAsyncStreamWriter(transp);
  } else {
    // For TLS the streams over the transport are kept apart as `treader` and `twriter`, and
    // `reader` and `writer` become the decrypted ends. The request code can then use the same two
    // fields for both schemes, while `closeWait` closes all four.
    c->treader = newAsyncStreamReader(transp);
    c->twriter = newAsyncStreamWriter(transp);
    try {
      c->tls = newTLSClientAsyncStream(c->treader, c->twriter, address.hostname,
                                       session.connectionBufferSize, TLSVersion::TLS12,
                                       TLSVersion::TLS12, getTLSFlags(session.flags));
    } catch (const TLSStreamInitError& e) {
      // Nothing else will ever close these two.
      close(c->treader);
      close(c->twriter);
      return err(e.msg());
    }
    c->reader = c->tls->reader;
    c->writer = c->tls->writer;
  }
  c->transp = std::move(transp);
  c->id = getUniqueConnectionId(session);
  // Counted only once nothing can fail any more; `closeWait` on the connection takes the count
  // back.
  trackCounter(HttpClientConnectionTrackerName);
  return ok(std::move(c));
}

// Tries the addresses in order until one gives a usable connection. An address that cannot be
// dialled or fails its TLS handshake leads to the next one, but failing to set up the streams ends
// the whole attempt. The connection returned is Ready and not yet filed in the session.
Future<HttpClientConnectionRef, HttpConnectErrors> connect(HttpSessionRef session,
                                                           HttpAddress address) {
  std::string lastError;
  for (const TransportAddress& ta : address.addresses) {
    auto dialing = connect(ta, static_cast<int>(session->connectionBufferSize), nullptr,
                           TransportAddress{}, session->socketFlags, session->dualstack);
    Rc<StreamTransport> transp;
    try {
      transp = co_await dialing;
    } catch (const TransportError&) {
      // Dialling errors are dropped, so a final message with a reason carries the last handshake
      // error, and one without a reason means no handshake was reached.
      continue;
    }
    auto made = HttpClientConnection::create(*session, address, transp);
    if (made.isErr()) {
      co_await closeWait(transp);
      throw HttpConnectionError("Could not connect to remote host, reason: " + made.error());
    }
    HttpClientConnectionRef conn = made.value();
    if (conn->kind == HttpClientScheme::NonSecure) {
      conn->state = CS::Ready;
      co_return conn;
    }
    auto shaking = handshake(conn->tls);
    // Waiting without throwing leaves room to close the connection, sockets included, before a
    // cancellation or a handshake error is acted on.
    co_await awaitFinished(shaking);
    if (shaking.completed()) {
      conn->state = CS::Ready;
      co_return conn;
    }
    co_await closeWait(conn);
    if (shaking.cancelled()) throw CancelledError();
    conn->state = CS::Error;
    lastError = errorMsg(shaking.error());
  }
  if (lastError.empty()) throw HttpConnectionError("Could not connect to remote host");
  throw HttpConnectionError("Could not connect to remote host, reason: " + lastError);
}

Future<HttpClientConnectionRef, HttpConnectErrors> acquireConnection(
    HttpSessionRef session, HttpAddress address, HttpClientRequestFlags requestFlags) {
  // Taken before the pool search and the dialling, so it serves both as the reference for idle
  // times and as the start of the connect duration.
  Moment start = now();
  if (connectionPoolEnabled(*session, requestFlags)) {
    auto it = session->connections.find(address.id);
    if (it != session->connections.end()) {
      for (const HttpClientConnectionRef& conn : it->second) {
        // The watcher uses the opposite test, so the two never disagree: with an idle timeout of
        // 60 seconds a connection unused for 59 is taken here, and one unused for 60 is left for
        // the watcher to close.
        if (isIdle(*conn) && start - conn->timestamp < session->idleTimeout) {
          // There is no suspension between the idle test and this line, so two requests on the
          // same loop cannot pick the same connection.
          conn->state = CS::Acquired;
          co_return conn;
        }
      }
    }
  }
  // One timeout covers the whole of `connect`, that is all addresses and handshakes together, not
  // each attempt.
  auto connecting = wait(connect(session, address), session->connectTimeout);
  HttpClientConnectionRef conn;
  try {
    conn = co_await connecting;
  } catch (const AsyncTimeoutError&) {
    throw HttpConnectionError("Connection timed out");
  }
  conn->state = CS::Acquired;
  // Filed even when pooling is off, since the session's `closeWait` finds its connections through
  // these lists. The Acquired state set just before keeps other requests from taking it.
  session->connections[address.id].push_back(conn);
  ++session->connectionsCount;
  conn->timestamp = start;
  conn->duration = now() - conn->timestamp;
  conn->timestamp = now();
  co_return conn;
}

Future<void, Raises<>> releaseConnection(HttpSessionRef session, HttpClientConnectionRef conn) {
  // A connection is reusable only when the response has been read to its end: either `finish`
  // marked the body received, or the head announced a zero length and no body reader was made. Any
  // other state, an error included, leads to removal.
  bool keep = session->flags.contains(HttpClientFlag::Http11Pipeline) &&
              conn->flags.contains(CF::KeepAlive) &&
              (conn->state == CS::ResponseBodyReceived ||
               (conn->state == CS::ResponseHeadersReceived && conn->flags.contains(CF::NoBody)));
  if (keep) {
    // The KeepAlive flag stays on purpose-wise for the pool, because `isIdle` requires it; only
    // the marks that belong to the past request and response are cleared.
    conn->flags.excl(CF::Request);
    conn->flags.excl(CF::Response);
    conn->flags.excl(CF::NoBody);
    conn->state = CS::Ready;
    co_return;
  }
  co_await removeConnection(session, conn);
}

Future<void, Raises<>> removeConnection(HttpSessionRef session, HttpClientConnectionRef conn) {
  // The connection leaves the list before the wait below, so no request can find it while it
  // closes. The session may already have closed it, in which case `closeWait` returns at once and
  // only the bookkeeping is done.
  auto it = session->connections.find(conn->remoteHostname);
  if (it != session->connections.end()) {
    std::erase(it->second, conn);
    if (it->second.empty()) session->connections.erase(it);
  }
  --session->connectionsCount;
  co_await closeWait(conn);
}

// Wakes every `idlePeriod` and closes pooled connections that have been idle for `idleTimeout` or
// longer, so one can outlive its timeout by up to a period. It runs until its sleep or its wait
// for closings is cancelled.
Future<void, Raises<>> sessionWatcher(HttpSessionRef session) {
  for (;;) {
    auto pause = sleepAsync(session->idlePeriod);
    co_await awaitFinished(pause);
    if (!pause.completed()) co_return;
    Moment at = now();
    std::vector<FutureBaseRef> closing;
    for (auto& [id, list] : session->connections) {
      // Empty references have to go first, because the partition below dereferences each entry.
      std::erase(list, nullptr);
      // Moves the stale connections to the back and keeps the others in order. They are erased
      // before the wait, so a request arriving meanwhile cannot acquire one that is being closed.
      auto stale = std::stable_partition(list.begin(), list.end(), [&](const auto& conn) {
        return !(isIdle(*conn) && at - conn->timestamp >= session->idleTimeout);
      });
      for (auto c = stale; c != list.end(); ++c) closing.push_back(closeWait(*c));
      list.erase(stale, list.end());
    }
    if (closing.empty()) continue;
    // `closeWait` on a connection does not touch the session's count, unlike `removeConnection`,
    // so the count is corrected here, once for each connection.
    session->connectionsCount -= static_cast<int64_t>(closing.size());
    auto all = allFutures(closing);
    co_await awaitFinished(all);
    if (all.cancelled()) {
      // Stopping: the sockets still get closed before the watcher ends.
      co_await noCancel(allFutures(closing));
      co_return;
    }
  }
}

Future<void, Raises<>> closeWait(HttpClientConnectionRef conn) {
  if (isClosing(*conn)) co_return;
  // Set before the first suspension, so a second call made while this one waits returns at once.
  // Such a caller gets no guarantee that the sockets are closed yet.
  conn->state = CS::Closing;
  std::vector<FutureBaseRef> closing;
  if (conn->reader && !closed(*conn->reader)) closing.push_back(closeWait(conn->reader));
  if (conn->writer && !closed(*conn->writer)) closing.push_back(closeWait(conn->writer));
  if (conn->treader && !closed(*conn->treader)) closing.push_back(closeWait(conn->treader));
  if (conn->twriter && !closed(*conn->twriter)) closing.push_back(closeWait(conn->twriter));
  if (conn->transp) closing.push_back(closeWait(conn->transp));
  // Shielded from cancellation so that the state reaches Closed and the tracker count is given
  // back once closing has begun.
  co_await noCancel(allFutures(closing));
  conn->state = CS::Closed;
  untrackCounter(HttpClientConnectionTrackerName);
}

Future<void, Raises<>> closeWait(HttpSessionRef session) {
  // The watcher is stopped first because it edits the same lists. Connections still held by a
  // request or response are closed as well; their holders later find them Closed and only remove
  // them from the session.
  if (session->watcherFut) co_await cancelAndWait(FutureBaseRef(session->watcherFut));
  std::vector<FutureBaseRef> closing;
  for (auto& [id, list] : session->connections)
    for (const auto& conn : list) closing.push_back(closeWait(conn));
  co_await noCancel(allFutures(closing));
}

// ---- requests ----

Rc<HttpClientRequest> HttpClientRequest::create(HttpSessionRef session, HttpAddress address,
                                                HttpMethod meth, HttpVersion version,
                                                HttpClientRequestFlags flags,
                                                int64_t maxResponseHeadersSize,
                                                const HttpTable::Pairs& headers,
                                                std::vector<uint8_t> body) {
  auto r = makeRc<HttpClientRequest>();
  r->state = HttpReqRespState::Ready;
  r->session = std::move(session);
  r->meth = meth;
  r->version = version;
  r->flags = flags;
  r->address = std::move(address);
  r->headers = HttpTable::init(headers);
  // A starting value only; `prepareRequest` sets the flag from the headers when the request is
  // sent.
  r->bodyFlag = HttpClientBodyFlag::Custom;
  r->buffer = std::move(body);
  // The response head is read into this buffer, so its size caps the head. Anything below 8192 is
  // raised to it: 1000 becomes 8192, while 16384 stays.
  r->headersBuffer.assign(static_cast<size_t>(std::max<int64_t>(8192, maxResponseHeadersSize)), 0);
  trackCounter(HttpClientRequestTrackerName);
  return r;
}

HttpResult<Rc<HttpClientRequest>> HttpClientRequest::create(
    HttpSessionRef session, std::string_view url, HttpMethod meth, HttpVersion version,
    HttpClientRequestFlags flags, int64_t maxResponseHeadersSize, const HttpTable::Pairs& headers,
    std::vector<uint8_t> body) {
  // The session is used here and moved only in the call below. An unusable URL gives an error and
  // no request, so nothing has to be closed.
  auto address = getAddress(*session, url);
  if (address.isErr()) return err(address.error());
  return ok(create(std::move(session), std::move(address).value(), meth, version, flags,
                   maxResponseHeadersSize, headers, std::move(body)));
}

Rc<HttpClientRequest> HttpClientRequest::post(HttpSessionRef session, HttpAddress address,
                                              HttpVersion version, HttpClientRequestFlags flags,
                                              int64_t maxResponseHeadersSize,
                                              const HttpTable::Pairs& headers,
                                              std::vector<uint8_t> body) {
  return create(std::move(session), std::move(address), HttpMethod::MethodPost, version, flags,
                maxResponseHeadersSize, headers, std::move(body));
}

HttpResult<Rc<HttpClientRequest>> HttpClientRequest::post(
    HttpSessionRef session, std::string_view url, HttpVersion version, HttpClientRequestFlags flags,
    int64_t maxResponseHeadersSize, const HttpTable::Pairs& headers, std::vector<uint8_t> body) {
  return create(std::move(session), url, HttpMethod::MethodPost, version, flags,
                maxResponseHeadersSize, headers, std::move(body));
}

HttpResult<Rc<HttpClientRequest>> HttpClientRequest::get(HttpSessionRef session,
                                                         std::string_view url, HttpVersion version,
                                                         HttpClientRequestFlags flags,
                                                         int64_t maxResponseHeadersSize,
                                                         const HttpTable::Pairs& headers) {
  return create(std::move(session), url, HttpMethod::MethodGet, version, flags,
                maxResponseHeadersSize, headers);
}

namespace {

// Header texts and URL pieces come from callers and, through them, from peers
// and configuration: a line break in one would let it add headers or a whole
// request of its own, and a space in the target would split the request line.
bool holdsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Names the first part that cannot be written into the head as it stands, or returns null when
// there is none; `send` puts the name into its message. It sees the caller's headers before
// `prepareRequest` adds the defaults.
const char* unsafeRequestPart(const HttpClientRequest& request) {
  // The length is given explicitly because the text contains a NUL, at which a view made from the
  // bare literal would stop.
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  static constexpr std::string_view kTargetStops("\r\n\0 ", 4);
  const HttpAddress& a = request.address;
  if (holdsAny(a.path, kTargetStops) || holdsAny(a.query, kTargetStops) ||
      holdsAny(a.anchor, kTargetStops) || holdsAny(a.hostname, kTargetStops))
    return "the request target";
  for (const auto& [name, value] : request.headers.stringItems()) {
    // A colon in a name would move the point where name and value part. Values may hold spaces and
    // colons, so they are checked for line breaks and NUL alone.
    if (name.empty() || holdsAny(name, kTargetStops) || holdsAny(name, ":")) return "a header name";
    if (holdsAny(value, kBreaks)) return "a header value";
  }
  return nullptr;
}

}  // namespace

namespace {

// The URL's authority as a Host header carries it: an IPv6 literal in
// brackets, and the port unless it is the scheme's own.
std::string authority(const HttpAddress& a) {
  // For http, "::1" with port 8080 gives "[::1]:8080"; for https, "example.com" with port 443
  // gives just "example.com".
  std::string host = a.hostname.find(':') != std::string::npos ? "[" + a.hostname + "]" : a.hostname;
  const uint16_t schemePort = a.scheme == HttpClientScheme::Secure ? 443 : 80;
  if (a.port != schemePort) host += ":" + std::to_string(a.port);
  return host;
}

}  // namespace

// Fills in the headers the caller did not set and returns the whole head up to its blank line. It
// changes the request's header table and body flag, so the table afterwards shows the added
// headers as well.
std::string prepareRequest(HttpClientRequest& request) {
  HttpTable& h = request.headers;
  const HttpAddress& a = request.address;
  h.hasKeyOrPut("user-agent", HttpClientUserAgent);
  h.hasKeyOrPut("host", authority(a));
  if (!h.contains("connection")) {
    // Without Http11Pipeline on the session the connection would not be pooled afterwards, so the
    // server is told to close it.
    bool close = !request.session->flags.contains(HttpClientFlag::Http11Pipeline) ||
                 request.flags.contains(HttpClientRequestFlag::CloseConnection);
    h.add("connection", close ? "close" : "keep-alive");
  }
  h.hasKeyOrPut("accept", "*/*");
  if ((!a.username.empty() || !a.password.empty()) && !h.contains("authorization"))
    h.add("authorization", "Basic " + base64(a.username + ":" + a.password));
  // A length the caller gave is kept as it is. Otherwise the buffer's size is used, and an empty
  // buffer adds no header.
  if (!h.contains("content-length") && !request.buffer.empty())
    h.add("content-length", std::to_string(request.buffer.size()));

  // A non-empty buffer has a length header by now, so the other two cases arise only with an empty
  // one.
  if (h.contains("content-length"))
    request.bodyFlag = HttpClientBodyFlag::Sized;
  else if (toLowerAscii(h.getString("transfer-encoding")) == "chunked")
    request.bodyFlag = HttpClientBodyFlag::Chunked;
  else
    request.bodyFlag = HttpClientBodyFlag::Custom;

  std::string head = toString(request.meth) + " " + (a.path.empty() ? "/" : a.path);
  if (!a.query.empty()) head += "?" + a.query;
  if (!a.anchor.empty()) head += "#" + a.anchor;
  head += " " + toString(request.version) + "\r\n";
  // A header with an empty value stays in the table but is not written.
  for (const auto& [name, value] : h.stringItems())
    if (!value.empty()) head += normalizeHeaderName(name) + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

namespace {

// The connection may be null, because a request can fail before it has been given one.
void connectionFailed(HttpClientConnection* conn, std::exception_ptr error) {
  if (!conn) return;
  conn->error = std::move(error);
  // A connection already being closed stays so: marking it failed would close
  // it a second time.
  if (!isClosing(*conn)) conn->state = CS::Error;
}

}  // namespace

// Stores the error on the request and on its connection. The Error state keeps `releaseConnection`
// from pooling that connection later, so closing the request is enough to get rid of it.
void setError(HttpClientRequest& request, std::exception_ptr error) {
  request.error = error;
  request.state = HttpReqRespState::Error;
  connectionFailed(request.connection.get(), std::move(error));
}

void setError(HttpClientResponse& response, std::exception_ptr error) {
  response.error = error;
  response.state = HttpReqRespState::Error;
  connectionFailed(response.connection.get(), std::move(error));
}

namespace {

std::exception_ptr interrupted() {
  return std::make_exception_ptr(HttpInterruptError("Connection was interrupted"));
}

// Records how a step of `send` failed on the request, then fails the same way:
// a cancellation as an interruption, any other error as itself.
void raiseFailure(HttpClientRequest& request, const FutureBase& step) {
  // Expects a step that has finished without completing. It always throws, so the code after a
  // call may rely on the step's value being there.
  if (step.cancelled()) {
    setError(request, interrupted());
    throw CancelledError();
  }
  setError(request, step.error());
  std::rethrow_exception(step.error());
}

}  // namespace

// Sends a request once: it must be Ready, and both success and failure leave another state behind.
// The steps are checking the texts, acquiring a connection, writing head and body, then reading
// the response head. Failures are recorded on the request before they are thrown, and the caller
// still has to close the request to release the connection.
Future<HttpClientResponseRef, HttpClientErrors> send(HttpClientRequestRef request) {
  RAVO_ASSERT(
      request->state == HttpReqRespState::Ready,
      "`request.state == HttpReqRespState.Ready` Request's state is " + toString(request->state));
  // Checked before a connection is acquired, so a refused request leaves the pool alone.
  if (const char* part = unsafeRequestPart(*request)) {
    auto error =
        std::make_exception_ptr(HttpError(std::string("Refusing to send the request: ") + part +
                                          " holds a line break, a NUL or a misplaced space"));
    setError(*request, error);
    std::rethrow_exception(error);
  }
  auto acquiring = acquireConnection(request->session, request->address, request->flags);
  co_await awaitFinished(acquiring);
  if (!acquiring.completed()) raiseFailure(*request, baseOf(acquiring));
  HttpClientConnectionRef conn = acquiring.value();
  // Marks the request as a holder; `letGo` clears the mark when the request is closed. Storing the
  // connection on the request is what lets a later failure reach it through `setError`.
  conn->flags.incl(CF::Request);
  request->connection = conn;

  std::string head = prepareRequest(*request);
  conn->state = CS::RequestHeadersSending;
  request->state = HttpReqRespState::Open;
  request->timestamp = now();
  conn->timestamp = request->timestamp;
  // Failures are only noted in the handlers and raised after the times below are recorded, so
  // duration and timestamp are set on every one of these paths.
  bool cancelled = false;
  std::exception_ptr writeError;
  try {
    co_await write(conn->writer, std::move(head));
    conn->state = CS::RequestBodySending;
    if (!request->buffer.empty())
      co_await write(conn->writer, request->buffer.data(),
                     static_cast<int64_t>(request->buffer.size()));
    conn->state = CS::RequestBodySent;
    request->state = HttpReqRespState::Finished;
  } catch (const CancelledError&) {
    cancelled = true;
  } catch (const AsyncStreamError& e) {
    writeError = std::make_exception_ptr(
        HttpWriteError("Could not send request headers, reason: " + e.msg()));
  }
  request->duration = now() - request->timestamp;
  conn->timestamp = now();
  if (cancelled) {
    setError(*request, interrupted());
    throw CancelledError();
  }
  if (writeError) {
    setError(*request, writeError);
    std::rethrow_exception(writeError);
  }

  auto reading = getResponse(request);
  co_await awaitFinished(reading);
  // `getResponse` throws without recording anything, so its failure is put on the request here,
  // even though writing had already made the request Finished.
  if (!reading.completed()) raiseFailure(*request, baseOf(reading));
  co_return reading.value();
}

// Reads up to the blank line that ends the head, with the request's buffer as the limit and the
// session's headers timeout as the deadline. Stream errors and a timeout become HttpReadError, and
// a head that does not parse becomes HttpProtocolError.
Future<HttpClientResponseRef, HttpClientErrors> getResponse(HttpClientRequestRef request) {
  Moment start = now();
  HttpClientConnectionRef conn = request->connection;
  conn->timestamp = start;
  auto reading =
      wait(readUntil(conn->reader, request->headersBuffer.data(),
                     static_cast<int64_t>(request->headersBuffer.size()), {'\r', '\n', '\r', '\n'}),
           request->session->headersTimeout);
  int64_t length = 0;
  try {
    length = co_await reading;
  } catch (const AsyncTimeoutError&) {
    throw HttpReadError("Reading response headers timed out");
  } catch (const AsyncStreamError& e) {
    throw HttpReadError("Could not read response headers, reason: " + e.msg());
  }
  // The view points into the request's buffer, which is freed when the request is closed, so
  // nothing in the response may keep pointing there.
  auto made = prepareResponse(request,
                              ByteView(request->headersBuffer.data(), static_cast<size_t>(length)));
  if (made.isErr()) throw HttpProtocolError(HttpCode::Http400, made.error());
  HttpClientResponseRef response = made.value();
  // The time from before the read is used, so the duration that `finish` works out includes the
  // wait for the head.
  response->timestamp = start;
  conn->timestamp = start;
  co_return response;
}

// Checks the head and builds the response from it. The connection's state and flags and the
// tracker counter change only after the last check, so an error leaves them as they were.
HttpResult<HttpClientResponseRef> prepareResponse(HttpClientRequestRef request, ByteView data) {
  HttpResponseHeader head = parseResponse(data, false);
  if (head.status != HttpStatus::Success) return err(std::string("Invalid headers received"));

  auto r = makeRc<HttpClientResponse>();
  r->headers = HttpTable::init();
  for (const HttpHeader& h : head.hdrs)
    r->headers.add(toString(data, h.name), toString(data, h.value));

  // Repeats of these three headers are refused because each is read as a single statement about
  // the body; two lengths, for instance, would leave its end open.
  if (r->headers.count("content-type") > 1)
    return err(std::string("Invalid headers received, too many `Content-Type`"));
  if (r->headers.count("content-length") > 1)
    return err(std::string("Invalid headers received, too many `Content-Length`"));
  if (r->headers.count("transfer-encoding") > 1)
    return err(std::string("Invalid headers received, too many `Transfer-Encoding`"));

  auto contentEncoding = getContentEncoding(r->headers.getList("content-encoding"));
  if (contentEncoding.isErr())
    return err(std::string("Invalid headers received, invalid `Content-Encoding`"));
  r->contentEncoding = contentEncoding.value();
  auto transferEncoding = getTransferEncoding(r->headers.getList("transfer-encoding"));
  if (transferEncoding.isErr())
    return err(std::string("Invalid headers received, invalid `Transfer-Encoding`"));
  r->transferEncoding = transferEncoding.value();

  // Chunked coding governs a message that also carries a length; such a
  // message is never trusted with the next one on the same connection.
  bool noBody = false;
  // Set when a chunked response carries a length as well: the length is ignored for framing,
  // `contentLength` stays 0, and this response does not add the KeepAlive flag.
  bool bothFramings = false;
  r->contentLength = 0;
  if (r->transferEncoding.contains(TransferEncodingFlags::Chunked)) {
    r->bodyFlag = HttpClientBodyFlag::Chunked;
    bothFramings = r->headers.contains("content-length");
  } else if (r->headers.contains("content-length")) {
    auto length = getContentLength(r->headers.getString("content-length"));
    if (length.isErr()) return err(std::string("Invalid headers received, invalid `Content-Length`"));
    r->contentLength = length.value();
    r->bodyFlag = HttpClientBodyFlag::Sized;
    // "Content-Length: 0" sets this, which later lets the connection be pooled without a body
    // reader ever being made.
    noBody = r->contentLength == 0;
  } else {
    r->bodyFlag = HttpClientBodyFlag::Custom;
  }

  // HTTP/1.1 keeps the connection unless the header says "close", in any letter case; HTTP/1.0 is
  // taken as closing whatever its headers say.
  bool serverKeepAlive = true;
  if (head.version == HttpVersion::HttpVersion11)
    serverKeepAlive = toLowerAscii(r->headers.getString("connection")) != "close";
  else if (head.version == HttpVersion::HttpVersion10)
    serverKeepAlive = false;

  if (r->headers.contains("content-type")) {
    r->contentType = getContentType(r->headers.getList("content-type"));
    if (r->contentType.isErr())
      return err(std::string("Invalid headers received, invalid `Content-Type`"));
  }

  r->state = HttpReqRespState::Open;
  r->status = head.code;
  r->reason = reason(head, data);
  r->version = head.version;
  r->requestMethod = request->meth;
  r->address = request->address;
  r->session = request->session;
  r->connection = request->connection;

  HttpClientConnection& conn = *request->connection;
  const HttpClientFlags& sflags = request->session->flags;
  conn.state = CS::ResponseHeadersReceived;
  if (noBody) conn.flags.incl(CF::NoBody);
  // A body that runs to the end of the connection leaves nothing to reuse.
  if (!request->flags.contains(HttpClientRequestFlag::CloseConnection) &&
      !sflags.contains(HttpClientFlag::NewConnectionAlways) &&
      sflags.contains(HttpClientFlag::Http11Pipeline) && serverKeepAlive &&
      r->bodyFlag != HttpClientBodyFlag::Custom && !bothFramings)
    conn.flags.incl(CF::KeepAlive);
  // From here the connection has two holders, request and response, and goes back to the session
  // only after both have let go.
  conn.flags.incl(CF::Response);
  trackCounter(HttpClientResponseTrackerName);
  return ok(std::move(r));
}

// ---- responses ----

namespace {

// After `closeWait` on the response its connection is gone and the assertion fires; a connection
// closed from elsewhere, such as by the session, gives HttpUseClosedError instead, which is also
// recorded on the response.
void checkOpenConnection(HttpClientResponse& response) {
  RAVO_ASSERT(bool(response.connection),
              "`not (isNil(response.connection))` Response missing connection instance");
  if (isClosing(*response.connection)) {
    auto e = HttpUseClosedError("Connection was already closed");
    setError(response, std::make_exception_ptr(e));
    throw e;
  }
}

}  // namespace

// Makes the reader on the first call and returns the same one afterwards, so repeated calls
// continue one body. Framing follows `bodyFlag`: chunks are decoded, a sized body is bounded to
// its length, and any other body is read as the plain stream.
Rc<HttpBodyReader> getBodyReader(HttpClientResponseRef response) {
  checkOpenConnection(*response);
  RAVO_ASSERT(
      response->state == HttpReqRespState::Open,
      "`response.state == HttpReqRespState.Open` Response's state is " + toString(response->state));
  HttpClientConnection& conn = *response->connection;
  RAVO_ASSERT(conn.state == CS::ResponseHeadersReceived || conn.state == CS::ResponseBodyReceiving,
              "`response.connection.state in {HttpClientConnectionState.ResponseHeadersReceived, "
              "HttpClientConnectionState.ResponseBodyReceiving}` Connection state is " +
                  toString(conn.state));
  if (!response->reader) {
    int64_t size = response->session->connectionBufferSize;
    Rc<AsyncStreamReader> layer;
    switch (response->bodyFlag) {
      case HttpClientBodyFlag::Chunked:
        layer = newChunkedStreamReader(conn.reader, size);
        break;
      case HttpClientBodyFlag::Custom:
        layer = newAsyncStreamReader(conn.reader);
        break;
      case HttpClientBodyFlag::Sized:
        layer = newBoundedStreamReader(conn.reader, response->contentLength, BoundCmp::Equal, size);
        break;
    }
    response->reader = newHttpBodyReader({layer});
    // Once a reader exists, a zero-length body no longer gets the shortcut in `releaseConnection`:
    // the reader must be closed and `finish` called for the connection to be pooled.
    conn.state = CS::ResponseBodyReceiving;
  }
  return response->reader;
}

// Marks the body as received, which is what makes the connection eligible for the pool. It does
// nothing unless the response is Open, so a second call is harmless, and it does not itself
// release the connection.
void finish(HttpClientResponseRef response) {
  if (response->state != HttpReqRespState::Open) return;
  checkOpenConnection(*response);
  HttpClientConnection& conn = *response->connection;
  RAVO_ASSERT(conn.state == CS::ResponseBodyReceiving,
              "`response.connection.state == HttpClientConnectionState.ResponseBodyReceiving` "
              "Connection state is " +
                  toString(conn.state));
  RAVO_ASSERT(response->reader && response->reader->bstate != HttpState::Alive,
              "`response.reader.closed()` Body reader instance must be closed before "
              "finish(response) call");
  conn.state = CS::ResponseBodyReceived;
  response->state = HttpReqRespState::Finished;
  response->duration = now() - response->timestamp;
  conn.timestamp = now();
}

Future<std::vector<uint8_t>, HttpClientErrors> getBodyBytes(HttpClientResponseRef response) {
  return getBodyBytes(std::move(response), 0);
}

Future<std::vector<uint8_t>, HttpClientErrors> getBodyBytes(HttpClientResponseRef response,
                                                            int64_t limit) {
  // A positive `limit` cuts the result short without an error, while zero or less means the
  // session's maximum, beyond which the call fails. With a maximum of 1000, up to 1001 bytes are
  // read: 1000 are returned, 1001 are an error.
  Rc<HttpBodyReader> reader = getBodyReader(response);
  // Without a limit of the caller's, the session's: one byte more than it
  // allows tells a body that is too large.
  const int64_t most = response->session->maxResponseBodySize;
  auto reading = read(Rc<AsyncStreamReader>(reader), limit > 0 ? limit : most + 1);
  co_await awaitFinished(reading);
  // Bytes of the body left unread would be taken for the next response.
  bool drained = atEof(*reader);
  // Closed on success, failure and cancellation alike, before any of them is acted on. `finish`
  // below also asserts that the reader is no longer alive.
  co_await closeWait(reader);
  if (reading.cancelled()) {
    setError(*response, interrupted());
    throw CancelledError();
  }
  if (reading.failed() ||
      (limit <= 0 && static_cast<int64_t>(reading.value().size()) > most)) {
    auto e = std::make_exception_ptr(HttpReadError(
        "Could not read response, reason: " +
        (reading.failed() ? errorMsg(reading.error()) : std::string("response body too large"))));
    setError(*response, e);
    std::rethrow_exception(e);
  }
  // Taking the flag away makes `releaseConnection` close the connection. With a limit of 10 on a
  // 50-byte body, 40 bytes would otherwise still be ahead of the next response.
  if (!drained && response->connection) response->connection->flags.excl(CF::KeepAlive);
  finish(response);
  co_return reading.value();
}

// ---- letting go ----

namespace {

// Shared by request and response: `own` is the caller's mark on the connection and `other` that of
// its counterpart. Whichever lets go second releases the connection.
template <class Holder>
Future<void, Raises<>> letGo(Rc<Holder> holder, CF own, CF other) {
  // Moving both references out empties the holder before any wait, so a second release finds no
  // connection and does nothing.
  HttpClientConnectionRef conn = std::move(holder->connection);
  HttpSessionRef session = std::move(holder->session);
  if (!conn) co_return;
  conn->flags.excl(own);
  // After a successful `send` both marks are set: closing the request clears Request and stops
  // here, and closing the response then finds no mark left and releases.
  if (conn->flags.contains(other)) co_return;
  co_await releaseConnection(session, conn);
}

}  // namespace

Future<void, Raises<>> releaseConnection(HttpClientRequestRef request) {
  return letGo(std::move(request), CF::Request, CF::Response);
}

Future<void, Raises<>> releaseConnection(HttpClientResponseRef response) {
  return letGo(std::move(response), CF::Response, CF::Request);
}

Future<void, Raises<>> closeWait(HttpClientRequestRef request) {
  if (request->state == HttpReqRespState::Closed || request->state == HttpReqRespState::Closing)
    co_return;
  // Set before anything is waited for, so an overlapping call returns at once and the connection
  // is released and the counter lowered a single time.
  request->state = HttpReqRespState::Closing;
  std::vector<FutureBaseRef> closing;
  if (request->writer) {
    if (request->writer->bstate == HttpState::Alive) closing.push_back(closeWait(request->writer));
    request->writer.reset();
  }
  closing.push_back(releaseConnection(request));
  co_await noCancel(allFutures(closing));
  request->session.reset();
  request->error = nullptr;
  // Swapping with an empty vector gives up the storage, at least 8192 bytes, which `clear` would
  // keep for as long as someone holds the request.
  std::vector<uint8_t>().swap(request->headersBuffer);
  request->state = HttpReqRespState::Closed;
  untrackCounter(HttpClientRequestTrackerName);
}

// Can be called at any point of reading. If the body was begun but `finish` was not reached, the
// connection is still in ResponseBodyReceiving, so the release closes it instead of pooling it
// with part of a body ahead.
Future<void, Raises<>> closeWait(HttpClientResponseRef response) {
  if (response->state == HttpReqRespState::Closed || response->state == HttpReqRespState::Closing)
    co_return;
  response->state = HttpReqRespState::Closing;
  std::vector<FutureBaseRef> closing;
  if (response->reader) {
    if (response->reader->bstate == HttpState::Alive)
      closing.push_back(closeWait(response->reader));
    response->reader.reset();
  }
  closing.push_back(releaseConnection(response));
  // Waits for the reader's layers and the release together, shielded from cancellation, so the
  // response always gets on to Closed and its count is given back.
  co_await noCancel(allFutures(closing));
  response->session.reset();
  response->error = nullptr;
  response->state = HttpReqRespState::Closed;
  untrackCounter(HttpClientResponseTrackerName);
}

}  // namespace ravo
