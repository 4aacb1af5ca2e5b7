#include "ravo/ravo_store_sync/storage/seq_storage.h"

#include <algorithm>

#include "ravo/ravo_store_sync/codec.h"

namespace ravo {

SeqStorage::SeqStorage(size_t capacity, int64_t lengthThreshold, int64_t partitionCount)
    : partitionCount_(partitionCount), lengthThreshold_(lengthThreshold) {
  elements_.reserve(capacity);
  pubsubTopicIndexes_.reserve(capacity);
  contentTopicIndexes_.reserve(capacity);
}

size_t SeqStorage::TopicTable::numberOf(std::string_view topic) {
  std::string text(topic);
  if (auto it = numbers.find(text); it != numbers.end()) {
    unused.erase(it->second);
    return it->second;
  }
  if (!unused.empty()) {
    size_t u = *unused.begin();
    unused.erase(unused.begin());
    numbers.erase(texts[u]);
    texts[u] = text;
    numbers.emplace(std::move(text), u);
    return u;
  }
  numbers.emplace(text, texts.size());
  texts.push_back(std::move(text));
  return texts.size() - 1;
}

void SeqStorage::insertAt(size_t pos, const SyncID& element, std::string_view pubsubTopic,
                          std::string_view contentTopic) {
  if (pos < elements_.size() && elements_[pos] == element) return;
  size_t pubsub = pubsubTopics_.numberOf(pubsubTopic);
  size_t content = contentTopics_.numberOf(contentTopic);
  elements_.insert(elements_.begin() + static_cast<ptrdiff_t>(pos), element);
  pubsubTopicIndexes_.insert(pubsubTopicIndexes_.begin() + static_cast<ptrdiff_t>(pos), pubsub);
  contentTopicIndexes_.insert(contentTopicIndexes_.begin() + static_cast<ptrdiff_t>(pos), content);
}

Result<void, std::string> SeqStorage::insert(const SyncID& element, std::string_view pubsubTopic,
                                             std::string_view contentTopic) {
  auto at = std::lower_bound(elements_.begin(), elements_.end(), element);
  insertAt(static_cast<size_t>(at - elements_.begin()), element, pubsubTopic, contentTopic);
  return ok();
}

Result<void, std::string> SeqStorage::batchInsert(std::span<const SyncID> elements,
                                                  std::span<const std::string> pubsubTopics,
                                                  std::span<const std::string> contentTopics) {
  if (pubsubTopics.size() != elements.size() || contentTopics.size() != elements.size())
    return err(std::string("seq length mismatch"));
  if (elements.size() == 1) return insert(elements[0], pubsubTopics[0], contentTopics[0]);
  if (!std::is_sorted(elements.begin(), elements.end())) return err(std::string("seq not sorted"));
  size_t from = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    auto at = std::lower_bound(elements_.begin() + static_cast<ptrdiff_t>(from), elements_.end(),
                               elements[i]);
    from = static_cast<size_t>(at - elements_.begin());
    insertAt(from, elements[i], pubsubTopics[i], contentTopics[i]);
  }
  return ok();
}

int64_t SeqStorage::prune(node::Timestamp time) {
  if (elements_.empty()) return 0;
  auto cut = std::lower_bound(elements_.begin(), elements_.end(), SyncID{time, {}});
  auto n = cut - elements_.begin();
  elements_.erase(elements_.begin(), cut);
  pubsubTopicIndexes_.erase(pubsubTopicIndexes_.begin(), pubsubTopicIndexes_.begin() + n);
  contentTopicIndexes_.erase(contentTopicIndexes_.begin(), contentTopicIndexes_.begin() + n);
  auto refreshUnused = [](TopicTable& table, const std::vector<size_t>& indexes) {
    std::vector<bool> used(table.texts.size());
    for (size_t i : indexes) used[i] = true;
    table.unused.clear();
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) table.unused.insert(i);
  };
  refreshUnused(pubsubTopics_, pubsubTopicIndexes_);
  refreshUnused(contentTopics_, contentTopicIndexes_);
  return n;
}

int64_t SeqStorage::length() {
  return static_cast<int64_t>(elements_.size());
}

bool SeqStorage::contains(const SyncID& element) const {
  return std::binary_search(elements_.begin(), elements_.end(), element);
}

