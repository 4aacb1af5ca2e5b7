/*
 * Turns the line being typed into completion candidates. splitCompletionLine cuts the line at the
 * cursor and lets ShellLexer break it into words; runCompletion then looks at the last few words
 * to decide whether an option name, an option's value or a sub-command is wanted, and prints the
 * matches. Sub-commands named earlier on the line widen the set of options searched. The
 * candidates for a value come from the completer in the option's row, and completePathIn serves
 * paths by listing one directory.
 */
#include "pendrasil/shell_completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "pendrasil/names.h"
#include "pendrasil/parsers.h"

namespace ravo::pendrasil {

namespace {

bool isLineEnd(char c) {
  return c == '\n' || c == '\r';
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

ShellLexer::ShellLexer(std::string_view input, std::string_view wordBreakChars,
                       bool preserveTrailingWs)
    : input_(input), wordBreakChars_(wordBreakChars), preserveTrailingWs_(preserveTrailingWs) {}

// A word-break character takes two calls. The first stops in front of it, sets mergeWordBreaks_
// and returns the word gathered so far; the second finds the flag set, takes the whole run of
// break characters as its word and clears the flag. For "--log-level=DE" the calls return
// "--log-level", "=" and "DE".
std::optional<std::string> ShellLexer::getTok() {
  bool skipped = false;
  for (;;) {
    while (!atEnd() && (input_[pos_] == ' ' || input_[pos_] == '\t' || isLineEnd(input_[pos_]))) {
      ++pos_;
      skipped = true;
    }
    if (atEnd() || input_[pos_] != '#') break;
    while (!atEnd() && !isLineEnd(input_[pos_])) ++pos_;
    skipped = true;
  }
  if (atEnd()) {
    // `skipped` is local to the call, so the empty word is reported once: "prog " gives "prog",
    // then "", then nothing. The empty word tells runCompletion that a new word has begun.
    if (preserveTrailingWs_ && skipped) return std::string();
    return std::nullopt;
  }
  std::string word;
  while (!atEnd()) {
    char c = input_[pos_];
    if (c == '\'' || c == '"') {
      ++pos_;
      parseQuoted(word, c == '\'');
    } else if (c == '\\') {
      ++pos_;
      if (!atEnd()) word += input_[pos_++];
    } else if (isLineEnd(c)) {
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '#') {
      break;
    } else if (isWordBreak(c)) {
      if (!mergeWordBreaks_) {
        mergeWordBreaks_ = true;
        break;
      }
      while (!atEnd() && isWordBreak(input_[pos_])) word += input_[pos_++];
      mergeWordBreaks_ = false;
      break;
    } else {
      word += c;
      ++pos_;
    }
  }
  return word;
}

void ShellLexer::parseQuoted(std::string& word, bool isSingle) {
  while (!atEnd()) {
    char c = input_[pos_];
    if (isLineEnd(c)) {
      ++pos_;
    } else if (c == '\\') {
      if (pos_ + 1 >= input_.size()) {
        ++pos_;
        return;
      }
      char n = input_[pos_ + 1];
      pos_ += 2;
      bool alone = isSingle ? n == '\'' : (n == '$' || n == '`' || n == '\\' || n == '"');
      if (!alone) word += '\\';
      word += n;
    } else if (c == (isSingle ? '\'' : '"')) {
      ++pos_;
      return;
    } else {
      word += c;
      ++pos_;
    }
  }
}

std::vector<std::string> splitCompletionLine(const EnvLookup& env) {
  std::string line = env("COMP_LINE").value_or("");
  std::string pointText = env("COMP_POINT").value_or("0");
  int64_t point;
  try {
    point = parseInt64(pointText);
  } catch (const ValueError&) {
    return {};
  }
  auto len = static_cast<int64_t>(line.size());
  // A cursor at the end of the line points one past the last character. For "prog --lo" (9
  // characters) a point of 9 becomes 8 and the first 9 characters are lexed; a point of 5 lexes
  // "prog -". With an empty line the point becomes -1 and is refused below.
  if (point == len) --point;
  if (point < 0 || point > len) return {};
  ShellLexer lexer(std::string_view(line).substr(0, static_cast<size_t>(point) + 1),
                   kCompletionWordBreaks, true);
  std::vector<std::string> words;
  while (auto w = lexer.getTok()) words.push_back(std::move(*w));
  return words;
}

void showMatchingOptions(const CmdInfo& cmd, std::string_view prefix, NameForms forms,
                         std::ostream& out) {
  bool wantLong = static_cast<uint8_t>(forms) & static_cast<uint8_t>(NameForms::Long);
  bool wantShort = static_cast<uint8_t>(forms) & static_cast<uint8_t>(NameForms::Short);
  std::vector<const OptInfo*> matches;
  for (const auto& o : cmd.opts) {
    if (prefix.empty()) {
      matches.push_back(&o);
      continue;
    }
    if (wantLong && !o.name.empty() && startsWithIgnoreStyle(o.name, prefix)) matches.push_back(&o);
    if (wantShort && !o.abbr.empty() && startsWithIgnoreStyle(o.abbr, prefix))
      matches.push_back(&o);
  }
  for (const OptInfo* o : matches) {
    std::string_view suffix = o->typeName == "bool" ? "" : "=";
    if (wantLong && !o->name.empty()) out << "--" << o->name << suffix << '\n';
    if (wantShort && !o->abbr.empty()) out << '-' << o->abbr << suffix << '\n';
  }
}

void runCompletion(std::span<const std::string> words, const CmdInfo& root,
                   std::span<const OptRow> rows, std::ostream& out) {
  // The chain of commands chosen so far, root first. Each word is looked up under the innermost
  // command found up to then, so a nested sub-command is recognised only after its parent. The
  // loops below walk the chain backwards to list the innermost command's options first.
  std::vector<const CmdInfo*> stack{&root};
  for (size_t i = 1; i < words.size(); ++i) {
    if (startsWith(words[i], "-")) continue;
    if (const CmdInfo* sub = findSubCmd(*stack.back(), words[i])) stack.push_back(sub);
  }
  const std::string& current = words.back();
  auto wordFromEnd = [&](size_t n) {
    return words.size() > n ? std::string_view(words[words.size() - 1 - n]) : std::string_view();
  };
  // The program name is never the previous word.
  std::string_view previous = words.size() >= 3 ? wordFromEnd(1) : std::string_view();
  std::string_view beforePrevious = words.size() >= 4 ? wordFromEnd(2) : std::string_view();

  auto stripHyphens = [](std::string_view w) {
    return w.substr(std::min(w.find_first_not_of('-'), w.size()));
  };
  if (startsWith(current, "-")) {
    NameForms forms = startsWith(current, "--") ? NameForms::Long
                      : current == "-"          ? NameForms::Both
                                                : NameForms::Short;
    std::string_view prefix = stripHyphens(current);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      showMatchingOptions(**it, prefix, forms, out);
  } else if (startsWith(previous, "-") || (previous == "=" && startsWith(beforePrevious, "-"))) {
    // With "--log-level=DE" the previous word is "=", one character long, so the option is the
    // word before it; with "--log-level DE" the previous word is the option itself.
    std::string_view optWord = previous.size() == 1 ? beforePrevious : previous;
    const OptInfo* opt = findOpt(std::span<const CmdInfo* const>(stack), stripHyphens(optWord));
    if (opt != nullptr && opt->idx >= 0 && static_cast<size_t>(opt->idx) < rows.size() &&
        rows[static_cast<size_t>(opt->idx)].completer != nullptr) {
      for (const auto& candidate : rows[static_cast<size_t>(opt->idx)].completer(current))
        out << candidate << '\n';
    }
  } else if (const OptInfo* d = getSubCmdDiscriminator(*stack.back())) {
    for (const auto& sub : d->subCmds)
      if (startsWithIgnoreStyle(sub.name, current)) out << sub.name << '\n';
  } else {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      showMatchingOptions(**it, "", NameForms::Both, out);
  }
  out.flush();
}

std::string shellPathEscape(std::string_view path) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@").find(c) != std::string_view::npos;
  };
  bool allSafe = true;
  for (char c : path) allSafe = allSafe && safe(c);
  if (allSafe) return std::string(path);
  std::string out;
  out.reserve(path.size() * 2);
  for (char c : path) {
    if (!safe(c)) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> completePathIn(std::string_view partial,
                                        const std::optional<std::string>& home) {
  size_t slash = partial.rfind('/');
  std::string dir;
  std::string_view prefix = partial;
  if (slash != std::string_view::npos) {
    // "src/na" gives directory "src" and prefix "na". For "/et" the slash is at 0 and must be
    // kept, or the root would become an empty directory name and be read as ".".
    dir = std::string(partial.substr(0, slash == 0 ? 1 : slash));
    prefix = partial.substr(slash + 1);
  }
  if (dir.empty()) dir = ".";
  if (home && (dir == "~" || startsWith(dir, "~/"))) dir = *home + dir.substr(1);
  bool showHidden = startsWith(prefix, ".");

  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return out;
  std::string base = dir.back() == '/' ? dir : dir + "/";
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!showHidden && startsWith(name, ".")) continue;
    if (!startsWith(name, prefix)) continue;
    std::string candidate = base + std::string(name);
    unsigned char type = e->d_type;
    // Some file systems do not report the entry type, so it is asked for here. lstat keeps a link
    // recognisable as a link, and the step below then follows it: a link to a directory gets the
    // trailing "/" too, a dangling one does not.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    bool isDir = type == DT_DIR;
    if (type == DT_LNK) {
      struct stat target;
      isDir = ::stat(candidate.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    if (isDir) candidate += '/';
    out.push_back(shellPathEscape(candidate));
  }
  return out;
}

std::vector<std::string> completePath(std::string_view partial) {
  const char* home = std::getenv("HOME");
  return completePathIn(partial, home ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace ravo::pendrasil
