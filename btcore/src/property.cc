#include "btcore/property.h"

#include <stdint.h>
#include <string.h>

#include "osi/allocator.h"
#include "platform/log.h"

namespace {

// The bytes of a record's value; a negative length counts as none.
size_t value_length(const bt_property_t* property) {
  return property->len > 0 ? static_cast<size_t>(property->len) : 0;
}

}  // namespace

bt_property_t* property_copy_array(const bt_property_t* properties,
                                   size_t count) {
  platform_assert(properties != NULL);
  // A count whose array size would wrap cannot be copied.
  platform_assert(count <= SIZE_MAX / sizeof(bt_property_t));

  bt_property_t* clone =
      static_cast<bt_property_t*>(osi_calloc(sizeof(bt_property_t) * count));
  if (count > 0) memcpy(clone, properties, sizeof(bt_property_t) * count);

  for (size_t i = 0; i < count; ++i) {
    // A negative length would ask for an impossible block, and a positive
    // length with no value has nothing to copy: both are copied as an empty
    // value, so the copy never holds a null value or a length without bytes.
    size_t length =
        properties[i].val != NULL ? value_length(&properties[i]) : 0;
    clone[i].len = static_cast<int>(length);
    clone[i].val = osi_calloc(length);
    if (length > 0) memcpy(clone[i].val, properties[i].val, length);
  }

  return clone;
}

void property_free_array(bt_property_t* properties, size_t count) {
  if (properties == NULL) return;

  for (size_t i = 0; i < count; ++i) osi_free(properties[i].val);
  osi_free(properties);
}

bt_property_t* property_new_name(const char* name) {
  platform_assert(name != NULL);

  bt_property_t* property =
      static_cast<bt_property_t*>(osi_calloc(sizeof(bt_property_t)));
  bt_bdname_t* value =
      static_cast<bt_bdname_t*>(osi_malloc(sizeof(bt_bdname_t)));

  // At most 248 characters, then zeros to the end of the buffer; nothing
  // beyond the name's terminator is read.
  size_t length = strnlen(name, sizeof(value->name) - 1);
  memcpy(value->name, name, length);
  memset(value->name + length, 0, sizeof(value->name) - length);

  property->type = BT_PROPERTY_BDNAME;
  property->len = sizeof(bt_bdname_t);
  property->val = value;
  return property;
}

void property_free(bt_property_t* property) {
  if (property == NULL) return;

  osi_free(property->val);
  osi_free(property);
}

bool property_equals(const bt_property_t* p1, const bt_property_t* p2) {
  // Two null properties are not the same.
  if (p1 == NULL || p2 == NULL) return false;

  if (p1->type != p2->type) return false;

  // A name may be reported with its exact length (no terminator) or held in
  // a full buffer: compare the text of the longer one with the shorter one.
  if (p1->type == BT_PROPERTY_BDNAME && p1->len != p2->len) {
    const bt_property_t* longer = p1->len > p2->len ? p1 : p2;
    const bt_property_t* shorter = p1->len > p2->len ? p2 : p1;
    if (shorter->len < 0) return false;
    size_t text_length =
        strnlen(static_cast<const char*>(longer->val), value_length(longer));
    size_t shorter_length = value_length(shorter);
    return text_length == shorter_length &&
           (shorter_length == 0 ||
            memcmp(longer->val, shorter->val, shorter_length) == 0);
  }

  if (p1->len != p2->len) return false;
  size_t length = value_length(p1);
  return length == 0 || memcmp(p1->val, p2->val, length) == 0;
}

bool property_is_name(const bt_property_t* property) {
  platform_assert(property != NULL);

  return property->type == BT_PROPERTY_BDNAME;
}

const bt_bdname_t* property_as_name(const bt_property_t* property) {
  platform_assert(property_is_name(property));

  return static_cast<const bt_bdname_t*>(property->val);
}
