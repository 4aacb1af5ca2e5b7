// The service peer a REST route hands a request to when it names none and the
// node does not serve it itself: the peer manager's peer for the protocol,
// else the one the route's discovery handler finds. When there is none, the
// route answers with the status and the text given here, each in its own
// form (the lightpush v3 route as JSON, the others as plain text).
//
// Runs on the node's loop; the coroutine keeps the node and its copy of the
// discovery callable for the call.
#pragma once

#include <optional>
#include <string>

#include "httputils/httputils.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"

namespace ravo {

struct MissingServicePeer {
  // `missingStatus` with "No suitable service peer & no discovery method" or
  // "... & none discovered", or 500 with the discovery's error text.
  HttpCode status;
  std::string text;
  bool discoveryFailed = false;
};

Future<Result<Rc<RemotePeerInfo>, MissingServicePeer>> findServicePeer(
    Rc<RavoNode> node, std::string codec, std::optional<DiscoveryHandler> discovery,
    HttpCode missingStatus);

}  // namespace ravo
