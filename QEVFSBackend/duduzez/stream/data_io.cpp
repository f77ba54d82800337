/*
 * Keeps a fixed header and an optional reserved zone at the start of a disk reached through a
 * registered driver, and serves byte-addressed reads and writes to the logical area after them.
 * data_io_probe binds a driver by name. data_io_create, or data_io_open followed by data_io_load,
 * then fills the header image in disk_header, sets the logical offset and size, and brings the
 * disk online. data_io_read and data_io_write check bounds, add the logical offset, pass aligned
 * requests straight to the driver and route unaligned ones through a temporary span buffer. Disks
 * whose driver supports attach go into a named global list, so later opens of the same name share
 * the first.
 */
#include "duduzez/stream/data_io.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/lib/zero_chunk.h"
#include "duduzez/stream/qevfs_duduzez_data_log.h"
#include "lib/byte_order.h"
#include "lib/crc32.h"
#include "lib/ltable.h"
#include "lib/qevfs_assert.h"

// Indexed by driver id; a slot with a null driver is empty and probe skips it.
data_io_driver_entry g_data_io_drivers[DATA_IO_MAX_DRIVERS];

namespace {

// 1 MiB per piece.
constexpr uint32_t kLoadPiece = 1048576;    // pieces of whole-area and zero writes
// For an unaligned write whose enclosing block span is longer than this (16 KiB), only the partly
// covered first and last blocks are read before the write.
constexpr uint32_t kReadWholeSpan = 16384;  // longer unaligned writes read only their ends
constexpr uint32_t kLockTableSize = 65536;
// All 10 tasks share one measuring window of 1000 ms.
constexpr uint32_t kSpeedTestTasks = 10;
constexpr uint64_t kSpeedTestMs = 1000;

uint64_t round_down(uint64_t v, uint64_t granule) {
    return v - v % granule;
}

// Rounds up, saturating at the largest multiple of `granule` below 2^64.
uint64_t round_up(uint64_t v, uint64_t granule) {
    // Example: round_up(5000, 4096) gives r = 904 and returns 8192, while round_up(8192, 4096)
    // stays 8192.
    uint64_t r = v % granule;
    if (r == 0) {
        return v;
    }
    if (v > UINT64_MAX - (granule - r)) {
        return round_down(UINT64_MAX, granule);
    }
    return v + (granule - r);
}

// The driver's block size, or QEVFS_IO_ALIGN when there is no driver or it reports 0. Buffer and
// span alignment always use this value; disk->block_size only decides which requests pass straight
// through.
uint32_t driver_block_size(const data_io_disk *disk) {
    uint32_t bs = disk->driver != nullptr ? disk->driver->block_size : 0;
    return bs != 0 ? bs : QEVFS_IO_ALIGN;
}

bool is_aligned(const void *p, uint64_t granule) {
    return reinterpret_cast<uintptr_t>(p) % granule == 0;
}

// True when [offset, offset + length) passes `limit`; wrapping counts as past.
bool range_past(uint64_t offset, uint64_t length, uint64_t limit) {
    // Example: limit 8192, offset 8000, length 200 gives 200 > 192, so the range is past. The test
    // never forms offset + length, which could wrap.
    return offset > limit || length > limit - offset;
}

// The task lock guards only disks opened with it; the stream's disks skip it.
class disk_task_lock {
  public:
    // Holds the disk's task lock, shared or exclusive, for the scope of one driver transfer. It
    // does nothing when the disk went online without DATA_IO_OPEN_TASK_LOCK.
    disk_task_lock(data_io_disk *disk, bool exclusive)
        : lock_(disk->task_lock_ready != 0 ? &disk->task_lock : nullptr) {
        if (lock_ != nullptr) {
            if (exclusive) {
                sched_lock_wrlock(lock_);
            } else {
                sched_lock_rdlock(lock_);
            }
        }
    }
    ~disk_task_lock() {
        if (lock_ != nullptr) {
            sched_lock_unlock(lock_);
        }
    }
    disk_task_lock(const disk_task_lock &) = delete;
    disk_task_lock &operator=(const disk_task_lock &) = delete;

