/*
 * Splits command-line words into option and argument tokens, one per call of `next`. `idx` and
 * `pos` say where reading resumes: most tokens end by moving to the next word, while a group of
 * short options stays on its word with `inShortState` set, so that the following call goes
 * straight back to `handleShortOption`. Names and values are views into the caller's words, not
 * copies.
 */
#include "pendrasil/cli_parser.h"

#include <algorithm>

#include "foundation/blanks.h"

namespace ravo::pendrasil {

namespace {

// Within a word only spaces and tabs separate its parts.
size_t skipBlanks(std::string_view s, size_t i) {
  // The qualifier is needed, since this function's own name hides the outer one.
  return ravo::skipBlanks(s, i, isSpaceOrTab);
}

}  // namespace

OptParser initOptParser(std::span<const std::string> cmds, std::set<char> shortNoVal,
                        std::vector<std::string> longNoVal, bool allowWhitespaceAfterColon) {
  OptParser p;
  p.cmds = cmds;
  p.shortNoVal = std::move(shortNoVal);
  p.longNoVal = std::move(longNoVal);
  p.allowWhitespaceAfterColon = allowWhitespaceAfterColon;
  return p;
}

size_t parseWord(std::string_view word, size_t start, std::string_view& out,
                 std::string_view delims) {
  size_t i = start;
  if (i < word.size() && word[i] == '"') {
    ++i;
    size_t close = word.find('"', i);
    if (close == std::string_view::npos) {
      out = word.substr(i);
      return word.size();
    }
    out = word.substr(i, close - i);
    // For --"a b"=c the read starts at 2, the closing quote is at 6 and 7 is returned, where the
    // caller finds the separator.
    return close + 1;
  }
  auto isDelim = [delims](char c) {
    for (char d : delims)
      if (c == d) return true;
    return false;
  };
  while (i < word.size() && !isDelim(word[i])) ++i;
  out = word.substr(start, i - start);
  return i;
}

void OptParser::moveToNextWord() {
  ++idx;
  pos = 0;
}

void OptParser::next() {
  // `idx` stays put, so further calls give the same answer. `key` and `val` are not cleared here
  // and still hold the previous token's text.
  if (idx >= static_cast<int64_t>(cmds.size())) {
    kind = CmdLineKind::cmdEnd;
    return;
  }
  const std::string& word = cmds[static_cast<size_t>(idx)];
  size_t i = skipBlanks(word, static_cast<size_t>(pos));
  pos = static_cast<int64_t>(i);
  key = {};
  val = {};
  if (inShortState) {
    inShortState = false;
    handleShortOption(word);
    return;
  }
  if (i + 1 < word.size() && word[i] == '-' && word[i + 1] == '-') {
    kind = CmdLineKind::cmdLongOption;
    size_t j = skipBlanks(word, parseWord(word, i + 2, key, " \t:="));
    if (j < word.size() && (word[j] == ':' || word[j] == '=')) {
      j = skipBlanks(word, j + 1);
      const std::string* valueWord = &word;
      // For "--name:" followed by "x", `j` reaches the end of the first word and "x" becomes the
      // value. `idx` steps onto that word here and `moveToNextWord` then steps past it, so it is
      // not read again as an argument.
      if (j >= word.size() && allowWhitespaceAfterColon &&
          idx + 1 < static_cast<int64_t>(cmds.size())) {
        const std::string& following = cmds[static_cast<size_t>(idx) + 1];
        // An empty following word is left to be an argument of its own: it has
        // no first character to test.
        if (!following.empty() && following[0] != '-') {
          ++idx;
          valueWord = &following;
          j = 0;
        }
      }
      if (j < valueWord->size()) val = std::string_view(*valueWord).substr(j);
    } else if (!longNoVal.empty() &&
               std::find(longNoVal.begin(), longNoVal.end(), key) == longNoVal.end() &&
               idx + 1 < static_cast<int64_t>(cmds.size())) {
      ++idx;
      // Unlike the separator case above, this takes the following word even when it begins with
      // "-".
      val = cmds[static_cast<size_t>(idx)];
    }
    moveToNextWord();
    return;
  }
  if (i < word.size() && word[i] == '-') {
    pos = static_cast<int64_t>(i) + 1;
    handleShortOption(word);
    return;
  }
  kind = CmdLineKind::cmdArgument;
  key = word;
  moveToNextWord();
}

void OptParser::handleShortOption(const std::string& word) {
  kind = CmdLineKind::cmdShortOption;
  size_t i = static_cast<size_t>(pos);
  if (i < word.size()) key = std::string_view(word).substr(i++, 1);
  // In "-abc" with no declared names, `a` leaves `pos` at 2 and `b` at 3, each keeping the state
  // set; `c` reaches the end of the word, which clears it.
  inShortState = true;
  size_t afterBlanks = skipBlanks(word, i);
  if (afterBlanks != i) inShortState = false;
  i = afterBlanks;
  // If `shortNoVal` holds just `v`, "-vofile" gives `v` alone and then `o` with the value "file".
  // The value comes from the same word: "-o" followed by "file" gives `o` an empty value and
  // leaves "file" as an argument.
  bool takesValue = (i < word.size() && (word[i] == ':' || word[i] == '=')) ||
                    (!shortNoVal.empty() && !key.empty() && !shortNoVal.contains(key[0]));
  if (takesValue) {
    if (i < word.size() && (word[i] == ':' || word[i] == '=')) ++i;
    inShortState = false;
    i = skipBlanks(word, i);
    val = std::string_view(word).substr(std::min(i, word.size()));
    moveToNextWord();
    return;
  }
  pos = static_cast<int64_t>(i);
  if (i >= word.size()) {
    inShortState = false;
    moveToNextWord();
  }
}

}  // namespace ravo::pendrasil
