/*
 * Turns the store synchronisation values into text and JSON for logs, folds hashes into
 * fingerprints and tells when a comparison is over. The text path runs from logText through
 * toString, which builds one string with the list helpers, while the JSON path writes straight to
 * the log writer. Both walk the lists in the order in which RangesData declares them. Nothing here
 * keeps state between calls.
 */
#include "ravo/ravo_store_sync/common.h"

#include <algorithm>
#include <cstring>

namespace ravo {

int cmp(const SyncID& a, const SyncID& b) {
  // The three-way result is compared with 0 only, since the language gives it a sign and not a
  // number that could be returned as an int.
  auto c = a <=> b;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string toString(const SyncID& id) {
  return "(" + std::to_string(id.time) + ", " + shortLog(id.hash) + ")";
}

void xorInto(Fingerprint& fp, const RavoMessageHash& hash) {
  // Four steps of 8 bytes cover the 32. The words are copied with memcpy because neither array is
  // promised to be aligned for a uint64_t, and the machine's byte order does not matter to an XOR.
  // Folding the same hash in twice takes it out again: 0x05 ^ 0x03 = 0x06, and 0x06 ^ 0x03 = 0x05.
  for (size_t i = 0; i < fp.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, fp.data() + i, 8);
    std::memcpy(&y, hash.data.data() + i, 8);
    x ^= y;
    std::memcpy(fp.data() + i, &x, 8);
  }
}

namespace {

template <class T, class Each>
void appendList(std::string& out, const std::vector<T>& items, Each each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // `each` must append the item to the same string itself; its return value is not used.
    each(items[i]);
  }
  out += ']';
}

void appendBytes(std::string& out, const std::array<uint8_t, 32>& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace

std::string toString(const RangesData& p) {
  std::string out = "(pubsubTopics: ";
  auto text = [&](const std::string& t) { out += t; };
  appendList(out, p.pubsubTopics, text);
  out += ", contentTopics: ";
  appendList(out, p.contentTopics, text);
  out += ", ranges: ";
  appendList(out, p.ranges, [&](const SyncRange& r) {
    out += "(" + toString(r.bounds.a) + " .. " + toString(r.bounds.b) + ", ";
    out += enumName(r.type);
    out += ")";
  });
  out += ", fingerprints: ";
  appendList(out, p.fingerprints, [&](const Fingerprint& f) { appendBytes(out, f); });
  out += ", itemSets: ";
  appendList(out, p.itemSets, [&](const ItemSet& s) {
    out += "(elements: ";
    appendList(out, s.elements, [&](const SyncID& id) { out += toString(id); });
    out += s.reconciled ? ", reconciled: true)" : ", reconciled: false)";
  });
  out += ")";
  return out;
}

void logText(OutputStream& out, const RangesData& payload, LogTextMode mode) {
  writeTextValue(out, toString(payload), mode);
}

namespace {

void writeBytes(LogJsonWriter& w, const std::array<uint8_t, 32>& bytes) {
  w.beginArray();
  // The cast makes each byte go out as a number, where a uint8_t could be taken for a character.
  for (uint8_t b : bytes) w.writeValue(static_cast<unsigned>(b));
  w.endArray();
}

void writeBound(LogJsonWriter& w, const SyncID& id) {
  w.beginObject();
  w.writeMember("time", id.time);
  w.writeName("hash");
  writeBytes(w, id.hash.data);
  w.endObject();
}

}  // namespace

void logJson(LogJsonWriter& w, const RangesData& payload) {
  w.beginObject();
  w.writeMember("pubsubTopics", payload.pubsubTopics);
  w.writeMember("contentTopics", payload.contentTopics);
  w.writeName("ranges");
  w.beginArray();
  for (const auto& r : payload.ranges) {
    w.beginObject();
    w.writeName("Field0");
    w.beginObject();
    w.writeName("a");
    writeBound(w, r.bounds.a);
    w.writeName("b");
    writeBound(w, r.bounds.b);
    w.endObject();
    w.writeMember("Field1", r.type);
    w.endObject();
  }
  w.endArray();
  w.writeName("fingerprints");
  w.beginArray();
  for (const auto& f : payload.fingerprints) writeBytes(w, f);
  w.endArray();
  w.writeName("itemSets");
  w.beginArray();
  for (const auto& set : payload.itemSets) {
    w.beginObject();
    w.writeName("elements");
    w.beginArray();
    for (const auto& id : set.elements) writeBound(w, id);
    w.endArray();
    w.writeMember("reconciled", set.reconciled);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

bool settled(const RangesData& payload) {
  return std::all_of(payload.ranges.begin(), payload.ranges.end(),
                     [](const SyncRange& r) { return r.type == RangeType::Skip; });
}

}  // namespace ravo
