// The line protocol of our interop peers: commands arrive one per line on
// standard input, answers and events leave as one JSON object per line on
// standard output, flushed at once so that the runner sees each as it comes.
//
// `StdinLines` hands the input to an event loop: its reader thread blocks on
// standard input and fires the signal for each line and once at the end; the
// loop waits on the signal and takes what has arrived. The loop's thread owns
// the object; the reader thread touches only the guarded fields and the signal,
// which must stay open until the reader has been joined (or detached at a
// failure, to end with the process).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravent/threadsync.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/quillspire/log.h"
#include "foundation/streams.h"

namespace ravo::testing {

// With RAVO_TEST_PEER_LOG set to a level (TRACE, DEBUG, ...), log records go
// to standard error, which the runners print when a scenario fails.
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

struct StdinLines {
  std::mutex lock;
  std::deque<std::string> lines;
  bool ended = false;
  ThreadSignalPtr signal = ThreadSignalPtr::create().value();

  // Takes what has arrived; `ended` once the input is over and drained.
  std::vector<std::string> take(bool& over) {
    std::lock_guard g(lock);
    std::vector<std::string> out(lines.begin(), lines.end());
    lines.clear();
    over = ended;
    return out;
  }

  // The thread that reads standard input to its end.
  std::thread startReader() {
    return std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        {
          std::lock_guard g(lock);
          lines.push_back(line);
        }
        (void)signal.fireSync();
      }
      {
        std::lock_guard g(lock);
        ended = true;
      }
      (void)signal.fireSync();
    });
  }
};

}  // namespace ravo::testing
