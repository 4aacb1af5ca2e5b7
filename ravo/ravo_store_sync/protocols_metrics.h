// The metrics of store synchronisation, shared by reconciliation and transfer.
// Declared in the default registry when the library loads; their names carry
// no subsystem prefix.
//
// Process-wide; updates may come from any thread (each collector locks).
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// "reconciliation_roundtrips": payloads decoded per session that ended normally.
Histogram& reconciliationRoundtrips();
// "reconciliation_differences": both hash lists' lengths summed per such session.
Histogram& reconciliationDifferences();
// "total_bytes_exchanged" {protocol, direction}: "reconciliation" or "transfer",
// "sent" or "receive".
Counter& totalBytesExchanged();
// "total_transfer_messages_exchanged" {direction}
Counter& totalTransferMessagesExchanged();
// "total_messages_cached": the storage's length after each prune.
Gauge& totalMessagesCached();
// "total_transfer_messages_rejected" {reason}: "unsolicited", "span_budget", "stored",
// "topic", "invalid".
Counter& totalTransferMessagesRejected();
// "total_sync_entries_dropped" {queue}: "remote_needs", "local_wants", "wanted_set".
Counter& totalSyncEntriesDropped();

}  // namespace ravo