  private:
    sched_lock *lock_;
};

// Owns one xmalloc block for its scope. data is null when allocation fails, and every user checks
// this before use.
struct aligned_buffer {
    explicit aligned_buffer(size_t size) : data(static_cast<uint8_t *>(xmalloc(size))) {}
    ~aligned_buffer() { xfree(data); }
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
    uint8_t *data;
};

// Derives the logical area from the header's reserved size. The logical offset lies past the
// header and zone, and the rest of the disk is rounded down to 4096, or is 0 when the disk is
// smaller than the offset. Example: size 1,000,000 with offset 8192 leaves 991,808, which rounds
// down to 991,232.
void update_logical_size(data_io_disk *disk) {
    uint64_t l = data_io_logical_offset(data_io_header_reserved(disk));
    disk->logical_offset = static_cast<uint32_t>(l);
    disk->logical_size = disk->size < l ? 0 : round_down(disk->size - l, 4096);
    DBG_LOG(DBG_LOG_DEBUG, "size: %lu, logical off: %u, logical size: %lu\n",
            static_cast<unsigned long>(disk->size), disk->logical_offset,
            static_cast<unsigned long>(disk->logical_size));
}

// Going online sets up each guard the open flags ask for, at most once each, and fills block_size
// from the driver when it is unset. Going offline only clears the flag and keeps the guards, which
// data_io_free destroys. Errors are positive codes.
int __disk_io_online(data_io_disk *disk, uint32_t online) {
    if (online != 0) {
        // Both optional guards may be asked for; each is set up once.
        if ((disk->open_flags & DATA_IO_OPEN_LOCK_TABLE) != 0 && disk->lock_table == nullptr) {
            auto *lt = static_cast<ltable *>(xcalloc(1, sizeof(ltable)));
            if (lt == nullptr) {
                DBG_LOG(DBG_LOG_ERROR, "no memory\n");
                return ENOMEM;
            }
            int err = ltable_init(lt, "disk_io", kLockTableSize, 0);
            if (err != 0) {
                DBG_LOG(DBG_LOG_ERROR, "init lock table failed, err: %d\n", err);
                xfree(lt);
                return err;
            }
            disk->lock_table = lt;
        }
        if ((disk->open_flags & DATA_IO_OPEN_TASK_LOCK) != 0 && disk->task_lock_ready == 0) {
            sched_lock_init(&disk->task_lock, "disk_io");
            disk->task_lock_ready = 1;
        }
        if (disk->block_size == 0) {
            disk->block_size = driver_block_size(disk);
        }
    }
    DBG_LOG(DBG_LOG_DEBUG, "disk %s mark online = %d, blksize: %d\n", disk->name,
            static_cast<int>(online), static_cast<int>(disk->block_size));
    disk->online = online != 0 ? 1 : 0;
    return 0;
}

// Goes through data_io_online so the driver's offline notice fires too.
void set_offline(data_io_disk *disk) {
    data_io_online(disk, 0);
}

// The CRC covers the whole header with its own field zeroed, so writer and checker get the same
// value whatever CRC the image held.
uint32_t header_crc(const uint8_t *header) {
    uint8_t copy[DATA_IO_HEADER_SIZE];
    memcpy(copy, header, sizeof(copy));
    put_le32(copy + DATA_IO_OFF_CRC, 0);
    return crc32(0, copy, sizeof(copy));
}

// Shared by all test tasks; remaining counts tasks not yet finished, and the last one to finish
// resumes waiter.
struct speed_test {
    data_io_disk *disk;
    qevfs_coroutine *waiter;
    uint32_t remaining;
    uint64_t count;
    // One window for all tasks: on a device that blocks the thread the tasks
    // run one after another, and each must not get a second of its own.
    uint64_t start;
};

// Reads 4096 bytes at random 512-byte multiples until the shared window ends, adding each success
// to count; a read error ends this task early. An offset past size - 4096 is pulled back to the
// last 512-byte multiple that fits: with size 10000 that is 5632.
void __speed_test_task(qevfs_mount_loop *, void *arg) {
    auto *test = static_cast<speed_test *>(arg);
    data_io_disk *disk = test->disk;
    aligned_buffer buffer(4096);
    uint64_t blocks = disk->size / driver_block_size(disk);
    if (buffer.data != nullptr && blocks != 0) {
        while (scheduler_self_get_tick() - test->start < kSpeedTestMs) {
            uint64_t offset = (static_cast<uint64_t>(rand()) % blocks) * 512;
            if (offset > disk->size - 4096) {
                offset = round_down(disk->size - 4096, 512);
            }
            int err = disk->driver->read_raw(disk, buffer.data, offset, 4096);
            if (err != 0) {
                DBG_LOG(DBG_LOG_ERROR, "disk %s test failed, err: %d\n", disk->name, err);
                break;
            }
            test->count++;
        }
    }
    if (--test->remaining == 0) {
        qevfs_coroutine_resume(test->waiter);
    }
}

uint16_t determine_type(data_io_disk *disk) {
    if (strncmp(disk->name, "pci://", 6) == 0 || strncmp(disk->name, "nvme://", 7) == 0) {
        return 3;
    }
    if (disk->size == 0) {
        return 2;
    }
    speed_test test{disk, qevfs_coroutine_current(), 0, 0, scheduler_self_get_tick()};
    if (disk->size >= 4096 && test.waiter != nullptr) {
        for (uint32_t i = 0; i < kSpeedTestTasks; i++) {
            // Counted before creation, so the count already includes a task when it runs; a failed
            // creation is taken back.
            test.remaining++;
            if (scheduler_self_create_task(__speed_test_task, &test) == nullptr) {
                test.remaining--;
            }
        }
        // Parks until the last task resumes this coroutine; the loop checks again after any
        // wake-up.
        while (test.remaining > 0) {
            qevfs_coroutine_park();
        }
    }
    DBG_LOG(DBG_LOG_DEBUG, "iops = %lu\n", static_cast<unsigned long>(test.count));
    uint16_t type = test.count <= 999 ? 1 : 2;
    DBG_LOG(DBG_LOG_INFO, "determined disk %s type is %d\n", disk->name, type);
    return type;
}

// Writes `length` zero bytes at raw byte `offset`, in pieces of the shared zero
// chunk.
int write_zeros_raw(data_io_disk *disk, uint64_t offset, uint64_t length) {
    const void *zeros = get_zero_chunk_data();
    while (length > 0) {
        // Each piece is at most ZERO_CHUNK_SIZE. The first error stops the loop and is returned,
        // and pieces already written stay written.
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, ZERO_CHUNK_SIZE));
        int err = disk->driver->write_raw(disk, zeros, offset, piece);
        if (err != 0) {
            return err;
        }
        offset += piece;
        length -= piece;
    }
    return 0;
}

