// The command-line tokenizer: turns the words of a command line into a stream
// of tokens, long options (--name, with a value after "=" or ":"), short
// options (-x, grouped as -abc), bare arguments and the end. The option loader
// makes one per load and calls `next` until `kind` is `cmdEnd`; each token
// leaves its name or word in `key` and its value in `val`.
//
// With the loader's settings (no option declared value-less, whitespace after a
// colon allowed) a value attaches to an option only through "=" or ":"; a
// separator that ends its word takes the following word as the value, unless
// that word begins with "-". A long name in double quotes may hold the
// delimiters (--"a b"=c names "a b"); there is no escape character.
//
// A plain value owned by one load on one thread. It views the words and
// hands out views into them: the caller keeps the words alive and unchanged
// while it tokenizes.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"

namespace ravo::pendrasil {

enum class CmdLineKind : uint8_t {
  cmdEnd = 0,
  cmdArgument = 1,
  cmdLongOption = 2,
  cmdShortOption = 3
};
RAVO_ENUM_NAMES(CmdLineKind, cmdEnd, cmdArgument, cmdLongOption, cmdShortOption)

struct OptParser {
  int64_t pos = 0;            // position inside the current word
  bool inShortState = false;  // the current word still holds short options of a group
  bool allowWhitespaceAfterColon = false;
  // Short names that never take a value; when non-empty, every other short
  // option takes the rest of its word.
  std::set<char> shortNoVal;
  // Long names that never take a value; when non-empty, every other long
  // option without a separator takes the following word.
  std::vector<std::string> longNoVal;
  std::span<const std::string> cmds;
  int64_t idx = 0;  // the current word
  CmdLineKind kind = CmdLineKind::cmdEnd;
  std::string_view key;  // option name, or the whole word of an argument
  std::string_view val;  // option value, empty when there is none

  // Advances to the next token. At the end it keeps answering `cmdEnd`.
  void next();

 private:
  void handleShortOption(const std::string& word);
  void moveToNextWord();
};

OptParser initOptParser(std::span<const std::string> cmds, std::set<char> shortNoVal = {},
                        std::vector<std::string> longNoVal = {},
                        bool allowWhitespaceAfterColon = false);

// Reads from `start` into `out`: the inside of a double-quoted part (to the
// closing quote, or the end of the word), else up to the first of `delims`.
// Returns the position after what it read.
size_t parseWord(std::string_view word, size_t start, std::string_view& out,
                 std::string_view delims);

}  // namespace ravo::pendrasil
