// Field tables of records: one macro next to a record names its fields in
// declaration order, and every generic consumer (the JSON writer and reader, the
// log forms of records) walks the same table, so a record is described once.
//
//   struct Peer { std::string id; uint16_t port; };
//   RAVO_FIELDS(Peer, id, port)   // in the record's namespace
//
//   forEachField(peer, [](std::string_view name, auto& field) { ... });
//
// The visitor gets each field's name and a reference to it, const when the
// record is const. Tables are compile-time constants; nothing here has state.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/preprocessor.h"

namespace ravo {

// Found by argument-dependent lookup through the tag; RAVO_FIELDS defines the
// functions that take it.
template <class T>
struct FieldsTag {};

// One entry of a table: the member's name and its pointer.
template <class Record, class Member>
struct FieldEntry {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view name;
  Member Record::*ptr;
};

template <class Record, class Member>
constexpr FieldEntry<Record, Member> fieldEntry(std::string_view name, Member Record::*ptr) {
  return {name, ptr};
}

template <class T>
concept HasFields = requires {
  ravoFieldTable(FieldsTag<std::remove_cv_t<T>>{});
};

// The table of T: a tuple of `FieldEntry`, in declaration order.
template <HasFields T>
constexpr auto fieldTable() {
  return ravoFieldTable(FieldsTag<std::remove_cv_t<T>>{});
}

template <HasFields T>
inline constexpr size_t fieldCount = std::tuple_size_v<decltype(fieldTable<T>())>;

// The record type's name as written in its RAVO_FIELDS line.
template <HasFields T>
constexpr std::string_view recordTypeName() {
  return ravoRecordTypeName(FieldsTag<std::remove_cv_t<T>>{});
}

// The names of T's fields in order.
template <HasFields T>
constexpr std::array<std::string_view, fieldCount<T>> fieldNames() {
  return std::apply(
      [](const auto&... e) { return std::array<std::string_view, sizeof...(e)>{e.name...}; },
      fieldTable<T>());
}

// The member type of T's field number I.
template <HasFields T, size_t I>
using FieldType = typename std::tuple_element_t<I, decltype(fieldTable<T>())>::MemberType;

// Calls `visit(name, field)` for each field of `record` in declaration order.
template <class T, class Visitor>
requires HasFields<T>
constexpr void forEachField(T& record, Visitor&& visit) {
  constexpr auto table = fieldTable<T>();
  std::apply([&](const auto&... e) { (visit(e.name, record.*(e.ptr)), ...); }, table);
}

}  // namespace ravo

#define RAVO_FIELD_ENTRY_(T, f) ::ravo::fieldEntry(#f, &T::f),
#define RAVO_FIELDS(T, ...)                                                              \
  [[maybe_unused]] constexpr auto ravoFieldTable(::ravo::FieldsTag<T>) {                 \
    return std::tuple{RAVO_PP_FOR_EACH(RAVO_FIELD_ENTRY_, T, __VA_ARGS__)};              \
  }                                                                                      \
  [[maybe_unused]] constexpr std::string_view ravoRecordTypeName(::ravo::FieldsTag<T>) { \
    return #T;                                                                           \
  }
