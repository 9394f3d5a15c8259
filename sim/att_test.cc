// The attribute protocol model, called directly: no module, no threads.
#include "att.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace bt_sim {
namespace att {
namespace {

// Builds a counting pattern, so a wrong offset or a lost byte shows up as a wrong value and not
// just a wrong length. The count wraps at 256: in Bytes(512), index 500 holds 244, and the values
// 0 to 255 appear twice.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Gives each test its own small table, with one handle per access rule. The tests pass table_
// straight to the model's functions, so there is no link or PDU state to set up. Handle 0 and
// handles above 7 are left out and serve as the missing ones.
class AttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plain case that most write tests use: four bytes, 0 to 3, open to both read and write.
    // The value can grow well past its current four bytes because the limit is the third member,
    // not the present size.
    table_[1] = Attribute{kRead | kWrite, Bytes(4), kMaxValueLength};
    // Long enough to need many parts at MTU 23, and read-only, so it also serves as the target for
    // refused writes.
    table_[2] = Attribute{kRead, Bytes(512), kMaxValueLength};
    table_[3] = Attribute{kWrite, {}, kMaxValueLength};
    // Handles 4, 5 and 6 allow both read and write and differ just in the security flag. A refusal
    // there can therefore come only from the link's security, and its error code tells which check
    // fired.
    table_[4] = Attribute{kRead | kWrite | kNeedsAuthentication, Bytes(3),
                          kMaxValueLength};
    table_[5] = Attribute{kRead | kWrite | kNeedsAuthorization, Bytes(3),
                          kMaxValueLength};
    table_[6] =
        Attribute{kRead | kWrite | kNeedsKeySize, Bytes(3), kMaxValueLength};
    // The 22 bytes are exactly one full part at MTU 23, the case where a long read can't tell from
    // the first answer that the value has ended. The limit of 40 is small enough for a 41-byte
    // write to exceed it.
    table_[7] = Attribute{kRead | kWrite, Bytes(22), 40};
  }
  Table table_;
  // Left at its defaults, which the tests take to mean a link with no authentication, no
  // authorization and too small a key.
  Security open_;
};

// Runs one request per way of being refused and expects a different error code for each reason.
// The name is printed on failure, since the rows share the same two assertions.
TEST_F(AttTest, EachRefusalHasItsOwnError) {
  struct Case {
    const char* name;
    uint16_t handle;
    bool write;
    // Counts for read rows only; Write takes no offset, so write rows leave it at 0.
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
      // Two bytes fit the length limit of the attributes written here, so the length check can't
      // be what refuses the write.
      EXPECT_EQ(c.error, Write(&table_, c.handle, Bytes(2), open_)) << c.name;
    } else {
      // Offset 5 is one past the end of handle 1's four bytes. Offset 4 would not do for this row:
      // an offset equal to the length is a valid read that returns nothing.
      EXPECT_EQ(c.error, Read(table_, c.handle, c.offset, 23, open_).error)
          << c.name;
    }
  }
  // Shows that the refusal on handle 4 depended on the link and not on the attribute: with
  // authenticated set and nothing else changed, the same read succeeds and returns the stored
  // bytes.
  Security paired;
  paired.authenticated = true;
  EXPECT_EQ(BTGATT_SUCCESS, Read(table_, 4, 0, 23, paired).error);
  EXPECT_EQ(Bytes(3), Read(table_, 4, 0, 23, paired).value);
}

// A read answer spends one byte of the MTU on the opcode, so MTU 23 leaves 22 for the value. The
// length is the smaller of that room and what remains after the offset: at offset 500 of 512, just
// 12 bytes remain.
TEST_F(AttTest, ReadTakesAtMostMtuLessOneFromTheOffset) {
  Answer first = Read(table_, 2, 0, 23, open_);
  EXPECT_EQ(Bytes(22), first.value);
  Answer blob = Read(table_, 2, 500, 23, open_);
  // The pattern at index 500 starts at 500 % 256 = 244 and runs to 255, so a blob read that
  // ignored its offset would fail here even if it returned 12 bytes.
  EXPECT_EQ(Bytes(12, 500 % 256), blob.value);
  // Reading exactly at the end gives an empty value. ReadLong relies on this to finish when the
  // length is a multiple of MTU - 1.
  EXPECT_TRUE(Read(table_, 2, 512, 23, open_).value.empty());
}

TEST_F(AttTest, LongReadAssemblesTheWholeValue) {
  // ReadLong sets this counter afresh on each call and does not add to it: the second call below
  // expects 2, not 26. That is why one variable can serve all three reads without being reset.
  int requests = 0;
  // A long read repeats until an answer is shorter than MTU - 1. Here 23 * 22 = 506 bytes arrive
  // in full parts, and the 24th answer carries 6 bytes and ends the loop.
  Answer whole = ReadLong(table_, 2, 23, open_, &requests);
  EXPECT_EQ(Bytes(512), whole.value);
  EXPECT_EQ(24, requests);  // 23 full parts of 22 bytes, then the last 6
  // Exactly MTU - 1 bytes: one more, empty, blob read ends it.
  whole = ReadLong(table_, 7, 23, open_, &requests);
  EXPECT_EQ(Bytes(22), whole.value);
  EXPECT_EQ(2, requests);
  // With MTU 247 there is room for 246 bytes. The first answer has 4, which is already short, so
  // no blob read follows.
  whole = ReadLong(table_, 1, 247, open_, &requests);
  EXPECT_EQ(Bytes(4), whole.value);
  EXPECT_EQ(1, requests);
}

// Checks that the stored size follows the written size, up to the attribute's own limit, and that
// a refused write leaves the old bytes alone.
TEST_F(AttTest, WriteReplacesAndRefusesOverlongValues) {
  // Nine bytes go into a value that held four. The write is accepted because length is checked
  // against the maximum and not against what is stored now.
  EXPECT_EQ(BTGATT_SUCCESS, Write(&table_, 1, Bytes(9, 7), open_));
  EXPECT_EQ(Bytes(9, 7), table_[1].value);
  // 41 bytes is one more than handle 7 allows. The value read afterwards is still the original 22
  // bytes, so the check comes before anything is stored, and the input is not cut down to 40.
  EXPECT_EQ(BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH,
            Write(&table_, 7, Bytes(41), open_));
  EXPECT_EQ(Bytes(22), table_[7].value);
}

