/*
 * Turns changes of a remote device's Connected property into connection reports for the GATT
 * server applications. A link is one conn_id per device path, shared by all registered servers,
 * and each of them gets its own report. ServerLinkChanged adds and removes the link in
 * server_connections and its MTU in server_mtus, which must change together; NoteServerMtu only
 * updates an MTU already there. Callbacks are handed to DeliverServer.
 */
#include "server_links.h"

#include <iterator>
#include <vector>

#include "session.h"

namespace bt_bluez {
namespace {

// The ATT default MTU, each bearer's until an exchange.
constexpr uint16_t kDefaultMtu = 23;

// Every server of register_server, whether or not its application has
// services at the stack yet: the link is a connection to each (rule 51).
std::vector<int> RegisteredServers(Session* s) {
  std::vector<int> ids;
  for (const auto& entry : s->servers) ids.push_back(entry.first);
  return ids;
}

// The callback wants a non-const pointer, so it gets a copy made inside the lambda, which itself
// captured the address by value.
void ReportConnection(Session* s, int conn_id, int server_if, bool connected,
                      const bt_bdaddr_t& address) {
  s->DeliverServer([=](const btgatt_server_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    if (cb.connection_cb != nullptr)
      cb.connection_cb(conn_id, server_if, connected ? 1 : 0, &copy);
  });
}

}  // namespace

void ServerLinkChanged(Session* s, const std::string& path,
                       const PropertyMap& changed) {
  auto it = changed.find("Connected");
  auto device = s->devices.find(path);
  // Other property changes arrive without Connected, and an unknown device has no address to
  // report.
  if (it == changed.end() || device == s->devices.end()) return;
  const bt_bdaddr_t address = device->second.address;
  auto link = s->server_connections.find(path);
  if (it->second.number != 0) {
    if (link != s->server_connections.end()) return;  // reported already
    const int conn_id = s->next_conn_id++;
    s->server_connections[path] = conn_id;
    s->server_mtus[conn_id] = kDefaultMtu;
    for (int server_if : RegisteredServers(s))
      ReportConnection(s, conn_id, server_if, true, address);
    return;
  }
  if (link == s->server_connections.end()) return;
  // Taken before the erase, which invalidates `link`.
  const int conn_id = link->second;
  s->server_connections.erase(link);
  s->server_mtus.erase(conn_id);
  // The stack drops the bearer's requests with it; the application's
  // answer would reach nobody.
  for (auto r = s->remote_requests.begin(); r != s->remote_requests.end();) {
    // Only this link's requests are answered and released; erase gives the next iterator, so only
    // kept entries advance by hand.
    if (r->second.conn_id != conn_id) {
      ++r;
      continue;
    }
    sd_bus_reply_method_errorf(r->second.call, "org.bluez.Error.Failed",
                               "the remote disconnected");
    sd_bus_message_unref(r->second.call);
    s->MirrorRequest(r->first, 0, false);
    r = s->remote_requests.erase(r);
  }
  // Its indication will never be confirmed.
  s->MirrorIndication(conn_id, false);
  for (int server_if : RegisteredServers(s))
    ReportConnection(s, conn_id, server_if, false, address);
}

// Reports the end to one server and keeps the links for the others. The server must still be in
// `servers`, or nothing is reported.
void CloseServerConnections(Session* s, int server_if) {
  auto server = s->servers.find(server_if);
  if (server == s->servers.end()) return;
  for (const auto& link : s->server_connections) {
    auto device = s->devices.find(link.first);
    const bt_bdaddr_t address =
        device != s->devices.end() ? device->second.address : bt_bdaddr_t{};
    ReportConnection(s, link.second, server_if, false, address);
  }
}

void NoteServerMtu(Session* s, int conn_id, uint16_t mtu) {
  // With 23 stored, 22 is ignored, 247 is stored and reported, and a second 247 is silent.
  if (mtu < kDefaultMtu) return;
  auto it = s->server_mtus.find(conn_id);
  if (it == s->server_mtus.end() || it->second == mtu) return;
  it->second = mtu;
  s->DeliverServer([conn_id, mtu](const btgatt_server_callbacks_t& cb) {
    if (cb.mtu_changed_cb != nullptr) cb.mtu_changed_cb(conn_id, mtu);
  });
}

}  // namespace bt_bluez
