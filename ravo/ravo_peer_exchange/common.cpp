#include "ravo/ravo_peer_exchange/common.h"

namespace ravo {

std::string toString(const PeerExchangeResponseStatus& s) {
  return "(status_code: " + toString(s.status_code) + ", status_desc: " +
         (s.status_desc.isOk() ? "some(\"" + s.status_desc.value() + "\")"
                               : std::string("none(string)")) +
         ")";
}

}  // namespace ravo
