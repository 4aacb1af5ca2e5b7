// `Result<T, E>`: the value-or-error record that every fallible operation that
// does not raise returns, and `Opt<T>`, the optional value built on it.
//
// Either side may be `void`: `Result<void, E>` carries only an error, and
// `Opt<T>` is `Result<T, void>`. A default-constructed record is a failure with a
// default error. Reading the side that the record does not hold is a defect that
// stops the program (`ResultDefect`); `tryValue` turns an error into a raised
// recoverable error instead.
//
// Plain value type: copy it freely; it belongs to whoever holds it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace ravo {

// The payload of an empty side.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <class V>
struct OkTag {
  V v;
};
template <class E>
struct ErrTag {
  E e;
};

template <class V>
OkTag<std::decay_t<V>> ok(V&& v) {
  return {std::forward<V>(v)};
}
inline OkTag<Unit> ok() {
  return {};
}
template <class E>
ErrTag<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}
inline ErrTag<Unit> err() {
  return {};
}
// The failure of an `Opt`.
inline ErrTag<Unit> none() {
  return {};
}

// Raises a `ResultDefect` with the text; never returns.
[[noreturn]] void raiseResultDefect(std::string_view msg) noexcept;

inline constexpr std::string_view kValueOfErr = "Trying to access value with err Result";
inline constexpr std::string_view kErrorOfValue = "Trying to access error when value is set";

// The recoverable error that `tryValue` raises for error types without their own
// conversion: the message is the error's text form, `error` a copy of it.
template <class E>
class ResultError : public ValueError {
 public:
  ResultError(std::string msg, E e) : ValueError(std::move(msg)), error(std::move(e)) {}
  const char* name() const noexcept override { return "ResultError"; }
  E error;
};
template <>
class ResultError<void> : public ValueError {
 public:
  using ValueError::ValueError;
  const char* name() const noexcept override { return "ResultError"; }
};

template <class T, class E>
class Result;
template <class T>
using Opt = Result<T, void>;

namespace result_detail {
template <class X>
using Side = std::conditional_t<std::is_void_v<X>, Unit, X>;

template <class X>
std::string withSide(std::string_view msg, const X& side) {
  std::string text(msg);
  if constexpr (!std::is_same_v<X, Unit> && HasTextForm<X>) {
    text += ": ";
    text += textOf(side);
  }
  return text;
}

template <class E>
concept HasToException = requires(const E& e) {
  toException(e);
};

template <class E>
[[noreturn]] void raiseError(const E& e) {
  if constexpr (std::is_same_v<E, Unit>) {
    throw ResultError<void>(std::string(kValueOfErr.substr(0, kValueOfErr.size() - 7)));
  } else if constexpr (HasToException<E>) {
    throw toException(e);
  } else if constexpr (HasTextForm<E>) {
    throw ResultError<E>(textOf(e), e);
  } else {
    throw ResultError<E>(std::string(kValueOfErr), e);
  }
}
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using ValueType = T;
  using ErrorType = E;
  using V = result_detail::Side<T>;
  using Er = result_detail::Side<E>;

  Result() = default;
  template <class U>
  requires std::is_constructible_v<V, U&&> Result(OkTag<U>&& t)
      : var_(std::in_place_index<1>, std::move(t.v)) {}
  template <class U>
  requires std::is_constructible_v<V, const U&> Result(const OkTag<U>& t)
      : var_(std::in_place_index<1>, t.v) {}
  template <class U>
  requires std::is_constructible_v<Er, U&&> Result(ErrTag<U>&& t)
      : var_(std::in_place_index<0>, std::move(t.e)) {}
  template <class U>
  requires std::is_constructible_v<Er, const U&> Result(const ErrTag<U>& t)
      : var_(std::in_place_index<0>, t.e) {}

  bool isOk() const noexcept { return var_.index() == 1; }
  bool isErr() const noexcept { return var_.index() == 0; }

  V& value() & {
    if (isErr()) [[unlikely]]
      valueDefect(kValueOfErr);
    return *std::get_if<1>(&var_);
  }
  const V& value() const& {
    if (isErr()) [[unlikely]]
      valueDefect(kValueOfErr);
    return *std::get_if<1>(&var_);
  }
  V&& value() && { return std::move(value()); }
  V& get() & { return value(); }
  const V& get() const& { return value(); }
  V&& get() && { return std::move(value()); }
  // The value, or `fallback` on a failure; never raises.
  V get(V fallback) const { return isOk() ? *std::get_if<1>(&var_) : std::move(fallback); }

  Er& error() & {
    if (isOk()) [[unlikely]]
      errorDefect();
    return *std::get_if<0>(&var_);
  }
  const Er& error() const& {
    if (isOk()) [[unlikely]]
      errorDefect();
    return *std::get_if<0>(&var_);
  }

  // The value; on a failure a defect with `msg` in place of the base text.
  const V& expect(std::string_view msg) const& {
    if (isErr()) [[unlikely]]
      valueDefect(msg);
    return *std::get_if<1>(&var_);
  }
  V&& expect(std::string_view msg) && {
    if (isErr()) [[unlikely]]
      valueDefect(msg);
    return std::move(*std::get_if<1>(&var_));
  }

  // The value; on a failure raises the error as a recoverable error: through the
  // error type's `toException` when it has one, else as `ResultError<E>`.
  const V& tryValue() const& {
    if (isErr()) [[unlikely]]
      result_detail::raiseError(*std::get_if<0>(&var_));
    return *std::get_if<1>(&var_);
  }
  V&& tryValue() && {
    if (isErr()) [[unlikely]]
      result_detail::raiseError(*std::get_if<0>(&var_));
    return std::move(*std::get_if<1>(&var_));
  }

  Opt<T> optValue() const {
    if (isOk()) return ok(*std::get_if<1>(&var_));
    return err();
  }

  template <class F>
  auto mapErr(F&& f) const -> Result<T, std::invoke_result_t<F, const Er&>> {
    if (isOk()) return ok(*std::get_if<1>(&var_));
    return err(f(*std::get_if<0>(&var_)));
  }

  template <class U>
  Result<U, E> mapConvert() const {
    if (isOk()) return ok(static_cast<result_detail::Side<U>>(*std::get_if<1>(&var_)));
    return err(*std::get_if<0>(&var_));
  }

  friend bool operator==(const Result& a, const Result& b) = default;

 private:
  [[noreturn]] void valueDefect(std::string_view msg) const {
    raiseResultDefect(result_detail::withSide(msg, *std::get_if<0>(&var_)));
  }
  [[noreturn]] void errorDefect() const {
    raiseResultDefect(result_detail::withSide(kErrorOfValue, *std::get_if<1>(&var_)));
  }

  std::variant<Er, V> var_;
};

// The text form: "ok(value)", "err(error)", and "none()" for an empty `Opt`.
template <class T, class E>
std::string toString(const Result<T, E>& r) {
  using R = Result<T, E>;
  auto side = [](const auto& x) -> std::string {
    using X = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<X, Unit>) {
      return "";
    } else if constexpr (HasTextForm<X>) {
      return textOf(x);
    } else {
      return "";
    }
  };
  if (r.isOk()) return "ok(" + side(r.value()) + ")";
  if constexpr (std::is_void_v<E>)
    return "none()";
  else
    return "err(" + side(static_cast<const typename R::Er&>(r.error())) + ")";
}

// An `Opt` holding `v`, and the empty `Opt`.
template <class V>
Opt<std::decay_t<V>> some(V&& v) {
  return ok(std::forward<V>(v));
}

}  // namespace ravo
