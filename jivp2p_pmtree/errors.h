// `PmtreeErrorKind`: the one error of the persistent Merkle tree and of the
// stores behind it, with the display text callers show: "Database error: ",
// "Tree error: " or "Custom error: " followed by the debug form of what it
// carries (a kind's name, or CustomError("…") with the text quoted).
//
// Plain value; stateless helpers, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravo::pmtree {

enum class DatabaseErrorKind : uint8_t { CannotLoadDatabase, DatabaseExists, CustomError };
enum class TreeErrorKind : uint8_t { MerkleTreeIsFull, InvalidKey, IndexOutOfBounds, CustomError };

struct PmtreeErrorKind {
  enum class Variant : uint8_t { DatabaseError, TreeError, CustomError };

  Variant variant = Variant::CustomError;
  DatabaseErrorKind database = DatabaseErrorKind::CustomError;  // of a DatabaseError
  TreeErrorKind tree = TreeErrorKind::CustomError;              // of a TreeError
  std::string text;                                             // of any CustomError

  static PmtreeErrorKind databaseError(DatabaseErrorKind kind, std::string text = {});
  static PmtreeErrorKind treeError(TreeErrorKind kind, std::string text = {});
  static PmtreeErrorKind customError(std::string text);
  // DatabaseError(CustomError(text)), the form of every store open failure.
  static PmtreeErrorKind databaseCustom(std::string text) {
    return databaseError(DatabaseErrorKind::CustomError, std::move(text));
  }

  friend bool operator==(const PmtreeErrorKind&, const PmtreeErrorKind&) = default;
};

std::string toString(const PmtreeErrorKind& e);

// The text between double quotes with quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, and \u{…} for the others), as the error
// texts show a path or a text inside another.
std::string debugQuoted(std::string_view text);

}  // namespace ravo::pmtree
