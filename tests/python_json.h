// python3's json module, and jq, as independent readers of the JSON we write.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ravo::testing {

// What `command` prints with `input` on its standard input; empty when it
// fails.
inline std::string throughCommand(const std::string& command, const std::string& input) {
  char path[] = "/tmp/ravo_json_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool stored = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  std::string result;
  std::string cmd = command + " < " + path + " 2>/dev/null";
  if (FILE* p = stored ? popen(cmd.c_str(), "r") : nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    if (pclose(p) != 0) result.clear();
  }
  unlink(path);
  return result;
}

// Parses each line of `lines` with python's json module and prints it back
// compactly, one line each; python fails, and the result is empty, when any
// line is not valid JSON.
inline std::string throughPython(const std::string& lines) {
  return throughCommand(
      "python3 -c 'import json,sys\n"
      "for l in sys.stdin.buffer: print(json.dumps(json.loads(l),"
      "separators=(\",\",\":\"),ensure_ascii=False))'",
      lines);
}

}  // namespace ravo::testing
