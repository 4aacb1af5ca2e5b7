#include "pendrasil/parsers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "pendrasil/parser_test_support.h"

namespace ravo::pendrasil {

// Outside the unnamed namespace: the name table's text form would be an
// unused function there.
enum class Color : uint8_t { RED, Green, darkBlue };
RAVO_ENUM_NAMES(Color, RED, Green, darkBlue)

namespace {

template <class F>
std::string failure(F&& f) {
  return ravo::testing::valueErrorOf(f);
}

TEST(ParseBool, Words) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case accepted[] = {
      {"", true},       {"y", true},     {"yes", true},  {"YES", true},
      {"Yes", true},    {"y_e_s", true}, {"true", true}, {"1", true},
      {"on", true},     {"On", true},    {"n", false},   {"no", false},
      {"false", false}, {"0", false},    {"off", false}, {"OFF", false},
  };
  for (const auto& c : accepted) EXPECT_EQ(parseBool(c.text), c.value) << c.text;
  for (const char* bad : {"2", "enable", "tru e", " true", "yes!"})
    EXPECT_EQ(failure([&] { parseBool(bad); }),
              "'" + std::string(bad) +
                  "' is not a valid boolean value. Supported values are on/off, yes/no, "
                  "true/false or 1/0");
}

constexpr const char* kRange = "Parsed integer outside of valid range";

TEST(ParseInt, Table) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case accepted[] = {
      {"0", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"+7", 7},
      {"1_000", 1000},
      {"12_", 12},
      {"-1__2", -12},
  };
  for (const auto& c : accepted) EXPECT_EQ(parseInt64(c.text), c.value) << c.text;
  struct Bad {
    const char* text;
    std::string message;
  };
  const Bad refused[] = {
      {"", "invalid integer: "},       {"12abc", "invalid integer: 12abc"},
      {"_1", "invalid integer: _1"},   {"-", "invalid integer: -"},
      {"1 ", "invalid integer: 1 "},   {" 1", "invalid integer:  1"},
      {"9223372036854775808", kRange}, {"-9223372036854775809", kRange},
  };
  for (const auto& b : refused)
    EXPECT_EQ(failure([&] { parseInt64(b.text); }), b.message) << b.text;
}

TEST(ParseUInt, Table) {
  EXPECT_EQ(parseUInt64("+7"), 7u);
  EXPECT_EQ(parseUInt64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parseUInt64("4_2"), 42u);
  struct Bad {
    const char* text;
    std::string message;
  };
  const Bad refused[] = {
      {"-1", kRange},
      {"-0", kRange},
      {"18446744073709551616", kRange},
      {"abc", "invalid unsigned integer: abc"},
      {"", "invalid unsigned integer: "},
      {"-", "invalid unsigned integer: -"},
      {"-x", "invalid unsigned integer: -x"},
      {"1.5", "invalid unsigned integer: 1.5"},
  };
  for (const auto& b : refused)
    EXPECT_EQ(failure([&] { parseUInt64(b.text); }), b.message) << b.text;
}

TEST(ParseUInt, NarrowWidthsRefuseWhatDoesNotFit) {
  EXPECT_EQ(OptionType<uint16_t>::parse("65535"), 65535);
  EXPECT_EQ(failure([] { OptionType<uint16_t>::parse("65536"); }), kRange);
  EXPECT_EQ(failure([] { OptionType<uint16_t>::parse("65537"); }), kRange);
  EXPECT_EQ(OptionType<uint32_t>::parse("4294967295"), 4294967295u);
  EXPECT_EQ(failure([] { OptionType<uint32_t>::parse("4294967296"); }), kRange);
  EXPECT_EQ(failure([] { OptionType<uint32_t>::parse("x"); }), "invalid unsigned integer: x");
}

