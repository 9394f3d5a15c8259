/*
 * The adapter side of the bridge: power, name, discovery and bonding, and
 * the state reports that come from the stack's Adapter1 and Device1
 * properties. The state lives in the Session (session.h); these functions
 * keep it: adapter.cc power, name and discovery, device.cc the devices,
 * bond.cc the bond dialogue.
 *
 * Reports follow the stack's own order: a property set is answered before
 * the property changes, so a request (switch on, set the name, discover) is
 * answered by the change it asked for, or at once when the value already
 * holds; a name change is waited for at most the call bound, then read.
 * Discovery is this client's own session: another client's discovery
 * (which keeps the adapter's Discovering true) is never reported.
 *
 * Thread model: the operations (Session*) run on the caller's thread and
 * queue their work; everything else runs on the bus thread.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "bthal/hal.h"
#include "stack_api.h"

namespace bt_bluez {

class Session;

// --- Bus thread. ---

// The chosen adapter as the stack lists it.
void AdapterFound(Session* s, const std::string& path,
                  const PropertyMap& props);
// PropertiesChanged of the adapter's Adapter1.
void AdapterChanged(Session* s, const PropertyMap& changed);
// A Device1 listed, added (`added`) or changed; devices of other adapters
// are left out. Constant work per device: a flood of devices costs linear
// time.
void DeviceSeen(Session* s, const std::string& path, const PropertyMap& props,
                bool added);
void DeviceGone(Session* s, const std::string& path);
// After GattDeviceChanged: a link that went down (Connected false) is
// reported BT_ACL_STATE_DISCONNECTED, after the bonds and GATT connections
// it carried (rules 46, 49).
void DeviceLinkDown(Session* s, const std::string& path,
                    const PropertyMap& changed);
// The agent was asked about `address`: with no bond attempt in progress the
// remote started pairing, reported BT_BOND_STATE_BONDING (rule 45).
void BondAsked(Session* s, const bt_bdaddr_t& address);
// The caller refused a question of the attempt with `address`: a failure
// of it is a rejection (rule 43).
void BondDeclined(Session* s, const bt_bdaddr_t& address);
// The adapter is gone (stack or bus left, adapter removed): reported off,
// discovery stopped, operations refused until it is back.
void LoseAdapter(Session* s, const char* why);
// The adapter is back after the stack or the bus restarted: reported on
// when it is on, and this client's scan, advertisements and GATT
// applications registered again (or their loss logged).
void AdapterBack(Session* s);
// This client's discovery session, shared by start_discovery and the GATT
// scan: low energy only while only the scan uses it.
void StartDiscoverySession(Session* s, bool le_only);
void StopDiscoverySessionIfUnused(Session* s);

// --- Operations (caller's thread). ---

bt_status_t SessionEnable(Session* s, bool on);
bt_status_t SessionGetName(Session* s);
bt_status_t SessionSetName(Session* s, const std::string& name);
bt_status_t SessionDiscovery(Session* s, bool start);
// Adapter properties read from the stack: every type the bridge maps when
// `type` is 0, else that one; one adapter_properties report.
bt_status_t SessionAdapterProperties(Session* s, int type);
// Scan mode CONNECTABLE or CONNECTABLE_DISCOVERABLE (Discoverable set), or
// the discovery timeout (DiscoverableTimeout set); answered with the value
// read after the stack's reply.
bt_status_t SessionSetScanMode(Session* s, bt_scan_mode_t mode);
bt_status_t SessionSetDiscoveryTimeout(Session* s, uint32_t seconds);
// A remote device's properties from its Device1 (`type` 0: all mapped).
bt_status_t SessionRemoteProperties(Session* s, const bt_bdaddr_t& address,
                                    int type);
// The friendly name of a remote device: Device1.Alias set, answered with
// the device's friendly name read after the reply.
bt_status_t SessionSetFriendlyName(Session* s, const bt_bdaddr_t& address,
                                   const std::string& name);
enum class BondOp { kCreate, kCancel, kRemove };
bt_status_t SessionBond(Session* s, const bt_bdaddr_t& address, BondOp op);

}  // namespace bt_bluez
