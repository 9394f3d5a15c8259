/*
 * Exercises the property record functions: deep copies, release, name records, comparison, and the
 * assertions that end the process. Many inputs come from Borrowed and point at bytes the test
 * itself holds, so they must never reach property_free. Records from property_new_name that a test
 * inspects sit in an OwnedProperty, which releases them at scope end, while array copies are
 * released by hand with the same count that made them. The table-driven tests label a failure with
 * its row's name, so a new case is one more row.
 */
#include "btcore/property.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "osi/allocator.h"

namespace {

using ::testing::HasSubstr;

// The 248 characters a name may keep plus one terminator. It is an int because it is compared with
// a record's len.
constexpr int kNameBuffer = 249;

// A record that borrows `bytes` (not made by this module).
bt_property_t Borrowed(bt_property_type_t type, const void* bytes, int len) {
  // The const_cast is needed because val is a plain void pointer; the functions given these
  // records only read through it.
  return bt_property_t{type, len, const_cast<void*>(bytes)};
}

// Goes through property_as_name, so a record of another type ends the process here. The strnlen
// bound keeps the read inside the buffer even if the terminator were missing.
std::string NameText(const bt_property_t* property) {
  const bt_bdname_t* name = property_as_name(property);
  return std::string(
      reinterpret_cast<const char*>(name->name),
      strnlen(reinterpret_cast<const char*>(name->name), sizeof(name->name)));
}

// property_free releases the value and then the record through osi_free, so the default delete of
// unique_ptr would neither match the allocator nor release the value.
struct PropertyDeleter {
  void operator()(bt_property_t* property) const { property_free(property); }
};
using OwnedProperty = std::unique_ptr<bt_property_t, PropertyDeleter>;

TEST(PropertyCopyTest, CopyIsDeepAndIndependent) {
  char name[] = "device";
  uint32_t device_class = 0x5a020c;
  unsigned char empty = 0;
  // The name has length 6 and so leaves out its terminator, and the last record has a non-null
  // value of length 0, which must still get a block of its own.
  bt_property_t source[] = {
      Borrowed(BT_PROPERTY_BDNAME, name, 6),
      Borrowed(BT_PROPERTY_CLASS_OF_DEVICE, &device_class, 4),
      Borrowed(BT_PROPERTY_UUIDS, &empty, 0),
  };
  const size_t count = sizeof(source) / sizeof(source[0]);

  bt_property_t* copy = property_copy_array(source, count);
  ASSERT_NE(nullptr, copy);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(source[i].type, copy[i].type);
    EXPECT_EQ(source[i].len, copy[i].len);
    ASSERT_NE(nullptr, copy[i].val) << "a value block even for length 0";
    // Equal pointers would mean a shallow copy, and property_free_array would then free the test's
    // own stack memory.
    EXPECT_NE(source[i].val, copy[i].val);
    EXPECT_TRUE(property_equals(&source[i], &copy[i]));
  }

  // Changing the source afterwards leaves the copy alone.
  name[0] = 'X';
  device_class = 0;
  EXPECT_EQ(0, memcmp(copy[0].val, "device", 6));
  EXPECT_EQ(0x5a020cu, *static_cast<uint32_t*>(copy[1].val));
  // Both lengths are still 6, so the bytes are compared directly, and 'X' against 'd' makes the
  // records differ.
  EXPECT_FALSE(property_equals(&source[0], &copy[0]));
  // The source records themselves are unchanged by the copy.
  EXPECT_EQ(name, source[0].val);
  EXPECT_EQ(6, source[0].len);

  property_free_array(copy, count);
}

// A count of 0 still needs a non-null array pointer, because the assertion on it comes before the
// count is looked at. The result is a real, empty allocation that has to be freed.
TEST(PropertyCopyTest, EmptyArrayCopiesAndFrees) {
  bt_property_t unused = Borrowed(BT_PROPERTY_BDNAME, "", 0);
  bt_property_t* copy = property_copy_array(&unused, 0);
  EXPECT_NE(nullptr, copy);
  property_free_array(copy, 0);
}