TEST(OptionTypes, NamesAndFlags) {
  EXPECT_EQ(OptionType<Uint>::name(), "uint");
  EXPECT_EQ(OptionType<uint64_t>::name(), "uint64");
  EXPECT_EQ(OptionType<int64_t>::name(), "int");
  EXPECT_EQ(OptionType<Opt<int64_t>>::name(), "Option[int]");
  EXPECT_EQ(OptionType<Opt<InputFile>>::name(), "Option[InputFile]");
  EXPECT_EQ(OptionType<std::vector<uint16_t>>::name(), "seq[uint16]");
  EXPECT_TRUE(OptionType<std::string>::requiresInput);
  EXPECT_TRUE(OptionType<uint16_t>::requiresInput);
  EXPECT_FALSE(OptionType<bool>::requiresInput);
  EXPECT_FALSE(OptionType<Opt<std::string>>::requiresInput);
  EXPECT_FALSE(OptionType<std::vector<std::string>>::requiresInput);
  EXPECT_TRUE(OptionType<std::vector<std::string>>::acceptsMultipleValues);
  EXPECT_FALSE(OptionType<Opt<std::string>>::acceptsMultipleValues);
  EXPECT_FALSE(OptionType<bool>::acceptsMultipleValues);
}

TEST(OptionTypes, OptionalValuesArePresent) {
  EXPECT_EQ(OptionType<Opt<int64_t>>::parse("5"), some(int64_t{5}));
  EXPECT_EQ(OptionType<Opt<std::string>>::parse(""), some(std::string()));
  EXPECT_EQ(OptionType<Opt<bool>>::parse(""), some(true));
}

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("pendrasil-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    file_ = dir_ / "conf.toml";
    std::ofstream(file_) << "x = 1\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, file_;
};

TEST_F(InputFileTest, ExistingRegularFile) {
  EXPECT_EQ(OptionType<Opt<InputFile>>::parse(file_.string()), some(file_.string()));
  auto link = dir_ / "link.toml";
  std::filesystem::create_symlink(file_, link);
  EXPECT_EQ(parseInputFile(link.string()), link.string());
}

TEST_F(InputFileTest, DirectoriesAndMissingPathsDoNotExist) {
  EXPECT_EQ(failure([&] { parseInputFile(dir_.string()); }), "File doesn't exist");
  EXPECT_EQ(failure([&] { parseInputFile((dir_ / "missing").string()); }), "File doesn't exist");
  EXPECT_EQ(failure([&] { parseInputFile(""); }), "File doesn't exist");
  EXPECT_EQ(failure([&] { parseInputFile(std::string("a\0b", 3)); }), "File doesn't exist");
}

// The tests run as root, which opens any file: a child that drops to the
// user nobody meets the unreadable file as a host would.
TEST_F(InputFileTest, UnreadableFileIsNotAccessible) {
  ::chmod(file_.c_str(), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    ::_exit(failure([&] { parseInputFile(file_.string()); }) == "File not accessible" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParseEnumNormalized, IgnoresCaseAndUnderscoresButNotHyphens) {
  EXPECT_EQ(parseEnumNormalized<Color>("red"), Color::RED);
  EXPECT_EQ(parseEnumNormalized<Color>("R_E_D"), Color::RED);
  EXPECT_EQ(parseEnumNormalized<Color>("GREEN"), Color::Green);
  EXPECT_EQ(parseEnumNormalized<Color>("dark_blue"), Color::darkBlue);
  EXPECT_EQ(failure([] { parseEnumNormalized<Color>("dark-blue"); }),
            "Invalid enum value: dark-blue");
  EXPECT_EQ(failure([] { parseEnumNormalized<Color>("gre"); }), "Invalid enum value: gre");
}

TEST(CompleteEnumNames, FiltersByStylePrefix) {
  EXPECT_EQ(completeEnumNames<Color>("d_A"), std::vector<std::string>{"darkBlue"});
  EXPECT_EQ(completeEnumNames<Color>(""), (std::vector<std::string>{"RED", "Green", "darkBlue"}));
  EXPECT_TRUE(completeEnumNames<Color>("x").empty());
}

// A parser raising another recoverable error reaches the setters as a
// `ValueError` with the same message.
struct Odd {};
}  // namespace

template <>
struct OptionType<Odd> : SingleValueType<int> {
  static std::string name() { return "Odd"; }
  static int parse(std::string_view) { throw CatchableError("odd failure"); }
};

namespace {
TEST(ParseCmdArgAux, RaisesValueErrorWithTheSameMessage) {
  EXPECT_EQ(failure([] { parseCmdArgAux<Odd>("x"); }), "odd failure");
  EXPECT_EQ(failure([] { parseCmdArgAux<bool>("2"); }).substr(0, 4), "'2' ");
}

}  // namespace
}  // namespace ravo::pendrasil