// Builds a new header in the disk's image and writes it with the reserved
// zone, then reads it back.
int data_io_initialize(data_io_disk *disk, uint32_t kind, uint32_t id, uint32_t reserved) {
    uint8_t *h = disk->disk_header;
    memset(h, 0, DATA_IO_HEADER_SIZE);
    // Only kind 2 is measured; every other kind stores type 0.
    uint16_t type = kind == 2 ? determine_type(disk) : 0;
    memcpy(h + DATA_IO_OFF_SIGNATURE, DATA_IO_SIGNATURE, sizeof(DATA_IO_SIGNATURE));
    memcpy(h + DATA_IO_OFF_VERSION, DATA_IO_VERSION_BYTES, sizeof(DATA_IO_VERSION_BYTES));
    put_le16(h + DATA_IO_OFF_TYPE, type);
    for (uint32_t i = 0; i < DATA_IO_RANDOM_SIZE; i++) {
        h[DATA_IO_OFF_RANDOM + i] = static_cast<uint8_t>(rand());
    }
    put_le16(h + DATA_IO_OFF_KIND, static_cast<uint16_t>(kind));
    put_le32(h + DATA_IO_OFF_ID, id);
    put_le32(h + DATA_IO_OFF_RESERVED, reserved);
    put_le16(h + DATA_IO_OFF_TAIL, DATA_IO_TAIL);
    uint16_t flags = 0;
    if (disk->format_encryption != 0) {
        memcpy(h + DATA_IO_OFF_DESCRIPTOR, disk->format_descriptor, DATA_IO_DESCRIPTOR_SIZE);
        flags |= DATA_IO_FLAG_DESCRIPTOR;
    }
    put_le16(h + DATA_IO_OFF_FLAGS, flags);
    put_le32(h + DATA_IO_OFF_2048, DATA_IO_2048);
    put_le32(h + DATA_IO_OFF_SECTORS, static_cast<uint32_t>(disk->logical_size / 512));
    put_le32(h + DATA_IO_OFF_MARK, (id << 24) | DATA_IO_MARK_LOW);
    h[DATA_IO_OFF_DA] = DATA_IO_DA;
    put_le32(h + DATA_IO_OFF_CRC, header_crc(h));

    // The reserved zone after the header is zeroed before the header is written, so a failure here
    // leaves the old header on disk untouched.
    if (reserved != 0) {
        int err = write_zeros_raw(disk, DATA_IO_HEADER_SIZE, reserved);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "write disk signature failed, err: %d\n", err);
            return err;
        }
    }
    aligned_buffer io(DATA_IO_HEADER_SIZE);
    if (io.data == nullptr) {
        return ENOMEM;
    }
    memcpy(io.data, h, DATA_IO_HEADER_SIZE);
    // A failed header write takes the disk offline and reports EIO, whatever the driver returned.
    int err = disk->driver->write_raw(disk, io.data, 0, DATA_IO_HEADER_SIZE);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "save data failed, err: %d\n", err);
        set_offline(disk);
        return EIO;
    }
    // The buffer is cleared before the read-back, so bytes left over from the write cannot pass
    // the comparison.
    memset(io.data, 0, DATA_IO_HEADER_SIZE);
    err = disk->driver->read_raw(disk, io.data, 0, DATA_IO_HEADER_SIZE);
    if (err != 0) {
        return err;
    }
    if (memcmp(io.data, h, DATA_IO_HEADER_SIZE) != 0) {
        DBG_LOG(DBG_LOG_ERROR, "formatted disk header readback mismatch: signature=%.16s\n",
                reinterpret_cast<const char *>(io.data));
        return EBADMSG;
    }
    // Only a header confirmed on disk sets the logical size and brings the disk online.
    update_logical_size(disk);
    return __disk_io_online(disk, 1);
}

