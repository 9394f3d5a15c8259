// The link queue's congestion model, called directly: no module, no threads.
#include "congestion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bt_sim {
namespace {

// Runs `steps` ('+' pushes the next number, '-' pops) on a queue of `limit`
// and writes what changed: "C" congested, "c" cleared, "." nothing; pops
// also append the number that left, so that the order shows.
std::string Drive(size_t limit, const std::string& steps,
                  std::vector<int>* sent) {
  LinkQueue<int> queue(limit);
  std::string changes;
  int next = 0;
  for (char step : steps) {
    CongestionChange change;
    if (step == '+') {
      change = queue.Push(next++);
    } else {
      sent->push_back(queue.Pop(&change));
    }
    changes += change == CongestionChange::kCongested ? 'C'
               : change == CongestionChange::kCleared ? 'c'
                                                      : '.';
  }
  return changes;
}

TEST(LinkQueueTest, CongestsWhenFullAndClearsOnlyOnceDrained) {
  struct Case {
    const char* name;
    size_t limit;
    const char* steps;
    const char* changes;
  } cases[] = {
      {"below the limit nothing changes", 3, "++--+-", "......"},
      {"full congests, a pop leaves it congested until empty", 3, "+++-+--+-",
       "..C......"},
      {"drained empty clears", 3, "+++---", "..C..c"},
      {"past the limit stays congested, clears once", 2, "++++----",
       ".C.....c"},
      {"each refill congests again", 2, "++--++--", ".C.c.C.c"},
      {"a limit of one congests at every PDU", 1, "+-+-", "CcCc"},
  };
  for (const Case& c : cases) {
    std::vector<int> sent;
    EXPECT_EQ(c.changes, Drive(c.limit, c.steps, &sent)) << c.name;
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(static_cast<int>(i), sent[i]) << c.name << ": out of order";
  }
}

TEST(LinkQueueTest, DropTakesWhatWaitsAndEndsTheCongestionUnreported) {
  LinkQueue<int> queue(2);
  EXPECT_EQ(CongestionChange::kNone, queue.Push(7));
  EXPECT_EQ(CongestionChange::kCongested, queue.Push(8));
  EXPECT_TRUE(queue.full());
  const std::deque<int> dropped = queue.Drop();
  EXPECT_EQ((std::deque<int>{7, 8}), dropped);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.congested());
  // Afterwards it starts over: the next fill congests again, with no
  // clearing owed from before.
  EXPECT_EQ(CongestionChange::kNone, queue.Push(9));
  EXPECT_EQ(CongestionChange::kCongested, queue.Push(10));
}

}  // namespace
}  // namespace bt_sim
