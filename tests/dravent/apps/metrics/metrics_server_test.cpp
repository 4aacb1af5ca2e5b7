// The metrics endpoint: its command channel (every reply, cut texts, a busy
// port, a silent thread, what `close` leaves behind), and its HTTP side as
// curl and a raw client see it, also while the node's thread is blocked and
// while other threads update collectors.
#include "dravent/apps/metrics/metrics_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "dravent/apps/http/server_support.h"
#include "dravent/port_support.h"
#include "foundation/metrics_exposition.h"

namespace ravo {
namespace {

using namespace ravo::testing;

Counter& scrapedCounter() {
  static auto c = newCounter("metrics_server_test_updates", "updates made by the test", {"thread"});
  return *c;
}
Histogram& scrapedHistogram() {
  static auto h = newHistogram("metrics_server_test_sizes", "sizes seen by the test");
  return *h;
}
const DeclareAtLoad declared{[] {
  scrapedCounter();
  scrapedHistogram();
}};

// The inodes of the pipes this process has open.
std::set<std::string> openPipes() {
  std::set<std::string> pipes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)).starts_with("pipe:"))
        pipes.insert(std::string(target, size_t(n)));
    }
    closedir(d);
  }
  return pipes;
}

std::string pipeOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "?";
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

class MetricsServerTest : public HttpServerTest {
 protected:
  void TearDown() override {
    for (auto& h : handles_) waitFor(close(h));
    handles_.clear();
    HttpServerTest::TearDown();
  }
  MetricsHttpServerRef endpoint(uint16_t port, MetricsThreadHooks hooks = {}) {
    auto made = MetricsHttpServer::create("127.0.0.1", port, hooks);
    EXPECT_TRUE(made.isOk()) << (made.isErr() ? made.error() : "");
    if (made.isErr()) return nullptr;
    handles_.push_back(made.value());
    return made.value();
  }
  // The error text of a start or stop; empty for success.
  static std::string outcome(Future<void, MetricsErrors> f) {
    pollFor(f);
    return f.failed() ? errorMsg(f.error()) : "";
  }
  static std::string statusOf(const MetricsHttpServerRef& h) {
    auto reply = waitFor(communicate(h, MetricsRequest::Status));
    return std::to_string(reply.status) + " " + getMessage(reply);
  }
  std::string url(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

 private:
  std::vector<MetricsHttpServerRef> handles_;
};

TEST_F(MetricsServerTest, Addresses) {
  auto named = MetricsHttpServer::create("localhost", freePort());
  ASSERT_TRUE(named.isErr());
  EXPECT_EQ(named.error(), "Invalid server address");
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto made = MetricsHttpServer::create(address, freePort());
    ASSERT_TRUE(made.isOk()) << made.error();
    waitFor(close(made.value()));
  }
}

TEST_F(MetricsServerTest, CommandsAndTheirReplies) {
  const std::string refused = "Metrics server returns an error: ";
  MetricsHttpServerRef h = endpoint(freePort());
  ASSERT_TRUE(h);
  EXPECT_EQ(statusOf(h), "0 STOPPED");
  EXPECT_EQ(outcome(stop(h)), refused + "HTTP server is already stopped");
  EXPECT_EQ(outcome(start(h)), "");
  EXPECT_EQ(statusOf(h), "0 RUNNING");
  EXPECT_EQ(outcome(start(h)), refused + "HTTP server is already running");
  EXPECT_EQ(outcome(stop(h)), "");
  EXPECT_EQ(statusOf(h), "0 STOPPED");
  EXPECT_EQ(outcome(start(h)), "");
  // Any byte from 3 up closes the server and ends the thread.
  auto closing = waitFor(communicate(h, static_cast<MetricsRequest>(7)));
  EXPECT_EQ(closing.status, 0);
  EXPECT_EQ(getMessage(closing), "");
  ASSERT_TRUE(eventually([&] { return !h->running->load(); }, seconds(10)));
  EXPECT_EQ(outcome(start(h)), "Metrics server is not running");
  EXPECT_EQ(outcome(stop(h)), "Metrics server is not running");
}

