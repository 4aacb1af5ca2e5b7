/*
 * Keeps the identifiers sorted across a run of blocks, with topic numbers in parallel columns, and
 * answers a peer's payload from them. A search picks the block first, then the place inside it;
 * cached block starts turn that place into a position in the whole sequence and back, so a range
 * is a half-open pair of positions. Insertion and pruning shift positions and can hand topic
 * numbers on, so positions and filters must not outlive a change. A range whose fingerprints
 * differ is narrowed to smaller fingerprints or to lists, and lists are settled by merging them.
 */
#include "ravo/ravo_store_sync/storage/seq_storage.h"

#include <algorithm>

#include "ravo/ravo_store_sync/codec.h"

namespace ravo {

SeqStorage::SeqStorage(size_t capacity, int64_t lengthThreshold, int64_t partitionCount)
    : partitionCount_(partitionCount), lengthThreshold_(lengthThreshold) {
  // Room for `capacity` elements in half-full blocks, the size a split leaves.
  blocks_.reserve(capacity / (MaxBlock / 2) + 1);
}

// Gives the number that blocks store in place of a topic's text. A known topic keeps its number; a
// new one takes over a number no element uses, or else the next one at the end of `texts`.
size_t SeqStorage::TopicTable::numberOf(std::string_view topic) {
  std::string text(topic);
  if (auto it = numbers.find(text); it != numbers.end()) {
    // A topic that returns before its number was handed on claims it back; left in `unused`, the
    // number could go to another topic while elements carry it.
    unused.erase(it->second);
    return it->second;
  }
  if (!unused.empty()) {
    size_t u = *unused.begin();
    unused.erase(unused.begin());
    // The old text must leave `numbers` before `texts[u]` is overwritten, or two topics would map
    // to one number.
    numbers.erase(texts[u]);
    texts[u] = text;
    numbers.emplace(std::move(text), u);
    return u;
  }
  numbers.emplace(text, texts.size());
  texts.push_back(std::move(text));
  return texts.size() - 1;
}

// An element above all others gets the place one past the end of the last block, where an
// insertion appends. Reading `ids.back()` needs non-empty blocks, which insertion and pruning both
// keep.
SeqStorage::Place SeqStorage::locate(const SyncID& element, bool after) const {
  // The first block whose last element is not below (with `after`: above) the
  // element holds the place.
  auto block = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    return after ? !(element < b.ids.back()) : b.ids.back() < element;
  });
  if (block == blocks_.end()) {
    if (blocks_.empty()) return {0, 0};
    return {blocks_.size() - 1, blocks_.back().ids.size()};
  }
  const auto& ids = block->ids;
  auto at = after ? std::upper_bound(ids.begin(), ids.end(), element)
                  : std::lower_bound(ids.begin(), ids.end(), element);
  return {static_cast<size_t>(block - blocks_.begin()), static_cast<size_t>(at - ids.begin())};
}

// Extends the running sums from the first stale entry; `startsValid_` counts the leading entries
// that still hold. Blocks of 3, 4 and 5 elements start at 0, 3 and 7. This writes members from
// const methods without a lock, so even readers must not run concurrently.
void SeqStorage::refreshStarts() const {
  if (startsValid_ == blocks_.size()) return;
  starts_.resize(blocks_.size());
  size_t k = startsValid_;
  size_t next = k == 0 ? 0 : starts_[k - 1] + blocks_[k - 1].ids.size();
  for (; k < blocks_.size(); ++k) {
    starts_[k] = next;
    next += blocks_[k].ids.size();
  }
  startsValid_ = blocks_.size();
}

size_t SeqStorage::positionOf(Place place) const {
  if (blocks_.empty()) return 0;
  refreshStarts();
  return starts_[place.block] + place.at;
}

SeqStorage::Place SeqStorage::placeOf(size_t position) const {
  if (position >= size_) return {blocks_.size(), 0};
  refreshStarts();
  // The last start not above the position names the block: with starts 0, 3 and 7, position 5
  // finds 7 as the first larger start, hence block 1 and offset 5 - 3 = 2.
  auto k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), position) -
                               starts_.begin()) -
           1;
  return {k, position - starts_[k]};
}

// Calls `fn` once per block touched, with the half-open part of it that lies in [lo, hi). Blocks
// of 3, 4 and 5 elements with lo 2 and hi 8 give [2, 3), [0, 4) and [0, 1).
template <class F>
void SeqStorage::forRange(size_t lo, size_t hi, F&& fn) const {
  if (lo >= hi) return;
  Place p = placeOf(lo);
  size_t left = hi - lo;
  for (size_t k = p.block, from = p.at; left > 0 && k < blocks_.size(); ++k, from = 0) {
    const Block& b = blocks_[k];
    const size_t to = std::min(b.ids.size(), from + left);
    fn(b, from, to);
    left -= to - from;
  }
}

