// The GATT server's connections: every LE link of the stack is an ATT
// bearer to the whole local database (src/gatt-database.c connect_cb serves
// every registered application on it), so each link that comes up or goes
// down is one connection_cb of each registered server (register_server),
// with one conn_id per link. Bus thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "stack_api.h"

namespace bt_bluez {

class Session;

// A change of a Device1's properties: reports a Connected change to the
// servers, and forgets the requests of a link that went down (their
// trans_ids are stale).
void ServerLinkChanged(Session* s, const std::string& path,
                       const PropertyMap& changed);

// Server `server_if` is leaving: connection_cb(connected 0) for each of its
// connections.
void CloseServerConnections(Session* s, int server_if);

// A remote request on `conn_id` carried the bearer's MTU (the "mtu" option
// of src/gatt-database.c append_options): mtu_changed_cb when it differs
// from what the connection had, before the request is delivered.
void NoteServerMtu(Session* s, int conn_id, uint16_t mtu);

}  // namespace bt_bluez
