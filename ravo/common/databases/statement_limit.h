// The words of a database statement that its time limit ended, one text for
// every back end, since peers and operators read it in the store's answer
// ("BAD_RESPONSE: archive error: DRIVER_ERROR: statement ended after running
// longer than 1s"), and the callers that pass it on bare instead of under
// their own prefixes, so that it reads the same from SQLite and PostgreSQL.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "dravent/timer.h"

namespace ravo {

// "statement ended after running longer than " and the limit ("1s").
std::string statementEndedText(Duration limit);
// Whether `text` is such a text.
bool endedByStatementLimit(std::string_view text);
// `prefix` and `text`, or `text` alone when it is the limit's.
std::string failureText(std::string_view prefix, std::string text);

}  // namespace ravo
