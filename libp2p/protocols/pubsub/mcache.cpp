#include "libp2p/protocols/pubsub/mcache.h"

#include <algorithm>

#include "foundation/errors.h"

namespace ravo {

MCache::MCache(int64_t windowSize, int64_t historyLength)
    : history_(static_cast<size_t>(std::max<int64_t>(historyLength, 0))),
      windowSize_(std::max<int64_t>(windowSize, 0)) {
  RAVO_ASSERT(historyLength >= 1, "a message cache needs at least one history slot");
}

void MCache::put(const MessageId& msgId, const Message& msg) {
  if (!msgs_.try_emplace(msgId, msg).second) return;
  history_[pos_].push_back(CacheEntry{msgId, msg.topic});
}

std::optional<Message> MCache::get(const MessageId& msgId) const {
  auto it = msgs_.find(msgId);
  if (it == msgs_.end()) return std::nullopt;
  return it->second;
}

std::vector<MessageId> MCache::window(const std::string& topic) const {
  std::vector<MessageId> out;
  const size_t slots = history_.size();
  const size_t n = std::min(static_cast<size_t>(windowSize_), slots);
  for (size_t i = 0; i < n; ++i)
    for (const auto& entry : history_[(slots + pos_ - i) % slots])
      if (entry.topic == topic) out.push_back(entry.msgId);
  return out;
}

void MCache::shift() {
  pos_ = (pos_ + 1) % history_.size();
  for (const auto& entry : history_[pos_]) msgs_.erase(entry.msgId);
  history_[pos_].clear();
}

}  // namespace ravo
