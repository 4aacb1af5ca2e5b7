// The node's history features: mounting both archives, both store services
// (on query handlers that read the node's archive at call time), both store
// clients and store resume; the conversions between store requests and
// archive queries and back; and the node's own queries of one remote store.
//
// Runs on the node's loop; the node outlives its services' handlers (they hold
// a plain back-pointer and the switch holding the services stops first).
#pragma once

#include <string>

#include "ravo/node/ravo_node.h"

namespace ravo {

Result<void, std::string> mountArchive(RavoNode& node, Rc<RcObject> driver,
                                       Rc<RcObject> retentionPolicy);
Result<void, std::string> mountLegacyArchive(RavoNode& node, Rc<RcObject> driver);
// Without the archive: the Error record, then "ravo archive not set".
Future<void> mountStore(Rc<RavoNode> node, RateLimitSetting rateLimit);
Future<void> mountLegacyStore(Rc<RavoNode> node, RateLimitSetting rateLimit);
Result<void, std::string> mountStoreClient(RavoNode& node);
Result<void, std::string> mountLegacyStoreClient(RavoNode& node);
Result<void, std::string> setupStoreResume(RavoNode& node);

ArchiveQuery toArchiveQuery(const StoreQueryRequest& request);
legacy_archive::ArchiveQuery toArchiveQuery(const legacy_store::HistoryQuery& query);
// The archive's answer as the store's: its messages move into the response,
// so a page of large messages is not held twice.
StoreQueryResult toStoreResult(ArchiveResult result);
legacy_store::HistoryResult toHistoryResult(LegacyArchiveResult result);

StoreQueryRequestHandler storeQueryHandler(RavoNode& node);
legacy_store::HistoryQueryHandler legacyHistoryQueryHandler(RavoNode& node);

Future<Result<StoreQueryResponse, std::string>> query(Rc<RavoNode> node, StoreQueryRequest request,
                                                      Rc<RemotePeerInfo> peer);
Future<Result<legacy_store::HistoryResponse, std::string>> query(Rc<RavoNode> node,
                                                                 legacy_store::HistoryQuery query,
                                                                 Rc<RemotePeerInfo> peer);

}  // namespace ravo
