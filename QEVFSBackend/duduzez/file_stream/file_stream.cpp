/*
 * Backs the stream interface (the g_local_stream table) with a data_io_disk on a named file or a
 * block-device region. The logical area starts with a ring area holding a dring of free chunk
 * numbers, and every stream position counts from chunk_offset, the end of that area. Setup probes
 * a disk, binds or opens it, creates or loads its format; init_dring_mode then reads the ring
 * image into memory, builds or loads the ring, and registers __fstream_sync to write changed pages
 * back. Chunk allocation, release and queries go through the ring under ring_lock, while appends
 * fill one current chunk tracked by append_chunk and append_fill. Teardown frees the ring before
 * the disk, then the stream.
 */
#include "duduzez/file_stream/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "block_device.h"
#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/lib/dring.h"
#include "duduzez/stream/data_io.h"
#include "duduzez/stream/qevfs_duduzez_block.h"
#include "duduzez/stream/qevfs_duduzez_data_log.h"
#include "lib/qevfs_assert.h"

// The operation table handed to stream_init with the disk as its private pointer, which disk_of
// reads back in every operation below.
const stream_ops g_local_stream = {
    file_stream_write,      file_stream_read,        file_stream_alloc_chunk,
    file_stream_free_chunk, file_stream_write_chunk, file_stream_read_chunk,
    file_stream_get_stats,  file_stream_is_ready,    file_stream_get_epoch,
    file_stream_chunk_used,
};

