/*
 * Checks the list through its public calls, with an allocator that counts live blocks and can be
 * told to fail. Items are addresses in one static array, so a list's contents can be compared as
 * plain indices. The release callback records each pointer it gets, which shows what was released
 * and in which order. The fixture resets the allocator and the record before each test, and
 * afterwards frees the list and expects no live block.
 */
#include "osi/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_allocator.h"

namespace {

using osi_testing::kTestAllocator;
using osi_testing::test_allocator_state;
using ::testing::HasSubstr;

// Items are addresses inside this array, so that the tests can name them by
// index.
int items[8];

// Global because the callback receives only the item and no context; it must be cleared before
// each list whose releases are checked.
std::vector<void*> released;
void RecordRelease(void* data) { released.push_back(data); }

// Walks the list with the public iteration calls and turns each pointer into its index by
// subtracting the array's start, so &items[3] becomes 3. This holds only for pointers into that
// array.
std::vector<int> Contents(const list_t* list) {
  std::vector<int> indices;
  for (list_node_t* node = list_begin(list); node != list_end(list);
       node = list_next(node)) {
    indices.push_back(
        static_cast<int>(static_cast<int*>(list_node(node)) - items));
  }
  return indices;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osi_testing::ResetTestAllocator();
    released.clear();
    list_ = list_new(RecordRelease, &kTestAllocator);
    ASSERT_NE(nullptr, list_);
  }
  void TearDown() override {
    // A null list is accepted here, so a test that frees the list itself only has to null the
    // member.
    list_free(list_);
    EXPECT_EQ(0, test_allocator_state.live) << "blocks leaked";
  }
  void Fill(const std::vector<int>& indices) {
    // A failed assertion leaves this helper only; the calling test still runs on.
    for (int i : indices) ASSERT_TRUE(list_append(list_, &items[i]));
  }
  list_t* list_ = nullptr;
};

TEST_F(ListTest, NewListIsEmpty) {
  EXPECT_EQ(0u, list_length(list_));
  EXPECT_EQ(list_end(list_), list_begin(list_));
  EXPECT_EQ(nullptr, list_end(list_));
}

TEST_F(ListTest, AppendKeepsOrderAndLength) {
  Fill({3, 1, 2});
  EXPECT_EQ(3u, list_length(list_));
  EXPECT_EQ((std::vector<int>{3, 1, 2}), Contents(list_));
  EXPECT_TRUE(released.empty());
}

