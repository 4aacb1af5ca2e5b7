/*
 * Runs the option loader against a small record and checks what ends up in it, what is written and
 * how the load ends. The load helper wires up a fake environment, string streams and an exit hook
 * that throws, then returns all results in one Loaded, so a test can look at a failed load as
 * easily as at a good one. Target is the receiving side: the loader hands it values by option
 * index, and its public fields let a test make a step fail or supply a name from a secondary
 * source. The last tests cover redaction and the choice of the terminal width.
 */
#include "pendrasil/loader.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "pendrasil/parsers.h"

namespace ravo::pendrasil {
namespace {

// A record of three options: a required text "name" (0), a positional list
// "file" (1) and an integer "count" with a default (2), whose setter fails
// for its default when `badDefault` is set.
struct Record {
  std::string name;
  std::vector<std::string> files;
  int64_t count = 0;
};

// Holds a reference, so the record must outlive it. The case numbers in set have to match the idx
// values given in tree, or a value lands in the wrong field.
class Target : public LoadTarget {
 public:
  explicit Target(Record& r) : r_(r) {}
  void set(int idx, const Opt<std::string_view>& value) override {
    switch (idx) {
      case 0:
        r_.name = std::string(value.value());
        break;
      case 1:
        r_.files.emplace_back(value.value());
        break;
      case 2:
        // A value that is not ok asks for the default: "--name=n" alone leaves count at 7, while
        // "--count=1" goes through parseInt64.
        if (value.isOk()) {
          r_.count = parseInt64(value.value());
        } else {
          if (badDefault) throw ValueError("no default today");
          r_.count = 7;
        }
        break;
    }
  }
  // True means that the option has been filled here, which keeps the loader from reporting a
  // required name as missing.
  bool setFromSecondarySources(int idx) override {
    if (idx == 0 && sourceName) {
      r_.name = *sourceName;
      return true;
    }
    return false;
  }
  bool loadSecondarySources() override {
    if (sourceFailure) throw ConfigurationError(*sourceFailure);
    return false;
  }
  bool badDefault = false;
  std::optional<std::string> sourceName;
  std::optional<std::string> sourceFailure;

 private:
  Record& r_;
};

CmdInfo tree() {
  CmdInfo root;
  OptInfo name;
  name.name = "name";
  name.idx = 0;
  name.typeName = "string";
  OptInfo count;
  count.name = "count";
  count.idx = 2;
  count.hasDefault = true;
  OptInfo file;
  file.name = "file";
  file.idx = 1;
  file.kind = OptKind::Arg;
  root.opts = {name, count, file};
  return root;
}

// The rows stand in the order of the idx values (name 0, file 1, count 2), not in the order of
// opts in tree, where count comes before file.
const OptRow kRows[] = {
    {"name", nullptr, true, false, false},
    {"file", nullptr, false, true, false},
    {"count", nullptr, true, false, false},
};

// Thrown by the exit hook, so that an exit unwinds out of loadOptions and the test process lives
// on.
struct Exit {
  int status;
  std::string failure;
};

// When exit and configurationError are both empty, loadOptions returned normally.
struct Loaded {
  Record record;
  std::string out, err;
  std::optional<Exit> exit;
  std::optional<std::string> configurationError;
};

Loaded load(std::vector<std::string> words, std::map<std::string, std::string> env = {},
            bool quit = true, std::function<void(Target&)> adjust = nullptr) {
  Loaded run;
  Target target(run.record);
  if (adjust) adjust(target);
  std::ostringstream out, err;
  LoaderIo io;
  // A missing variable gives no value, but one set to "" gives an empty string; the environment
  // test depends on the difference.
  io.getEnv = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  io.out = &out;
  io.err = &err;
  io.exit = [](int status, const std::string& failure) { throw Exit{status, failure}; };
  io.appInvocation = "prog";
  LoadSettings settings;
  settings.cmdLine = std::move(words);
  settings.version = "v1.2.3";
  settings.quitOnFailure = quit;
  // The prefix and the option name together make the variable's name in capitals: PROG_NAME fills
  // name.
  settings.envVarsPrefix = "prog";
  CmdInfo root = tree();
  try {
    loadOptions(root, kRows, target, settings, io);
  } catch (const Exit& e) {
    run.exit = e;
  } catch (const ConfigurationError& e) {
    run.configurationError = e.msg();
  }
  // Read after the handlers, so the output of a load that ended in an exit is kept as well.
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(Loader, PositionalArgumentsAndDefaults) {
  Loaded r = load({"--name=n", "a", "b"});
  ASSERT_FALSE(r.exit);
  EXPECT_EQ(r.record.name, "n");
  EXPECT_EQ(r.record.files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.record.count, 7);
}

TEST(Loader, RequiredOptionMissing) {
  Loaded r = load({});
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->status, 1);
  EXPECT_EQ(r.exit->failure, "The required option 'name' was not specified");
  EXPECT_EQ(r.err,
            "The required option 'name' was not specified\x1b[0m\n"
            "Try \x1b[36mprog --help\x1b[0m for more information.\n");
  EXPECT_EQ(r.out, "");
}

TEST(Loader, EnvironmentAndSecondarySourcesFillMissingOptions) {
  Loaded fromEnv = load({}, {{"PROG_NAME", "env"}, {"PROG_COUNT", ""}});
  ASSERT_TRUE(fromEnv.exit);  // an empty value is a value: "" is no integer
  EXPECT_EQ(fromEnv.exit->failure,
            "Error while processing the \x1b[34mcount=\x1b[0m parameter: invalid integer: ");
  Loaded fromSource = load({}, {}, true, [](Target& t) { t.sourceName = "src"; });
  ASSERT_FALSE(fromSource.exit);
  EXPECT_EQ(fromSource.record.name, "src");
  // With both present the environment's value is kept and the secondary source's is not used.
  Loaded envWins = load({}, {{"PROG_NAME", "env"}}, true, [](Target& t) { t.sourceName = "src"; });
  EXPECT_EQ(envWins.record.name, "env");
}

TEST(Loader, FailureTexts) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(Target&)> adjust;
    std::string failure;
  };
  const Case cases[] = {
      {{"--name=x", "--count=z"},
       nullptr,
       "Error while processing the \x1b[34mcount=z\x1b[0m parameter: invalid integer: z"},
      {{"--nosuch"}, nullptr, "Unrecognized option 'nosuch'"},
      {{"--name=x"},
       [](Target& t) { t.sourceFailure = "bad file"; },
       "Failed to load secondary sources: 'bad file'"},
      {{"--name=x"},
       [](Target& t) { t.badDefault = true; },
       "Option 'count' failed to parse: 'no default today'"},
      {{"--name=x", "--count=1", "--version=3"}, nullptr, ""},  // version, status 0
  };
  for (const auto& c : cases) {
    // Every case gets a new Target from load, so a failure switched on by one adjust does not
    // reach the next.
    Loaded r = load(c.words, {}, true, c.adjust);
    ASSERT_TRUE(r.exit) << c.failure;
    EXPECT_EQ(r.exit->failure, c.failure);
  }
}