// `place` must come from `locate(element)` with no change to the blocks in between, or the order
// breaks and duplicates slip in.
void SeqStorage::insertAt(Place place, const SyncID& element, std::string_view pubsubTopic,
                          std::string_view contentTopic) {
  if (place.block < blocks_.size()) {
    const auto& ids = blocks_[place.block].ids;
    // A duplicate keeps the topics it was first stored with. Returning before `numberOf` also
    // keeps its topics from taking numbers that no element would use.
    if (place.at < ids.size() && ids[place.at] == element) return;
  }
  size_t pubsub = pubsubTopics_.numberOf(pubsubTopic);
  size_t content = contentTopics_.numberOf(contentTopic);
  // The starts after this block move.
  startsValid_ = std::min(startsValid_, place.block + 1);
  if (blocks_.empty()) {
    blocks_.emplace_back();
  } else if (blocks_[place.block].ids.size() >= MaxBlock) {
    Block& full = blocks_[place.block];
    if (place.block + 1 == blocks_.size() && place.at == full.ids.size()) {
      // Appending: the full block stays full.
      blocks_.emplace_back();
      place = {place.block + 1, 0};
    } else {
      // The upper half moves to a new block. In a full block of 8, place 6 becomes place 2 of the
      // upper block, while place 4 stays and appends to the lower one; both keep the order.
      const size_t half = full.ids.size() / 2;
      const auto from = static_cast<ptrdiff_t>(half);
      Block upper;
      upper.ids.assign(full.ids.begin() + from, full.ids.end());
      upper.pubsub.assign(full.pubsub.begin() + from, full.pubsub.end());
      upper.content.assign(full.content.begin() + from, full.content.end());
      full.ids.resize(half);
      full.pubsub.resize(half);
      full.content.resize(half);
      // This can move the blocks in memory, so `full` must not be used after it; the target is
      // fetched again by index below.
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(place.block) + 1, std::move(upper));
      if (place.at > half) place = {place.block + 1, place.at - half};
    }
  }
  Block& b = blocks_[place.block];
  const auto at = static_cast<ptrdiff_t>(place.at);
  // The three columns change together: index i of each describes the same element.
  b.ids.insert(b.ids.begin() + at, element);
  b.pubsub.insert(b.pubsub.begin() + at, pubsub);
  b.content.insert(b.content.begin() + at, content);
  ++size_;
}

Result<void, std::string> SeqStorage::insert(const SyncID& element, std::string_view pubsubTopic,
                                             std::string_view contentTopic) {
  insertAt(locate(element), element, pubsubTopic, contentTopic);
  return ok();
}

Result<void, std::string> SeqStorage::batchInsert(std::span<const SyncID> elements,
                                                  std::span<const std::string> pubsubTopics,
                                                  std::span<const std::string> contentTopics) {
  // The checks come before the first insertion, so a refused batch changes nothing. Equal
  // neighbours count as sorted, and `insertAt` drops the later one; an empty batch succeeds.
  if (pubsubTopics.size() != elements.size() || contentTopics.size() != elements.size())
    return err(std::string("seq length mismatch"));
  if (elements.size() == 1) return insert(elements[0], pubsubTopics[0], contentTopics[0]);
  if (!std::is_sorted(elements.begin(), elements.end())) return err(std::string("seq not sorted"));
  // Each element is located anew, since the insertion before it may have split a block or added
  // one.
  for (size_t i = 0; i < elements.size(); ++i)
    insertAt(locate(elements[i]), elements[i], pubsubTopics[i], contentTopics[i]);
  return ok();
}

