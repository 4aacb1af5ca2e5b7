// Helpers of the TLS tests: keys and certificates made once by the openssl CLI,
// openssl's s_server and s_client as black-box peers with their standard input
// and output on pipes, and trust anchors made from a test root certificate.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/port_support.h"
#include "dravent/streams/tlsstream.h"
#include "test_support.h"

extern char** environ;

namespace ravo::testing {

// Files under one temporary directory:
//   root.pem            self-signed RSA root
//   inter.pem           EC (P-256) intermediate signed by the root
//   leaf-rsa.pem/.key   RSA leaf for "localhost", signed by the intermediate
//   leaf-ec.pem/.key    EC leaf for "localhost", signed by the intermediate
//   leaf-ec-rsa.pem     the EC leaf's key certified by the RSA root directly
//   chain-rsa.pem       leaf-rsa, inter, root (three certificates)
//   chain-ec.pem        leaf-ec, inter, root
//   ca-chain.pem        inter, root
//   rsa-traditional.key the RSA leaf key as "RSA PRIVATE KEY"
class TlsMaterial {
 public:
  static const TlsMaterial& get() {
    static TlsMaterial m;
    return m;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string text(const std::string& name) const { return readFile(path(name)); }

 private:
  TlsMaterial() {
    char tmpl[] = "/tmp/ravo-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string script = "set -e; cd " + dir_ + R"SH(
q() { "$@" >/dev/null 2>&1; }
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key
q openssl req -x509 -new -key root.key -subj /CN=ravo-test-root -days 30 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out inter.key
q openssl req -new -key inter.key -subj /CN=ravo-test-inter -out inter.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
q openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 \
  -extfile ca.ext -out inter.pem
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment,keyAgreement\nextendedKeyUsage=serverAuth\n' > leaf.ext
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf-rsa.key
q openssl req -new -key leaf-rsa.key -subj /CN=localhost -out leaf-rsa.csr
q openssl x509 -req -in leaf-rsa.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 \
  -extfile leaf.ext -out leaf-rsa.pem
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf-ec.key
q openssl req -new -key leaf-ec.key -subj /CN=localhost -out leaf-ec.csr
q openssl x509 -req -in leaf-ec.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 \
  -extfile leaf.ext -out leaf-ec.pem
q openssl x509 -req -in leaf-ec.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 \
  -extfile leaf.ext -out leaf-ec-rsa.pem
cat leaf-rsa.pem inter.pem root.pem > chain-rsa.pem
cat leaf-ec.pem inter.pem root.pem > chain-ec.pem
cat inter.pem root.pem > ca-chain.pem
q openssl rsa -in leaf-rsa.key -traditional -out rsa-traditional.key
)SH";
    if (std::system(script.c_str()) != 0) std::abort();
  }
  ~TlsMaterial() { (void)std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// A child process with its standard input and output on pipes (standard error
// goes to /dev/null unless `keepStderr`).
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& s) const {
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Output until it holds `want` bytes, the child closes it or 10 s pass; the
  // thread's loop keeps running meanwhile, so our side can send.
  std::string receive(size_t want) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) {
        waitFor(sleepAsync(milliseconds(2)));
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Waits until something listens on the port.
inline void awaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// Trust anchors made from certificates, owning the bytes they point to.
class Anchors {
 public:
  explicit Anchors(const std::string& pem) {
    for (const PEMElement& e : pemDecode(pem)) {
      auto h = std::make_unique<Held>();
      br_x509_decoder_context dc;
      br_x509_decoder_init(&dc, &append, &h->dn);
      br_x509_decoder_push(&dc, e.data.data(), e.data.size());
      const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
      if (!pk || br_x509_decoder_last_error(&dc) != 0) std::abort();
      br_x509_trust_anchor ta{};
      ta.flags = BR_X509_TA_CA;
      ta.pkey.key_type = pk->key_type;
      if (pk->key_type == BR_KEYTYPE_RSA) {
        h->a.assign(pk->key.rsa.n, pk->key.rsa.n + pk->key.rsa.nlen);
        h->b.assign(pk->key.rsa.e, pk->key.rsa.e + pk->key.rsa.elen);
        ta.pkey.key.rsa = {h->a.data(), h->a.size(), h->b.data(), h->b.size()};
      } else {
        h->a.assign(pk->key.ec.q, pk->key.ec.q + pk->key.ec.qlen);
        ta.pkey.key.ec = {pk->key.ec.curve, h->a.data(), h->a.size()};
      }
      ta.dn = {h->dn.data(), h->dn.size()};
      anchors_.push_back(ta);
      held_.push_back(std::move(h));
    }
  }
  std::span<const br_x509_trust_anchor> span() const { return anchors_; }

 private:
  struct Held {
    std::vector<unsigned char> dn, a, b;
  };
  static void append(void* ctx, const void* p, size_t n) {
    auto* v = static_cast<std::vector<unsigned char>*>(ctx);
    v->insert(v->end(), static_cast<const unsigned char*>(p),
              static_cast<const unsigned char*>(p) + n);
  }
  std::vector<std::unique_ptr<Held>> held_;
  std::vector<br_x509_trust_anchor> anchors_;
};

}  // namespace ravo::testing
