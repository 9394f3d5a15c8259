#include "service/hal/bluetooth_gatt_interface.h"

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bring_up_text.h"
#include "platform/logging.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/callback_supplement.h"
#include "service/hal/observer_list.h"
#include "service/hal/shared_exclusive_lock.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {

namespace {

// The one instance, owned from a successful Initialize to CleanUp. Guarded by
// g_interface_lock: written only with the lock held exclusively, read only
// with it held (in either mode).
BluetoothGattInterface* g_interface = nullptr;

// Exclusive in Initialize and CleanUp, shared in IsInitialized, Get and every
// callback for its whole run. Distinct from the adapter interface's lock;
// Initialize takes that one (shared, through BluetoothInterface::Get) while
// holding this one exclusively, never the other way round. Never destroyed,
// for the reason given at the adapter interface's lock: HAL threads may call
// back until the process has ended.
SharedExclusiveLock& g_interface_lock = *new SharedExclusiveLock();

using SharedLock = std::shared_lock<SharedExclusiveLock>;
using ExclusiveLock = std::unique_lock<SharedExclusiveLock>;
using ClientObserver = BluetoothGattInterface::ClientObserver;
using ServerObserver = BluetoothGattInterface::ServerObserver;

class BluetoothGattInterfaceImpl : public BluetoothGattInterface {
 public:
  BluetoothGattInterfaceImpl() = default;

  // Stops the profile first (when it was started), then the members go in
  // reverse order of declaration: server list, then client list.
  ~BluetoothGattInterfaceImpl() override {
    if (hal_iface_) hal_iface_->cleanup();
  }

  // The observer operations take no lock: each list's own mutex keeps a
  // change apart from a walk running at the same time on a HAL thread.
  void AddClientObserver(ClientObserver* observer) override {
    client_observers_.AddObserver(observer);
  }

  void RemoveClientObserver(ClientObserver* observer) override {
    client_observers_.RemoveObserver(observer);
  }

  void AddServerObserver(ServerObserver* observer) override {
    server_observers_.AddObserver(observer);
  }

  void RemoveServerObserver(ServerObserver* observer) override {
    server_observers_.RemoveObserver(observer);
  }

  const btgatt_client_interface_t* GetClientHALInterface() const override {
    return hal_iface_->client;
  }

  const btgatt_server_interface_t* GetServerHALInterface() const override {
    return hal_iface_->server;
  }

  ObserverList<ClientObserver>& client_observers() { return client_observers_; }

  ObserverList<ServerObserver>& server_observers() { return server_observers_; }

  // Obtains the GATT profile from the adapter HAL table and starts it. The
  // table is stored only once init has succeeded, so a failed bring-up leaves
  // nothing for the destructor to clean up.
  bool Initialize();

 private:
  ObserverList<ClientObserver> client_observers_;
  ObserverList<ServerObserver> server_observers_;
  const btgatt_interface_t* hal_iface_ = nullptr;
};

// Callers hold g_interface_lock (shared). Returns the instance, or logs the
// warning and returns null when there is none; the callback then drops its
// values.
BluetoothGattInterfaceImpl* PresentInterfaceOrWarn() {
  if (!g_interface) {
    LOG(WARNING) << "Callback received while |g_interface| is NULL";
    return nullptr;
  }
  return static_cast<BluetoothGattInterfaceImpl*>(g_interface);
}

// Every callback below holds g_interface_lock shared for its whole run, so
// CleanUp cannot destroy the instance or its lists under a walk; on the
// thread that holds it exclusively, where taking it would wait for ever, and
// after waiting CallbackLockWaitBound() for an init or cleanup that may be
// waiting for it, the callback is dropped instead (callback_deadlock.h).
// Trace lines
// are streamed straight into VLOG (or LOG) so that nothing, the address text
// included, is formatted unless the line is written. Pointer arguments named
// in a CHECK are checked only once the interface is known to be present; the
// other pointers are passed on without being read, apart from the
// notification record, which NotifyCallback reads only when it is there.

class Hold : public CallbackHold {
 public:
  explicit Hold(const char* callback)
      : CallbackHold(InterfaceSide::kGatt, g_interface_lock, callback) {}
};

// Client callbacks.

void RegisterClientCallback(int status, int client_if, bt_uuid_t* app_uuid) {
  Hold hold("client.register_client");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "RegisterClientCallback(int, int, bt_uuid_t *)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(app_uuid);
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->RegisterClientCallback(g_interface, status, client_if, *app_uuid);
  });
}

