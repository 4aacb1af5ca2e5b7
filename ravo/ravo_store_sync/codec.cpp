/*
 * Writes and reads the range payload of store synchronisation, and the protobuf record that
 * carries one message with its topic. The payload is delta-encoded: both directions keep a running
 * time, and every upper bound is stored as the distance from the one before, so ranges can only be
 * read in order from the front. Reader holds the single position that the decoding helpers advance
 * in turn. A helper that fails ends the decode, and the partly filled result is dropped.
 */
#include "ravo/ravo_store_sync/codec.h"

#include <algorithm>
#include <optional>

#include "libp2p/varint.h"

namespace ravo {

namespace {

void putVarint(Bytes& out, uint64_t v) {
  auto b = Leb128<uint64_t>::toBytes(v);
  out.insert(out.end(), b.data.begin(), b.data.begin() + b.len);
}

void putTime(Bytes& out, node::Timestamp t) {
  // A negative time would become a 10-byte varint, which the reader's 9-byte window cannot take,
  // so callers must pass values of 0 or more.
  putVarint(out, static_cast<uint64_t>(t));
}

void putTopics(Bytes& out, const std::vector<std::string>& topics) {
  putVarint(out, topics.size());
  for (const auto& t : topics) {
    putVarint(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
}

void putHash(Bytes& out, const RavoMessageHash& h) {
  out.insert(out.end(), h.data.begin(), h.data.end());
}

void putItemSet(Bytes& out, const ItemSet& set) {
  // Per element at most 9 bytes of time difference (63 bits at 7 per byte) and 32 of hash, plus
  // one byte for the closing flag.
  out.reserve(out.size() + 41 * set.elements.size() + 1);
  // The first difference is taken from 0 and not from the range's lower bound: times 100 and 105
  // go out as 100 and 5. getItemSet starts from 0 to match.
  node::Timestamp previous = 0;
  for (const auto& e : set.elements) {
    putTime(out, e.time - previous);
    putHash(out, e.hash);
    previous = e.time;
  }
  out.push_back(set.reconciled ? 1 : 0);
}

// The reading position over the whole payload.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  size_t left() const { return bytes_.size() - pos_; }
  size_t pos() const { return pos_; }

  // A varint that ends inside the next min(9, left) bytes; nullopt otherwise,
  // consuming nothing.
  std::optional<uint64_t> windowVarint() {
    // Nine bytes of 7 bits each give at most 63 bits, so the value always fits a non-negative
    // signed time. The bytes 0xac 0x02 read as 0x2c + (2 << 7) = 300.
    size_t window = std::min<size_t>(9, left());
    uint64_t value = 0;
    for (size_t i = 0; i < window; ++i) {
      uint8_t b = bytes_[pos_ + i];
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        pos_ += i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  uint64_t varintOrZero() { return windowVarint().value_or(0); }

  // At least 9 bytes must be left where the varint begins.
  Result<uint64_t, std::string> fullWindowVarint(const char* error) {
    if (left() < 9) return err(std::string(error));
    return ok(varintOrZero());
  }

  // Does no check of its own: callers compare n with left() first, since a subspan past the end is
  // undefined.
  ByteView take(size_t n) {
    ByteView v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  std::optional<uint8_t> peek() const {
    if (left() == 0) return std::nullopt;
    return bytes_[pos_];
  }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

Result<std::vector<std::string>, std::string> getTopics(Reader& r) {
  auto count = r.fullWindowVarint("Cannot decode topic count");
  if (count.isErr()) return err(count.error());
  std::vector<std::string> topics;
  for (uint64_t i = 0; i < count.value(); ++i) {
    // Tested before a topic is read, so a list of exactly MaxPayloadTopics passes and a larger
    // announced count fails only on reaching the next one.
    if (i == MaxPayloadTopics) return err(std::string("Too many topics"));
    std::optional<uint64_t> len;
    if (r.left() >= 9) len = r.windowVarint();
    if (!len) return err("Cannot decode length. Topic index: " + std::to_string(i));
    if (*len > r.left()) return err("Cannot decode bytes. Topic index: " + std::to_string(i));
    ByteView text = r.take(*len);
    topics.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
  }
  return ok(std::move(topics));
}

Result<node::Timestamp, std::string> addTime(node::Timestamp running, uint64_t diff) {
  // The window reads values below 2^63, so `diff` fits the signed type.
  node::Timestamp sum;
  // Signed overflow is undefined in C++, so the sum is checked as it is made; a running time 5
  // below the maximum with a difference of 10 is refused.
  if (__builtin_add_overflow(running, static_cast<node::Timestamp>(diff), &sum))
    return err(std::string("Time overflow"));
  return ok(sum);
}

void updateHash(Reader& r, RavoMessageHash& hash) {
  auto n = r.peek();
  // A length above 32 is left unread, so getRangeType meets the same byte next and refuses it.
  if (!n || *n > 32) return;
  r.take(1);
  if (r.left() < *n) return;
  ByteView prefix = r.take(*n);
  std::copy(prefix.begin(), prefix.end(), hash.data.begin());
}

Result<RangeType, std::string> getRangeType(Reader& r) {
  auto b = r.peek();
  if (!b || *b > 2) return err(std::string("Cannot decode range type"));
  r.take(1);
  return ok(static_cast<RangeType>(*b));
}

Result<ItemSet, std::string> getItemSet(Reader& r, uint64_t count, const SyncBounds& bounds) {
  ItemSet set;
  node::Timestamp running = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The 32-byte hash behind each time supplies the 9 bytes this read asks for, even when the
    // difference itself takes one.
    auto diff = r.fullWindowVarint("Cannot decode timestamp");
    if (diff.isErr()) return err(diff.error());
    auto time = addTime(running, diff.value());
    if (time.isErr()) return err(time.error());
    running = time.value();
    if (r.left() < 32) return err(std::string("Cannot decode hash"));
    SyncID id{running, RavoMessageHash::fromBytes(r.take(32))};
    // Bound hashes arrive truncated, so only times are held against the range.
    bool outside = id.time < bounds.a.time || id.time > bounds.b.time;
    // The comparison is strict, so a repeated identifier is refused as well as one out of order.
    if (outside || (!set.elements.empty() && !(set.elements.back() < id)))
      return err(std::string("Cannot decode item set"));
    set.elements.push_back(id);
  }
  auto flag = r.peek();
  if (!flag || *flag > 1) return err(std::string("Cannot decode reconciled"));
  r.take(1);
  set.reconciled = *flag == 1;
  return ok(std::move(set));
}

}  // namespace

Bytes deltaEncode(const RangesData& payload) {
  Bytes out;
  if (payload.ranges.empty()) {
    out.push_back(0);
    return out;
  }
  out.reserve(1000);
  putTopics(out, payload.pubsubTopics);
  putTopics(out, payload.contentTopics);
  const SyncID& first = payload.ranges.front().bounds.a;
  putTime(out, first.time);
  // The reference hash stays that of the first lower bound for the whole payload, while previous
  // moves on with each range.
  const auto& reference = first.hash.data;
  node::Timestamp previous = first.time;
  // Fingerprints and item sets lie in lists of their own; these indexes pair each with the next
  // range of its type, so the lists must follow range order.
  size_t fingerprint = 0, itemSet = 0;
  for (const auto& range : payload.ranges) {
    const SyncID& upper = range.bounds.b;
    node::Timestamp diff = upper.time - previous;
    putTime(out, diff);
    if (diff == 0) {
      auto differs = std::mismatch(reference.begin(), reference.end(), upper.hash.data.begin());
      // The prefix ends with the first byte that differs: 3 shared bytes give n = 4. Equal hashes
      // would give 33, hence the cap at 32.
      size_t n = std::min<size_t>(32, static_cast<size_t>(differs.first - reference.begin()) + 1);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), upper.hash.data.begin(), upper.hash.data.begin() + n);
    }
    out.push_back(static_cast<uint8_t>(range.type));
    if (range.type == RangeType::Fingerprint) {
      const auto& fp = payload.fingerprints[fingerprint++];
      out.insert(out.end(), fp.begin(), fp.end());
    } else if (range.type == RangeType::ItemSet) {
      const auto& set = payload.itemSets[itemSet++];
      putVarint(out, set.elements.size());
      putItemSet(out, set);
    }
    previous = upper.time;
  }
  return out;
}

Result<RangesData, std::string> deltaDecode(ByteView bytes) {
  RangesData payload;
  // Covers the single 0x00 that deltaEncode writes for a payload without ranges, and empty input.
  if (bytes.size() <= 1) return ok(std::move(payload));
  Reader r(bytes);
  auto pubsub = getTopics(r);
  if (pubsub.isErr()) return err(pubsub.error());
  payload.pubsubTopics = std::move(pubsub.value());
  auto content = getTopics(r);
  if (content.isErr()) return err(content.error());
  payload.contentTopics = std::move(content.value());
  auto start = r.fullWindowVarint("Cannot decode timestamp");
  if (start.isErr()) return err(start.error());
  // Read as the window reads: below 2^63, so never negative.
  node::Timestamp running = static_cast<node::Timestamp>(start.value());
  // Two bytes, a difference and a type, are the least a range can take.
  while (r.left() >= 2) {
    if (payload.ranges.size() == MaxPayloadRanges) return err(std::string("Too many ranges"));
    SyncBounds bounds{SyncID{running, {}}, SyncID{}};
    // A varint that does not end in its window reads as 0 and stays unread. Its first byte is then
    // at least 0x80, which neither updateHash nor getRangeType accepts, so the payload fails
    // there.
    uint64_t diff = r.varintOrZero();
    if (diff == 0) updateHash(r, bounds.b.hash);
    auto upper = addTime(running, diff);
    if (upper.isErr()) return err(upper.error());
    bounds.b.time = upper.value();
    auto type = getRangeType(r);
    if (type.isErr()) return err(type.error());
    payload.ranges.push_back(SyncRange{bounds, type.value()});
    if (type.value() == RangeType::Fingerprint) {
      if (r.left() < 32) return err(std::string("Cannot decode fingerprint"));
      ByteView fp = r.take(32);
      payload.fingerprints.emplace_back();
      std::copy(fp.begin(), fp.end(), payload.fingerprints.back().begin());
    } else if (type.value() == RangeType::ItemSet) {
      // Read without the 9-byte minimum because an empty set at the end of the payload has just
      // two bytes left, its count and its flag.
      uint64_t count = r.varintOrZero();
      auto set = getItemSet(r, count, bounds);
      if (set.isErr()) return err(set.error());
      payload.itemSets.push_back(std::move(set.value()));
    }
    // The next range starts where this one ended, which is why lower bounds are not sent.
    running = bounds.b.time;
  }
  return ok(std::move(payload));
}

ProtoBuffer encode(const RavoMessageAndTopic& record) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::string_view(record.pubsub));
  write3(pb, 2, encode(record.message));
  finish3(pb);
  return pb;
}

ProtobufResult<RavoMessageAndTopic> decodeRavoMessageAndTopic(ByteView bytes) {
  using enum ProtoFieldKind;
  std::optional<ByteView> pubsub, message;
  // Only views are stored during the scan, and a later occurrence replaces an earlier one; the
  // message is decoded once, after both fields are known to be present.
  auto scanned = forEachField(bytes, [&](uint64_t key, uint64_t, ByteView value) {
    if (key == fieldKey(1, Length))
      pubsub = value;
    else if (key == fieldKey(2, Length))
      message = value;
  });
  if (scanned.isErr()) return err(toProtobufError(scanned.error()));
  if (!pubsub) return err(missingRequiredField("pubsub"));
  if (!message) return err(missingRequiredField("msg"));
  RavoMessageAndTopic record;
  record.pubsub.assign(reinterpret_cast<const char*>(pubsub->data()), pubsub->size());
  if (auto r = RavoMessage::decodeInto(*message, record.message); r.isErr()) return err(r.error());
  return ok(std::move(record));
}

}  // namespace ravo
