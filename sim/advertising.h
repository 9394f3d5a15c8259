/*
 * Multi-advertising of the simulated stack: one advertising instance per
 * client application, at most BT_SIM_ADV_INSTANCES of them (4 by default),
 * each reported on the GATT source. Entries of the GATT client table.
 *
 * Thread model: handlers run on the caller's thread with the stack's mutex
 * held (stack.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bthal/gatt.h"

namespace bt_sim {

bt_status_t MultiAdvEnable(int client_if, int min_interval, int max_interval,
                           int adv_type, int channel_map, int tx_power,
                           int timeout_s);
bt_status_t MultiAdvUpdate(int client_if, int min_interval, int max_interval,
                           int adv_type, int channel_map, int tx_power,
                           int timeout_s);
bt_status_t MultiAdvSetData(int client_if, bool set_scan_rsp, bool include_name,
                            bool include_txpower, int appearance,
                            const uint8_t* data, size_t data_len);
bt_status_t MultiAdvDisable(int client_if);

}  // namespace bt_sim
