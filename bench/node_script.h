// `NodeScript`: node running one script of the interop suite (JavaScript
// peers over npm packages, run as black boxes) as a benchmark's reference or
// peer, with its stdin and stdout on pipes. Closing its stdin is what tells a
// listening peer to stop: destruction closes both pipes and waits for the
// script to exit. Belongs to the thread that made it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

class NodeScript {
 public:
  NodeScript(const std::filesystem::path& script, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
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
    args.insert(args.begin(), {"node", script.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~NodeScript() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (spawned_) waitpid(pid_, nullptr, 0);
  }
  // The next line of its output, "" when there is none.
  std::string readLine() {
    std::string line;
    char c;
    while (spawned_ && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  bool spawned_ = false;
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
};

// tests/interop, where the scripts and their node_modules are.
inline std::filesystem::path interopDir() {
  namespace fs = std::filesystem;
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "interop";
}

// tests/oracle, where the oracle scripts and their node_modules are.
inline std::filesystem::path oracleDir() {
  return interopDir().parent_path() / "oracle";
}

}  // namespace bench