// Copies at most DATA_IO_NAME_SIZE - 1 bytes and always terminates; a null name gives an empty
// one.
void copy_name(data_io_disk *disk, const char *name) {
    if (name == nullptr) {
        disk->name[0] = '\0';
        return;
    }
    strncpy(disk->name, name, DATA_IO_NAME_SIZE - 1);
    disk->name[DATA_IO_NAME_SIZE - 1] = '\0';
}

// One named disk in the process-wide list that data_io_open searches.
struct data_global_entry {
    char *name;
    uint32_t kind;
    data_io_disk *disk;
    data_global_entry *next;
};

// Guards the list head and every walk of it; within this file, entries are only ever added, at the
// head.
pthread_mutex_t data_global_lock = PTHREAD_MUTEX_INITIALIZER;
data_global_entry *data_global = nullptr;

}  // namespace

// Each id may register once; the assertions stop an out-of-range id or a second driver on the same
// id.
void data_io_driver_register(uint32_t id, data_io_driver *driver) {
    QEVFS_ASSERT(id < DATA_IO_MAX_DRIVERS);
    QEVFS_ASSERT(g_data_io_drivers[id].id == 0 && g_data_io_drivers[id].driver == nullptr);
    g_data_io_drivers[id].id = id;
    g_data_io_drivers[id].driver = driver;
}

// On success *out owns a zeroed disk bound to the first registered driver with this name. On
// ENOENT (also for a null name) or ENOMEM, *out stays null and nothing is kept.
int data_io_probe(data_io_disk **out, const char *driver_name, uint32_t open_flags) {
    if (out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    auto *disk = static_cast<data_io_disk *>(xcalloc(1, sizeof(data_io_disk)));
    if (disk == nullptr) {
        return ENOMEM;
    }
    disk->open_flags = open_flags;
    disk->alignment = 4096;
    disk->stream_state.append_chunk = UINT64_MAX;
    // The built-in driver registers itself at load time; asking here as well
    // keeps it reachable when the linker left its load-time hook out.
    qevfs_duduzez_data_log_driver_init();
    for (const data_io_driver_entry &entry : g_data_io_drivers) {
        if (entry.driver != nullptr && driver_name != nullptr &&
            strcmp(entry.driver->name, driver_name) == 0) {
            DBG_LOG(DBG_LOG_INFO, "found disk driver: %s\n", driver_name);
            disk->driver = entry.driver;
            *out = disk;
            return 0;
        }
    }
    DBG_LOG(DBG_LOG_ERROR, "driver %s not found \n", driver_name != nullptr ? driver_name : "");
    xfree(disk);
    return ENOENT;
}

// The driver makes the backing store first, then the header is written and checked. The name is
// copied and the disk marked opened only when both succeed.
int data_io_create(data_io_disk *disk, const char *name, uint32_t kind, uint32_t id,
                   uint32_t reserved) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    int err = disk->driver->create(disk, name, kind, id, reserved);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "create %s failed, ret: %d\n", name != nullptr ? name : "", err);
        return err;
    }
    err = data_io_initialize(disk, kind, id, reserved);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "init disk failed, ret: %d\n", err);
        return err;
    }
    copy_name(disk, name);
    disk->online = 1;
    disk->opened = 1;
    DBG_LOG(DBG_LOG_INFO, "disk size: %lld/%lld\n", static_cast<long long>(disk->logical_size),
            static_cast<long long>(disk->size));
    return 0;
}