// Records that carry no readable value (a negative length, or a positive
// length with a null value, as a hostile module may send) are copied as an
// empty value; the records beside them are copied as usual.
TEST(PropertyCopyTest, RecordsWithoutAValueCopyAsEmptyValue) {
  const char bytes[] = "abc";
  // The second length is the smallest int, written as a subtraction because 2147483648 does not
  // fit an int literal. The two null values carry a plausible length and the largest one, so a
  // copy that trusted len would read through null. The last record shows that bad neighbours do
  // not disturb a good one.
  bt_property_t source[] = {
      Borrowed(BT_PROPERTY_BDNAME, bytes, -1),
      Borrowed(BT_PROPERTY_SERVICE_RECORD, bytes, -2147483647 - 1),
      Borrowed(BT_PROPERTY_BDNAME, nullptr, 249),
      Borrowed(BT_PROPERTY_CLASS_OF_DEVICE, nullptr, 2147483647),
      Borrowed(BT_PROPERTY_BDNAME, bytes, 3),
  };
  bt_property_t* copy = property_copy_array(source, 5);
  ASSERT_NE(nullptr, copy);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(source[i].type, copy[i].type) << i;
    EXPECT_EQ(0, copy[i].len) << i;
    EXPECT_NE(nullptr, copy[i].val) << i;
  }
  EXPECT_EQ(3, copy[4].len);
  EXPECT_EQ(0, memcmp(copy[4].val, "abc", 3));
  property_free_array(copy, 5);
}

TEST(PropertyFreeTest, NullDoesNothing) {
  property_free(nullptr);
  property_free_array(nullptr, 0);
  // With a count of 5 the null check has to come before the loop, which would otherwise read
  // properties[0].
  property_free_array(nullptr, 5);
  SUCCEED();
}

