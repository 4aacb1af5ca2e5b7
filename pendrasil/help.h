// Help and usage output of the option library: the help screen with its usage
// line, option list, defaults and sub-command sections, laid out in columns
// that follow the terminal width and coloured with ANSI sequences (written
// also when the output is no terminal); the hint that points to --help after
// a failure; and the message about surplus arguments. The loader decides when
// each is written and what happens after (pendrasil/loader.h).
//
// The functions write to the stream they are given and keep nothing; a failed
// write is skipped, as a stream in a failed state drops what follows.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "pendrasil/descriptions.h"

namespace ravo::pendrasil {

namespace ansi {
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bright = "\x1b[1m";
inline constexpr std::string_view blue = "\x1b[34m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view yellow = "\x1b[33m";
}  // namespace ansi

struct HelpAppInfo {
  std::string appInvocation;  // the executable's file name, no directory or extension
  std::string copyrightBanner;
  bool hasAbbrs = false;
  int64_t maxNameLen = 0;
  int64_t terminalWidth = 80;
  int64_t namesWidth = 0;  // min(maxNameLen, 18) + 6
};

// The longest switch name of the command, hidden ones included, looking into
// the sub-commands of its discriminators; 0 when it has none.
int64_t maxNameLen(const CmdInfo& cmd);
// Some switch of the command, with the same reach, has an abbreviation.
bool hasAbbrs(const CmdInfo& cmd);

// The help screen for the active commands (root first): banner, "Usage:", the
// innermost command's invocation, options and sub-commands. `info` gets its
// layout fields from the innermost command and `terminalWidth`.
void showHelp(std::ostream& out, HelpAppInfo& info, std::span<const CmdInfo* const> active,
              int64_t terminalWidth);

void describeInvocation(std::ostream& out, const CmdInfo& cmd, std::string_view invocation,
                        const HelpAppInfo& info);
enum class HelpListKind : uint8_t { normal, defaultSubCmd };
void describeOptions(std::ostream& out, const CmdInfo& cmd, std::string_view invocation,
                     const HelpAppInfo& info, HelpListKind kind);

// The description and its default " [=<default>]." wrapped into the
// description column, or below the name when fewer than 36 columns are left.
void writeDesc(std::ostream& out, const HelpAppInfo& info, std::string_view desc,
               std::string_view defaultValue);
void writeLongDesc(std::ostream& out, const HelpAppInfo& info, std::string_view longDesc);

// `text` broken at white space into lines of at most `width` characters, a
// word longer than that split, lines joined by `newLine`.
std::string wrapWords(std::string_view text, int64_t width, std::string_view newLine);

// "Try <app> --help for more information." (the name and --help in cyan).
void suggestCallingHelp(std::ostream& err, std::string_view appInvocation);

// "The command '<name>' does not accept [additional ]arguments" (the
// executable's name for the root command).
std::string noMoreArgsError(const CmdInfo& cmd, std::string_view appInvocation);

}  // namespace ravo::pendrasil