namespace {

// 64 MiB per driver call stays below the u32 length the driver takes.
constexpr uint64_t kRingPiece = 64ull << 20;  // ring reads and write-backs per call
constexpr uint64_t kPage = 4096;

// Rounds up to a multiple of granule, e.g. v 5000 with granule 4096 gives 8192; v 0 gives 0.
uint64_t round_up(uint64_t v, uint64_t granule) {
    return (v + granule - 1) / granule * granule;
}

data_io_disk *disk_of(stream *s) {
    return static_cast<data_io_disk *>(s->priv);
}

// Moves [offset, offset + length) of the logical area through the driver in
// pieces that fit its u32 lengths.
int ring_io(data_io_disk *disk, uint8_t *data, uint64_t offset, uint64_t length, bool write) {
    // Splits a long transfer, e.g. 150 MiB moves as 64, 64 and 22 MiB; the first failing piece
    // ends the loop with its error, and earlier pieces stay moved.
    while (length > 0) {
        auto piece = static_cast<uint32_t>(std::min(length, kRingPiece));
        int err = write ? disk->driver->write(disk, data, offset, piece)
                        : disk->driver->read(disk, data, offset, piece);
        if (err != 0) {
            return err;
        }
        data += piece;
        offset += piece;
        length -= piece;
    }
    return 0;
}

// Ring write-back: whole 4096-byte pages of the image, at the same offsets in
// the logical area.
int __fstream_sync(void *context, void *address, uint64_t length) {
    auto *disk = static_cast<data_io_disk *>(context);
    data_io_stream_state &st = disk->stream_state;
    auto *base = static_cast<uint8_t *>(st.ring_image);
    auto *addr = static_cast<uint8_t *>(address);
    QEVFS_ASSERT(addr >= base);
    uint64_t delta = static_cast<uint64_t>(addr - base);
    uint64_t off = delta & ~(kPage - 1);
    uint64_t len = round_up(length + delta % kPage, kPage);
    QEVFS_ASSERT(off + len <= st.chunk_offset);
    DBG_LOG(DBG_LOG_DEBUG, "sync: %lu %u\n", static_cast<unsigned long>(off),
            static_cast<unsigned>(len));
    return ring_io(disk, base + off, off, len, true);
}

// The lock exists only once a ring was stored (init_dring_mode sets the ring before initializing
// it), so a null ring skips the destroy. Pointers are cleared, so a second call finds nothing left
// to release.
void free_ring(data_io_disk *disk) {
    if (disk->stream_state.ring != nullptr) {
        sched_lock_destroy(&disk->stream_state.ring_lock);
    }
    dring_free(disk->stream_state.ring);
    xfree(disk->stream_state.ring_image);
    disk->stream_state.ring = nullptr;
    disk->stream_state.ring_image = nullptr;
}

// Capacity of a ring stored by the first rule: every whole MiB of the logical
// area, although the chunks start behind the ring area.
uint64_t whole_mib_count(uint64_t logical_size) {
    // Clamped to UINT32_MAX because ring capacities here are u32 chunk counts.
    return std::min<uint64_t>(logical_size >> STREAM_CHUNK_SHIFT, UINT32_MAX);
}

// Create builds a ring of n chunks; open loads the stored one. Example: logical size 10 MiB with a
// ring area that rounds to 1 MiB gives whole 10 and n 9.
int init_dring_mode(data_io_disk *disk, bool create) {
    uint64_t area = 0;
    uint32_t n = 0;
    file_stream_layout(disk->logical_size, &area, &n);
    DBG_LOG(DBG_LOG_INFO, "dring size: %lu\n", static_cast<unsigned long>(area));
    if (n == 0) {
        // Not even one chunk fits behind the ring area.
        return ENOSPC;
    }
    // An open reads room for the larger ring of the two rules; both fit the
    // ring area, whose size both rules derive from the whole-MiB count.
    const uint64_t whole = whole_mib_count(disk->logical_size);
    const uint64_t image_size = dring_size(FILE_STREAM_ITEM_SIZE, create ? n : whole);
    auto *image = static_cast<uint8_t *>(xmalloc(image_size));
    if (image == nullptr) {
        return ENOMEM;
    }
    // The ring image lives at logical offset 0, so the in-memory copy mirrors the ring area byte
    // for byte and __fstream_sync can write pages back at matching offsets.
    int err = ring_io(disk, image, 0, image_size, false);
    if (err != 0) {
        xfree(image);
        return err;
    }
    dring *ring = nullptr;
    if (create) {
        ring = dring_create_at(image, FILE_STREAM_ITEM_SIZE, n);
        if (ring == nullptr) {
            xfree(image);
            return ENOMEM;
        }
    } else {
        // A ring stored with the whole-MiB count opens as well; any other
        // capacity is damage and fails the load.
        const bool first_rule = dring_stored_capacity(image) == whole && whole != n;
        // When whole equals n both rules give the same capacity, so the ring is loaded with n.
        ring = dring_load_if(image, FILE_STREAM_ITEM_SIZE, first_rule ? whole : n);
        if (ring == nullptr) {
            // A ring area that was never initialized gives ENOENT; one that was, but failed to
            // load, gives EBADMSG.
            err = dring_is_initialized(image) != 0 ? EBADMSG : ENOENT;
            xfree(image);
            return err;
        }
        if (first_rule) {
            // Its last chunks reach past the logical area: they are never
            // handed out again. Memory only: the stored ring keeps its
            // capacity, so either rule's code still opens it.
            dring_set_limit(ring, n);
            DBG_LOG(DBG_LOG_INFO, "dring of %llu chunks, %u usable\n",
                    static_cast<unsigned long long>(whole), n);
        }
    }
    // From here the disk owns ring and image until free_ring; chunk_offset is the base every
    // stream read and write adds.
    disk->stream_state.ring = ring;
    disk->stream_state.ring_image = image;
    disk->stream_state.chunk_offset = area;
    sched_lock_init(&disk->stream_state.ring_lock, "dring");
    // Page-sized write-back granule, matching __fstream_sync's rounding; on failure the ring,
    // image and lock are released again.
    err = dring_set_msync(ring, __fstream_sync, disk, static_cast<int32_t>(kPage));
    if (err != 0) {
        free_ring(disk);
        return err;
    }
    DBG_LOG(DBG_LOG_INFO, "initialized zpage count: %u\n", n);
    return 0;
}

// One ring step at a time: a write-back that waits for the device lets other
// tasks run, and a step must not see or publish another's half-stored change.
struct ring_guard {
    explicit ring_guard(data_io_disk *disk) : lock(&disk->stream_state.ring_lock) {
        sched_lock_wrlock(lock);
    }
    ~ring_guard() { sched_lock_unlock(lock); }
    ring_guard(const ring_guard &) = delete;
    ring_guard &operator=(const ring_guard &) = delete;
    sched_lock *lock;
};

// Releases only the disk; a ring built on it must be freed first with free_ring, as every caller
// here does.
void discard_disk(data_io_disk *disk) {
    if (disk->opened != 0) {
        data_io_close(disk);
    }
    qevfs_duduzez_block_unbind(disk);
    data_io_free(disk);
}

// Order: probe, bind the region, create or open and load the format, build the ring, reset the
// append state, wrap it in a stream. Any failure after the bind discards the disk and leaves *out
// null.
int stream_setup_qevfs_block_device(stream **out, qevfs_block_device *device, const char *name,
                                    bool create, const uint8_t *descriptor, uint64_t offset,
                                    uint64_t length) {
    if (out == nullptr || device == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    qevfs_duduzez_data_log_driver_init();
    if (name == nullptr) {
        name = "qevfs://block-device";
    }
    data_io_disk *disk = nullptr;
    int err = data_io_probe(&disk, "sched", 0);
    if (err != 0) {
        return err;
    }
    err = qevfs_duduzez_block_bind_region(disk, device, offset, length);
    if (err != 0) {
        // Nothing is bound yet, so the disk is freed without closing or unbinding.
        data_io_free(disk);
        return err;
    }
    if (create) {
        if (descriptor != nullptr) {
            // The encryption format is set before data_io_create, which then writes the new store
            // with FILE_STREAM_RESERVED reserved.
            err = data_io_set_format_encryption(disk, descriptor);
        }
        if (err == 0) {
            err = data_io_create(disk, name, 0, 0, FILE_STREAM_RESERVED);
        }
    } else {
        err = data_io_open(disk, name);
        if (err == 0) {
            err = data_io_load(disk);
        }
    }
    if (err == 0) {
        err = init_dring_mode(disk, create);
    }
    if (err == 0) {
        // UINT64_MAX means no current append chunk, so the first append takes a new one from the
        // ring.
        disk->stream_state.append_chunk = UINT64_MAX;
        disk->stream_state.append_fill = 0;
        err = stream_init(out, &g_local_stream, disk);
        if (err != 0) {
            free_ring(disk);
        }
    }
    if (err != 0) {
        discard_disk(disk);
        *out = nullptr;
    }
    return err;
}

int whole_device(qevfs_block_device *device, uint64_t *length) {
    if (device == nullptr) {
        return EINVAL;
    }
    qevfs_block_device_geometry g{};
    int err = qevfs_block_device_get_geometry(device, &g);
    if (err != 0) {
        return err;
    }
    // Rejects a zero block size and a product that would not fit 64 bits, e.g. block_size 4096
    // with a count over UINT64_MAX / 4096.
    if (g.block_size == 0 || g.block_count > UINT64_MAX / g.block_size) {
        return EOVERFLOW;
    }
    *length = g.block_size * g.block_count;
    return 0;
}

// Chunk c's logical range: -1 for a chunk outside the ring or a range past
// the chunk's end, which only damaged data above can ask for; EIO for a range
// past the logical area, which only the last chunks of a ring stored with the
// whole-MiB count reach.
int chunk_range(const data_io_disk *disk, uint32_t chunk, uint64_t offset, uint32_t length,
                uint64_t *logical) {
    const dring *ring = disk->stream_state.ring;
    // offset is checked before the subtraction, so STREAM_CHUNK_SIZE - offset cannot wrap; offset
    // equal to the chunk size with length 0 passes.
    if (chunk >= dring_capacity(ring) || offset > STREAM_CHUNK_SIZE ||
        length > STREAM_CHUNK_SIZE - offset) {
        return -1;
    }
    *logical = disk->stream_state.chunk_offset + (uint64_t{chunk} << STREAM_CHUNK_SHIFT) + offset;
    if (*logical + length > disk->logical_size) {
        return EIO;
    }
    return 0;
}

}  // namespace

void file_stream_layout(uint64_t logical_size, uint64_t *chunk_offset, uint32_t *chunk_count) {
    const uint64_t whole = whole_mib_count(logical_size);
    // The ring area is rounded up to whole chunks, so chunk 0 starts at a chunk boundary of the
    // logical area.
    const uint64_t area = round_up(dring_size(FILE_STREAM_ITEM_SIZE, whole), STREAM_CHUNK_SIZE);
    // Chunks start behind the ring area, so only the whole MiB after it count;
    // counting the whole area would leave the last chunks hanging past its end.
    const uint64_t n = logical_size > area ? (logical_size - area) >> STREAM_CHUNK_SHIFT : 0;
    *chunk_offset = area;
    *chunk_count = static_cast<uint32_t>(n);
}

// Opens only: a missing or damaged ring fails instead of being created.
int init_dring(data_io_disk *disk) {
    return init_dring_mode(disk, false);
}

int file_stream_init(data_io_disk **out, const char *name) {
    if (out == nullptr || name == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    qevfs_duduzez_data_log_driver_init();
    data_io_disk *disk = nullptr;
    int err = data_io_probe(&disk, "sched", 0);
    if (err != 0) {
        return err;
    }
    err = data_io_open(disk, name);
    // A store that opens but fails to load is formatted afresh under the same name with nothing
    // reserved; a failed open is returned as it is.
    if (err == 0) {
        err = data_io_load(disk);
        if (err != 0) {
            DBG_LOG(DBG_LOG_INFO, "formatting %s\n", name);
            err = data_io_create(disk, name, 0, 0, 0);
        }
    }
    if (err == 0) {
        disk->stream_state.append_chunk = UINT64_MAX;
        disk->stream_state.append_fill = 0;
        err = init_dring(disk);
    }
    if (err != 0) {
        discard_disk(disk);
        return err;
    }
    *out = disk;
    return 0;
}

// On success *out owns the disk and its ring; a failing stream_init frees the ring, then the disk.
int stream_init_file_stream(stream **out, const char *name) {
    if (out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    data_io_disk *disk = nullptr;
    int err = file_stream_init(&disk, name);
    if (err != 0) {
        return err;
    }
    err = stream_init(out, &g_local_stream, disk);
    if (err != 0) {
        free_ring(disk);
        discard_disk(disk);
    }
    return err;
}

int stream_init_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                          const char *name, uint64_t offset, uint64_t length) {
    return stream_setup_qevfs_block_device(out, device, name, false, nullptr, offset, length);
}

int stream_create_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                            const char *name, uint64_t offset, uint64_t length) {
    return stream_setup_qevfs_block_device(out, device, name, true, nullptr, offset, length);
}

int stream_create_encrypted_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                                      const char *name, const uint8_t *descriptor,
                                                      uint64_t length) {
    if (descriptor == nullptr) {
        return EINVAL;
    }
    // An encrypted region always starts at device offset 0.
    return stream_setup_qevfs_block_device(out, device, name, true, descriptor, 0, length);
}

