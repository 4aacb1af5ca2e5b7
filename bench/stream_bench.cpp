// Throughput of the layered streams: a TLS stream pair over loopback TCP beside
// two BearSSL engines that pass records to each other in memory (the most the
// engine can do, with no sockets and no event loop), and plain stream readers
// and writers over loopback TCP. The key and certificate are made once by the
// openssl CLI.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dravent/dravent.h"
#include "dravent/streams/asyncstream.h"
#include "dravent/streams/tlsstream.h"

namespace ravo {
namespace {

// Each benchmark moves 64 KiB one way per iteration and counts only that payload, so the three
// rates compare directly. The engine benchmark moves its records by hand with passRecords, while
// the two stream benchmarks get a connected socket pair from Loopback and share roundOnce. Both
// TLS benchmarks take their key and certificate from Credentials::get. Connecting, handshakes and
// closing stay outside the timed loops.
constexpr size_t kChunk = 64 * 1024;

struct Credentials {
  Rc<TLSPrivateKey> key;
  Rc<TLSCertificate> cert;

  // The function-local static runs its lambda on the first call and later calls return the same
  // object. That matters because the benchmark library may enter a benchmark function several
  // times while it settles on an iteration count.
  static Credentials& get() {
    static Credentials c = [] {
      // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/ravo-bench-XXXXXX";
      std::string dir = mkdtemp(tmpl);
      std::string cmd = "cd " + dir +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                        " -subj /CN=localhost -days 1 -keyout key.pem -out cert.pem"
                        " >/dev/null 2>&1";
      // The steps are chained with &&, so a failed cd or openssl shows up in the exit status.
      if (std::system(cmd.c_str()) != 0) std::abort();
      auto read = [&](const char* name) {
        std::string s;
        FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
      };
      // Both files are in memory once this line is done; only then may the directory be removed.
      Credentials out{TLSPrivateKey::init(read("key.pem")), TLSCertificate::init(read("cert.pem"))};
      (void)std::system(("rm -rf " + dir).c_str());
      return out;
    }();
    return c;
  }
};

// ---- BearSSL alone: two engines wired back to back in memory ----

// Moves every pending record of `from` into `to`; true when something moved.
bool passRecords(br_ssl_engine_context* from, br_ssl_engine_context* to) {
  bool moved = false;
  for (;;) {
    size_t out = 0, room = 0;
    // Null means `from` has nothing left to send, which is the usual way out.
    unsigned char* rec = br_ssl_engine_sendrec_buf(from, &out);
    if (!rec) return moved;
    // Null means `to` cannot take record bytes now, for example while decrypted data waits to be
    // read. The pending bytes stay in `from` for a later call.
    unsigned char* in = br_ssl_engine_recvrec_buf(to, &room);
    if (!in) return moved;
    // With 100 bytes pending and room for 5, 5 are copied and acknowledged on both sides, and the
    // next turn offers the other 95.
    size_t n = std::min(out, room);
    std::memcpy(in, rec, n);
    br_ssl_engine_sendrec_ack(from, n);
    br_ssl_engine_recvrec_ack(to, n);
    moved = true;
  }
}

void BM_BearSslEngines(benchmark::State& state) {
  auto& cred = Credentials::get();
  br_ssl_client_context cc;
  br_x509_minimal_context x509;
  X509NoAnchorContext xwc;
  br_ssl_server_context sc;
  std::vector<unsigned char> cbuf(BR_SSL_BUFSIZE_BIDI), sbuf(BR_SSL_BUFSIZE_BIDI);
  br_ssl_client_init_full(&cc, &x509, nullptr, 0);
  x509_noanchor_init(&xwc, &x509.vtable);
  // This replaces the validator that br_ssl_client_init_full installed, so it has to come after
  // that call.
  br_ssl_engine_set_x509(&cc.eng, &xwc.vtable);
  br_ssl_engine_set_buffer(&cc.eng, cbuf.data(), cbuf.size(), 1);
  br_ssl_engine_set_versions(&cc.eng, BR_TLS12, BR_TLS12);
  br_ssl_server_init_full_ec(&sc, cred.cert->certs.data(), cred.cert->certs.size(), BR_KEYTYPE_EC,
                             &cred.key->eckey);
  br_ssl_engine_set_buffer(&sc.eng, sbuf.data(), sbuf.size(), 1);
  br_ssl_engine_set_versions(&sc.eng, BR_TLS12, BR_TLS12);
  br_ssl_client_reset(&cc, "localhost", 0);
  br_ssl_server_reset(&sc);
  // The server's side is tried only when the client had nothing to pass. If neither moved a byte,
  // the handshake is stuck and would loop forever, hence the abort.
  while (!(br_ssl_engine_current_state(&cc.eng) & BR_SSL_SENDAPP))
    if (!passRecords(&cc.eng, &sc.eng) && !passRecords(&sc.eng, &cc.eng)) std::abort();

  std::vector<unsigned char> chunk(kChunk, 'b');
  for (auto _ : state) {
    size_t sent = 0, received = 0;
    // The loop ends on bytes decrypted by the server, not on bytes the client accepted, so no data
    // is left over for the next iteration.
    while (received < kChunk) {
      size_t room = 0;
      unsigned char* app = sent < kChunk ? br_ssl_engine_sendapp_buf(&cc.eng, &room) : nullptr;
      if (app) {
        size_t n = std::min(room, kChunk - sent);
        std::memcpy(app, chunk.data() + sent, n);
        br_ssl_engine_sendapp_ack(&cc.eng, n);
        // Closes the current record even if it is not full; otherwise a short last piece could
        // stay in the client and `received` would never reach kChunk.
        br_ssl_engine_flush(&cc.eng, 0);
        sent += n;
      }
      passRecords(&cc.eng, &sc.eng);
      size_t len = 0;
      unsigned char* plain = br_ssl_engine_recvapp_buf(&sc.eng, &len);
      if (plain) {
        benchmark::DoNotOptimize(plain[0]);
        // Frees the server's input buffer; without this it would take no further records.
        br_ssl_engine_recvapp_ack(&sc.eng, len);
        received += len;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_BearSslEngines);

// ---- streams over loopback TCP ----

struct Loopback {
  Rc<StreamServer> listener;
  Rc<StreamTransport> a, b;

  Loopback() {
    // Port 0 lets the system choose a free port, which localAddress reads back for the connect.
    listener = createStreamServer(initTAddress("127.0.0.1", 0));
    auto accepted = accept(listener);
    a = waitFor(connect(localAddress(*listener)));
    b = waitFor(accepted);
  }
  ~Loopback() {
    waitFor(closeWait(a));
    waitFor(closeWait(b));
    waitFor(closeWait(listener));
  }
};

// Writes one chunk and reads it back on the other side.
Future<void, StreamErrors> roundOnce(Rc<AsyncStreamWriter> w, Rc<AsyncStreamReader> r,
                                     const std::vector<uint8_t>* chunk,
                                     std::vector<uint8_t>* sink) {
  // The write is started but not awaited yet. A chunk larger than the buffers on the way needs the
  // reader running, so awaiting the write first could hang.
  auto sent = write(w, chunk->data(), static_cast<int64_t>(chunk->size()));
  co_await readExactly(r, sink->data(), static_cast<int64_t>(sink->size()));
  co_await sent;
}

void BM_TlsStream(benchmark::State& state) {
  auto& cred = Credentials::get();
  Loopback net;
  auto cr = newAsyncStreamReader(net.a);
  auto cw = newAsyncStreamWriter(net.a);
  auto sr = newAsyncStreamReader(net.b);
  auto sw = newAsyncStreamWriter(net.b);
  auto client = newTLSClientAsyncStream(cr, cw, "localhost", TLSEngineBufferSize, TLSVersion::TLS12,
                                        TLSVersion::TLS12, {TLSFlags::NoVerifyHost});
  auto server = newTLSServerAsyncStream(sr, sw, cred.key, cred.cert);
  // Only the client is awaited, but its handshake cannot finish without the server's answers; both
  // sides run on the loop that waitFor drives.
  waitFor(handshake(client));
  std::vector<uint8_t> chunk(kChunk, 't'), sink(kChunk);
  for (auto _ : state)
    waitFor(roundOnce(Rc<AsyncStreamWriter>(client->writer), Rc<AsyncStreamReader>(server->reader),
                      &chunk, &sink));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  // Closing goes from the top down: the TLS streams, then the plain streams under them, then the
  // sockets in Loopback's destructor.
  for (auto* s : {&client, &server}) {
    waitFor(closeWait(Rc<AsyncStreamReader>((*s)->reader)));
    waitFor(closeWait(Rc<AsyncStreamWriter>((*s)->writer)));
  }
  for (Rc<AsyncStreamReader> r : {cr, sr}) waitFor(closeWait(r));
  for (Rc<AsyncStreamWriter> w : {cw, sw}) waitFor(closeWait(w));
}
BENCHMARK(BM_TlsStream);

void BM_PlainStreams(benchmark::State& state) {
  Loopback net;
  auto w = newAsyncStreamWriter(net.a);
  auto r = newAsyncStreamReader(net.b);
  std::vector<uint8_t> chunk(kChunk, 'p'), sink(kChunk);
  for (auto _ : state) waitFor(roundOnce(w, r, &chunk, &sink));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  waitFor(closeWait(w));
  waitFor(closeWait(r));
}
BENCHMARK(BM_PlainStreams);

}  // namespace
}  // namespace ravo
