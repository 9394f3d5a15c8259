// Arbitrary property records into the property module: property_copy_array,
// property_equals, property_new_name, property_is_name, property_as_name,
// property_free and property_free_array.
//
// Every value is a heap block of exactly its record's length, so a read past
// it is caught. Beyond crashes and sanitizer reports, these must hold:
//  - a copy has the source's types, lengths (a negative length becomes 0) and
//    bytes, in values of its own, and equals its source;
//  - property_equals is symmetric, never true against null, and false for
//    records of different types;
//  - property_new_name gives a name record of length 249 holding the text
//    cut to 248 characters and zeros after it, and it equals the same name
//    reported with its exact length.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btcore/property.h"
#include "fuzz_input.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "property_fuzzer: %s\n", what);
  abort();
}

struct Records {
  std::vector<bt_property_t> records;
  std::vector<std::unique_ptr<uint8_t[]>> values;
};

void Fill(fuzz::Input& in, size_t count, Records* out) {
  for (size_t i = 0; i < count; ++i) {
    bt_property_t record;
    // Mostly names, so that the name rules of property_equals are reached;
    // otherwise any 32-bit type code, named or not.
    record.type = static_cast<bt_property_type_t>(
        in.Below(2) == 0 ? BT_PROPERTY_BDNAME : in.Int());
    int len = static_cast<int>(in.Below(BT_BDNAME_LENGTH + 8));
    if (in.Below(8) == 0) len = -1 - static_cast<int>(in.Below(1u << 30));
    record.len = len;
    const size_t size = len > 0 ? static_cast<size_t>(len) : 0;
    std::unique_ptr<uint8_t[]> value(new uint8_t[size]);
    in.Bytes(value.get(), size);
    // Some names with a terminator inside: a text shorter than its length.
    if (size > 0 && in.Below(4) == 0)
      value[in.Below(static_cast<uint32_t>(size))] = 0;
    record.val = (len == 0 && in.Below(4) == 0) ? nullptr : value.get();
    out->records.push_back(record);
    out->values.push_back(std::move(value));
  }
}

void CheckCopy(const Records& source) {
  const size_t count = source.records.size();
  if (count == 0) return;
  bt_property_t* copy = property_copy_array(source.records.data(), count);
  if (copy == nullptr) Fail("property_copy_array returned null");
  for (size_t i = 0; i < count; ++i) {
    const bt_property_t& s = source.records[i];
    const bt_property_t& c = copy[i];
    if (c.type != s.type) Fail("copy changed a type");
    const int expected_len = s.len > 0 ? s.len : 0;
    if (c.len != expected_len) Fail("copy has another length");
    if (c.len > 0) {
      if (c.val == nullptr || c.val == s.val)
        Fail("copy does not own its value");
      if (memcmp(c.val, s.val, static_cast<size_t>(c.len)) != 0)
        Fail("copy has other bytes");
    }
    if (s.len >= 0 && !property_equals(&c, &s))
      Fail("copy does not equal its source");
  }
  property_free_array(copy, count);
}

void CheckEquals(const Records& records) {
  const size_t count = records.records.size();
  for (size_t i = 0; i < count; ++i) {
    const bt_property_t* a = &records.records[i];
    if (a->len < 0) continue;  // a negative length is no record to compare
    if (property_equals(a, nullptr) || property_equals(nullptr, a))
      Fail("equal to null");
    for (size_t j = 0; j < count; ++j) {
      const bt_property_t* b = &records.records[j];
      if (b->len < 0) continue;
      const bool ab = property_equals(a, b);
      if (ab != property_equals(b, a)) Fail("property_equals is not symmetric");
      if (ab && a->type != b->type)
        Fail("records of different types are equal");
    }
  }
}

void CheckName(fuzz::Input& in) {
  const size_t length = in.Below(400);
  std::vector<char> text(length + 1);
  in.Bytes(text.data(), length);
  text[length] = '\0';
  const std::string name(text.data());  // up to the first zero byte
  // A heap block ending right after the terminator: nothing past it may be
  // read.
  std::unique_ptr<char[]> exact(new char[name.size() + 1]);
  memcpy(exact.get(), name.c_str(), name.size() + 1);

  bt_property_t* record = property_new_name(exact.get());
  if (record == nullptr) Fail("property_new_name returned null");
  if (record->type != BT_PROPERTY_BDNAME || record->len != BT_BDNAME_LENGTH) {
    Fail("a new name record is not a 249-byte name");
  }
  if (!property_is_name(record)) Fail("a new name record is not a name");
  const bt_bdname_t* value = property_as_name(record);
  if (value == nullptr) Fail("property_as_name returned null");
  const size_t kept =
      name.size() < BT_BDNAME_LENGTH - 1 ? name.size() : BT_BDNAME_LENGTH - 1;
  if (memcmp(value->name, name.data(), kept) != 0)
    Fail("the name text differs");
  for (size_t i = kept; i < BT_BDNAME_LENGTH; ++i) {
    if (value->name[i] != 0) Fail("bytes after the name are not zero");
  }

  // The same name as a stack reports it: its exact length, no terminator.
  std::unique_ptr<uint8_t[]> reported(new uint8_t[kept]);
  memcpy(reported.get(), name.data(), kept);
  bt_property_t exact_record;
  exact_record.type = BT_PROPERTY_BDNAME;
  exact_record.len = static_cast<int>(kept);
  exact_record.val = reported.get();
  if (!property_equals(record, &exact_record) ||
      !property_equals(&exact_record, record)) {
    Fail("a name does not equal the same name reported with its exact length");
  }
  if (!property_equals(record, record)) Fail("a record does not equal itself");
  property_free(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Records records;
  Fill(in, in.Below(9), &records);
  CheckCopy(records);
  CheckEquals(records);
  CheckName(in);
  property_free(nullptr);
  property_free_array(nullptr, 3);
  return 0;
}