void ScanResultCallback(bt_bdaddr_t* bda, int rssi, uint8_t* adv_data) {
  Hold hold("client.scan_result");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  CHECK(adv_data);
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ScanResultCallback(bt_bdaddr_t *, int, uint8_t *)"
          << " - BD_ADDR: " << AddressText(bda) << " RSSI: " << rssi;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->ScanResultCallback(g_interface, *bda, rssi, adv_data);
  });
}

void ConnectCallback(int conn_id, int status, int client_if, bt_bdaddr_t* bda) {
  Hold hold("client.open");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ConnectCallback(int, int, int, bt_bdaddr_t *)"
          << " - status: " << status << " client_if: " << client_if
          << " - BD_ADDR: " << AddressText(bda) << " - conn_id: " << conn_id;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->ConnectCallback(g_interface, conn_id, status, client_if, *bda);
  });
}

void DisconnectCallback(int conn_id, int status, int client_if,
                        bt_bdaddr_t* bda) {
  Hold hold("client.close");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "DisconnectCallback(int, int, int, bt_bdaddr_t *)"
          << " - conn_id: " << conn_id << " - status: " << status
          << " client_if: " << client_if << " - BD_ADDR: " << AddressText(bda);
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->DisconnectCallback(g_interface, conn_id, status, client_if, *bda);
  });
}

void SearchCompleteCallback(int conn_id, int status) {
  Hold hold("client.search_complete");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "SearchCompleteCallback(int, int)"
          << " - conn_id: " << conn_id << " - status: " << status;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->SearchCompleteCallback(g_interface, conn_id, status);
  });
}

// Written at info severity rather than as a trace line. Observers receive the
// status before the registered flag, the reverse of the HAL's order.
void RegisterForNotificationCallback(int conn_id, int registered, int status,
                                     uint16_t handle) {
  Hold hold("client.register_for_notification");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  LOG(INFO) << "void bluetooth::hal::(anonymous namespace)::"
               "RegisterForNotificationCallback(int, int, int, uint16_t)"
            << " - conn_id: " << conn_id << " - status: " << status
            << " - registered: " << registered << " - handle: " << handle;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->RegisterForNotificationCallback(g_interface, conn_id, status,
                                              registered, handle);
  });
}

// The trace line reads four fields of the notification record. A HAL that
// passes no record gets a line with "<null>" in place of each of the four
// values, and observers receive the call with a null record pointer: the
// record is never dereferenced when it is absent.
void NotifyCallback(int conn_id, btgatt_notify_params_t* params) {
  Hold hold("client.notify");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  if (params) {
    VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
               "NotifyCallback(int, btgatt_notify_params_t *)"
            << " - conn_id: " << conn_id
            << " - address: " << AddressText(&params->bda)
            << " - handle: " << params->handle << " - len: " << params->len
            << " - is_notify: " << static_cast<int>(params->is_notify);
  } else {
    VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
               "NotifyCallback(int, btgatt_notify_params_t *)"
            << " - conn_id: " << conn_id << " - address: <null>"
            << " - handle: <null> - len: <null> - is_notify: <null>";
  }
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->NotifyCallback(g_interface, conn_id, params);
  });
}

void WriteCharacteristicCallback(int conn_id, int status, uint16_t handle) {
  Hold hold("client.write_characteristic");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "WriteCharacteristicCallback(int, int, uint16_t)"
          << " - conn_id: " << conn_id << " - status: " << status;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->WriteCharacteristicCallback(g_interface, conn_id, status, handle);
  });
}

void WriteDescriptorCallback(int conn_id, int status, uint16_t handle) {
  Hold hold("client.write_descriptor");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "WriteDescriptorCallback(int, int, uint16_t)"
          << " - conn_id: " << conn_id << " - status: " << status;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->WriteDescriptorCallback(g_interface, conn_id, status, handle);
  });
}

void ListenCallback(int status, int client_if) {
  Hold hold("client.listen");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ListenCallback(int, int)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->ListenCallback(g_interface, status, client_if);
  });
}

