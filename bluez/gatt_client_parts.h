/*
 * What the GATT client's files share: gatt_client.cc (connections, their
 * request queues, the links), gatt_database.cc (the remote database) and
 * gatt_client_values.cc (reads, writes, notifications). The operations are
 * in gatt_client.h.
 *
 * Thread model: bus thread.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bthal/hal.h"
#include "gatt_client.h"
#include "stack_api.h"

namespace bt_bluez {

class Session;

// A link lost under a connection, or a request the stack could not place:
// nothing better fits (rule 11).
constexpr int kLinkLost = BTGATT_ERROR_UNLIKELY;

// The connection `conn_id`, or null.
ClientConnection* FindConnection(Session* s, int conn_id);
// The link to the device at `path`, or null.
RemoteLink* FindLink(Session* s, const std::string& path);
// Whether boolean property `name` is in `props` and true.
bool Flag(const PropertyMap& props, const char* name);

// A connection's requests run one at a time (rule 15). Enqueue adds one (or
// fails it at once when the connection has closed); Finish ends the one in
// flight, `serial`, and starts the next; Current says whether a reply for
// `serial` still belongs to the live request.
void Enqueue(Session* s, int conn_id, ClientRequest request,
             const char* operation);
void Finish(Session* s, int conn_id, uint64_t serial);
bool Current(Session* s, int conn_id, uint64_t serial);

// Lists the stack's GATT objects under the link's device into its
// attribute table; `done` gets whether that worked.
void ListAttributes(Session* s, const std::string& device_path,
                    const std::function<void(bool)>& done);
// The database in the order get_gatt_db lists it: each service, then its
// characteristics, each followed by its descriptors, by handle; when
// `filter` is not null, only the services with that UUID.
std::vector<btgatt_db_element_t> Database(const RemoteLink& link,
                                          const bt_uuid_t* filter);

}  // namespace bt_bluez
