#include "discovery/eth/p2p/discoveryv5/messages.h"

#include <string>

#include "foundation/errors.h"

namespace ravo {

RequestId RequestId::init(const SkRngFill& rng) {
  RequestId r;
  r.id.resize(8);
  rng(r.id);
  return r;
}

void Message::fieldDefect(std::string_view field) const {
  raiseDefect("FieldDefect",
              "field '" + std::string(field) +
                  "' is not accessible for type 'Message' using 'kind = " + enumName(kind) + "'");
}

}  // namespace ravo