// With an attach-capable driver, a disk of kind 1 already listed under this name is shared through
// attach, and disk->shared records it. Otherwise the driver opens the name itself, and when the
// driver can attach, the new disk is listed so later opens of the name share it.
int data_io_open(data_io_disk *disk, const char *name) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    data_io_disk *shared = nullptr;
    if (disk->driver->attach != nullptr && name != nullptr) {
        shared = data_global_find(name, 1);
    }
    if (shared != nullptr) {
        int err = disk->driver->attach(disk, shared);
        if (err != 0) {
            return err;
        }
        disk->shared = shared;
    } else {
        int err = disk->driver->open(disk, name);
        if (err != 0) {
            return err;
        }
        copy_name(disk, name);
        if (disk->driver->attach != nullptr) {
            data_global_add(name, disk, 1);
        }
        disk->shared = nullptr;
    }
    disk->opened = 1;
    DBG_LOG(DBG_LOG_INFO, "disk size: %lld/%lld\n", static_cast<long long>(disk->logical_size),
            static_cast<long long>(disk->size));
    return 0;
}

// Reads the header into disk_header and accepts it only after the signature, the CRC and the
// logical offset of the reserved size all pass, in that order. Each refusal takes the disk offline
// first. Flags and logical size are set only after going online succeeds.
int data_io_load(data_io_disk *disk) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    aligned_buffer io(DATA_IO_HEADER_SIZE);
    if (io.data == nullptr) {
        return ENOMEM;
    }
    int err = disk->driver->read_raw(disk, io.data, 0, DATA_IO_HEADER_SIZE);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "load disk failed, read error: %d\n", err);
        return err;
    }
    uint8_t *h = disk->disk_header;
    memcpy(h, io.data, DATA_IO_HEADER_SIZE);
    if (strncmp(reinterpret_cast<const char *>(h), DATA_IO_SIGNATURE, DATA_IO_SIGNATURE_SIZE) !=
        0) {
        DBG_LOG(DBG_LOG_ERROR, "load disk failed, signature failed.\n");
        set_offline(disk);
        return -EBADMSG;
    }
    if (get_le32(h + DATA_IO_OFF_CRC) != header_crc(h)) {
        set_offline(disk);
        DBG_LOG(DBG_LOG_ERROR, "disk header crc wrong.\n");
        return EBADMSG;
    }
    // A reserved size whose logical area cannot be addressed is damage the CRC
    // happened to cover (or a header from elsewhere); refuse it like a bad CRC.
    if (data_io_logical_offset(data_io_header_reserved(disk)) > UINT32_MAX) {
        set_offline(disk);
        DBG_LOG(DBG_LOG_ERROR, "disk header reserved size invalid.\n");
        return EBADMSG;
    }
    int online_err = __disk_io_online(disk, 1);
    if (online_err != 0) {
        return online_err;
    }
    disk->header_flags = static_cast<uint8_t>(get_le16(h + DATA_IO_OFF_FLAGS));
    update_logical_size(disk);
    DBG_LOG(DBG_LOG_INFO, "load disk %s success, disk id: %d, logical size: %lu.\n", disk->name,
            static_cast<int>(data_io_header_id(disk)),
            static_cast<unsigned long>(disk->logical_size));
    return 0;
}

// Only records the descriptor; the next data_io_initialize copies it into the header and sets
// DATA_IO_FLAG_DESCRIPTOR.
int data_io_set_format_encryption(data_io_disk *disk, const uint8_t *descriptor) {
    if (disk == nullptr || descriptor == nullptr) {
        return EINVAL;
    }
    memcpy(disk->format_descriptor, descriptor, DATA_IO_DESCRIPTOR_SIZE);
    disk->format_encryption = 1;
    return 0;
}

// Clears opened before the driver call, so a second close returns 0 without calling the driver
// again.
int data_io_close(data_io_disk *disk) {
    if (disk == nullptr || disk->opened == 0) {
        return 0;
    }
    disk->opened = 0;
    return disk->driver->close(disk);
}

// Destroys the guards that __disk_io_online set up and frees the disk; it does not close it.
int data_io_free(data_io_disk *disk) {
    if (disk == nullptr) {
        return 0;
    }
    if (disk->lock_table != nullptr) {
        ltable_destroy(disk->lock_table);
        xfree(disk->lock_table);
    }
    if (disk->task_lock_ready != 0) {
        sched_lock_destroy(&disk->task_lock);
    }
    xfree(disk);
    return 0;
}

