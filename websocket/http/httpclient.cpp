/*
 * Opens a TCP connection, optionally wraps it in TLS, and runs a single request and response head
 * over it. The text form of connecting resolves a name and calls the address form until one
 * attempt succeeds. A request is built completely in memory before it is written, and the reply is
 * read only up to the blank line that ends the head. The stream stored in the client is shared
 * with the response, so whoever continues on it uses the same connection that closing the client
 * shuts down.
 */
#include "websocket/http/httpclient.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "httputils/response_parser.h"

namespace ravo {

RAVO_LOG_TOPICS("websock http-client");

namespace {

constexpr int ClientBufferSize = 16384;
constexpr int64_t TLSClientBufferSize = 33178;

std::string generateHeaders(const Uri& uri, HttpMethod method, HttpVersion version,
                            const HttpTable& headers) {
  std::string out = toString(method) + " ";
  // The request target must start with a slash, so an empty path with the query "a=1" becomes
  // "/?a=1".
  if (uri.path.empty() || uri.path[0] != '/') out += "/";
  out += uri.path;
  if (!uri.query.empty()) out += "?" + uri.query;
  out += " " + toString(version) + "\r\n";
  for (const auto& [name, value] : headers.stringItems()) {
    // A CR or LF inside a field would end its line early and let the rest pass as further fields.
    // The throw comes while the text is still being built, so nothing has reached the connection.
    if (breaksHeaderLine(name) || breaksHeaderLine(value))
      throw WsHttpError("Refusing to send the request: the header " + normalizeHeaderName(name) +
                        " holds CR, LF or NUL");
    out += normalizeHeaderName(name) + ": " + value + "\r\n";
  }
  return out + "\r\n";
}

Future<HttpResponseHeader> readResponse(Rc<AsyncStreamReader> reader, Duration timeout) {
  // The read fills this buffer while the coroutine is suspended, so it keeps its full size until
  // the read is over. It is then cut to the count returned, and the parser sees only received
  // bytes.
  std::vector<uint8_t> buffer(MaxHttpHeadersSize);
  std::exception_ptr err;
  HttpResponseHeader header;
  try {
    const std::vector<uint8_t> sep(HeaderSep, HeaderSep + 4);
    auto head = readUntil(reader, buffer.data(), MaxHttpHeadersSize, sep);
    // `false` means the time ran out; only after `true` may the result of `head` be taken.
    if (!co_await withTimeout(head, timeout))
      throw WsHttpError("Timeout expired while receiving headers");
    buffer.resize(static_cast<size_t>(head.read()));
    header = parseResponse(buffer, true);
  } catch (const CatchableError&) {
    err = std::current_exception();
  }
  if (err) {
    RAVO_TRACE("Exception reading headers", (exc, errorMsg(err)));
    std::rethrow_exception(err);
  }
  co_return header;
}

}  // namespace

Future<WsHttpClientRef> connect(TransportAddress address, WsConnectOptions options) {
  // The request and the exchanges above it are small writes: Nagle's wait for
  // the peer's delayed acknowledgement would hold each for tens of ms.
  auto attempt = ravo::connect(address, ClientBufferSize, nullptr, {}, {SocketFlags::TcpNoDelay});
  if (!co_await withTimeout(attempt, options.connectTimeout))
    throw TransportError("Connection timed out");
  Rc<StreamTransport> transp = attempt.read();

  auto client = makeRc<WsHttpClient>();
  client->hostname = host(address);
  client->port = address.port;
  client->address = remoteAddress(*transp);
  client->version = options.version;
  auto stream = makeRc<AsyncStream>();
  stream->reader = newAsyncStreamReader(transp);
  stream->writer = newAsyncStreamWriter(transp);
  if (options.secure) {
    client->secure = true;
    client->tlsFlags = options.tlsFlags;
    client->minVersion = options.tlsMinVersion;
    client->maxVersion = options.tlsMaxVersion;
    std::exception_ptr err;
    try {
      auto tls = newTLSClientAsyncStream(stream->reader, stream->writer, options.hostName,
                                         TLSClientBufferSize, options.tlsMinVersion,
                                         options.tlsMaxVersion, options.tlsFlags);
      // The pair is replaced only once the TLS stream exists. If creating it throws, `stream`
      // still names the plain pair, and that is what the cleanup below closes.
      stream = makeRc<AsyncStream>();
      stream->reader = tls->reader;
      stream->writer = tls->writer;
    } catch (const CatchableError&) {
      err = std::current_exception();
    }
    if (err) {
      // No socket outlives a client that never came to be.
      co_await closeWait(stream);
      std::rethrow_exception(err);
    }
  }
  client->stream = stream;
  // Set last, after any TLS setup; `request` refuses a client without it.
  client->connected = true;
  co_return client;
}

Future<WsHttpClientRef> connect(std::string host, WsConnectOptions options) {
  RAVO_LOG_TOPICS("JSONRPC-WS-CLIENT");
  // "example.org:8080" gives "example.org"; without a colon `find` returns `npos` and the whole
  // text is taken.
  if (options.hostName.empty()) options.hostName = host.substr(0, host.find(':'));
  // The time limit applies to each address separately, so three silent ones at 12 seconds take
  // about 36. A timeout arrives as a `TransportError` and moves on to the next address; an
  // exception of another type ends the search.
  for (const auto& address : resolveTAddress(host)) {
    try {
      co_return co_await connect(address, options);
    } catch (const TransportError& e) {
      RAVO_TRACE("Error connecting to address", (address, toString(address)), (exc, e.msg()));
    }
  }
  throw WsHttpError("Unable to connect to host on any address!");
}

Future<Rc<WsHttpResponse>> request(WsHttpClientRef client, std::string url, HttpMethod method,
                                   HttpTable headers, Duration headersTimeout) {
  if (!client->connected) throw WsHttpError("No connection to host!");
  const std::string head = generateHeaders(parseUri(url), method, client->version, headers);
  co_await write(client->stream->writer, head);
  HttpResponseHeader header = co_await readResponse(client->stream->reader, headersTimeout);
  auto response = makeRc<WsHttpResponse>();
  // Fields and reason are positions within `header.data`, meaningful only after a successful
  // parse. The code is copied in either case, so callers must check it before relying on the
  // fields.
  if (header.status == HttpStatus::Success) {
    for (const auto& h : header.hdrs)
      response->headers.add(toString(header.data, h.name), toString(header.data, h.value));
    response->reason = toString(header.data, header.rsn);
  }
  response->code = header.code;
  response->stream = client->stream;
  co_return response;
}

Future<void, CancelOnly> close(WsHttpClientRef client) {
  return closeWait(client->stream);
}

}  // namespace ravo
