/*
 * Calls the operations of a plain ArchiveDriver in turn, gathers each returned future's error
 * text, and checks at the end that every text and the captured log are empty.
 */
#include "ravo/ravo_archive/driver.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/archive_support.h"

namespace ravo::testing {
namespace {

TEST(ArchiveDriver, OperationsNotProvidedFailAtOnceWithAnEmptyText) {
  auto d = makeRc<ArchiveDriver>();
  LogCapture capture;
  std::vector<std::string> errors;
  // Nothing is awaited here, so each future must already be finished when its call returns.
  auto note = [&](auto f) {
    EXPECT_TRUE(f.finished());
    errors.push_back(errorOf(f));
  };
  note(d->put(hashOf(1), "t", message(1)));
  note(d->getAllMessages());
  note(d->getMessages(true, {}, {}, {}, {}, {}, {}, 1, true, ""));
  note(d->getMessagesCount());
  note(d->getPagesCount());
  note(d->getPagesSize());
  note(d->getDatabaseSize());
  note(d->performVacuum());
  note(d->getOldestMessageTimestamp());
  note(d->getNewestMessageTimestamp());
  note(d->deleteMessagesOlderThanTimestamp(1));
  note(d->deleteOldestMessagesNotWithinLimit(1));
  note(d->decreaseDatabaseSize(1, false));
  note(d->close());
  note(d->existsTable("Message"));
  // One entry per note call above: the comparison covers length too, so another call needs 16
  // here.
  EXPECT_EQ(errors, std::vector<std::string>(15, ""));
  EXPECT_TRUE(capture.json().empty());
}

}  // namespace
}  // namespace ravo::testing
