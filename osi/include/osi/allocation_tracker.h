// The allocation tracker between the support allocator and the platform.
//
// When tracking is on, every block handed out by the allocator is recorded in
// a table (address -> allocation record) and surrounded by an 8-byte canary
// on each side; releasing a block checks that it is known, not released yet,
// released through the allocator that made it, and that both canaries are
// intact. Any violation ends the process through the platform's fatal
// assertion. When tracking is off (the state in which the process starts and
// in which the program itself always runs) every call passes its argument
// through unchanged and takes no lock.
//
// Thread model: the notify functions may be called from any thread; the
// table is touched only under one process-wide mutex. Switching tracking on
// or off (allocation_tracker_init / allocation_tracker_reset) must happen
// while no other thread is allocating or releasing.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t allocator_id_t;

// Switches tracking on: creates the table and sets the canary length to 8.
// Ends the process if tracking is already on or the table cannot be made.
void allocation_tracker_init(void);

// Switches tracking off and releases the table. Blocks made while tracking
// was on carry canaries, so releasing one after this call would hand the
// platform a wrong address: switching off while tracked blocks are still live
// ends the process. Does nothing when tracking is already off.
void allocation_tracker_reset(void);

// The number of tracked blocks not yet released (0 when tracking is off).
size_t allocation_tracker_live_count(void);

// The size to ask the platform for when the caller asked for `size`: `size`
// plus both canaries when tracking is on, else `size` itself.
size_t allocation_tracker_size_with_canaries(size_t size);

// Records a block of `requested_size` bytes that the platform returned at
// `ptr` for the allocator `allocator_id`, and returns the address to hand to
// the caller. With tracking off, or for a null `ptr`, returns `ptr`.
void* allocation_tracker_notify_alloc(allocator_id_t allocator_id, void* ptr,
                                      size_t requested_size);

// Checks and forgets the block that the caller held at `ptr` and returns the
// address to hand to the platform's free. With tracking off, or for a null
// `ptr`, returns `ptr`.
void* allocation_tracker_notify_free(allocator_id_t allocator_id, void* ptr);