TEST_F(MetricsServerTest, ABusyPortFailsEveryStart) {
  // Something else listens on the port first.
  auto other = HttpServer::create(initTAddress("127.0.0.1", 0),
                                  recording(makeRc<Seen>(), answer()));
  ASSERT_TRUE(other.isOk());
  const uint16_t port = other.value()->address.port;
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_TRUE(h) << "creating on a busy port succeeds";
  const std::string busy = "Metrics server returns an error: " +
                           transportOsError(OSErrorCode{EADDRINUSE}).msg();
  EXPECT_EQ(outcome(start(h)), busy);
  EXPECT_EQ(outcome(start(h)), busy);
  EXPECT_EQ(outcome(stop(h)), busy);
  EXPECT_EQ(statusOf(h), "1 " + transportOsError(OSErrorCode{EADDRINUSE}).msg());
  waitFor(closeWait(other.value()));
}

TEST_F(MetricsServerTest, RepliesAreCutTo255BytesAndAtAZero) {
  struct Case {
    std::string text;
    std::string arrives;
  } cases[] = {
      {std::string(300, 'r'), std::string(255, 'r')},
      {std::string(255, 's'), std::string(255, 's')},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    PipeEnds ends = createAsyncPipe();
    MetricsThreadData td;
    td.respTransp = fromPipe(ends.write);
    auto nodeEnd = fromPipe(ends.read);
    waitFor(respond(td, true, c.text));
    std::array<uint8_t, MetricsResponseSize> raw{};
    waitFor(readExactly(nodeEnd, raw.data(), int64_t(raw.size())));
    MetricsResponse r;
    r.status = raw[0];
    std::copy(raw.begin() + 1, raw.end(), r.data.begin());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(getMessage(r), c.arrives);
    waitFor(closeWait(td.respTransp));
    waitFor(closeWait(nodeEnd));
  }
}

TEST_F(MetricsServerTest, ASilentThreadTimesOutAndClosesTheHandle) {
  MetricsThreadHooks hooks;
  hooks.replyDelay = seconds(6);
  MetricsHttpServerRef h = endpoint(freePort(), hooks);
  ASSERT_TRUE(h);
  EXPECT_EQ(outcome(start(h)),
            "Connection with metrics thread timed out, reason: [AsyncTimeoutError]: Timeout "
            "exceeded!");
  EXPECT_TRUE(h->closed);
  EXPECT_FALSE(h->thread.joinable()) << "the thread was left running";
  EXPECT_EQ(outcome(start(h)), "Metrics server is not running");
  EXPECT_EQ(outcome(stop(h)), "Metrics server is not running");
}

TEST_F(MetricsServerTest, CloseLeavesNoThreadNoPipeAndAFreePort) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_TRUE(h);
  std::set<std::string> pipes = {pipeOf(h->data.requestPipe.read), pipeOf(h->data.requestPipe.write),
                                 pipeOf(h->data.responsePipe.read),
                                 pipeOf(h->data.responsePipe.write)};
  EXPECT_EQ(outcome(start(h)), "");
  EXPECT_FALSE(portIsFree("127.0.0.1", port));
  waitFor(close(h));
  EXPECT_FALSE(h->running->load());
  EXPECT_FALSE(h->thread.joinable());
  std::set<std::string> left = openPipes();
  for (const auto& p : pipes) EXPECT_EQ(left.count(p), 0u) << p << " is still open";
  EXPECT_TRUE(portIsFree("127.0.0.1", port));
  waitFor(close(h));
  EXPECT_EQ(outcome(start(h)), "Metrics server is not running");
}

// ---- over HTTP ----