// Updates the image and its CRC first so the write carries both. On failure (ENOMEM for the buffer
// included) the old size and CRC are put back, so the image keeps matching the disk.
int data_io_set_data_size(data_io_disk *disk, uint64_t size) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    QEVFS_ASSERT(size <= disk->logical_size);
    uint8_t *h = disk->disk_header;
    uint64_t old = get_le64(h + DATA_IO_OFF_DATA_SIZE);
    uint32_t old_crc = get_le32(h + DATA_IO_OFF_CRC);
    put_le64(h + DATA_IO_OFF_DATA_SIZE, size);
    put_le32(h + DATA_IO_OFF_CRC, header_crc(h));
    aligned_buffer io(DATA_IO_HEADER_SIZE);
    int err = ENOMEM;
    if (io.data != nullptr) {
        memcpy(io.data, h, DATA_IO_HEADER_SIZE);
        err = disk->driver->write_raw(disk, io.data, 0, DATA_IO_HEADER_SIZE);
    }
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "save data size failed, err: %d\n", err);
        put_le64(h + DATA_IO_OFF_DATA_SIZE, old);
        put_le32(h + DATA_IO_OFF_CRC, old_crc);
    }
    return err;
}

uint64_t data_io_get_data_size(const data_io_disk *disk) {
    return get_le64(disk->disk_header + DATA_IO_OFF_DATA_SIZE);
}

// An offline disk gives ENODEV. Unless auto_expand is set, a range past the logical size, rounded
// up to the driver block, gives -1. Both are logged and are checked before a zero length returns
// 0.
int data_io_read(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length) {
    int err = 0;
    if (disk == nullptr || disk->online == 0) {
        err = ENODEV;
    } else if (disk->auto_expand == 0 &&
               range_past(offset, length, round_up(disk->logical_size, driver_block_size(disk)))) {
        err = -1;
    }
    if (err != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "disk read out of bound: %u %lu %d, ret: %d\n",
                disk != nullptr ? data_io_header_id(disk) : UINT32_MAX,
                static_cast<unsigned long>(offset), static_cast<int>(length), err);
        return err;
    }
    if (length == 0) {
        return 0;
    }
    if (buffer == nullptr || offset > UINT64_MAX - disk->logical_offset) {
        return EINVAL;
    }
    const uint32_t dbs = disk->block_size != 0 ? disk->block_size : driver_block_size(disk);
    const uint32_t bs = driver_block_size(disk);
    const uint64_t raw = offset + disk->logical_offset;
    // Offset and length are checked against the disk's block size, but buffer alignment against
    // the driver's. A request passing both goes straight to the driver under the shared lock.
    if (offset % dbs == 0 && length % dbs == 0) {
        if (is_aligned(buffer, bs)) {
            disk_task_lock lock(disk, false);
            return disk->driver->read_raw(disk, buffer, raw, length);
        }
        // An aligned range in an unaligned buffer is read into a temporary buffer and copied out,
        // under the exclusive lock.
        aligned_buffer tmp(length);
        if (tmp.data == nullptr) {
            return ENOMEM;
        }
        disk_task_lock lock(disk, true);
        err = disk->driver->read_raw(disk, tmp.data, raw, length);
        if (err == 0) {
            memcpy(buffer, tmp.data, length);
        }
        return err;
    }
    // Any other range reads the enclosing driver-block span and copies out the wanted bytes.
    // Example with block 4096, logical offset 8192, offset 100, length 50: raw 8292, span 8192 to
    // 12288 (4096 bytes), copied from byte 100.
    uint64_t start = round_down(raw, bs);
    uint64_t end = round_up(raw + length, bs);
    if (end < raw + length || end - start > UINT32_MAX) {
        return EINVAL;
    }
    uint32_t span = static_cast<uint32_t>(end - start);
    aligned_buffer tmp(span);
    if (tmp.data == nullptr) {
        return ENOMEM;
    }
    disk_task_lock lock(disk, true);
    err = disk->driver->read_raw(disk, tmp.data, start, span);
    if (err == 0) {
        memcpy(buffer, tmp.data + (raw - start), length);
    }
    return err;
}

