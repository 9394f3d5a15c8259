/*
 * HAL property records built from the stack's Adapter1 and Device1
 * properties: the adapter's name, address, class, scan mode, discovery
 * timeout, UUIDs and bonded devices; a remote device's address, name, class,
 * type, RSSI and UUIDs.
 *
 * A PropertyRecords owns its values; View() gives the bt_property_t array a
 * callback receives, valid while the records live and are not changed.
 *
 * Thread model: plain values; built and read on the bus thread.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "bthal/hal.h"
#include "stack_api.h"

namespace bt_bluez {

class PropertyRecords {
 public:
  void Add(bt_property_type_t type, const void* data, size_t size);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  std::vector<bt_property_t> View();

 private:
  std::vector<std::pair<bt_property_type_t, std::vector<uint8_t>>> items_;
};

// The scan mode the adapter's properties stand for. The stack's API has no
// separate connectable switch on every version: without a Connectable
// property, a powered adapter is connectable (the stack keeps page scan on
// while powered).
bt_scan_mode_t ScanMode(const PropertyMap& adapter);

// Parses a UUID in its 8-4-4-4-12 text form, bytes in order (as UuidText
// writes them); false for any other text.
bool ParseUuid(const std::string& text, bt_uuid_t* out);

// The adapter's records: every type when `type` is 0, else that one type
// (none when the stack has no value for it).
PropertyRecords AdapterRecords(const PropertyMap& adapter,
                               const std::vector<bt_bdaddr_t>& bonded,
                               int type);

// A remote device's records, likewise.
PropertyRecords DeviceRecords(const PropertyMap& device, int type);

}  // namespace bt_bluez
