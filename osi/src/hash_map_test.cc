/*
 * Tests the hash map with an allocator that counts blocks and can run dry, and with release
 * callbacks that only record the pointers they get. The fixture builds a four-bucket map for each
 * test, then frees it and checks that no block is left. The recorded pointers live in two
 * file-wide vectors, so a test that examines one step clears them just before it. Table-driven
 * tests of the fixture replace its map for each case, so that no entries carry over.
 */
#include "osi/hash_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "test_allocator.h"

namespace {

using osi_testing::kTestAllocator;
using osi_testing::test_allocator_state;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The 16 fixture keys fall four to a bucket: 1, 5, 9 and 13 all leave remainder 1.
constexpr size_t kBuckets = 4;

// Keys are pointers to ints and compare by the int, so that two distinct
// pointers can be equal keys; the hash is the int itself, so that the tests
// choose which keys share a bucket (keys k and k + 4 do).
hash_index_t HashInt(const void* key) {
  return static_cast<hash_index_t>(*static_cast<const int*>(key));
}
// The map passes the key it holds first and the key being looked up second.
bool IntsEqual(const void* stored, const void* probe) {
  return *static_cast<const int*>(stored) == *static_cast<const int*>(probe);
}

// The callbacks append to these in the order of release. They outlast a single test, so SetUp has
// to empty them.
std::vector<void*> released_keys;
std::vector<void*> released_values;
void RecordKey(void* key) { released_keys.push_back(key); }
// The pointer is stored but not followed or freed. Keys and values can therefore be members or
// locals, even ones that are gone when the map is freed.
void RecordValue(void* value) { released_values.push_back(value); }

class HashMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osi_testing::ResetTestAllocator();
    released_keys.clear();
    released_values.clear();
    map_ = hash_map_new(kBuckets, HashInt, RecordKey, RecordValue, IntsEqual,
                        &kTestAllocator);
    ASSERT_NE(nullptr, map_);
  }
  // The map's own blocks count as live, so it must be freed before the check. A test that frees
  // map_ itself has to set it to null, which hash_map_free ignores.
  void TearDown() override {
    hash_map_free(map_);
    EXPECT_EQ(0, test_allocator_state.live) << "blocks leaked";
  }

  // Fresh keys and values, all distinct pointers.
  int keys_[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  int same_as_key1_ = 1;  // a distinct pointer equal to keys_[1]
  // Only the addresses matter; the tests do not read the contents.
  int values_[16] = {};
  hash_map_t* map_ = nullptr;
};

TEST_F(HashMapTest, LookupInEmptyBucketCreatesNothing) {
  // The total counts allocations made so far and does not drop on a free, so even a list made and
  // released again would show.
  int before = test_allocator_state.total;
  EXPECT_EQ(nullptr, hash_map_get(map_, &keys_[1]));
  EXPECT_FALSE(hash_map_erase(map_, &keys_[1]));
  EXPECT_EQ(before, test_allocator_state.total);
  EXPECT_EQ(0u, hash_map_size(map_));
}

TEST_F(HashMapTest, SetThenGetFindsEachKeyInSharedBucket) {
  // Keys 1, 5 and 9 share a bucket; 2 has its own.
  for (int k : {1, 5, 9, 2})
    ASSERT_TRUE(hash_map_set(map_, &keys_[k], &values_[k]));
  EXPECT_EQ(4u, hash_map_size(map_));
  for (int k : {1, 5, 9, 2})
    EXPECT_EQ(&values_[k], hash_map_get(map_, &keys_[k])) << k;
  // Key 13 falls into the shared bucket too, so it is compared with 1, 5 and 9 before the lookup
  // gives up.
  EXPECT_EQ(nullptr, hash_map_get(map_, &keys_[13]));
  // Adding new keys releases nothing. The callbacks run only when an entry is replaced, erased or
  // freed with the map.
  EXPECT_TRUE(released_keys.empty());
  EXPECT_TRUE(released_values.empty());
}

