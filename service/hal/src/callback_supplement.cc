#include "service/hal/callback_supplement.h"

#include <string.h>

#include <atomic>

#include "bthal_view/entries.h"

namespace bluetooth {
namespace hal {
namespace {

std::atomic<const CallbackSupplement*> g_supplement{nullptr};

// The records handed out: never destroyed, since a module thread may call
// through them until the process ends. Written only by Initialize, on the
// test thread, before the module's init is given them.
bt_callbacks_t g_adapter_record;
btgatt_client_callbacks_t g_client_record;
btgatt_server_callbacks_t g_server_record;
btgatt_callbacks_t g_gatt_record;

// `layer`'s entries, and the supplement's where `layer` leaves one null.
template <typename R>
void Fill(R* out, const R* layer, const R* extra) {
  *out = *layer;
  if (extra == nullptr) return;
  bthal_view::Table<R>::ForEach([out, extra](auto entry) {
    constexpr auto member = decltype(entry)::value;
    if (out->*member == nullptr) out->*member = extra->*member;
  });
}

}  // namespace

void SetCallbackSupplement(const CallbackSupplement* supplement) {
  g_supplement.store(supplement, std::memory_order_release);
}

const bt_callbacks_t* SupplementedAdapterRecord(const bt_callbacks_t* layer) {
  const CallbackSupplement* s = g_supplement.load(std::memory_order_acquire);
  if (s == nullptr || s->adapter == nullptr) return layer;
  Fill(&g_adapter_record, layer, s->adapter);
  return &g_adapter_record;
}

const btgatt_callbacks_t* SupplementedGattRecord(
    const btgatt_callbacks_t* layer) {
  const CallbackSupplement* s = g_supplement.load(std::memory_order_acquire);
  if (s == nullptr || (s->client == nullptr && s->server == nullptr)) {
    return layer;
  }
  g_gatt_record = *layer;
  if (layer->client != nullptr) {
    Fill(&g_client_record, layer->client, s->client);
    g_gatt_record.client = &g_client_record;
  }
  if (layer->server != nullptr) {
    Fill(&g_server_record, layer->server, s->server);
    g_gatt_record.server = &g_server_record;
  }
  return &g_gatt_record;
}

}  // namespace hal
}  // namespace bluetooth
