/*
 * The adapter side of the simulated stack: bring-up, power, adapter and
 * remote properties, discovery and bonding, reached through the adapter
 * table (AdapterInterface in stack.h). Handlers run on the caller's thread
 * with the state mutex held (see stack.h); their reports go to the adapter
 * source of the scheduler.
 */
#pragma once

#include "stack.h"

namespace bt_sim {

// Inquiry: the first device answers after kInquiryResultSpacingUs, the next
// ones at the same spacing, and the inquiry ends by itself after its length
// (BT_SIM_INQUIRY_MS, settings.h) unless it is cancelled or the adapter is
// switched off; devices whose turn would come at or after the end are not
// found.
constexpr long kInquiryResultSpacingUs = 2L * 1000;

// A bond with a simulated device runs its pairing dialogue (pairing.h); one
// with any other address stays in progress until it is cancelled or the
// adapter is switched off.

// Loads the settings for `open` (caller holds the state mutex): they become
// the stack's settings unless a bring-up is running. Returns false, without
// logging, when they are malformed; `init` reports that.
bool LoadSettingsForOpen(StackState& state) REQUIRES(state.mutex);

}  // namespace bt_sim
