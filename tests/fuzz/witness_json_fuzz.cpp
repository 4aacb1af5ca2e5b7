// The JSON document reader and the witness's JSON reader on arbitrary text must
// never crash; a document that parses prints to text that parses to the same
// document, and a witness read from it renders to a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/serialization.h"
#include "rln/src/protocol/json_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  JsonNode doc;
  try {
    doc = JsonNode::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonReaderError&) {
    return 0;
  }
  if (!(JsonNode::parse(doc.toJson()) == doc)) std::abort();
  auto w = rln::rln_witness_from_json(doc);
  if (w.isOk()) {
    auto again = rln::rln_witness_from_json(rln::rln_witness_to_json(w.value()).value());
    if (again.isErr() || !(again.value() == w.value())) std::abort();
  }
  return 0;
}