// After every removal the head, the tail and the length must still describe
// the list: a following append must link after the (possibly new) tail.
TEST_F(ListTest, RemoveKeepsHeadTailAndLength) {
  struct Case {
    const char* name;
    std::vector<int> before;
    int remove;
    bool removed;
    std::vector<int> after;
  };
  const Case cases[] = {
      {"only node", {0}, 0, true, {}},
      {"head of three", {0, 1, 2}, 0, true, {1, 2}},
      {"middle of three", {0, 1, 2}, 1, true, {0, 2}},
      {"tail of three", {0, 1, 2}, 2, true, {0, 1}},
      {"tail of two", {0, 1}, 1, true, {0}},
      {"head of two", {0, 1}, 0, true, {1}},
      {"absent item", {0, 1, 2}, 5, false, {0, 1, 2}},
      {"empty list", {}, 0, false, {}},
      {"first of duplicates", {4, 1, 4}, 4, true, {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the fixture's list. Freeing the old one reports its remaining items,
    // among them the 7 appended by the previous case, so the record is cleared after the free and
    // not before.
    list_free(list_);
    released.clear();
    list_ = list_new(RecordRelease, &kTestAllocator);
    ASSERT_NE(nullptr, list_);
    Fill(c.before);

    EXPECT_EQ(c.removed, list_remove(list_, &items[c.remove]));
    EXPECT_EQ(c.after, Contents(list_));
    EXPECT_EQ(c.after.size(), list_length(list_));
    if (c.removed) {
      // Comparing the whole record also catches an item released twice or a wrong item released
      // along with it.
      EXPECT_EQ(std::vector<void*>{&items[c.remove]}, released);
    } else {
      EXPECT_TRUE(released.empty());
    }

    // The next append must land at the tail, wherever that now is.
    ASSERT_TRUE(list_append(list_, &items[7]));
    std::vector<int> expected = c.after;
    expected.push_back(7);
    EXPECT_EQ(expected, Contents(list_));
    EXPECT_EQ(expected.size(), list_length(list_));
  }
}

TEST_F(ListTest, RemovingEveryNodeOneByOneEmptiesTheList) {
  Fill({0, 1, 2, 3});
  // The order meets each position in turn: 2 is in the middle, 0 is the head, 3 is the tail of 1,
  // 3, and 1 is then the only node.
  for (int i : {2, 0, 3, 1}) ASSERT_TRUE(list_remove(list_, &items[i]));
  EXPECT_EQ(0u, list_length(list_));
  EXPECT_EQ(nullptr, list_begin(list_));
  ASSERT_TRUE(list_append(list_, &items[5]));
  EXPECT_EQ(std::vector<int>{5}, Contents(list_));
}

TEST_F(ListTest, FreeReleasesEveryItemInOrder) {
  Fill({2, 0, 1});
  list_free(list_);
  // Without this, the teardown would free the same list again.
  list_ = nullptr;
  EXPECT_EQ((std::vector<void*>{&items[2], &items[0], &items[1]}), released);
}

TEST_F(ListTest, ListWithoutCallbackReleasesOnlyItsNodes) {
  // A second list beside the fixture's; the teardown's count of live blocks covers its nodes too.
  list_t* list = list_new(nullptr, &kTestAllocator);
  ASSERT_NE(nullptr, list);
  ASSERT_TRUE(list_append(list, &items[0]));
  ASSERT_TRUE(list_append(list, &items[1]));
  EXPECT_TRUE(list_remove(list, &items[0]));
  list_free(list);
  EXPECT_TRUE(released.empty());
}

TEST_F(ListTest, FailedAppendChangesNothing) {
  Fill({0, 1});
  // The fixture has already built its list and two nodes, so the failure hits just the node of the
  // next append.
  test_allocator_state.budget = 0;
  EXPECT_FALSE(list_append(list_, &items[2]));
  EXPECT_EQ(2u, list_length(list_));
  EXPECT_EQ((std::vector<int>{0, 1}), Contents(list_));

  test_allocator_state.budget = -1;
  // Item 3 landing right after 1 shows that the failed append left the tail where it was.
  ASSERT_TRUE(list_append(list_, &items[3]));
  EXPECT_EQ((std::vector<int>{0, 1, 3}), Contents(list_));
}

TEST_F(ListTest, NewFailsWhenAllocatorFails) {
  test_allocator_state.budget = 0;
  EXPECT_EQ(nullptr, list_new(RecordRelease, &kTestAllocator));
}

TEST(ListFreeTest, NullDoesNothing) {
  list_free(nullptr);
  SUCCEED();
}

TEST(ListDeathTest, ArgumentChecksEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* report;
  };
  // Static, so that the lambdas can use it without a capture.
  static int item;
  const Case cases[] = {
      {"append to null", [] { list_append(nullptr, &item); },
       "list_append: assertion \"list != NULL\" failed"},
      {"append null",
       [] { list_append(list_new(nullptr, &kTestAllocator), nullptr); },
       "list_append: assertion \"data != NULL\" failed"},
      {"remove from null", [] { list_remove(nullptr, &item); },
       "list_remove: assertion \"list != NULL\" failed"},
      {"remove null",
       [] { list_remove(list_new(nullptr, &kTestAllocator), nullptr); },
       "list_remove: assertion \"data != NULL\" failed"},
      {"begin of null", [] { list_begin(nullptr); },
       "list_begin: assertion \"list != NULL\" failed"},
      {"end of null", [] { list_end(nullptr); },
       "list_end: assertion \"list != NULL\" failed"},
      {"next of null", [] { list_next(nullptr); },
       "list_next: assertion \"node != NULL\" failed"},
      {"item of null", [] { list_node(nullptr); },
       "list_node: assertion \"node != NULL\" failed"},
      {"length of null", [] { list_length(nullptr); },
       "list_length: assertion \"list != NULL\" failed"},
      {"new without allocator", [] { list_new(nullptr, nullptr); },
       "list_new: assertion \"allocator != NULL\" failed"},
  };
  for (const Case& c : cases) {
    // The call runs in a child process, so the lists that two of the cases create and never free
    // do not show up in this process's allocator counts.
    EXPECT_DEATH(c.call(), HasSubstr(c.report)) << c.name;
  }
}

}  // namespace
