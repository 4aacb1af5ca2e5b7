#include "ravo/ravo_rln_relay/nonce_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <tuple>

namespace ravo {
namespace {

std::string got(Result<uint64_t, NonceManagerError> r) {
  return r.isOk() ? std::to_string(r.value()) : toString(r.error());
}

std::string refusal(uint64_t requested, uint64_t limit) {
  return "NonceLimitReached: Nonce limit reached. Please wait for the next epoch. requested "
         "nonce: " +
         std::to_string(requested) + " & nonceLimit: " + std::to_string(limit);
}

TEST(NonceManager, LimitPerEpoch) {
  NonceManager nm(3, 10, 21);
  const double t = 1000;
  EXPECT_EQ(got(nm.getNonce(100, t)), "0");
  EXPECT_EQ(got(nm.getNonce(100, t + 1)), "1");
  EXPECT_EQ(got(nm.getNonce(100, t + 2)), "2");
  EXPECT_EQ(got(nm.getNonce(100, t + 3)), refusal(3, 3));
  EXPECT_EQ(got(nm.getNonce(100, t + 4)), refusal(4, 3));
  EXPECT_EQ(got(nm.getNonce(101, t + 10)), "0") << "the next epoch";

  NonceManager none(0, 10, 21);
  EXPECT_EQ(got(none.getNonce(100, t)), refusal(0, 0));
  EXPECT_EQ(got(none.getNonce(101, t + 10)), refusal(0, 0));
}

// A window opened by a first request would hand out 0, 1 and 0 here, the
// last two in one epoch.
TEST(NonceManager, IdsFollowEpochsNotWindows) {
  NonceManager nm(5, 10, 21);
  EXPECT_EQ(got(nm.getNonce(0, 9)), "0");
  EXPECT_EQ(got(nm.getNonce(1, 12)), "0");
  EXPECT_EQ(got(nm.getNonce(1, 19.5)), "1");
}

TEST(NonceManager, AlternatingEpochsNeverRepeat) {
  NonceManager nm(100, 10, 21);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (int i = 0; i < 40; ++i) {
    const uint64_t epoch = 100 + (i % 2);
    auto id = nm.getNonce(epoch, 1005 + i * 0.1);
    ASSERT_TRUE(id.isOk());
    EXPECT_TRUE(seen.insert({epoch, id.value()}).second) << epoch << " " << id.value();
  }
}

TEST(NonceManager, DefaultSharesOfALimit) {
  // limit: ids an address may take, ids all clients may take.
  const std::tuple<uint64_t, uint64_t, uint64_t> rows[] = {
      {0, 1, 0}, {1, 1, 1}, {2, 1, 1}, {16, 2, 15}, {40, 5, 36}, {100, 12, 90}, {1000, 125, 900}};
  for (const auto& [limit, perAddress, clients] : rows) {
    const MessageIdShares s = messageIdShares(limit);
    EXPECT_EQ(s.perAddress, perAddress) << limit;
    EXPECT_EQ(s.clients, clients) << limit;
    // Four addresses take at most half, or a single id of a tiny limit.
    EXPECT_TRUE(4 * s.perAddress <= limit / 2 || s.perAddress == 1) << limit;
  }
}

// Clients of one address spend their share; another address and the node
// still get ids in the epoch, and a refusal for a share uses no id up.
TEST(NonceManager, AnAddressSpendsOnlyItsShare) {
  NonceManager nm(10, 10, 21);
  nm.setShares(MessageIdShares{2, 4});
  const std::string a = "/ip4/127.0.0.11", b = "/ip4/127.0.0.12", c = "/ip4/127.0.0.5";
  EXPECT_EQ(got(nm.getNonce(100, 1000, a)), "0");
  EXPECT_EQ(got(nm.getNonce(100, 1000, a)), "1");
  EXPECT_EQ(got(nm.getNonce(100, 1000, a)),
            "AddressShareReached: the share of the epoch's message ids of /ip4/127.0.0.11 is used: "
            "2 of 2");
  EXPECT_EQ(got(nm.getNonce(100, 1000, b)), "2") << "the refusal took no id";
  EXPECT_EQ(got(nm.getNonce(100, 1000, b)), "3");
  EXPECT_EQ(got(nm.getNonce(100, 1000, c)),
            "ClientShareReached: the clients' share of the epoch's message ids is used: 4 of 4");
  EXPECT_EQ(got(nm.getNonce(100, 1000)), "4") << "the node's own";
  EXPECT_EQ(nm.clientIds(100), 4u);
  EXPECT_EQ(nm.clientIds(100, a), 2u);
  // The next epoch starts every share again.
  EXPECT_EQ(got(nm.getNonce(101, 1010, a)), "0");
  EXPECT_EQ(nm.clientIds(101, a), 1u);
  // The node's own take what is left, up to the limit.
  for (int i = 5; i < 10; ++i) EXPECT_EQ(got(nm.getNonce(100, 1001)), std::to_string(i));
  EXPECT_EQ(got(nm.getNonce(100, 1001)), refusal(10, 10));
}

// Times move on at random; each request names the epoch of a timestamp up to
// the gap away, as the relay does. No (epoch, id) pair may come twice.
TEST(NonceManager, RandomTimesNeverRepeatAPair) {
  std::mt19937_64 rng(20261229);
  std::uniform_real_distribution<double> step(0, 3), offset(-20.9, 20.9);
  for (double epochSize : {1.0, 10.0, 20.0, 600.0}) {
    NonceManager nm(4, epochSize, 21);
    std::set<std::pair<uint64_t, uint64_t>> seen;
    double now = 1e6;
    for (int i = 0; i < 3000; ++i) {
      now += step(rng);
      const uint64_t epoch = static_cast<uint64_t>((now + offset(rng)) / epochSize);
      auto id = nm.getNonce(epoch, now);
      if (id.isErr()) continue;
      ASSERT_TRUE(seen.insert({epoch, id.value()}).second)
          << "epoch " << epoch << " id " << id.value() << " size " << epochSize;
    }
  }
}

class NonceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "nonce_record_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path() const { return dir_ + "keystore.json.message-ids-05"; }
  std::string dir_;
};

std::string unknown(uint64_t epoch, const std::string& path, uint64_t resumes) {
  return "MessageIdsUnknown: the message ids used in epoch " + std::to_string(epoch) +
         " are unknown, the record " + path + " could not be read. Please wait for epoch " +
         std::to_string(resumes);
}

// Epochs of 10 s: now 1000 is in epoch 100. A restart inside an epoch goes on
// after the last id its previous run handed out.
TEST_F(NonceRecordTest, IdsGoOnAfterARestart) {
  {
    NonceManager first(4, 10, 21, path(), 1000);  // no record yet: nothing used
    EXPECT_EQ(got(first.getNonce(100, 1000)), "0");
    EXPECT_EQ(got(first.getNonce(100, 1001)), "1");
    EXPECT_EQ(read(), "rln message ids v1\n100 2\n") << "on the disk when the id is out";
    EXPECT_EQ(got(first.getNonce(101, 1002)), "0") << "a message stamped in the next epoch";
  }
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
  NonceManager second(4, 10, 21, path(), 1003);
  EXPECT_EQ(got(second.getNonce(100, 1003)), "2");
  EXPECT_EQ(got(second.getNonce(101, 1004)), "1");
  EXPECT_EQ(got(second.getNonce(100, 1005)), "3");
  EXPECT_EQ(got(second.getNonce(100, 1006)), refusal(4, 4));
  // A refusal is not written: the record holds the ids that went out.
  EXPECT_EQ(read(), "rln message ids v1\n100 4\n101 2\n");
}

// A record that cannot be read leaves every epoch the previous run could
// have proved for unknown: up to now + the gap at the restart.
TEST_F(NonceRecordTest, AnUnreadableRecordWaitsForTheNextEpoch) {
  const std::string rows[] = {
      "garbage",
      "rln message ids v1\n100 2",        // cut
      "rln message ids v1\n100 2\n100 3\n",  // one epoch twice
      "rln message ids v1\n100 2 7\n",
      "rln message ids v1\n-1 2\n",
      "rln message ids v0\n100 2\n",
  };
  for (const std::string& row : rows) {
    write(row);
    NonceManager m(4, 10, 21, path(), 1005);  // 1005 + 21 lies in epoch 102
    EXPECT_EQ(got(m.getNonce(100, 1005)), unknown(100, path(), 103)) << row;
    EXPECT_EQ(got(m.getNonce(102, 1020)), unknown(102, path(), 103)) << row;
    EXPECT_EQ(got(m.getNonce(103, 1030)), "0") << row;
    EXPECT_EQ(read(), "rln message ids v1\nunknown-through 102\n103 1\n") << row;
  }
  // Restarted again before the unknown epochs have passed: they stay refused.
  NonceManager again(4, 10, 21, path(), 1031);
  EXPECT_EQ(got(again.getNonce(102, 1031)), unknown(102, path(), 103));
  EXPECT_EQ(got(again.getNonce(103, 1032)), "1");
  // Once they are past the gap, the bound goes.
  EXPECT_EQ(got(again.getNonce(106, 1061)), "0");
  EXPECT_EQ(read(), "rln message ids v1\n106 1\n");

  // A directory where the record should be: unreadable, and not writable.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  NonceManager blocked(4, 10, 21, path(), 1005);
  EXPECT_EQ(got(blocked.getNonce(100, 1005)), unknown(100, path(), 103));
  EXPECT_EQ(got(blocked.getNonce(103, 1030)).rfind("RecordNotWritten: could not record message id 0 of epoch 103: ", 0),
            0u);
}

TEST_F(NonceRecordTest, AnUnwritableRecordRefusesTheId) {
  const std::string missing = dir_ + "no such directory/keystore.json.message-ids-05";
  NonceManager m(4, 10, 21, missing, 1000);
  EXPECT_EQ(got(m.getNonce(100, 1000)), "RecordNotWritten: could not record message id 0 of epoch 100: cannot create " +
                                            missing + ".tmp: No such file or directory");
  // The id stays used up: it may have reached the disk all the same.
  std::filesystem::create_directories(dir_ + "no such directory");
  EXPECT_EQ(got(m.getNonce(100, 1001)), "1");
}

}  // namespace
}  // namespace ravo