// Drops the elements in front of `cut`, the place of the first one that stays, and returns how
// many went. With blocks of 3, 4 and 5 and a cut at block 1, place 2, block 0 goes whole and block
// 1 loses two elements: 5 in all.
int64_t SeqStorage::prune(node::Timestamp time) {
  if (size_ == 0) return 0;
  const Place cut = locate(SyncID{time, {}});
  size_t n = 0;
  for (size_t k = 0; k < cut.block; ++k) n += blocks_[k].ids.size();
  size_t whole = cut.block;
  if (cut.block < blocks_.size()) {
    Block& b = blocks_[cut.block];
    // The cut lies past the last element, so this block goes whole too; kept empty, it would break
    // `locate`.
    if (cut.at == b.ids.size()) {
      ++whole;
    } else if (cut.at > 0) {
      const auto at = static_cast<ptrdiff_t>(cut.at);
      b.ids.erase(b.ids.begin(), b.ids.begin() + at);
      b.pubsub.erase(b.pubsub.begin(), b.pubsub.begin() + at);
      b.content.erase(b.content.begin(), b.content.begin() + at);
    }
    n += cut.at;
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(whole));
  size_ -= n;
  startsValid_ = 0;
  // Runs after the erase, so that only surviving elements hold their numbers. `texts` does not
  // shrink and nothing is renumbered, because blocks refer to topics by index; a freed number
  // waits for `numberOf` to reuse it.
  auto refreshUnused = [this](TopicTable& table, std::vector<size_t> Block::*numbers) {
    std::vector<bool> used(table.texts.size());
    for (const Block& b : blocks_)
      for (size_t i : b.*numbers) used[i] = true;
    table.unused.clear();
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) table.unused.insert(i);
  };
  refreshUnused(pubsubTopics_, &Block::pubsub);
  refreshUnused(contentTopics_, &Block::content);
  return static_cast<int64_t>(n);
}

int64_t SeqStorage::length() {
  return static_cast<int64_t>(size_);
}

std::vector<SyncID> SeqStorage::elements() const {
  std::vector<SyncID> out;
  out.reserve(size_);
  for (const Block& b : blocks_) out.insert(out.end(), b.ids.begin(), b.ids.end());
  return out;
}

bool SeqStorage::contains(const SyncID& element) const {
  const Place p = locate(element);
  // `locate` gives the place where the element would stand, which can be past the end, so both
  // limits are tested before the comparison.
  return p.block < blocks_.size() && p.at < blocks_[p.block].ids.size() &&
         blocks_[p.block].ids[p.at] == element;
}

// Both bounds are inclusive, while the result's upper position is exclusive. With elements at
// times 10, 20 and 30, a range from 40 to 50 gives nullopt, but one from 12 to 18 gives {1, 1}: an
// empty range between elements is not nullopt, and callers meet both.
std::optional<SeqStorage::IdxBounds> SeqStorage::findIdxBounds(const SyncBounds& bounds) const {
  size_t lower = positionOf(locate(bounds.a));
  size_t upper = positionOf(locate(bounds.b, true));
  if (upper < 1 || lower >= size_) return std::nullopt;
  // Bounds given upside down hold nothing.
  return IdxBounds{lower, std::max(lower, upper)};
}

// Turns topic names into masks indexed by topic number, so that matching an element costs a lookup
// and no string comparison. The masks have the table's size at this moment and are valid only
// until the storage next changes.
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

bool SeqStorage::passes(const Filter& f, const Block& b, size_t i) const {
  // The flag is tested first because a mask that was never marked is empty and must not be
  // indexed.
  return (!f.anyPubsub || f.pubsub[b.pubsub[i]]) && (!f.anyContent || f.content[b.content[i]]);
}

// XOR depends neither on order nor on block borders, so two nodes with the same elements in a
// range agree however their blocks are split.
Fingerprint SeqStorage::fingerprintOf(const std::optional<IdxBounds>& idx, const Filter& f) const {
  Fingerprint fp = EmptyFingerprint;
  if (!idx) return fp;
  // Without topics to match, the common case, the loop stays a bare XOR.
  if (!f.anyPubsub && !f.anyContent) {
    forRange(idx->first, idx->second, [&](const Block& b, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) xorInto(fp, b.ids[i].hash);
    });
    return fp;
  }
  forRange(idx->first, idx->second, [&](const Block& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (passes(f, b, i)) xorInto(fp, b.ids[i].hash);
  });
  return fp;
}

// The list comes out ascending, as the merge in `processItemSetRange` needs.
std::vector<SyncID> SeqStorage::filteredElements(const IdxBounds& idx, const Filter& f) const {
  std::vector<SyncID> out;
  forRange(idx.first, idx.second, [&](const Block& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (passes(f, b, i)) out.push_back(b.ids[i]);
  });
  return out;
}

Fingerprint SeqStorage::computeFingerprint(const SyncBounds& bounds,
                                           const std::vector<std::string>& pubsubTopics,
                                           const std::vector<std::string>& contentTopics) {
  return fingerprintOf(findIdxBounds(bounds), filterOf(pubsubTopics, contentTopics));
}

