// What our interop programs (ravo_test_peer, ravo_light_peer,
// ravo_discv5_peer) share: their main(), their failure, the reading of their
// arguments, their log records on stderr when RAVO_TEST_PEER_LOG names a
// level, and their line protocol: commands arrive one per line on standard
// input, answers and events leave as one JSON object per line on standard
// output, flushed at once so that the runner sees each as it comes. The end of
// standard input is the sign that the runner is done with a program.
//
// Each program runs one loop on its main thread. `serveStdinLines` reads
// standard input on a thread of its own and wakes that loop through a signal;
// the reader thread touches only what it shares with the loop (`StdinLines`),
// which it co-owns, so that a reader left blocked on the input after a failure
// ends with the process without outliving it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/threadsync.h"
#include "foundation/errors.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/quillspire/log.h"
#include "foundation/streams.h"

namespace ravo::interop {

RAVO_ERROR_CLASS(PeerFailure, CatchableError);

// The arguments after a flag, each failure naming the flag.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The value after argument `i`, which then stands on it.
  std::string value(int& i) const {
    if (i + 1 >= argc_) throw PeerFailure(std::string(argv_[i]) + " needs a value");
    return argv_[++i];
  }
  // An integer value from `low` to `high`.
  long integer(int& i, long low, long high, const std::string& what) const {
    std::string name = argv_[i];
    std::string v = value(i);
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < low || n > high)
      throw PeerFailure(name + " needs " + what);
    return n;
  }
  int count(int& i) const { return static_cast<int>(integer(i, 1, 100000, "a positive integer")); }

 private:
  int argc_;
  char** argv_;
};

inline void logToStderr() {
  const char* level = std::getenv("RAVO_TEST_PEER_LOG");
  if (level == nullptr || *level == '\0') return;
  defaultQuillspireStreamOutputs[0].writer = [](LogLevel, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  defaultQuillspireStreamOutputs[0].colors = false;
  setLogLevel(parseEnum<LogLevel>(level));
}

inline void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One JSON object: `body` writes its members.
template <class Body>
std::string jsonLine(Body body) {
  OutputStream out = memoryOutput();
  JsonWriter w(out);
  w.beginObject();
  body(w);
  w.endObject();
  return out.getOutput<std::string>();
}

// The full address (with "/p2p/" and the peer id) of the first TCP address
// that the switch `sw` listens on.
template <class SwitchT>
std::string fullTcpAddress(const SwitchT& sw) {
  for (const auto& a : sw.peerInfo->listenAddrs)
    if (toString(a).find("/tcp/") != std::string::npos)
      return toString(a) + "/p2p/" + toString(sw.peerInfo->peerId);
  throw PeerFailure("no TCP listen address");
}

// The lines that the reader thread has read and the loop has not yet taken.
struct StdinLines {
  std::mutex lock;
  std::deque<std::string> lines;
  bool ended = false;
  ThreadSignalPtr signal = ThreadSignalPtr::create().value();

  // Takes what has arrived; `over` once the input is over and drained.
  std::vector<std::string> take(bool& over) {
    std::lock_guard g(lock);
    std::vector<std::string> out(lines.begin(), lines.end());
    lines.clear();
    over = ended;
    return out;
  }
};

// Answers one line of standard input.
using LineHandler = std::function<Future<void>(std::string)>;

namespace detail {

inline Future<void> eachLine(std::shared_ptr<StdinLines> input, const LineHandler* handle) {
  for (;;) {
    co_await input->signal.wait();
    bool over = false;
    for (const auto& line : input->take(over)) co_await (*handle)(line);
    if (over) co_return;
  }
}

}  // namespace detail

// Runs the loop and hands each line of standard input to `handle`, one at a
// time and in order, until the input ends. A failure of `handle` ends it and
// leaves here.
inline void serveStdinLines(const LineHandler& handle) {
  auto input = std::make_shared<StdinLines>();
  std::thread reader([input] {
    std::string line;
    while (std::getline(std::cin, line)) {
      {
        std::lock_guard g(input->lock);
        input->lines.push_back(line);
      }
      (void)input->signal.fireSync();
    }
    {
      std::lock_guard g(input->lock);
      input->ended = true;
    }
    (void)input->signal.fireSync();
  });
  try {
    waitFor(detail::eachLine(input, &handle));
  } catch (...) {
    // The reader may stay blocked on an input that never ends; it ends with
    // the process, its signal left open for it.
    reader.detach();
    throw;
  }
  reader.join();
  (void)input->signal.close();
}

// Runs the loop until standard input ends; its lines are ignored.
inline void waitForStdinEnd() {
  serveStdinLines([](std::string) { return Future<void>::completedVoid(); });
}

// The main() of an interop program: `parse` reads the arguments (a failure
// prints its text and `usage`, and the status is 2), log records go to stderr
// when asked, and `run` serves and gives the status (a failure prints its class
// and text, and the status is 1).
template <class Options>
int peerMain(int argc, char** argv, const char* usage, Options (*parse)(int, char**),
             int (*run)(const Options&)) {
  Options opts;
  try {
    opts = parse(argc, argv);
  } catch (const CatchableError& e) {
    std::fprintf(stderr, "%s\n%s", e.what(), usage);
    return 2;
  }
  logToStderr();
  try {
    return run(opts);
  } catch (const CatchableError& e) {
    std::fprintf(stderr, "%s: %s\n", e.name(), e.what());
    return 1;
  }
}

}  // namespace ravo::interop
