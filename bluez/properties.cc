/*
 * Turns the stack's property maps into HAL property records. AdapterRecords and DeviceRecords go
 * through the property types they support, pass each through Wanted, and look values up by name
 * with Find. The values are copied into a PropertyRecords, so the locals they were built in may go
 * away. View then lends out pointers into those copies. A property missing from the map mostly
 * means no record, but a few types are filled in regardless.
 */
#include "properties.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace bt_bluez {

// Copies size bytes at once, which is why callers can pass the address of a local. A size of 0
// stores an empty record.
void PropertyRecords::Add(bt_property_type_t type, const void* data,
                          size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  items_.emplace_back(type, std::vector<uint8_t>(bytes, bytes + size));
}

// The entries borrow items_' buffers rather than copying them. An empty record is still listed,
// with length 0 and a null pointer.
std::vector<bt_property_t> PropertyRecords::View() {
  std::vector<bt_property_t> view;
  view.reserve(items_.size());
  for (auto& item : items_) {
    view.push_back({item.first, static_cast<int>(item.second.size()),
                    item.second.empty() ? nullptr : item.second.data()});
  }
  return view;
}

namespace {

// The result points into the map and is valid only while that entry lives; null means the property
// is absent, which callers treat differently from a zero value.
const Value* Find(const PropertyMap& props, const char* name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

bool Wanted(int type, bt_property_type_t which) {
  return type == 0 || type == which;
}

// The length leaves out the NUL: "Kit" makes a 3-byte record, while "" makes a 1-byte one from the
// zeroed buffer.
void AddName(PropertyRecords* out, bt_property_type_t type,
             const std::string& text) {
  // Whole characters, room for the NUL; an empty name is one NUL byte.
  const std::string name = CutUtf8(text, BT_BDNAME_LENGTH - 1);
  bt_bdname_t value{};
  memcpy(value.name, name.data(), name.size());
  out->Add(type, &value, name.empty() ? 1 : name.size());
}

// Adds nothing when the address is missing or does not parse, so no all-zero address is reported.
void AddAddress(PropertyRecords* out, const PropertyMap& props) {
  const Value* v = Find(props, "Address");
  bt_bdaddr_t address{};
  if (v != nullptr && ParseAddress(v->text, &address)) {
    out->Add(BT_PROPERTY_BDADDR, &address, sizeof(address));
  }
}

void AddClass(PropertyRecords* out, const PropertyMap& props) {
  const Value* v = Find(props, "Class");
  if (v == nullptr) return;
  const uint32_t value = static_cast<uint32_t>(v->number);
  out->Add(BT_PROPERTY_CLASS_OF_DEVICE, &value, sizeof(value));
}

// Texts that do not parse are dropped one by one: three entries with one bad give a record of two.
// A UUIDs property with no usable entry still gives an empty record, unlike a missing property.
void AddUuids(PropertyRecords* out, const PropertyMap& props) {
  const Value* v = Find(props, "UUIDs");
  if (v == nullptr) return;
  std::vector<bt_uuid_t> uuids;
  for (const std::string& text : v->list) {
    bt_uuid_t uuid;
    if (ParseUuid(text, &uuid)) uuids.push_back(uuid);
  }
  out->Add(BT_PROPERTY_UUIDS, uuids.data(), uuids.size() * sizeof(bt_uuid_t));
}

}  // namespace

// Connectable, when present, overrides Powered, and Discoverable counts only if the adapter can be
// connected to. Powered 1 with the other two absent gives CONNECTABLE; Connectable 0 with
// Discoverable 1 gives NONE.
bt_scan_mode_t ScanMode(const PropertyMap& adapter) {
  const Value* powered = Find(adapter, "Powered");
  const Value* connectable = Find(adapter, "Connectable");
  const Value* discoverable = Find(adapter, "Discoverable");
  const bool on = powered != nullptr && powered->number != 0;
  const bool can_connect =
      connectable != nullptr ? connectable->number != 0 : on;
  if (!can_connect) return BT_SCAN_MODE_NONE;
  if (discoverable != nullptr && discoverable->number != 0)
    return BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE;
  return BT_SCAN_MODE_CONNECTABLE;
}

// On failure *out may already hold the bytes before the bad pair, so use it only after true.
bool ParseUuid(const std::string& text, bt_uuid_t* out) {
  // 32 hex digits and 4 dashes. This length keeps every index below in range: the last pair starts
  // at 34.
  if (text.size() != 36) return false;
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Four bytes use positions 0 to 7, so the first dash is due at 8; the others follow at 13, 18
    // and 23.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return false;
      ++at;
    }
    unsigned byte = 0;
    char tail = 0;
    const std::string pair = text.substr(at, 2);
    // The extra %c catches a bad second character: "1g" converts two items, not one. The isxdigit
    // tests refuse what %x alone would take, such as a leading space or sign.
    if (sscanf(pair.c_str(), "%2x%c", &byte, &tail) != 1 ||
        !isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    out->uu[i] = static_cast<uint8_t>(byte);
    at += 2;
  }
  return true;
}

