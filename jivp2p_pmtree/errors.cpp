/*
 * Builds the error values and renders them as text. The factories fill only the fields their
 * variant uses and leave the others at their defaults, and toString picks the fields to print by
 * `variant`. Carried texts go through debugQuoted, so a quote or line break inside one cannot blur
 * where it ends.
 */
#include "jivp2p_pmtree/errors.h"

#include <cstdio>

namespace ravo::pmtree {

PmtreeErrorKind PmtreeErrorKind::databaseError(DatabaseErrorKind kind, std::string text) {
  PmtreeErrorKind e;
  e.variant = Variant::DatabaseError;
  e.database = kind;
  // The text is dropped for the other kinds, which never print it. Equality compares every field,
  // so a kept text would make two errors with the same display differ.
  if (kind == DatabaseErrorKind::CustomError) e.text = std::move(text);
  return e;
}

PmtreeErrorKind PmtreeErrorKind::treeError(TreeErrorKind kind, std::string text) {
  PmtreeErrorKind e;
  e.variant = Variant::TreeError;
  e.tree = kind;
  if (kind == TreeErrorKind::CustomError) e.text = std::move(text);
  return e;
}

PmtreeErrorKind PmtreeErrorKind::customError(std::string text) {
  PmtreeErrorKind e;
  e.variant = Variant::CustomError;
  e.text = std::move(text);
  return e;
}

std::string debugQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass the `< 0x20` test below.
    // Unsigned, the bytes of UTF-8 characters are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

namespace {

std::string custom(const std::string& text) {
  return "CustomError(" + debugQuoted(text) + ")";
}

}  // namespace

std::string toString(const PmtreeErrorKind& e) {
  switch (e.variant) {
    case PmtreeErrorKind::Variant::DatabaseError:
      switch (e.database) {
        case DatabaseErrorKind::CannotLoadDatabase: return "Database error: CannotLoadDatabase";
        case DatabaseErrorKind::DatabaseExists: return "Database error: DatabaseExists";
        case DatabaseErrorKind::CustomError: return "Database error: " + custom(e.text);
      }
      // Reached only when `database` holds a value outside its enumerators; the fallback at the
      // end then answers.
      break;
    case PmtreeErrorKind::Variant::TreeError:
      switch (e.tree) {
        case TreeErrorKind::MerkleTreeIsFull: return "Tree error: MerkleTreeIsFull";
        case TreeErrorKind::InvalidKey: return "Tree error: InvalidKey";
        case TreeErrorKind::IndexOutOfBounds: return "Tree error: IndexOutOfBounds";
        case TreeErrorKind::CustomError: return "Tree error: " + custom(e.text);
      }
      break;
    case PmtreeErrorKind::Variant::CustomError:
      return "Custom error: " + debugQuoted(e.text);
  }
  // The same text as a custom error with an empty text.
  return "Custom error: \"\"";
}

}  // namespace ravo::pmtree
