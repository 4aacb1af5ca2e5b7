// `HttpTable`: the case-insensitive multimap from header names to header values
// that every HTTP message carries (request and response headers, query
// parameters). Names are matched without regard to ASCII letter case and
// stored in lower case; the canonical capitalised form is made only when
// headers are written out (`normalizeHeaderName`).
//
// The values of one name keep the order they were added in. Names are visited
// in the order they first appeared, so a message is written out the same way
// every time; callers still must not give that order any meaning.
//
// A plain value type: copying it copies every entry. It belongs to whoever
// holds it; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ravo {

class HttpTable {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  static HttpTable init();
  // `add` of each pair in order, so repeated names collect all their values.
  static HttpTable init(const Pairs& pairs);

  void add(std::string_view name, std::string value);
  // Replaces every value of the name by this one.
  void set(std::string_view name, std::string value);
  // True when the name is present (nothing changes); otherwise stores the value.
  bool hasKeyOrPut(std::string_view name, std::string value);
  bool contains(std::string_view name) const;
  size_t count(std::string_view name) const;
  // The values joined with ","; `fallback` when the name is absent.
  std::string getString(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> getList(std::string_view name,
                                   const std::vector<std::string>& fallback = {}) const;
  // `getString` read as an unsigned decimal number; 0 when it is anything else.
  uint64_t getInt(std::string_view name) const;
  // Every (lower-case name, value) pair, one per value.
  Pairs stringItems() const;
  bool empty() const { return entries_.empty(); }

 private:
  const std::vector<std::string>* find(std::string_view name) const;
  std::vector<std::string>& slot(std::string_view name);

  // Names in first-seen order, each with its values; `index_` maps a lower-case
  // name to its entry.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// "content-type" in any letter case becomes "Content-Type".
std::string normalizeHeaderName(std::string_view name);
// One "Name: value\n" line per value; empty for an empty table.
std::string toString(const HttpTable& table);

}  // namespace ravo
