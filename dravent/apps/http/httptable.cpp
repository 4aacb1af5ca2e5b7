/*
 * Keeps header values in a vector of entries, one per lower-cased name, with a hash index from
 * each name to its entry's position. Writes go through `slot`, which finds or creates the entry;
 * lookups of one name go through `find`, which never creates one. Entries are not erased, so a
 * stored position stays valid as the table grows.
 */
#include "dravent/apps/http/httptable.h"

#include "httputils/httputils.h"

namespace ravo {

namespace {

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

HttpTable HttpTable::init() {
  HttpTable t;
  t.index_.reserve(32);
  return t;
}

HttpTable HttpTable::init(const Pairs& pairs) {
  HttpTable t = init();
  for (const auto& [name, value] : pairs) t.add(name, value);
  return t;
}

const std::vector<std::string>* HttpTable::find(std::string_view name) const {
  auto it = index_.find(toLowerAscii(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string>& HttpTable::slot(std::string_view name) {
  std::string key = toLowerAscii(name);
  // The position recorded for a new name is the size before the append, so index and vector must
  // grow together. The key is copied here because the entry takes the original by move.
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) entries_.emplace_back(std::move(key), std::vector<std::string>{});
  return entries_[it->second].second;
}

void HttpTable::add(std::string_view name, std::string value) {
  slot(name).push_back(std::move(value));
}

void HttpTable::set(std::string_view name, std::string value) {
  // The entry is reused, so a replaced name keeps its place in the visiting order.
  auto& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

bool HttpTable::hasKeyOrPut(std::string_view name, std::string value) {
  if (contains(name)) return true;
  add(name, std::move(value));
  return false;
}

bool HttpTable::contains(std::string_view name) const {
  return find(name) != nullptr;
}

size_t HttpTable::count(std::string_view name) const {
  const auto* values = find(name);
  return values ? values->size() : 0;
}

std::string HttpTable::getString(std::string_view name, std::string_view fallback) const {
  const auto* values = find(name);
  if (!values || values->empty()) return std::string(fallback);
  std::string out = values->front();
  for (size_t i = 1; i < values->size(); ++i) out += "," + (*values)[i];
  return out;
}

std::vector<std::string> HttpTable::getList(std::string_view name,
                                            const std::vector<std::string>& fallback) const {
  const auto* values = find(name);
  return values ? *values : fallback;
}

// Repeated values are joined first: "5" and "6" become "5,6", and the comma gives 0. A number
// above 18446744073709551615 gives 0 too, so a caller can't tell these from a real 0.
uint64_t HttpTable::getInt(std::string_view name) const {
  std::string text = getString(name);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return 0;
  }
  return v;
}

HttpTable::Pairs HttpTable::stringItems() const {
  Pairs out;
  for (const auto& [name, values] : entries_)
    for (const auto& v : values) out.emplace_back(name, v);
  return out;
}

std::string normalizeHeaderName(std::string_view name) {
  std::string s = toLowerAscii(name);
  if (s.empty()) return s;
  s[0] = upper(s[0]);
  for (size_t i = 1; i < s.size(); ++i) {
    // A second dash uses up the capitalising step: "a--b" becomes "A--b".
    if (s[i] == '-' && i + 1 < s.size()) {
      s[i + 1] = upper(s[i + 1]);
      ++i;  // the character after the dash is not examined itself
    }
  }
  return s;
}

std::string toString(const HttpTable& table) {
  std::string out;
  for (const auto& [name, value] : table.stringItems())
    out += normalizeHeaderName(name) + ": " + value + "\n";
  return out;
}

}  // namespace ravo
