#include "pendrasil/shell_completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace ravo::pendrasil {
namespace {

using V = std::vector<std::string>;

V lex(std::string_view text) {
  ShellLexer lexer(text, kCompletionWordBreaks, true);
  V words;
  while (auto w = lexer.getTok()) words.push_back(*w);
  return words;
}

TEST(ShellLexer, Words) {
  struct Case {
    const char* line;
    V words;
  };
  const Case cases[] = {
      {"prog --log-level=DE", {"prog", "--log-level", "=", "DE"}},
      {"prog --log-level ", {"prog", "--log-level", ""}},
      {"prog a =b", {"prog", "a", "", "=", "b"}},
      {"prog 'a b'", {"prog", "a b"}},
      {"prog \"a b\"", {"prog", "a b"}},
      {"prog a\\ b", {"prog", "a b"}},
      {"prog a\\", {"prog", "a"}},
      {"prog x # comment", {"prog", "x", ""}},
      {"prog x#y", {"prog", "x", ""}},
      {"prog a==b", {"prog", "a", "==", "b"}},
      {"prog 'it\\'s'", {"prog", "it's"}},
      {"prog \"a\\\"b\\$c\\n\"", {"prog", "a\"b$c\\n"}},
      {"prog 'open", {"prog", "open"}},
      {"prog \"x'y\"", {"prog", "x'y"}},
      {"", {}},
      {"  ", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.line), c.words) << c.line;
}

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(SplitCompletionLine, CursorAndModeDetection) {
  struct Case {
    std::map<std::string, std::string> env;
    V words;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"COMP_LINE", ""}, {"COMP_POINT", "0"}}, {}},
      {{{"COMP_LINE", "prog --lo"}, {"COMP_POINT", "9"}}, {"prog", "--lo"}},
      {{{"COMP_LINE", "prog --lo"}}, {"p"}},  // an unset COMP_POINT is 0: the first character
      {{{"COMP_LINE", "prog --lo"}, {"COMP_POINT", "x"}}, {}},
      {{{"COMP_LINE", "prog --lo"}, {"COMP_POINT", "10"}}, {}},
      {{{"COMP_LINE", "prog --lo"}, {"COMP_POINT", "-1"}}, {}},
      // The character under a cursor in the middle belongs to the last word.
      {{{"COMP_LINE", "prog --log-level"}, {"COMP_POINT", "8"}}, {"prog", "--lo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCompletionLine(envOf(c.env)), c.words);
}

TEST(ShellPathEscape, OnlyUnsafeCharactersAreEscaped) {
  EXPECT_EQ(shellPathEscape("a/b-c.d:e=f@g%h+i,j"), "a/b-c.d:e=f@g%h+i,j");
  EXPECT_EQ(shellPathEscape("my file"), "my\\ file");
  EXPECT_EQ(shellPathEscape("a_b"), "a\\_b");
  EXPECT_EQ(shellPathEscape("x$(y)"), "x\\$\\(y\\)");
}

class PathCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("pendrasil-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "conf.d");
    std::ofstream(root_ / "conf.toml");
    std::ofstream(root_ / "my file.toml");
    std::ofstream(root_ / ".hidden");
    std::filesystem::create_directory_symlink(root_ / "conf.d", root_ / "conf.link");
    std::filesystem::create_symlink(root_ / "conf.toml", root_ / "conf.flink");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  V complete(const std::string& partial) {
    V got = completePathIn(partial, root_.string());
    std::sort(got.begin(), got.end());
    return got;
  }
  std::filesystem::path root_;
};

TEST_F(PathCompletion, EntriesOfTheDirectoryPart) {
  std::string base = root_.string() + "/";
  EXPECT_EQ(complete(base + "conf"),
            (V{base + "conf.d/", base + "conf.flink", base + "conf.link/", base + "conf.toml"}));
  EXPECT_EQ(complete(base + "my"), V{shellPathEscape(base) + "my\\ file.toml"});
  EXPECT_EQ(complete(base + "."), V{base + ".hidden"});
  EXPECT_EQ(complete(base + "x"), V{});
  EXPECT_EQ(complete(base + "Conf"), V{});  // names compare exactly
  EXPECT_EQ(complete(base + "conf.d/"), V{});
  EXPECT_EQ(complete("~/conf.t"), V{base + "conf.toml"});
  EXPECT_EQ(complete(base + "missing/x"), V{});
}

TEST_F(PathCompletion, RelativeToTheWorkingDirectory) {
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  V got = complete("conf.t");
  std::filesystem::current_path(previous);
  EXPECT_EQ(got, V{"./conf.toml"});
}

// A root command with a switch, a bool switch and a command discriminator
// whose default sub-command holds one more switch.
CmdInfo testTree() {
  CmdInfo root;
  auto sw = [](std::string name, int idx, std::string type) {
    OptInfo o;
    o.name = std::move(name);
    o.idx = idx;
    o.typeName = std::move(type);
    return o;
  };
  root.opts.push_back(sw("log-level", 0, "logging.LogLevel"));
  root.opts.push_back(sw("log-quiet", 1, "bool"));
  OptInfo cmd = sw("cmd", 2, "StartUpCommand");
  cmd.kind = OptKind::Discriminator;
  cmd.isCommand = true;
  CmdInfo def, other;
  def.name = "noCommand";
  def.opts.push_back(sw("tcp-port", 3, "Port"));
  other.name = "generateRlnKeystore";
  other.opts.push_back(sw("execute", 4, "bool"));
  cmd.subCmds = {def, other};
  cmd.defaultSubCmd = 0;
  root.opts.push_back(cmd);
  return root;
}

std::vector<std::string> levelCompleter(std::string_view partial) {
  V out;
  for (const char* n : {"DEBUG", "INFO"})
    if (std::string_view(n).substr(0, partial.size()) == partial) out.push_back(n);
  return out;
}

std::string completeLine(const std::string& line) {
  CmdInfo root = testTree();
  std::vector<OptRow> rows(5);
  rows[0].completer = &levelCompleter;
  V words = splitCompletionLine(
      envOf({{"COMP_LINE", line}, {"COMP_POINT", std::to_string(line.size())}}));
  std::ostringstream out;
  runCompletion(words, root, rows, out);
  return out.str();
}

TEST(RunCompletion, Cases) {
  struct Case {
    const char* line;
    const char* output;
  };
  const Case cases[] = {
      {"prog --lo", "--log-level=\n--log-quiet\n"},
      {"prog --log-level=DE", "DEBUG\n"},
      {"prog --log-level=", ""},
      {"prog --log-level ", "DEBUG\nINFO\n"},
      {"prog --tcp", ""},  // the default sub-command is not pushed
      {"prog noCommand --tcp", "--tcp-port=\n"},
      {"prog gen", "generateRlnKeystore\n"},
      {"prog ", "noCommand\ngenerateRlnKeystore\n"},
      {"prog generateRlnKeystore ", "--execute\n--log-level=\n--log-quiet\n--cmd=\n"},
      {"prog -", "--log-level=\n--log-quiet\n--cmd=\n"},
      {"prog --nosuch=", ""},
      {"prog noCommand --tcp-port=", ""},
      {"prog noCommand --log-level ", "DEBUG\nINFO\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(completeLine(c.line), c.output) << c.line;
}

}  // namespace
}  // namespace ravo::pendrasil
