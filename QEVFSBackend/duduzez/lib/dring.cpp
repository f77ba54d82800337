/*
 * Implements the persistent chunk ring over a caller-owned image. dring_create_at formats an
 * image, and dring_load and dring_load_if attach to a stored one; all three go through attach,
 * which rebuilds the in-memory free bitmap from the L entries. dring_get and dring_put move item
 * numbers between the L and R rings: they change the image in memory first, write back the touched
 * slots through the sync callback, then write the 48-byte header, and undo the memory change when
 * a write fails. dring_set_msync installs the callback and performs the deferred first write-back.
 * The free bitmap, limit and excluded count live only in the handle and must stay in step with
 * lcount.
 */
#include "duduzez/lib/dring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "lib/byte_order.h"
#include "lib/qevfs_assert.h"

namespace {

// Header field offsets inside the image: magic and item size are 32-bit, the rest 64-bit, so the
// header ends at byte 48.
constexpr uint32_t kMagicOffset = 0;
constexpr uint32_t kItemSizeOffset = 4;
constexpr uint32_t kCapacityOffset = 8;
constexpr uint32_t kLposOffset = 16;
constexpr uint32_t kLcountOffset = 24;
constexpr uint32_t kRposOffset = 32;
constexpr uint32_t kRcountOffset = 40;

// Reads a 64-bit header field straight from the image, so the in-memory header is the only copy of
// lpos, lcount, rpos and rcount.
uint64_t field(const dring *ring, uint32_t offset) {
    return get_le64(ring->image + offset);
}
void set_field(dring *ring, uint32_t offset, uint64_t v) {
    put_le64(ring->image + offset, v);
}

// L slot k sits at 48 + 8k, right after the header, which is why the ring argument is unused. R
// slot k follows all N L slots: with N = 100, R slot 3 is at 48 + 800 + 24 = 872.
uint64_t l_slot_offset(const dring *, uint64_t slot) {
    return DRING_HEADER_SIZE + 8 * slot;
}
uint64_t r_slot_offset(const dring *ring, uint64_t slot) {
    return DRING_HEADER_SIZE + 8 * ring->capacity + 8 * slot;
}

// One bit per item, at byte item / 8 and bit item % 8: item 11 is bit 3 of byte 1.
bool is_free(const dring *ring, uint64_t item) {
    return (ring->free_map[item >> 3] >> (item & 7)) & 1u;
}
void mark_free(dring *ring, uint64_t item, bool free) {
    if (free) {
        ring->free_map[item >> 3] |= static_cast<uint8_t>(1u << (item & 7));
    } else {
        ring->free_map[item >> 3] &= static_cast<uint8_t>(~(1u << (item & 7)));
    }
}

// Without a callback every write-back succeeds at once, which is how a ring from dring_load
// behaves until dring_set_msync installs one.
int sync_span(dring *ring, uint64_t offset, uint64_t length) {
    if (ring->sync == nullptr) {
        return 0;
    }
    const int ret = ring->sync(ring->sync_context, ring->image + offset, length);
    if (ret != 0) {
        DBG_LOG(DBG_LOG_ERROR, "sync failed, error: %d\n", ret);
    }
    return ret;
}

// Writes the single L slot changed by dring_put. Offsets below min_sync_offset are skipped, but
// with the default of 1 every slot (all at offset 48 or more) is written.
int sync_slot(dring *ring, uint64_t offset) {
    if (ring->sync == nullptr || offset < static_cast<uint64_t>(ring->min_sync_offset)) {
        return 0;
    }
    return sync_span(ring, offset, 8);
}

// Writes back `count` consecutive R slots from slot `first` (wrapping at N),
// leaving out the part below the min sync offset, which the header write that
// follows carries.
int sync_r_slots(dring *ring, uint64_t first, uint64_t count) {
    if (ring->sync == nullptr) {
        return 0;
    }
    // Splits the span where the ring wraps: with N = 8, first 6 and count 3 it writes slots 6 and
    // 7, then slot 0.
    while (count > 0) {
        const uint64_t run = std::min(count, ring->capacity - first);
        uint64_t begin = r_slot_offset(ring, first);
        const uint64_t end = begin + 8 * run;
        // Only the part at or above min_sync_offset is written here; a run lying wholly below it
        // writes nothing.
        begin = std::max(begin, static_cast<uint64_t>(ring->min_sync_offset));
        if (begin < end) {
            const int ret = sync_span(ring, begin, end - begin);
            if (ret != 0) {
                return ret;
            }
        }
        count -= run;
        first = 0;
    }
    return 0;
}

// Builds the handle on an image whose header already passed the checks.
// Returns NULL when an L entry is out of range or repeated (logged by caller)
// or memory runs out.
dring *attach(void *image, uint32_t item_size, uint64_t capacity, bool *bad_items) {
    *bad_items = false;
    // The map starts all zero, so every item counts as taken until its L entry sets its bit. An
    // item listed twice in L finds its bit already set and fails the attach.
    auto *ring = static_cast<dring *>(std::calloc(1, sizeof(dring)));
    auto *map = static_cast<uint8_t *>(std::calloc((capacity + 7) / 8, 1));
    if (ring == nullptr || map == nullptr) {
        std::free(ring);
        std::free(map);
        return nullptr;
    }
    ring->image = static_cast<uint8_t *>(image);
    ring->item_size = item_size;
    ring->capacity = capacity;
    ring->free_map = map;
    // Defaults are min sync offset 1 and limit = N, so nothing is excluded; no sync is set here,
    // and each caller chooses its own.
    ring->min_sync_offset = 1;
    ring->limit = capacity;
    ring->excluded_free = 0;
    const uint64_t lpos = field(ring, kLposOffset);
    const uint64_t lcount = field(ring, kLcountOffset);
    for (uint64_t i = 0; i < lcount; ++i) {
        const uint64_t item = get_le64(ring->image + l_slot_offset(ring, (lpos + i) % capacity));
        if (item >= capacity || is_free(ring, item)) {
            *bad_items = true;
            dring_free(ring);
            return nullptr;
        }
        mark_free(ring, item, true);
    }
    return ring;
}

}  // namespace

