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
// "total_transfer_messages_rejected" {reason}: "unsolicited", "span_budget",
// "address_span_budget", "total_span_budget", "stored", "topic", "invalid".
Counter& totalTransferMessagesRejected();
// "total_sync_entries_dropped" {queue}: "remote_needs" (full), "remote_needs_address" (past
// the source address's share), "local_wants", "wanted_set" (no room
// for the peer or in all), "wanted_set_address" (past the source address's share), and the
// transfer's per-peer queues: "transfer_peer", "transfer_address", "transfer_total" (no room)
// and "transfer_stalled" (dropped with a peer whose stream stopped taking records).
Counter& totalSyncEntriesDropped();
// "total_sync_streams_refused" {protocol, reason}: "reconciliation" or "transfer"; streams
// closed at once for want of a slot ("peer_share", "address_share", "full"), and streams
// reset because the peer did not take what was written in time ("answer_timeout" for a
// reconciliation answer or close, "answer_room" for an answer that found no room in the
// node's reply budget before its deadline, "write_timeout" for a transfer record).
Counter& totalSyncStreamsRefused();
// "total_sync_errors" {protocol, error}: what a peer's input made fail, each logged at Error
// only for the first of its kind from each source address: "reconciliation" "session" (a
// session ended by an unreadable or undecodable payload, past its round trips or by a failed
// write) and "handler" (a session that failed otherwise); "transfer" "decoding" (an
// undecodable record) and "ingress" (a record the archive's ingress failed on).
Counter& totalSyncErrors();

}  // namespace ravo
