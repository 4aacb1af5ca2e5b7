// A host hands the library JSON texts of its own making: messages to publish,
// store queries and node configurations. Whatever the text, each reader must
// end with a value or an error text, never a crash, a hang or an escaping
// exception. A message it accepts must come back unchanged from the JSON form
// that the message event writes, and a query it accepts must survive its
// protobuf round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/quillspire/output.h"
#include "library/events/json_events.h"
#include "library/events/json_message.h"
#include "library/ravo_thread_requests/requests/create_ravo.h"
#include "library/ravo_thread_requests/requests/protocols/store_request.h"
#include "ravo/common/logging.h"
#include "ravo/ravo_store/rpc_codec.h"

using namespace ravo;
using namespace ravo::library;

namespace {

void failIf(bool bad) {
  if (bad) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The message form: read, built, written into an event and read back.
void message(std::string_view text) {
  auto form = jsonMessageFromText(text);
  if (form.isErr()) {
    failIf(form.error().empty());
    return;
  }
  auto msg = toRavoMessage(form.value());
  if (msg.isErr()) {
    failIf(!startsWith(msg.error(), "invalid payload format: ") &&
           !startsWith(msg.error(), "invalid meta format: ") &&
           !startsWith(msg.error(), "invalid proof format: "));
    return;
  }
  std::string event = messageEventJson("/t", msg.value());
  failIf(!isValidUtf8(event));
  auto members = readJsonObjectMembers(event, "not an object");
  failIf(members.isErr());
  const JsonMemberValue* written = nullptr;
  for (const auto& [name, value] : members.value())
    if (name == "ravoMessage") written = &value;
  failIf(written == nullptr);
  auto again = jsonMessageFromText(written->text);
  failIf(again.isErr());
  auto back = toRavoMessage(again.value());
  failIf(back.isErr());
  // The event writes ill-formed UTF-8 as U+FFFD, so only a valid topic survives.
  if (isValidUtf8(msg.value().contentTopic)) failIf(!(back.value() == msg.value()));
}

// The store query: read, then sent and read back as the peer would.
void storeQuery(std::string_view text) {
  auto query = storeQueryFromJson(text);
  if (query.isErr()) {
    failIf(query.error().empty());
    return;
  }
  auto wire = encode(query.value());
  auto back = decodeStoreQueryRequest(wire.buffer);
  failIf(back.isErr());
  failIf(!(encode(back.value()).buffer == wire.buffer));
}

// The configuration walk into the option record.
void configuration(std::string_view text) {
  // The input-file key opens the path it names; the fuzzer should not probe
  // the file system (a FIFO would block it).
  if (text.find("configFile") != std::string_view::npos) return;
  auto conf = ravoNodeConfFromJson(text);
  if (conf.isErr())
    failIf(!startsWith(conf.error(), "exception in createRavo when ") &&
           !startsWith(conf.error(), "Failed creating node: "));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The walk warns about unknown keys; millions of log lines help nobody.
  setupLogLevel(LogLevel::NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    message(text);
    storeQuery(text);
    configuration(text);
  } catch (...) {
    std::abort();  // an escaping exception would end the host's thread
  }
  return 0;
}
