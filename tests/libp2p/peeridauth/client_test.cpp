// The peer-id authentication client against a scripted service on 127.0.0.1
// that plays the server's side of a challenge exchange: a GET gets a 401 with
// a fresh challenge, a POST that answers a challenge it issued gets a 200 with
// a token and the request as it arrived. The signature in the authorization
// header is checked here, with our own keys.
#include "libp2p/peeridauth/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "dravent/apps/http/http_support.h"
#include "dravent/streams/tls_support.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/peerid.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;

// Binding to port 0 lets the system pick a free port, which the script prints as its first output
// line. Each connection serves one request in its own thread and is then closed. Accepting an
// answer removes its challenge from `issued`, so the same challenge fails the second time. The 200
// reply carries the raw request head and body, which lets a test compare the exact bytes that were
// sent. The service does not check the signature; it looks at the scheme prefix alone.
const char* kAuthServerScript = R"PY(
import binascii, json, os, socket, threading
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)
issued = set()

def answer(c, status, headers, body):
    out = ('HTTP/1.1 %s\r\n' % status).encode()
    for k, v in headers:
        out += ('%s: %s\r\n' % (k, v)).encode()
    c.sendall(out + b'Content-Length: %d\r\n\r\n' % len(body) + body)

def serve(c):
    try:
        buf = b''
        while b'\r\n\r\n' not in buf:
            d = c.recv(65536)
            if not d:
                return
            buf += d
        head, body = buf.split(b'\r\n\r\n', 1)
        lines = head.split(b'\r\n')
        method, path, _ = lines[0].decode().split(' ')
        h = {}
        for line in lines[1:]:
            k, _, v = line.decode().partition(':')
            h[k.strip().lower()] = v.strip()
        while len(body) < int(h.get('content-length', '0')):
            body += c.recv(65536)
        if path == '/auth' and method == 'GET':
            challenge = binascii.hexlify(os.urandom(32)).decode()
            issued.add(challenge)
            answer(c, '401 Unauthorized',
                   [('WWW-Authenticate', 'libp2p-PeerID challenge-client="%s"' % challenge)], b'')
        elif path == '/auth' and method == 'POST':
            try:
                challenge = json.loads(body)['challenge-client']
            except Exception:
                challenge = None
            if (challenge in issued and h.get('content-type') == 'application/json'
                    and h.get('authorization', '').startswith('libp2p-PeerID ')):
                issued.discard(challenge)
                answer(c, '200 OK', [('Authentication-Info',
                                      'libp2p-PeerID bearer="%s"' % challenge[:16])],
                       head + b'\r\n\r\n' + body)
            else:
                answer(c, '401 Unauthorized', [], b'unknown challenge')
        elif path == '/empty':
            answer(c, '200 OK', [], b'')
        else:
            answer(c, '404 Not Found', [], b'no such resource')
    finally:
        c.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The value of `name="..."` in a header value.
std::string param(const std::string& value, const std::string& name) {
  // The two added to the name's length skip the equals sign and the opening quote. In bearer="ab"
  // the name is found at 0, the value starts at 6 + 2 = 8, and the closing quote at 10 gives a
  // length of 2. A missing parameter gives an empty string.
  size_t at = value.find(name + "=\"");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  return value.substr(start, value.find('"', start) - start);
}

// Gives each test a fresh service process, key and client. The tests drive the client and use
// `answerTo` to play the part of its caller, who has to supply the finished authorization value.
class PeerIDAuthClientTest : public HttpClientTest {
 protected:
  PeerIDAuthClientTest()
      : server(kAuthServerScript, {}),
        rng(newRng().value()),
        key(PrivateKey::random(*rng)),
        client(PeerIDAuthClient::create(HttpSession::create(), rng)) {}
  // The session is closed before the base class tears down, since the base counts what is still
  // open and would otherwise see the session's connections.
  void TearDown() override {
    waitFor(closeWait(client->session));
    HttpClientTest::TearDown();
  }

  Uri uri(const std::string& path) const { return parseUri(server.url(path)); }

  // The authorization value that answers `challenge` with our key.
  std::string answerTo(const std::string& challenge) const {
    // The signature covers the challenge's decoded bytes, not its hex text; signing the 64
    // characters instead of the 32 bytes would not verify below. The public key travels in its
    // encoded form, as hex, and `init` reads the same form back.
    PublicKey pub = getPublicKey(key).value();
    Signature sig = sign(key, hexToSeqByte(challenge)).value();
    return "libp2p-PeerID public-key=\"" + toHex(getBytes(pub).value()) + "\", sig=\"" +
           toHex(sig.data) + "\"";
  }

  PeerIDAuthResponse wait(Future<PeerIDAuthResponse, PeerIDAuthErrors> f) { return waitFor(f); }

  // Members are initialised in the order of these declarations, not in that of the constructor's
  // list. `key` and `client` both use `rng`, so it has to stand before them.
  HttpServer server;
  HmacDrbgRef rng;
  PrivateKey key;
  Rc<PeerIDAuthClient> client;
};

