#include "ravo/common/databases/statement_limit.h"

#include <utility>

namespace ravo {

namespace {
constexpr std::string_view kEnded = "statement ended after running longer than ";
}  // namespace

std::string statementEndedText(Duration limit) {
  return std::string(kEnded) + toString(limit);
}

bool endedByStatementLimit(std::string_view text) {
  return text.substr(0, kEnded.size()) == kEnded;
}

std::string failureText(std::string_view prefix, std::string text) {
  if (endedByStatementLimit(text)) return text;
  return std::string(prefix) + text;
}

}  // namespace ravo
