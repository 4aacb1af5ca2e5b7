// `TurnLines<T>`: work that waits in one line per source address and is taken
// in turns, round robin over the addresses with work waiting, with what waits
// counted per address and in all, in entries and in bytes.
//
// A service that runs work peers ask for a few at a time keeps what waits
// here: one host's flood then delays another address's work by at most one
// entry of each address waiting before it, however long the flood's line. An
// address is in the turns while its line holds work, and goes to the back of
// them each time an entry of it is taken; its line is dropped when it empties,
// so the table holds only the addresses with work waiting. What runs, the
// bounds and what a refusal costs are the service's own.
//
// `T` is a handle to an entry (an `Rc`), empty when default-made. A value
// owned by its service; used from the service's loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ravo {

template <class T>
class TurnLines {
 public:
  // Puts `entry`, which holds `bytes`, at the back of the line of `source`.
  void push(const std::string& source, T entry, int64_t bytes) {
    Line& line = lines_[source];
    if (line.entries.empty()) turns_.push_back(source);
    line.entries.push_back(Waiting{std::move(entry), bytes});
    line.bytes += bytes;
    ++waiting_;
    waitingBytes_ += bytes;
  }

  // Takes the oldest entry of the first address in turn that `may(source)`
  // lets run one; an address passed over keeps its place. Empty when none
  // may.
  template <class May>
  T next(May&& may) {
    for (size_t i = 0; i < turns_.size(); ++i) {
      if (!may(turns_[i])) continue;
      std::string source = std::move(turns_[i]);
      turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i));
      auto it = lines_.find(source);
      Waiting w = std::move(it->second.entries.front());
      it->second.entries.pop_front();
      count(it->second, w.bytes);
      if (it->second.entries.empty())
        lines_.erase(it);
      else
        turns_.push_back(std::move(source));
      return std::move(w.entry);
    }
    return T{};
  }
  T next() {
    return next([](const std::string&) { return true; });
  }

  // Takes `entry` out of the line of `source`: false when it does not wait
  // there (it runs, or is gone).
  template <class E>
  bool withdraw(const std::string& source, const E* entry) {
    auto it = lines_.find(source);
    if (it == lines_.end()) return false;
    auto& entries = it->second.entries;
    for (auto at = entries.begin(); at != entries.end(); ++at) {
      if (at->entry.get() != entry) continue;
      count(it->second, at->bytes);
      entries.erase(at);
      if (entries.empty()) {
        lines_.erase(it);
        std::erase(turns_, source);
      }
      return true;
    }
    return false;
  }

  // Empties every line, and gives what waited.
  std::vector<T> takeAll() {
    std::vector<T> all;
    all.reserve(waiting_);
    for (auto& [source, line] : lines_)
      for (auto& w : line.entries) all.push_back(std::move(w.entry));
    lines_.clear();
    turns_.clear();
    waiting_ = 0;
    waitingBytes_ = 0;
    return all;
  }

  // What waits, in all and of one address.
  size_t waiting() const { return waiting_; }
  int64_t waitingBytes() const { return waitingBytes_; }
  size_t waitingFrom(const std::string& source) const {
    auto it = lines_.find(source);
    return it == lines_.end() ? 0 : it->second.entries.size();
  }
  int64_t waitingBytesFrom(const std::string& source) const {
    auto it = lines_.find(source);
    return it == lines_.end() ? 0 : it->second.bytes;
  }

 private:
  struct Waiting {
    T entry;
    int64_t bytes = 0;
  };
  struct Line {
    std::deque<Waiting> entries;
    int64_t bytes = 0;
  };

  // Counts out one entry of `bytes` leaving `line`.
  void count(Line& line, int64_t bytes) {
    line.bytes -= bytes;
    --waiting_;
    waitingBytes_ -= bytes;
  }

  std::unordered_map<std::string, Line> lines_;
  // The addresses with work waiting, in the order of their turns.
  std::deque<std::string> turns_;
  size_t waiting_ = 0;
  int64_t waitingBytes_ = 0;
};

}  // namespace ravo
