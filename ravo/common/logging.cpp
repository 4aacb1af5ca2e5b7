#include "ravo/common/logging.h"

#include <cstdlib>

#include "foundation/errors.h"

namespace ravo {

std::optional<bool> parseBoolText(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != '_') t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t == "y" || t == "yes" || t == "true" || t == "1" || t == "on") return true;
  if (t == "n" || t == "no" || t == "false" || t == "0" || t == "off") return false;
  return std::nullopt;
}

void setupLog(LogLevel level, LogFormat format) {
  const char* noColor = std::getenv("NO_COLOR");
  bool colors = !parseBoolText(noColor ? noColor : "false").value_or(false);
  setupLogLevel(level);
  setupLogFormat(format, colors);
}

void setupLogLevel(LogLevel level) {
  setLogLevel(level);
}

void setupLogFormat(LogFormat format, bool colors) {
  auto& text = defaultQuillspireStreamOutputs[0];
  auto& json = defaultQuillspireStreamOutputs[1];
  switch (format) {
    case LogFormat::TEXT:
      text.writer.store(colors ? &stdoutOutputWriter : &stdoutNoColorOutputWriter);
      json.writer.store(noOutputWriter);
      break;
    case LogFormat::JSON:
      text.writer.store(noOutputWriter);
      json.writer.store(&stdoutOutputWriter);
      break;
  }
}

void stdoutOutputWriter(LogLevel, std::string_view line) {
  writeAndFlush(stdout, line);
}

void stdoutNoColorOutputWriter(LogLevel, std::string_view line) {
  writeAndFlush(stdout, stripAnsi(line));
}

void writeAndFlush(FILE* file, std::string_view text) {
  // A failing flush leaves the line undelivered just as a short write does, so
  // both are reported.
  const char* failure = nullptr;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
    failure = "cannot write string to file";
  else if (std::fflush(file) != 0)
    failure = "cannot flush file";
  if (failure != nullptr) {
    CatchableError error(failure);
    logLoggingFailure(text, &error);
  }
}

std::string stripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace ravo
