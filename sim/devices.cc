/*
 * Supplies the simulated devices and answers lookups by address. Advertisers are not stored:
 * address, name, signal level and data are all computed from the index, so repeated calls agree.
 * FindRemote relies on this, regenerating each address to compare it.
 */
#include "devices.h"
#include "pairing.h"

#include <string.h>

namespace bt_sim {

bt_bdaddr_t LocalAddress() {
  return bt_bdaddr_t{{0x02, 0x5B, 0x00, 0x00, 0x00, 0x01}};
}

const std::vector<RemoteDevice>& ClassicDevices() {
  // Allocated once and never freed, so the returned reference stays valid even during process
  // exit.
  static const auto* devices = new std::vector<RemoteDevice>{
      {{{0x02, 0x5B, 0x00, 0x00, 0x01, 0x01}}, "bt-sim-headset", 0x240404, -52},
      {{{0x02, 0x5B, 0x00, 0x00, 0x01, 0x02}},
       "bt-sim-keyboard",
       0x002540,
       -67},
  };
  return *devices;
}

bt_bdaddr_t AdvertiserAddress(int index) {
  // Only the last byte varies, so addresses are distinct for indexes 0 to 255; 256 would repeat
  // index 0.
  return bt_bdaddr_t{
      {0xC2, 0x5B, 0x00, 0x00, 0x02, static_cast<uint8_t>(index + 1)}};
}

std::string AdvertiserName(int index) {
  return "bt-sim-adv-" + std::to_string(index + 1);
}

int8_t AdvertiserRssi(int index, uint64_t round) {
  // Index 3 in round 5 gives -45 - 12 - 2 = -59; the range for non-negative indexes is -45 to -83.
  return static_cast<int8_t>(-45 - 4 * (index % 10) -
                             static_cast<int>(round % 3));
}

std::vector<uint8_t> AdvertisingData(int index) {
  std::vector<uint8_t> data(kAdvertisingDataLength, 0);
  // Flags: LE general discoverable, classic not supported.
  data[0] = 2;
  data[1] = 0x01;
  data[2] = 0x06;
  const std::string name = AdvertiserName(index);
  // The length counts the type byte too: "bt-sim-adv-1" has 12 characters, giving 13.
  data[3] = static_cast<uint8_t>(name.size() + 1);
  data[4] = 0x09;  // complete local name
  memcpy(&data[5], name.data(), name.size());
  return data;
}

bool SameAddress(const bt_bdaddr_t& a, const bt_bdaddr_t& b) {
  return memcmp(a.address, b.address, sizeof(a.address)) == 0;
}

bool FindRemote(const bt_bdaddr_t& address, int advertisers, RemoteInfo* info) {
  for (const auto& device : ClassicDevices()) {
    if (SameAddress(device.address, address)) {
      *info = RemoteInfo{device.name, device.class_of_device,
                         BT_DEVICE_DEVTYPE_BREDR, device.rssi};
      return true;
    }
  }
  for (const auto& device : PairingDevices()) {
    if (SameAddress(device.address, address)) {
      *info = RemoteInfo{device.name, device.class_of_device,
                         BT_DEVICE_DEVTYPE_BREDR, -60};
      return true;
    }
  }
  for (int i = 0; i < advertisers; ++i) {
    if (SameAddress(AdvertiserAddress(i), address)) {
      *info = RemoteInfo{AdvertiserName(i), 0, BT_DEVICE_DEVTYPE_BLE,
                         AdvertiserRssi(i, 0)};
      return true;
    }
  }
  // On a miss `info` is left untouched.
  return false;
}

}  // namespace bt_sim
