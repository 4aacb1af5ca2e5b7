// `ChildProcess`: a program that a benchmark runs beside itself (a peer, a
// reference implementation, a second process whose resources it measures),
// with its stdin and stdout on pipes. Closing its stdin is what tells a
// listening peer to stop: destruction closes both pipes and waits for the
// program to exit. `NodeScript` is one running a script of the interop suite
// (JavaScript peers over npm packages, run as black boxes) under node.
// Belongs to the thread that made it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/source_path.h"

namespace bench {

class ChildProcess {
 public:
  // `program` is looked up on PATH unless it holds a slash.
  ChildProcess(const std::string& program, std::vector<std::string> args) {
    // Close-on-exec, so that a program started later does not hold this one's
    // input open (its end would never come).
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ =
        posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (spawned_) waitpid(pid_, nullptr, 0);
  }
  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  // The next line of its output, "" when there is none.
  std::string readLine() {
    std::string line;
    char c;
    while (spawned_ && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Sends `line` and a newline to its input; false when it cannot take it.
  bool writeLine(std::string line) {
    line += '\n';
    for (size_t at = 0; spawned_ && at < line.size();) {
      ssize_t n = ::write(stdin_, line.data() + at, line.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return spawned_;
  }

 private:
  bool spawned_ = false;
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
};

class NodeScript : public ChildProcess {
 public:
  NodeScript(const std::filesystem::path& script, std::vector<std::string> args)
      : ChildProcess("node", withScript(script, std::move(args))) {}

 private:
  static std::vector<std::string> withScript(const std::filesystem::path& script,
                                             std::vector<std::string> args) {
    args.insert(args.begin(), script.string());
    return args;
  }
};

// tests/interop, where the scripts and their node_modules are.
inline std::filesystem::path interopDir() {
  return ravo::testing::sourcePath(__FILE__).parent_path().parent_path() / "tests" / "interop";
}

// Runs a reference script that measures rounds itself and prints one line
// holding "secondsPerRound": that time, 0 when the script printed none.
inline double secondsPerRound(const std::filesystem::path& script, std::vector<std::string> args) {
  std::string line = NodeScript(script, std::move(args)).readLine();
  const std::string field = "\"secondsPerRound\":";
  auto at = line.find(field);
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + field.size()));
}

// tests/oracle, where the oracle scripts and their node_modules are.
inline std::filesystem::path oracleDir() {
  return interopDir().parent_path() / "oracle";
}

}  // namespace bench
