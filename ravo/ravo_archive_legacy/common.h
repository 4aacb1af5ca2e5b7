// The legacy archive's query vocabulary, kept in its own namespace beside the
// archive's: the same query fields with the older cursor (digest, both times,
// topic and hash), the same answer and the same errors, and the message
// digest the older layout orders by.
//
// Plain values and a pure function; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "ravo/ravo_archive/common.h"

namespace ravo::legacy_archive {

// SHA-256 of the message's content topic followed directly by its payload.
using MessageDigest = std::array<uint8_t, 32>;
MessageDigest computeDigest(const RavoMessage& msg);
// The same of a stored row's bytes.
MessageDigest computeDigest(ByteView contentTopic, ByteView payload);
// The first 32 bytes; a shorter sequence is zero-filled (a digest the store
// holds shorter than `put` writes it still makes a cursor).
MessageDigest fromBytes(ByteView bytes);

struct ArchiveCursor {
  MessageDigest digest{};
  node::Timestamp storeTime = 0;
  node::Timestamp senderTime = 0;
  PubsubTopic pubsubTopic;
  RavoMessageHash hash;
};

struct ArchiveQuery {
  // Not read by the legacy archive.
  bool includeData = false;
  Opt<PubsubTopic> pubsubTopic;
  std::vector<ContentTopic> contentTopics;
  Opt<ArchiveCursor> cursor;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  std::vector<RavoMessageHash> hashes;
  uint64_t pageSize = 0;
  PagingDirection direction = PagingDirection::BACKWARD;
  std::string requestId;
};

struct ArchiveResponse {
  std::vector<RavoMessageHash> hashes;
  std::vector<RavoMessage> messages;
  std::vector<PubsubTopic> topics;
  Opt<ArchiveCursor> cursor;
};

using ArchiveError = ravo::ArchiveError;
using ArchiveErrorKind = ravo::ArchiveErrorKind;

}  // namespace ravo::legacy_archive
