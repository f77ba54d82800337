// Log replay from outside: any bytes as a log file's allocated image. Replay
// must stop at the first bad batch or refuse the log, never read outside the
// image, and keep exactly the records of the batches it applied. With the
// first input byte odd, the harness re-seals the checksum of every batch
// header it finds on the 4096-byte grid, so mutations reach the checks behind
// the checksum.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "duduzez/engine/memtable.h"
#include "duduzez/engine/varint.h"
#include "duduzez/engine/wal_log.h"
#include "lib/crc32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<char> img(reinterpret_cast<const char *>(data) + 1,
                          reinterpret_cast<const char *>(data) + size);
    if ((data[0] & 1) != 0) {
        for (uint64_t at = 0; at + WAL_HEADER_SIZE <= img.size(); at += WAL_BLOCK_SIZE) {
            char *h = img.data() + at;
            const uint64_t length = get_int32(h + 8);
            if (get_int32(h) == WAL_BATCH_MAGIC && length <= img.size() - at - WAL_HEADER_SIZE) {
                uint32_t crc = crc32_extend(0, h, 12);
                put_int32(h + 12, crc32_extend(crc, h + WAL_HEADER_SIZE, length));
            }
        }
    }
    skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
    skiplist_acquire(list);
    uint64_t recovered = 0;
    uint32_t additions = 0;
    uint32_t deletions = 0;
    const int err =
        wal_log_replay(img.data(), img.size(), list, "fuzz", &recovered, &additions, &deletions);
    if (err != 0 && err != EBADMSG) {
        std::abort();  // only damage may refuse a log
    }
    if (err == 0 && (recovered > img.size() || recovered % WAL_BLOCK_SIZE != 0 ||
                     list->count > uint64_t{additions} + deletions)) {
        std::abort();
    }
    skiplist_release(&list);
    return 0;
}
