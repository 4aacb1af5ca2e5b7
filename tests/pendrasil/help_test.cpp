/*
 * Builds small option trees in memory and compares the help text rendered from them, along with
 * the word wrapping, the hints and the messages for surplus arguments. The option helper makes one
 * entry and helpOf renders a tree at a given width. Most layouts are compared after plain has
 * dropped the colours; one test keeps the raw output, so that the colour and reset sequences are
 * pinned down too.
 */
#include "pendrasil/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/text.h"

namespace ravo::pendrasil {
namespace {

// The text without its colour sequences, so layouts read plainly.
std::string plain(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The inner loop stops on the closing m and the outer ++i steps over it. A sequence without an
    // m would swallow the rest of the text.
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(WrapWords, BreaksAtWhiteSpaceAndSplitsLongWords) {
  EXPECT_EQ(wrapWords("aa bb cc", 5, "\n"), "aa bb\ncc");
  EXPECT_EQ(wrapWords("aa\tbb\ncc", 8, "|"), "aa bb cc");
  EXPECT_EQ(wrapWords("abcdefgh", 3, "\n"), "abc\ndef\ngh");
  // The long word does not use the room left after x: it starts on a fresh line and is cut every 3
  // characters.
  EXPECT_EQ(wrapWords("x abcdefgh", 3, "\n"), "x\nabc\ndef\ngh");
  EXPECT_EQ(wrapWords("", 3, "\n"), "");
}

OptInfo option(std::string name, std::string desc, std::string dflt = "") {
  OptInfo o;
  o.name = std::move(name);
  o.desc = std::move(desc);
  o.defaultInHelpText = std::move(dflt);
  return o;
}

std::string helpOf(const CmdInfo& root, int64_t width) {
  HelpAppInfo info{"prog", ""};
  std::ostringstream out;
  // With only the root active this is the top-level help. The list holds a plain pointer, so root
  // has to outlive the call.
  std::vector<const CmdInfo*> active{&root};
  showHelp(out, info, active, width);
  return out.str();
}

TEST(ShowHelp, NamesColumnCappedAt24WithoutFillForLongNames) {
  CmdInfo root;
  root.opts.push_back(option("a-name-of-thirty-characters-xx", "Long named option"));
  root.opts.push_back(option("short", "A description long enough to need a second line here", "5"));
  EXPECT_EQ(root.opts[0].name.size(), 30u);
  // maxNameLen counts the name without its dashes and does not apply the cap; the layout does.
  // "--short" is filled up to 24 characters, while the longer name runs over and pushes its own
  // description right.
  EXPECT_EQ(maxNameLen(root), 30);
  std::string text = plain(helpOf(root, 80));
  EXPECT_EQ(text,
            "Usage: \n"
            "\n"
            "prog [OPTIONS]...\n"
            "\n"
            "The following options are available:\n"
            "\n"
            " --a-name-of-thirty-characters-xx  Long named option.\n"
            " --short                   A description long enough to need a second line\n"
            "                               here [=5].\n"
            "\n");
}

TEST(ShowHelp, NarrowTerminalPutsDescriptionsOnTheirOwnLines) {
  CmdInfo root;
  root.opts.push_back(option("a-name-of-thirty-characters-xx", "x"));
  root.opts.push_back(
      option("short", "A description that is long enough to wrap at fifty-eight characters"));
  std::string text = plain(helpOf(root, 60));
  // The first description line holds 56 characters after its leading blank; the next word would
  // make it 67, past the width of 60. The names column keeps its fill, hence the blanks before the
  // line break.
  EXPECT_NE(text.find(" --short                 \n A description that is long enough to wrap at "
                      "fifty-eight\n characters.\n"),
            std::string::npos)
      << text;
}

TEST(ShowHelp, AbbreviationsHiddenOptionsAndSubCommands) {
  CmdInfo root;
  OptInfo verbose = option("verbose", "Talk more");
  verbose.abbr = "v";
  root.opts.push_back(verbose);
  OptInfo hidden = option("secret-knob", "Never shown");
  hidden.isHidden = true;
  root.opts.push_back(hidden);
  OptInfo cmd = option("cmd", "");
  cmd.kind = OptKind::Discriminator;
  cmd.isCommand = true;
  CmdInfo run, keys;
  run.name = "run";
  run.opts.push_back(option("port", "The port", "60000"));
  keys.name = "keys";
  keys.desc = "Makes keys";
  keys.opts.push_back(option("execute", "Really"));
  cmd.subCmds = {run, keys};
  // An index into subCmds: run is the default, so its --port is listed with the root's own options
  // and run is missing from the sub-commands. The one abbreviation, -v, indents every option
  // without one, even --execute under keys.
  cmd.defaultSubCmd = 0;
  root.opts.push_back(cmd);
  std::string text = plain(helpOf(root, 80));
  EXPECT_EQ(text,
            "Usage: \n"
            "\n"
            "prog [OPTIONS]... command\n"
            "\n"
            "The following options are available:\n"
            "\n"
            " -v, --verbose          Talk more.\n"
            "     --port             The port [=60000].\n"
            "\n"
            "Available sub-commands:\n"
            "\n"
            "prog keys [OPTIONS]...\n"
            "\n"
            "Makes keys.\n"
            "\n"
            "The following options are available:\n"
            "\n"
            "     --execute          Really.\n"
            "\n");
}

TEST(ShowHelp, ColoursAndResets) {
  CmdInfo root;
  root.opts.push_back(option("x", "Y"));
  std::string text = helpOf(root, 80);
  EXPECT_EQ(text,
            "\x1b[33mUsage: \n\x1b[0m\x1b[1m\n\x1b[36mprog\x1b[0m [OPTIONS]...\n"
            "\nThe following options are available:\n\n"
            " \x1b[34m\x1b[1m--x    \x1b[0m  Y.\x1b[0m\n\n");
}

TEST(ShowHelp, CommandWithoutVisibleSwitchesStillListsSubCommands) {
  CmdInfo root;
  OptInfo cmd = option("cmd", "");
  cmd.kind = OptKind::Discriminator;
  cmd.isCommand = true;
  CmdInfo a;
  a.name = "a";
  cmd.subCmds = {a};
  root.opts.push_back(cmd);
  // The discriminator is no switch, so the usage line has no [OPTIONS]. No default sub-command is
  // set here, so a gets its own entry.
  EXPECT_EQ(plain(helpOf(root, 80)),
            "Usage: \n\nprog command\n\nAvailable sub-commands:\n\nprog a\n\n");
}

TEST(ShowHelp, PositionalArguments) {
  CmdInfo root;
  root.opts.push_back(option("x", "An option"));
  OptInfo arg = option("file", "The input");
  arg.kind = OptKind::Arg;
  root.opts.push_back(arg);
  EXPECT_TRUE(hasArgs(root));
  // The argument is printed before the options although it was added after them.
  EXPECT_EQ(plain(helpOf(root, 80)),
            "Usage: \n\nprog [OPTIONS]... <file>\n\n<file>         The input.\n\n"
            "The following options are available:\n\n --x      An option.\n\n");
  // The word "additional" appears because the root takes an argument; the Hints test has the text
  // for a root without one.
  EXPECT_EQ(noMoreArgsError(root, "prog"), "prog does not accept additional arguments");
}

TEST(ShowHelp, LongDescriptionLines) {
  CmdInfo root;
  OptInfo o = option("x", "First");
  o.longDesc = "Second\nThird";
  root.opts.push_back(o);
  // Each line of the long description gets its own full stop and stands further in than the short
  // one.
  EXPECT_EQ(plain(helpOf(root, 80)),
            "Usage: \n\nprog [OPTIONS]...\n\nThe following options are available:\n\n"
            " --x      First.\n"
            "              Second.\n"
            "              Third.\n\n");
}

TEST(Hints, SuggestCallingHelpAndSurplusArguments) {
  std::ostringstream err;
  suggestCallingHelp(err, "prog");
  EXPECT_EQ(err.str(), "Try \x1b[36mprog --help\x1b[0m for more information.\n");
  CmdInfo named;
  named.name = "noCommand";
  EXPECT_EQ(noMoreArgsError(named, "prog"), "The command 'noCommand' does not accept arguments");
  EXPECT_EQ(noMoreArgsError(CmdInfo{}, "prog"), "prog does not accept arguments");
}

}  // namespace
}  // namespace ravo::pendrasil
