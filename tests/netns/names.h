// The part of a network namespace's name that no other process of this boot
// has. A test that its timeout kills leaves its namespaces behind, and the
// process id alone comes round again: a later test given the same id was
// refused the name ("ip netns add" fails on a name that exists).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace ravo::testing {

// The process id, then a random word drawn once per process.
inline std::string netnsTag() {
  static const std::string word = [] {
    std::random_device random;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return std::string(text);
  }();
  return std::to_string(getpid()) + "-" + word;
}

}  // namespace ravo::testing
