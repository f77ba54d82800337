// The chunk ring: a persistent double ring of 64-bit item numbers kept as a
// memory image of an on-disk area and written back piece by piece through a
// sync callback after every change.
//
// The free ring L is a first-in, first-out queue of free item numbers; the used
// ring R records allocations (only its count is meaningful). A fresh ring lists
// every number as free in ascending order, so items are handed out 0, 1, 2, ...
// and freed ones are reused only after all never-used ones.
//
// Image layout (little-endian), `dring_size(item size, N)` bytes:
//   0 magic u32 0x11223344 | 4 item size u32 | 8 capacity N u64 | 16 lpos u64 |
//   24 lcount u64 | 32 rpos u64 | 40 rcount u64 | 48 L ring, 8 x N |
//   48 + 8N R ring, 8 x N | 48 + 16N item storage, item size x N
// Entry i of L is slot (lpos + i) mod N; entry i of R is slot (rpos + i) mod N.
//
// Write ordering: every step writes the changed slot before the header that
// makes it visible, so an interrupted step leaves the stored ring as it was.
// Slots below the min sync offset are not written by themselves: the header
// write that follows carries them when the callback writes whole pages.
//
// No locking: a ring belongs to one file stream and its mount loop. A sync that
// parks its coroutine lets others run with the in-memory ring already updated.
#pragma once

#include <cstdint>

inline constexpr uint32_t DRING_MAGIC = 0x11223344u;
inline constexpr uint32_t DRING_HEADER_SIZE = 48;

// Writes [address, address + length) of the image back; 0 or an errno value.
using dring_sync_fn = int (*)(void *context, void *address, uint64_t length);

struct dring {
    uint8_t *image;  // owned by the caller; the handle never frees it
    dring_sync_fn sync;
    void *sync_context;
    uint32_t initial_sync;    // 1: the first dring_set_msync writes header and L
    int32_t min_sync_offset;  // slot writes below this image offset are not synced
    uint32_t item_size;       // as validated at create or load
    uint64_t capacity;        // N, as validated at create or load
    uint8_t *free_map;        // bit per item: set while the item is in L
    uint64_t limit;           // items at or above it are never handed out (N unless set)
    uint64_t excluded_free;   // items at or above the limit that sit in L
};

// (48 + (item size + 16) x N) rounded up to 4096.
uint64_t dring_size(uint32_t item_size, uint64_t capacity);
// (48 + 16 x N) rounded up to 4096.
uint64_t dring_header_size(uint32_t item_size, uint64_t capacity);

// Initialises a ring of N > 0 items, all free, in the caller's image of
// dring_size(item size, N) bytes; R and item storage are left as they are.
// Sync defaults to msync of the image (__pmem_sync), initial sync 1, min sync
// offset 1. NULL when memory runs out or N is 0.
dring *dring_create_at(void *image, uint32_t item_size, uint64_t capacity);
// A handle on a trusted image that holds the magic (NULL otherwise): no sync,
// initial sync 0, min sync offset 1. Stored data are outside input: use
// dring_load_if for them.
dring *dring_load(void *image);
// A handle on a stored image of dring_size(item size, N) bytes, or NULL: when
// the magic is absent (nothing logged), or when the header fails the
// invariants (magic, item size, capacity == N > 0, lpos < N, rpos < N,
// lcount <= N, rcount <= N, lcount + rcount == N) or L holds an item number
// of N or more or the same number twice — then "invalid dring metadata" is
// logged at level 3.
dring *dring_load_if(void *image, uint32_t item_size, uint64_t capacity);
// 1 when the image holds the magic; 0 for NULL.
int dring_is_initialized(const void *image);
// The capacity a stored image records, unchecked; 0 without the magic.
uint64_t dring_stored_capacity(const void *image);
// Installs the sync callback; with a callback and initial sync set, writes the
// header and the L ring now (a failure is logged and returned; the initial
// write is retried by the next call).
int dring_set_msync(dring *ring, dring_sync_fn sync, void *context, int32_t min_offset);
// Frees the handle; the image stays with its owner. NULL ignored.
void dring_free(dring *ring);

// Items from `limit` on (limit <= N) are never handed out again: dring_get
// passes over them and moves them to R in memory, so the stored ring learns
// of it only with the next change it writes anyway. Used for a stored ring
// whose capacity counts items the owner cannot use. EINVAL for a limit of 0 or
// above N.
int dring_set_limit(dring *ring, uint64_t limit);
// Free items below the limit: what dring_get can still hand out.
uint64_t dring_available(const dring *ring);

// Moves n items below the limit from the head of L to the tail of R (items at
// or above the limit met on the way go to R as well) and stores them in
// items[0..n). -ENOSPC with no change when fewer than n are available. A
// sync failure is returned at once, with the memory ring as it was before the
// failing item (so as the stored ring); the items before it in the batch were
// stored and stay taken.
int dring_get(dring *ring, uint64_t *items, uint32_t n);
// Returns n items to the tail of L. -1 with no change when R holds fewer than
// n; -EINVAL with no change when an item is N or more, already free, or given
// twice (only damaged data above the ring can ask for that). Sync failures as
// for dring_get: the failing item stays used in memory as it does in the
// stored ring, so a later write never publishes a slot that was not stored.
int dring_put(dring *ring, const uint64_t *items, uint32_t n);

uint64_t dring_capacity(const dring *ring);
// 1 while item (below N) sits in L, 0 while it is taken.
int dring_item_free(const dring *ring, uint64_t item);
uint64_t dring_lcount(const dring *ring);
uint64_t dring_rcount(const dring *ring);
// The image address.
uint64_t get_int64(const dring *ring);

// Per-item storage (no user in the service).
void *dring_at(dring *ring, uint64_t index);
uint64_t dring_index(const dring *ring, const void *address);
int dring_get_ref(dring *ring, void **address);
int dring_get_nref(dring *ring, uint32_t n, void **addresses);
int dring_put_ref(dring *ring, void *address);
uint64_t dring_l_at(const dring *ring, uint64_t index);
uint64_t dring_r_at(const dring *ring, uint64_t index);
using dring_ref_fn = int (*)(void *argument, void *address);
int dring_r_for_each_ref(dring *ring, dring_ref_fn fn, void *argument);

// The default sync: msync(MS_SYNC) of the pages that cover the span; a failure
// logs "msync failed" and returns the negated errno.
int __pmem_sync(void *context, void *address, uint64_t length);