uint64_t dring_size(uint32_t item_size, uint64_t capacity) {
    // 4143 is 48 + 4095, so the mask rounds up to a multiple of 4096: item size 8 and N = 100 give
    // 48 + 2400 = 2448, hence 4096.
    return (4143 + (static_cast<uint64_t>(item_size) + 16) * capacity) & ~uint64_t{4095};
}

// Covers the header plus both rings without item storage, rounded the same way; the item size
// plays no part.
uint64_t dring_header_size(uint32_t, uint64_t capacity) {
    return (4143 + 16 * capacity) & ~uint64_t{4095};
}

dring *dring_create_at(void *image, uint32_t item_size, uint64_t capacity) {
    if (image == nullptr || capacity == 0) {
        return nullptr;
    }
    auto *p = static_cast<uint8_t *>(image);
    // A fresh header has L holding all N items from slot 0 and R empty, so lcount = N and rcount =
    // 0, which pass the load checks.
    put_le32(p + kMagicOffset, DRING_MAGIC);
    put_le32(p + kItemSizeOffset, item_size);
    put_le64(p + kCapacityOffset, capacity);
    put_le64(p + kLposOffset, 0);
    put_le64(p + kLcountOffset, capacity);
    put_le64(p + kRposOffset, 0);
    put_le64(p + kRcountOffset, 0);
    // L slot i gets item i, so the first gets return 0, 1, 2 in order.
    for (uint64_t i = 0; i < capacity; ++i) {
        put_le64(p + DRING_HEADER_SIZE + 8 * i, i);
    }
    bool bad = false;
    dring *ring = attach(image, item_size, capacity, &bad);
    if (ring == nullptr) {
        return nullptr;
    }
    // Because initial_sync is set, the new header and L are first written back at the first
    // dring_set_msync, which may also replace this msync default.
    ring->sync = __pmem_sync;
    ring->sync_context = ring;
    ring->initial_sync = 1;
    DBG_LOG(DBG_LOG_DEBUG, "dring create, capacity: %d\n", static_cast<int>(capacity));
    return ring;
}