// A shorter write, as a request and as an executed prepared part, in each
// of the two ways a server may store it.
TEST_F(AttTest, ShorterWritesEndTheValueOrKeepItsTailAsTheModeSays) {
  // What handle 1 should hold after each kind of write, starting from {0, 1, 2, 3}. Replacing with
  // {9, 8} ends the value at two bytes; writing in place changes the first two and keeps the tail
  // {2, 3}. The parts use 7 as second byte, so the two paths can't be mistaken for each other.
  struct Case {
    WriteMode mode;
    std::vector<uint8_t> after_request, after_part;
  } cases[] = {
      {WriteMode::kReplace, {9, 8}, {9, 7}},
      {WriteMode::kInPlace, {9, 8, 2, 3}, {9, 7, 2, 3}},
  };
  for (const Case& c : cases) {
    // The framework calls SetUp once per test, not once per loop pass. Without this call the
    // second mode would start from the two bytes the first mode left, and there would be no tail
    // {2, 3} for the in-place write to keep.
    SetUp();
    ASSERT_EQ(BTGATT_SUCCESS, Write(&table_, 1, {9, 8}, open_, c.mode));
    EXPECT_EQ(c.after_request, table_[1].value);
    // Puts the four starting bytes back so that the prepared parts meet the same value as the
    // request did. After the request in replace mode just two bytes were left.
    table_[1].value = Bytes(4);
    PrepareQueue queue;
    // The new value is split in two one-byte parts at offsets 0 and 1. In replace mode the value
    // must end after the last part, giving {9, 7}, while the second part must not wipe out the
    // first.
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, {9}, open_));
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 1, {7}, open_));
    ASSERT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true, nullptr, c.mode));
    EXPECT_EQ(c.after_part, table_[1].value);
    // A longer write grows the value either way.
    ASSERT_EQ(BTGATT_SUCCESS, Write(&table_, 1, Bytes(6, 1), open_, c.mode));
    EXPECT_EQ(Bytes(6, 1), table_[1].value);
    // The server's PDUs store the same way.
    table_[1].value = Bytes(4);
    // A new link for each mode, so nothing queued or negotiated in one pass reaches the next.
    // Serve takes no mode argument; it finds the mode in the options, which makes this a check
    // that the setting gets through to both write paths.
    ServerLink link;
    ServerOptions options;
    options.writes = c.mode;
    Serve(&table_, &link, options, WritePdu(1, {9, 8}, false));
    EXPECT_EQ(c.after_request, table_[1].value);
    table_[1].value = Bytes(4);
    // These three calls must share one link, the state that lasts from PDU to PDU, so that the
    // execute finds the two parts. The responses are ignored here because just the stored bytes
    // matter.
    Serve(&table_, &link, options, PreparePdu(1, 0, {9}));
    Serve(&table_, &link, options, PreparePdu(1, 1, {7}));
    Serve(&table_, &link, options, ExecutePdu(true));
    EXPECT_EQ(c.after_part, table_[1].value);
  }
}

// Writes 100 bytes to a four-byte value in parts, which works only if Execute applies them in
// queue order. The part at offset 18 lies beyond the original end and becomes valid once the first
// part has grown the value to 18 bytes.
TEST_F(AttTest, ExecuteCommitsThePartsInOrder) {
  PrepareQueue queue;
  std::vector<uint8_t> value = Bytes(100, 3);
  // Offsets run 0, 18, 36, 54, 72, 90, each starting where the part before it ended, so no gap
  // opens up. A Prepare Write has five bytes before its data, which leaves 18 at MTU 23.
  for (uint16_t offset = 0; offset < 100; offset += 18) {
    // Cuts the last part to what is left: at offset 90 that is 10 bytes. A fixed 18 would run the
    // iterators below past the end of value.
    const size_t n = std::min<size_t>(18, 100 - offset);
    std::vector<uint8_t> part(
        value.begin() + offset,
        value.begin() + offset + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, offset, part, open_));
  }
  EXPECT_EQ(Bytes(4), table_[1].value);  // nothing before execute
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true));
  EXPECT_EQ(value, table_[1].value);
  // A commit also empties the queue; otherwise the next execute would write the same parts again.
  EXPECT_TRUE(queue.writes.empty());
}

// An execute is all or nothing: either every queued part is stored or none is, and the queue is
// empty afterwards in both cases.
TEST_F(AttTest, CancelAndFailedExecuteWriteNothing) {
  PrepareQueue queue;
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, Bytes(3, 9), open_));
  // False means cancel. It reports success, since dropping the parts is what was asked for, and
  // leaves the table as it was.
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, false));
  EXPECT_EQ(Bytes(4), table_[1].value);
  // A later execute finds nothing stale.
  EXPECT_EQ(BTGATT_SUCCESS, Execute(&table_, &queue, true));
  EXPECT_EQ(Bytes(4), table_[1].value);

  // One good part and one past the end: neither lands.
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 7, 0, Bytes(2, 50), open_));
  // Offset 30 is far beyond handle 1's four bytes, yet Prepare accepts it: the offset can be
  // judged only at execute time, when earlier parts may have grown the value. The good part for
  // handle 7 is queued first, so code that stored parts while still checking would leave a trace
  // there.
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 30, Bytes(2), open_));
  EXPECT_EQ(BTGATT_ERROR_INVALID_OFFSET, Execute(&table_, &queue, true));
  EXPECT_EQ(Bytes(22), table_[7].value);
  EXPECT_EQ(Bytes(4), table_[1].value);
  // A failed execute also drops the queue, so the bad part can't make the next one fail too.
  EXPECT_TRUE(queue.writes.empty());

  // This part is wrong in two ways: 30 is past the 22 stored bytes, and 30 + 20 = 50 exceeds the
  // limit of 40. The offset error is the one reported, which fixes the order of the two checks.
  ASSERT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 7, 30, Bytes(20), open_));
  EXPECT_EQ(BTGATT_ERROR_INVALID_OFFSET, Execute(&table_, &queue, true));
}

