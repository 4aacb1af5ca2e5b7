/*
 * Fills the topic registry during static initialisation and tests a statement's level against each
 * sink's runtime level. Registration and lookup share one mutex, while `topicsMatch` takes no lock
 * and reads only relaxed atomics.
 */
#include "foundation/quillspire/topics.h"

#include <unistd.h>

namespace ravo {

TopicSettings gTopicSettings[kTopicCount];

namespace topics_detail {
void unknownLogTopic() {}
void badTopicList() {}
}  // namespace topics_detail

uint8_t topicsMatch(LogLevel level, const TopicSettings* const*, size_t) noexcept {
  uint8_t mask = 0;
  // Sink i owns bit i, so a level that only sink 1 accepts gives 2; zero means no sink takes the
  // statement.
  for (size_t i = 0; i < kSinkCount; ++i)
    if (level >= runtimeConfig[i].logLevel.load(std::memory_order_relaxed))
      mask |= static_cast<uint8_t>(1u << i);
  return mask;
}

// Must stay defined above `registryStarted`, whose initialiser fills this map.
std::unordered_map<std::string, TopicSettings*> gTopicStates;
std::mutex registryLock;
int64_t mainThreadId = 0;

TopicSettings* registerTopic(std::string_view name, TopicSettings* record) {
  RAVO_ASSERT(gettid() == mainThreadId, "log topics are registered on the main thread only");
  std::lock_guard<std::mutex> lock(registryLock);
  gTopicStates.insert_or_assign(std::string(name), record);
  return record;
}

TopicSettings* registeredTopic(std::string_view name) {
  std::lock_guard<std::mutex> lock(registryLock);
  auto it = gTopicStates.find(std::string(name));
  return it == gTopicStates.end() ? nullptr : it->second;
}

namespace {
// Library start-up: the registry first, then every topic name in table order.
const bool registryStarted = [] {
  // Set before the loop, because `registerTopic` asserts against it.
  mainThreadId = gettid();
  for (size_t i = 0; i < kTopicCount; ++i) registerTopic(kTopicNames[i], &gTopicSettings[i]);
  return true;
}();
}  // namespace

}  // namespace ravo