TEST_F(PeerIDAuthClientTest, ChallengeExchange) {
  PeerIDAuthResponse challenged = wait(client->get(uri("/auth")));
  // An unauthorized status is an ordinary reply to the client: the future completes, and the
  // caller reads the challenge from the headers.
  EXPECT_EQ(challenged.status, 401);
  EXPECT_TRUE(challenged.body.empty());
  std::string challenge =
      param(challenged.headers.getString("www-authenticate"), "challenge-client");
  // The service sends 32 random bytes as hex, two characters each. The test stops here on a
  // mismatch, because everything after it signs this value.
  ASSERT_EQ(challenge.size(), 64u);

  std::string auth = answerTo(challenge);
  std::string payload = R"({"challenge-client":")" + challenge + R"("})";
  PeerIDAuthResponse accepted = wait(client->post(uri("/auth"), payload, auth));
  ASSERT_EQ(accepted.status, 200);
  // The script makes its token from the first 16 characters of the challenge, so this match ties
  // the acceptance to the challenge just answered.
  EXPECT_EQ(param(accepted.headers.getString("authentication-info"), "bearer"),
            challenge.substr(0, 16));

  // What arrived: our three headers first and in order, the client's own after
  // them, and the payload as the body.
  std::string arrived = fromBytes(accepted.body);
  // The whole request is compared byte for byte, so a header that is added, renamed or moved fails
  // here. The port and the payload length are the parts that have to be computed.
  EXPECT_EQ(arrived,
            "POST /auth HTTP/1.1\r\nContent-Type: application/json\r\n"
            "User-Agent: yem-libp2p\r\nAuthorization: " +
                auth +
                "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\nAccept: */*\r\n"
                "Content-Length: " +
                std::to_string(payload.size()) + "\r\n\r\n" + payload);

  // The signature the service received verifies against the challenge it
  // issued, under a key that is our peer id's.
  size_t line = arrived.find("Authorization: ");
  // 15 is the length of "Authorization: " with its space; the value runs from there to the end of
  // that line.
  std::string received = arrived.substr(line + 15, arrived.find("\r\n", line) - line - 15);
  PublicKey pub;
  // The key and signature are read back from what arrived instead of being taken from `key`, so an
  // encoding that damages either of them is noticed.
  ASSERT_TRUE(init(pub, hexToSeqByte(param(received, "public-key"))));
  Signature sig;
  ASSERT_TRUE(init(sig, hexToSeqByte(param(received, "sig"))));
  EXPECT_TRUE(verify(sig, hexToSeqByte(challenge), pub));
  // The same signature against a different message has to fail, which shows that the check above
  // depends on the challenge.
  EXPECT_FALSE(verify(sig, hexToSeqByte(std::string(64, '0')), pub));
  EXPECT_TRUE(match(PeerId::init(key).value(), pub));

  // A challenge is answered once: a replay is a 401, which is still a reply.
  PeerIDAuthResponse replayed = wait(client->post(uri("/auth"), payload, auth));
  // The first post removed the challenge from the service's set, so the unchanged payload and
  // signature now meet an unknown challenge.
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(fromBytes(replayed.body), "unknown challenge");
}

