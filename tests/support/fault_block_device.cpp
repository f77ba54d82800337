/*
 * Wraps a base block device in a table of operations whose reads and writes each go through
 * make_plan, then front, and then reach the base, are dropped, or are torn. make_plan counts the
 * call and takes its faults under the state's mutex. front runs the hook, the delay and the park
 * outside that lock, so a test thread can change knobs or release parked calls while a call waits.
 * The public knob functions only store settings in fault_state, which the calling thread and the
 * test thread share under that one mutex. One-shot faults are kept by call number and erased once
 * a call takes them. Closing the head closes the base and frees both allocations.
 */
#include "support/fault_block_device.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device_buffer.h"
#include "runtime/coroutine.h"
#include "runtime/mount_loop.h"

namespace qevfs_test {

namespace {

// fail, drop and tear are one-shot faults that override the power cut for their call. A park shot
// does not override the cut.
enum class shot_kind { fail, drop, tear, park };

struct shot {
    shot_kind kind;
    int error;
    // Only tear uses keep_bytes. The error field is used by fail and by tear, whose error is the
    // result it reports.
    uint64_t keep_bytes;
};

}  // namespace

namespace {

// Everything but the head, apart so that the wrapper stays a standard-layout
// structure whose head shares its address.
struct fault_state {
    // Owned by the wrapper: fault_close closes it.
    qevfs_block_device *base;
    std::mutex mutex;
    fault_block_device_counters counters{};
    // Indexed by fault_op, so 0 is reads and 1 is writes.
    uint32_t delay_ms[2]{};
    bool park_all[2]{};
    // Bumped by each release; a parked call waits until it moves.
    uint64_t release_epoch = 0;
    // One-shot faults by call number, per kind of call. A park shot is kept
    // beside the others so that a call can be parked and then faulted.
    std::multimap<uint64_t, shot> shots[2];
    // 0 can mean "no cut" because call numbers start at 1.
    uint64_t cut_from = 0;  // 0: no cut
    fault_cut_mode cut_mode = FAULT_CUT_FAIL;
    int cut_error = EIO;
    fault_block_device_hook hook = nullptr;
    void *hook_arg = nullptr;
};

}  // namespace

// head is the first member, so fault_block_device_of can cast a head pointer, which is what the
// ops receive, back to the wrapper.
struct fault_block_device {
    qevfs_block_device head;
    fault_state *state;
};

namespace {

fault_state *state_of(qevfs_block_device *d) {
    return fault_block_device_of(d)->state;
}

// Passes the base's geometry through unchanged, so the wrapper shows the same block size and
// count.
int fault_geometry(qevfs_block_device *d, qevfs_block_device_geometry *g) {
    return qevfs_block_device_get_geometry(state_of(d)->base, g);
}

// Sleeps a little: through the loop on a loop's coroutine, so the loop's other
// tasks go on; the thread otherwise. Non-zero when the loop cancelled the wait.
int nap(uint32_t ms) {
    qevfs_mount_loop *loop = qevfs_mount_loop_current();
    if (loop != nullptr && qevfs_coroutine_current() != nullptr) {
        return qevfs_mount_loop_sleep(loop, ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
}

int wait_ms(uint32_t ms) {
    // Sleeps in slices of at most 5 ms and re-reads the clock each time. For example, 12 ms
    // becomes naps of 5, 5 and 2 ms. Each slice also gives the loop a chance to cancel the wait.
    uint64_t end = qevfs_mount_loop_now_ms() + ms;
    for (;;) {
        uint64_t now = qevfs_mount_loop_now_ms();
        if (now >= end) {
            return 0;
        }
        int err = nap(static_cast<uint32_t>(end - now < 5 ? end - now : 5));
        if (err != 0) {
            return err;
        }
    }
}

// Parks the calling call until the next release. The wait's error when the
// loop cancels it.
int park(fault_state *dev) {
    uint64_t epoch;
    {
        std::lock_guard<std::mutex> g(dev->mutex);
        // The epoch is read and the counters are bumped under one lock. A release that comes after
        // this point therefore always shows up as a changed epoch.
        epoch = dev->release_epoch;
        dev->counters.parked++;
        dev->counters.parked_now++;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(dev->mutex);
            if (dev->release_epoch != epoch) {
                return 0;  // the release took it off parked_now
            }
        }
        int err = nap(1);
        if (err != 0) {
            std::lock_guard<std::mutex> g(dev->mutex);
            // A release has already set parked_now to zero. Decrementing it again after a release
            // would wrap the counter, so this call undoes its own count only when no release came.
            if (dev->release_epoch == epoch) {
                dev->counters.parked_now--;
            }
            return err;
        }
    }
}

// A snapshot of one call's decisions. Knobs changed after make_plan do not affect a call that is
// already running.
struct plan {
    uint64_t number = 0;
    uint32_t delay_ms = 0;
    bool park = false;
    bool fail = false;
    bool drop = false;
    bool tear = false;
    int error = 0;
    uint64_t keep_bytes = 0;
};

// Counts the call and decides its faults, all under the lock.
plan make_plan(fault_state *dev, fault_op op) {
    plan p;
    std::lock_guard<std::mutex> g(dev->mutex);
    // Pre-increment makes the first call of each kind number 1, matching the numbers given to the
    // knobs.
    p.number = op == FAULT_READ ? ++dev->counters.reads : ++dev->counters.writes;
    p.delay_ms = dev->delay_ms[op];
    p.park = dev->park_all[op];
    // Several shots can share one call number. A park and a fail on write 3 make that write park
    // and then fail once released. With two fail shots, the one added last sets the error, because
    // a multimap keeps equal keys in insertion order.
    auto range = dev->shots[op].equal_range(p.number);
    bool one_shot = false;
    for (auto it = range.first; it != range.second; ++it) {
        const shot &s = it->second;
        switch (s.kind) {
            case shot_kind::park:
                p.park = true;
                break;
            case shot_kind::fail:
                p.fail = true;
                p.error = s.error;
                one_shot = true;
                break;
            case shot_kind::drop:
                p.drop = true;
                one_shot = true;
                break;
            case shot_kind::tear:
                p.tear = true;
                p.error = s.error;
                p.keep_bytes = s.keep_bytes;
                one_shot = true;
                break;
        }
    }
    // Erasing the taken shots makes each one fire only once.
    dev->shots[op].erase(range.first, range.second);
    // A fault set for this very call wins over the cut, so a test can tear the
    // last write before the power goes.
    if (!one_shot && op == FAULT_WRITE && dev->cut_from != 0 && p.number >= dev->cut_from) {
        if (dev->cut_mode == FAULT_CUT_DROP) {
            p.drop = true;
        } else {
            p.fail = true;
            p.error = dev->cut_error;
        }
    }
    return p;
}

// Adds n to the counter chosen by the pointer-to-member, under the lock, so counts stay consistent
// with the test thread's reads.
void count(fault_state *dev, uint64_t fault_block_device_counters::*field, uint64_t n = 1) {
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->counters.*field += n;
}

// Common front of a read or a write: counting, hook, delay, park. Non-zero
// when the call ends here with that result.
int front(fault_state *dev, fault_op op, uint64_t lba, uint32_t count_, const plan &p) {
    // The hook and its argument are copied under the lock and called without it. This lets a hook
    // call the knob functions, which take the same mutex.
    fault_block_device_hook hook;
    void *hook_arg;
    {
        std::lock_guard<std::mutex> g(dev->mutex);
        hook = dev->hook;
        hook_arg = dev->hook_arg;
    }
    if (hook != nullptr) {
        // A hook's refusal counts as failed. An error from a cancelled delay or park is returned
        // without being counted.
        int err = hook(hook_arg, op, p.number, lba, count_);
        if (err != 0) {
            count(dev, &fault_block_device_counters::failed);
            return err;
        }
    }
    // The order is hook, then delay, then park, then fail. A call marked to fail still waits out
    // its delay and its park first.
    if (p.delay_ms != 0) {
        int err = wait_ms(p.delay_ms);
        if (err != 0) {
            return err;
        }
    }
    if (p.park) {
        int err = park(dev);
        if (err != 0) {
            return err;
        }
    }
    if (p.fail) {
        count(dev, &fault_block_device_counters::failed);
        return p.error;
    }
    return 0;
}

int fault_read(qevfs_block_device *d, uint64_t lba, uint32_t count_, void *buffer) {
    fault_state *dev = state_of(d);
    plan p = make_plan(dev, FAULT_READ);
    int err = front(dev, FAULT_READ, lba, count_, p);
    if (err != 0) {
        return err;
    }
    // read_blocks grows only when the base read succeeds.
    err = qevfs_block_device_read(dev->base, lba, count_, buffer);
    if (err == 0) {
        count(dev, &fault_block_device_counters::read_blocks, count_);
    }
    return err;
}

// Stores the first `keep` bytes of a write: whole blocks as they are, a
// partial block merged over what the base holds there.
int tear(fault_state *dev, uint64_t lba, uint32_t count_, const void *buffer, uint64_t keep) {
    qevfs_block_device_geometry geometry{};
    int err = qevfs_block_device_get_geometry(dev->base, &geometry);
    if (err != 0) {
        return err;
    }
    // Example with 4096-byte blocks, count 3 and keep 5000: whole is 1 and rest is 904. Block lba
    // is written as it is, then block lba+1 is read, its first 904 bytes are replaced, and it is
    // written back.
    uint64_t block = geometry.block_size;
    uint64_t whole = keep / block;
    uint64_t rest = keep % block;
    // A keep of at least count blocks, such as 20000 bytes for 3 blocks, is capped so that the
    // whole write is stored and no partial block is merged.
    if (whole >= count_) {
        whole = count_;
        rest = 0;
    }
    if (whole != 0) {
        err = qevfs_block_device_write(dev->base, lba, static_cast<uint32_t>(whole), buffer);
        if (err != 0) {
            return err;
        }
        count(dev, &fault_block_device_counters::write_blocks, whole);
    }
    if (rest != 0) {
        qevfs_device_buffer merged;
        // Failing here returns ENOMEM after any whole blocks have already been stored.
        if (!merged.reserve(block)) {
            return ENOMEM;
        }
        // This read-modify-write keeps the block's old bytes after the first `rest` bytes.
        err = qevfs_block_device_read(dev->base, lba + whole, 1, merged.data());
        if (err == 0) {
            memcpy(merged.data(), static_cast<const uint8_t *>(buffer) + whole * block, rest);
            err = qevfs_block_device_write(dev->base, lba + whole, 1, merged.data());
        }
        if (err != 0) {
            return err;
        }
        count(dev, &fault_block_device_counters::write_blocks);
    }
    return 0;
}

int fault_write(qevfs_block_device *d, uint64_t lba, uint32_t count_, const void *buffer) {
    fault_state *dev = state_of(d);
    plan p = make_plan(dev, FAULT_WRITE);
    int err = front(dev, FAULT_WRITE, lba, count_, p);
    if (err != 0) {
        return err;
    }
    // The drop check comes after front, so a dropped write can still be delayed or parked before
    // it reports success with nothing stored.
    if (p.drop) {
        count(dev, &fault_block_device_counters::dropped);
        return 0;
    }
    if (p.tear) {
        // torn is counted before tearing, even if the tear's own base calls fail. The call returns
        // the tear's error if there is one, and otherwise the shot's result, where 0 reports
        // success.
        count(dev, &fault_block_device_counters::torn);
        err = tear(dev, lba, count_, buffer, p.keep_bytes);
        return err != 0 ? err : p.error;
    }
    err = qevfs_block_device_write(dev->base, lba, count_, buffer);
    if (err == 0) {
        count(dev, &fault_block_device_counters::write_blocks, count_);
    }
    return err;
}

void fault_close(qevfs_block_device *d) {
    fault_block_device *dev = fault_block_device_of(d);
    // The wrapper takes ownership of the base, so it closes the base before freeing its state and
    // itself. No call may be running at this point.
    qevfs_block_device_close(dev->state->base);
    delete dev->state;
    delete dev;
}

// Initialised by position, so the functions follow the order of the ops structure's fields.
const qevfs_block_device_ops ops = {fault_geometry, fault_read, fault_write, fault_close};

void add_shot(fault_state *dev, fault_op op, uint64_t number, shot s) {
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->shots[op].emplace(number, s);
}

}  // namespace

// The state's member initialisers supply its defaults: no cut, no hook, epoch 0 and zeroed
// counters.
fault_block_device *fault_block_device_wrap(qevfs_block_device *base) {
    if (base == nullptr) {
        return nullptr;
    }
    auto *dev = new fault_block_device;
    dev->head.ops = &ops;
    dev->state = new fault_state;
    dev->state->base = base;
    return dev;
}

qevfs_block_device *fault_block_device_head(fault_block_device *dev) {
    return &dev->head;
}

fault_block_device *fault_block_device_of(qevfs_block_device *head) {
    return reinterpret_cast<fault_block_device *>(head);
}

void fault_block_device_set_delay(fault_block_device *wrapper, fault_op op, uint32_t ms) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->delay_ms[op] = ms;
}

void fault_block_device_park_call(fault_block_device *wrapper, fault_op op, uint64_t number) {
    fault_state *dev = wrapper->state;
    add_shot(dev, op, number, {shot_kind::park, 0, 0});
}

void fault_block_device_park_all(fault_block_device *wrapper, fault_op op, bool on) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->park_all[op] = on;
}

