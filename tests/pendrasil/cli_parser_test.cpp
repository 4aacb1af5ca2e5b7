/*
 * Feeds lists of command-line words to the option parser and checks the tokens that come out. A
 * helper calls next until the end token and renders each token as text, which the table test
 * compares with its expected lists. The other tests step a parser by hand, to see the end repeat
 * and to see how declared value-less names and the last argument of initOptParser change where a
 * value comes from.
 */
#include "pendrasil/cli_parser.h"

#include <gtest/gtest.h>

namespace ravo::pendrasil {
namespace {

// A token as "<kind> key=val"; "end" for the end.
std::vector<std::string> tokens(const std::vector<std::string>& words) {
  OptParser p = initOptParser(words, {}, {}, true);
  std::vector<std::string> out;
  // The bound turns a parser that never reaches its end into a test failure instead of a hang. The
  // longest row, "-ofile", needs six calls: five letters and the end.
  for (int guard = 0; guard < 64; ++guard) {
    p.next();
    switch (p.kind) {
      case CmdLineKind::cmdEnd:
        out.push_back("end");
        return out;
      case CmdLineKind::cmdArgument:
        out.push_back("arg " + std::string(p.key));
        break;
      case CmdLineKind::cmdLongOption:
        out.push_back("long " + std::string(p.key) + "=" + std::string(p.val));
        break;
      case CmdLineKind::cmdShortOption:
        out.push_back("short " + std::string(p.key) + "=" + std::string(p.val));
        break;
    }
  }
  ADD_FAILURE() << "no end token";
  return out;
}

using V = std::vector<std::string>;

TEST(OptParser, LoaderSettingsTable) {
  struct Case {
    V words;
    V expected;
  };
  // The helper writes the = itself, so "long name=" is an option with an empty value. "--name="
  // takes "value" from the next word, but neither "-x" nor an empty word, and the short "-n="
  // takes nothing. A quote left open runs to the end of the word, which makes the key a b=c.
  const Case cases[] = {
      {{}, {"end"}},
      {{"--name=value"}, {"long name=value", "end"}},
      {{"--name:value"}, {"long name=value", "end"}},
      {{"--name = value"}, {"long name=value", "end"}},
      {{"--name=", "value"}, {"long name=value", "end"}},
      {{"--name:", "value"}, {"long name=value", "end"}},
      {{"--name=", "-x"}, {"long name=", "short x=", "end"}},
      {{"--name", "value"}, {"long name=", "arg value", "end"}},
      {{"--name="}, {"long name=", "end"}},
      {{"-abc"}, {"short a=", "short b=", "short c=", "end"}},
      {{"-o=file"}, {"short o=file", "end"}},
      {{"-o:file"}, {"short o=file", "end"}},
      {{"-ofile"}, {"short o=", "short f=", "short i=", "short l=", "short e=", "end"}},
      {{"--"}, {"long =", "end"}},
      {{"-"}, {"short =", "end"}},
      {{"--\"a b\"=c"}, {"long a b=c", "end"}},
      {{"--\"a b=c"}, {"long a b=c=", "end"}},
      {{"-n=", "x"}, {"short n=", "arg x", "end"}},
      {{"   "}, {"arg    ", "end"}},
      {{""}, {"arg ", "end"}},
      {{"-a b"}, {"short a=", "arg -a b", "end"}},
      {{"-a -b"}, {"short a=", "short b=", "end"}},
      {{"noCommand", "--tcp-port=1"}, {"arg noCommand", "long tcp-port=1", "end"}},
      {{"--x=", ""}, {"long x=", "arg ", "end"}},
      {{"--x=a b"}, {"long x=a b", "end"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(tokens(c.words), c.expected) << shown;
  }
}

TEST(OptParser, EndRepeats) {
  OptParser p = initOptParser({}, {}, {}, true);
  for (int i = 0; i < 3; ++i) {
    p.next();
    EXPECT_EQ(p.kind, CmdLineKind::cmdEnd);
  }
}

TEST(OptParser, DeclaredValueLessNames) {
  // With value-less names declared, other options take their value from the
  // rest of the word (short) or the following word (long).
  const V words = {"-vofile", "--out", "x", "--flag", "y"};
  OptParser p = initOptParser(words, {'v'}, {"flag"}, false);
  std::vector<std::string> seen;
  for (p.next(); p.kind != CmdLineKind::cmdEnd; p.next())
    seen.push_back(std::string(p.key) + "=" + std::string(p.val));
  // The kind is left out of these strings, so "y=" is the plain argument y: the value-less --flag
  // did not take it.
  EXPECT_EQ(seen, (V{"v=", "o=file", "out=x", "flag=", "y="}));
}

TEST(OptParser, ColonWithoutWhitespaceAllowance) {
  const V words = {"--name=", "value"};
  // The same two words give one token in the table above, where the last argument is true.
  OptParser p = initOptParser(words, {}, {}, false);
  p.next();
  EXPECT_EQ(p.kind, CmdLineKind::cmdLongOption);
  EXPECT_EQ(p.val, "");
  p.next();
  EXPECT_EQ(p.kind, CmdLineKind::cmdArgument);
  EXPECT_EQ(p.key, "value");
}

}  // namespace
}  // namespace ravo::pendrasil