// The client table's MTU report (connection, status, MTU).
void MtuChangedCallback(int conn_id, int status, int mtu) {
  Hold hold("client.configure_mtu");
  if (!hold.held()) return;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MtuChangedCallback(int, int, int)"
          << " - conn_id: " << conn_id << " status: " << status
          << " mtu: " << mtu;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->MtuChangedCallback(g_interface, conn_id, status, mtu);
  });
}

void MultiAdvEnableCallback(int client_if, int status) {
  Hold hold("client.multi_adv_enable");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MultiAdvEnableCallback(int, int)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->MultiAdvEnableCallback(g_interface, client_if, status);
  });
}

void MultiAdvUpdateCallback(int client_if, int status) {
  Hold hold("client.multi_adv_update");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MultiAdvUpdateCallback(int, int)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->MultiAdvUpdateCallback(g_interface, client_if, status);
  });
}

void MultiAdvDataCallback(int client_if, int status) {
  Hold hold("client.multi_adv_data");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MultiAdvDataCallback(int, int)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->MultiAdvDataCallback(g_interface, client_if, status);
  });
}

void MultiAdvDisableCallback(int client_if, int status) {
  Hold hold("client.multi_adv_disable");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MultiAdvDisableCallback(int, int)"
          << " - status: " << status << " client_if: " << client_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->MultiAdvDisableCallback(g_interface, client_if, status);
  });
}

// The database pointer is passed on unread; it may be null.
void GetGattDbCallback(int conn_id, btgatt_db_element_t* db, int size) {
  Hold hold("client.get_gatt_db");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "GetGattDbCallback(int, btgatt_db_element_t *, int)"
          << " - conn_id: " << conn_id << " size: " << size;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->GetGattDbCallback(g_interface, conn_id, db, size);
  });
}

void ServicesRemovedCallback(int conn_id, uint16_t start_handle,
                             uint16_t end_handle) {
  Hold hold("client.services_removed");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServicesRemovedCallback(int, uint16_t, uint16_t)"
          << " - conn_id: " << conn_id << " start_handle: " << start_handle
          << " end_handle: " << end_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->ServicesRemovedCallback(g_interface, conn_id, start_handle,
                                      end_handle);
  });
}

// The element pointer is passed on unread; it may be null.
void ServicesAddedCallback(int conn_id, btgatt_db_element_t* added,
                           int added_count) {
  Hold hold("client.services_added");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServicesAddedCallback(int, btgatt_db_element_t *, int)"
          << " - conn_id: " << conn_id << " added_count: " << added_count;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->client_observers(), [&](ClientObserver* observer) {
    observer->ServicesAddedCallback(g_interface, conn_id, added, added_count);
  });
}

// Server callbacks: each writes its trace line before the presence test.

void RegisterServerCallback(int status, int server_if, bt_uuid_t* app_uuid) {
  Hold hold("server.register_server");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "RegisterServerCallback(int, int, bt_uuid_t *)"
          << " - status: " << status << " server_if: " << server_if;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(app_uuid);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->RegisterServerCallback(g_interface, status, server_if, *app_uuid);
  });
}

void ConnectionCallback(int conn_id, int server_if, int connected,
                        bt_bdaddr_t* bda) {
  Hold hold("server.connection");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ConnectionCallback(int, int, int, bt_bdaddr_t *)"
          << " - conn_id: " << conn_id << " server_if: " << server_if
          << " connected: " << connected;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ConnectionCallback(g_interface, conn_id, server_if, connected,
                                 *bda);
  });
}

void ServiceAddedCallback(int status, int server_if, btgatt_srvc_id_t* srvc_id,
                          int srvc_handle) {
  Hold hold("server.service_added");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServiceAddedCallback(int, int, btgatt_srvc_id_t *, int)"
          << " - status: " << status << " server_if: " << server_if
          << " handle: " << srvc_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(srvc_id);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ServiceAddedCallback(g_interface, status, server_if, *srvc_id,
                                   srvc_handle);
  });
}

void CharacteristicAddedCallback(int status, int server_if, bt_uuid_t* uuid,
                                 int srvc_handle, int char_handle) {
  Hold hold("server.characteristic_added");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "CharacteristicAddedCallback(int, int, bt_uuid_t *, int, int)"
          << " - status: " << status << " server_if: " << server_if
          << " srvc_handle: " << srvc_handle << " char_handle: " << char_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(uuid);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->CharacteristicAddedCallback(g_interface, status, server_if, *uuid,
                                          srvc_handle, char_handle);
  });
}

