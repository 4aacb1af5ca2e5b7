// The log records of the configuration tests, read back from the lines that
// the recording sink captured: level code, message, topics and the
// properties after the "tid" and "file" ones, as each sink wrote them (text:
// `used=1 discarded=some(5)`; JSON: `"used":1,"discarded":{"val":5,"has":true}`).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"
#include "json_lite.h"

namespace ravo::testing {

struct LoggedRecord {
  std::string level;  // "WRN"
  std::string message;
  std::string topics;
  std::string props;
  friend bool operator==(const LoggedRecord&, const LoggedRecord&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const LoggedRecord& r) {
  return os << "{" << r.level << " '" << r.message << "' [" << r.topics << "] " << r.props << "}";
}

inline LoggedRecord parseTextLine(const std::string& line) {
  LoggedRecord r;
  r.level = line.substr(0, 3);
  const size_t start = 4 + 29 + 1;  // level code, timestamp
  size_t tid = line.find(" tid=", start);
  std::string head = line.substr(start, tid - start);
  size_t topics = head.rfind(" topics=\"");
  if (topics != std::string::npos) {
    r.topics = head.substr(topics + 9, head.size() - topics - 10);
    head.resize(topics);
  }
  while (!head.empty() && head.back() == ' ') head.pop_back();
  r.message = head;
  size_t file = line.find(" file=", tid);
  size_t after = line.find(' ', file + 1);
  if (after != std::string::npos) r.props = line.substr(after + 1);
  if (!r.props.empty() && r.props.back() == '\n') r.props.pop_back();
  return r;
}

inline LoggedRecord parseJsonLine(const std::string& line) {
  Json j = Json::parse(line);
  LoggedRecord r{j["lvl"].str, j["msg"].str, j["topics"].str, ""};
  size_t file = line.find(",\"file\":\"");
  size_t end = line.find('"', file + 9);
  std::string rest = line.substr(end + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  if (!rest.empty() && rest.back() == '}') rest.pop_back();
  if (!rest.empty() && rest.front() == ',') rest.erase(0, 1);
  r.props = rest;
  return r;
}

inline std::vector<LoggedRecord> textRecords(const LogCapture& capture) {
  std::vector<LoggedRecord> out;
  for (const auto& line : capture.text()) out.push_back(parseTextLine(line));
  return out;
}

inline std::vector<LoggedRecord> jsonRecords(const LogCapture& capture) {
  std::vector<LoggedRecord> out;
  for (const auto& line : capture.json()) out.push_back(parseJsonLine(line));
  return out;
}

// The text sink's records whose message is `message`, in order.
inline std::vector<LoggedRecord> recordsNamed(const LogCapture& capture,
                                              const std::string& message) {
  std::vector<LoggedRecord> out;
  for (const auto& r : textRecords(capture))
    if (r.message == message) out.push_back(r);
  return out;
}

// The messages alone, in order, of the records at `level` ("WRN").
inline std::vector<std::string> messagesAt(const LogCapture& capture, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& r : textRecords(capture))
    if (r.level == level) out.push_back(r.message);
  return out;
}

// Every captured line of both sinks.
inline std::vector<std::string> allLines(const LogCapture& capture) {
  auto lines = capture.text();
  for (auto& l : capture.json()) lines.push_back(l);
  return lines;
}

}  // namespace ravo::testing
