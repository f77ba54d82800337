#include "duduzez/src/locker.h"

#include "lib/ltable.h"

namespace {

using lock_fn = int (*)(ltable *, uint64_t);

// Walks the granules of [offset, offset + length) in ascending order. The
// length is the full 64 bits: a range past 4 GiB must not lock too few
// granules.
int __span_each(ltable *table, uint64_t offset, uint64_t length, lock_fn fn) {
    if (length == 0) {
        return 0;
    }
    uint64_t first = offset >> DUDUZEZ_SPAN_SHIFT;
    uint64_t last = (offset + length - 1) >> DUDUZEZ_SPAN_SHIFT;
    for (uint64_t granule = first; granule <= last; granule++) {
        int err = fn(table, granule);
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

}  // namespace

int duduzez_span_rdlock(ltable *table, uint64_t offset, uint64_t length) {
    return __span_each(table, offset, length, ltable_rdlock);
}

int duduzez_span_wrlock(ltable *table, uint64_t offset, uint64_t length) {
    return __span_each(table, offset, length, ltable_wrlock);
}

int duduzez_span_unlock(ltable *table, uint64_t offset, uint64_t length) {
    return __span_each(table, offset, length, ltable_unlock);
}
