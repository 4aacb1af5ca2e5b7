/*
 * Turns failures into text and ends the process on defects. `raiseAssert` goes through
 * `raiseDefect`, which flushes its message before aborting. The exception queries rethrow the held
 * object, because its type can only be told by catching it.
 */
#include "foundation/errors.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravo {

std::string osErrorMsg(OSErrorCode code) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(code.value, buf, sizeof buf);
  return text;
}

std::string toString(OSErrorCode code) {
  return osErrorMsg(code);
}

void raiseDefect(std::string_view kind, std::string_view msg) noexcept {
  std::fprintf(stderr, "%.*s [%.*s]\n", static_cast<int>(msg.size()), msg.data(),
               static_cast<int>(kind.size()), kind.data());
  std::fflush(stderr);
  std::abort();
}

void raiseAssert(std::string_view msg) noexcept {
  raiseDefect("AssertionDefect", msg);
}

std::string stackTraceText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself, so the listing starts with its caller.
  for (int i = 1; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  // `backtrace_symbols` allocates the array and its strings as one block, so a single `free`
  // releases them.
  std::free(names);
  return out;
}

const char* errorName(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const CatchableError& err) {
    return err.name();
  } catch (...) {
    return "Exception";
  }
}

std::string errorMsg(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ravo