// Same bound rules as data_io_read, except that offline or out-of-range writes are logged as
// errors.
int data_io_write(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length) {
    if (disk == nullptr) {
        return ENODEV;
    }
    const uint32_t bs = driver_block_size(disk);
    int err = 0;
    if (disk->online == 0) {
        err = ENODEV;
    } else if (disk->auto_expand == 0 &&
               range_past(offset, length, round_up(disk->logical_size, bs))) {
        err = -1;
    }
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "disk write out of bound: %u %lu %d %d, ret: %d\n",
                data_io_header_id(disk), static_cast<unsigned long>(offset),
                static_cast<int>(length), static_cast<int>(disk->logical_size), err);
        return err;
    }
    if (length == 0) {
        return 0;
    }
    if (buffer == nullptr || offset > UINT64_MAX - disk->logical_offset - length) {
        return EINVAL;
    }
    const uint64_t span_start = round_down(offset, bs);
    const uint64_t span_end = round_up(offset + length, bs);
    // With auto_expand the disk is first grown to cover the whole aligned span, so the
    // read-modify-write below stays inside it.
    if (disk->auto_expand != 0 && span_end > disk->logical_size) {
        err = data_io_expand(disk, span_end);
        if (err != 0) {
            DBG_LOG(DBG_LOG_ERROR, "expand file error: %d\n", err);
            return err;
        }
    }
    const uint32_t dbs = disk->block_size != 0 ? disk->block_size : bs;
    const uint64_t raw = offset + disk->logical_offset;
    if (offset % dbs == 0 && length % dbs == 0) {
        if (is_aligned(buffer, bs)) {
            disk_task_lock lock(disk, false);
            return disk->driver->write_raw(disk, buffer, raw, length);
        }
        // The copy into the temporary buffer is made before the exclusive lock is taken.
        aligned_buffer tmp(length);
        if (tmp.data == nullptr) {
            return ENOMEM;
        }
        memcpy(tmp.data, buffer, length);
        disk_task_lock lock(disk, true);
        return disk->driver->write_raw(disk, tmp.data, raw, length);
    }
    if (span_end - span_start > UINT32_MAX) {
        return EINVAL;
    }
    const uint32_t span = static_cast<uint32_t>(span_end - span_start);
    const uint64_t raw_start = span_start + disk->logical_offset;
    aligned_buffer tmp(span);
    if (tmp.data == nullptr) {
        return ENOMEM;
    }
    // An unaligned write reads the enclosing span, lays the new bytes over it and writes the whole
    // span back. The exclusive lock is held from the first read to the write, so no other locked
    // transfer can land in between.
    disk_task_lock lock(disk, true);
    if (span <= kReadWholeSpan) {
        err = disk->driver->read_raw(disk, tmp.data, raw_start, span);
    } else {
        if (offset % bs != 0) {
            err = disk->driver->read_raw(disk, tmp.data, raw_start, bs);
        }
        if (err == 0 && (offset + length) % bs != 0) {
            err = disk->driver->read_raw(disk, tmp.data + span - bs, raw_start + span - bs, bs);
        }
    }
    if (err != 0) {
        return err;
    }
    memcpy(tmp.data + (offset - span_start), buffer, length);
    return disk->driver->write_raw(disk, tmp.data, raw_start, span);
}

// Grows the backing store to the logical end plus the logical offset, rounded up to the disk's
// alignment (4096 when unset), then sets size and logical size from that. Example: offset 8192,
// size 10000, alignment 4096 gives raw 18192, which becomes 20480, so the logical size is 12288.
// On driver failure nothing changes.
int data_io_expand(data_io_disk *disk, uint64_t size) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    if (size > UINT64_MAX - disk->logical_offset) {
        return EOVERFLOW;
    }
    uint64_t alignment = disk->alignment != 0 ? disk->alignment : 4096;
    uint64_t target = round_up(size + disk->logical_offset, alignment);
    int err = disk->driver->expand(disk, target);
    if (err != 0) {
        return err;
    }
    disk->size = target;
    disk->logical_size = target - disk->logical_offset;
    DBG_LOG(DBG_LOG_DEBUG, "expaned %s to: %lu\n", disk->name, static_cast<unsigned long>(target));
    return 0;
}

// A driver's own write_zero receives the logical offset as given. Otherwise zero pieces are
// written at the raw position, past the logical offset.
int data_io_write_zero(data_io_disk *disk, uint64_t offset, uint64_t length) {
    if (disk == nullptr || disk->online == 0) {
        return ENODEV;
    }
    if (disk->driver->write_zero != nullptr) {
        return disk->driver->write_zero(disk, offset, length);
    }
    if (offset > UINT64_MAX - disk->logical_offset) {
        return EINVAL;
    }
    return write_zeros_raw(disk, offset + disk->logical_offset, length);
}