namespace {

// The peer pushes what it holds in `bounds` and this node did not list: all of
// it for an empty reconciled item set, and for an item set it is to answer,
// what it finds missing there. It pushes what it holds when this list reaches
// it, which can be more than it listed itself, and the latter while its
// answer, which names them, is still on the way: so the range is wanted as a
// whole.
void listAndWant(RangesData& answer, const SyncBounds& bounds, std::vector<SyncID> elements,
                 bool reconciled, SyncWants* wants) {
  // Range and item set are pushed together: the reader pairs the n-th ItemSet range with the n-th
  // set, and fingerprints likewise.
  answer.ranges.push_back({bounds, RangeType::ItemSet});
  answer.itemSets.push_back({std::move(elements), reconciled});
  if (wants) wants->spans.push_back({bounds.a.time, bounds.b.time});
}

}  // namespace

// Answers a differing range by what is held there: nothing gives an empty reconciled set, up to
// the threshold a list for the peer to compare, and more than that a split into parts, each
// treated the same way but with a fingerprint where it is still too large. The threshold counts
// elements before the topic filter.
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
  // A negative threshold counts as 0; cast directly, it would become huge and list ranges of any
  // size.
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

// Compares the peer's list with the local one. An unreconciled list is answered with the local
// list marked reconciled, so that the peer can compare in turn; a reconciled one is answered with
// Skip, which ends the exchange for that range.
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
      listAndWant(answer, bounds, {}, true, wants);
    return;
  }
  std::vector<SyncID> local = filteredElements(*idx, f);
  // A merge of two ascending lists. Local 1, 3, 5 against their 2, 3, 6 sends 1 and 5 and lacks 2
  // and 6; the 6 is found by the loop after this one, which takes what remains past the last local
  // element.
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
    listAndWant(answer, bounds, std::move(local), true, wants);
}

// On an error the output lists and `wants` may already be partly filled from earlier ranges.
Result<RangesData, std::string> SeqStorage::processPayload(const RangesData& input,
                                                           std::vector<RavoMessageHash>& hashToSend,
                                                           std::vector<RavoMessageHash>& hashToRecv,
                                                           SyncWants* wants) {
  size_t fingerprintRanges = 0, itemSetRanges = 0;
  for (const auto& r : input.ranges) {
    fingerprintRanges += r.type == RangeType::Fingerprint;
    itemSetRanges += r.type == RangeType::ItemSet;
  }
  // Guarantees that the two cursors below stay within their lists; surplus entries are ignored.
  if (input.fingerprints.size() < fingerprintRanges || input.itemSets.size() < itemSetRanges)
    return err(std::string("malformed payload"));

  Filter f = filterOf(input.pubsubTopics, input.contentTopics);
  RangesData answer;
  size_t nextFingerprint = 0, nextItemSet = 0;
  // Ranges that share their time can all hold the same local elements, so a
  // peer's payload could otherwise make this answer many times its size. An
  // answer beyond one frame would be refused by the peer anyway.
  size_t listed = 0, listedSets = 0;
  // The caller's list may already hold hashes, and only those added here count against the limit.
  const size_t toSendBefore = hashToSend.size();
  auto tooLarge = [&] {
    // `listedSets` remembers how far the count has come, so repeated checks add each item set
    // once.
    for (; listedSets < answer.itemSets.size(); ++listedSets)
      listed += answer.itemSets[listedSets].elements.size();
    return answer.ranges.size() > MaxPayloadRanges || listed > MaxListedIds ||
           hashToSend.size() - toSendBefore > MaxListedIds;
  };
  for (const auto& range : input.ranges) {
    if (tooLarge()) return err(std::string("answer too large"));
    switch (range.type) {
      case RangeType::Skip:
        // A Skip has no fingerprint or item set, so neither cursor moves.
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

  // The check in the loop runs before each range, so what the last one added is tested here.
  if (tooLarge()) return err(std::string("answer too large"));

  // Adjacent Skips become one Skip over both.
  std::vector<SyncRange> merged;
  // Skips from 0 to 10 and from 10 to 20 become one from 0 to 20. The pairing with fingerprints
  // and item sets survives, since only ranges that have neither are joined.
  merged.reserve(answer.ranges.size());
  for (const auto& r : answer.ranges) {
    if (r.type == RangeType::Skip && !merged.empty() && merged.back().type == RangeType::Skip)
      merged.back().bounds.b = r.bounds.b;
    else
      merged.push_back(r);
  }
  answer.ranges = std::move(merged);
  // Even when an empty answer is returned, the hashes and wants gathered above stand.
  if (settled(answer)) return ok(RangesData{});
  return ok(std::move(answer));
}

}  // namespace ravo