std::optional<SeqStorage::IdxBounds> SeqStorage::findIdxBounds(const SyncBounds& bounds) const {
  size_t lower = static_cast<size_t>(
      std::lower_bound(elements_.begin(), elements_.end(), bounds.a) - elements_.begin());
  size_t upper = static_cast<size_t>(
      std::upper_bound(elements_.begin(), elements_.end(), bounds.b) - elements_.begin());
  if (upper < 1 || lower >= elements_.size()) return std::nullopt;
  // Bounds given upside down hold nothing.
  return IdxBounds{lower, std::max(lower, upper)};
}

SeqStorage::Filter SeqStorage::filterOf(const std::vector<std::string>& pubsubTopics,
                                        const std::vector<std::string>& contentTopics) const {
  Filter f;
  auto mark = [](const TopicTable& table, const std::vector<std::string>& named,
                 std::vector<bool>& mask, bool& any) {
    for (const auto& topic : named) {
      auto it = table.numbers.find(topic);
      if (it == table.numbers.end()) continue;
      if (mask.empty()) mask.resize(table.texts.size());
      mask[it->second] = true;
      any = true;
    }
  };
  mark(pubsubTopics_, pubsubTopics, f.pubsub, f.anyPubsub);
  mark(contentTopics_, contentTopics, f.content, f.anyContent);
  return f;
}

bool SeqStorage::passes(const Filter& f, size_t i) const {
  return (!f.anyPubsub || f.pubsub[pubsubTopicIndexes_[i]]) &&
         (!f.anyContent || f.content[contentTopicIndexes_[i]]);
}

Fingerprint SeqStorage::fingerprintOf(const std::optional<IdxBounds>& idx, const Filter& f) const {
  Fingerprint fp = EmptyFingerprint;
  if (!idx) return fp;
  // Without topics to match, the common case, the loop stays a bare XOR.
  if (!f.anyPubsub && !f.anyContent) {
    for (size_t i = idx->first; i < idx->second; ++i) xorInto(fp, elements_[i].hash);
    return fp;
  }
  for (size_t i = idx->first; i < idx->second; ++i)
    if (passes(f, i)) xorInto(fp, elements_[i].hash);
  return fp;
}

std::vector<SyncID> SeqStorage::filteredElements(const IdxBounds& idx, const Filter& f) const {
  std::vector<SyncID> out;
  for (size_t i = idx.first; i < idx.second; ++i)
    if (passes(f, i)) out.push_back(elements_[i]);
  return out;
}

Fingerprint SeqStorage::computeFingerprint(const SyncBounds& bounds,
                                           const std::vector<std::string>& pubsubTopics,
                                           const std::vector<std::string>& contentTopics) {
  return fingerprintOf(findIdxBounds(bounds), filterOf(pubsubTopics, contentTopics));
}

namespace {

void appendItemSet(RangesData& answer, const SyncBounds& bounds, std::vector<SyncID> elements,
                   bool reconciled) {
  answer.ranges.push_back({bounds, RangeType::ItemSet});
  answer.itemSets.push_back({std::move(elements), reconciled});
}

// The peer pushes what it holds in `bounds` and this node did not list: all of
// it for an empty reconciled item set, and for an item set it is to answer,
// what it finds missing there. It pushes the latter while its answer, which
// names them, is still on the way, so the range is wanted as a whole.
void listAndWant(RangesData& answer, const SyncBounds& bounds, std::vector<SyncID> elements,
                 bool reconciled, SyncWants* wants) {
  appendItemSet(answer, bounds, std::move(elements), reconciled);
  if (wants) wants->spans.push_back({bounds.a.time, bounds.b.time});
}

}  // namespace

void SeqStorage::processFingerprintRange(const SyncBounds& bounds, const Fingerprint& remote,
                                         const Filter& f, RangesData& answer,
                                         SyncWants* wants) const {
  auto idx = findIdxBounds(bounds);
  if (fingerprintOf(idx, f) == remote) {
    answer.ranges.push_back({bounds, RangeType::Skip});
    return;
  }
  if (!idx) {
    listAndWant(answer, bounds, {}, true, wants);
    return;
  }
  auto threshold = static_cast<size_t>(std::max<int64_t>(0, lengthThreshold_));
  if (idx->second - idx->first <= threshold) {
    listAndWant(answer, bounds, filteredElements(*idx, f), false, wants);
    return;
  }
  for (const auto& part : equalPartitioning(bounds, partitionCount_)) {
    auto partIdx = findIdxBounds(part);
    if (!partIdx) {
      listAndWant(answer, part, {}, true, wants);
    } else if (partIdx->second - partIdx->first > threshold) {
      answer.ranges.push_back({part, RangeType::Fingerprint});
      answer.fingerprints.push_back(fingerprintOf(partIdx, f));
    } else {
      listAndWant(answer, part, filteredElements(*partIdx, f), false, wants);
    }
  }
}

