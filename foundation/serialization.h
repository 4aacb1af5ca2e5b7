// The error tree of the serialization framework. Callers that decode input
// catch `SerializationError` as a whole; the JSON reader raises the leaves of
// the `JsonReaderError` branch with the line and column of the offending token.
// `formatMsg` renders a full diagnostic with the input's name and position for
// whoever wants one. The TOML branch has no reader behind it.
//
// Plain error values: immutable after construction, usable from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/enums.h"
#include "foundation/errors.h"

namespace ravo {

// The kind of a JSON token, as the reader classifies it by its first byte.
enum class JsonValueKind : uint8_t { String, Number, Object, Array, Bool, Null };
RAVO_ENUM_NAMES(JsonValueKind, String, Number, Object, Array, Bool, Null)

// What a reader expected where it met an unexpected token.
enum class ExpectedTokenCategory : uint8_t {
  Value,
  BoolLiteral,
  Integer,
  EnumValue,
  EnumName,
  Number,
  String,
  Comma,
  Colon,
  ArrayStart,
  ArrayEnd,
  ObjectStart,
  ObjectEnd,
};
std::string toString(ExpectedTokenCategory c);

class SerializationError : public CatchableError {
 public:
  using CatchableError::CatchableError;
  const char* name() const noexcept override { return "SerializationError"; }
  // The diagnostic for an input named `input`.
  virtual std::string formatMsg(std::string_view input) const;
};

RAVO_ERROR_CLASS(JsonError, SerializationError);

class JsonReaderError : public JsonError {
 public:
  JsonReaderError(int64_t line, int64_t col, std::string msg = {})
      : JsonError(std::move(msg)), line(line), col(col) {}
  const char* name() const noexcept override { return "JsonReaderError"; }
  std::string formatMsg(std::string_view input) const override;

  int64_t line;  // 1-based line of the token
  int64_t col;   // 1-based column of the token, in bytes
};

class UnexpectedField : public JsonReaderError {
 public:
  UnexpectedField(int64_t line, int64_t col, std::string encounteredField,
                  std::string deserializedType)
      : JsonReaderError(line, col),
        encounteredField(std::move(encounteredField)),
        deserializedType(std::move(deserializedType)) {}
  const char* name() const noexcept override { return "UnexpectedField"; }
  std::string formatMsg(std::string_view input) const override;

  std::string encounteredField;  // the member name
  std::string deserializedType;  // the record type's name
};

class UnexpectedTokenError : public JsonReaderError {
 public:
  UnexpectedTokenError(int64_t line, int64_t col, JsonValueKind encountedToken,
                       ExpectedTokenCategory expectedToken)
      : JsonReaderError(line, col), encountedToken(encountedToken), expectedToken(expectedToken) {}
  const char* name() const noexcept override { return "UnexpectedTokenError"; }
  std::string formatMsg(std::string_view input) const override;

  JsonValueKind encountedToken;
  ExpectedTokenCategory expectedToken;
};

class UnexpectedValueError : public JsonReaderError {
 public:
  using JsonReaderError::JsonReaderError;
  const char* name() const noexcept override { return "UnexpectedValueError"; }
  std::string formatMsg(std::string_view input) const override;
};

class IntOverflowError : public JsonReaderError {
 public:
  IntOverflowError(int64_t line, int64_t col, bool isNegative, uint64_t absIntVal)
      : JsonReaderError(line, col), isNegative(isNegative), absIntVal(absIntVal) {}
  const char* name() const noexcept override { return "IntOverflowError"; }
  std::string formatMsg(std::string_view input) const override;
  // The rejected integer in decimal.
  std::string valueStr() const;

  bool isNegative;
  uint64_t absIntVal;  // magnitude of the rejected integer
};

class GenericJsonReaderError : public JsonReaderError {
 public:
  GenericJsonReaderError(int64_t line, int64_t col, std::string deserializedField,
                         std::exception_ptr innerException)
      : JsonReaderError(line, col),
        deserializedField(std::move(deserializedField)),
        innerException(std::move(innerException)) {}
  const char* name() const noexcept override { return "GenericJsonReaderError"; }
  std::string formatMsg(std::string_view input) const override;

  std::string deserializedField;
  std::exception_ptr innerException;  // what reading the field raised
};

class IncompleteObjectError : public JsonReaderError {
 public:
  IncompleteObjectError(int64_t line, int64_t col, std::string objectType)
      : JsonReaderError(line, col), objectType(std::move(objectType)) {}
  const char* name() const noexcept override { return "IncompleteObjectError"; }
  std::string formatMsg(std::string_view input) const override;

  std::string objectType;  // the record type's name
};

class TomlError : public SerializationError {
 public:
  using SerializationError::SerializationError;
  const char* name() const noexcept override { return "TomlError"; }
  std::string formatMsg(std::string_view input) const override;
};

class TomlReaderError : public TomlError {
 public:
  TomlReaderError(int64_t line, int64_t col, std::string msg = {})
      : TomlError(std::move(msg)), line(line), col(col) {}
  const char* name() const noexcept override { return "TomlReaderError"; }
  std::string formatMsg(std::string_view input) const override;

  int64_t line;
  int64_t col;
};

class TomlFieldReadingError : public TomlReaderError {
 public:
  TomlFieldReadingError(int64_t line, int64_t col, std::string field,
                        std::shared_ptr<const TomlReaderError> error)
      : TomlReaderError(line, col), field(std::move(field)), error(std::move(error)) {}
  const char* name() const noexcept override { return "TomlFieldReadingError"; }
  std::string formatMsg(std::string_view input) const override;

  std::string field;
  std::shared_ptr<const TomlReaderError> error;
};

}  // namespace ravo