// Permission and security are checked when a part is prepared, unlike offset and length, which
// wait for execute.
TEST_F(AttTest, PrepareChecksPermissionsAndTheQueueLimit) {
  PrepareQueue queue;
  queue.limit = 2;
  // The two refused parts must not use up queue space. With a limit of 2, the two good parts below
  // would not both fit if they did.
  EXPECT_EQ(BTGATT_ERROR_WRITE_NOT_PERMITTED,
            Prepare(table_, &queue, 2, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION,
            Prepare(table_, &queue, 4, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 0, Bytes(1), open_));
  EXPECT_EQ(BTGATT_SUCCESS, Prepare(table_, &queue, 1, 1, Bytes(1), open_));
  // The queue refuses the third part and keeps the first two as they were; the client can still
  // execute or cancel them.
  EXPECT_EQ(BTGATT_ERROR_PREPARE_QUEUE_FULL,
            Prepare(table_, &queue, 1, 2, Bytes(1), open_));
  EXPECT_EQ(2u, queue.writes.size());
}

// --- PDUs -------------------------------------------------------------------

using Bytes8 = std::vector<uint8_t>;

// Joins byte strings.
Bytes8 Cat(std::initializer_list<Bytes8> parts) {
  Bytes8 all;
  for (const Bytes8& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Three 128-bit UUIDs in text order and as ATT carries them (little-endian).
constexpr uint8_t kU1[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Spelled out and not produced by reversing kU1 in code, so a byte-order mistake in the model
// can't be repeated in the expected value. The same holds for the other two pairs.
const Bytes8 kU1Wire = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                        0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
constexpr uint8_t kU2[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const Bytes8 kU2Wire = {0x0f, 0xfe, 0xed, 0xdc, 0xcb, 0xba, 0xa9, 0x98,
                        0x87, 0x76, 0x65, 0x54, 0x43, 0x32, 0x21, 0x10};
constexpr uint8_t kU3[16] = {0x20, 0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97,
                             0xa8, 0xb9, 0xca, 0xdb, 0xec, 0xfd, 0x0e, 0x1f};
const Bytes8 kU3Wire = {0x1f, 0x0e, 0xfd, 0xec, 0xdb, 0xca, 0xb9, 0xa8,
                        0x97, 0x86, 0x75, 0x64, 0x53, 0x42, 0x31, 0x20};

// Copies without reversing: bt_uuid_t keeps the text order and the swap belongs to the PDU code.
// The array reference fixes the size at compile time, so an array shorter than 16 bytes won't
// compile and memcpy can't read past its end.
bt_uuid_t Long(const uint8_t (&text)[16]) {
  bt_uuid_t uuid;
  memcpy(uuid.uu, text, 16);
  return uuid;
}

// A server database with 16- and 128-bit services, an include of each
// kind, characteristics with each permission, a configuration descriptor,
// a long value and values the application holds. The expected PDUs of the
// table below are written by hand from this layout, not computed.
Table PduDatabase() {
  Table t;
  // Adds a declaration. The group end matters for services, which pass the last handle they own;
  // includes and characteristics leave it at 0.
  auto decl = [&](uint16_t handle, uint16_t type, Bytes8 value,
                  uint16_t group_end = 0) {
    t[handle] = Declaration(type, std::move(value), group_end);
  };
  // Adds a value or descriptor, by default held in the table with the largest length. Type and
  // holder are set after construction because the initializer covers just the first three members.
  auto value = [&](uint16_t handle, const bt_uuid_t& type, uint8_t permissions,
                   Bytes8 bytes, size_t max_length = kMaxValueLength,
                   Holder holder = Holder::kTable) {
    Attribute a{permissions, std::move(bytes), max_length};
    a.type = type;
    a.holder = holder;
    t[handle] = a;
  };
  // UUIDs and handles in a declaration are little-endian, so 0x1800 is stored as 00 18. The
  // service covers handles 1 to 3, and the next service search continues at 4.
  decl(0x0001, kPrimaryServiceType, {0x00, 0x18}, 0x0003);
  // One property byte (0x02, read), the value's handle 0x0003 and UUID 0x2a00. Nothing derives
  // these from the line below, so handle, UUID and permissions have to be kept in step by hand.
  decl(0x0002, kCharacteristicType, {0x02, 0x03, 0x00, 0x00, 0x2a});
  value(0x0003, BaseUuid(0x2a00), kRead, {'a', 'b'});
  decl(0x0004, kPrimaryServiceType, kU1Wire, 0x000F);
  // An include names the included service's first handle, last handle and 16-bit UUID: 0x0010 to
  // 0x0012, 0x180f. The next one points to a service with a 128-bit UUID, which does not fit this
  // form, so it stops after the two handles.
  decl(0x0005, kIncludeType, {0x10, 0x00, 0x12, 0x00, 0x0f, 0x18});
  decl(0x0006, kIncludeType, {0x20, 0x00, 0x22, 0x00});
  decl(0x0007, kCharacteristicType, Cat({{0x0a, 0x08, 0x00}, kU2Wire}));
  // The limit of 8 is what makes the nine-byte write and the nine-byte prepared part below too
  // long.
  value(0x0008, Long(kU2), kRead | kWrite, {0x01, 0x02, 0x03, 0x04}, 8);
  // The bytes are kept per link, so the entry here stays empty and a client reads back what was
  // written on its own link.
  value(0x0009, BaseUuid(kCccdType), kRead | kWrite, {}, 2, Holder::kPerLink);
  // The declarations from here to 0x000E can be read on an open link even where the value behind
  // them is protected. A client can therefore discover a characteristic it may not yet read.
  decl(0x000A, kCharacteristicType, {0x02, 0x0b, 0x00, 0x19, 0x2a});
  value(0x000B, BaseUuid(0x2a19), kRead | kReadEncrypted, {0x55});
  decl(0x000C, kCharacteristicType, {0x02, 0x0d, 0x00, 0x1a, 0x2a});
  value(0x000D, BaseUuid(0x2a1a), kRead | kNeedsAuthentication, {0x66});
  decl(0x000E, kCharacteristicType, {0x08, 0x0f, 0x00, 0x1b, 0x2a});
  value(0x000F, BaseUuid(0x2a1b), kWrite, {});
  decl(0x0010, kSecondaryServiceType, {0x0f, 0x18}, 0x0012);
  decl(0x0011, kCharacteristicType, {0x02, 0x12, 0x00, 0x1c, 0x2a});
  // Holds 0x40 to 0x5d. At MTU 23 the first read takes 22 bytes and a blob read at offset 0x16
  // takes the remaining 8.
  value(0x0012, BaseUuid(0x2a1c), kRead, Bytes(30, 0x40));
  // Handles 0x0013 to 0x001F and 0x0023 to 0x003F are unused. The rows that need a missing handle
  // ask for 0x0030, and the group search has to step over the gap.
  decl(0x0020, kSecondaryServiceType, kU3Wire, 0x0022);
  decl(0x0021, kCharacteristicType, {0x02, 0x22, 0x00, 0x1d, 0x2a});
  value(0x0022, BaseUuid(0x2a1d), kRead, {'r', 'o'});
  decl(0x0040, kPrimaryServiceType, {0x1c, 0x18}, 0x0044);
  decl(0x0041, kCharacteristicType, {0x0a, 0x42, 0x00, 0x1e, 0x2a});
  // The empty bytes are not an answer: a permitted read of this handle is handed on. Handle 0x0044
  // is held the same way but lacks write permission, so a prepare there is refused by the server
  // itself and never handed on.
  value(0x0042, BaseUuid(0x2a1e), kRead | kWrite, {}, kMaxValueLength,
        Holder::kApplication);
  decl(0x0043, kCharacteristicType, {0x02, 0x44, 0x00, 0x1f, 0x2a});
  value(0x0044, BaseUuid(0x2a1f), kRead, {}, kMaxValueLength,
        Holder::kApplication);
  return t;
}

// Each level includes the one before it: the loop below sets encryption for both of the higher
// two.
enum Level { kOpen, kEncrypted, kAuthenticated };

// The exchanges of the GATT server test groups (MTU exchange, discovery,
// read, write) and the ATT rules for what no group names, as one bearer
// sees them in order: each row's request, sent at that link security, gets
// exactly that response (empty: none), or is handed to the application.
TEST(AttPduTest, ServerAnswersEachExchangeAsTheCoreRulesSay) {
  const Bytes8 kNone;
  const Bytes8 long_value = Bytes(30, 0x40);
  // The rows share one table and one link, so their order is part of the test. Handle 0x0008 is
  // written with aa bb, then cc, then 11 to 55 in two parts, and later reads expect what the
  // latest successful write left. Moving or removing a write row changes the result of the rows
  // after it.
  struct Row {
    const char* id;    // the test group's case, or the group for ATT rules
    const char* rule;  // the rule the response follows
    Level level;
    // The whole PDU, opcode first and fields little-endian. For example 08 05 00 0f 00 03 28 is
    // Read By Type from handle 0x0005 to 0x000F for type 0x2803.
    Bytes8 request;
    // An error is 01, the request's opcode, a handle and the code. The handle is the refused
    // attribute or the start of the search; it is 0 when the PDU was malformed or unknown. In list
    // responses the second byte is the entry size: 07 is a handle plus a five-byte declaration,
    // and three of them fill 2 + 21 = 23 bytes.
    Bytes8 response;
    // Tells a request handed to the application from one that was dropped. Both have an empty
    // response, so the response alone can't separate them.
    bool deferred;
  } rows[] = {
      // MTU: the server answers its receive MTU; below 23 the bearer stays
      // at 23 (the long read further down still gets 22 bytes a part).
      {"TP/GAC/SR/BV-01-C",
       "Exchange MTU: the server's Rx MTU",
       kOpen,
       {0x02, 0x0a, 0x00},
       {0x03, 0xf7, 0x00},
       false},

      // Discover all primary services: one UUID size per response, the
      // group's end handle, Attribute Not Found past the last.
      {"TP/GAD/SR/BV-01-C",
       "Read By Group Type: first entry sets the length",
       kOpen,
       {0x10, 0x01, 0x00, 0xff, 0xff, 0x00, 0x28},
       {0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18},
       false},
      {"TP/GAD/SR/BV-01-C",
       "Read By Group Type: 128-bit entry alone",
       kOpen,
       {0x10, 0x04, 0x00, 0xff, 0xff, 0x00, 0x28},
       Cat({{0x11, 0x14, 0x04, 0x00, 0x0f, 0x00}, kU1Wire}),
       false},
      {"TP/GAD/SR/BV-01-C",
       "Read By Group Type: secondary groups skipped",
       kOpen,
       {0x10, 0x10, 0x00, 0xff, 0xff, 0x00, 0x28},
       {0x11, 0x06, 0x40, 0x00, 0x44, 0x00, 0x1c, 0x18},
       false},
      {"TP/GAD/SR/BV-01-C",
       "Read By Group Type: Attribute Not Found ends it",
       kOpen,
       {0x10, 0x45, 0x00, 0xff, 0xff, 0x00, 0x28},
       {0x01, 0x10, 0x45, 0x00, 0x0a},
       false},
      {"GAD",
       "Read By Group Type: secondary services by their type",
       kOpen,
       {0x10, 0x01, 0x00, 0xff, 0xff, 0x01, 0x28},
       {0x11, 0x06, 0x10, 0x00, 0x12, 0x00, 0x0f, 0x18},
       false},
      {"GAD",
       "Read By Group Type: not a grouping type is 0x10",
       kOpen,
       {0x10, 0x01, 0x00, 0xff, 0xff, 0x03, 0x28},
       {0x01, 0x10, 0x01, 0x00, 0x10},
       false},
      // Discover primary services by UUID.
      {"TP/GAD/SR/BV-02-C",
       "Find By Type Value: handle and group end",
       kOpen,
       {0x06, 0x01, 0x00, 0xff, 0xff, 0x00, 0x28, 0x00, 0x18},
       {0x07, 0x01, 0x00, 0x03, 0x00},
       false},
      {"TP/GAD/SR/BV-02-C",
       "Find By Type Value: Attribute Not Found ends it",
       kOpen,
       {0x06, 0x04, 0x00, 0xff, 0xff, 0x00, 0x28, 0x00, 0x18},
       {0x01, 0x06, 0x04, 0x00, 0x0a},
       false},
      {"TP/GAD/SR/BV-02-C",
       "Find By Type Value: a 128-bit value",
       kOpen,
       Cat({{0x06, 0x01, 0x00, 0xff, 0xff, 0x00, 0x28}, kU1Wire}),
       {0x07, 0x04, 0x00, 0x0f, 0x00},
       false},
      // Find included services: 6-byte value with a 16-bit UUID, 4-byte
      // without; the 128-bit UUID is read from the service declaration.
      {"TP/GAD/SR/BV-03-C",
       "Read By Type 0x2802: 16-bit include",
       kOpen,
       {0x08, 0x04, 0x00, 0x0f, 0x00, 0x02, 0x28},
       {0x09, 0x08, 0x05, 0x00, 0x10, 0x00, 0x12, 0x00, 0x0f, 0x18},
       false},
      {"TP/GAD/SR/BV-03-C",
       "Read By Type 0x2802: 128-bit include",
       kOpen,
       {0x08, 0x06, 0x00, 0x0f, 0x00, 0x02, 0x28},
       {0x09, 0x06, 0x06, 0x00, 0x20, 0x00, 0x22, 0x00},
       false},
      {"TP/GAD/SR/BV-03-C",
       "Read By Type 0x2802: Attribute Not Found",
       kOpen,
       {0x08, 0x07, 0x00, 0x0f, 0x00, 0x02, 0x28},
       {0x01, 0x08, 0x07, 0x00, 0x0a},
       false},
      {"TP/GAD/SR/BV-03-C",
       "Read: a 128-bit service declaration",
       kOpen,
       {0x0a, 0x20, 0x00},
       Cat({{0x0b}, kU3Wire}),
       false},
      // Discover all characteristics: 19-byte declaration alone, then the
      // 5-byte ones three to a response at MTU 23.
      {"TP/GAD/SR/BV-04-C",
       "Read By Type 0x2803: 128-bit declaration",
       kOpen,
       {0x08, 0x05, 0x00, 0x0f, 0x00, 0x03, 0x28},
       Cat({{0x09, 0x15, 0x07, 0x00, 0x0a, 0x08, 0x00}, kU2Wire}),
       false},
      {"TP/GAD/SR/BV-04-C",
       "Read By Type 0x2803: 16-bit declarations",
       kOpen,
       {0x08, 0x08, 0x00, 0x0f, 0x00, 0x03, 0x28},
       {0x09, 0x07, 0x0a, 0x00, 0x02, 0x0b, 0x00, 0x19, 0x2a, 0x0c, 0x00, 0x02,
        0x0d, 0x00, 0x1a, 0x2a, 0x0e, 0x00, 0x08, 0x0f, 0x00, 0x1b, 0x2a},
       false},
      {"TP/GAD/SR/BV-04-C",
       "Read By Type 0x2803: Attribute Not Found",
       kOpen,
       {0x08, 0x0f, 0x00, 0x0f, 0x00, 0x03, 0x28},
       {0x01, 0x08, 0x0f, 0x00, 0x0a},
       false},
      // Discover all descriptors: one format per response.
      {"TP/GAD/SR/BV-06-C",
       "Find Information: format 2 alone",
       kOpen,
       {0x04, 0x08, 0x00, 0x0a, 0x00},
       Cat({{0x05, 0x02, 0x08, 0x00}, kU2Wire}),
       false},
      {"TP/GAD/SR/BV-06-C",
       "Find Information: format 1",
       kOpen,
       {0x04, 0x09, 0x00, 0x0a, 0x00},
       {0x05, 0x01, 0x09, 0x00, 0x02, 0x29, 0x0a, 0x00, 0x03, 0x28},
       false},
      {"TP/GAD/SR/BV-06-C",
       "Find Information: Attribute Not Found",
       kOpen,
       {0x04, 0x45, 0x00, 0xff, 0xff},
       {0x01, 0x04, 0x45, 0x00, 0x0a},
       false},
      {"GAD",
       "Find Information: start above end is 0x01",
       kOpen,
       {0x04, 0x0a, 0x00, 0x09, 0x00},
       {0x01, 0x04, 0x0a, 0x00, 0x01},
       false},
      {"GAD",
       "Read By Type: start handle 0 is 0x01",
       kOpen,
       {0x08, 0x00, 0x00, 0xff, 0xff, 0x03, 0x28},
       {0x01, 0x08, 0x00, 0x00, 0x01},
       false},
      // Declaration values in wire form.
      {"GAD",
       "service declaration: 2-byte little-endian UUID",
       kOpen,
       {0x0a, 0x01, 0x00},
       {0x0b, 0x00, 0x18},
       false},
      {"GAD",
       "characteristic declaration: 5 bytes",
       kOpen,
       {0x0a, 0x0a, 0x00},
       {0x0b, 0x02, 0x0b, 0x00, 0x19, 0x2a},
       false},
      {"GAD",
       "characteristic declaration: 19 bytes",
       kOpen,
       {0x0a, 0x07, 0x00},
       Cat({{0x0b, 0x0a, 0x08, 0x00}, kU2Wire}),
       false},
      {"GAD",
       "include declaration: 6 bytes",
       kOpen,
       {0x0a, 0x05, 0x00},
       {0x0b, 0x10, 0x00, 0x12, 0x00, 0x0f, 0x18},
       false},
      {"GAD",
       "include declaration: 4 bytes",
       kOpen,
       {0x0a, 0x06, 0x00},
       {0x0b, 0x20, 0x00, 0x22, 0x00},
       false},

      // Read.
      {"TP/GAR/SR/BV-01-C",
       "Read",
       kOpen,
       {0x0a, 0x08, 0x00},
       {0x0b, 0x01, 0x02, 0x03, 0x04},
       false},
      {"TP/GAR/SR/BI-01-C",
       "Read: no such handle is 0x01",
       kOpen,
       {0x0a, 0x30, 0x00},
       {0x01, 0x0a, 0x30, 0x00, 0x01},
       false},
      {"TP/GAR/SR/BI-02-C",
       "Read: no read permission is 0x02",
       kOpen,
       {0x0a, 0x0f, 0x00},
       {0x01, 0x0a, 0x0f, 0x00, 0x02},
       false},
      {"TP/GAR/SR/BI-04-C",
       "Read: unauthenticated link is 0x05",
       kOpen,
       {0x0a, 0x0d, 0x00},
       {0x01, 0x0a, 0x0d, 0x00, 0x05},
       false},
      {"GAR",
       "Read: unencrypted link is 0x0F",
       kOpen,
       {0x0a, 0x0b, 0x00},
       {0x01, 0x0a, 0x0b, 0x00, 0x0f},
       false},
      {"TP/GAR/SR/BV-03-C",
       "Read By Type: a 16-bit characteristic UUID",
       kOpen,
       {0x08, 0x01, 0x00, 0xff, 0xff, 0x00, 0x2a},
       {0x09, 0x04, 0x03, 0x00, 'a', 'b'},
       false},
      {"TP/GAR/SR/BV-03-C",
       "Read By Type: a 128-bit characteristic UUID",
       kOpen,
       Cat({{0x08, 0x01, 0x00, 0xff, 0xff}, kU2Wire}),
       {0x09, 0x06, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04},
       false},
      {"TP/GAR/SR/BI-06-C",
       "Read By Type: no read permission is 0x02",
       kOpen,
       {0x08, 0x01, 0x00, 0xff, 0xff, 0x1b, 0x2a},
       {0x01, 0x08, 0x0f, 0x00, 0x02},
       false},
      {"TP/GAR/SR/BI-07-C",
       "Read By Type: no such type is 0x0A",
       kOpen,
       {0x08, 0x01, 0x00, 0xff, 0xff, 0x99, 0x99},
       {0x01, 0x08, 0x01, 0x00, 0x0a},
       false},
      {"GAR",
       "Read By Type: unencrypted link is 0x0F",
       kOpen,
       {0x08, 0x01, 0x00, 0xff, 0xff, 0x19, 0x2a},
       {0x01, 0x08, 0x0b, 0x00, 0x0f},
       false},
      // Read long: MTU - 1 a part, an empty part at the end, past it 0x07.
      {"TP/GAR/SR/BV-04-C",
       "Read: first MTU - 1 bytes",
       kOpen,
       {0x0a, 0x12, 0x00},
       Cat({{0x0b}, Bytes8(long_value.begin(), long_value.begin() + 22)}),
       false},
      {"TP/GAR/SR/BV-04-C",
       "Read Blob: the rest from the offset",
       kOpen,
       {0x0c, 0x12, 0x00, 0x16, 0x00},
       Cat({{0x0d}, Bytes8(long_value.begin() + 22, long_value.end())}),
       false},
      {"TP/GAR/SR/BV-04-C",
       "Read Blob: at the end, empty",
       kOpen,
       {0x0c, 0x12, 0x00, 0x1e, 0x00},
       {0x0d},
       false},
      {"TP/GAR/SR/BI-13-C",
       "Read Blob: past the end is 0x07",
       kOpen,
       {0x0c, 0x12, 0x00, 0x1f, 0x00},
       {0x01, 0x0c, 0x12, 0x00, 0x07},
       false},
      {"TP/GAR/SR/BI-12-C",
       "Read Blob: no read permission is 0x02",
       kOpen,
       {0x0c, 0x0f, 0x00, 0x00, 0x00},
       {0x01, 0x0c, 0x0f, 0x00, 0x02},
       false},
      {"TP/GAR/SR/BI-14-C",
       "Read Blob: no such handle is 0x01",
       kOpen,
       {0x0c, 0x30, 0x00, 0x00, 0x00},
       {0x01, 0x0c, 0x30, 0x00, 0x01},
       false},
      // Read multiple: values joined; the first refused handle is named.
      {"TP/GAR/SR/BV-05-C",
       "Read Multiple",
       kOpen,
       {0x0e, 0x03, 0x00, 0x08, 0x00},
       {0x0f, 'a', 'b', 0x01, 0x02, 0x03, 0x04},
       false},
      {"TP/GAR/SR/BI-18-C",
       "Read Multiple: no read permission is 0x02",
       kOpen,
       {0x0e, 0x03, 0x00, 0x0f, 0x00},
       {0x01, 0x0e, 0x0f, 0x00, 0x02},
       false},
      {"TP/GAR/SR/BI-19-C",
       "Read Multiple: no such handle is 0x01",
       kOpen,
       {0x0e, 0x03, 0x00, 0x30, 0x00},
       {0x01, 0x0e, 0x30, 0x00, 0x01},
       false},
      // Security raised by pairing: encryption first, then authentication.
      {"GAR",
       "Read: encrypted link serves an encrypted value",
       kEncrypted,
       {0x0a, 0x0b, 0x00},
       {0x0b, 0x55},
       false},
      {"TP/GAR/SR/BI-04-C",
       "Read: encryption alone is still 0x05",
       kEncrypted,
       {0x0a, 0x0d, 0x00},
       {0x01, 0x0a, 0x0d, 0x00, 0x05},
       false},
      {"GAR",
       "Read: authenticated link",
       kAuthenticated,
       {0x0a, 0x0d, 0x00},
       {0x0b, 0x66},
       false},

      // Write.
      {"TP/GAW/SR/BV-03-C",
       "Write Request",
       kOpen,
       {0x12, 0x08, 0x00, 0xaa, 0xbb},
       {0x13},
       false},
      {"TP/GAW/SR/BV-03-C",
       "Write Request: the value replaced",
       kOpen,
       {0x0a, 0x08, 0x00},
       {0x0b, 0xaa, 0xbb},
       false},
      {"TP/GAW/SR/BI-02-C",
       "Write Request: no such handle is 0x01",
       kOpen,
       {0x12, 0x30, 0x00, 0x01},
       {0x01, 0x12, 0x30, 0x00, 0x01},
       false},
      {"TP/GAW/SR/BI-03-C",
       "Write Request: no write permission is 0x03",
       kOpen,
       {0x12, 0x03, 0x00, 0x01},
       {0x01, 0x12, 0x03, 0x00, 0x03},
       false},
      {"GAW",
       "Write Request: longer than the attribute is 0x0D",
       kOpen,
       {0x12, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0x01, 0x12, 0x08, 0x00, 0x0d},
       false},
      {"TP/GAW/SR/BV-01-C",
       "Write Command: no response",
       kOpen,
       {0x52, 0x08, 0x00, 0xcc},
       kNone,
       false},
      {"TP/GAW/SR/BV-01-C",
       "Write Command: the value replaced",
       kOpen,
       {0x0a, 0x08, 0x00},
       {0x0b, 0xcc},
       false},
      {"GAW",
       "Write Command refused: still no response",
       kOpen,
       {0x52, 0x03, 0x00, 0x01},
       kNone,
       false},
      // The configuration descriptor: 2 bytes, per link.
      {"TP/GAW/SR/BV-08-C",
       "Write Request: configuration descriptor",
       kOpen,
       {0x12, 0x09, 0x00, 0x01, 0x00},
       {0x13},
       false},
      {"TP/GAR/SR/BV-06-C",
       "Read: configuration descriptor",
       kOpen,
       {0x0a, 0x09, 0x00},
       {0x0b, 0x01, 0x00},
       false},
      {"GAW",
       "Write Request: 1-byte configuration is 0x0D",
       kOpen,
       {0x12, 0x09, 0x00, 0x02},
       {0x01, 0x12, 0x09, 0x00, 0x0d},
       false},
      // Long writes: each part echoed; checks of offset and length wait
      // for execute; a cancel drops the queue.
      {"TP/GAW/SR/BV-05-C",
       "Prepare Write: the response echoes the request",
       kOpen,
       {0x16, 0x08, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33},
       {0x17, 0x08, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33},
       false},
      {"TP/GAW/SR/BV-05-C",
       "Prepare Write: second part echoed",
       kOpen,
       {0x16, 0x08, 0x00, 0x03, 0x00, 0x44, 0x55},
       {0x17, 0x08, 0x00, 0x03, 0x00, 0x44, 0x55},
       false},
      {"TP/GAW/SR/BV-05-C",
       "Execute Write 0x01 commits",
       kOpen,
       {0x18, 0x01},
       {0x19},
       false},
      {"TP/GAW/SR/BV-05-C",
       "Execute Write: the parts joined",
       kOpen,
       {0x0a, 0x08, 0x00},
       {0x0b, 0x11, 0x22, 0x33, 0x44, 0x55},
       false},
      {"TP/GAW/SR/BI-07-C",
       "Prepare Write: no such handle is 0x01",
       kOpen,
       {0x16, 0x30, 0x00, 0x00, 0x00, 0x01},
       {0x01, 0x16, 0x30, 0x00, 0x01},
       false},
      {"TP/GAW/SR/BI-12-C",
       "Prepare Write: no write permission is 0x03 at prepare time",
       kOpen,
       {0x16, 0x03, 0x00, 0x00, 0x00, 0x01},
       {0x01, 0x16, 0x03, 0x00, 0x03},
       false},
      {"TP/GAW/SR/BI-13-C",
       "Prepare Write: a bad offset is accepted",
       kOpen,
       {0x16, 0x08, 0x00, 0x09, 0x00, 0x01},
       {0x17, 0x08, 0x00, 0x09, 0x00, 0x01},
       false},
      {"TP/GAW/SR/BI-13-C",
       "Execute Write: the bad offset is 0x07",
       kOpen,
       {0x18, 0x01},
       {0x01, 0x18, 0x08, 0x00, 0x07},
       false},
      {"GAW",
       "Prepare Write: a part too long for the attribute",
       kOpen,
       {0x16, 0x08, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0x17, 0x08, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       false},
      {"GAW",
       "Execute Write: the length is 0x0D",
       kOpen,
       {0x18, 0x01},
       {0x01, 0x18, 0x08, 0x00, 0x0d},
       false},
      {"GAW",
       "Prepare Write: a part to cancel",
       kOpen,
       {0x16, 0x08, 0x00, 0x00, 0x00, 0xee},
       {0x17, 0x08, 0x00, 0x00, 0x00, 0xee},
       false},
      {"GAW", "Execute Write 0x00 cancels", kOpen, {0x18, 0x00}, {0x19}, false},
      {"GAW",
       "failed and cancelled writes left the value",
       kOpen,
       {0x0a, 0x08, 0x00},
       {0x0b, 0x11, 0x22, 0x33, 0x44, 0x55},
       false},

      // What the application holds is checked first, then handed on.
      {"GAR",
       "Read: an application value is passed on",
       kOpen,
       {0x0a, 0x42, 0x00},
       kNone,
       true},
      {"GAW",
       "Prepare Write: an application value is passed on",
       kOpen,
       {0x16, 0x42, 0x00, 0x00, 0x00, 0x01},
       kNone,
       true},
      {"GAW",
       "Execute Write: passed on after passed-on parts",
       kOpen,
       {0x18, 0x01},
       kNone,
       true},
      {"TP/GAW/SR/BI-12-C",
       "Prepare Write: no write permission is the server's own 0x03",
       kOpen,
       {0x16, 0x44, 0x00, 0x00, 0x00, 0x01},
       {0x01, 0x16, 0x44, 0x00, 0x03},
       false},

      // Robustness.
      {"ATT",
       "an unknown request is 0x06",
       kOpen,
       {0x30, 0x01, 0x02},
       {0x01, 0x30, 0x00, 0x00, 0x06},
       false},
      {"ATT",
       "an unknown command is dropped",
       kOpen,
       {0x70, 0x01, 0x02},
       kNone,
       false},
      {"ATT", "a signed write without signing support is dropped", kOpen,
       Cat({{0xd2, 0x08, 0x00, 0x01}, Bytes8(12, 0)}), kNone, false},
      {"ATT",
       "a confirmation nothing asked for is dropped",
       kOpen,
       {0x1e},
       kNone,
       false},
      {"ATT",
       "Read too short is 0x04",
       kOpen,
       {0x0a, 0x08},
       {0x01, 0x0a, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "Read too long is 0x04",
       kOpen,
       {0x0a, 0x08, 0x00, 0x00},
       {0x01, 0x0a, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "Find Information too short is 0x04",
       kOpen,
       {0x04, 0x01, 0x00},
       {0x01, 0x04, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "a 3-byte UUID is 0x04",
       kOpen,
       {0x08, 0x01, 0x00, 0xff, 0xff, 0x00, 0x28, 0x00},
       {0x01, 0x08, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "Execute Write flags other than 0 and 1 are 0x04",
       kOpen,
       {0x18, 0x02},
       {0x01, 0x18, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "Exchange MTU too short is 0x04",
       kOpen,
       {0x02, 0x17},
       {0x01, 0x02, 0x00, 0x00, 0x04},
       false},
      {"ATT",
       "a PDU longer than the MTU is 0x04",
       kOpen,
       Cat({{0x12, 0x08, 0x00}, Bytes8(21, 0)}),
       {0x01, 0x12, 0x00, 0x00, 0x04},
       false},
  };
  Table table = PduDatabase();
  ServerLink link;
  // Left at the defaults, from which the first row expects a receive MTU of 0x00f7, or 247.
  ServerOptions options;
  for (const Row& row : rows) {
    // Security is set directly before each row, with no pairing exchange, and can go down again:
    // the write rows return to an open link after the authenticated read.
    link.security.encrypted = row.level != kOpen;
    link.security.authenticated = row.level == kAuthenticated;
    const Served served = Serve(&table, &link, options, row.request);
    EXPECT_EQ(row.response, served.response) << row.id << ": " << row.rule;
    EXPECT_EQ(row.deferred, served.deferred) << row.id << ": " << row.rule;
  }
  // The first row offers 10. The smaller side wins, but the result may not fall below 23. The rows
  // that expect 22-byte parts depend on this, as does the last one, where a 24-byte PDU is one
  // byte too long.
  EXPECT_EQ(kMinMtu, link.mtu) << "an MTU request of 10 leaves 23";
}

// The client's discovery against the same server: every loop ends with
// Attribute Not Found, 16- and 128-bit entries come apart, the secondary
// services are found through their includes.
TEST(AttPduTest, DiscoveryOverPdusListsTheDatabase) {
  Table table = PduDatabase();
  ServerLink link;
  ServerOptions options;
  std::vector<std::string> sent;
  // Stands in for the transport: it logs the request as text, lets the server answer at once and
  // reports that the exchange worked. Link and table are captured by reference, so state carries
  // over from one request to the next.
  Exchange exchange = [&](const Bytes8& request, Bytes8* response) {
    sent.push_back(PduText(request));
    *response = Serve(&table, &link, options, request).response;
    return true;
  };
  std::vector<btgatt_db_element_t> found;
  uint8_t error = 0xFF;
  // A null filter asks for all services in the handle range.
  ASSERT_TRUE(Discover(exchange, nullptr, 1, 0xFFFF, &found, &error));
  // What discovery should report, one entry per service, include, characteristic value or
  // descriptor. A characteristic appears under its value handle, so the declaration at 2 gives an
  // entry at 3. An include has its own handle but the range of the service it points to: handle 5,
  // range 0x10 to 0x12.
  struct Expected {
    btgatt_db_attribute_type_t type;
    uint16_t handle, start, end;
    bt_uuid_t uuid;
    uint8_t properties;
  } expected[] = {
      {BTGATT_DB_PRIMARY_SERVICE, 1, 1, 3, BaseUuid(0x1800), 0},
      {BTGATT_DB_CHARACTERISTIC, 3, 3, 3, BaseUuid(0x2a00), 0x02},
      {BTGATT_DB_PRIMARY_SERVICE, 4, 4, 0x0F, Long(kU1), 0},
      {BTGATT_DB_INCLUDED_SERVICE, 5, 0x10, 0x12, BaseUuid(0x180f), 0},
      {BTGATT_DB_INCLUDED_SERVICE, 6, 0x20, 0x22, Long(kU3), 0},
      {BTGATT_DB_CHARACTERISTIC, 8, 8, 8, Long(kU2), 0x0a},
      {BTGATT_DB_DESCRIPTOR, 9, 9, 9, BaseUuid(kCccdType), 0},
      {BTGATT_DB_CHARACTERISTIC, 0x0B, 0x0B, 0x0B, BaseUuid(0x2a19), 0x02},
      {BTGATT_DB_CHARACTERISTIC, 0x0D, 0x0D, 0x0D, BaseUuid(0x2a1a), 0x02},
      {BTGATT_DB_CHARACTERISTIC, 0x0F, 0x0F, 0x0F, BaseUuid(0x2a1b), 0x08},
      {BTGATT_DB_SECONDARY_SERVICE, 0x10, 0x10, 0x12, BaseUuid(0x180f), 0},
      {BTGATT_DB_CHARACTERISTIC, 0x12, 0x12, 0x12, BaseUuid(0x2a1c), 0x02},
      {BTGATT_DB_SECONDARY_SERVICE, 0x20, 0x20, 0x22, Long(kU3), 0},
      {BTGATT_DB_CHARACTERISTIC, 0x22, 0x22, 0x22, BaseUuid(0x2a1d), 0x02},
      {BTGATT_DB_PRIMARY_SERVICE, 0x40, 0x40, 0x44, BaseUuid(0x181c), 0},
      {BTGATT_DB_CHARACTERISTIC, 0x42, 0x42, 0x42, BaseUuid(0x2a1e), 0x0a},
      {BTGATT_DB_CHARACTERISTIC, 0x44, 0x44, 0x44, BaseUuid(0x2a1f), 0x02},
  };
  // Must stop the test on a mismatch, because the loop below runs over found and would index past
  // the end of expected if found were longer.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const Expected& e = expected[i];
    // Ids count from 1 in the order of the list, so index 0 has id 1.
    EXPECT_EQ(static_cast<int>(i) + 1, found[i].id);
    EXPECT_EQ(e.type, found[i].type) << i;
    EXPECT_EQ(e.handle, found[i].attribute_handle) << i;
    EXPECT_EQ(e.start, found[i].start_handle) << i;
    EXPECT_EQ(e.end, found[i].end_handle) << i;
    // 16-bit UUIDs are expected in their expanded 128-bit form. The include at handle 6 carries no
    // UUID, so kU3 can appear there only if discovery went on to read the declaration at 0x0020.
    EXPECT_TRUE(SameUuid(e.uuid, found[i].uuid)) << i;
    EXPECT_EQ(e.properties, found[i].properties) << i;
  }
  // The primary service loop ran to Attribute Not Found past the last group.
  EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(),
                                  "read_by_group_type 0x0045-0xffff 0x2800"));

  // By UUID: Find By Type Value, only that service.
  const bt_uuid_t filter = Long(kU1);
  // Reuses found, which still holds the full list. The count of 8 below shows that Discover starts
  // the list afresh and does not append to it.
  ASSERT_TRUE(Discover(exchange, &filter, 1, 0xFFFF, &found, &error));
  ASSERT_EQ(8u, found.size());  // the service, its includes, its parts
  EXPECT_EQ(BTGATT_DB_PRIMARY_SERVICE, found[0].type);
  EXPECT_EQ(4, found[0].attribute_handle);
  for (const btgatt_db_element_t& e : found) {
    // Tests the element's own handle and not start_handle, because the two includes at 5 and 6
    // rightly point to ranges at 0x10 and 0x20, outside this service.
    EXPECT_TRUE(e.attribute_handle >= 4 && e.attribute_handle <= 0x0F)
        << "an element of another service: " << e.attribute_handle;
  }
  // The log still holds the requests of the first discovery, so this searches both runs. The text
  // gives the range and the type but not the UUID being looked for.
  EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(),
                                  "find_by_type_value 0x0001-0xffff 0x2800"));
}

}  // namespace
}  // namespace att
}  // namespace bt_sim