void SeqStorage::processItemSetRange(const SyncBounds& bounds, const ItemSet& remote,
                                     const Filter& f, RangesData& answer,
                                     std::vector<RavoMessageHash>& hashToSend,
                                     std::vector<RavoMessageHash>& hashToRecv,
                                     SyncWants* wants) const {
  auto idx = findIdxBounds(bounds);
  if (!idx) {
    // The peer pushes these whether this answer is Skip or an empty set.
    if (wants) wants->ids.insert(wants->ids.end(), remote.elements.begin(), remote.elements.end());
    if (remote.reconciled)
      answer.ranges.push_back({bounds, RangeType::Skip});
    else
      appendItemSet(answer, bounds, {}, true);
    return;
  }
  std::vector<SyncID> local = filteredElements(*idx, f);
  size_t j = 0;
  const auto& theirs = remote.elements;
  auto lack = [&](const SyncID& id) {
    hashToRecv.push_back(id.hash);
    if (wants) wants->ids.push_back(id);
  };
  for (const auto& l : local) {
    while (j < theirs.size() && theirs[j] < l) lack(theirs[j++]);
    if (j < theirs.size() && theirs[j] == l)
      ++j;
    else
      hashToSend.push_back(l.hash);
  }
  for (; j < theirs.size(); ++j) lack(theirs[j]);
  if (remote.reconciled)
    answer.ranges.push_back({bounds, RangeType::Skip});
  else
    appendItemSet(answer, bounds, std::move(local), true);
}

Result<RangesData, std::string> SeqStorage::processPayload(const RangesData& input,
                                                           std::vector<RavoMessageHash>& hashToSend,
                                                           std::vector<RavoMessageHash>& hashToRecv,
                                                           SyncWants* wants) {
  size_t fingerprintRanges = 0, itemSetRanges = 0;
  for (const auto& r : input.ranges) {
    fingerprintRanges += r.type == RangeType::Fingerprint;
    itemSetRanges += r.type == RangeType::ItemSet;
  }
  if (input.fingerprints.size() < fingerprintRanges || input.itemSets.size() < itemSetRanges)
    return err(std::string("malformed payload"));

  Filter f = filterOf(input.pubsubTopics, input.contentTopics);
  RangesData answer;
  size_t nextFingerprint = 0, nextItemSet = 0;
  // Ranges that share their time can all hold the same local elements, so a
  // peer's payload could otherwise make this answer many times its size. An
  // answer beyond one frame would be refused by the peer anyway.
  size_t listed = 0, listedSets = 0;
  const size_t toSendBefore = hashToSend.size();
  auto tooLarge = [&] {
    for (; listedSets < answer.itemSets.size(); ++listedSets)
      listed += answer.itemSets[listedSets].elements.size();
    return answer.ranges.size() > MaxPayloadRanges || listed > MaxListedIds ||
           hashToSend.size() - toSendBefore > MaxListedIds;
  };
  for (const auto& range : input.ranges) {
    if (tooLarge()) return err(std::string("answer too large"));
    switch (range.type) {
      case RangeType::Skip:
        answer.ranges.push_back(range);
        break;
      case RangeType::Fingerprint:
        processFingerprintRange(range.bounds, input.fingerprints[nextFingerprint++], f, answer,
                                wants);
        break;
      case RangeType::ItemSet:
        processItemSetRange(range.bounds, input.itemSets[nextItemSet++], f, answer, hashToSend,
                            hashToRecv, wants);
        break;
    }
  }

  if (tooLarge()) return err(std::string("answer too large"));

  // Adjacent Skips become one Skip over both.
  std::vector<SyncRange> merged;
  merged.reserve(answer.ranges.size());
  for (const auto& r : answer.ranges) {
    if (r.type == RangeType::Skip && !merged.empty() && merged.back().type == RangeType::Skip)
      merged.back().bounds.b = r.bounds.b;
    else
      merged.push_back(r);
  }
  answer.ranges = std::move(merged);
  if (settled(answer)) return ok(RangesData{});
  return ok(std::move(answer));
}

}  // namespace ravo
