#include "libp2p/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

ByteView text(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Bytes bytesOf(const Sha256::Digest& d) {
  return Bytes(d.begin(), d.end());
}

// FIPS 180-2 examples, including the two-block message.
TEST(Sha256, PublishedDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(bytesOf(Sha256::digest(text(c.input))), hex(c.digest));
    Sha256 s;
    for (char ch : c.input) s.update(text(std::string_view(&ch, 1)));
    EXPECT_EQ(bytesOf(s.finish()), hex(c.digest));
  }
}

// A salted prefix absorbed once, then finished by copies with their own
// suffixes, gives the digests of the whole inputs; the original is untouched.
TEST(Sha256, CopiedStateFinishesIndependently) {
  Sha256 salted;
  salted.update(text("abcdbcdecdefdefgefghfghighijhijk"));
  Sha256 a = salted;
  Sha256 b(salted);
  a.update(text("ijkljklmklmnlmnomnopnopq"));
  b.update(text("x"));
  EXPECT_EQ(bytesOf(a.finish()),
            hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  EXPECT_EQ(bytesOf(b.finish()),
            bytesOf(Sha256::digest(text("abcdbcdecdefdefgefghfghighijhijkx"))));
  EXPECT_EQ(bytesOf(salted.finish()),
            bytesOf(Sha256::digest(text("abcdbcdecdefdefgefghfghighijhijk"))));
  // finish starts afresh.
  EXPECT_EQ(bytesOf(salted.finish()), bytesOf(Sha256::digest({})));
}

// A scratch state finished without starting afresh serves again once another
// state is assigned to it.
TEST(Sha256, SpentScratchTakesAssignedStates) {
  Sha256 salted;
  salted.update(text("abcdbcdecdefdefgefghfghighijhijk"));
  Sha256 scratch;
  for (const char* suffix : {"ijkljklmklmnlmnomnopnopq", "x", ""}) {
    SCOPED_TRACE(suffix);
    scratch = salted;
    scratch.update(text(suffix));
    EXPECT_EQ(
        bytesOf(scratch.finishSpent()),
        bytesOf(Sha256::digest(text(std::string("abcdbcdecdefdefgefghfghighijhijk") + suffix))));
  }
}

}  // namespace
}  // namespace ravo
