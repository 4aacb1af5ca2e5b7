// Declared error lists: the second parameter of `Future<T, E>`.
//
//   Future<T>                                    may fail with any recoverable error
//   Future<T, Raises<CancelledError, LPError>>   only with those (an "InternalRaisesFuture")
//   Future<T, HandleAllErrors>                   any, and foreign exceptions escaping an
//                                                async body become AsyncExceptionError
//
// The list is part of the type, so callers know what awaiting can raise, and it
// is checked at run time whenever a future is failed: storing an undeclared error
// is a defect, never a silent conversion.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "dravent/errors.h"

namespace ravo {

template <class... Es>
struct Raises {};
struct AnyErrors {};
struct HandleAllErrors {};

// The run-time form of a declared list, shared by every future of the type.
struct ErrorList {
  bool (*admits)(const std::exception_ptr& e);
  std::string (*names)();  // "[AsyncTimeoutError, CancelledError]"
  bool empty;
};

namespace raises_detail {

template <class... Es>
struct Admits;
template <>
struct Admits<> {
  static bool test(const std::exception_ptr&) { return false; }
};
template <class First, class... Rest>
struct Admits<First, Rest...> {
  static bool test(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const First&) {
      return true;
    } catch (...) {
    }
    return Admits<Rest...>::test(e);
  }
};

template <class... Es>
std::string names() {
  std::string out = "[";
  ((out += (out.size() > 1 ? ", " : ""), out += typeNameOf(typeid(Es))), ...);
  return out + "]";
}

template <class E>
struct ListOf {
  static constexpr const ErrorList* value = nullptr;
};
template <class... Es>
struct ListOf<Raises<Es...>> {
  static constexpr ErrorList list{&Admits<Es...>::test, &names<Es...>, sizeof...(Es) == 0};
  static constexpr const ErrorList* value = &list;
};

template <class A, class B>
struct Concat {
  using type = AnyErrors;
};
template <class... As, class... Bs>
struct Concat<Raises<As...>, Raises<Bs...>> {
  using type = Raises<As..., Bs...>;
};
template <class... As>
struct Concat<Raises<As...>, HandleAllErrors> {
  using type = HandleAllErrors;
};

template <class X, class List, class Acc = Raises<>>
struct Remove;
template <class X, class... Acc>
struct Remove<X, Raises<>, Raises<Acc...>> {
  using type = Raises<Acc...>;
};
template <class X, class First, class... Rest, class... Acc>
struct Remove<X, Raises<First, Rest...>, Raises<Acc...>> {
  using type = typename Remove<
      X, Raises<Rest...>,
      std::conditional_t<std::is_same_v<X, First>, Raises<Acc...>, Raises<Acc..., First>>>::type;
};
template <class X>
struct Remove<X, AnyErrors, Raises<>> {
  using type = AnyErrors;
};
template <class X>
struct Remove<X, HandleAllErrors, Raises<>> {
  using type = HandleAllErrors;
};

}  // namespace raises_detail

template <class E>
inline constexpr const ErrorList* errorListOf = raises_detail::ListOf<E>::value;

// A list made of A followed by B (any when either is open).
template <class A, class B>
using RaisesConcat = typename raises_detail::Concat<A, B>::type;
// The list without X.
template <class X, class List>
using RaisesWithout = typename raises_detail::Remove<X, List>::type;

template <class E>
inline constexpr bool isEmptyRaises = std::is_same_v<E, Raises<>>;

}  // namespace ravo
