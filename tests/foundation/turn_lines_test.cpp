/*
 * Checks the order in which waiting jobs are handed out across addresses, and the counts kept
 * while they wait. Jobs go in through push under an address and come out through next, withdraw or
 * takeAll. The first test compares the drained order as one string of job names; the second
 * follows the job and byte totals after each kind of removal.
 */
#include "foundation/turn_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/rc.h"

namespace ravo {
namespace {

struct Job : RcObject {
  explicit Job(std::string n) : name(std::move(n)) {}
  std::string name;
};

using Lines = TurnLines<Rc<Job>>;

// Returns the job so that a test can withdraw it later by pointer. The returned handle also keeps
// the object alive, so that pointer stays valid whatever the lines do with theirs.
Rc<Job> push(Lines& lines, const std::string& source, const std::string& name, int64_t bytes) {
  auto job = makeRc<Job>(name);
  lines.push(source, job, bytes);
  return job;
}

// The names taken, in order, until nothing may run.
std::string drain(Lines& lines) {
  // An empty handle from next ends the loop. Two-character names keep the joined string readable,
  // as in "a1b1c1a2".
  std::string order;
  while (Rc<Job> job = lines.next()) order += job->name;
  return order;
}

TEST(TurnLines, AnAddressPassedOverOrWithdrawnFromKeepsOrLosesItsPlace) {
  struct Case {
    const char* what;
    // Each step is applied to the lines "a": a1 a2, "b": b1, "c": c1 before
    // they are drained.
    void (*step)(Lines&, const Rc<Job>& a2, const Rc<Job>& b1);
    // What drain returns after the step, so a job the step itself took or withdrew is absent.
    const char* order;
  };
  const Case cases[] = {
      {"round robin", [](Lines&, const Rc<Job>&, const Rc<Job>&) {}, "a1b1c1a2"},
      {"an address passed over is first in turn once it may run",
       [](Lines& l, const Rc<Job>&, const Rc<Job>&) {
         // The filter refuses "a", so b1 is taken out of turn. Address "a" keeps its place at the
         // front, which gives a1, c1, a2.
         EXPECT_EQ(l.next([](const std::string& s) { return s != "a"; })->name, "b1");
       },
       "a1c1a2"},
      {"an address whose line empties goes to the back when it comes again",
       [](Lines& l, const Rc<Job>&, const Rc<Job>& b1) {
         // Withdrawing b1 empties the line of "b", which loses its place. The push of b2 then
         // queues "b" behind "c", so the order is a1, c1, b2, a2.
         EXPECT_TRUE(l.withdraw("b", b1.get()));
         push(l, "b", "b2", 1);
       },
       "a1c1b2a2"},
      {"withdrawing from the middle of a line keeps the address in turn",
       [](Lines& l, const Rc<Job>& a2, const Rc<Job>&) {
         // a3 is added first so that a2 has a neighbour on both sides when it is withdrawn.
         push(l, "a", "a3", 1);
         EXPECT_TRUE(l.withdraw("a", a2.get()));
       },
       "a1b1c1a3"},
      {"what does not wait in a line is not withdrawn",
       [](Lines& l, const Rc<Job>& a2, const Rc<Job>& b1) {
         // a2 does wait, but under "a", and "z" has no line at all. Both calls must return false
         // and leave the order as it was.
         EXPECT_FALSE(l.withdraw("b", a2.get()));
         EXPECT_FALSE(l.withdraw("z", b1.get()));
       },
       "a1b1c1a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    push(lines, "a", "a1", 1);
    Rc<Job> a2 = push(lines, "a", "a2", 1);
    Rc<Job> b1 = push(lines, "b", "b1", 1);
    push(lines, "c", "c1", 1);
    c.step(lines, a2, b1);
    EXPECT_EQ(drain(lines), c.order);
    // The totals must come back to zero whether jobs left by next or by withdraw.
    EXPECT_EQ(lines.waiting(), 0u);
    EXPECT_EQ(lines.waitingBytes(), 0);
  }
}

TEST(TurnLines, WhatWaitsIsCountedPerAddressAndInAllUntilTakenWithdrawnOrEmptied) {
  Lines lines;
  // The sizes 100, 20 and 3 add up digit by digit, so 123 shows at once which job a wrong total
  // lost.
  push(lines, "a", "a1", 100);
  Rc<Job> a2 = push(lines, "a", "a2", 20);
  push(lines, "b", "b1", 3);
  EXPECT_EQ(lines.waiting(), 3u);
  EXPECT_EQ(lines.waitingBytes(), 123);
  EXPECT_EQ(lines.waitingFrom("a"), 2u);
  EXPECT_EQ(lines.waitingBytesFrom("a"), 120);

  EXPECT_EQ(lines.next()->name, "a1");
  EXPECT_EQ(lines.waitingBytesFrom("a"), 20);
  EXPECT_TRUE(lines.withdraw("a", a2.get()));
  EXPECT_EQ(lines.waitingFrom("a"), 0u);
  EXPECT_EQ(lines.waitingBytesFrom("a"), 0);
  EXPECT_EQ(lines.waitingBytes(), 3);

  // With "a" empty, a job for "c" beside b1 makes takeAll collect from two addresses.
  push(lines, "c", "c1", 7);
  EXPECT_EQ(lines.takeAll().size(), 2u);
  EXPECT_EQ(lines.waiting(), 0u);
  EXPECT_EQ(lines.waitingBytes(), 0);
  EXPECT_EQ(lines.waitingFrom("b"), 0u);
  EXPECT_FALSE(lines.next());
}

}  // namespace
}  // namespace ravo
