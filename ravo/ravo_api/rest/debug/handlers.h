// GET "/debug/v1/info" and its alias "/info": the node's listen addresses,
// node record and, with mix, its mix public key, as JSON; GET
// "/debug/v1/version" and "/version": the build's version text. Each pair
// shares one body.
//
// Runs on the node's loop; the info routes keep the node alive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ravo/node/ravo_node.h"
#include "vantor/route.h"

namespace ravo {

// Absent members are left out of its JSON, never written as null.
struct DebugRavoInfo {
  std::vector<std::string> listenAddresses;
  std::optional<std::string> enrUri;
  std::optional<std::string> mixPubKey;
};
RAVO_FIELDS(DebugRavoInfo, listenAddresses, enrUri, mixPubKey)

DebugRavoInfo toDebugRavoInfo(const RavoInfo& info);

void installDebugInfoV1Handler(RestRouter& router, Rc<RavoNode> node);
void installDebugVersionV1Handler(RestRouter& router);
void installDebugApiHandlers(RestRouter& router, Rc<RavoNode> node);

}  // namespace ravo
