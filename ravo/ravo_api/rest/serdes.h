// The JSON coding of REST bodies: compact JSON written by the foundation's
// writer under the REST flavor (absent optional members left out, as REST
// clients expect), and one value read by the foundation's reader at its
// default settings. Failures become fixed texts; no detail of the failure
// reaches a client.
//
// Pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json_serialization/reader.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/serialization.h"

namespace ravo {

// The writers of REST bodies: an absent `std::optional` member is left out
// (an `Opt` keeps its result form; REST records use `std::optional`).
struct RestJsonFlavor {
  static constexpr bool optionSupport = true;
};
using RestJsonWriter = BasicJsonWriter<RestJsonFlavor>;

inline constexpr const char* UnableToSerialize = "unable to serialize data";
inline constexpr const char* UnableToDeserialize = "Unable to deserialize data: ";

template <class T>
Result<std::vector<uint8_t>, std::string> encodeIntoJsonBytes(const T& value) {
  try {
    auto out = memoryOutput();
    RestJsonWriter w(out);
    w.writeValue(value);
    std::string text = out.getOutput();
    return ok(std::vector<uint8_t>(text.begin(), text.end()));
  } catch (const SerializationError&) {
    return err(std::string(UnableToSerialize));
  }
}

// One value of T from the front of the bytes; what follows it is not looked
// at (a type's own reader may). The reader's settings are the default ones
// unless `flags` relaxes them.
template <class T>
Result<T, std::string> decodeFromJsonBytes(const std::vector<uint8_t>& bytes,
                                           JsonReaderFlags flags = {}) {
  const std::string text(bytes.begin(), bytes.end());
  try {
    JsonReader r(unsafeMemoryInput(text), flags);
    T value{};
    r.readValue(value);
    return ok(std::move(value));
  } catch (const SerializationError&) {
    return err(std::string(UnableToDeserialize));
  }
}

}  // namespace ravo
