#include "diagnostics/hal_boundary.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "diagnostics/contract_monitor.h"
#include "diagnostics/hal_record.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {
namespace boundary {
namespace {

using contract::Side;

// Bytes of a value written into the record at most.
constexpr int kMaxValueBytes = 300;
// Records of a properties report written into the record at most.
constexpr int kMaxRecords = 32;

// ---------------------------------------------------------------------------
// Decoded arguments as one JSON object.

// Bytes from the module may be in any encoding: anything past ASCII is
// escaped.
void AppendString(std::string* out, const char* bytes, size_t length) {
  record::AppendJsonString(out, bytes, length,
                           record::NonAscii::kEscapeNonAscii);
}

void AppendHex(std::string* out, const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < length; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0xf]);
  }
  out->push_back('"');
}

std::string UuidText(const bt_uuid_t& uuid) {
  std::string out;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    snprintf(buf, sizeof(buf), "%02x", uuid.uu[i]);
    out += buf;
  }
  return out;
}

// An enumeration value that is not one of its named values.
struct Unnamed {
  std::string param;
  const char* type;
  int value;
};

class ArgWriter {
 public:
  // `checking` makes the writer note what the contract monitor must look at
  // (callbacks); operations the program calls are only written.
  explicit ArgWriter(bool checking) : checking_(checking) {}

  std::string Finish() { return first_ ? "{}" : out_ + "}"; }

  const std::vector<Unnamed>& unnamed() const { return unnamed_; }
  bool has_properties() const { return has_properties_; }
  int properties_count() const { return properties_count_; }
  const bt_property_t* properties() const { return properties_; }

