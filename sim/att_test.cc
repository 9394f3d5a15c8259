// The attribute protocol model, called directly: no module, no threads.
#include "att.h"

#include <gtest/gtest.h>

namespace bt_sim {
namespace att {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

class AttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_[1] = Attribute{kRead | kWrite, Bytes(4), kMaxValueLength};
    table_[2] = Attribute{kRead, Bytes(512), kMaxValueLength};
    table_[3] = Attribute{kWrite, {}, kMaxValueLength};
    table_[4] = Attribute{kRead | kWrite | kNeedsAuthentication, Bytes(3),
                          kMaxValueLength};
    table_[5] = Attribute{kRead | kWrite | kNeedsAuthorization, Bytes(3),
                          kMaxValueLength};
    table_[6] =
        Attribute{kRead | kWrite | kNeedsKeySize, Bytes(3), kMaxValueLength};
    table_[7] = Attribute{kRead | kWrite, Bytes(22), 40};
  }
  Table table_;
  Security open_;
};

TEST_F(AttTest, EachRefusalHasItsOwnError) {
  struct Case {
    const char* name;
    uint16_t handle;
    bool write;
    size_t offset;
    uint8_t error;
  } cases[] = {
      {"no attribute", 99, false, 0, BTGATT_ERROR_INVALID_HANDLE},
      {"handle 0", 0, true, 0, BTGATT_ERROR_INVALID_HANDLE},
      {"write-only read", 3, false, 0, BTGATT_ERROR_READ_NOT_PERMITTED},
      {"read-only write", 2, true, 0, BTGATT_ERROR_WRITE_NOT_PERMITTED},
      {"authentication read", 4, false, 0,
       BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION},
      {"authentication write", 4, true, 0,
       BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION},
      {"authorization", 5, false, 0, BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION},
      {"key size", 6, true, 0, BTGATT_ERROR_INSUFFICIENT_KEY_SIZE},
      {"offset past the end", 1, false, 5, BTGATT_ERROR_INVALID_OFFSET},
  };
  for (const Case& c : cases) {
    if (c.write) {
      EXPECT_EQ(c.error, Write(&table_, c.handle, Bytes(2), open_)) << c.name;
    } else {
      EXPECT_EQ(c.error, Read(table_, c.handle, c.offset, 23, open_).error)
          << c.name;
    }
  }
  Security paired;
  paired.authenticated = true;
  EXPECT_EQ(BTGATT_SUCCESS, Read(table_, 4, 0, 23, paired).error);
  EXPECT_EQ(Bytes(3), Read(table_, 4, 0, 23, paired).value);
}

TEST_F(AttTest, ReadTakesAtMostMtuLessOneFromTheOffset) {
  Answer first = Read(table_, 2, 0, 23, open_);
  EXPECT_EQ(Bytes(22), first.value);
  Answer blob = Read(table_, 2, 500, 23, open_);
  EXPECT_EQ(Bytes(12, 500 % 256), blob.value);
  EXPECT_TRUE(Read(table_, 2, 512, 23, open_).value.empty());
}

TEST_F(AttTest, LongReadAssemblesTheWholeValue) {
  int requests = 0;
  Answer whole = ReadLong(table_, 2, 23, open_, &requests);
  EXPECT_EQ(Bytes(512), whole.value);
  EXPECT_EQ(24, requests);  // 23 full parts of 22 bytes, then the last 6
  // Exactly MTU - 1 bytes: one more, empty, blob read ends it.
  whole = ReadLong(table_, 7, 23, open_, &requests);
  EXPECT_EQ(Bytes(22), whole.value);
  EXPECT_EQ(2, requests);
  whole = ReadLong(table_, 1, 247, open_, &requests);
  EXPECT_EQ(Bytes(4), whole.value);
  EXPECT_EQ(1, requests);
}

TEST_F(AttTest, WriteReplacesAndRefusesOverlongValues) {
  EXPECT_EQ(BTGATT_SUCCESS, Write(&table_, 1, Bytes(9, 7), open_));
  EXPECT_EQ(Bytes(9, 7), table_[1].value);
  EXPECT_EQ(BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH,
            Write(&table_, 7, Bytes(41), open_));
  EXPECT_EQ(Bytes(22), table_[7].value);
}

// A shorter write, as a request and as an executed prepared part, in each
// of the two ways a server may store it.
TEST_F(AttTest, ShorterWritesEndTheValueOrKeepItsTailAsTheModeSays) {
  struct Case {
    WriteMode mode;
    std::vector<uint8_t> after_request, after_part;
  } cases[] = {
      {WriteMode::kReplace, {9, 8}, {9, 7}},
      {WriteMode::kInPlace, {9, 8, 2, 3}, {9, 7, 2, 3}},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(BTGATT_SUCCESS, Write(&table_, 1, {9, 8}, open_, c.mode));
    EXPECT_EQ(c.after_request, table_[1].value);
    table_[1].value = Bytes(4);
    PrepareQueue queue;
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, {9}, open_));
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 1, {7}, open_));
    ASSERT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true, c.mode));
    EXPECT_EQ(c.after_part, table_[1].value);
    // A longer write grows the value either way.
    ASSERT_EQ(BTGATT_SUCCESS, Write(&table_, 1, Bytes(6, 1), open_, c.mode));
    EXPECT_EQ(Bytes(6, 1), table_[1].value);
  }
}

TEST_F(AttTest, ExecuteCommitsThePartsInOrder) {
  PrepareQueue queue;
  std::vector<uint8_t> value = Bytes(100, 3);
  for (uint16_t offset = 0; offset < 100; offset += 18) {
    const size_t n = std::min<size_t>(18, 100 - offset);
    std::vector<uint8_t> part(
        value.begin() + offset,
        value.begin() + offset + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, offset, part, open_));
  }
  EXPECT_EQ(Bytes(4), table_[1].value);  // nothing before execute
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true));
  EXPECT_EQ(value, table_[1].value);
  EXPECT_TRUE(queue.writes.empty());
}

TEST_F(AttTest, CancelAndFailedExecuteWriteNothing) {
  PrepareQueue queue;
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, Bytes(3, 9), open_));
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, false));
  EXPECT_EQ(Bytes(4), table_[1].value);
  // A later execute finds nothing stale.
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true));
  EXPECT_EQ(Bytes(4), table_[1].value);

  // One good part and one past the end: neither lands.
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 7, 0, Bytes(2, 50), open_));
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 30, Bytes(2), open_));
  EXPECT_EQ(BTGATT_ERROR_INVALID_OFFSET, Execute(&table_, &queue, true));
  EXPECT_EQ(Bytes(22), table_[7].value);
  EXPECT_EQ(Bytes(4), table_[1].value);
  EXPECT_TRUE(queue.writes.empty());

  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 7, 30, Bytes(20), open_));
  EXPECT_EQ(BTGATT_ERROR_INVALID_OFFSET, Execute(&table_, &queue, true));
}

TEST_F(AttTest, PrepareChecksPermissionsAndTheQueueLimit) {
  PrepareQueue queue;
  queue.limit = 2;
  EXPECT_EQ(BTGATT_ERROR_WRITE_NOT_PERMITTED,
            Prepare(table_, &queue, 2, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION,
            Prepare(table_, &queue, 4, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 1, Bytes(1), open_));
  EXPECT_EQ(BTGATT_ERROR_PREPARE_QUEUE_FULL,
            Prepare(table_, &queue, 1, 2, Bytes(1), open_));
  EXPECT_EQ(2u, queue.writes.size());
}

}  // namespace
}  // namespace att
}  // namespace bt_sim
