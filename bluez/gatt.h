/*
 * GATT records of the bridge: client applications with their advertisement,
 * server applications with their services, characteristics and descriptors
 * exported on the bus. Owned by the Session and touched only on its bus
 * thread.
 */
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bthal/hal.h"

namespace bt_bluez {

class Session;

struct GattClient {
  int id = 0;
  bt_uuid_t uuid{};
  std::string advertisement_path;
  sd_bus_slot* advertisement_slot = nullptr;  // exported LEAdvertisement1
  bool advertising = false;                   // registered with the stack
  Session* session = nullptr;
};

enum class AttributeKind { kService, kCharacteristic, kDescriptor };

// One exported attribute: a GattService1, GattCharacteristic1 or
// GattDescriptor1 object.
struct GattAttribute {
  AttributeKind kind = AttributeKind::kService;
  int handle = 0;
  std::string path;
  std::string uuid;    // text form
  std::string parent;  // object path of the service or characteristic
  bool primary = true;
  std::vector<std::string> flags;
  sd_bus_slot* slot = nullptr;  // set while exported
};

struct GattService {
  GattAttribute attribute;
  btgatt_srvc_id_t id{};
  int last_handle = 0;  // end of the handle range
  int next_free = 0;    // next handle to hand out in the range
  std::deque<GattAttribute> members;  // characteristics and descriptors
  bool started = false;
};

struct GattServer {
  int id = 0;
  bt_uuid_t uuid{};
  std::string path;                   // the application's root
  sd_bus_slot* manager_slot = nullptr;  // ObjectManager at the root
  bool registered = false;            // registered with the stack
  std::map<int, std::unique_ptr<GattService>> services;  // by handle
  // Registration changes run one at a time, in order.
  std::deque<std::function<void()>> jobs;
  bool job_running = false;
};

std::string UuidText(const bt_uuid_t& uuid);

}  // namespace bt_bluez
