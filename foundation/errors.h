// The two kinds of failure of the whole system.
//
// Recoverable errors are exceptions in shallow trees under `CatchableError`; every
// layer derives its own families from it (the runtime's `AsyncError`, the network
// stack's `LPError`, ...). Their `name()` is the class name that reports show.
//
// Defects (broken invariants, misuse that the caller could always avoid) are not
// exceptions: `raiseDefect` prints the text on standard error and aborts, so no
// `catch (...)` anywhere can swallow one.
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ravo {

class CatchableError : public std::exception {
 public:
  explicit CatchableError(std::string msg, std::exception_ptr parent = nullptr)
      : msg_(std::move(msg)), parent_(std::move(parent)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& msg() const noexcept { return msg_; }
  // The error this one wraps, when it was made from another.
  const std::exception_ptr& parent() const noexcept { return parent_; }
  virtual const char* name() const noexcept { return "CatchableError"; }

 private:
  std::string msg_;
  std::exception_ptr parent_;
};

// Declares a recoverable error class `Name` under `Base` with the base's constructors.
#define RAVO_ERROR_CLASS(Name, Base)                             \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* name() const noexcept override { return #Name; } \
  }

RAVO_ERROR_CLASS(ValueError, CatchableError);

// An OS error code (an errno value) as the error side of a `Result`.
struct OSErrorCode {
  int32_t value = 0;
  friend bool operator==(OSErrorCode, OSErrorCode) = default;
};

// The operating system's message for a code.
std::string osErrorMsg(OSErrorCode code);
std::string toString(OSErrorCode code);

// A recoverable error made from an OS error code.
class OSError : public CatchableError {
 public:
  explicit OSError(OSErrorCode code) : CatchableError(osErrorMsg(code)), code_(code) {}
  OSError(OSErrorCode code, std::string msg) : CatchableError(std::move(msg)), code_(code) {}
  OSErrorCode code() const noexcept { return code_; }
  const char* name() const noexcept override { return "OSError"; }

 private:
  OSErrorCode code_;
};

// The raising conversion of an OS error code result (see `Result::tryValue`).
inline OSError toException(OSErrorCode code) {
  return OSError(code);
}

// Prints "<msg> [<kind>]" on standard error and aborts the process.
[[noreturn]] void raiseDefect(std::string_view kind, std::string_view msg) noexcept;
// A failed assertion: an `AssertionDefect` with the message.
[[noreturn]] void raiseAssert(std::string_view msg) noexcept;
// The current thread's stack trace as text, one frame per line.
std::string stackTraceText();

// The class name of an error object held by an exception pointer: the `name()` of a
// `CatchableError`, otherwise a fixed text for foreign exceptions.
const char* errorName(const std::exception_ptr& e) noexcept;
// The message of an error object held by an exception pointer.
std::string errorMsg(const std::exception_ptr& e);

}  // namespace ravo

// Checks an invariant that holds unless the program is wrong; the text names it.
#define RAVO_ASSERT(cond, msg)  \
  do {                          \
    if (!(cond)) [[unlikely]]   \
      ::ravo::raiseAssert(msg); \
  } while (0)
