// Bluetooth property records: bt_property_t values whose value buffer
// belongs to the record.
//
// A record (or array of records) made here owns its value(s); release it with
// the matching _free operation, which accepts null. An array does not store
// its own length: its owner keeps the count. No shared state: a record may be
// used by one thread at a time. Null arguments where none is allowed end the
// process through the platform's fatal assertion.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "bthal/bluetooth.h"

// A deep copy of `count` records, owned by the caller; every copied record
// has a value block of its own, even of length 0. A record whose length is
// negative, or positive with a null value, is copied as an empty value of
// length 0; the source's value is then never read. A count whose array
// would not fit in memory ends the process.
bt_property_t* property_copy_array(const bt_property_t* properties,
                                   size_t count);

// Releases an array made by property_copy_array, values first. Null does
// nothing.
void property_free_array(bt_property_t* properties, size_t count);

// A new name record (type BT_PROPERTY_BDNAME, length 249) holding `name`,
// cut to 248 characters, owned by the caller.
bt_property_t* property_new_name(const char* name);

// Releases a record and its value. Null does nothing.
void property_free(bt_property_t* property);

// Whether two records are equal (two nulls are not). A name reported with its
// exact length equals the same name held in a 249-byte buffer.
bool property_equals(const bt_property_t* p1, const bt_property_t* p2);

// Whether the record is a name (BT_PROPERTY_BDNAME).
bool property_is_name(const bt_property_t* property);

// The record's name value, still owned by the record.
const bt_bdname_t* property_as_name(const bt_property_t* property);
