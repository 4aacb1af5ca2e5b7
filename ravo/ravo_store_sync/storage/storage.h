// `SyncStorage`: the in-memory store of the identifiers (`SyncID` with pubsub
// and content topic) of the messages a node holds for the synchronisation
// window, and the range processing with which it answers a peer's payload.
// `SeqStorage` is the one implementation; the bodies here are the defaults a
// storage that does not override an operation gets.
//
// Besides the two hash lists of an answer, `processPayload` records what this
// node has learnt it lacks (`SyncWants`): the identifiers of remote elements it
// does not hold, and the time spans of the ranges it answers with an item set
// of its own from a fingerprint: blind ones (an empty reconciled set, so that
// the peer pushes all it holds there) and listed ones (the peer pushes what the
// list lacks before its answer arrives here). The transfer service accepts
// only what a session wanted.
//
// Belongs to the node's event loop; no operation suspends, so one call sees
// one state of the storage.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/results.h"
#include "ravo/ravo_store_sync/common.h"
#include "ravo/ravo_store_sync/storage/range_processing.h"

namespace ravo {

struct SyncWants {
  std::vector<SyncID> ids;
  std::vector<SyncTimeRange> spans;
};

class SyncStorage {
 public:
  virtual ~SyncStorage() = default;

  // Keeps the first topics given for an identifier; inserting it again changes
  // nothing.
  virtual Result<void, std::string> insert(const SyncID& element, std::string_view pubsubTopic,
                                           std::string_view contentTopic);
  // "seq length mismatch" unless the three sequences are equally long, "seq
  // not sorted" unless the elements do not decrease; nothing is inserted then.
  virtual Result<void, std::string> batchInsert(std::span<const SyncID> elements,
                                                std::span<const std::string> pubsubTopics,
                                                std::span<const std::string> contentTopics);
  // Removes the elements older than `time` and returns how many.
  virtual int64_t prune(node::Timestamp time);
  virtual Fingerprint computeFingerprint(const SyncBounds& bounds,
                                         const std::vector<std::string>& pubsubTopics,
                                         const std::vector<std::string>& contentTopics);
  // The answer to `input`, extending the two hash lists and, when given,
  // `wants`; "malformed payload" when `input` has fewer fingerprints or item
  // sets than ranges of those types, "answer too large" when the answer grows
  // past what one payload frame holds. The answer's topic lists are the
  // caller's to fill.
  virtual Result<RangesData, std::string> processPayload(const RangesData& input,
                                                         std::vector<RavoMessageHash>& hashToSend,
                                                         std::vector<RavoMessageHash>& hashToRecv,
                                                         SyncWants* wants = nullptr);
  virtual int64_t length();
  // Whether the identifier is held; the base holds nothing.
  virtual bool contains(const SyncID& element) const;
};

}  // namespace ravo
