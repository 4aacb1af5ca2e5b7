// Shell completion: the option library's answer to bash's programmable
// completion. When the shell runs the program with "COMP_LINE" (the line being
// typed) and "COMP_POINT" (the cursor) in its environment, the program prints
// the candidates for the word under the cursor, one per line, instead of
// loading options: option names, sub-command names, or values of the option
// being typed (each option's completer).
//
// The line is split into words by `ShellLexer`, a small shell lexer with
// quotes, backslashes, comments and word-break characters; a word-break
// character such as "=" or ":" ends a word and comes back as a word of its
// own, so "--log-level=DE" is the words "--log-level", "=" and "DE".
//
// The loader enters completion only when its caller asks for it (the
// command-line tool does; the library never does). Everything here is
// stateless apart from a lexer's position, and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pendrasil/descriptions.h"

namespace ravo::pendrasil {

// The environment lookup of the loader: the value of a variable, or nothing.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The word-break characters of bash's completion.
inline constexpr std::string_view kCompletionWordBreaks = "\"'@><=;|&(:";

class ShellLexer {
 public:
  // Lexes `input`; `wordBreakChars` end words, `preserveTrailingWs` reports
  // white space at the end of the input as a final empty word.
  ShellLexer(std::string_view input, std::string_view wordBreakChars, bool preserveTrailingWs);

  // The next word, or nothing at the end of the input.
  std::optional<std::string> getTok();

 private:
  void parseQuoted(std::string& word, bool isSingle);
  bool atEnd() const { return pos_ >= input_.size(); }
  bool isWordBreak(char c) const { return wordBreakChars_.find(c) != std::string_view::npos; }

  std::string_view input_;
  size_t pos_ = 0;
  std::string_view wordBreakChars_;
  bool preserveTrailingWs_;
  bool mergeWordBreaks_ = false;  // the next word is a run of word-break characters
};

// The words of "COMP_LINE" up to and including the character at "COMP_POINT"
// (the whole line when the cursor stands at its end); empty when the process is
// not in completion mode (no line, a cursor that is no number or outside it).
std::vector<std::string> splitCompletionLine(const EnvLookup& env);

// Writes the candidates for the last of `words` (the first is the program
// name): option names when it begins with "-", the values of the option before
// it, else sub-command names or all options. `rows` are indexed by `OptInfo::idx`.
void runCompletion(std::span<const std::string> words, const CmdInfo& root,
                   std::span<const OptRow> rows, std::ostream& out);

enum class NameForms : uint8_t { Long = 1, Short = 2, Both = 3 };

// The command's options whose long or short name begins with `prefix` (every
// option, hidden ones included, for an empty prefix), as "--name=" or
// "-a=" lines; the "=" is left out for "bool" options.
void showMatchingOptions(const CmdInfo& cmd, std::string_view prefix, NameForms forms,
                         std::ostream& out);

// `path` unchanged when it is made only of ASCII letters, digits and
// % + , - . / : = @; otherwise with a backslash before every other character.
std::string shellPathEscape(std::string_view path);

// The entries of the partial path's directory ("." when it has none; a leading
// "~" is the home directory) whose names begin with its last component, in
// the order the system lists them, each joined to the directory, a directory
// with a trailing "/", escaped by `shellPathEscape`. Hidden entries only when
// the last component begins with ".". `home` gives the home directory.
std::vector<std::string> completePathIn(std::string_view partial,
                                        const std::optional<std::string>& home);

}  // namespace ravo::pendrasil
