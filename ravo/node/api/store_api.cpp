/*
 * Builds the node's history services from its factories and connects them to the archives. An
 * archive must be set before its store service is mounted, and the resume step comes last because
 * it is handed the archive and the client as they stand. An incoming query passes through a
 * handler that converts it, asks the archive and converts the answer back, looking the archive up
 * in the node for each request. Outgoing queries go through the client fields. An unset factory is
 * reported before any field of the node changes.
 */
#include "ravo/node/api/store_api.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node store api");

// The field is set only after the factory succeeds, so a failed call leaves an archive mounted
// earlier in place. The archive is started here at once, whether or not the node itself has
// started.
Result<void, std::string> mountArchive(RavoNode& node, Rc<RcObject> driver,
                                       Rc<RcObject> retentionPolicy) {
  if (!node.factories.archive) return err(unavailableText("archive"));
  auto made = node.factories.archive(std::move(driver), std::move(retentionPolicy));
  if (made.isErr()) return err("error in mountArchive: " + made.error());
  node.ravoArchive = made.value();
  node.ravoArchive->start();
  return ok();
}

// Unlike mountArchive, this makes no start call; the archive only has to be set before
// mountLegacyStore runs.
Result<void, std::string> mountLegacyArchive(RavoNode& node, Rc<RcObject> driver) {
  if (!node.factories.legacyArchive) return err(unavailableText("legacy archive"));
  auto made = node.factories.legacyArchive(std::move(driver));
  if (made.isErr()) return err("error in mountLegacyArchive: " + made.error());
  node.ravoLegacyArchive = made.value();
  return ok();
}

namespace {

// Starts the service first on a running node (a running switch refuses an
// unstarted protocol), then registers it under its prefix.
Future<void> startAndMount(Rc<RavoNode> node, Rc<LPProtocol> service, std::string codec) {
  if (node->started) co_await service->start();
  // This line can run after a suspension, which is why codec is taken by value: a view of the
  // caller's temporary string could dangle by then.
  node->sw->mount(service, protocolMatcher(codec));
}

}  // namespace

// This is a coroutine, so the throws for a missing factory or archive surface through the returned
// future, not at the call.
Future<void> mountStore(Rc<RavoNode> node, RateLimitSetting rateLimit) {
  if (!node->factories.store) throw RavoNodeError(unavailableText("store"));
  if (!node->ravoArchive) {
    RAVO_ERROR("failed to mount ravo store protocol", (error, "ravo archive not set"));
    throw RavoNodeError("ravo archive not set");
  }
  RAVO_INFO("mounting ravo store protocol");
  node->ravoStore =
      node->factories.store(node->peerManager, node->rng, storeQueryHandler(*node), ok(rateLimit));
  // The limits and query turns are set before the mount, so the service has them before the switch
  // can route a stream to it.
  useNodeLimits(*node, *node->ravoStore);
  node->ravoStore->queryTurns = node->storeQueryTurns;
  auto mounted = startAndMount(node, node->ravoStore, std::string(RavoStoreCodec));
  co_await mounted;
}

Future<void> mountLegacyStore(Rc<RavoNode> node, RateLimitSetting rateLimit) {
  if (!node->factories.legacyStore) throw RavoNodeError(unavailableText("legacy store"));
  RAVO_INFO("mounting ravo legacy store protocol");
  // Only the legacy archive satisfies this check. The error text is the same as in mountStore, so
  // it does not tell which of the two archives is absent.
  if (!node->ravoLegacyArchive) {
    RAVO_ERROR("failed to mount ravo legacy store protocol", (error, "ravo archive not set"));
    throw RavoNodeError("ravo archive not set");
  }
  node->ravoLegacyStore = node->factories.legacyStore(
      node->peerManager, node->rng, legacyHistoryQueryHandler(*node), ok(rateLimit));
  useNodeLimits(*node, *node->ravoLegacyStore);
  node->ravoLegacyStore->queryTurns = node->storeQueryTurns;
  auto mounted =
      startAndMount(node, node->ravoLegacyStore, std::string(legacy_store::RavoLegacyStoreCodec));
  co_await mounted;
}

