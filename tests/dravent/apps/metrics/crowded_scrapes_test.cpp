// The metrics endpoint against a host that asks for scrapes and reads none of
// them, over real sockets on 127.0.0.N: its answers, larger than the socket
// buffers, would hold every place until their time limit.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "dravent/apps/http/server_support.h"
#include "dravent/apps/metrics/metrics_server.h"
#include "dravent/port_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;

Gauge& crowdRows() {
  static auto g = newGauge("metrics_crowd_test_rows", "rows that make the exposition large",
                           {"row"});
  return *g;
}
// Each row's label, about 256 bytes of exposition.
std::string rowLabel(int i) {
  return std::to_string(i) + std::string(240, 'x');
}
// Rows enough for an exposition twice the largest send buffer the kernel
// grows a socket to, so that no answer to a peer that reads nothing can end.
int rowsBeyondTheSendBuffer() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  int64_t least = 0, initial = 0, most = 4 << 20;
  wmem >> least >> initial >> most;
  return static_cast<int>(std::max<int64_t>(most, 4 << 20) * 2 / 256);
}

// A blocking socket bound to `source` and connected to 127.0.0.1:port, with a
// small receive buffer (set before the connection, so the window stays
// small), or -1.
int connectFrom(const std::string& source, uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = detail::ipv4(source, 0);
  sockaddr_in to = detail::ipv4("127.0.0.1", port);
  timeval limit{30, 0};
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      (receiveBuffer == 0 ||
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == 0) &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendAll(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A whole exchange from `source`: the answer up to the endpoint's close.
std::string getFrom(const std::string& source, uint16_t port, const std::string& path) {
  int fd = connectFrom(source, port);
  if (fd < 0) return "";
  std::string answer;
  if (sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
  }
  ::close(fd);
  return answer;
}

int64_t crowdedIn(const std::string& exposition) {
  std::smatch m;
  if (!std::regex_search(exposition, m,
                         std::regex("\nhttp_server_reclaimed_crowded_connections(_total)? ([0-9]+)")))
    return -1;
  return std::stoll(m[2]);
}

class CrowdedScrapesTest : public HttpServerTest {
 protected:
  void TearDown() override {
    if (handle_) waitFor(close(handle_));
    HttpServerTest::TearDown();
  }
  MetricsHttpServerRef endpoint(uint16_t port) {
    auto made = MetricsHttpServer::create("127.0.0.1", port);
    EXPECT_TRUE(made.isOk()) << (made.isErr() ? made.error() : "");
    if (made.isOk()) handle_ = made.value();
    return handle_;
  }

 private:
  MetricsHttpServerRef handle_;
};

// One host asks for scrapes on every place and reads nothing; each time it
// finds every place its own (its own health check is refused), an honest
// scraper from another address asks once. Every honest scrape is answered in
// full, and only the host's oldest connections made room.
TEST_F(CrowdedScrapesTest, UnreadScrapesFromOneAddressLeaveRoomForAnother) {
  const int rows = rowsBeyondTheSendBuffer();
  for (int i = 0; i < rows; ++i) setGauge(crowdRows(), {rowLabel(i)}, 1);
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_TRUE(h);
  auto started = start(h);
  pollFor(started);
  ASSERT_TRUE(started.completed());
  std::vector<int> unread;
  // Opens unread scrapes, each past its head (its answer has begun), until
  // the host's own health check is refused.
  auto fill = [&] {
    for (int i = 0; i < 64; ++i) {
      if (statusLine(getFrom("127.0.0.1", port, "/health")) == "HTTP/1.1 503 Service Unavailable")
        return;
      int fd = connectFrom("127.0.0.1", port, 4096);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "no answer began";
      unread.push_back(fd);
    }
    FAIL() << "the endpoint never filled up";
  };
  constexpr int Scrapes = 10;
  int answered = 0;
  int64_t crowdedBefore = -1, crowdedAfter = -1;
  for (int i = 0; i < Scrapes; ++i) {
    fill();
    if (HasFatalFailure()) break;
    const std::string answer = getFrom("127.0.0.2", port, "/metrics");
    if (statusLine(answer) != "HTTP/1.1 200 OK") continue;
    ++answered;
    EXPECT_NE(answer.find("metrics_crowd_test_rows{row=\"" + rowLabel(rows - 1) + "\"}"),
              std::string::npos);
    if (crowdedBefore < 0) crowdedBefore = crowdedIn(answer) - 1;
    crowdedAfter = crowdedIn(answer);
  }
  for (int fd : unread) ::close(fd);
  std::cout << "honest scrapes answered: " << answered << " of " << Scrapes << "\n";
  EXPECT_EQ(answered, Scrapes);
  EXPECT_GE(crowdedAfter - crowdedBefore, 1);
  EXPECT_LE(crowdedAfter - crowdedBefore, Scrapes);
}

}  // namespace
}  // namespace ravo
