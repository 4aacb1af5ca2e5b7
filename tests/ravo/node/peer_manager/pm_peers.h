// Peers for the peer-manager tests that talk: a protocol that holds its
// streams open (standing for relay streams where the router is not needed),
// the metadata port's test double and the remote peer's side of it, and
// listeners that refuse or never speak.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/port_support.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_metadata/metadata_port.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo::testing {

// Keeps every stream negotiated for its id open until the remote closes it.
class HoldProtocol : public LPProtocol {
 public:
  explicit HoldProtocol(std::string codec) {
    setCodec(std::move(codec));
    setHandler([this](Rc<Connection> conn, std::string) { return hold(conn); });
  }
  std::vector<Rc<Connection>> held;

 private:
  Future<void> hold(Rc<Connection> conn) {
    Rc<HoldProtocol> self(this);
    held.push_back(conn);
    uint8_t buf[256];
    for (;;) {
      auto read = conn->readOnce(buf, sizeof buf);
      co_await awaitFinished(read);
      if (!read.completed() || read.value() == 0) break;
    }
    co_await conn->close();
  }
};

// The remote side of the metadata exchange, played by the scripted peer: it
// reads the request and answers the cluster id given as text ("" for a record
// without one; "never" for no answer at all, the stream held open until the
// switch stops).
class MetadataAnswer : public ScriptedPeer {
 public:
  explicit MetadataAnswer(const std::string& answer)
      : ScriptedPeer(std::string(RavoMetadataCodec)) {
    maxFrame = MetadataMaxMessageSize;
    if (answer == "never") {
      reply = stalling();
      return;
    }
    RavoMetadataResponse r;
    if (!answer.empty()) r.clusterId = static_cast<uint32_t>(std::stoul(answer));
    reply = sending({encode(r)});
  }
};

// The node's metadata port: the real exchange, counted. With `gate` set, it
// first waits for the gate and answers the node's own cluster without using
// the stream.
class MetadataDouble : public RavoMetadataPort {
 public:
  explicit MetadataDouble(uint32_t cluster, Duration timeout = DefaultMetadataRequestTimeout)
      : RavoMetadataPort(cluster),
        service(RavoMetadata::create(
            cluster, [] { return std::vector<uint16_t>{}; }, timeout)) {}
  Rc<RavoMetadata> service;
  Rc<AsyncEvent> gate;
  int requests = 0;

  Duration requestTimeout() const override { return service->requestTimeout; }
  Future<MetadataResult> request(Rc<Connection> conn, Moment deadline) override {
    Rc<MetadataDouble> self(this);
    ++requests;
    if (gate) {
      auto g = gate;
      co_await g->wait();
      co_await conn->close();
      co_return MetadataResult(ok(RavoMetadataResponse{clusterId, {}}));
    }
    co_return co_await service->request(conn, deadline);
  }
};

// A TCP port on 127.0.0.1 that nothing listens on.
inline uint16_t closedPort() {
  return freePort();
}

// A python3 socket on 127.0.0.1 that accepts and never speaks, until destroyed
// (the child is ended by its pid).
class SilentListener {
 public:
  SilentListener() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      execlp("python3", "python3", "-c",
             "import socket\n"
             "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)\n"
             "print(s.getsockname()[1], flush=True)\n"
             "held = []\n"
             "while True: held.append(s.accept())\n",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    // The pipe stays open while the child runs: a write to a closed pipe
    // would end it.
    out_ = fds[0];
    char line[32] = {};
    ssize_t n = ::read(out_, line, sizeof line - 1);
    if (n > 0) port = static_cast<uint16_t>(std::atoi(line));
  }
  ~SilentListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    ::close(out_);
  }
  uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline std::vector<MultiAddress> tcpAt(uint16_t port) {
  return {addr("/ip4/127.0.0.1/tcp/" + std::to_string(port))};
}

inline std::vector<MultiAddress> addrsOf(const Rc<Switch>& sw) {
  return sw->peerInfo->listenAddrs;
}

}  // namespace ravo::testing
