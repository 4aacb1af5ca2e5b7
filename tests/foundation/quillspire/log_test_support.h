// Helpers of the logging tests: writers that capture the sinks' lines, a fixed
// clock, zone and thread id, and a child process whose standard output is
// collected.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/quillspire/log.h"

namespace ravo::testing {

struct CapturedLog {
  std::mutex lock;
  std::vector<std::string> text;
  std::vector<std::string> json;
};
inline CapturedLog& capturedLog() {
  static CapturedLog log;
  return log;
}
inline void captureTextLine(LogLevel, std::string_view line) {
  std::lock_guard<std::mutex> g(capturedLog().lock);
  capturedLog().text.emplace_back(line);
}
inline void captureJsonLine(LogLevel, std::string_view line) {
  std::lock_guard<std::mutex> g(capturedLog().lock);
  capturedLog().json.emplace_back(line);
}

// 2025-03-04 04:06:07.089 UTC, which reads 05:06:07.089 in the zone "CET-1".
inline constexpr timespec kExampleInstant = {1741061167, 89000000};
inline timespec gFixedInstant = kExampleInstant;
inline timespec fixedClock() {
  return gFixedInstant;
}

inline void setZone(const char* tz) {
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
}

// While alive: both sinks' lines are captured, colours are as asked, every
// level passes, and the clock, the zone ("CET-1", UTC+01:00) and this thread's
// id (4242) are fixed. Afterwards the start-up state is back: no writers,
// colours on, level NONE, the real clock, zone and thread id.
class LogCapture {
 public:
  explicit LogCapture(bool colors = false) {
    const char* tz = std::getenv("TZ");
    if (tz) savedZone_ = tz;
    setZone("CET-1");
    gFixedInstant = kExampleInstant;
    log_testing::setClock(&fixedClock);
    log_testing::setThreadId(4242);
    setLogLevel(LogLevel::NONE);
    clear();
    defaultQuillspireStreamOutputs[0].colors.store(colors);
    defaultQuillspireStreamOutputs[0].writer.store(&captureTextLine);
    defaultQuillspireStreamOutputs[1].writer.store(&captureJsonLine);
  }
  ~LogCapture() {
    for (auto& output : defaultQuillspireStreamOutputs) {
      output.writer.store(nullptr);
      output.colors.store(true);
    }
    setLogLevel(LogLevel::NONE);
    log_testing::setClock(nullptr);
    log_testing::setThreadId(0);
    setZone(savedZone_ ? savedZone_->c_str() : nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> text() const {
    std::lock_guard<std::mutex> g(capturedLog().lock);
    return capturedLog().text;
  }
  std::vector<std::string> json() const {
    std::lock_guard<std::mutex> g(capturedLog().lock);
    return capturedLog().json;
  }
  void clear() {
    std::lock_guard<std::mutex> g(capturedLog().lock);
    capturedLog().text.clear();
    capturedLog().json.clear();
  }

 private:
  std::optional<std::string> savedZone_;
};

// Runs `body` in a forked child (single-threaded callers only) and returns what
// it wrote to standard output; the child ends with `_exit(0)` after `body`.
inline std::string stdoutOfChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n<child failed>";
  return out;
}

// Sets "NO_COLOR" (null: unsets it).
inline void setNoColor(const char* value) {
  if (value)
    setenv("NO_COLOR", value, 1);
  else
    unsetenv("NO_COLOR");
}

// Puts "NO_COLOR" back as it was when made.
class SavedNoColor {
 public:
  SavedNoColor() {
    if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
  }
  ~SavedNoColor() { setNoColor(saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::string> saved_;
};

// The library's start-up as a fresh process sees it, with "NO_COLOR" as given
// (null: unset): both sink outputs are created anew.
inline void startLoggingWithNoColor(const char* noColor) {
  setNoColor(noColor);
  for (auto& output : defaultQuillspireStreamOutputs) createDynamicOutput(output);
}

// Runs a shell command; its exit status and what it printed (both streams).
struct CommandResult {
  int status;
  std::string output;
};
inline CommandResult runCommand(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {pclose(p), out};
}

// One property written into a fresh record with both sinks selected: the text
// part without its leading space (key=value) and the JSON member ("key":value).
struct RenderedProperty {
  std::string text;
  std::string json;
};
template <class T>
RenderedProperty renderProperty(const T& value, bool colors = false,
                                LogLevel level = LogLevel::INFO) {
  auto textOut = memoryOutput();
  auto jsonOut = memoryOutput();
  LogJsonWriter w(jsonOut);
  LogRecord r{kTextSinkBit | kJsonSinkBit, {&textOut, level, colors}, {&jsonOut, &w}};
  w.beginObject();
  setProperty(r, "key", value);
  w.endObject();
  std::string text = textOut.getOutput();
  std::string json = jsonOut.getOutput();
  return {text.substr(1), json.substr(1, json.size() - 2)};
}

// Splits text at line feeds, keeping each line's line feed.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace ravo::testing