// Nothing is registered with the switch here; setting the field is what lets query() below find
// the client.
Result<void, std::string> mountStoreClient(RavoNode& node) {
  if (!node.factories.storeClient) return err(unavailableText("store"));
  RAVO_INFO("mounting store client");
  node.ravoStoreClient = node.factories.storeClient(node.peerManager, node.rng);
  return ok();
}

Result<void, std::string> mountLegacyStoreClient(RavoNode& node) {
  if (!node.factories.legacyStoreClient) return err(unavailableText("legacy store"));
  RAVO_INFO("mounting legacy store client");
  node.ravoLegacyStoreClient = node.factories.legacyStoreClient(node.peerManager, node.rng);
  return ok();
}

Result<void, std::string> setupStoreResume(RavoNode& node) {
  if (!node.factories.storeResume) return err(unavailableText("store resume"));
  auto made = node.factories.storeResume(node.peerManager, node.ravoArchive, node.ravoStoreClient);
  // A resume service that cannot be made is logged but still reported as ok, so the node carries
  // on with ravoStoreResume unchanged. Callers get an error only when the factory is unset.
  if (made.isErr()) {
    RAVO_ERROR("Failed to setup Store Resume", (error, made.error()));
    return ok();
  }
  node.ravoStoreResume = made.value();
  return ok();
}

ArchiveQuery toArchiveQuery(const StoreQueryRequest& r) {
  ArchiveQuery q;
  q.includeData = r.includeData;
  q.pubsubTopic = r.pubsubTopic;
  q.contentTopics = r.contentTopics;
  q.cursor = r.paginationCursor;
  q.startTime = r.startTime;
  q.endTime = r.endTime;
  q.hashes = r.messageHashes;
  // A request without a limit gets page size 0; no default page size is chosen at this level.
  q.pageSize = r.paginationLimit.get(0);
  q.direction = r.paginationForward;
  q.requestId = r.requestId;
  return q;
}

legacy_archive::ArchiveQuery toArchiveQuery(const legacy_store::HistoryQuery& h) {
  legacy_archive::ArchiveQuery q;
  q.pubsubTopic = h.pubsubTopic;
  q.contentTopics = h.contentTopics;
  if (h.cursor.isOk()) {
    const auto& c = h.cursor.value();
    // Both cursor structs are filled by position and list their shared fields in opposite orders,
    // so the two times are easy to swap by mistake. The legacy cursor supplies no message hash, so
    // a default one takes the last place.
    q.cursor = ok(legacy_archive::ArchiveCursor{c.digest, c.storeTime, c.senderTime, c.pubsubTopic,
                                                RavoMessageHash{}});
  }
  q.startTime = h.startTime;
  q.endTime = h.endTime;
  q.pageSize = h.pageSize;
  q.direction = h.direction;
  q.requestId = h.requestId;
  return q;
}

StoreQueryResult toStoreResult(ArchiveResult result) {
  if (result.isErr())
    return err(StoreError::init(300, "archive error: " + toString(result.error())));
  auto& a = result.value();
  // An answer whose data does not line up with its hashes would be read out of
  // bounds below; it is the archive's fault, reported as a bad response.
  if (!a.messages.empty() &&
      (a.messages.size() != a.hashes.size() || a.topics.size() != a.hashes.size()))
    return err(StoreError::init(300, "archive error: inconsistent archive response"));
  StoreQueryResponse res;
  res.statusCode = 200;
  res.statusDesc = "OK";
  // Each hash first becomes an entry with no message or topic. With three hashes and no messages
  // the loop below does nothing and the answer holds three bare hashes; with three of each it
  // fills entries 0 to 2.
  for (const auto& h : a.hashes) res.messages.push_back(RavoMessageKeyValue{h, {}, {}});
  for (size_t i = 0; i < a.messages.size(); ++i) {
    res.messages[i].message = ok(std::move(a.messages[i]));
    res.messages[i].pubsubTopic = ok(std::move(a.topics[i]));
  }
  res.paginationCursor = a.cursor;
  return ok(std::move(res));
}