// The client judges no status itself: a 200 without a body and a 404 with one both complete
// normally, and the caller is left to decide.
TEST_F(PeerIDAuthClientTest, RepliesOfAnyStatus) {
  struct Case {
    const char* path;
    int64_t status;
    const char* body;
  } cases[] = {{"/empty", 200, ""}, {"/missing", 404, "no such resource"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PeerIDAuthResponse r = wait(client->get(uri(c.path)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fromBytes(r.body), c.body);
    // The header is compared with the expected text's own length, 0 for the empty reply and 16 for
    // "no such resource".
    EXPECT_EQ(r.headers.getInt("content-length"), std::string_view(c.body).size());
  }
}

TEST_F(PeerIDAuthClientTest, Failures) {
  // Without a session `get` returns a future that fails, while `post` ends the process, as the
  // death test at the end shows; that is why the table has no such case for `post`.
  auto offline = PeerIDAuthClient::create(nullptr, rng);
  // Both address families are switched off for name resolution, so the lookup of "nowhere" fails
  // whatever the machine's DNS would answer.
  auto unresolved = PeerIDAuthClient::create(
      HttpSession::create({HttpClientFlag::NoInet4Resolution, HttpClientFlag::NoInet6Resolution}),
      rng);
  // This case relies on nobody listening on the port that `freePort` returned.
  std::string refused = "http://127.0.0.1:" + std::to_string(freePort()) + "/auth";
  struct Case {
    const char* name;
    // The table holds futures, so all five calls are made while it is being built, and the loop
    // below waits for them one after another.
    Future<PeerIDAuthResponse, PeerIDAuthErrors> call;
    const char* errorName;
    const char* error;
  } cases[] = {
      {"get without a session", offline->get(uri("/auth")), "PeerIDAuthError", "Session is nil"},
      {"get of an unresolvable host", unresolved->get(parseUri("http://nowhere/auth")),
       "PeerIDAuthError", "Could not get request obj"},
      {"post of an unresolvable host", unresolved->post(parseUri("http://nowhere/auth"), "{}", "x"),
       "PeerIDAuthError", "Could not get request obj"},
      {"post with another scheme", client->post(parseUri("ftp://127.0.0.1/auth"), "{}", "x"),
       "PeerIDAuthError", "Could not get request obj"},
      {"refused connection", client->get(parseUri(refused)), "HttpConnectionError",
       "Could not connect to remote host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.call), c.error);
    // The class matters as well as the text: a request that cannot be built is a PeerIDAuthError,
    // while a refused connection keeps the HTTP client's own error class.
    EXPECT_EQ(errorName(c.call), c.errorName);
  }
  // This client has a session of its own, which TearDown does not know about; `offline` has none
  // to close.
  waitFor(closeWait(unresolved->session));
}

// A service that takes the request and then answers nothing, or sends its head
// and a byte of the body now and then.
const char* kStallingServerScript = R"PY(
import socket, threading, time
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)

def serve(c):
    try:
        buf = b''
        while b'\r\n\r\n' not in buf:
            d = c.recv(65536)
            if not d:
                return
            buf += d
        if buf.split(b' ')[1] == b'/trickle':
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n')
            for _ in range(1000):
                time.sleep(0.1)
                c.sendall(b'x')
        else:
            while c.recv(65536):
                pass
    except OSError:
        pass
    finally:
        c.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The same arrangement around the stalling service. The random generator is handed straight to the
// client, because no test here signs anything.
class PeerIDAuthStallingServiceTest : public HttpClientTest {
 protected:
  PeerIDAuthStallingServiceTest()
      : server(kStallingServerScript, {}),
        client(PeerIDAuthClient::create(HttpSession::create(), newRng().value())) {}
  void TearDown() override {
    waitFor(closeWait(client->session));
    HttpClientTest::TearDown();
  }
  Uri uri(const std::string& path) const { return parseUri(server.url(path)); }

  HttpServer server;
  Rc<PeerIDAuthClient> client;
};

// The session's head limit is two minutes and its body reads have none: the
// client's own limit ends the exchange, counts it, and leaves nothing open
// (the fixture's tracker counts).
TEST_F(PeerIDAuthStallingServiceTest, AStallingServiceIsGivenUpAtTheReplyLimit) {
  // The limit has to stay well under the ten seconds allowed below, and under the roughly 100
  // seconds that /trickle needs to send 1000 bytes at one every 0.1 seconds.
  client->replyTimeout = milliseconds(300);
  struct Case {
    const char* name;
    // Functions rather than futures: each exchange has to begin inside its own round, after the
    // counter and the clock are read. Calls made with the table would use up their limits while
    // earlier cases were running.
    std::function<Future<PeerIDAuthResponse, PeerIDAuthErrors>()> call;
  } cases[] = {
      {"a get answered by nothing", [&] { return client->get(uri("/silent")); }},
      {"a get whose body comes a byte now and then",
       [&] { return client->get(uri("/trickle")); }},
      {"a post answered by nothing",
       [&] { return client->post(uri("/silent"), "{}", "libp2p-PeerID x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps its value from one case to the next, so each round compares with its own
    // starting value and expects exactly one more.
    const double before = testing::sampleOf(peerIdAuthTimeouts(),
                                            "libp2p_peer_id_auth_client_timeouts_total");
    const Moment start = now();
    auto call = c.call();
    // The bound turns an exchange that never ends into a failed test instead of a hung one. The
    // trickling case shows that the limit covers the whole reply: bytes keep arriving, so a limit
    // on silence alone would not end it.
    ASSERT_TRUE(testing::eventually([&] { return call.finished(); }, seconds(10)))
        << "the client waits for the service past its limit";
    // `start` is taken before the call, so the measured time cannot be shorter than the limit
    // unless the client gave up early.
    EXPECT_GE(now() - start, client->replyTimeout);
    EXPECT_EQ(failureOf(call), "Reply not received within the time limit");
    EXPECT_EQ(errorName(call), "HttpReadError");
    EXPECT_EQ(testing::sampleOf(peerIdAuthTimeouts(), "libp2p_peer_id_auth_client_timeouts_total"),
              before + 1);
  }
}

// The statement runs in a child process, which has to die with this text on its error output.
// Nothing needs to listen at the address, since the missing session ends the call before a
// connection is tried.
TEST(PeerIDAuthClientDeathTest, PostNeedsASession) {
  auto rng = newRng().value();
  auto client = PeerIDAuthClient::create(nullptr, rng);
  EXPECT_DEATH((void)client->post(parseUri("http://127.0.0.1/"), "{}", "x"), "Session is nil");
}

}  // namespace
}  // namespace ravo
