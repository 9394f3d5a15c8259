/*
 * The simulated surroundings: the local adapter's fixed identity, the remote
 * devices that answer an inquiry, and the low-energy advertisers in range.
 *
 * Addresses are locally administered (classic devices) or static random
 * (advertisers), so they can never be a real device's. Everything here is
 * constant or computed from its arguments, and safe from any thread.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bthal/bluetooth.h"

namespace bt_sim {

// A classic remote device that answers an inquiry.
struct RemoteDevice {
  bt_bdaddr_t address;
  const char* name;
  uint32_t class_of_device;
  int8_t rssi;
};

// The local adapter's address, class of device and device type.
bt_bdaddr_t LocalAddress();
constexpr uint32_t kLocalClassOfDevice = 0x5A020C;
constexpr bt_device_type_t kLocalDeviceType = BT_DEVICE_DEVTYPE_DUAL;
constexpr uint32_t kDefaultDiscoveryTimeoutS = 120;

// The classic devices in range, always the same ones.
const std::vector<RemoteDevice>& ClassicDevices();

// Advertiser `index` (0-based) of the low-energy advertisers in range.
bt_bdaddr_t AdvertiserAddress(int index);
std::string AdvertiserName(int index);
// Signal strength of an advertiser in scan round `round`: a fixed level per
// advertiser with a small steady wobble.
int8_t AdvertiserRssi(int index, uint64_t round);

// Length of the advertising data handed to a scan result: advertising data
// and scan response, 31 bytes each.
constexpr size_t kAdvertisingDataLength = 62;
// The advertiser's data: flags, complete local name, zero padding.
std::vector<uint8_t> AdvertisingData(int index);

// What the stack can learn about a simulated remote device.
struct RemoteInfo {
  std::string name;
  uint32_t class_of_device = 0;
  bt_device_type_t type = BT_DEVICE_DEVTYPE_BREDR;
  int8_t rssi = 0;
};

// Finds the simulated device at `address`, classic or one of the first
// `advertisers` advertisers: such a device answers requests (a bond, a
// property read). Returns false for any other address.
bool FindRemote(const bt_bdaddr_t& address, int advertisers, RemoteInfo* info);

bool SameAddress(const bt_bdaddr_t& a, const bt_bdaddr_t& b);

}  // namespace bt_sim
