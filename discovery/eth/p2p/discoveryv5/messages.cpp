/*
 * Creates random request ids and reports access to a message body that is not the one held.
 */
#include "discovery/eth/p2p/discoveryv5/messages.h"

#include <string>

#include "foundation/errors.h"

namespace ravo {

RequestId RequestId::init(const SkRngFill& rng) {
  RequestId r;
  // Sized first, because rng fills the bytes it is given.
  r.id.resize(8);
  rng(r.id);
  return r;
}

void fieldNotAccessible(std::string_view field, std::string_view type, std::string_view selector,
                        std::string_view value) {
  // Calling pong() on a ping reports "kind = ping".
  raiseDefect("FieldDefect", "field '" + std::string(field) + "' is not accessible for type '" +
                                 std::string(type) + "' using '" + std::string(selector) + " = " +
                                 std::string(value) + "'");
}

}  // namespace ravo