  void Put(const std::string& key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  void Put(const std::string& key, int v) {
    Key(key);
    out_ += std::to_string(v);
    if (key == "num_properties") {
      count_ = v;
      have_count_ = true;
    }
  }
  void Put(const std::string& key, unsigned char v) { Number(key, v); }
  void Put(const std::string& key, unsigned short v) { Number(key, v); }
  void Put(const std::string& key, unsigned int v) { Number(key, v); }
  void Put(const std::string& key, unsigned long v) { Number(key, v); }

  void Put(const std::string& key, bt_status_t v) {
    Enum(key, v, StatusName(v), "bt_status_t");
  }
  void Put(const std::string& key, bt_state_t v) {
    Enum(key, v, AdapterStateName(v), "bt_state_t");
  }
  void Put(const std::string& key, bt_discovery_state_t v) {
    Enum(key, v, DiscoveryStateName(v), "bt_discovery_state_t");
  }
  void Put(const std::string& key, bt_bond_state_t v) {
    Enum(key, v, BondStateName(v), "bt_bond_state_t");
  }
  void Put(const std::string& key, bt_acl_state_t v) {
    Enum(key, v, AclStateName(v), "bt_acl_state_t");
  }
  void Put(const std::string& key, bt_ssp_variant_t v) {
    Enum(key, v, SspVariantName(v), "bt_ssp_variant_t");
  }
  void Put(const std::string& key, bt_cb_thread_evt v) {
    Enum(key, v, ThreadEventName(v), "bt_cb_thread_evt");
  }
  void Put(const std::string& key, bt_property_type_t v) {
    Enum(key, v, PropertyTypeName(v), "bt_property_type_t");
  }

  void Put(const std::string& key, const bt_bdaddr_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
    } else {
      const std::string text = AddressText(v);
      AppendString(&out_, text.data(), text.size());
    }
  }
  void Put(const std::string& key, const bt_uuid_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
    } else {
      const std::string text = UuidText(*v);
      AppendString(&out_, text.data(), text.size());
    }
  }
  void Put(const std::string& key, const bt_bdname_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
      return;
    }
    const char* bytes = reinterpret_cast<const char*>(v->name);
    const void* end = memchr(bytes, '\0', sizeof(v->name));
    const size_t length =
        end != nullptr
            ? static_cast<size_t>(static_cast<const char*>(end) - bytes)
            : sizeof(v->name);
    AppendString(&out_, bytes, length);
  }
  void Put(const std::string& key, const char* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
    } else {
      AppendString(&out_, v, strlen(v));
    }
  }
  void Put(const std::string& key, const btgatt_srvc_id_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
      return;
    }
    out_ += "{\"uuid\":";
    const std::string uuid = UuidText(v->uuid);
    AppendString(&out_, uuid.data(), uuid.size());
    out_ += ",\"inst_id\":" + std::to_string(v->inst_id);
    out_ += ",\"is_primary\":" + std::to_string(v->is_primary) + "}";
  }
  void Put(const std::string& key, const btgatt_notify_params_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
      return;
    }
    out_ += "{\"bda\":";
    const std::string addr = AddressText(&v->bda);
    AppendString(&out_, addr.data(), addr.size());
    out_ += ",\"handle\":" + std::to_string(v->handle);
    out_ += ",\"len\":" + std::to_string(v->len);
    out_ += ",\"is_notify\":" + std::to_string(v->is_notify) + "}";
  }
  void Put(const std::string& key, const btgatt_read_params_t* v) {
    Key(key);
    if (v == nullptr) {
      out_ += "null";
      return;
    }
    out_ += "{\"handle\":" + std::to_string(v->handle);
    out_ += ",\"value_len\":" + std::to_string(v->value_len);
    out_ += ",\"status\":" + std::to_string(v->status) + "}";
  }
  // One property (an operation's argument) or, right after a
  // "num_properties" argument, that many (a report).
  void Put(const std::string& key, const bt_property_t* v) {
    Key(key);
    if (!have_count_) {
      if (v == nullptr) {
        out_ += "null";
      } else {
        Property(*v);
      }
      return;
    }
    if (checking_) {
      has_properties_ = true;
      properties_count_ = count_;
      properties_ = v;
    }
    if (v == nullptr || count_ <= 0) {
      out_ += v == nullptr ? "null" : "[]";
      return;
    }
    out_ += "[";
    const int shown = std::min(count_, kMaxRecords);
    for (int i = 0; i < shown; ++i) {
      if (i > 0) out_ += ",";
      Property(v[i]);
    }
    out_ += "]";
    if (count_ > shown) {
      Key("records_not_shown");
      out_ += std::to_string(count_ - shown);
    }
  }
  // Data buffers and records the record does not decode: whether they were
  // given.
  void Put(const std::string& key, const void* v) {
    Key(key);
    out_ += v == nullptr ? "null" : "\"(given)\"";
  }

 private:
  void Key(const std::string& key) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    AppendString(&out_, key.data(), key.size());
    out_ += ":";
  }

  template <typename T>
  void Number(const std::string& key, T v) {
    Key(key);
    out_ += std::to_string(v);
  }

  void Enum(const std::string& key, int v, const char* name, const char* type) {
    Key(key);
    if (name != nullptr) {
      AppendString(&out_, name, strlen(name));
    } else {
      out_ += std::to_string(v);
      if (checking_) unnamed_.push_back(Unnamed{key, type, v});
    }
  }

  void Property(const bt_property_t& p) {
    out_ += "{\"type\":";
    const char* name = PropertyTypeName(p.type);
    if (name != nullptr) {
      AppendString(&out_, name, strlen(name));
    } else {
      out_ += std::to_string(static_cast<int>(p.type));
    }
    out_ += ",\"len\":" + std::to_string(p.len);
    if (p.val == nullptr) {
      out_ += ",\"val\":null}";
      return;
    }
    if (p.len <= 0) {
      out_ += "}";
      return;
    }
    const int shown = std::min(p.len, kMaxValueBytes);
    const auto* bytes = static_cast<const uint8_t*>(p.val);
    out_ += ",\"hex\":";
    AppendHex(&out_, bytes, static_cast<size_t>(shown));
    if (p.type == BT_PROPERTY_BDNAME ||
        p.type == BT_PROPERTY_REMOTE_FRIENDLY_NAME) {
      out_ += ",\"text\":";
      AppendString(&out_, static_cast<const char*>(p.val),
                   static_cast<size_t>(shown));
    } else if (p.type == BT_PROPERTY_BDADDR &&
               p.len >= static_cast<int>(sizeof(bt_bdaddr_t))) {
      out_ += ",\"addr\":";
      const std::string addr =
          AddressText(static_cast<const bt_bdaddr_t*>(p.val));
      AppendString(&out_, addr.data(), addr.size());
    }
    if (p.len > shown)
      out_ += ",\"bytes_not_shown\":" + std::to_string(p.len - shown);
    out_ += "}";
  }

  bool checking_;
  std::string out_;
  bool first_ = true;
  bool have_count_ = false;
  int count_ = 0;
  std::vector<Unnamed> unnamed_;
  bool has_properties_ = false;
  int properties_count_ = 0;
  const bt_property_t* properties_ = nullptr;
};