// Zeroes bytes 0 up to the logical offset, that is the header and reserved zone, and leaves the
// data after them in place. A missing disk or driver gives 1.
int data_io_destroy(data_io_disk *disk) {
    if (disk == nullptr || disk->driver == nullptr) {
        return 1;
    }
    uint64_t l = data_io_logical_offset(data_io_header_reserved(disk));
    return write_zeros_raw(disk, 0, l);
}

int disk_io_delete(data_io_disk *disk) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    return disk->driver->del(disk);
}

int data_io_remove(data_io_disk *disk, const char *name) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    return disk->driver->remove(disk, name);
}

int data_io_read_raw(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    return disk->driver->read_raw(disk, buffer, offset, length);
}

int data_io_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length) {
    if (disk == nullptr || disk->driver == nullptr) {
        return ENODEV;
    }
    return disk->driver->write_raw(disk, buffer, offset, length);
}

// The buffer must hold logical_size bytes. Reads go through data_io_read in 1 MiB pieces and stop
// at the first error.
int data_io_load_to_mem(data_io_disk *disk, void *buffer) {
    if (disk == nullptr) {
        return ENODEV;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint64_t done = 0; done < disk->logical_size;) {
        uint32_t piece =
            static_cast<uint32_t>(std::min<uint64_t>(disk->logical_size - done, kLoadPiece));
        int err = data_io_read(disk, out + done, done, piece);
        if (err != 0) {
            return err;
        }
        done += piece;
    }
    return 0;
}

// The driver's offline notice is sent only for a disk that is going offline and opened its own
// store (no shared disk).
int data_io_online(data_io_disk *disk, uint32_t online) {
    if (disk == nullptr) {
        return ENODEV;
    }
    if (online == 0 && disk->shared == nullptr && disk->driver != nullptr &&
        disk->driver->offline_notify != nullptr) {
        disk->driver->offline_notify(disk, 1);
    }
    DBG_LOG(DBG_LOG_DEBUG, online != 0 ? "disk %s set to online\n" : "disk %s set to offline\n",
            disk->name);
    return __disk_io_online(disk, online);
}

// Header getters read the in-memory image in little-endian order, so they reflect the disk only
// after data_io_load or data_io_initialize filled it.
uint32_t data_io_header_reserved(const data_io_disk *disk) {
    return get_le32(disk->disk_header + DATA_IO_OFF_RESERVED);
}

uint32_t data_io_header_id(const data_io_disk *disk) {
    return get_le32(disk->disk_header + DATA_IO_OFF_ID);
}

uint16_t data_io_header_kind(const data_io_disk *disk) {
    return get_le16(disk->disk_header + DATA_IO_OFF_KIND);
}

uint16_t data_io_header_type(const data_io_disk *disk) {
    return get_le16(disk->disk_header + DATA_IO_OFF_TYPE);
}

uint16_t data_io_header_flags(const data_io_disk *disk) {
    return get_le16(disk->disk_header + DATA_IO_OFF_FLAGS);
}

// The most recently added disk with this name and kind, or null.
data_io_disk *data_global_find(const char *name, uint32_t kind) {
    if (name == nullptr) {
        return nullptr;
    }
    data_io_disk *found = nullptr;
    pthread_mutex_lock(&data_global_lock);
    for (data_global_entry *e = data_global; e != nullptr; e = e->next) {
        if (e->kind == kind && strcmp(e->name, name) == 0) {
            found = e->disk;
            break;
        }
    }
    pthread_mutex_unlock(&data_global_lock);
    return found;
}

// Returns -1 for null arguments or a failed allocation. The name is duplicated, so the caller's
// string need not outlive the entry.
int data_global_add(const char *name, data_io_disk *disk, uint32_t kind) {
    if (name == nullptr || disk == nullptr) {
        return -1;
    }
    auto *e = static_cast<data_global_entry *>(xcalloc(1, sizeof(data_global_entry)));
    if (e == nullptr) {
        return -1;
    }
    e->name = strdup(name);
    if (e->name == nullptr) {
        xfree(e);
        return -1;
    }
    e->kind = kind;
    e->disk = disk;
    pthread_mutex_lock(&data_global_lock);
    e->next = data_global;
    data_global = e;
    pthread_mutex_unlock(&data_global_lock);
    return 0;
}
