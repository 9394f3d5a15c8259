/*
 * A list of properties whose values the list owns, for reports: queued with
 * a report, it outlives the operation that made it, and hands the callback
 * bt_property_t records that point into it for the length of one call.
 * Not thread-safe; a report owns its list alone.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bthal/bluetooth.h"

namespace bt_sim {

class PropertyList {
 public:
  void Add(bt_property_type_t type, const void* value, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    values_.push_back({type, std::vector<uint8_t>(bytes, bytes + length)});
  }
  void AddName(bt_property_type_t type, const std::string& name) {
    Add(type, name.data(), name.size());
  }
  void AddUint32(bt_property_type_t type, uint32_t value) {
    Add(type, &value, sizeof(value));
  }

  int size() const { return static_cast<int>(values_.size()); }

  // Records pointing into this list; valid while the list is unchanged.
  // A value of length 0 still gets a non-null pointer.
  std::vector<bt_property_t> Records() {
    std::vector<bt_property_t> records;
    for (auto& value : values_) {
      bt_property_t record;
      record.type = value.type;
      record.len = static_cast<int>(value.bytes.size());
      record.val = value.bytes.empty() ? static_cast<void*>(&empty_)
                                       : value.bytes.data();
      records.push_back(record);
    }
    return records;
  }

 private:
  struct Value {
    bt_property_type_t type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Value> values_;
  uint8_t empty_ = 0;
};

}  // namespace bt_sim