std::vector<std::string> SplitParams(const char* params) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = params; *p != '\0'; ++p) {
    if (*p == ',') {
      out.push_back(current);
      current.clear();
    } else if (*p != ' ') {
      current.push_back(*p);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

template <typename... A>
std::string EncodeArgs(ArgWriter& writer, const std::vector<std::string>& keys,
                       A... args) {
  size_t i = 0;
  auto key = [&]() -> std::string {
    const size_t at = i++;
    return at < keys.size() ? keys[at] : "arg" + std::to_string(at);
  };
  (void)key;  // an operation without arguments never asks for one
  (writer.Put(key(), args), ...);
  return writer.Finish();
}

// ---------------------------------------------------------------------------
// The layer's callbacks records behind the boundary's copies.

std::atomic<const bt_callbacks_t*> g_layer_adapter{nullptr};
std::atomic<const btgatt_client_callbacks_t*> g_layer_client{nullptr};
std::atomic<const btgatt_server_callbacks_t*> g_layer_server{nullptr};

template <typename R>
const R* LayerRecord();
template <>
const bt_callbacks_t* LayerRecord<bt_callbacks_t>() {
  return g_layer_adapter.load(std::memory_order_acquire);
}
template <>
const btgatt_client_callbacks_t* LayerRecord<btgatt_client_callbacks_t>() {
  return g_layer_client.load(std::memory_order_acquire);
}
template <>
const btgatt_server_callbacks_t* LayerRecord<btgatt_server_callbacks_t>() {
  return g_layer_server.load(std::memory_order_acquire);
}

template <typename R>
constexpr Side SideOf() {
  return std::is_same_v<R, bt_callbacks_t> ? Side::kAdapter : Side::kGatt;
}

// One callback entry: checked, recorded, passed on.
template <auto M>
struct Entry;

template <typename R, typename... A, void (*R::*M)(A...)>
struct Entry<M> {
  static inline const char* name = "";
  static inline std::vector<std::string> params;

  // The interface layer's own entry drops a callback on the lock holder's
  // thread (service/hal/callback_deadlock.h) and reports it; the record
  // notes it as dropped.
  static void Call(A... args) {
    if (record::Capturing()) {
      Record(HoldsLockExclusively(SideOf<R>()), args...);
    }
    (LayerRecord<R>()->*M)(args...);
  }

  static void Record(bool dropped, A... args) {
    // Where bring-up stood when the callback arrived, before the time spent
    // recording it.
    const contract::Phase phase = contract::CurrentPhase(SideOf<R>());
    ArgWriter writer(/*checking=*/true);
    record::Event event;
    event.kind = record::EventKind::kCallback;
    event.name = name;
    event.args = EncodeArgs(writer, params, args...);
    event.dropped = dropped;
    record::Append(std::move(event));
    if (dropped) return;
    contract::CheckCallbackContext(SideOf<R>(), name, phase);
    for (const Unnamed& u : writer.unnamed()) {
      contract::ReportUnnamedValue(name, u.param.c_str(), u.type, u.value);
    }
    if (writer.has_properties()) {
      contract::CheckProperties(name, writer.properties_count(),
                                writer.properties());
    }
    if constexpr (std::is_same_v<std::tuple<A...>, std::tuple<bt_state_t>>) {
      contract::CheckAdapterState(name, static_cast<int>(args)...);
    }
  }

  static void Install(R* copy, const R* layer, const char* label,
                      const char* param_names) {
    if (layer->*M == nullptr) return;
    name = label;
    params = SplitParams(param_names);
    copy->*M = &Call;
  }
};

#define BT_ENTRY(R, field, label, param_names) \
  Entry<&R::field>::Install(&copy, layer, label, param_names)

bt_callbacks_t g_adapter_copy;
btgatt_client_callbacks_t g_client_copy;
btgatt_server_callbacks_t g_server_copy;
btgatt_callbacks_t g_gatt_copy;

void BuildAdapterCopy(const bt_callbacks_t* layer) {
  bt_callbacks_t copy;
  memset(&copy, 0, sizeof(copy));
  copy.size = layer->size;
  BT_ENTRY(bt_callbacks_t, adapter_state_changed_cb, "adapter_state_changed",
           "state");
  BT_ENTRY(bt_callbacks_t, adapter_properties_cb, "adapter_properties",
           "status,num_properties,properties");
  BT_ENTRY(bt_callbacks_t, remote_device_properties_cb,
           "remote_device_properties",
           "status,bd_addr,num_properties,properties");
  BT_ENTRY(bt_callbacks_t, device_found_cb, "device_found",
           "num_properties,properties");
  BT_ENTRY(bt_callbacks_t, discovery_state_changed_cb,
           "discovery_state_changed", "state");
  BT_ENTRY(bt_callbacks_t, pin_request_cb, "pin_request",
           "remote_bd_addr,bd_name,cod,min_16_digit");
  BT_ENTRY(bt_callbacks_t, ssp_request_cb, "ssp_request",
           "remote_bd_addr,bd_name,cod,pairing_variant,pass_key");
  BT_ENTRY(bt_callbacks_t, bond_state_changed_cb, "bond_state_changed",
           "status,remote_bd_addr,state");
  BT_ENTRY(bt_callbacks_t, acl_state_changed_cb, "acl_state_changed",
           "status,remote_bd_addr,state");
  BT_ENTRY(bt_callbacks_t, thread_evt_cb, "thread_evt", "evt");
  BT_ENTRY(bt_callbacks_t, hci_event_received_cb, "hci_event_received",
           "opcode,buf,len");
  BT_ENTRY(bt_callbacks_t, le_test_result_cb, "le_test_result",
           "status,num_packets");
  BT_ENTRY(bt_callbacks_t, activity_info_cb, "activity_info",
           "tx_time_ms,rx_time_ms,idle_time_ms,energy_used");
  g_adapter_copy = copy;
}

void BuildClientCopy(const btgatt_client_callbacks_t* layer) {
  using R = btgatt_client_callbacks_t;
  R copy;
  memset(&copy, 0, sizeof(copy));
  BT_ENTRY(R, register_client_cb, "client.register_client",
           "status,client_if,app_uuid");
  BT_ENTRY(R, scan_result_cb, "client.scan_result", "bda,rssi,adv_data");
  BT_ENTRY(R, open_cb, "client.open", "conn_id,status,client_if,bda");
  BT_ENTRY(R, close_cb, "client.close", "conn_id,status,client_if,bda");
  BT_ENTRY(R, search_complete_cb, "client.search_complete", "conn_id,status");
  BT_ENTRY(R, register_for_notification_cb, "client.register_for_notification",
           "conn_id,registered,status,handle");
  BT_ENTRY(R, notify_cb, "client.notify", "conn_id,p_data");
  BT_ENTRY(R, read_characteristic_cb, "client.read_characteristic",
           "conn_id,status,p_data");
  BT_ENTRY(R, write_characteristic_cb, "client.write_characteristic",
           "conn_id,status,handle");
  BT_ENTRY(R, read_descriptor_cb, "client.read_descriptor",
           "conn_id,status,p_data");
  BT_ENTRY(R, write_descriptor_cb, "client.write_descriptor",
           "conn_id,status,handle");
  BT_ENTRY(R, execute_write_cb, "client.execute_write", "conn_id,status");
  BT_ENTRY(R, read_remote_rssi_cb, "client.read_remote_rssi",
           "client_if,bda,rssi,status");
  BT_ENTRY(R, listen_cb, "client.listen", "status,client_if");
  BT_ENTRY(R, configure_mtu_cb, "client.configure_mtu", "conn_id,status,mtu");
  BT_ENTRY(R, scan_filter_config_cb, "client.scan_filter_config",
           "action,client_if,status,filter_type,available_space");
  BT_ENTRY(R, scan_filter_params_cb, "client.scan_filter_params",
           "action,client_if,status,available_space");
  BT_ENTRY(R, scan_filter_status_cb, "client.scan_filter_status",
           "enable,client_if,status");
  BT_ENTRY(R, multi_adv_enable_cb, "client.multi_adv_enable",
           "client_if,status");
  BT_ENTRY(R, multi_adv_update_cb, "client.multi_adv_update",
           "client_if,status");
  BT_ENTRY(R, multi_adv_data_cb, "client.multi_adv_data", "client_if,status");
  BT_ENTRY(R, multi_adv_disable_cb, "client.multi_adv_disable",
           "client_if,status");
  BT_ENTRY(R, congestion_cb, "client.congestion", "conn_id,congested");
  BT_ENTRY(R, batch_scan_config_cb, "client.batch_scan_config",
           "client_if,status");
  BT_ENTRY(R, batch_scan_enable_cb, "client.batch_scan_enable",
           "action,client_if,status");
  BT_ENTRY(R, batch_scan_reports_cb, "client.batch_scan_reports",
           "client_if,status,report_format,num_records,data_len,rep_data");
  BT_ENTRY(R, batch_scan_threshold_cb, "client.batch_scan_threshold",
           "client_if");
  BT_ENTRY(R, track_adv_event_cb, "client.track_adv_event", "p_adv_track_info");
  BT_ENTRY(R, scan_parameters_cb, "client.scan_parameters", "client_if,status");
  BT_ENTRY(R, get_gatt_db_cb, "client.get_gatt_db", "conn_id,db,count");
  BT_ENTRY(R, services_removed_cb, "client.services_removed",
           "conn_id,start_handle,end_handle");
  BT_ENTRY(R, services_added_cb, "client.services_added",
           "conn_id,added,added_count");
  g_client_copy = copy;
}

void BuildServerCopy(const btgatt_server_callbacks_t* layer) {
  using R = btgatt_server_callbacks_t;
  R copy;
  memset(&copy, 0, sizeof(copy));
  BT_ENTRY(R, register_server_cb, "server.register_server",
           "status,server_if,app_uuid");
  BT_ENTRY(R, connection_cb, "server.connection",
           "conn_id,server_if,connected,bda");
  BT_ENTRY(R, service_added_cb, "server.service_added",
           "status,server_if,srvc_id,srvc_handle");
  BT_ENTRY(R, included_service_added_cb, "server.included_service_added",
           "status,server_if,srvc_handle,incl_srvc_handle");
  BT_ENTRY(R, characteristic_added_cb, "server.characteristic_added",
           "status,server_if,uuid,srvc_handle,char_handle");
  BT_ENTRY(R, descriptor_added_cb, "server.descriptor_added",
           "status,server_if,uuid,srvc_handle,descr_handle");
  BT_ENTRY(R, service_started_cb, "server.service_started",
           "status,server_if,srvc_handle");
  BT_ENTRY(R, service_stopped_cb, "server.service_stopped",
           "status,server_if,srvc_handle");
  BT_ENTRY(R, service_deleted_cb, "server.service_deleted",
           "status,server_if,srvc_handle");
  BT_ENTRY(R, request_read_cb, "server.request_read",
           "conn_id,trans_id,bda,attr_handle,offset,is_long");
  BT_ENTRY(R, request_write_cb, "server.request_write",
           "conn_id,trans_id,bda,attr_handle,offset,length,need_rsp,is_prep,"
           "value");
  BT_ENTRY(R, request_exec_write_cb, "server.request_exec_write",
           "conn_id,trans_id,bda,exec_write");
  BT_ENTRY(R, response_confirmation_cb, "server.response_confirmation",
           "status,handle");
  BT_ENTRY(R, indication_sent_cb, "server.indication_sent", "conn_id,status");
  BT_ENTRY(R, congestion_cb, "server.congestion", "conn_id,congested");
  BT_ENTRY(R, mtu_changed_cb, "server.mtu_changed", "conn_id,mtu");
  g_server_copy = copy;
}

#undef BT_ENTRY

// ---------------------------------------------------------------------------
// The module's operation tables behind the recording copies.

std::atomic<const bt_interface_t*> g_module_adapter{nullptr};
std::atomic<const btgatt_interface_t*> g_module_gatt{nullptr};
std::atomic<const btgatt_client_interface_t*> g_module_client{nullptr};
std::atomic<const btgatt_server_interface_t*> g_module_server{nullptr};

template <typename R>
const R* ModuleTable();
template <>
const bt_interface_t* ModuleTable<bt_interface_t>() {
  return g_module_adapter.load(std::memory_order_acquire);
}
template <>
const btgatt_interface_t* ModuleTable<btgatt_interface_t>() {
  return g_module_gatt.load(std::memory_order_acquire);
}
template <>
const btgatt_client_interface_t* ModuleTable<btgatt_client_interface_t>() {
  return g_module_client.load(std::memory_order_acquire);
}
template <>
const btgatt_server_interface_t* ModuleTable<btgatt_server_interface_t>() {
  return g_module_server.load(std::memory_order_acquire);
}

// What an operation does to the contract monitor's view besides being
// recorded.
enum class Hook {
  kNone,
  kAdapterInit,
  kAdapterCleanup,
  kGattInit,
  kGattCleanup,
  kStateRequest,
};

void Before(Hook hook) {
  switch (hook) {
    case Hook::kAdapterInit:
      contract::ResetAdapterState();
      contract::SetPhase(Side::kAdapter, contract::Phase::kInInit);
      break;
    case Hook::kAdapterCleanup:
      contract::SetPhase(Side::kAdapter, contract::Phase::kInCleanup);
      break;
    case Hook::kGattInit:
      contract::SetPhase(Side::kGatt, contract::Phase::kInInit);
      break;
    case Hook::kGattCleanup:
      contract::SetPhase(Side::kGatt, contract::Phase::kInCleanup);
      break;
    case Hook::kStateRequest:
      contract::NoteStateRequest();
      break;
    case Hook::kNone:
      break;
  }
}

void After(Hook hook, bool succeeded) {
  switch (hook) {
    case Hook::kAdapterInit:
      contract::SetPhase(Side::kAdapter, succeeded ? contract::Phase::kUp
                                                   : contract::Phase::kDown);
      break;
    case Hook::kGattInit:
      contract::SetPhase(Side::kGatt, succeeded ? contract::Phase::kUp
                                                : contract::Phase::kDown);
      break;
    case Hook::kAdapterCleanup:
      contract::SetPhase(Side::kAdapter, contract::Phase::kDown);
      break;
    case Hook::kGattCleanup:
      contract::SetPhase(Side::kGatt, contract::Phase::kDown);
      break;
    case Hook::kStateRequest:
    case Hook::kNone:
      break;
  }
}

std::string ResultText(bt_status_t status) {
  const char* name = StatusName(status);
  return name != nullptr ? name : std::to_string(static_cast<int>(status));
}

const void* WrapProfile(const void* table, const char* profile_id);

void RecordReturn(const char* name, std::string result) {
  record::Event event;
  event.kind = record::EventKind::kReturn;
  event.name = name;
  event.result = std::move(result);
  record::Append(std::move(event));
}

// One operation entry: recorded, passed on, its result recorded.
template <auto M>
struct Op;

template <typename R, typename Ret, typename... A, Ret (*R::*M)(A...)>
struct Op<M> {
  static inline const char* name = "";
  static inline std::vector<std::string> params;
  static inline Hook hook = Hook::kNone;

  static Ret Call(A... args) {
    {
      ArgWriter writer(/*checking=*/false);
      record::Event event;
      event.kind = record::EventKind::kCall;
      event.name = name;
      event.args = EncodeArgs(writer, params, args...);
      record::Append(std::move(event));
    }
    Before(hook);
    const char* outer = contract::internal::t_inside_operation;
    contract::internal::t_inside_operation = name;
    const R* table = ModuleTable<R>();
    if constexpr (std::is_void_v<Ret>) {
      (table->*M)(args...);
      contract::internal::t_inside_operation = outer;
      After(hook, true);
      RecordReturn(name, "void");
    } else {
      Ret result = (table->*M)(args...);
      contract::internal::t_inside_operation = outer;
      if constexpr (std::is_same_v<Ret, const void*>) {
        result = WrapProfile(result, args...);
        RecordReturn(name, result != nullptr ? "table" : "null");
      } else {
        After(hook, result == BT_STATUS_SUCCESS);
        RecordReturn(name, ResultText(result));
      }
      return result;
    }
  }

  static void Install(R* copy, const R* module, const char* label,
                      const char* param_names, Hook how = Hook::kNone) {
    if (module->*M == nullptr) return;
    name = label;
    params = SplitParams(param_names);
    hook = how;
    copy->*M = &Call;
  }
};

#define BT_OP(R, field, label, ...) \
  Op<&R::field>::Install(&copy, module, label, __VA_ARGS__)

bt_interface_t g_adapter_table_copy;
btgatt_interface_t g_gatt_table_copy;
btgatt_client_interface_t g_client_table_copy;
btgatt_server_interface_t g_server_table_copy;

// Copies the module's table, as far as the module's size says it reaches.
template <typename T>
void CopyTable(T* copy, const T* module) {
  memset(copy, 0, sizeof(T));
  memcpy(copy, module, std::min(sizeof(T), module->size));
}

void BuildAdapterTableCopy(const bt_interface_t* module) {
  using R = bt_interface_t;
  R copy;
  CopyTable(&copy, module);
  BT_OP(R, init, "init", "callbacks", Hook::kAdapterInit);
  BT_OP(R, enable, "enable", "guest_mode", Hook::kStateRequest);
  BT_OP(R, disable, "disable", "", Hook::kStateRequest);
  BT_OP(R, cleanup, "cleanup", "", Hook::kAdapterCleanup);
  BT_OP(R, get_adapter_properties, "get_adapter_properties", "");
  BT_OP(R, get_adapter_property, "get_adapter_property", "type");
  BT_OP(R, set_adapter_property, "set_adapter_property", "property");
  BT_OP(R, get_remote_device_properties, "get_remote_device_properties",
        "remote_addr");
  BT_OP(R, get_remote_device_property, "get_remote_device_property",
        "remote_addr,type");
  BT_OP(R, set_remote_device_property, "set_remote_device_property",
        "remote_addr,property");
  BT_OP(R, start_discovery, "start_discovery", "");
  BT_OP(R, cancel_discovery, "cancel_discovery", "");
  BT_OP(R, create_bond, "create_bond", "bd_addr,transport");
  BT_OP(R, remove_bond, "remove_bond", "bd_addr");
  BT_OP(R, cancel_bond, "cancel_bond", "bd_addr");
  BT_OP(R, pin_reply, "pin_reply", "bd_addr,accept,pin_len,pin_code");
  BT_OP(R, ssp_reply, "ssp_reply", "bd_addr,variant,accept,passkey");
  BT_OP(R, get_profile_interface, "get_profile_interface", "profile_id");
  BT_OP(R, set_os_callouts, "set_os_callouts", "callouts");
  g_adapter_table_copy = copy;
}

void BuildClientTableCopy(const btgatt_client_interface_t* module) {
  using R = btgatt_client_interface_t;
  R copy;
  CopyTable(&copy, module);
  BT_OP(R, register_client, "client.register_client", "uuid");
  BT_OP(R, unregister_client, "client.unregister_client", "client_if");
  BT_OP(R, scan, "client.scan", "start");
  BT_OP(R, connect, "client.connect", "client_if,bd_addr,is_direct,transport");
  BT_OP(R, disconnect, "client.disconnect", "client_if,bd_addr,conn_id");
  BT_OP(R, listen, "client.listen", "client_if,start");
  BT_OP(R, search_service, "client.search_service", "conn_id,filter_uuid");
  BT_OP(R, read_characteristic, "client.read_characteristic",
        "conn_id,handle,auth_req");
  BT_OP(R, write_characteristic, "client.write_characteristic",
        "conn_id,handle,write_type,auth_req,value,len");
  BT_OP(R, read_descriptor, "client.read_descriptor",
        "conn_id,handle,auth_req");
  BT_OP(R, write_descriptor, "client.write_descriptor",
        "conn_id,handle,write_type,auth_req,value,len");
  BT_OP(R, execute_write, "client.execute_write", "conn_id,execute");
  BT_OP(R, register_for_notification, "client.register_for_notification",
        "client_if,bd_addr,handle");
  BT_OP(R, deregister_for_notification, "client.deregister_for_notification",
        "client_if,bd_addr,handle");
  BT_OP(R, read_remote_rssi, "client.read_remote_rssi", "client_if,bd_addr");
  BT_OP(R, configure_mtu, "client.configure_mtu", "conn_id,mtu");
  BT_OP(R, multi_adv_enable, "client.multi_adv_enable",
        "client_if,min_interval,max_interval,adv_type,channel_map,tx_power,"
        "timeout_s");
  BT_OP(R, multi_adv_update, "client.multi_adv_update",
        "client_if,min_interval,max_interval,adv_type,channel_map,tx_power,"
        "timeout_s");
  BT_OP(R, multi_adv_set_data, "client.multi_adv_set_data",
        "client_if,set_scan_rsp,include_name,include_txpower,appearance,data,"
        "data_len");
  BT_OP(R, multi_adv_disable, "client.multi_adv_disable", "client_if");
  BT_OP(R, get_gatt_db, "client.get_gatt_db", "conn_id");
  g_client_table_copy = copy;
}

void BuildServerTableCopy(const btgatt_server_interface_t* module) {
  using R = btgatt_server_interface_t;
  R copy;
  CopyTable(&copy, module);
  BT_OP(R, register_server, "server.register_server", "uuid");
  BT_OP(R, unregister_server, "server.unregister_server", "server_if");
  BT_OP(R, connect, "server.connect", "server_if,bd_addr,is_direct,transport");
  BT_OP(R, disconnect, "server.disconnect", "server_if,bd_addr,conn_id");
  BT_OP(R, add_service, "server.add_service", "server_if,srvc_id,num_handles");
  BT_OP(R, add_included_service, "server.add_included_service",
        "server_if,service_handle,included_handle");
  BT_OP(R, add_characteristic, "server.add_characteristic",
        "server_if,service_handle,uuid,properties,permissions");
  BT_OP(R, add_descriptor, "server.add_descriptor",
        "server_if,service_handle,uuid,permissions");
  BT_OP(R, start_service, "server.start_service",
        "server_if,service_handle,transport");
  BT_OP(R, stop_service, "server.stop_service", "server_if,service_handle");
  BT_OP(R, delete_service, "server.delete_service", "server_if,service_handle");
  BT_OP(R, send_indication, "server.send_indication",
        "server_if,attribute_handle,conn_id,len,confirm,value");
  BT_OP(R, send_response, "server.send_response",
        "conn_id,trans_id,status,response");
  g_server_table_copy = copy;
}

void BuildGattTableCopy(const btgatt_interface_t* module) {
  using R = btgatt_interface_t;
  R copy;
  CopyTable(&copy, module);
  BT_OP(R, init, "gatt.init", "callbacks", Hook::kGattInit);
  BT_OP(R, cleanup, "gatt.cleanup", "", Hook::kGattCleanup);
  if (module->client != nullptr) {
    g_module_client.store(module->client, std::memory_order_release);
    BuildClientTableCopy(module->client);
    copy.client = &g_client_table_copy;
  }
  if (module->server != nullptr) {
    g_module_server.store(module->server, std::memory_order_release);
    BuildServerTableCopy(module->server);
    copy.server = &g_server_table_copy;
  }
  g_gatt_table_copy = copy;
}

#undef BT_OP

// The GATT profile table that get_profile_interface answered, replaced by
// its recording copy; any other answer is passed on as it is.
const void* WrapProfile(const void* table, const char* profile_id) {
  if (table == nullptr || profile_id == nullptr ||
      strcmp(profile_id, BT_PROFILE_GATT_ID) != 0) {
    return table;
  }
  const auto* gatt = static_cast<const btgatt_interface_t*>(table);
  g_module_gatt.store(gatt, std::memory_order_release);
  BuildGattTableCopy(gatt);
  return &g_gatt_table_copy;
}

std::once_flag g_adapter_once;
std::once_flag g_gatt_once;

// What the interface layer calls at the boundary.
const BoundaryHook kHook = {
    AdapterTableFor,
    AdapterCallbacksFor,
    GattCallbacksFor,
    contract::OnHardViolation,
};

}  // namespace

void Install() { SetBoundaryHook(&kHook); }

const bt_callbacks_t* AdapterCallbacksFor(const bt_callbacks_t* layer_record) {
  g_layer_adapter.store(layer_record, std::memory_order_release);
  std::call_once(g_adapter_once,
                 [layer_record] { BuildAdapterCopy(layer_record); });
  return &g_adapter_copy;
}

const btgatt_callbacks_t* GattCallbacksFor(
    const btgatt_callbacks_t* layer_record) {
  g_layer_client.store(layer_record->client, std::memory_order_release);
  g_layer_server.store(layer_record->server, std::memory_order_release);
  std::call_once(g_gatt_once, [layer_record] {
    g_gatt_copy.size = layer_record->size;
    if (layer_record->client != nullptr) {
      BuildClientCopy(layer_record->client);
      g_gatt_copy.client = &g_client_copy;
    }
    if (layer_record->server != nullptr) {
      BuildServerCopy(layer_record->server);
      g_gatt_copy.server = &g_server_copy;
    }
  });
  return &g_gatt_copy;
}

const bt_callbacks_t* LayerAdapterCallbacks() {
  return LayerRecord<bt_callbacks_t>();
}

const btgatt_client_callbacks_t* LayerClientCallbacks() {
  return LayerRecord<btgatt_client_callbacks_t>();
}

std::string ModulePath(const bt_hal_module_t* module) {
  // The loader knows the resolved path of the module it handed out; a record
  // that did not come through it (a test's own) is found by its address.
  const char* loaded = bt_hal_loaded_module_path();
  Dl_info info;
  if (module != nullptr && dladdr(module, &info) != 0 &&
      info.dli_fname != nullptr) {
    if (loaded != nullptr) {
      char* resolved = realpath(info.dli_fname, nullptr);
      const bool same = resolved != nullptr && strcmp(resolved, loaded) == 0;
      free(resolved);
      if (same) return loaded;
    }
    return info.dli_fname;
  }
  return loaded != nullptr ? loaded : "";
}

// The text field of the module record at `offset`, or "unknown" when the
// record is too short to carry it (an older module) or leaves it null. The
// field is read only once the record's size says it is there.
std::string ModuleText(const bt_hal_module_t* module, size_t offset) {
  if (module->size < offset + sizeof(const char*)) return "unknown";
  const char* value = nullptr;
  memcpy(&value, reinterpret_cast<const unsigned char*>(module) + offset,
         sizeof(value));
  return value != nullptr ? value : "unknown";
}

const bt_interface_t* AdapterTableFor(const bt_hal_device_t* device,
                                      const bt_interface_t* table) {
  if (!record::Capturing() || table == nullptr) return table;
  record::ModuleIdentity identity;
  const bt_hal_module_t* module = device != nullptr ? device->module : nullptr;
  if (module != nullptr) {
    identity.id = module->id != nullptr ? module->id : "";
    identity.name = module->name != nullptr ? module->name : "";
    identity.path = ModulePath(module);
    identity.author = ModuleText(module, offsetof(bt_hal_module_t, author));
    identity.version = ModuleText(module, offsetof(bt_hal_module_t, version));
  }
  record::SetLoadedModule(identity);
  g_module_adapter.store(table, std::memory_order_release);
  BuildAdapterTableCopy(table);
  return &g_adapter_table_copy;
}

}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