TEST(Loader, WithoutQuitTheFailureIsRaisedAndNothingWritten) {
  Loaded r = load({"--nosuch"}, {}, false);
  EXPECT_FALSE(r.exit);
  EXPECT_EQ(r.configurationError, "Unrecognized option 'nosuch'");
  EXPECT_EQ(r.err, "");
}

TEST(Loader, HelpAndVersionEndWithStatusZero) {
  // Option names match whatever their case, so --HELP asks for help.
  Loaded help = load({"--name=x", "--HELP"});
  ASSERT_TRUE(help.exit);
  EXPECT_EQ(help.exit->status, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  // The required name is not given here, yet the load ends with status 0: --version comes before
  // that check.
  Loaded version = load({"--version"});
  ASSERT_TRUE(version.exit);
  EXPECT_EQ(version.exit->status, 0);
  EXPECT_EQ(version.out, "v1.2.3\n\x1b[0m");
}

TEST(Loader, AnExitHookThatReturnsStillEndsTheLoad) {
  Record record;
  Target target(record);
  LoaderIo io;  // no hook, no streams: the library's shape
  LoadSettings settings;
  settings.cmdLine = {"--nosuch"};
  CmdInfo root = tree();
  try {
    loadOptions(root, kRows, target, settings, io);
    // Reached only if loadOptions returns, which would let a caller go on with a record that was
    // never completed.
    ADD_FAILURE() << "the load went on";
  } catch (const ConfigurationError& e) {
    EXPECT_EQ(e.msg(), "Unrecognized option 'nosuch'");
  }
}

TEST(Redaction, SecretsAndUserInformation) {
  EXPECT_EQ(shownValue("hunter2", true), "<redacted>");
  EXPECT_EQ(shownValue("http://user:pw@host:1/x", false), "http://<redacted>@host:1/x");
  // In the second address the @ comes after a slash and so belongs to the path, which stays as it
  // is. The text around an address is kept too.
  EXPECT_EQ(redactUserInfo("[\"https://a:b@h\",\"http://h/p@q\"]"),
            "[\"https://<redacted>@h\",\"http://h/p@q\"]");
  EXPECT_EQ(redactUserInfo("postgres://u:p@db:5432/x and ws://plain.host"),
            "postgres://<redacted>@db:5432/x and ws://plain.host");
  EXPECT_EQ(redactUserInfo("no url"), "no url");
}

TEST(TerminalWidth, ColumnsFirstThenTerminalThen80) {
  LoaderIo io;
  std::map<std::string, std::string> env;
  io.getEnv = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(terminalWidth(io), 80);
  io.terminalWidth = [] { return std::optional<int64_t>(120); };
  EXPECT_EQ(terminalWidth(io), 120);
  // The hook holds env by reference, so this change is seen by the next call. A width of 0 or -5
  // is not usable and falls through to the terminal's 120.
  env["COLUMNS"] = "60";
  EXPECT_EQ(terminalWidth(io), 60);
  env["COLUMNS"] = "0";
  EXPECT_EQ(terminalWidth(io), 120);
  env["COLUMNS"] = "-5";
  EXPECT_EQ(terminalWidth(io), 120);
}

}  // namespace
}  // namespace ravo::pendrasil
