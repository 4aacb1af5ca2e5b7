// wrk as a child process driving a server on 127.0.0.1 for the HTTP
// benchmarks: two threads and 32 connections for 5 s, every connection closed
// after its answer, and what it reports (requests per second, the 99th
// percentile latency). Blocking; any thread but the server's.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs a program to its end and gives what it printed.
inline std::string outputOf(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  if (spawned) waitpid(pid, nullptr, 0);
  return out;
}

struct WrkRun {
  double requestsPerSecond = 0;
  double p99Ms = 0;
  bool ok = false;
};

// A latency such as "1.23ms", "850.00us" or "1.02s" in milliseconds.
inline double latencyMs(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

// `script`, when given, is a wrk Lua file shaping the requests.
inline WrkRun drive(uint16_t port, const std::string& path = "/", const std::string& script = "") {
  std::vector<std::string> argv = {"wrk", "-t2", "-c32", "-d5s", "--latency", "-H",
                                   "Connection: close"};
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::string out = outputOf(argv);
  WrkRun run;
  size_t rps = out.find("Requests/sec:");
  size_t p99 = out.find(" 99% ");
  if (rps == std::string::npos || p99 == std::string::npos) return run;
  run.requestsPerSecond = std::atof(out.c_str() + rps + 13);
  size_t from = out.find_first_not_of(' ', p99 + 5);
  run.p99Ms = latencyMs(out.substr(from, out.find('\n', from) - from));
  run.ok = run.requestsPerSecond > 0 && out.find("Non-2xx") == std::string::npos;
  return run;
}

// One wrk run as a benchmark's single iteration: its time is one request's
// share of the run, with the rate and the 99th percentile as counters.
inline void reportWrk(benchmark::State& state, const WrkRun& run) {
  state.SetIterationTime(run.ok ? 1.0 / run.requestsPerSecond : 1.0);
  state.counters["req_per_s"] = run.requestsPerSecond;
  state.counters["p99_ms"] = run.p99Ms;
  if (!run.ok) state.SkipWithError("wrk did not report, or got errors");
}

}  // namespace bench
