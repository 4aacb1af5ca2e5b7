// Blanks: the white space that option texts, settings, URLs and topics may
// carry around their parts, and the few questions parsers ask about it. A
// blank is one of the six ASCII white-space characters (space, tab, line feed,
// vertical tab, form feed, carriage return); within a command-line word only
// space and tab separate its parts. Nothing here looks at bytes above 0x7f.
//
// Pure functions; usable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ravo {

bool isBlank(char c);
// Space or tab.
bool isSpaceOrTab(char c);
// Empty, or blanks only.
bool isBlank(std::string_view text);
// The first position from `at` on that is not a blank (of the given kind), or
// the text's end.
size_t skipBlanks(std::string_view text, size_t at, bool (*blank)(char) = isBlank);
// `text` without its leading and trailing blanks.
std::string_view stripBlanks(std::string_view text);

}  // namespace ravo
