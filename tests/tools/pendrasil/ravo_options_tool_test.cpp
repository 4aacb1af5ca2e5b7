// The ravo_options tool run as a shell runs it: completion under fixed
// COMP_LINE and COMP_POINT, help under fixed COLUMNS, failures and their exit
// statuses. The child gets only the environment each case gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ravo {
namespace {

// The status stays -1 unless the child exits by itself, so a child ended by a signal can't be
// mistaken for one of the exit codes 0 or 1.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// The tool is looked for beside the running test binary, so the working directory doesn't matter.
// Reading the link in /proc ties this to Linux.
std::string toolPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ravo_options").string();
}

// Reads until end of file or an error and then closes the descriptor, so the caller must not use
// it again. End of file comes only once every write end of the pipe is closed.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the tool with exactly the given arguments and environment and collects both output streams
// and the exit status. Nothing is inherited from the test's own environment, so a variable such as
// COLUMNS has an effect only when a case names it.
ToolRun runTool(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // Close-on-exec makes the original pipe ends vanish when the tool starts. The copies made with
  // dup2 don't carry the flag, so the tool is left with just descriptors 1 and 2.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::string path = toolPath();
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  // These arrays only point into the strings of argStore and envStore. Both stores must be
  // complete before the pointers are taken, as a later push_back could move the strings; the
  // closing null entries are what execve needs to find the end.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything that allocates is done before the fork, leaving the child only system calls up to
  // execve. Should execve fail, the child leaves with 127 and skips the parent's exit handlers and
  // buffers.
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);  // no terminal: the width comes from COLUMNS or is 80
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  // Both pipes are drained at the same time. Reading them one after the other could hang: the tool
  // would block on a full error pipe while the parent still waits for the end of its output.
  std::thread errReader([&] { run.err = drain(err[0]); });
  run.out = drain(out[0]);
  errReader.join();
  // Waiting comes after draining, because a tool blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Completion is requested through the environment alone, so no arguments are passed. Without a
// `point` the cursor sits at the end of the line, for example 17 for "ravo_options --lo".
ToolRun complete(const std::string& line, std::optional<size_t> point = std::nullopt) {
  return runTool(
      {}, {{"COMP_LINE", line}, {"COMP_POINT", std::to_string(point.value_or(line.size()))}});
}

TEST(RavoOptionsTool, CompletionCases) {
  struct Case {
    std::string line;
    std::string out;
  };
  // Options that take a value are offered with a trailing "=", switches without. Options of a
  // command appear only after that command: "--tcp" finds nothing until noCommand precedes it.
  // Value prefixes ignore case, as "j" finds JSON. An empty value after "=" offers nothing, while
  // a space after the option name lists all the values.
  const Case cases[] = {
      {"ravo_options --lo", "--log-level=\n--log-format=\n"},
      {"ravo_options --log-level=DE", "DEBUG\n"},
      {"ravo_options --log-level=", ""},
      {"ravo_options --log-level ", "NONE\nTRACE\nDEBUG\nINFO\nNOTICE\nWARN\nERROR\nFATAL\n"},
      {"ravo_options --log-format=j", "JSON\n"},
      {"ravo_options noCommand --relay",
       "--relay-service-ratio=\n--relay-client\n--relay\n--relay-peer-exchange\n--relay-shard-"
       "manager\n"},
      {"ravo_options --tcp", ""},
      {"ravo_options noCommand --tcp", "--tcp-port=\n"},
      {"ravo_options noCommand --store-sync-rel",
       "--store-sync-relay-jitter=\n"},  // hidden, still offered
      {"ravo_options noCommand --tcp-port=", ""},
      {"ravo_options noCommand --nodekey ", ""},
      {"ravo_options gen", "generateRlnKeystore\n"},
      {"ravo_options ", "noCommand\ngenerateRlnKeystore\n"},
      {"ravo_options generateRlnKeystore --ex", "--execute\n"},
      {"ravo_options -",
       "--config-file=\n--log-level=\n--log-format=\n--rln-relay-cred-path=\n"
       "--rln-relay-eth-client-address=\n--rln-relay-eth-contract-address=\n--rln-relay-chain-id=\n"
       "--rln-relay-cred-password=\n--rln-relay-eth-private-key=\n--rln-relay-user-message-limit=\n"
       "--rln-relay-epoch-sec=\n--max-msg-size=\n--cmd=\n"},
  };
  for (const auto& c : cases) {
    ToolRun run = complete(c.line);
    EXPECT_EQ(run.status, 0) << c.line;
    EXPECT_EQ(run.out, c.out) << c.line;
    EXPECT_EQ(run.err, "") << c.line;
  }
  // The cursor inside the line: the word ends with the character under it.
  EXPECT_EQ(complete("ravo_options --log-format=x", 16).out, "--log-level=\n--log-format=\n");
}

