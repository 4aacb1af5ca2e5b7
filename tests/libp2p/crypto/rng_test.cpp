#include "libp2p/crypto/rng.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ravo {
namespace {

TEST(Rng, MissingOrFailingEntropySourceGivesNone) {
  EXPECT_TRUE(newRng(nullptr).isErr());
  EXPECT_TRUE(newRng([](const br_prng_class**) { return 0; }).isErr());
}

TEST(Rng, GeneratorsAreIndependent) {
  auto a = newRng(), b = newRng();
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(b.isOk());
  auto x = a.value()->generate<32>(), y = b.value()->generate<32>();
  EXPECT_NE(x, y);
  // Each draw advances the state.
  EXPECT_NE(x, a.value()->generate<32>());
}

TEST(Rng, FixedSizeDrawFillsTheWholeArray) {
  auto rng = newRng().value();
  // Over a few draws every byte position takes a non-zero value at least once.
  std::array<bool, 32> seen{};
  for (int i = 0; i < 8; ++i) {
    auto out = rng->generate<32>();
    for (size_t j = 0; j < out.size(); ++j) seen[j] = seen[j] || out[j] != 0;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
  rng->generate(std::span<uint8_t>());  // draws nothing, does not fail
}

TEST(Rng, SameSeedSameOutput) {
  auto seeder = [](const br_prng_class** ctx) {
    (*ctx)->update(ctx, "seed", 4);
    return 1;
  };
  auto a = newRng(seeder).value(), b = newRng(seeder).value();
  EXPECT_EQ(a->generate<10>(), b->generate<10>());
}

TEST(Rng, ThreadGeneratorIsOnePerThread) {
  HmacDrbgContext* mine = threadRng();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(threadRng(), mine);
  std::array<uint8_t, 32> theirs{};
  std::thread([&] { theirs = threadRng()->generate<32>(); }).join();
  EXPECT_NE(mine->generate<32>(), theirs);
}

// A child process that kept its parent's state would draw the parent's next
// numbers, the same node key for both.
TEST(Rng, ThreadGeneratorIsSeededAnewInAChildProcess) {
  HmacDrbgContext* rng = threadRng();
  ASSERT_NE(rng, nullptr);
  (void)rng->generate<32>();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto draw = threadRng()->generate<32>();
    ssize_t n = ::write(fds[1], draw.data(), draw.size());
    ::_exit(n == static_cast<ssize_t>(draw.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<uint8_t, 32> childDraw{};
  EXPECT_EQ(::read(fds[0], childDraw.data(), childDraw.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(threadRng(), rng);
  EXPECT_NE(rng->generate<32>(), childDraw);
}

}  // namespace
}  // namespace ravo