// Bumping the epoch wakes every parked call at once. Zeroing parked_now here is why park does not
// decrement after a release.
void fault_block_device_release(fault_block_device *wrapper) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->release_epoch++;
    dev->counters.parked_now = 0;
}

bool fault_block_device_wait_parked(fault_block_device *wrapper, uint64_t count_,
                                    uint32_t timeout_ms) {
    fault_state *dev = wrapper->state;
    uint64_t end = qevfs_mount_loop_now_ms() + timeout_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(dev->mutex);
            if (dev->counters.parked_now >= count_) {
                return true;
            }
        }
        // The count is checked before the clock, so a timeout of 0 still returns true if enough
        // calls are already parked. A cancelled nap ends the wait with false.
        if (qevfs_mount_loop_now_ms() >= end || nap(1) != 0) {
            return false;
        }
    }
}

void fault_block_device_fail_call(fault_block_device *wrapper, fault_op op, uint64_t number,
                                  int error) {
    fault_state *dev = wrapper->state;
    add_shot(dev, op, number, {shot_kind::fail, error, 0});
}

void fault_block_device_drop_write(fault_block_device *wrapper, uint64_t number) {
    fault_state *dev = wrapper->state;
    add_shot(dev, FAULT_WRITE, number, {shot_kind::drop, 0, 0});
}