legacy_store::HistoryResult toHistoryResult(LegacyArchiveResult result) {
  if (result.isErr()) {
    const auto& e = result.error();
    // An UNKNOWN failure becomes a default error that carries none of the archive's text. Every
    // other kind becomes BAD_REQUEST with the archive's cause.
    if (e.kind == ArchiveErrorKind::UNKNOWN) return err(legacy_store::HistoryError{});
    return err(legacy_store::HistoryError{ErrorCode::BAD_REQUEST, e.cause, {}});
  }
  legacy_store::HistoryResponse res;
  res.messages = std::move(result.value().messages);
  if (result.value().cursor.isOk()) {
    const auto& c = result.value().cursor.value();
    res.cursor =
        ok(legacy_store::HistoryCursor{c.pubsubTopic, c.senderTime, c.storeTime, c.digest});
  }
  return ok(std::move(res));
}

// The returned lambda is a coroutine, and its capture lives in the lambda object, not in the
// coroutine's frame, so self is read only before the await. The local archive reference keeps the
// archive alive even if the node's field is replaced during the search.
StoreQueryRequestHandler storeQueryHandler(RavoNode& node) {
  RavoNode* self = &node;
  return [self](StoreQueryRequest request) -> Future<StoreQueryResult> {
    auto archive = self->ravoArchive;
    if (!archive) co_return err(StoreError::init(503, ""));
    auto q = toArchiveQuery(request);
    co_return toStoreResult(co_await archive->findMessages(q));
  };
}

legacy_store::HistoryQueryHandler legacyHistoryQueryHandler(RavoNode& node) {
  RavoNode* self = &node;
  return [self](legacy_store::HistoryQuery q) -> Future<legacy_store::HistoryResult> {
    // The cursor is checked before the archive is looked up, so a bad one gets its own error even
    // when no archive is mounted.
    if (q.cursor.isOk()) {
      auto checked = legacy_store::checkHistCursor(q.cursor.value());
      if (checked.isErr()) co_return err(checked.error());
    }
    auto archive = self->ravoLegacyArchive;
    if (!archive) co_return err(StoreError::init(503, ""));
    auto legacyQuery = toArchiveQuery(q);
    co_return toHistoryResult(co_await archive->findMessagesV2(legacyQuery));
  };
}

// An error comes back only when the client is unset. A failed remote query returns ok with an
// empty response whose statusCode is the error's kind and whose statusDesc is its text, so callers
// must look at statusCode and not just at isOk().
Future<Result<StoreQueryResponse, std::string>> query(Rc<RavoNode> node, StoreQueryRequest request,
                                                      Rc<RemotePeerInfo> peer) {
  auto client = node->ravoStoreClient;
  if (!client) co_return err(std::string("ravo store v3 client is nil"));
  auto answered = co_await client->query(std::move(request), std::move(peer));
  if (answered.isOk()) co_return ok(answered.value());
  StoreQueryResponse res;
  res.statusCode = static_cast<uint32_t>(answered.error().kind);
  res.statusDesc = toString(answered.error());
  co_return ok(std::move(res));
}

// Here a failed query stays an error with a prefixed text, so ok does mean that the remote store
// answered.
Future<Result<legacy_store::HistoryResponse, std::string>> query(Rc<RavoNode> node,
                                                                 legacy_store::HistoryQuery q,
                                                                 Rc<RemotePeerInfo> peer) {
  auto client = node->ravoLegacyStoreClient;
  if (!client) co_return err(std::string("ravo legacy store client is nil"));
  auto answered = co_await client->query(std::move(q), std::move(peer));
  if (answered.isErr())
    co_return err("legacy store client query error: " + toString(answered.error()));
  co_return ok(answered.value());
}

}  // namespace ravo