void DescriptorAddedCallback(int status, int server_if, bt_uuid_t* uuid,
                             int srvc_handle, int desc_handle) {
  Hold hold("server.descriptor_added");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "DescriptorAddedCallback(int, int, bt_uuid_t *, int, int)"
          << " - status: " << status << " server_if: " << server_if
          << " srvc_handle: " << srvc_handle << " desc_handle: " << desc_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(uuid);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->DescriptorAddedCallback(g_interface, status, server_if, *uuid,
                                      srvc_handle, desc_handle);
  });
}

void ServiceStartedCallback(int status, int server_if, int srvc_handle) {
  Hold hold("server.service_started");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServiceStartedCallback(int, int, int)"
          << " - status: " << status << " server_if: " << server_if
          << " handle: " << srvc_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ServiceStartedCallback(g_interface, status, server_if,
                                     srvc_handle);
  });
}

void ServiceStoppedCallback(int status, int server_if, int srvc_handle) {
  Hold hold("server.service_stopped");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServiceStoppedCallback(int, int, int)"
          << " - status: " << status << " server_if: " << server_if
          << " handle: " << srvc_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ServiceStoppedCallback(g_interface, status, server_if,
                                     srvc_handle);
  });
}

void ServiceDeletedCallback(int status, int server_if, int srvc_handle) {
  Hold hold("server.service_deleted");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ServiceDeletedCallback(int, int, int)"
          << " - status: " << status << " server_if: " << server_if
          << " handle: " << srvc_handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ServiceDeletedCallback(g_interface, status, server_if,
                                     srvc_handle);
  });
}

void RequestReadCallback(int conn_id, int trans_id, bt_bdaddr_t* bda,
                         int attr_handle, int offset, bool is_long) {
  Hold hold("server.request_read");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "RequestReadCallback(int, int, bt_bdaddr_t *, int, int, bool)"
          << " - conn_id: " << conn_id << " trans_id: " << trans_id
          << " attr_handle: " << attr_handle << " offset: " << offset
          << " is_long: " << is_long;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->RequestReadCallback(g_interface, conn_id, trans_id, *bda,
                                  attr_handle, offset, is_long);
  });
}

// The value pointer is passed on unread; it may be null.
void RequestWriteCallback(int conn_id, int trans_id, bt_bdaddr_t* bda,
                          int attr_handle, int offset, int length,
                          bool need_rsp, bool is_prep, uint8_t* value) {
  Hold hold("server.request_write");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "RequestWriteCallback(int, int, bt_bdaddr_t *, int, int, int, "
             "bool, bool, uint8_t *)"
          << " - conn_id: " << conn_id << " trans_id: " << trans_id
          << " attr_handle: " << attr_handle << " offset: " << offset
          << " length: " << length << " need_rsp: " << need_rsp
          << " is_prep: " << is_prep;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->RequestWriteCallback(g_interface, conn_id, trans_id, *bda,
                                   attr_handle, offset, length, need_rsp,
                                   is_prep, value);
  });
}

void RequestExecWriteCallback(int conn_id, int trans_id, bt_bdaddr_t* bda,
                              int exec_write) {
  Hold hold("server.request_exec_write");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "RequestExecWriteCallback(int, int, bt_bdaddr_t *, int)"
          << " - conn_id: " << conn_id << " trans_id: " << trans_id
          << " exec_write: " << exec_write;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  CHECK(bda);
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->RequestExecWriteCallback(g_interface, conn_id, trans_id, *bda,
                                       exec_write);
  });
}

void ResponseConfirmationCallback(int status, int handle) {
  Hold hold("server.response_confirmation");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "ResponseConfirmationCallback(int, int)"
          << " - status: " << status << " handle: " << handle;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->ResponseConfirmationCallback(g_interface, status, handle);
  });
}

void IndicationSentCallback(int conn_id, int status) {
  Hold hold("server.indication_sent");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "IndicationSentCallback(int, int)"
          << " - conn_id: " << conn_id << " status: " << status;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->IndicationSentCallback(g_interface, conn_id, status);
  });
}