TEST_F(MetricsServerTest, PathsAndMethods) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_EQ(outcome(start(h)), "");
  struct Case {
    std::vector<std::string> curl;
    const char* path;
    const char* status;
    const char* body;  // nullptr: the exposition
  } cases[] = {
      {{}, "/metrics", "200", nullptr},
      {{}, "/metrics?x=1", "200", nullptr},
      {{"-X", "POST"}, "/metrics", "200", nullptr},
      {{"-X", "POST", "-d", "x"}, "/health", "200", "OK"},
      {{}, "/metrics/", "404", "Try /metrics"},
      {{}, "/METRICS", "404", "Try /metrics"},
      {{}, "/", "404", "Try /metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "-w",
                                     "\n%{http_code} %{content_type}"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    args.push_back(url(port, c.path));
    OutputChild curl(args);
    ASSERT_TRUE(curl.await());
    const std::string& out = curl.output();
    size_t last = out.rfind('\n');
    std::string body = out.substr(0, last), tail = out.substr(last + 1);
    EXPECT_TRUE(tail.starts_with(c.status)) << tail;
    if (c.body) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(tail, std::string(c.status) + " text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(tail, std::string(c.status) + " text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(body.find("# TYPE metrics_server_test_updates counter"), std::string::npos);
    }
  }
  OutputChild head({"curl", "-sS", "-I", "--max-time", "20", url(port, "/metrics")});
  ASSERT_TRUE(head.await());
  EXPECT_TRUE(head.output().starts_with("HTTP/1.1 200 OK")) << head.output();
  EXPECT_EQ(head.output().find("# TYPE"), std::string::npos) << "a body after a HEAD answer";
  EXPECT_NE(head.output().find("X-Content-Type-Options: nosniff"), std::string::npos)
      << head.output();
}

TEST_F(MetricsServerTest, SlowAndNumerousClients) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_EQ(outcome(start(h)), "");
  // Eight silent clients take every slot; the ninth is refused at once.
  std::vector<std::unique_ptr<OutputChild>> silent;
  for (int i = 0; i < 8; ++i)
    silent.push_back(std::make_unique<OutputChild>(rawClientArgs(port, {"e"})));
  waitFor(sleepAsync(milliseconds(500)));
  std::unique_ptr<OutputChild> ninth;
  for (int attempt = 0; attempt < 40; ++attempt) {
    ninth = std::make_unique<OutputChild>(rawClientArgs(port, {send("GET /health HTTP/1.1\r\n\r\n"), "e"}));
    ASSERT_TRUE(ninth->await(seconds(8)));
    if (statusLine(clientEvents(*ninth).at(0).bytes) == "HTTP/1.1 503 Service Unavailable") break;
    waitFor(sleepAsync(milliseconds(100)));  // not all eight were in yet
  }
  EXPECT_EQ(statusLine(clientEvents(*ninth).at(0).bytes), "HTTP/1.1 503 Service Unavailable");
  // The silent ones are answered 408 after the endpoint's 10 s head limit.
  for (auto& c : silent) {
    ASSERT_TRUE(c->await(seconds(30)));
    auto events = clientEvents(*c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(statusLine(events[0].bytes), "HTTP/1.1 408 Request Timeout");
    EXPECT_GE(events[0].ms, 9500);
  }
}

// A blocking socket bound to `source` (any address of 127.0.0.0/8) and
// connected to 127.0.0.1:port, or -1.
int connectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = detail::ipv4(source, 0);
  sockaddr_in to = detail::ipv4("127.0.0.1", port);
  // A bound on a stuck answer, so that a fault fails the test instead of hanging it.
  timeval limit{30, 0};
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A whole scrape from `source`: the answer up to the endpoint's close.
std::string scrapeFrom(const std::string& source, uint16_t port) {
  int fd = connectFrom(source, port);
  if (fd < 0) return "";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, size_t(n));
  }
  ::close(fd);
  return answer;
}

// The value the exposition shows for the reclaimed-connections counter, or -1.
int64_t reclaimedIn(const std::string& exposition) {
  std::smatch m;
  if (!std::regex_search(exposition, m,
                         std::regex("\nhttp_server_reclaimed_connections(_total)? ([0-9]+)")))
    return -1;
  return std::stoll(m[2]);
}

