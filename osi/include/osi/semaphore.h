// Counting semaphore over a Linux event descriptor in semaphore mode.
//
// One thread blocks until another signals it: the fixtures post from HAL
// callback threads and wait on the test thread. The kernel keeps the count, so
// a post and a wait are one system call each and neither takes a lock.
// Any thread may post. Tries and bounded waits may be made from several
// threads at once; each briefly switches the descriptor to non-blocking for
// one read, under a lock of this module, so an unbounded wait on another
// thread at that moment would not block: unbounded waits must not overlap
// with tries or bounded waits. A semaphore must not be released while
// another thread may still post or wait on it.
//
// Failed system calls are written to the platform log at error priority under
// the tag "bt_osi_semaphore"; null arguments (and a semaphore without a
// descriptor) end the process through the platform's fatal assertion.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct semaphore_t;
typedef struct semaphore_t semaphore_t;

// A new semaphore whose count is `value`, owned by the caller (release with
// semaphore_free); null when the event descriptor could not be created.
semaphore_t* semaphore_new(unsigned int value);

// Closes the descriptor and releases the semaphore. Null does nothing.
void semaphore_free(semaphore_t* semaphore);

// Blocks until the count is above zero, then takes one unit. A wait
// interrupted by a signal is retried; another failure is logged and returns.
void semaphore_wait(semaphore_t* semaphore);

// Takes one unit if the count is above zero, without blocking. Returns
// whether a unit was taken.
bool semaphore_try_wait(semaphore_t* semaphore);

// Blocks at most `timeout_ms` milliseconds for a unit. Returns true when one
// unit was taken, false (count unchanged) when the time ran out or the wait
// failed (failures are logged). Interrupted waits, and units taken first by
// another thread, are waited out with the time that remains.
bool semaphore_wait_timeout(semaphore_t* semaphore, uint32_t timeout_ms);

// Adds one to the count.
void semaphore_post(semaphore_t* semaphore);