// The server table's MTU report (connection, MTU); a different function from
// the client table's one of the same name.
void MtuChangedCallback(int conn_id, int mtu) {
  Hold hold("server.mtu_changed");
  if (!hold.held()) return;
  VLOG(2) << "void bluetooth::hal::(anonymous namespace)::"
             "MtuChangedCallback(int, int)"
          << " - conn_id: " << conn_id << " mtu: " << mtu;
  BluetoothGattInterfaceImpl* iface = PresentInterfaceOrWarn();
  if (!iface) return;
  ForEachObserver(iface->server_observers(), [&](ServerObserver* observer) {
    observer->MtuChangedCallback(g_interface, conn_id, mtu);
  });
}

// The callback tables in the HAL's layout; entries this layer does not handle
// stay null, which the HAL skips.
const btgatt_client_callbacks_t kClientCallbacks = {
    RegisterClientCallback,           // 0
    ScanResultCallback,               // 1
    ConnectCallback,                  // 2
    DisconnectCallback,               // 3
    SearchCompleteCallback,           // 4
    RegisterForNotificationCallback,  // 5
    NotifyCallback,                   // 6
    nullptr,                          // 7 read_characteristic_cb
    WriteCharacteristicCallback,      // 8
    nullptr,                          // 9 read_descriptor_cb
    WriteDescriptorCallback,          // 10
    nullptr,                          // 11 execute_write_cb
    nullptr,                          // 12 read_remote_rssi_cb
    ListenCallback,                   // 13
    MtuChangedCallback,               // 14
    nullptr,                          // 15 scan_filter_config_cb
    nullptr,                          // 16 scan_filter_params_cb
    nullptr,                          // 17 scan_filter_status_cb
    MultiAdvEnableCallback,           // 18
    MultiAdvUpdateCallback,           // 19
    MultiAdvDataCallback,             // 20
    MultiAdvDisableCallback,          // 21
    nullptr,                          // 22 congestion_cb
    nullptr,                          // 23 batch_scan_config_cb
    nullptr,                          // 24 batch_scan_enable_cb
    nullptr,                          // 25 batch_scan_reports_cb
    nullptr,                          // 26 batch_scan_threshold_cb
    nullptr,                          // 27 track_adv_event_cb
    nullptr,                          // 28 scan_parameters_cb
    GetGattDbCallback,                // 29
    ServicesRemovedCallback,          // 30
    ServicesAddedCallback,            // 31
};

const btgatt_server_callbacks_t kServerCallbacks = {
    RegisterServerCallback,        // 0
    ConnectionCallback,            // 1
    ServiceAddedCallback,          // 2
    nullptr,                       // 3 included_service_added_cb
    CharacteristicAddedCallback,   // 4
    DescriptorAddedCallback,       // 5
    ServiceStartedCallback,        // 6
    ServiceStoppedCallback,        // 7
    ServiceDeletedCallback,        // 8
    RequestReadCallback,           // 9
    RequestWriteCallback,          // 10
    RequestExecWriteCallback,      // 11
    ResponseConfirmationCallback,  // 12
    IndicationSentCallback,        // 13
    nullptr,                       // 14 congestion_cb
    MtuChangedCallback,            // 15
};

// Handed to the profile's init; lives for the whole process.
const btgatt_callbacks_t kGattCallbacks = {
    sizeof(btgatt_callbacks_t),
    &kClientCallbacks,
    &kServerCallbacks,
};

// Why the latest Initialize failed.
bring_up::BringUpCause& Cause() {
  static auto* cause = new bring_up::BringUpCause();
  return *cause;
}

void SetBringUpError(const std::string& cause) { Cause().Set(cause); }

using bring_up::ModuleText;

// Empty when `table` declares room for everything through `last`; otherwise
// why not, naming the module and the table.
template <typename Table>
std::string SizeProblem(const Table* table, const char* what, size_t needed,
                        const char* last) {
  const std::string problem = bring_up::SizeProblem(table, what, needed, last);
  return problem.empty() ? problem : ModuleText() + ": " + problem;
}