// Whether the endpoint still holds `fd`: nothing has come on it, neither an
// answer nor its end.
bool stillHeld(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Connections from one address that never finish their heads fill every place
// and reconnect as soon as one is closed; scrapers from another address are
// answered all the same, and the peer's own further connections are refused.
TEST_F(MetricsServerTest, UnfinishedHeadsFromOneAddressLeaveRoomForAnother) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_EQ(outcome(start(h)), "");
  const size_t places = static_cast<size_t>(metricsHttpServerOptions().maxConnections);
  const std::string unfinished = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n";
  std::vector<int> slow;
  int64_t reclaimedBefore = -1;
  // The hostile peer opens unfinished heads until its own scrape is refused
  // while every one of them is still held: all places are then its own.
  auto fill = [&] {
    for (int i = 0; i < 256; ++i) {
      const std::string probe = scrapeFrom("127.0.0.1", port);
      if (reclaimedBefore < 0) reclaimedBefore = reclaimedIn(probe);
      if (statusLine(probe) == "HTTP/1.1 503 Service Unavailable") {
        std::erase_if(slow, [](int fd) { return stillHeld(fd) ? false : (::close(fd), true); });
        if (slow.size() >= places) return;
      }
      int fd = connectFrom("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(unfinished.size()));
      slow.push_back(fd);
    }
    FAIL() << "the endpoint never filled up";
  };
  int answered = 0;
  int64_t reclaimedAfter = -1;
  constexpr int kScrapes = 10;
  for (int i = 0; i < kScrapes; ++i) {
    fill();
    if (HasFatalFailure()) break;
    const std::string answer = scrapeFrom("127.0.0.2", port);
    if (statusLine(answer) != "HTTP/1.1 200 OK") continue;
    ++answered;
    reclaimedAfter = reclaimedIn(answer);
  }
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(answered, kScrapes);
  // The first scrape found every place taken, so took one; later ones may
  // have found one the peer had not taken back yet.
  ASSERT_GE(reclaimedBefore, 0);
  EXPECT_GE(reclaimedAfter - reclaimedBefore, 1);
  EXPECT_LE(reclaimedAfter - reclaimedBefore, kScrapes);
}

TEST_F(MetricsServerTest, ScrapesWhileTheNodesThreadIsBlocked) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_EQ(outcome(start(h)), "");
  OutputChild curl({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
              url(port, "/metrics")});
  // This thread's loop does not run while curl is served.
  for (int i = 0; i < 200 && !curl.done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(curl.done());
  EXPECT_EQ(curl.output(), "200");
}

// Four threads update collectors of the default registry while the endpoint's
// thread renders it for scrapes.
TEST_F(MetricsServerTest, CrossThreadScrapesWhileFourThreadsUpdate) {
  const uint16_t port = freePort();
  MetricsHttpServerRef h = endpoint(port);
  ASSERT_EQ(outcome(start(h)), "");
  std::atomic<bool> done{false};
  std::vector<std::thread> updaters;
  for (int t = 0; t < 4; ++t)
    updaters.emplace_back([t, &done] {
      const std::string label = "t" + std::to_string(t);
      for (uint64_t i = 0; !done.load(); ++i) {
        incCounter(scrapedCounter(), {label});
        observeHistogram(scrapedHistogram(), {}, double(i % 100));
      }
    });
  for (int scrape = 0; scrape < 5; ++scrape) {
    OutputChild curl({"curl", "-sS", "--max-time", "20", url(port, "/metrics")});
    ASSERT_TRUE(curl.await());
    EXPECT_NE(curl.output().find("metrics_server_test_updates_total{thread=\"t"),
              std::string::npos);
  }
  done = true;
  for (auto& t : updaters) t.join();
}

}  // namespace
}  // namespace ravo