TEST(RavoOptionsTool, PathCompletion) {
  auto dir =
      std::filesystem::temp_directory_path() / ("ravo-options-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "my file.toml");
  std::string base = dir.string();
  // The typed word carries a backslash before the space. It must be unescaped to find the file and
  // escaped again in the answer, so that the shell reads the result as one word.
  EXPECT_EQ(complete("ravo_options --config-file=" + base + "/my\\ fi").out,
            base + "/my\\ file.toml\n");
  // A directory is completed with a trailing slash, so the next completion can continue inside it.
  EXPECT_EQ(complete("ravo_options --config-file " + base + "/s").out, base + "/sub/\n");
  // An open quote also keeps the space inside the word, but the answer comes back with a backslash
  // and without the quote.
  EXPECT_EQ(complete("ravo_options --config-file \"" + base + "/my f").out,
            base + "/my\\ file.toml\n");
  std::filesystem::remove_all(dir);
}

// No completion variables, a cursor that is not a number, and a cursor beyond the 17 characters of
// the line all lead to an ordinary load that prints the record.
TEST(RavoOptionsTool, NoCompletionWithoutAUsableCursor) {
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {},
           {{"COMP_LINE", "ravo_options --lo"}, {"COMP_POINT", "x"}},
           {{"COMP_LINE", "ravo_options --lo"}, {"COMP_POINT", "99"}}}) {
    ToolRun run = runTool({}, env);
    EXPECT_EQ(run.status, 0);
    // The first line with its newline takes 18 characters; the 19th is the first letter of
    // logLevel, which shows that the record goes on.
    EXPECT_EQ(run.out.substr(0, 19), "configFile = none\nl");
  }
}

std::string golden(const std::string& name) {
  return ravo::testing::readFile(ravo::testing::testdataPath("../tools/pendrasil/golden/" + name));
}

TEST(RavoOptionsTool, HelpScreens) {
  for (const char* columns : {"80", "60"}) {
    ToolRun run = runTool({"--help"}, {{"COLUMNS", columns}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string expected = golden(std::string("help_") + columns + ".txt");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(run.out, expected) << columns;
  }
  // No COLUMNS and no terminal: 80 columns.
  EXPECT_EQ(runTool({"help"}, {}).out, golden("help_80.txt"));
}

TEST(RavoOptionsTool, ExitStatusesAndFailureOutput) {
  // No command is named here, yet options of noCommand are accepted, since it is the default
  // command.
  ToolRun ok = runTool({"--tcp-port=1234", "--staticnode=/a", "--staticnode=/b"}, {});
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.out.find("tcpPort = 1234\n"), std::string::npos);
  EXPECT_NE(ok.out.find("staticnodes = [/a, /b]\n"), std::string::npos);

  ToolRun bad = runTool({"--tcp-port=abc"}, {});
  EXPECT_EQ(bad.status, 1);
  // The record is printed only after a successful load, so a failure must leave standard output
  // empty.
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(
      bad.err,
      "Error while processing the \x1b[34mtcp-port=abc\x1b[0m parameter: The supplied port must be "
      "an "
      "integer value in the range 1-65535\x1b[0m\nTry \x1b[36mravo_options --help\x1b[0m for more "
      "information.\n");

  // The variable's prefix is the tool's own name in upper case. The message must equal the one for
  // the command line, down to the option's spelling as tcp-port=abc.
  ToolRun fromEnv = runTool({}, {{"RAVO_OPTIONS_TCP_PORT", "abc"}});
  EXPECT_EQ(fromEnv.status, 1);
  EXPECT_EQ(fromEnv.err, bad.err);

  ToolRun version = runTool({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, 2), "v0");

  // A recognisable text that is not a valid key. Error messages normally repeat the refused value,
  // as with abc above, but for a secret option the value must be replaced.
  const std::string sentinel = "5e571e1-not-a-key";
  ToolRun secret = runTool({"--nodekey=" + sentinel}, {});
  EXPECT_EQ(secret.status, 1);
  EXPECT_EQ(secret.err.find(sentinel), std::string::npos);
  EXPECT_NE(secret.err.find("nodekey=<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace ravo