dring *dring_load(void *image) {
    if (!dring_is_initialized(image)) {
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(image);
    const uint64_t capacity = get_le64(p + kCapacityOffset);
    // Rejects N = 0, which would leave an empty free map and make every slot index a modulo by
    // zero.
    if (capacity == 0) {
        return nullptr;
    }
    bool bad = false;
    return attach(image, get_le32(p + kItemSizeOffset), capacity, &bad);
}

dring *dring_load_if(void *image, uint32_t item_size, uint64_t capacity) {
    if (!dring_is_initialized(image)) {
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(image);
    const uint32_t stored_item = get_le32(p + kItemSizeOffset);
    const uint64_t stored_capacity = get_le64(p + kCapacityOffset);
    const uint64_t lpos = get_le64(p + kLposOffset);
    const uint64_t lcount = get_le64(p + kLcountOffset);
    const uint64_t rpos = get_le64(p + kRposOffset);
    const uint64_t rcount = get_le64(p + kRcountOffset);
    const uint64_t n = stored_capacity;
    // lcount + rcount is checked without overflow: both are at most N first.
    const bool valid = stored_item == item_size && n == capacity && n != 0 && lpos < n &&
                       rpos < n && lcount <= n && rcount <= n && lcount + rcount == n;
    // attach runs only on a header that passed these checks, so it sees lpos and lcount in range.
    // A repeated or out-of-range L item still makes it fail, and that failure shares the same log
    // line.
    bool bad_items = false;
    dring *ring = valid ? attach(image, item_size, capacity, &bad_items) : nullptr;
    if (!valid || bad_items) {
        DBG_LOG(DBG_LOG_ERROR,
                "invalid dring metadata: item=%u/%u capacity=%llu/%llu lpos=%llu rpos=%llu "
                "lcount=%llu rcount=%llu\n",
                stored_item, item_size, static_cast<unsigned long long>(stored_capacity),
                static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(lpos),
                static_cast<unsigned long long>(rpos), static_cast<unsigned long long>(lcount),
                static_cast<unsigned long long>(rcount));
    }
    return ring;
}

int dring_is_initialized(const void *image) {
    return image != nullptr &&
           get_le32(static_cast<const uint8_t *>(image) + kMagicOffset) == DRING_MAGIC;
}

uint64_t dring_stored_capacity(const void *image) {
    return dring_is_initialized(image) != 0
               ? get_le64(static_cast<const uint8_t *>(image) + kCapacityOffset)
               : 0;
}

int dring_set_msync(dring *ring, dring_sync_fn sync, void *context, int32_t min_offset) {
    ring->sync = sync;
    ring->sync_context = context;
    ring->min_sync_offset = min_offset;
    // With initial sync set, the header and all of L (48 + 8N bytes) go out once. The flag clears
    // only on success, so a failed first write is tried again on the next call.
    if (sync != nullptr && ring->initial_sync) {
        const int ret = sync(context, ring->image, DRING_HEADER_SIZE + 8 * ring->capacity);
        if (ret != 0) {
            DBG_LOG(DBG_LOG_ERROR, "sync failed, error: %d\n", ret);
            return ret;
        }
        ring->initial_sync = 0;
    }
    return 0;
}

void dring_free(dring *ring) {
    if (ring == nullptr) {
        return;
    }
    std::free(ring->free_map);
    std::free(ring);
}

// Counts the free items from limit to N - 1 by scanning the map: with N = 10, limit 8 and items 8
// and 9 free, excluded_free becomes 2 and dring_available is lcount - 2.
int dring_set_limit(dring *ring, uint64_t limit) {
    if (limit == 0 || limit > ring->capacity) {
        return EINVAL;
    }
    uint64_t excluded = 0;
    for (uint64_t item = limit; item < ring->capacity; ++item) {
        excluded += is_free(ring, item) ? 1 : 0;
    }
    ring->limit = limit;
    ring->excluded_free = excluded;
    return 0;
}

uint64_t dring_available(const dring *ring) {
    return field(ring, kLcountOffset) - ring->excluded_free;
}

int dring_get(dring *ring, uint64_t *items, uint32_t n) {
    // Checked once for the whole batch. Available counts only items below the limit, so each pass
    // of the loop below is sure to meet one in L.
    const uint64_t available = dring_available(ring);
    if (available < n) {
        DBG_LOG(DBG_LOG_DEBUG, "available: %d\n", static_cast<int>(available));
        return -ENOSPC;
    }
    const uint64_t cap = ring->capacity;
    // rpos never moves here: R grows at rpos + rcount, and rcount is read again each pass so the
    // next item lands after this one.
    const uint64_t rpos = field(ring, kRposOffset);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t lpos = field(ring, kLposOffset);
        const uint64_t lcount = field(ring, kLcountOffset);
        const uint64_t rcount = field(ring, kRcountOffset);
        const uint64_t excluded = ring->excluded_free;
        // Items past the limit met at the head go to R with the one handed out,
        // in the same write-back.
        uint64_t moved = 0;
        uint64_t item = 0;
        // Walks L from its head to the first item below the limit. With limit 3 and L starting 3,
        // 0: item 3 goes to R and lowers excluded_free, then item 0 is taken, so moved = 2.
        do {
            item = get_le64(ring->image + l_slot_offset(ring, (lpos + moved) % cap));
            put_le64(ring->image + r_slot_offset(ring, (rpos + rcount + moved) % cap), item);
            mark_free(ring, item, false);
            if (item >= ring->limit) {
                ring->excluded_free--;
            }
            ++moved;
        } while (item >= ring->limit);
        // The R slots lie beyond the stored count until the header moves it.
        int ret = sync_r_slots(ring, (rpos + rcount) % cap, moved);
        if (ret == 0) {
            // The header changes only after the R slots are stored, so an interrupted step leaves
            // the stored lpos and counts describing the old state.
            set_field(ring, kLposOffset, (lpos + moved) % cap);
            set_field(ring, kLcountOffset, lcount - moved);
            set_field(ring, kRcountOffset, rcount + moved);
            ret = sync_span(ring, 0, DRING_HEADER_SIZE);
        }
        if (ret != 0) {
            // The stored ring still has these items free: so must memory, or
            // the next header written would publish a change never stored.
            for (uint64_t k = 0; k < moved; ++k) {
                // Rolls back every item moved in this pass, including those past the limit. The R
                // slots already written stay in the image but lie beyond rcount.
                mark_free(ring, get_le64(ring->image + l_slot_offset(ring, (lpos + k) % cap)),
                          true);
            }
            set_field(ring, kLposOffset, lpos);
            set_field(ring, kLcountOffset, lcount);
            set_field(ring, kRcountOffset, rcount);
            ring->excluded_free = excluded;
            return ret;
        }
        items[i] = item;
    }
    return 0;
}

int dring_put(dring *ring, const uint64_t *items, uint32_t n) {
    // Only R's count is checked: its slots are never read here, so the items returned need not
    // match what R recorded.
    const uint64_t have = field(ring, kRcountOffset);
    if (have < n) {
        DBG_LOG(DBG_LOG_ERROR, "ring has insufficient reserved items: have=%llu need=%u\n",
                static_cast<unsigned long long>(have), n);
        return -1;
    }
    // Validate the whole batch before touching the ring; the marks made while
    // checking for repeats are undone either way.
    uint32_t checked = 0;
    bool bad = false;
    // The marks set while checking catch an item given twice in one batch, because the second copy
    // finds its bit already set.
    for (; checked < n; ++checked) {
        const uint64_t item = items[checked];
        if (item >= ring->capacity || is_free(ring, item)) {
            bad = true;
            break;
        }
        mark_free(ring, item, true);
    }
    for (uint32_t i = 0; i < checked; ++i) {
        mark_free(ring, items[i], false);
    }
    if (bad) {
        DBG_LOG(DBG_LOG_ERROR, "dring put of item %llu refused (capacity %llu)\n",
                static_cast<unsigned long long>(items[checked]),
                static_cast<unsigned long long>(ring->capacity));
        return -EINVAL;
    }
    const uint64_t cap = ring->capacity;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t rcount = field(ring, kRcountOffset);
        const uint64_t lpos = field(ring, kLposOffset);
        const uint64_t lcount = field(ring, kLcountOffset);
        // The freed item goes to L's tail, slot (lpos + lcount) mod N, so it is handed out again
        // only after every item already in L.
        const uint64_t slot = l_slot_offset(ring, (lpos + lcount) % cap);
        const uint64_t old_slot = get_le64(ring->image + slot);
        put_le64(ring->image + slot, items[i]);
        int ret = sync_slot(ring, slot);
        if (ret == 0) {
            // R shrinks by its count alone; rpos and R's slots are left unchanged.
            set_field(ring, kRcountOffset, rcount - 1);
            set_field(ring, kLcountOffset, lcount + 1);
            ret = sync_span(ring, 0, DRING_HEADER_SIZE);
        }
        if (ret != 0) {
            // The stored ring still counts the item as used, and its L slot may
            // not hold it: memory goes back to that state.
            put_le64(ring->image + slot, old_slot);
            set_field(ring, kRcountOffset, rcount);
            set_field(ring, kLcountOffset, lcount);
            return ret;
        }
        // The map bit and the excluded count change only after both writes succeed, so they match
        // the stored ring.
        mark_free(ring, items[i], true);
        if (items[i] >= ring->limit) {
            ring->excluded_free++;
        }
    }
    return 0;
}

