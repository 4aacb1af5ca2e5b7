#include "websocket/utf8.h"

#include <array>

namespace ravo {
namespace {

// Each byte falls in one of 12 classes; the automaton moves by class, runs
// over every byte without an early exit, and accepts in state 0. State 1
// rejects and is never left.
constexpr std::array<uint8_t, 256> classes() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    uint8_t k = 8;
    if (b <= 0x7F) k = 0;
    else if (b <= 0x8F) k = 1;
    else if (b <= 0x9F) k = 9;
    else if (b <= 0xBF) k = 7;
    else if (b <= 0xC1) k = 8;
    else if (b <= 0xDF) k = 2;
    else if (b == 0xE0) k = 10;
    else if (b == 0xED) k = 4;
    else if (b <= 0xEF) k = 3;
    else if (b == 0xF0) k = 11;
    else if (b <= 0xF3) k = 6;
    else if (b == 0xF4) k = 5;
    c[static_cast<size_t>(b)] = k;
  }
  return c;
}

constexpr std::array<std::array<uint8_t, 12>, 9> transitions() {
  std::array<std::array<uint8_t, 12>, 9> t{};
  for (auto& row : t) row.fill(1);
  auto& s0 = t[0];
  s0[0] = 0, s0[1] = 1, s0[2] = 2, s0[3] = 3, s0[4] = 5, s0[5] = 8, s0[6] = 7, s0[10] = 4, s0[11] = 6;
  t[2][1] = t[2][7] = t[2][9] = 0;
  t[3][1] = t[3][7] = t[3][9] = 2;
  t[4][7] = 2;
  t[5][1] = t[5][9] = 2;
  t[6][7] = t[6][9] = 3;
  t[7][1] = t[7][7] = t[7][9] = 3;
  t[8][1] = 3;
  return t;
}

constexpr auto Classes = classes();
constexpr auto Transitions = transitions();

}  // namespace

bool validateUTF8(const uint8_t* data, size_t n) {
  uint8_t state = 0;
  for (size_t i = 0; i < n; ++i) state = Transitions[state][Classes[data[i]]];
  return state == 0;
}

}  // namespace ravo
