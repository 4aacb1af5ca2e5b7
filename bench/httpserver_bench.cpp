// The HTTP server beside references: a handler answering 20 bytes, driven by
// wrk on loopback with every connection closed after its answer, beside
// nginx (one worker, keepalive_timeout 0) serving a 20-byte file the same way;
// and the request head parser on a 400-byte head beside the response head
// parser on a 400-byte response head. The server runs on a thread of its own,
// as the REST and metrics servers do; wrk and nginx are child processes.
// After the run the requests per second and the 99th percentile latencies are
// compared.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/loopback.h"
#include "bench/ratio_reporter.h"
#include "bench/server_thread.h"
#include "bench/wrk.h"
#include "dravent/apps/http/httpserver.h"
#include "httputils/request_parser.h"
#include "httputils/response_parser.h"

// Compares our HTTP server with nginx under the same load, and the speed of two head parsers. Each
// server benchmark starts its server, calls drive on its port once and leaves the result in the
// file-level ours or reference. After the run, main's callback reads those two for the server
// ratios and asks the reporter for the parsers' times.
extern char** environ;

namespace ravo {
namespace {

using bench::freePort;
using bench::drive;
using bench::reachable;
using bench::WrkRun;

using bench::bareServer;
using bench::kBody;

// ---- child processes ----

// nginx with one worker serving a 20-byte file, no keep-alive.
class Nginx {
 public:
  // When mkdtemp fails, dir_ stays empty and pid_ stays -1, so running() is false and the
  // destructor has nothing to stop or remove.
  Nginx() : port_(freePort()) {
    char dir[] = "/tmp/ravo_nginx_XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::string www = dir_ + "/www";
    ::mkdir(www.c_str(), 0755);
    // The unnamed stream closes at the end of its statement, as does the one for nginx.conf below,
    // so both files are fully written before nginx starts.
    std::ofstream(www + "/index.html") << kBody;
    // With "daemon off" the spawned process stays the nginx master, so pid_ remains the process to
    // signal and wait for. Logs, pid file and temporary paths lie under dir_ and go away with it.
    std::ofstream(dir_ + "/nginx.conf")
        << "user root;\nworker_processes 1;\ndaemon off;\nerror_log " << dir_
        << "/error.log;\npid " << dir_ << "/nginx.pid;\nevents { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 0;\n  client_body_temp_path " << dir_
        << ";\n  proxy_temp_path " << dir_ << ";\n  fastcgi_temp_path " << dir_
        << ";\n  uwsgi_temp_path " << dir_ << ";\n  scgi_temp_path " << dir_
        << ";\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << www
        << ";\n  }\n}\n";
    std::vector<std::string> argv = {"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"};
    std::vector<char*> args;
    // The pointers lead into argv's strings, so argv must stay unchanged until the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // On failure the value of pid_ is unspecified, so it goes back to -1, which the wait loop,
    // running() and the destructor test for.
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Waits until the port answers, with at most 500 pauses of 10 ms, about 5 s besides the
    // probes. A failed spawn ends the loop at once.
    for (int i = 0; i < 500 && pid_ > 0 && !reachable(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      // Reaps the child, and holds back the removal of its directory until the master has exited.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool running() const { return pid_ > 0 && reachable(port_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  std::string dir_;
};

WrkRun ours, reference;

void BM_Server20BytesWrk(benchmark::State& state) {
  bench::ServerThread server = bareServer();
  for (auto _ : state) {
    ours = drive(server.port());
    bench::reportWrk(state, ours);
  }
}
// One iteration is a whole wrk run, so the library must not repeat it to settle its timing. Manual
// time takes the duration set on the state instead of the library's own clock.
BENCHMARK(BM_Server20BytesWrk)->Iterations(1)->UseManualTime();

void BM_Nginx20BytesWrk(benchmark::State& state) {
  Nginx nginx;
  if (!nginx.running()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  for (auto _ : state) {
    reference = drive(nginx.port());
    bench::reportWrk(state, reference);
  }
}
BENCHMARK(BM_Nginx20BytesWrk)->Iterations(1)->UseManualTime();

// ---- the head parsers ----

std::string requestHead400() {
  std::string head =
      "POST /relay/v1/messages/%2Fravo%2F2%2Frs%2F0%2F0 HTTP/1.1\r\nHost: 127.0.0.1:8645\r\n"
      "User-Agent: bench/1.0\r\nAccept: */*\r\nContent-Type: application/json\r\n"
      "Content-Length: 512\r\nConnection: close\r\n";
  // The 11 is "X-Pad: " (7) plus the closing CRLF pair (4). The lines above take 189 bytes, so the
  // pad is 400 - 189 - 11 = 200. Were they longer than 389, the unsigned subtraction would wrap.
  head += "X-Pad: " + std::string(400 - head.size() - 11, 'p') + "\r\n\r\n";
  return head;
}

std::string responseHead400() {
  std::string head =
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Type: application/json\r\nContent-Length: 512\r\nServer: bench/1.0\r\n"
      "Connection: close\r\n";
  // Here the fixed lines take 145 bytes, so the pad is 244 and the head again ends at 400.
  head += "X-Pad: " + std::string(400 - head.size() - 11, 'p') + "\r\n\r\n";
  return head;
}

void BM_RequestHeadParser400(benchmark::State& state) {
  const std::string head = requestHead400();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  for (auto _ : state) {
    HttpRequestHeader h = parseRequest(bytes);
    // A parser that gave up early would look fast, so any other status marks the result as an
    // error.
    if (h.status != HttpStatus::Success) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(head.size()) * state.iterations());
}
BENCHMARK(BM_RequestHeadParser400);

void BM_ResponseHeadParser400(benchmark::State& state) {
  const std::string head = responseHead400();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  for (auto _ : state) {
    HttpResponseHeader h = parseResponse(bytes);
    if (h.status != HttpStatus::Success) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(head.size()) * state.iterations());
}
BENCHMARK(BM_ResponseHeadParser400);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    using ravo::ours;
    using ravo::reference;
    if (ours.ok && reference.ok)
      std::printf(
          "%-30s %6.2fx %-22s (goal: >= 0.5)\n%-30s %6.2fx %-22s (goal: <= 2)\n",
          "requests/s, server:nginx", ours.requestsPerSecond / reference.requestsPerSecond,
          "BM_Nginx20BytesWrk", "p99 latency, server:nginx", ours.p99Ms / reference.p99Ms,
          "BM_Nginx20BytesWrk");
    const double request = r.time("BM_RequestHeadParser400");
    const double response = r.time("BM_ResponseHeadParser400");
    // For times in nanoseconds, 400 bytes / t is 400e3 / t MB/s: 800 ns gives 500 MB/s. The last
    // figure is our request parser's speed relative to the response parser's, so above 1 means
    // faster.
    if (request > 0 && response > 0)
      std::printf("%-30s %6.0f MB/s, response head parser %.0f MB/s (%.2fx)\n",
                  "request head parser", 400e3 / request, 400e3 / response, response / request);
  });
}