// Replacing an entry releases what the old entry held, except pointers that
// the new entry keeps.
TEST_F(HashMapTest, ReplaceReleasesOnlyWhatTheNewEntryDoesNotKeep) {
  int old_value = 0;
  int new_value = 0;
  // The two lists hold what the replacing set alone must release, before the new entry is erased.
  struct Case {
    const char* name;
    void* new_key;
    void* new_value;
    std::vector<void*> keys_released;
    std::vector<void*> values_released;
  };
  // Each case replaces an entry made of &keys_[1] and &old_value. In the last one the old key
  // pointer comes back as the new value, so the old entry is marked to keep its key and only
  // &old_value is released.
  const Case cases[] = {
      {"equal key, new value",
       &same_as_key1_,
       &new_value,
       {&keys_[1]},
       {&old_value}},
      {"same key pointer, new value", &keys_[1], &new_value, {}, {&old_value}},
      {"equal key, same value pointer",
       &same_as_key1_,
       &old_value,
       {&keys_[1]},
       {}},
      {"same key and value pointers", &keys_[1], &old_value, {}, {}},
      {"new value is the old key", &same_as_key1_, &keys_[1], {}, {&old_value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hash_map_free(map_);
    map_ = hash_map_new(kBuckets, HashInt, RecordKey, RecordValue, IntsEqual,
                        &kTestAllocator);
    ASSERT_NE(nullptr, map_);
    // A neighbour in the same bucket must be left alone.
    ASSERT_TRUE(hash_map_set(map_, &keys_[5], &values_[5]));
    ASSERT_TRUE(hash_map_set(map_, &keys_[1], &old_value));
    // Freeing the previous case's map has recorded its neighbour entry, which must not count
    // towards this case.
    released_keys.clear();
    released_values.clear();

    ASSERT_TRUE(hash_map_set(map_, c.new_key, c.new_value));
    // The neighbour and the replaced key make two; a replacement does not raise the count.
    EXPECT_EQ(2u, hash_map_size(map_));
    // The lookup uses the old key pointer. It finds the new entry because keys compare by their
    // int.
    EXPECT_EQ(c.new_value, hash_map_get(map_, &keys_[1]));
    EXPECT_EQ(&values_[5], hash_map_get(map_, &keys_[5]));
    EXPECT_EQ(c.keys_released, released_keys);
    EXPECT_EQ(c.values_released, released_values);

    // The new entry's pointers are released when it goes.
    released_keys.clear();
    released_values.clear();
    // The erase must release the pointers stored in the map, not the one used to search. In the
    // first case the search uses &keys_[1], but &same_as_key1_ is released.
    EXPECT_TRUE(hash_map_erase(map_, &keys_[1]));
    EXPECT_EQ(std::vector<void*>{c.new_key}, released_keys);
    EXPECT_EQ(std::vector<void*>{c.new_value}, released_values);
  }
}

TEST_F(HashMapTest, EraseReleasesEntryAndKeepsOthers) {
  // The erased flag is both the expected return value and the reason for the size to drop by one.
  struct Case {
    const char* name;
    std::vector<int> present;
    int erase;
    bool erased;
  };
  // The three positions in the shared bucket cover unlinking at the head, in the middle and at the
  // tail of its list. The two absent cases differ in whether the bucket has a list to search at
  // all.
  const Case cases[] = {
      {"only entry", {1}, 1, true},
      {"first of a shared bucket", {1, 5, 9}, 1, true},
      {"middle of a shared bucket", {1, 5, 9}, 5, true},
      {"last of a shared bucket", {1, 5, 9}, 9, true},
      {"absent from a used bucket", {1, 9}, 5, false},
      {"absent from an unused bucket", {1}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hash_map_free(map_);
    map_ = hash_map_new(kBuckets, HashInt, RecordKey, RecordValue, IntsEqual,
                        &kTestAllocator);
    ASSERT_NE(nullptr, map_);
    for (int k : c.present)
      ASSERT_TRUE(hash_map_set(map_, &keys_[k], &values_[k]));
    released_keys.clear();
    released_values.clear();

    EXPECT_EQ(c.erased, hash_map_erase(map_, &keys_[c.erase]));
    size_t expected_size = c.present.size() - (c.erased ? 1 : 0);
    EXPECT_EQ(expected_size, hash_map_size(map_));
    // The key must be missing afterwards in all cases, whether it was erased or had never been
    // set.
    EXPECT_EQ(nullptr, hash_map_get(map_, &keys_[c.erase]));
    for (int k : c.present) {
      if (k == c.erase) continue;
      EXPECT_EQ(&values_[k], hash_map_get(map_, &keys_[k])) << k;
    }
    if (c.erased) {
      EXPECT_EQ(std::vector<void*>{&keys_[c.erase]}, released_keys);
      EXPECT_EQ(std::vector<void*>{&values_[c.erase]}, released_values);
    } else {
      // An erase that finds no entry returns before it touches the count or the callbacks.
      EXPECT_TRUE(released_keys.empty());
      EXPECT_TRUE(released_values.empty());
    }
  }
}

TEST_F(HashMapTest, EmptiedBucketIsReused) {
  ASSERT_TRUE(hash_map_set(map_, &keys_[3], &values_[3]));
  // Taken while the entry exists, so the later difference counts only the blocks that the erase
  // gives back.
  int with_one_entry = test_allocator_state.live;
  ASSERT_TRUE(hash_map_erase(map_, &keys_[3]));
  // The entry and its node are gone; the bucket's list stays.
  EXPECT_EQ(with_one_entry - 2, test_allocator_state.live);

  int total_before = test_allocator_state.total;
  // Key 7 leaves remainder 3 like key 3, so it lands in the emptied bucket and needs just an entry
  // and a node.
  ASSERT_TRUE(hash_map_set(map_, &keys_[7], &values_[7]));
  EXPECT_EQ(total_before + 2, test_allocator_state.total)
      << "a new list was made instead of reusing the bucket's";
  EXPECT_EQ(&values_[7], hash_map_get(map_, &keys_[7]));
  EXPECT_EQ(1u, hash_map_size(map_));
}

TEST_F(HashMapTest, SettingSameKeyTwiceKeepsOneEntry) {
  ASSERT_TRUE(hash_map_set(map_, &keys_[2], &values_[0]));
  ASSERT_TRUE(hash_map_set(map_, &keys_[2], &values_[1]));
  EXPECT_EQ(1u, hash_map_size(map_));
  EXPECT_EQ(&values_[1], hash_map_get(map_, &keys_[2]));
  // The key pointer is the same in both sets and stays in use, so only the first value is
  // released.
  EXPECT_EQ(std::vector<void*>{&values_[0]}, released_values);
}

TEST_F(HashMapTest, FreeReleasesEveryEntry) {
  // Keys 0 and 4 share bucket 0, and bucket 3 never gets a list, so the free meets a bucket with
  // two entries and one with none.
  for (int k : {0, 4, 1, 2})
    ASSERT_TRUE(hash_map_set(map_, &keys_[k], &values_[k]));
  hash_map_free(map_);
  // Keeps TearDown from freeing the same map a second time.
  map_ = nullptr;
  EXPECT_THAT(released_keys, UnorderedElementsAreArray(std::vector<void*>{
                                 &keys_[0], &keys_[4], &keys_[1], &keys_[2]}));
  EXPECT_THAT(released_values,
              UnorderedElementsAreArray(std::vector<void*>{
                  &values_[0], &values_[4], &values_[1], &values_[2]}));
}

// Null callbacks are skipped when an entry goes, whether by replacement, by erase or with the
// whole map. The fixture's own map stays empty, so it adds nothing to the recorded pointers.
TEST_F(HashMapTest, MapWithoutCallbacksReleasesOnlyItsOwnBlocks) {
  hash_map_t* map = hash_map_new(kBuckets, HashInt, nullptr, nullptr, IntsEqual,
                                 &kTestAllocator);
  ASSERT_NE(nullptr, map);
  ASSERT_TRUE(hash_map_set(map, &keys_[1], &values_[1]));
  ASSERT_TRUE(hash_map_set(map, &keys_[1], &values_[2]));
  ASSERT_TRUE(hash_map_erase(map, &keys_[1]));
  ASSERT_TRUE(hash_map_set(map, &keys_[2], &values_[2]));
  // Both maps draw on the same allocator counters, so this one has to go before TearDown checks
  // for live blocks.
  hash_map_free(map);
  EXPECT_TRUE(released_keys.empty());
  EXPECT_TRUE(released_values.empty());
}

// When memory runs out, a set fails and the map holds exactly what it held
// before: the entry count, the stored values and nothing released.
TEST_F(HashMapTest, FailedSetLeavesMapAsItWas) {
  struct Case {
    const char* name;
    bool key_present;  // replace an existing entry, or add a new one
    bool bucket_used;  // the key's bucket already has a list
    int budget;        // allocations that succeed during the set
  };
  // A set in an unused bucket allocates the list, the entry and the node in that order, so budgets
  // 0, 1 and 2 each stop it one step later. A used bucket skips the list, which leaves budgets 0
  // and 1.
  const Case cases[] = {
      {"new key, bucket list fails", false, false, 0},
      {"new key, entry fails", false, false, 1},
      {"new key, node fails", false, false, 2},
      {"new key in used bucket, entry fails", false, true, 0},
      {"new key in used bucket, node fails", false, true, 1},
      {"replace, entry fails", true, true, 0},
      {"replace, node fails", true, true, 1},
  };
  int old_value = 0;
  int new_value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hash_map_free(map_);
    map_ = hash_map_new(kBuckets, HashInt, RecordKey, RecordValue, IntsEqual,
                        &kTestAllocator);
    ASSERT_NE(nullptr, map_);
    if (c.key_present) {
      ASSERT_TRUE(hash_map_set(map_, &keys_[1], &old_value));
    } else if (c.bucket_used) {
      // Key 5 gives bucket 1 its list without putting key 1 in it.
      ASSERT_TRUE(hash_map_set(map_, &keys_[5], &values_[5]));
    }
    size_t size_before = hash_map_size(map_);
    int live_before = test_allocator_state.live;
    released_keys.clear();
    released_values.clear();

    // The limit covers only the set under test. The -1 afterwards lifts it, so the retry and the
    // next case's map can allocate.
    test_allocator_state.budget = c.budget;
    EXPECT_FALSE(hash_map_set(map_, &same_as_key1_, &new_value));
    test_allocator_state.budget = -1;

    EXPECT_EQ(size_before, hash_map_size(map_));
    // The lookup must still give the old value, because the old entry is removed only after the
    // new one is in the list.
    EXPECT_EQ(c.key_present ? &old_value : nullptr,
              hash_map_get(map_, &keys_[1]));
    EXPECT_TRUE(released_keys.empty());
    EXPECT_TRUE(released_values.empty());
    // Only a newly made bucket list may remain.
    EXPECT_LE(test_allocator_state.live - live_before, 1);

    // The map still works afterwards.
    ASSERT_TRUE(hash_map_set(map_, &same_as_key1_, &new_value));
    EXPECT_EQ(&new_value, hash_map_get(map_, &keys_[1]));
    // The retry adds one to the count for a new key and nothing for a replacement, so the failed
    // attempt has left no half-made entry behind.
    EXPECT_EQ(size_before + (c.key_present ? 0 : 1), hash_map_size(map_));
  }
}

// Budget 0 fails on the map itself. Budget 1 lets that through and fails on the bucket array, so
// the map block has to be given back for the live count to be zero.
TEST(HashMapNewTest, FailsCleanlyWhenAllocatorFails) {
  for (int budget : {0, 1}) {
    osi_testing::ResetTestAllocator();
    test_allocator_state.budget = budget;
    EXPECT_EQ(nullptr, hash_map_new(kBuckets, HashInt, nullptr, nullptr,
                                    IntsEqual, &kTestAllocator))
        << "budget " << budget;
    EXPECT_EQ(0, test_allocator_state.live) << "budget " << budget;
  }
}

TEST(HashMapFreeTest, NullDoesNothing) {
  // The null check has to come first, since the function that releases the blocks is itself read
  // from the map.
  hash_map_free(nullptr);
  SUCCEED();
}

TEST(HashMapDeathTest, ArgumentChecksEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* report;
  };
  // These are static so that the lambdas below can use them without capturing anything.
  static int key = 1;
  static int value;
  // It is called only inside a death test, so the map it makes exists in the child process alone.
  auto new_map = [] {
    return hash_map_new(kBuckets, HashInt, nullptr, nullptr, IntsEqual,
                        &kTestAllocator);
  };
  const Case cases[] = {
      {"set in null", [] { hash_map_set(nullptr, &key, &value); },
       "hash_map_set: assertion \"hash_map != NULL\" failed"},
      {"set null value", [&] { hash_map_set(new_map(), &key, nullptr); },
       "hash_map_set: assertion \"data != NULL\" failed"},
      {"get from null", [] { hash_map_get(nullptr, &key); },
       "hash_map_get: assertion \"hash_map != NULL\" failed"},
      {"erase from null", [] { hash_map_erase(nullptr, &key); },
       "hash_map_erase: assertion \"hash_map != NULL\" failed"},
      {"size of null", [] { hash_map_size(nullptr); },
       "hash_map_size: assertion \"hash_map != NULL\" failed"},
      {"no buckets",
       [] {
         // The count is checked before anything is allocated. A map with zero buckets would divide
         // by zero when it reduces a hash to a bucket index.
         hash_map_new(0, HashInt, nullptr, nullptr, IntsEqual, &kTestAllocator);
       },
       "hash_map_new: assertion \"num_bucket > 0\" failed"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.call(), HasSubstr(c.report)) << c.name;
  }
}

}  // namespace
