// Store synchronisation's two lines of the node core's `ProtocolFactories`:
// the reconciliation service, whose sessions the periodic sync opens with the
// peer manager's store peers, and the transfer service beside it, joined by
// the node's queues and wanted set. The reconciliation's answers take their
// room in the reply budget the node hands it, beside the light services'
// replies.
//
// Plain callables; the services they make belong to the loop of the thread
// that calls them. The clock and the sleeps are the real ones when empty; the
// services' dials are limited to 10 s of that clock. The transfer counts a
// peer's queue under the source address of the peer's connection.
#pragma once

#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_store_sync/reconciliation.h"
#include "ravo/ravo_store_sync/transfer.h"

namespace ravo {

void addStoreSyncFactories(ProtocolFactories& f, SyncClock clock = SyncClock::system());

}  // namespace ravo
