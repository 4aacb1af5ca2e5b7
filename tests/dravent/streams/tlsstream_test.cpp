// The TLS stream: error texts, PEM keys and certificates, set-up checks, interop
// with openssl's s_server and s_client over 127.0.0.1, and the connection's end
// in its several forms between two of our own streams.
#include "dravent/streams/tlsstream.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/streams/stream_support.h"
#include "dravent/streams/tls_support.h"

namespace ravo {
namespace {

using testing::Anchors;
using testing::Child;
using testing::failureOf;
using testing::steps;
using testing::TlsMaterial;
using SS = AsyncStreamState;

template <class F>
int errCodeOf(const F& fut) {
  try {
    std::rethrow_exception(fut.error());
  } catch (const TLSStreamProtocolError& e) {
    return e.errCode;
  } catch (...) {
  }
  return -1;
}

template <class Fn>
std::string raisedBy(Fn fn) {
  try {
    fn();
  } catch (const CatchableError& e) {
    return e.msg();
  }
  return "";
}

const TlsMaterial& material() {
  return TlsMaterial::get();
}

// ---- error texts ----

TEST(TlsErrorTextTest, Codes) {
  const std::pair<int, std::string> cases[] = {
      {7,
       "(BadMac) Decryption found an invalid padding, or the record MAC is not correct (code: 7)"},
      {296, "(RecvFatalAlert) Fatal alert (40) received from the peer (code: 296)"},
      {552, "(SendFatalAlert) Fatal alert (40) sent to the peer (code: 552)"},
      {11, "(11) Unknown error (code: 11)"},
      {256, "(256) Unknown error (code: 256)"},
      {0, "(NoError) No error (code: 0)"},
      {14, "(BadHandshake) Incoming handshake message decoding failed. (code: 14)"},
      {26,
       "(InvalidAlgorithm) Unsupported or invalid algorithm (ECDHE curve, signature algorithm, "
       "hash function (code: 26)"},
      {31, "(SslIoError) I/O error or premature close on underlying transport stream (code: 31)"},
      {34, "(X509TruncatedError) Truncated certificate (code: 34)"},
      {54, "(X509Expired) Certificate is expired or not yet valid (code: 54)"},
      {56, "(X509BadServerName) Expected server name was not found in the chain (code: 56)"},
      {62, "(X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    TLSStreamProtocolError e = newTLSStreamProtocolError(code);
    EXPECT_EQ(e.msg(), text);
    EXPECT_EQ(e.errCode, code);
  }
  EXPECT_EQ(newTLSStreamProtocolError("plain").errCode, 0);
}

// ---- PEM, keys and certificates ----

TEST(TlsPemTest, Failures) {
  const auto& m = material();
  std::string cert = m.text("leaf-rsa.pem");
  std::string key = m.text("leaf-rsa.key");
  std::string openEnded = cert.substr(0, cert.find("-----END"));
  std::string garbageCert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  std::string garbageKey = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const Case cases[] = {
      {"empty text", [] { (void)pemDecode(""); }, "Empty PEM message"},
      {"object without its END line", [&] { (void)pemDecode(openEnded); }, "Invalid PEM encoding"},
      {"text after the last object", [&] { (void)pemDecode(cert + "trailing words"); },
       "Invalid PEM encoding"},
      {"traditional RSA key only",
       [&] { (void)TLSPrivateKey::init(m.text("rsa-traditional.key")); },
       "Could not find private key"},
      {"certificates only, as a key", [&] { (void)TLSPrivateKey::init(cert); },
       "Could not find private key"},
      {"empty key bytes", [] { (void)TLSPrivateKey::init(ByteView()); }, "Incorrect private key"},
      {"undecodable key", [&] { (void)TLSPrivateKey::init(garbageKey); },
       newTLSStreamProtocolError(41).msg()},
      {"key only, as a certificate", [&] { (void)TLSCertificate::init(key); },
       "Could not find any certificates"},
      {"undecodable certificate", [&] { (void)TLSCertificate::init(garbageCert); },
       "Could not decode certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedBy(c.call), c.error);
  }
}

TEST(TlsPemTest, KeysAndChains) {
  const auto& m = material();
  auto rsa = TLSPrivateKey::init(m.text("leaf-rsa.key"));
  EXPECT_EQ(rsa->kind, TLSKeyType::RSA);
  EXPECT_EQ(rsa->rsakey.n_bitlen, 2048u);
  EXPECT_EQ(rsa->storage.size(), rsa->rsakey.plen + rsa->rsakey.qlen + rsa->rsakey.dplen +
                                     rsa->rsakey.dqlen + rsa->rsakey.iqlen);
  EXPECT_EQ(rsa->rsakey.p, rsa->storage.data());
  auto ec = TLSPrivateKey::init(m.text("leaf-ec.key"));
  EXPECT_EQ(ec->kind, TLSKeyType::EC);
  EXPECT_EQ(ec->eckey.curve, BR_EC_secp256r1);
  EXPECT_EQ(ec->eckey.xlen, 32u);
  // Two keys in one text: the first one counts.
  auto first = TLSPrivateKey::init(m.text("leaf-ec.key") + m.text("leaf-rsa.key"));
  EXPECT_EQ(first->kind, TLSKeyType::EC);

  auto chain = TLSCertificate::init(m.text("chain-rsa.pem"));
  ASSERT_EQ(chain->certs.size(), 3u);
  auto elements = pemDecode(m.text("chain-rsa.pem"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(elements[i].name, "CERTIFICATE");
    EXPECT_EQ(
        std::vector<uint8_t>(chain->certs[i].data, chain->certs[i].data + chain->certs[i].data_len),
        elements[i].data);
  }
  EXPECT_EQ(getSignerAlgo(chain->certs[0]), BR_KEYTYPE_EC);  // signed by the EC intermediate
  EXPECT_EQ(getSignerAlgo(chain->certs[1]), BR_KEYTYPE_RSA);
  auto ecByRsa = TLSCertificate::init(m.text("leaf-ec-rsa.pem"));
  EXPECT_EQ(getSignerAlgo(ecByRsa->certs[0]), BR_KEYTYPE_RSA);
  // Text before the first object is skipped.
  EXPECT_EQ(TLSCertificate::init("Bag Attributes\n" + m.text("leaf-ec.pem"))->certs.size(), 1u);
}

// ---- connections ----

// A TCP connection's end with its lower reader and writer.
struct Lower {
  Rc<StreamTransport> transport;
  Rc<AsyncStreamReader> reader;
  Rc<AsyncStreamWriter> writer;

  explicit Lower(Rc<StreamTransport> t)
      : transport(t), reader(newAsyncStreamReader(t)), writer(newAsyncStreamWriter(t)) {}
  void close() {
    waitFor(closeWait(reader));
    waitFor(closeWait(writer));
    waitFor(closeWait(transport));
  }
};

void closeTls(const Rc<TLSAsyncStream>& s) {
  waitFor(closeWait(Rc<AsyncStreamReader>(s->reader)));
  waitFor(closeWait(Rc<AsyncStreamWriter>(s->writer)));
}

std::string readSome(const Rc<TLSAsyncStream>& s, size_t want) {
  std::string got;
  while (got.size() < want) {
    char buf[4096];
    int64_t n = waitFor(readOnce(Rc<AsyncStreamReader>(s->reader), buf, sizeof buf));
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class TlsTest : public testing::StreamTest {
 protected:
  Anchors root{material().text("root.pem")};
};

Rc<StreamTransport> connectTo(uint16_t port) {
  return waitFor(connect(initTAddress("127.0.0.1", port)));
}

struct Leaf {
  const char* name;
  const char* key;
  const char* chain;
};
const Leaf kLeaves[] = {{"RSA", "leaf-rsa.key", "chain-rsa.pem"},
                        {"EC", "leaf-ec.key", "chain-ec.pem"}};

// s_server with a leaf and the rest of its chain; prints what it receives and
// sends what it is given.
std::unique_ptr<Child> opensslServer(const Leaf& leaf, uint16_t port) {
  const auto& m = material();
  auto c = std::make_unique<Child>(std::vector<std::string>{
      "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-quiet",
      "-cert", m.path(leaf.chain), "-key", m.path(leaf.key), "-cert_chain",
      m.path("ca-chain.pem")});
  testing::awaitListening(port);
  return c;
}

TEST_F(TlsTest, OurClientWithOpensslServer) {
  for (const Leaf& leaf : kLeaves) {
    SCOPED_TRACE(leaf.name);
    uint16_t port = testing::freePort();
    auto server = opensslServer(leaf, port);
    Lower low(connectTo(port));
    auto tls = newTLSClientAsyncStream(low.reader, low.writer, "localhost", TLSEngineBufferSize,
                                       TLSVersion::TLS12, TLSVersion::TLS12, {}, root.span());
    waitFor(handshake(tls));
    EXPECT_TRUE(tls->reader->handshaked);
    EXPECT_TRUE(handshake(tls).completed()) << "after the handshake: at once";
    waitFor(write(Rc<AsyncStreamWriter>(tls->writer), std::string("hello from ravo\n")));
    EXPECT_EQ(server->receive(16), "hello from ravo\n");
    server->send("hello from openssl\n");
    EXPECT_EQ(readSome(tls, 19), "hello from openssl\n");
    closeTls(tls);
    low.close();
  }
}

TEST_F(TlsTest, OurServerWithOpensslClient) {
  const auto& m = material();
  for (const Leaf& leaf : kLeaves) {
    SCOPED_TRACE(leaf.name);
    auto key = TLSPrivateKey::init(m.text(leaf.key));
    auto cert = TLSCertificate::init(m.text(leaf.chain));
    auto listener = createStreamServer(initTAddress("127.0.0.1", 0));
    auto accepted = accept(listener);
    // The root alone is trusted: verification needs the intermediate we present.
    Child client({"openssl", "s_client", "-connect",
                  "127.0.0.1:" + std::to_string(localAddress(*listener).port), "-tls1_2", "-quiet",
                  "-CAfile", m.path("root.pem"), "-verify_return_error", "-verify_hostname",
                  "localhost", "-servername", "localhost"});
    Lower low(waitFor(accepted));
    auto tls = newTLSServerAsyncStream(low.reader, low.writer, key, cert);
    client.send("hello from openssl\n");
    EXPECT_EQ(readSome(tls, 19), "hello from openssl\n");
    waitFor(write(Rc<AsyncStreamWriter>(tls->writer), std::string("hello from ravo\n")));
    EXPECT_EQ(client.receive(16), "hello from ravo\n");
    client.closeInput();
    closeTls(tls);
    low.close();
    waitFor(closeWait(listener));
  }
}

TEST_F(TlsTest, VerificationAgainstOpensslServer) {
  using F = TLSFlags;
  struct Case {
    const char* name;
    std::string serverName;
    EnumSet<TLSFlags> flags;
    bool testRoot;  // trust the test root instead of the compiled anchors
    int code;       // 0: the handshake succeeds
  };
  const Case cases[] = {
      {"untrusted chain", "localhost", {}, false, 62},
      {"untrusted chain, no host check", "localhost", {F::NoVerifyHost}, false, 0},
      {"wrong name", "wrong.example", {}, true, 56},
      {"wrong name, no host check", "wrong.example", {F::NoVerifyHost}, false, 56},
      {"wrong name, no name check", "wrong.example", {F::NoVerifyServerName}, true, 0},
      {"no checks", "", {F::NoVerifyHost, F::NoVerifyServerName}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = testing::freePort();
    auto server = opensslServer(kLeaves[0], port);
    Lower low(connectTo(port));
    auto tls = newTLSClientAsyncStream(low.reader, low.writer, c.serverName, TLSEngineBufferSize,
                                       TLSVersion::TLS12, TLSVersion::TLS12, c.flags,
                                       c.testRoot ? root.span() : compiledTrustAnchors());
    auto hs = handshake(tls);
    pollFor(hs);
    if (c.code == 0) {
      EXPECT_TRUE(hs.completed()) << testing::errorText(hs);
    } else {
      EXPECT_EQ(errCodeOf(hs), c.code) << testing::errorText(hs);
      EXPECT_EQ(testing::errorText(hs), newTLSStreamProtocolError(c.code).msg());
      // A wait that starts after the end fails the same way.
      auto late = handshake(tls);
      EXPECT_EQ(errCodeOf(pollFor(late)), c.code);
    }
    closeTls(tls);
    low.close();
  }
}

TEST_F(TlsTest, CompiledAnchorsAreCertificationAuthorities) {
  auto anchors = compiledTrustAnchors();
  ASSERT_GT(anchors.size(), 0u);
  for (const auto& ta : anchors) {
    EXPECT_EQ(ta.flags, static_cast<unsigned>(BR_X509_TA_CA));
    EXPECT_TRUE(ta.pkey.key_type == BR_KEYTYPE_RSA || ta.pkey.key_type == BR_KEYTYPE_EC);
    EXPECT_GT(ta.dn.len, 0u);
  }
}

TEST_F(TlsTest, SetUpChecksAndSizes) {
  const auto& m = material();
  auto ecKey = TLSPrivateKey::init(m.text("leaf-ec.key"));
  auto byRsa = TLSCertificate::init(m.text("leaf-ec-rsa.pem"));
  auto listener = createStreamServer(initTAddress("127.0.0.1", 0));
  auto accepted = accept(listener);
  Lower c(waitFor(connect(localAddress(*listener))));
  Lower s(waitFor(accepted));
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { (void)newTLSClientAsyncStream(c.reader, c.writer, ""); },
       "serverName must not be empty string"},
      {[&] { (void)newTLSServerAsyncStream(s.reader, s.writer, nullptr, byRsa); },
       "Incorrect private key"},
      {[&] { (void)newTLSServerAsyncStream(s.reader, s.writer, ecKey, nullptr); },
       "Incorrect certificate"},
      {[&] { (void)newTLSServerAsyncStream(s.reader, s.writer, ecKey, makeRc<TLSCertificate>()); },
       "Incorrect certificate"},
  };
  for (const auto& [call, text] : failures) EXPECT_EQ(raisedBy(call), text);

  // An empty name is fine without the name check; buffers have their floors.
  auto client =
      newTLSClientAsyncStream(c.reader, c.writer, "", 1000, TLSVersion::TLS12, TLSVersion::TLS12,
                              {TLSFlags::NoVerifyServerName, TLSFlags::NoVerifyHost});
  EXPECT_EQ(client->sbuffer.size(), 33178u);
  EXPECT_EQ(client->reader->buffer->backend.capacity(), 16384u);
  EXPECT_EQ(client->writer->queue->maxsize, 1000);
  // An EC key whose certificate an RSA authority signed.
  auto server = newTLSServerAsyncStream(s.reader, s.writer, ecKey, byRsa, 40000);
  EXPECT_EQ(server->sbuffer.size(), 40000u);
  EXPECT_EQ(server->reader->buffer->backend.capacity(), 40000u);
  EXPECT_EQ(server->writer->queue->maxsize, 40000);
  waitFor(handshake(client));
  waitFor(write(Rc<AsyncStreamWriter>(client->writer), std::string("ec")));
  EXPECT_EQ(readSome(server, 2), "ec");
  closeTls(client);
  closeTls(server);
  c.close();
  s.close();
  waitFor(closeWait(listener));
}

// ---- between two streams of ours ----

// A lower reader between the transport and a TLS stream that can fail or
// corrupt what passes.
class FaultyReader : public AsyncStreamReader {
 public:
  bool fail = false;
  bool corrupt = false;
};

Future<void, Raises<>> faultyReadLoop(Rc<AsyncStreamReader> r) {
  auto* s = static_cast<FaultyReader*>(r.get());
  std::vector<uint8_t> buf(16384);
  try {
    for (;;) {
      int64_t n = co_await readOnce(s->rsource, buf.data(), static_cast<int64_t>(buf.size()));
      if (n == 0) break;
      if (s->fail) {
        s->state = SS::Error;
        s->error = std::make_exception_ptr(AsyncStreamReadError("injected read failure"));
        break;
      }
      if (s->corrupt) buf[static_cast<size_t>(n) - 1] ^= 0x55;
      co_await upload(s->buffer, buf.data(), n);
    }
  } catch (const CatchableError&) {
  }
  if (s->state == SS::Running) s->state = SS::Finished;
  s->buffer->forget();
}

// A lower writer that passes writes on until told to fail.
class FaultyWriter : public AsyncStreamWriter {
 public:
  bool fail = false;
};

Future<void, Raises<>> faultyWriteLoop(Rc<AsyncStreamWriter> w) {
  auto* s = static_cast<FaultyWriter*>(w.get());
  Rc<WriteQueue> queue = s->queue;
  try {
    for (;;) {
      co_await queue->waitItem();
      if (queue->empty()) continue;
      if (s->fail) {
        s->state = SS::Error;
        s->error = std::make_exception_ptr(AsyncStreamWriteError("injected write failure"));
        queue->failAll(s->error);
        break;
      }
      WriteItem& item = queue->front();
      std::vector<uint8_t> bytes(item.data(), item.data() + item.size);
      item.advance(item.size);
      co_await write(s->wsource, std::move(bytes));
      queue->finishFront();
    }
  } catch (const CatchableError&) {
  }
}

class TlsPairTest : public TlsTest {
 protected:
  void SetUp() override {
    const auto& m = material();
    key = TLSPrivateKey::init(m.text("leaf-rsa.key"));
    cert = TLSCertificate::init(m.text("chain-rsa.pem"));
    listener = createStreamServer(initTAddress("127.0.0.1", 0));
  }
  void TearDown() override {
    for (auto* s : {&client, &server})
      if (*s) closeTls(*s);
    for (auto* l : {&clientLow, &serverLow})
      if (*l) (*l)->close();
    waitFor(closeWait(listener));
    TlsTest::TearDown();
  }
  // Connects the two ends over TCP.
  void connectPair() {
    auto accepted = accept(listener);
    clientLow = std::make_unique<Lower>(waitFor(connect(localAddress(*listener))));
    serverLow = std::make_unique<Lower>(waitFor(accepted));
  }
  // Starts both TLS ends, with the given lower streams on the client side.
  void startTls(Rc<AsyncStreamReader> cr, Rc<AsyncStreamWriter> cw,
                TLSVersion clientMax = TLSVersion::TLS12,
                TLSVersion clientMin = TLSVersion::TLS12) {
    client = newTLSClientAsyncStream(cr, cw, "localhost", TLSEngineBufferSize, clientMin, clientMax,
                                     {}, root.span());
    server = newTLSServerAsyncStream(serverLow->reader, serverLow->writer, key, cert);
  }
  void open(TLSVersion clientMax = TLSVersion::TLS12, TLSVersion clientMin = TLSVersion::TLS12) {
    connectPair();
    startTls(clientLow->reader, clientLow->writer, clientMax, clientMin);
  }
  // A handshaked pair whose client reads through a faulty reader, with a client
  // write the server does not read, so that it stays pending.
  Rc<FaultyReader> openWithFaultyReader() {
    connectPair();
    auto fr = makeRc<FaultyReader>();
    init(Rc<AsyncStreamReader>(fr), clientLow->reader, &faultyReadLoop, 16384);
    startTls(fr, clientLow->writer);
    waitFor(handshake(client));
    pending = write(cw(), std::string(8 << 20, 'p'));
    waitFor(sleepAsync(milliseconds(50)));
    return fr;
  }
  Rc<AsyncStreamWriter> cw() const { return client->writer; }
  Rc<AsyncStreamReader> cr() const { return client->reader; }
  Rc<AsyncStreamWriter> sw() const { return server->writer; }
  Rc<AsyncStreamReader> sr() const { return server->reader; }

  Rc<TLSPrivateKey> key;
  Rc<TLSCertificate> cert;
  Rc<StreamServer> listener;
  std::unique_ptr<Lower> clientLow, serverLow;
  Rc<TLSAsyncStream> client, server;
  Future<void, StreamErrors> pending;
};

TEST_F(TlsPairTest, WritesArriveInOrderAndLargeOnesInPieces) {
  open();
  waitFor(handshake(client));
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  auto a = write(cw(), std::string("first|"));
  auto b = write(cw(), big);
  auto c = write(cw(), std::string("|last"));
  std::string got = readSome(server, big.size() + 11);
  EXPECT_EQ(got, "first|" + big + "|last");
  waitFor(allFutures(a, b, c));
  EXPECT_TRUE(a.completed() && b.completed() && c.completed());
  EXPECT_EQ(client->writer->bytesCount, big.size() + 11);
}

TEST_F(TlsPairTest, PeerDropsBeforeTheHandshake) {
  open();
  auto hs = handshake(client);
  waitFor(closeWait(serverLow->transport));
  EXPECT_EQ(failureOf(hs), "Connection to the remote peer has been lost");
  EXPECT_EQ(errCodeOf(hs), 0);
}

TEST_F(TlsPairTest, PeerDropsAfterTheHandshake) {
  open();
  waitFor(handshake(client));
  waitFor(write(sw(), std::string("buffered")));
  waitFor(sleepAsync(milliseconds(50)));
  closeTls(server);
  server = nullptr;
  waitFor(closeWait(serverLow->transport));
  EXPECT_EQ(readSome(client, 100), "buffered");
  char c;
  EXPECT_EQ(waitFor(readOnce(cr(), &c, 1)), 0);
  EXPECT_EQ(client->reader->state, SS::Finished);
  EXPECT_FALSE(client->reader->error);
  EXPECT_EQ(failureOf(write(cw(), std::string("x"))),
            "Stream finished or remote side dropped connection");
}

TEST_F(TlsPairTest, ClosingTheReaderFailsAWaitingWrite) {
  open();
  waitFor(handshake(client));
  // The server reads nothing: a large write stays pending.
  auto pending = write(cw(), std::string(8 << 20, 'w'));
  waitFor(sleepAsync(milliseconds(50)));
  ASSERT_FALSE(pending.finished());
  waitFor(closeWait(cr()));
  EXPECT_EQ(failureOf(pending), "Stream is already closed");
  EXPECT_EQ(client->writer->state, SS::Stopped);
  EXPECT_EQ(client->reader->state, SS::Closed);
}

TEST_F(TlsPairTest, LowerWriterFails) {
  connectPair();
  auto fw = makeRc<FaultyWriter>();
  init(Rc<AsyncStreamWriter>(fw), clientLow->writer, &faultyWriteLoop, 0);
  startTls(clientLow->reader, fw);
  waitFor(handshake(client));
  fw->fail = true;
  auto w = write(cw(), std::string(8 << 20, 'd'));
  EXPECT_EQ(failureOf(w), "injected write failure");
  EXPECT_EQ(w.error(), fw->error) << "the lower writer's own error";
  waitFor(join(Rc<AsyncStreamWriter>(client->writer)));
  EXPECT_EQ(client->writer->state, SS::Error);
  EXPECT_EQ(client->reader->state, SS::Finished);
  waitFor(closeWait(Rc<AsyncStreamWriter>(fw)));
}

TEST_F(TlsPairTest, LowerReaderFails) {
  auto fr = openWithFaultyReader();
  fr->fail = true;
  waitFor(write(sw(), std::string("trigger")));
  pollFor(pending);
  EXPECT_EQ(failureOf(pending),
            "Write stream failed, originated from [AsyncStreamReadError] injected read failure");
  try {
    std::rethrow_exception(pending.error());
  } catch (const TLSStreamWriteError& e) {
    EXPECT_EQ(e.parent(), fr->error);
  }
  char c;
  EXPECT_EQ(failureOf(readOnce(cr(), &c, 1)), "injected read failure");
  waitFor(closeWait(Rc<AsyncStreamReader>(fr)));
}

TEST_F(TlsPairTest, CorruptRecordFailsWithBadMac) {
  auto fr = openWithFaultyReader();
  fr->corrupt = true;
  waitFor(write(sw(), std::string("tampered")));
  pollFor(pending);
  EXPECT_EQ(errCodeOf(pending), 7);
  EXPECT_EQ(testing::errorText(pending), newTLSStreamProtocolError(7).msg());
  EXPECT_EQ(client->reader->state, SS::Finished);
  waitFor(closeWait(Rc<AsyncStreamReader>(fr)));
}

TEST_F(TlsPairTest, VersionMismatchAlerts) {
  open(TLSVersion::TLS11, TLSVersion::TLS10);
  auto ch = handshake(client);
  auto sh = handshake(server);
  // The server refuses with alert 70; the client refuses that alert's record.
  EXPECT_EQ(failureOf(sh), "(SendFatalAlert) Fatal alert (70) sent to the peer (code: 582)");
  EXPECT_EQ(errCodeOf(sh), 582);
  EXPECT_EQ(failureOf(ch),
            "(UnsupportedVersion) Incoming protocol or record version is unsupported (code: 3)");
}

}  // namespace
}  // namespace ravo
