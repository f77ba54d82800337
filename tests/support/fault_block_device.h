// A block device for fault injection: it wraps a base device and passes every
// call through, except where a test asked for a fault. Faults are chosen by
// call number, counted separately for reads and for writes (1 = the first call
// of that kind since the wrapper was made); a test that wants "the next write"
// asks for fault_block_device_calls(dev, FAULT_WRITE) + 1.
//
// What a test can ask for:
// - delay every read or write by some milliseconds;
// - park calls (one chosen call, or every call of a kind while a switch is on):
//   a parked call waits, without touching the base, until the test releases it;
// - fail one chosen call with a chosen errno (nothing reaches the base);
// - drop one chosen write (reported as done, nothing stored);
// - tear one chosen write (only its first bytes are stored; it reports success
//   or a chosen errno);
// - cut the power from a chosen write on: that write and every later one fail
//   with a chosen errno, or are all dropped while reporting success. Reads go
//   on reaching the base. A crash test then closes the wrapper and opens the
//   file system afresh on the image.
// - a hook that sees every call before it runs and can fail it.
//
// Waiting (parked calls, delays, fault_block_device_wait_parked) never blocks
// a mount loop: on a coroutine of a mount loop it sleeps through the loop, so
// the loop's other tasks keep running; elsewhere it sleeps the thread. A park
// that the loop cancels (the loop stops) ends the call with the wait's error
// (ECANCELED) without reaching the base.
//
// Threads: the knobs, counters and release may be used from any thread at any
// time while the device is in use (a test thread steering a loop's device);
// a knob applies to calls that start after it was set. The device itself is
// used by one thread at a time, like every device. Close it (through
// qevfs_block_device_close on its head) only when no call is in flight; the
// close closes the base too.
#pragma once

#include <cstdint>

#include "block_device.h"

namespace qevfs_test {

struct fault_block_device;

enum fault_op : uint32_t { FAULT_READ = 0, FAULT_WRITE = 1 };

// Outcome of a power cut for the writes from its first on.
enum fault_cut_mode : uint32_t {
    FAULT_CUT_FAIL = 0,  // each write fails with the cut's errno
    FAULT_CUT_DROP = 1,  // each write reports success and stores nothing
};

struct fault_block_device_counters {
    uint64_t reads;         // read calls made (every call counts, faulted or not)
    uint64_t writes;        // write calls made
    uint64_t read_blocks;   // blocks passed to the base by reads that reached it
    uint64_t write_blocks;  // blocks stored by writes (a torn write counts what it stored)
    uint64_t failed;        // calls failed by a fault (not the base's own errors)
    uint64_t dropped;       // writes dropped (one-shot or by a cut)
    uint64_t torn;          // writes torn
    uint64_t parked;        // calls that were parked (ever)
    uint64_t parked_now;    // calls parked and not yet released (a release zeroes it)
};

// Sees each call before its fault is applied; `number` is its call number.
// Returns 0 to let the call go on, or an errno with which the call fails
// (nothing reaches the base). Runs on the thread making the call, outside the
// device's lock; it may use the knobs.
using fault_block_device_hook = int (*)(void *arg, fault_op op, uint64_t number, uint64_t lba,
                                        uint32_t count);

// Wraps `base` and takes it over. NULL when `base` is NULL.
fault_block_device *fault_block_device_wrap(qevfs_block_device *base);
// The head to give to the code under test (closing it frees the wrapper).
qevfs_block_device *fault_block_device_head(fault_block_device *dev);
// The wrapper behind a head made by fault_block_device_wrap.
fault_block_device *fault_block_device_of(qevfs_block_device *head);

// ---- Knobs ------------------------------------------------------------------

// Every call of `op` waits `ms` milliseconds before going on (0: none).
void fault_block_device_set_delay(fault_block_device *dev, fault_op op, uint32_t ms);
// Call `number` of `op` parks until released.
void fault_block_device_park_call(fault_block_device *dev, fault_op op, uint64_t number);
// While on, every call of `op` parks until released (turning it off does not
// release calls already parked).
void fault_block_device_park_all(fault_block_device *dev, fault_op op, bool on);
// Releases every call parked now; they go on with the rest of their faults.
void fault_block_device_release(fault_block_device *dev);
// Waits until at least `count` calls are parked at once. True when reached,
// false after `timeout_ms` milliseconds.
bool fault_block_device_wait_parked(fault_block_device *dev, uint64_t count, uint32_t timeout_ms);
// Call `number` of `op` fails with `error` (a positive errno).
void fault_block_device_fail_call(fault_block_device *dev, fault_op op, uint64_t number, int error);
// Write `number` reports success and stores nothing.
void fault_block_device_drop_write(fault_block_device *dev, uint64_t number);
// Write `number` stores only its first `keep_bytes` bytes (a partial block is
// merged over the block's old contents) and then returns `result` (0 to report
// success). A `keep_bytes` at or past the write's length stores it whole.
void fault_block_device_tear_write(fault_block_device *dev, uint64_t number, uint64_t keep_bytes,
                                   int result);
// Power cut: writes from call `number` on fail with `error` (FAULT_CUT_FAIL) or
// are dropped (FAULT_CUT_DROP; `error` unused). 0 as `number` removes the cut.
void fault_block_device_cut_writes_from(fault_block_device *dev, uint64_t number,
                                        fault_cut_mode mode, int error);
void fault_block_device_set_hook(fault_block_device *dev, fault_block_device_hook hook, void *arg);
// Removes every fault, delay, park switch and the hook, and releases parked
// calls; counters stay.
void fault_block_device_clear(fault_block_device *dev);

// ---- Counters ---------------------------------------------------------------

fault_block_device_counters fault_block_device_get_counters(fault_block_device *dev);
// Calls of `op` made so far.
uint64_t fault_block_device_calls(fault_block_device *dev, fault_op op);

}  // namespace qevfs_test
