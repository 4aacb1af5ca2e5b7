// A server of ours on a loop thread of its own, as the REST and metrics
// servers run, for the benchmarks that drive it from outside (wrk): `serve`
// runs on that thread, makes and starts the server and gives its bound port
// (0: it could not) and what closes it; the thread serves until the object is
// destroyed, then runs the closer on its loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "dravent/apps/http/httpserver.h"

namespace bench {

class ServerThread {
 public:
  using Serve = std::function<std::pair<uint16_t, std::function<void()>>()>;

  explicit ServerThread(Serve serve) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto [port, close] = serve();
      if (port == 0) {
        port_ = 1;  // nothing listens there; the caller's wrk run fails
        return;
      }
      port_ = port;
      while (!stop_) ravo::waitFor(ravo::sleepAsync(ravo::milliseconds(20)));
      close();
    });
    while (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerThread() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline const std::string kBody = "01234567890123456789";  // 20 bytes

inline ravo::Future<ravo::HttpResponseRef, ravo::CancelOnly> answer20(ravo::RequestFence fence) {
  using namespace ravo;
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  auto sent = respond(fence.value(), HttpCode::Http200, kBody);
  co_await awaitFinished(sent);
  if (sent.cancelled()) throw CancelledError();
  co_return sent.completed() ? sent.value() : defaultResponse(sent.error());
}

// The bare HTTP server answering `kBody` to every request, on its own thread:
// the reference of the servers built on it.
inline ServerThread bareServer() {
  return ServerThread([] {
    using namespace ravo;
    HttpServerOptions o;
    o.maxConnections = 64;
    auto made = HttpServer::create(initTAddress("127.0.0.1", 0), &answer20, o);
    if (made.isErr()) return std::pair<uint16_t, std::function<void()>>(0, {});
    HttpServerRef s = made.value();
    start(s);
    return std::pair<uint16_t, std::function<void()>>(s->address.port,
                                                      [s] { waitFor(closeWait(s)); });
  });
}

}  // namespace bench