bool BluetoothGattInterfaceImpl::Initialize() {
  const bt_interface_t* bt_iface = BluetoothInterface::Get()->GetHALInterface();
  CHECK(bt_iface);
  // The adapter's bring-up checked that the table reaches set_os_callouts,
  // past get_profile_interface; the entry itself may still be null.
  if (bt_iface->get_profile_interface == nullptr) {
    const std::string cause =
        ModuleText() +
        ": the adapter operation table has no get_profile_interface";
    LOG(ERROR) << "Failed to obtain HAL GATT interface handle: " << cause;
    SetBringUpError(cause);
    return false;
  }

  const btgatt_interface_t* hal_iface = static_cast<const btgatt_interface_t*>(
      bt_iface->get_profile_interface(BT_PROFILE_GATT_ID));
  if (!hal_iface) {
    const std::string cause =
        ModuleText() + ": get_profile_interface(\"" BT_PROFILE_GATT_ID
                       "\") returned null: the module offers no GATT profile";
    LOG(ERROR) << "Failed to obtain HAL GATT interface handle: " << cause;
    SetBringUpError(cause);
    return false;
  }

  // The tables are checked before the profile is started, so a table too
  // short for the entries the program calls leaves nothing to clean up, and
  // nothing past the size a table declares is ever read. A missing client
  // or server table is left to the caller, which checks for it.
  std::string problem =
      SizeProblem(hal_iface, "the GATT profile table (btgatt_interface_t)",
                  BT_BYTES_THROUGH(btgatt_interface_t, server), "server");
  if (problem.empty() && hal_iface->client != nullptr) {
    problem = SizeProblem(
        hal_iface->client, "the GATT client table (btgatt_client_interface_t)",
        BT_BYTES_THROUGH(btgatt_client_interface_t, listen), "listen");
  }
  if (problem.empty() && hal_iface->server != nullptr) {
    problem = SizeProblem(
        hal_iface->server, "the GATT server table (btgatt_server_interface_t)",
        BT_BYTES_THROUGH(btgatt_server_interface_t, delete_service),
        "delete_service");
  }
  if (problem.empty() &&
      (hal_iface->init == nullptr || hal_iface->cleanup == nullptr)) {
    problem = ModuleText() + ": the GATT profile table has no " +
              (hal_iface->init == nullptr ? "init" : "cleanup");
  }
  if (!problem.empty()) {
    LOG(ERROR) << "Unusable HAL GATT interface: " << problem;
    SetBringUpError(problem);
    return false;
  }

  // Only a table that passed the checks goes through the hook, so that
  // nothing behind it reads past the sizes the module declares either.
  hal_iface = HookedGattTable(hal_iface);
  const bt_status_t status = hal_iface->init(
      HookedGattCallbacks(SupplementedGattRecord(&kGattCallbacks)));
  if (status != BT_STATUS_SUCCESS) {
    const std::string cause = ModuleText() +
                              ": the GATT profile's init returned " +
                              bring_up::StatusWithValue(status);
    LOG(ERROR) << "Failed to initialize HAL GATT interface: " << cause;
    SetBringUpError(cause);
    return false;
  }

  hal_iface_ = hal_iface;
  SetBringUpError(std::string());
  return true;
}

}  // namespace

// static
bool BluetoothGattInterface::Initialize() {
  LockHolderScope lock_holder(InterfaceSide::kGatt, "init");
  ExclusiveLock lock(g_interface_lock);
  lock_holder.NoteHeld();
  CHECK(!g_interface);

  auto* impl = new BluetoothGattInterfaceImpl();
  if (!impl->Initialize()) {
    LOG(ERROR) << "Failed to initialize BluetoothGattInterface";
    delete impl;
    return false;
  }

  g_interface = impl;
  return true;
}

// static
void BluetoothGattInterface::CleanUp() {
  LockHolderScope lock_holder(InterfaceSide::kGatt, "cleanup");
  ExclusiveLock lock(g_interface_lock);
  lock_holder.NoteHeld();
  CHECK(g_interface);

  delete g_interface;
  g_interface = nullptr;
}

// static
std::string BluetoothGattInterface::LastInitializeError() {
  return Cause().Get();
}

// static
bool BluetoothGattInterface::IsInitialized() {
  SharedLock lock(g_interface_lock);
  return g_interface != nullptr;
}

// static
BluetoothGattInterface* BluetoothGattInterface::Get() {
  SharedLock lock(g_interface_lock);
  CHECK(g_interface);
  return g_interface;
}

}  // namespace hal
}  // namespace bluetooth