uint64_t dring_capacity(const dring *ring) {
    return ring->capacity;
}
int dring_item_free(const dring *ring, uint64_t item) {
    return item < ring->capacity && is_free(ring, item) ? 1 : 0;
}
uint64_t dring_lcount(const dring *ring) {
    return field(ring, kLcountOffset);
}
uint64_t dring_rcount(const dring *ring) {
    return field(ring, kRcountOffset);
}
uint64_t get_int64(const dring *ring) {
    return reinterpret_cast<uintptr_t>(ring->image);
}

void *dring_at(dring *ring, uint64_t index) {
    QEVFS_ASSERT(index < ring->capacity);
    // Item storage starts after the header and both rings, at 48 + 16N; item k lies item_size x k
    // bytes further on.
    return ring->image + DRING_HEADER_SIZE + 16 * ring->capacity + ring->item_size * index;
}

uint64_t dring_index(const dring *ring, const void *address) {
    const auto *base = ring->image + DRING_HEADER_SIZE + 16 * ring->capacity;
    // An item size of 0 is treated as 1 so the division is defined; each address then maps to its
    // byte distance from the start of storage.
    const uint32_t size = ring->item_size == 0 ? 1 : ring->item_size;
    return static_cast<uint64_t>(static_cast<const uint8_t *>(address) - base) / size;
}