PropertyRecords AdapterRecords(const PropertyMap& adapter,
                               const std::vector<bt_bdaddr_t>& bonded,
                               int type) {
  PropertyRecords out;
  if (Wanted(type, BT_PROPERTY_BDNAME)) {
    // A missing Alias still yields a name record, the empty one; DeviceRecords leaves the name out
    // instead.
    const Value* alias = Find(adapter, "Alias");
    AddName(&out, BT_PROPERTY_BDNAME,
            alias != nullptr ? alias->text : std::string());
  }
  if (Wanted(type, BT_PROPERTY_BDADDR)) AddAddress(&out, adapter);
  if (Wanted(type, BT_PROPERTY_UUIDS)) AddUuids(&out, adapter);
  if (Wanted(type, BT_PROPERTY_CLASS_OF_DEVICE)) AddClass(&out, adapter);
  if (Wanted(type, BT_PROPERTY_TYPE_OF_DEVICE)) {
    // Adapter1 says nothing of the transports: the stack drives a
    // controller on both and picks one per device.
    const bt_device_type_t kind = BT_DEVICE_DEVTYPE_DUAL;
    out.Add(BT_PROPERTY_TYPE_OF_DEVICE, &kind, sizeof(kind));
  }
  if (Wanted(type, BT_PROPERTY_ADAPTER_SCAN_MODE)) {
    const bt_scan_mode_t mode = ScanMode(adapter);
    out.Add(BT_PROPERTY_ADAPTER_SCAN_MODE, &mode, sizeof(mode));
  }
  // With nothing bonded the record is still added, with length 0.
  if (Wanted(type, BT_PROPERTY_ADAPTER_BONDED_DEVICES)) {
    out.Add(BT_PROPERTY_ADAPTER_BONDED_DEVICES, bonded.data(),
            bonded.size() * sizeof(bt_bdaddr_t));
  }
  if (Wanted(type, BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)) {
    const Value* v = Find(adapter, "DiscoverableTimeout");
    if (v != nullptr) {
      const uint32_t seconds = static_cast<uint32_t>(v->number);
      out.Add(BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, &seconds, sizeof(seconds));
    }
  }
  return out;
}

// Type 0 collects every type handled here. Only the device type is added whatever the map holds;
// the others need their property.
PropertyRecords DeviceRecords(const PropertyMap& device, int type) {
  PropertyRecords out;
  if (Wanted(type, BT_PROPERTY_BDADDR)) AddAddress(&out, device);
  if (Wanted(type, BT_PROPERTY_BDNAME)) {
    // Name is what the device calls itself; without it the stack's Alias
    // (its address in text) stands in.
    const Value* name = Find(device, "Name");
    if (name == nullptr) name = Find(device, "Alias");
    if (name != nullptr) AddName(&out, BT_PROPERTY_BDNAME, name->text);
  }
  if (Wanted(type, BT_PROPERTY_REMOTE_FRIENDLY_NAME)) {
    const Value* alias = Find(device, "Alias");
    if (alias != nullptr)
      AddName(&out, BT_PROPERTY_REMOTE_FRIENDLY_NAME, alias->text);
  }
  if (Wanted(type, BT_PROPERTY_CLASS_OF_DEVICE)) AddClass(&out, device);
  if (Wanted(type, BT_PROPERTY_TYPE_OF_DEVICE)) {
    // A Class comes only from classic inquiry; a random address only from
    // low energy; a public address with no class is taken as low energy.
    const Value* address_type = Find(device, "AddressType");
    // Only the presence of Class matters, not its value. A random address outweighs it: Class with
    // "random" gives BLE, Class with "public" gives BREDR.
    const bool classic = Find(device, "Class") != nullptr;
    const bool random =
        address_type != nullptr && address_type->text == "random";
    const bt_device_type_t kind =
        classic && !random ? BT_DEVICE_DEVTYPE_BREDR : BT_DEVICE_DEVTYPE_BLE;
    out.Add(BT_PROPERTY_TYPE_OF_DEVICE, &kind, sizeof(kind));
  }
  if (Wanted(type, BT_PROPERTY_REMOTE_RSSI)) {
    const Value* v = Find(device, "RSSI");
    if (v != nullptr) {
      // Narrowed to the single signed byte the record carries; -60, say, fits unchanged.
      const int8_t rssi = static_cast<int8_t>(v->number);
      out.Add(BT_PROPERTY_REMOTE_RSSI, &rssi, sizeof(rssi));
    }
  }
  if (Wanted(type, BT_PROPERTY_UUIDS)) AddUuids(&out, device);
  return out;
}

}  // namespace bt_bluez
