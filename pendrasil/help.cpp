/*
 * Writes the help screen for one command and, by recursion, for the sub-commands below it.
 * `showHelp` first fills the layout fields of `HelpAppInfo`, and the describing functions then
 * take their column positions from them, so one layout serves the whole screen.
 * `describeInvocation` prints the usage line and the positional arguments, `describeOptions` the
 * switches and sub-commands, and both send descriptions through `writeDesc` to `wrapWords`. Colour
 * sequences are written around the wrapped text, so they take no part in its line widths.
 */
#include "pendrasil/help.h"

#include <algorithm>

namespace ravo::pendrasil {

namespace {

// A name wider than its column makes the count negative; that gives no padding, where a bare cast
// to `size_t` would ask for a huge string.
std::string spaces(int64_t n) {
  return std::string(static_cast<size_t>(std::max<int64_t>(n, 0)), ' ');
}

bool isWrapSpace(char c) {
  // Line breaks count as plain white space, so `wrapWords` drops those of the text;
  // `writeLongDesc` splits at them beforehand.
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// `what` must not be empty, or the search would never advance. Inserted text is not searched
// again, so a replacement that contains `what` stays as it is.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t i = 0;
  for (size_t hit; (hit = text.find(what, i)) != std::string_view::npos; i = hit + what.size()) {
    out.append(text.substr(i, hit - i));
    out.append(with);
  }
  out.append(text.substr(i));
  return out;
}

// The switches that `maxNameLen` and `hasAbbrs` look at, with the recursion
// into the sub-commands of discriminators.
template <class F>
void forEachSwitch(const CmdInfo& cmd, F&& f) {
  for (const auto& o : cmd.opts) {
    if (!isCliSwitch(o) && o.kind != OptKind::Discriminator) continue;
    // A discriminator that is not a command is both visited and descended into; a command
    // discriminator is only descended into.
    if (isCliSwitch(o)) f(o);
    if (o.kind == OptKind::Discriminator)
      for (const auto& sub : o.subCmds) forEachSwitch(sub, f);
  }
}

// The trailing positional options, from `firstArgIdx` on.
std::span<const OptInfo> trailingArgs(const CmdInfo& cmd) {
  size_t first = cmd.opts.size();
  while (first > 0 && cmd.opts[first - 1].kind == OptKind::Arg) --first;
  return std::span<const OptInfo>(cmd.opts).subspan(first);
}

std::string_view humaneName(const OptInfo& o) {
  return o.name.empty() ? std::string_view(o.abbr) : std::string_view(o.name);
}

}  // namespace

int64_t maxNameLen(const CmdInfo& cmd) {
  int64_t longest = 0;
  forEachSwitch(cmd, [&](const OptInfo& o) {
    longest = std::max<int64_t>(longest, static_cast<int64_t>(o.name.size()));
  });
  return longest;
}

bool hasAbbrs(const CmdInfo& cmd) {
  bool any = false;
  forEachSwitch(cmd, [&](const OptInfo& o) { any = any || !o.abbr.empty(); });
  return any;
}

std::string wrapWords(std::string_view text, int64_t width, std::string_view newLine) {
  // Narrow terminals can make the width zero or negative; at least one character per line keeps
  // the splitting loop below moving.
  auto w = static_cast<size_t>(std::max<int64_t>(width, 1));
  std::string out;
  size_t lineLen = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWrapSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isWrapSpace(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    if (word.empty()) break;
    // The 1 is the joining blank: at width 10, "abc" takes a word of 6 on the same line (3 + 1 +
    // 6), while a word of 7 starts a new one.
    if (lineLen > 0 && lineLen + 1 + word.size() <= w) {
      out += ' ';
      lineLen += 1;
    } else if (lineLen > 0) {
      out += newLine;
      lineLen = 0;
    }
    // A word longer than a line fills whole lines and goes on in the next.
    while (word.size() > w - lineLen) {
      // `lineLen` is 0 here, because a word that did not fit has already been moved to a new line.
      // At width 10 a word of 25 characters becomes pieces of 10, 10 and 5.
      out.append(word.substr(0, w - lineLen));
      word.remove_prefix(w - lineLen);
      out += newLine;
      lineLen = 0;
    }
    out.append(word);
    lineLen += word.size();
  }
  return out;
}

void writeDesc(std::ostream& out, const HelpAppInfo& info, std::string_view desc,
               std::string_view defaultValue) {
  // An option line takes one blank, four columns for a one-letter abbreviation and `namesWidth`
  // for the name; the two blanks written below make it `namesWidth` + 7, where wrapped lines
  // continue.
  int64_t startColumn = info.namesWidth + 7;
  int64_t remaining = info.terminalWidth - startColumn;
  std::string full(desc);
  if (!defaultValue.empty()) {
    full += " [=";
    full += defaultValue;
    full += "]";
  }
  full += ".";
  if (remaining > 35) {
    out << "  " << wrapWords(full, std::min<int64_t>(remaining, 80), "\n" + spaces(startColumn));
  } else {
    out << "\n " << wrapWords(full, info.terminalWidth - 2, "\n ");
  }
  out << ansi::reset;
}

void writeLongDesc(std::ostream& out, const HelpAppInfo& info, std::string_view longDesc) {
  size_t i = 0;
  // A "\r\n" pair yields an empty piece between its two characters, which is skipped like a blank
  // line. The last piece sets `i` past the size, which ends the loop.
  while (i <= longDesc.size()) {
    size_t end = longDesc.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = longDesc.size();
    std::string_view line = longDesc.substr(i, end - i);
    if (!line.empty()) {
      // Two columns short of the description column, as `writeDesc` adds two blanks itself.
      out << '\n' << spaces(info.namesWidth + 5) << ansi::reset;
      writeDesc(out, info, line, "");
    }
    i = end + 1;
  }
}

void describeInvocation(std::ostream& out, const CmdInfo& cmd, std::string_view invocation,
                        const HelpAppInfo& info) {
  out << ansi::bright << '\n' << ansi::cyan << invocation << ansi::reset;
  if (!cmd.opts.empty()) {
    if (hasOpts(cmd)) out << " [OPTIONS]...";
    if (getSubCmdDiscriminator(cmd) != nullptr) out << " command";
    if (hasArgs(cmd))
      for (const auto& a : trailingArgs(cmd)) out << " <" << a.name << '>' << ansi::reset;
  }
  out << '\n';
  if (!cmd.desc.empty()) out << '\n' << cmd.desc << ".\n" << ansi::reset;
  if (hasArgs(cmd)) {
    bool first = true;
    for (const auto& a : trailingArgs(cmd)) {
      // An argument without a description appears in the usage line only.
      if (a.desc.empty()) continue;
      if (first) out << '\n';
      first = false;
      std::string shown = "<" + std::string(humaneName(a)) + ">";
      out << ansi::blue << ansi::bright << shown << ansi::reset
          << spaces(info.namesWidth + 6 - static_cast<int64_t>(shown.size())) << ansi::reset;
      writeDesc(out, info, a.desc, a.defaultInHelpText);
      writeLongDesc(out, info, a.longDesc);
      out << '\n';
    }
  }
}

void describeOptions(std::ostream& out, const CmdInfo& cmd, std::string_view invocation,
                     const HelpAppInfo& info, HelpListKind kind) {
  if (hasOpts(cmd)) {
    if (kind == HelpListKind::normal) out << "\nThe following options are available:\n\n";
    for (const auto& o : cmd.opts) {
      if (o.kind == OptKind::Arg || o.kind == OptKind::Discriminator || o.isHidden) continue;
      if (!o.separator.empty()) out << o.separator << ansi::reset << '\n';
      out << ' ';
      if (!o.abbr.empty())
        out << ansi::blue << ansi::bright << '-' << o.abbr << ", " << ansi::reset;
      else if (info.hasAbbrs)
        out << "    ";
      if (!o.name.empty()) {
        // The two dashes are part of `namesWidth`: with a width of 16, a name of 10 characters
        // gets 4 blanks.
        out << ansi::blue << ansi::bright << "--" << o.name
            << spaces(info.namesWidth - 2 - static_cast<int64_t>(o.name.size())) << ansi::reset;
      } else {
        out << spaces(info.namesWidth + 2) << ansi::reset;
      }
      if (!o.desc.empty()) {
        writeDesc(out, info, replaceAll(o.desc, "%t", o.typeName), o.defaultInHelpText);
        writeLongDesc(out, info, o.longDesc);
      }
      out << '\n';
    }
  }
  const OptInfo* d = getSubCmdDiscriminator(cmd);
  if (d == nullptr) return;
  // The default sub-command's options are listed under the parent's own invocation, since they can
  // be given without naming it; the loop below then leaves it out.
  if (d->defaultSubCmd >= 0 && static_cast<size_t>(d->defaultSubCmd) < d->subCmds.size())
    describeOptions(out, d->subCmds[static_cast<size_t>(d->defaultSubCmd)], invocation, info,
                    HelpListKind::defaultSubCmd);
  out << ansi::yellow << "\nAvailable sub-commands:\n" << ansi::reset;
  for (size_t i = 0; i < d->subCmds.size(); ++i) {
    if (static_cast<int>(i) == d->defaultSubCmd) continue;
    const CmdInfo& sub = d->subCmds[i];
    std::string subInvocation = std::string(invocation) + " " + sub.name;
    describeInvocation(out, sub, subInvocation, info);
    describeOptions(out, sub, subInvocation, info, HelpListKind::normal);
  }
}

void showHelp(std::ostream& out, HelpAppInfo& info, std::span<const CmdInfo* const> active,
              int64_t terminalWidth) {
  if (!info.copyrightBanner.empty()) out << info.copyrightBanner << "\n\n" << ansi::reset;
  // `active` must hold at least the root.
  const CmdInfo& cmd = *active.back();
  info.maxNameLen = maxNameLen(cmd);
  info.hasAbbrs = hasAbbrs(cmd);
  info.terminalWidth = terminalWidth;
  // With a longest name of 10 the column is 16 wide; from 18 on it stays at 24, so one very long
  // name cannot squeeze the descriptions.
  info.namesWidth = std::min<int64_t>(info.maxNameLen, 18) + 6;
  std::string invocation = info.appInvocation;
  // Starts at 1 because the executable's name stands for the root command.
  for (size_t i = 1; i < active.size(); ++i) invocation += " " + active[i]->name;
  out << ansi::yellow << "Usage: \n" << ansi::reset;
  describeInvocation(out, cmd, invocation, info);
  describeOptions(out, cmd, invocation, info, HelpListKind::normal);
  out << '\n';
}

void suggestCallingHelp(std::ostream& err, std::string_view appInvocation) {
  err << "Try " << ansi::cyan << appInvocation << " --help" << ansi::reset
      << " for more information.\n";
  // Also pushes out the failure text that the loader wrote to the same stream just before, ahead
  // of the exit hook.
  err.flush();
}

std::string noMoreArgsError(const CmdInfo& cmd, std::string_view appInvocation) {
  // An empty name marks the root command.
  std::string msg =
      cmd.name.empty() ? std::string(appInvocation) : "The command '" + cmd.name + "'";
  msg += " does not accept";
  if (hasArgs(cmd)) msg += " additional";
  msg += " arguments";
  return msg;
}

}  // namespace ravo::pendrasil