int dring_get_ref(dring *ring, void **address) {
    uint64_t item = 0;
    const int ret = dring_get(ring, &item, 1);
    if (ret == 0) {
        *address = dring_at(ring, item);
    }
    return ret;
}

// Stops at the first failure; references taken before it stay taken and their entries in addresses
// stay filled.
int dring_get_nref(dring *ring, uint32_t n, void **addresses) {
    for (uint32_t i = 0; i < n; ++i) {
        const int ret = dring_get_ref(ring, &addresses[i]);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int dring_put_ref(dring *ring, void *address) {
    const uint64_t item = dring_index(ring, address);
    return dring_put(ring, &item, 1);
}

uint64_t dring_l_at(const dring *ring, uint64_t index) {
    QEVFS_ASSERT(index < dring_lcount(ring));
    return get_le64(ring->image +
                    l_slot_offset(ring, (field(ring, kLposOffset) + index) % ring->capacity));
}

uint64_t dring_r_at(const dring *ring, uint64_t index) {
    QEVFS_ASSERT(index < dring_rcount(ring));
    return get_le64(ring->image +
                    r_slot_offset(ring, (field(ring, kRposOffset) + index) % ring->capacity));
}

int dring_r_for_each_ref(dring *ring, dring_ref_fn fn, void *argument) {
    const uint64_t rcount = dring_rcount(ring);
    for (uint64_t i = 0; i < rcount; ++i) {
        const uint64_t item = dring_r_at(ring, i);
        // R entries of N or more are skipped rather than used as storage indexes; the value fn
        // returns does not stop the walk.
        if (item < ring->capacity) {
            fn(argument, dring_at(ring, item));
        }
    }
    return 0;
}

int __pmem_sync(void *, void *address, uint64_t length) {
    // msync needs a page-aligned start, so the span is widened to whole pages: with 4096-byte
    // pages, address 0x1010 and length 8 give [0x1000, 0x2000).
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length + page - 1) & ~(page - 1);
    if (msync(reinterpret_cast<void *>(start), end - start, MS_SYNC) != 0) {
        const int err = errno;
        DBG_LOG(DBG_LOG_ERROR, "msync failed\n");
        return -err;
    }
    return 0;
}
