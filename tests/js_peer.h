// Runs one of the JavaScript peers of tests/interop/records (black boxes over
// npm packages) on a JSON array of requests and returns its array of answers.
// Tests skip themselves when node or the packages are missing (and fail under
// CI, where scripts/test installs them).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "json_lite.h"
#include "test_support.h"

namespace ravo::testing {

inline std::string jsPeerDir() {
  return testdataPath("../interop/records");
}

// node is on the path and every named package is installed in `dir`.
inline bool jsPackagesAvailable(const std::string& dir, const std::vector<std::string>& packages) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return false;
  struct stat st;
  for (const auto& p : packages)
    if (stat((dir + "/node_modules/" + p).c_str(), &st) != 0) return false;
  return true;
}
inline bool jsPeerAvailable(const std::vector<std::string>& packages) {
  return jsPackagesAvailable(jsPeerDir(), packages);
}

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs `script` of `dir` on the requests.
inline Json askJsScript(const std::string& dir, const std::string& script,
                        const std::vector<std::string>& requests) {
  std::string in = "[";
  for (size_t i = 0; i < requests.size(); ++i) in += (i ? "," : "") + requests[i];
  in += "]";
  // One file per process: CTest runs tests side by side.
  std::string inPath = ::testing::TempDir() + "js_peer_" + std::to_string(getpid()) + ".json";
  std::ofstream(inPath) << in;
  std::string cmd = "node " + dir + "/" + script + " < " + inPath;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  std::remove(inPath.c_str());
  Json answers = Json::parse(out);
  EXPECT_EQ(answers.size(), requests.size()) << out;
  return answers;
}

inline Json askJsPeer(const std::string& script, const std::vector<std::string>& requests) {
  return askJsScript(jsPeerDir(), script, requests);
}

// A `node` child running one script with `args`, a pipe to its stdin and a
// non-blocking pipe from its stdout, for the peers that take commands line by
// line. Closing its stdin ends it: destruction waits up to 5 s for that, then
// kills it.
class NodeChild {
 public:
  NodeChild(const std::string& script, const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> words{"node", script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      execvp("node", argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~NodeChild() {
    if (pid_ <= 0) return;
    endInput();
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50'000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  // Closes its stdin, which asks it to end; a test with several children ends
  // them all first, so that they stop at once rather than one after another.
  void endInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void writeLine(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Its process, for a test that pauses it (SIGSTOP) and resumes it (SIGCONT).
  // A child whose pipes or fork failed has none: asking for it ends the test
  // rather than hand kill() -1, which signals every process of the user.
  pid_t pid() const {
    if (pid_ <= 0) {
      std::fprintf(stderr, "NodeChild: the node process never started\n");
      std::abort();
    }
    return pid_;
  }
  // Appends what its stdout holds now to `pending`, without waiting.
  void readAvailable(std::string& pending) {
    char buf[4096];
    for (ssize_t n; (n = ::read(stdout_, buf, sizeof buf)) > 0;) pending.append(buf, n);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

}  // namespace ravo::testing