int stream_init_qevfs_block_device(stream **out, qevfs_block_device *device, const char *name) {
    uint64_t length = 0;
    int err = whole_device(device, &length);
    return err != 0 ? err : stream_init_qevfs_block_device_region(out, device, name, 0, length);
}

int stream_create_qevfs_block_device(stream **out, qevfs_block_device *device, const char *name) {
    uint64_t length = 0;
    int err = whole_device(device, &length);
    return err != 0 ? err : stream_create_qevfs_block_device_region(out, device, name, 0, length);
}

int stream_create_encrypted_qevfs_block_device(stream **out, qevfs_block_device *device,
                                               const char *name, const uint8_t *descriptor) {
    uint64_t length = 0;
    int err = whole_device(device, &length);
    return err != 0 ? err
                    : stream_create_encrypted_qevfs_block_device_region(out, device, name,
                                                                        descriptor, length);
}

// Ring before disk, disk before stream, the reverse of setup; a null stream is ignored.
void stream_fini_qevfs_block_device(stream *s) {
    if (s == nullptr) {
        return;
    }
    data_io_disk *disk = disk_of(s);
    if (disk != nullptr) {
        free_ring(disk);
        discard_disk(disk);
    }
    stream_free(s);
}

int file_stream_write(stream *s, const void *buffer, uint64_t *position, uint32_t length) {
    if (s == nullptr || position == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    data_io_stream_state &st = disk->stream_state;
    uint64_t pos = *position;
    // Appends pack into the current chunk while it has room. Example: fill at chunk size minus 100
    // and length 200 take a new chunk with fill 200; the old chunk's last 100 bytes stay unused.
    if (pos == STREAM_APPEND) {
        // An append never spills into the next chunk, which belongs to someone
        // else.
        if (length > STREAM_CHUNK_SIZE) {
            return EINVAL;
        }
        if (st.append_chunk != UINT64_MAX && st.append_fill + length <= STREAM_CHUNK_SIZE) {
            pos = (st.append_chunk << STREAM_CHUNK_SHIFT) + st.append_fill;
            st.append_fill += length;
        } else {
            uint64_t chunk = 0;
            int got = 0;
            {
                // The lock covers only the ring step; the device write below runs without it.
                ring_guard guard(disk);
                got = dring_get(st.ring, &chunk, 1);
            }
            if (got != 0) {
                // Every ring failure reports as ENOSPC here, unlike file_stream_alloc_chunk, which
                // passes the ring's error through.
                return ENOSPC;
            }
            DBG_LOG(DBG_LOG_DEBUG, "allocate zpage: %lu\n", static_cast<unsigned long>(chunk));
            st.append_chunk = chunk;
            st.append_fill = length;
            pos = chunk << STREAM_CHUNK_SHIFT;
        }
    }
    // Positions count from the end of the ring area; a sum that would wrap returns -1.
    if (pos > UINT64_MAX - st.chunk_offset) {
        return -1;
    }
    // Explicit positions are written as given, with no check against chunk bounds; *position is
    // updated only on success.
    int err = disk->driver->write(disk, buffer, st.chunk_offset + pos, length);
    if (err == 0) {
        *position = pos;
    }
    return err;
}

int file_stream_read(stream *s, void *buffer, uint64_t position, uint32_t length) {
    if (s == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    if (position > UINT64_MAX - disk->stream_state.chunk_offset) {
        return -1;
    }
    // Same translation as the write: stream position plus chunk_offset.
    return disk->driver->read(disk, buffer, disk->stream_state.chunk_offset + position, length);
}

int file_stream_alloc_chunk(stream *s, uint32_t *chunk) {
    if (s == nullptr || chunk == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    uint64_t item = 0;
    int err = 0;
    {
        ring_guard guard(disk);
        // The ring's item becomes the chunk number, cast to u32.
        err = dring_get(disk->stream_state.ring, &item, 1);
    }
    if (err != 0) {
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "allocate zpage: %lu\n", static_cast<unsigned long>(item));
    *chunk = static_cast<uint32_t>(item);
    return 0;
}

int file_stream_free_chunk(stream *s, uint32_t chunk) {
    if (s == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    dring *ring = disk->stream_state.ring;
    // Chunk 0 is refused, and the bound is the ring's full capacity rather than its limit.
    if (chunk == 0 || chunk >= dring_capacity(ring)) {
        return EINVAL;
    }
    uint64_t item = chunk;
    int err = 0;
    {
        ring_guard guard(disk);
        err = dring_put(ring, &item, 1);
    }
    if (err != 0) {
        return err;
    }
    DBG_LOG(DBG_LOG_DEBUG, "free zpage: %lu\n", static_cast<unsigned long>(item));
    return 0;
}

int file_stream_write_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                            const void *buffer, uint32_t) {
    if (s == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    uint64_t logical = 0;
    const int err = chunk_range(disk, chunk, offset, length, &logical);
    if (err != 0) {
        return err;
    }
    return disk->driver->write(disk, buffer, logical, length);
}

int file_stream_read_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                           void *buffer, uint32_t) {
    if (s == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    uint64_t logical = 0;
    const int err = chunk_range(disk, chunk, offset, length, &logical);
    if (err != 0) {
        return err;
    }
    return disk->driver->read(disk, buffer, logical, length);
}

int file_stream_chunk_used(stream *s, uint32_t chunk, int *used) {
    if (s == nullptr || used == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    const dring *ring = disk->stream_state.ring;
    // The statistics' count: chunks past the limit are never handed out.
    if (chunk == 0 || chunk >= ring->limit) {
        return EINVAL;
    }
    ring_guard guard(disk);
    *used = dring_item_free(ring, chunk) == 0 ? 1 : 0;
    return 0;
}

int file_stream_get_stats(stream *s, uint64_t *total, uint64_t *used, uint64_t *free) {
    if (s == nullptr) {
        return EINVAL;
    }
    data_io_disk *disk = disk_of(s);
    const dring *ring = disk->stream_state.ring;
    // Counted over the chunks the stream can hand out: a ring stored with the
    // whole-MiB count leaves its overhanging chunks out.
    uint64_t t = ring->limit;
    uint64_t f = dring_available(ring);
    uint64_t u = t - f;
    DBG_LOG(DBG_LOG_DEBUG,
            "stream stats: storage=%llu logical=%llu chunk_offset=%llu ring_total=%llu "
            "ring_used=%llu ring_free=%llu\n",
            static_cast<unsigned long long>(disk->size),
            static_cast<unsigned long long>(disk->logical_size),
            static_cast<unsigned long long>(disk->stream_state.chunk_offset),
            static_cast<unsigned long long>(t), static_cast<unsigned long long>(u),
            static_cast<unsigned long long>(f));
    if (total != nullptr) {
        *total = t;
    }
    if (used != nullptr) {
        *used = u;
    }
    if (free != nullptr) {
        *free = f;
    }
    return 0;
}

// Always ready; the epoch below is always 0.
int file_stream_is_ready(stream *) {
    return 1;
}

int file_stream_get_epoch(stream *) {
    return 0;
}

uint64_t file_stream_capacity(stream *s) {
    // The whole logical size, ring area included; 0 for a null stream.
    return s != nullptr ? disk_of(s)->logical_size : 0;
}