TEST(PropertyNameTest, NameIsCutAt248Characters) {
  struct Case {
    const char* name;
    size_t length;
    size_t kept;
  };
  // The lengths sit on both sides of the limit: 248 fits whole, and 249 is the first that loses a
  // character. For 300, strnlen stops at 248, so 248 bytes are copied and the one byte left
  // becomes the terminator.
  const Case cases[] = {
      {"empty", 0, 0},
      {"short", 5, 5},
      {"247 characters", 247, 247},
      {"exactly 248", 248, 248},
      {"249 characters", 249, 248},
      {"300 characters", 300, 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text sits in a block that ends at its terminator, so that a read
    // past it shows under the address sanitizer.
    std::unique_ptr<char, decltype(&free)> text(
        static_cast<char*>(malloc(c.length + 1)), &free);
    for (size_t i = 0; i < c.length; ++i)
      text.get()[i] = static_cast<char>('a' + i % 26);
    text.get()[c.length] = '\0';

    OwnedProperty property(property_new_name(text.get()));
    ASSERT_NE(nullptr, property);
    EXPECT_EQ(BT_PROPERTY_BDNAME, property->type);
    EXPECT_EQ(kNameBuffer, property->len);
    EXPECT_TRUE(property_is_name(property.get()));
    EXPECT_EQ(std::string(text.get(), c.kept), NameText(property.get()));
    // Zeros from the terminator to the end of the buffer.
    const unsigned char* bytes =
        static_cast<const unsigned char*>(property->val);
    // For "short" this is 249 - 5 = 244 zero bytes; for a cut name it is the single terminator.
    std::vector<unsigned char> rest(bytes + c.kept, bytes + kNameBuffer);
    EXPECT_EQ(std::vector<unsigned char>(kNameBuffer - c.kept, 0), rest);
  }
}

// The answer depends on the type alone: the value and length are never looked at, and a remote
// friendly name does not count as a name.
TEST(PropertyNameTest, IsNameFollowsType) {
  int value = 0;
  bt_property_t address = Borrowed(BT_PROPERTY_BDADDR, &value, 4);
  bt_property_t remote = Borrowed(BT_PROPERTY_REMOTE_FRIENDLY_NAME, &value, 4);
  EXPECT_FALSE(property_is_name(&address));
  EXPECT_FALSE(property_is_name(&remote));
  OwnedProperty name(property_new_name("x"));
  EXPECT_TRUE(property_is_name(name.get()));
}

TEST(PropertyEqualsTest, Table) {
  OwnedProperty hello_a(property_new_name("hello"));
  OwnedProperty hello_b(property_new_name("hello"));
  OwnedProperty world(property_new_name("world"));
  OwnedProperty empty_name(property_new_name(""));
  const char hello_text[] = "hello";
  const char hellp_text[] = "hellp";
  // Lengths 5, 6 and 4 over the same text give the exact name, the name with its terminator
  // counted, and a prefix. Against the 249-byte record, whose text measures 5, only the first is
  // equal.
  bt_property_t hello_exact = Borrowed(BT_PROPERTY_BDNAME, hello_text, 5);
  bt_property_t hello_terminated = Borrowed(BT_PROPERTY_BDNAME, hello_text, 6);
  bt_property_t hell_exact = Borrowed(BT_PROPERTY_BDNAME, hello_text, 4);
  bt_property_t hellp_exact = Borrowed(BT_PROPERTY_BDNAME, hellp_text, 5);
  bt_property_t empty_exact = Borrowed(BT_PROPERTY_BDNAME, "", 0);
  bt_property_t hello_other_type = Borrowed(BT_PROPERTY_BDADDR, hello_text, 5);
  // The exact-length rule covers BT_PROPERTY_BDNAME alone, so for this type lengths 5 and 6 differ
  // although the text is the same.
  bt_property_t hello_remote =
      Borrowed(BT_PROPERTY_REMOTE_FRIENDLY_NAME, hello_text, 5);
  bt_property_t hello_remote_terminated =
      Borrowed(BT_PROPERTY_REMOTE_FRIENDLY_NAME, hello_text, 6);
  // Equal negative lengths count as zero bytes, so memcmp is skipped and the pair is equal.
  bt_property_t negative_a =
      Borrowed(BT_PROPERTY_SERVICE_RECORD, hello_text, -4);
  bt_property_t negative_b =
      Borrowed(BT_PROPERTY_SERVICE_RECORD, hellp_text, -4);
  bt_property_t negative_name = Borrowed(BT_PROPERTY_BDNAME, hello_text, -1);

  struct Case {
    const char* name;
    const bt_property_t* first;
    const bt_property_t* second;
    bool equal;
  };
  // Name pairs of different lengths appear in both orders, because property_equals first sorts out
  // which record is the longer.
  const Case cases[] = {
      {"record with itself", hello_a.get(), hello_a.get(), true},
      {"two names from the same text", hello_a.get(), hello_b.get(), true},
      {"names from different texts", hello_a.get(), world.get(), false},
      {"record and null", hello_a.get(), nullptr, false},
      {"null and record", nullptr, hello_a.get(), false},
      {"two nulls", nullptr, nullptr, false},
      {"exact length and full buffer", &hello_exact, hello_a.get(), true},
      {"full buffer and exact length", hello_a.get(), &hello_exact, true},
      {"length counting the terminator", &hello_terminated, hello_a.get(),
       false},
      {"full buffer and terminator length", hello_a.get(), &hello_terminated,
       false},
      {"exact prefix of the text", &hell_exact, hello_a.get(), false},
      {"same length, last byte differs", &hellp_exact, hello_a.get(), false},
      {"empty name, exact and full buffer", &empty_exact, empty_name.get(),
       true},
      {"empty exact and a full name", &empty_exact, hello_a.get(), false},
      {"same bytes, different types", &hello_exact, &hello_other_type, false},
      {"other type, equal bytes", &hello_remote, &hello_remote, true},
      {"other type, different lengths", &hello_remote, &hello_remote_terminated,
       false},
      {"negative lengths compare no bytes", &negative_a, &negative_b, true},
      {"negative name length and full buffer", &negative_name, hello_a.get(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, property_equals(c.first, c.second)) << c.name;
  }
}

TEST(PropertyDeathTest, ChecksEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* report;
  };
  // Static storage lets the lambdas below use these records without capturing them.
  static int value;
  static bt_property_t not_a_name = Borrowed(BT_PROPERTY_BDADDR, &value, 4);
  static bt_property_t one = Borrowed(BT_PROPERTY_BDADDR, &value, 4);
  // The expected texts repeat the function name and the asserted expression, so renaming either in
  // property.cc means changing them here. SIZE_MAX / 2 exceeds the limit because a record is
  // larger than two bytes, and the assertion fires before the single record is read. For a null
  // record, property_as_name reports property_is_name, whose own assertion fails first.
  const Case cases[] = {
      {"copy of null", [] { property_copy_array(nullptr, 1); },
       "property_copy_array: assertion \"properties != NULL\" failed"},
      {"copy of a count that wraps",
       [] { property_copy_array(&one, SIZE_MAX / 2); },
       "property_copy_array: assertion \"count <= SIZE_MAX / "
       "sizeof(bt_property_t)\" failed"},
      {"name from null", [] { property_new_name(nullptr); },
       "property_new_name: assertion \"name != NULL\" failed"},
      {"is-name of null", [] { property_is_name(nullptr); },
       "property_is_name: assertion \"property != NULL\" failed"},
      {"as-name of null", [] { property_as_name(nullptr); },
       "property_is_name: assertion \"property != NULL\" failed"},
      {"as-name of another type", [] { property_as_name(&not_a_name); },
       "property_as_name: assertion \"property_is_name(property)\" failed"},
  };
  for (const Case& c : cases) {
    // EXPECT_DEATH runs the call in a child process, so the loop goes on to the next row after
    // each abort.
    EXPECT_DEATH(c.call(), HasSubstr(c.report)) << c.name;
  }
}

}  // namespace