void fault_block_device_tear_write(fault_block_device *wrapper, uint64_t number,
                                   uint64_t keep_bytes, int result) {
    fault_state *dev = wrapper->state;
    add_shot(dev, FAULT_WRITE, number, {shot_kind::tear, result, keep_bytes});
}

void fault_block_device_cut_writes_from(fault_block_device *wrapper, uint64_t number,
                                        fault_cut_mode mode, int error) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->cut_from = number;
    dev->cut_mode = mode;
    dev->cut_error = error;
}

void fault_block_device_set_hook(fault_block_device *wrapper, fault_block_device_hook hook,
                                 void *arg) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    dev->hook = hook;
    dev->hook_arg = arg;
}

// Bumps the epoch like a release does, so parked calls go on with the faults already in their
// plans. Only parked_now among the counters is reset.
void fault_block_device_clear(fault_block_device *wrapper) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    for (int op = 0; op < 2; op++) {
        dev->delay_ms[op] = 0;
        dev->park_all[op] = false;
        dev->shots[op].clear();
    }
    dev->cut_from = 0;
    dev->hook = nullptr;
    dev->hook_arg = nullptr;
    dev->release_epoch++;
    dev->counters.parked_now = 0;
}

// Returns a copy taken under the lock, so all counters in it come from the same moment.
fault_block_device_counters fault_block_device_get_counters(fault_block_device *wrapper) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    return dev->counters;
}

uint64_t fault_block_device_calls(fault_block_device *wrapper, fault_op op) {
    fault_state *dev = wrapper->state;
    std::lock_guard<std::mutex> g(dev->mutex);
    return op == FAULT_READ ? dev->counters.reads : dev->counters.writes;
}

}  // namespace qevfs_test
