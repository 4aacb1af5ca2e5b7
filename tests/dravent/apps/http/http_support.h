// Helpers of the HTTP client tests: a scripted HTTP/1.1 server (python3, plain
// or TLS) on 127.0.0.1, a fixture that checks every HTTP object a test makes is
// closed again, and a whole request-response exchange driven from the test's
// top level.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/apps/http/httpclient.h"
#include "dravent/transports/transport_support.h"
#include "foundation/bytes.h"

namespace ravo::testing {

// The echo server answers each request on a connection in turn, until the client
// closes it or asks for "Connection: close". By default it echoes the whole
// request (head and body) as the body of a 200 answer that names the
// connection in "X-Conn" (1 for the first accepted, and so on). Request
// headers steer it:
//   X-Reply: <hex>   send exactly these bytes instead of the echo
//   X-Delay: <secs>  wait this long before answering
//   X-Close: 1       close the connection after answering
// With a certificate chain and key file as arguments it speaks TLS.
inline const char* kHttpServerScript = R"PY(
import binascii, socket, ssl, sys, threading, time
ctx = None
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)

def serve(c, cid):
    try:
        if ctx:
            c = ctx.wrap_socket(c, server_side=True)
        buf = b''
        while True:
            while b'\r\n\r\n' not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            head, buf = buf.split(b'\r\n\r\n', 1)
            h = {}
            for line in head.split(b'\r\n')[1:]:
                k, _, v = line.partition(b':')
                h[k.strip().lower()] = v.strip()
            n = int(h.get(b'content-length', b'0') or b'0')
            while len(buf) < n:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            body, buf = buf[:n], buf[n:]
            if b'x-delay' in h:
                time.sleep(float(h[b'x-delay']))
            if b'x-reply' in h:
                c.sendall(binascii.unhexlify(h[b'x-reply']))
            else:
                got = head + b'\r\n\r\n' + body
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Conn: %d\r\n\r\n'
                          % (len(got), cid) + got)
            if b'x-close' in h or h.get(b'connection', b'').lower() == b'close':
                return
    except Exception:
        pass
    finally:
        try:
            if ctx and isinstance(c, ssl.SSLSocket):
                c = c.unwrap()
        except Exception:
            pass
        c.close()

count = 0
while True:
    conn, _ = srv.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()
)PY";

class HttpServer {
 public:
  HttpServer() : HttpServer(kHttpServerScript, {}) {}
  // The same server speaking TLS.
  HttpServer(const std::string& certFile, const std::string& keyFile)
      : HttpServer(kHttpServerScript, {certFile, keyFile}) {}
  // Another python3 server script, which must print its port first.
  HttpServer(const char* script, std::vector<std::string> args)
      : peer_(script, std::move(args)), port_(static_cast<uint16_t>(std::stoi(peer_.line()))) {}
  ~HttpServer() { peer_.stop(); }

  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  uint16_t port() const { return port_; }

 private:
  PyPeer peer_;
  uint16_t port_;
};

// The header that makes the server answer with exactly `bytes`.
inline std::pair<std::string, std::string> reply(std::string_view bytes) {
  return {"X-Reply", toHex(byteView(bytes))};
}

// Every connection, request, response and body reader a test makes must be
// closed by its end, and every stream and socket under them. (The stream
// fixture of the stream tests is not used, so that test suites of layers with
// fixtures of their own can use this one.)
class HttpClientTest : public TransportTest {
 protected:
  void TearDown() override {
    TransportTest::TearDown();
    http_.expectBalanced();
  }
  static int64_t stillOpen(const char* name) { return TrackerCounts::stillOpen(name); }

 private:
  TrackerCounts http_{{AsyncStreamReaderTrackerName, AsyncStreamWriterTrackerName,
                       HttpClientConnectionTrackerName, HttpClientRequestTrackerName,
                       HttpClientResponseTrackerName, HttpBodyReaderTrackerName}};
};

// What one exchange gave: the response head's status and headers, the body,
// and the text of the first error (empty when there was none).
struct Exchange {
  int64_t status = 0;
  std::string reason;
  HttpTable headers;
  std::string body;
  std::string error;
  HttpReqRespState responseState = HttpReqRespState::Closed;
};

// Sends the request, reads the body (at most `limit` bytes when positive) and
// closes request and response, failures included.
inline Exchange exchange(HttpClientRequestRef request, int64_t limit = 0) {
  Exchange x;
  auto sent = send(request);
  pollFor(sent);
  if (sent.failed()) {
    x.error = errorMsg(sent.error());
    waitFor(closeWait(request));
    return x;
  }
  HttpClientResponseRef response = sent.value();
  x.status = response->status;
  x.reason = response->reason;
  x.headers = response->headers;
  auto body = getBodyBytes(response, limit);
  pollFor(body);
  if (body.failed())
    x.error = errorMsg(body.error());
  else
    x.body = fromBytes(body.value());
  x.responseState = response->state;
  waitFor(closeWait(response));
  waitFor(closeWait(request));
  return x;
}

// A request for the URL, which must be accepted.
inline HttpClientRequestRef request(const HttpSessionRef& session, const std::string& url,
                                    HttpTable::Pairs headers = {},
                                    HttpMethod meth = HttpMethod::MethodGet, std::string body = "",
                                    HttpClientRequestFlags flags = {}) {
  auto r = HttpClientRequest::create(session, url, meth, HttpVersion::HttpVersion11, flags, 8192,
                                     headers, toBytes(body));
  EXPECT_TRUE(r.isOk()) << (r.isErr() ? r.error() : "");
  return r.value();
}

}  // namespace ravo::testing
