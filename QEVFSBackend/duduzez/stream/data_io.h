// The data-io disk: a byte range on some medium that starts with a 512-byte
// header (format in data_io_format.h), keeps a reserved zone behind it and
// offers everything after that as a logical area addressed from 0.
//
// A disk does its I/O through a driver chosen by name from a small registry.
// The only driver is "sched" (qevfs_duduzez_data_log.h): raw I/O on a block
// device region bound to the disk and to the calling mount loop.
//
// Life of a disk: data_io_probe (driver chosen) -> bind a region (the driver's
// own call) -> data_io_create, or data_io_open then data_io_load -> I/O ->
// data_io_close (the driver unbinds) -> data_io_free. A creator that fails
// after binding closes (when opened) and frees the disk; no binding outlives
// its disk.
//
// Results: this layer's own checks give positive errno values (ENODEV,
// EBADMSG, ENOMEM, EIO, ENOENT); the "sched" driver's results are negative
// errno values and are passed on unchanged; a logical range check gives -1 and
// a header without the "meta disk" signature -EBADMSG (a header with the
// signature but a wrong CRC gives EBADMSG). Callers compare with 0.
//
// Everything but probe, free and the registry runs on a coroutine of the mount
// loop that owns the disk's binding.
#pragma once

#include <cstdint>

#include "duduzez/stream/data_io_format.h"
#include "lib/sched_lock.h"

struct data_io_disk;
struct data_io_driver;
struct ltable;
struct dring;

inline constexpr uint32_t DATA_IO_OPEN_LOCK_TABLE = 0x1;  // keep a lock table "disk_io"
inline constexpr uint32_t DATA_IO_OPEN_TASK_LOCK = 0x2;   // keep a task lock
inline constexpr uint32_t DATA_IO_NAME_SIZE = 256;
inline constexpr uint32_t DATA_IO_MAX_DRIVERS = 9;

struct data_io_driver {
    const char *name;     // slot 0
    uint32_t block_size;  // slot 1
    // Slots 2..14, in this order. Optional slots may be NULL.
    int (*create)(data_io_disk *disk, const char *name, uint32_t kind, uint32_t id,
                  uint32_t reserved);
    int (*del)(data_io_disk *disk);
    int (*remove)(data_io_disk *disk, const char *name);
    int (*open)(data_io_disk *disk, const char *name);
    int (*attach)(data_io_disk *disk, data_io_disk *shared);  // optional
    int (*close)(data_io_disk *disk);
    void (*offline_notify)(data_io_disk *disk, uint32_t offline);  // optional
    int (*expand)(data_io_disk *disk, uint64_t new_size);
    // Raw slots address the whole disk in bytes, header included.
    int (*write_raw)(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length);
    int (*read_raw)(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length);
    // Logical slots address the logical area.
    int (*write)(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length);
    int (*write_zero)(data_io_disk *disk, uint64_t offset, uint64_t length);  // optional
    int (*read)(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length);
};

// State the file stream keeps in its disk.
struct data_io_stream_state {
    uint64_t append_chunk;  // all-ones when none
    uint64_t append_fill;
    uint64_t chunk_offset;  // logical offset of chunk 0
    dring *ring;            // the ring handle; its image belongs to the stream
    void *ring_image;
    sched_lock ring_lock;  // one ring step (change and write-back) at a time
};

struct data_io_disk {
    alignas(8) uint8_t disk_header[DATA_IO_HEADER_SIZE];  // image of the on-disk header
    uint8_t opened;
    uint8_t header_flags;  // low byte of the header flags, copied at load
    uint8_t online;
    uint8_t auto_expand;  // writes past the logical area grow the disk
    uint32_t open_flags;
    uint32_t logical_offset;  // L
    uint32_t block_size;      // I/O granule of the alignment checks
    uint32_t alignment;       // granule of growth
    uint64_t size;            // the disk size in bytes
    uint64_t logical_size;
    data_io_stream_state stream_state;
    uint8_t format_encryption;  // put format_descriptor into the next header built
    uint8_t format_descriptor[DATA_IO_DESCRIPTOR_SIZE];
    char name[DATA_IO_NAME_SIZE];
    sched_lock task_lock;     // open flags bit 1
    uint8_t task_lock_ready;  // task_lock initialised (once, on first going online)
    data_io_disk *shared;     // never set: no driver has an attach slot
    data_io_driver *driver;   // from the registry
    ltable *lock_table;       // open flags bit 0
};

struct data_io_driver_entry {
    uint32_t id;
    data_io_driver *driver;
};

extern data_io_driver_entry g_data_io_drivers[DATA_IO_MAX_DRIVERS];

// Stores the driver at index id; the entry must be empty. Called before any
// thread of the service starts.
void data_io_driver_register(uint32_t id, data_io_driver *driver);

// Allocates a zeroed disk with the open flags and alignment 4096 and chooses
// the first registered driver whose name matches. 0; ENOENT (no such driver,
// *out NULL, nothing left behind); ENOMEM.
int data_io_probe(data_io_disk **out, const char *driver_name, uint32_t open_flags);
// Formats the disk: a new header (with the descriptor from
// data_io_set_format_encryption when marked), a zeroed reserved zone, the
// header read back and compared (EBADMSG on a mismatch). A failed header write
// leaves the disk offline and returns EIO.
int data_io_create(data_io_disk *disk, const char *name, uint32_t kind, uint32_t id,
                   uint32_t reserved);
// Opens a formatted disk without reading it; data_io_load must follow.
int data_io_open(data_io_disk *disk, const char *name);
// Reads and checks the header: -EBADMSG for a missing signature, EBADMSG for a
// wrong CRC or a layout that does not fit the disk; both leave the disk offline
// with the header image holding what was read.
int data_io_load(data_io_disk *disk);
// Marks the 64-byte descriptor for the next format. EINVAL for NULL.
int data_io_set_format_encryption(data_io_disk *disk, const uint8_t *descriptor);
// When opened: clears opened and returns the driver's close; else 0.
int data_io_close(data_io_disk *disk);
// Destroys the lock table if any and frees the disk; NULL allowed; 0.
int data_io_free(data_io_disk *disk);
// Stores the data size in the header and rewrites it; the old size stays in
// memory when the write fails. REQUIRES: size <= logical size.
int data_io_set_data_size(data_io_disk *disk, uint64_t size);
uint64_t data_io_get_data_size(const data_io_disk *disk);
// Logical I/O with any alignment of offset, length and buffer: ENODEV when the
// disk is NULL or offline; -1 when the range passes the logical size rounded up
// to the driver's block size (unless auto_expand); otherwise the driver's raw
// result.
int data_io_read(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length);
int data_io_write(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length);
// Grows the disk through the driver to (size + L) rounded up to the alignment.
int data_io_expand(data_io_disk *disk, uint64_t size);

int data_io_write_zero(data_io_disk *disk, uint64_t offset, uint64_t length);
int data_io_destroy(data_io_disk *disk);
int disk_io_delete(data_io_disk *disk);
int data_io_remove(data_io_disk *disk, const char *name);
int data_io_read_raw(data_io_disk *disk, void *buffer, uint64_t offset, uint32_t length);
int data_io_write_raw(data_io_disk *disk, const void *buffer, uint64_t offset, uint32_t length);
// Reads the whole logical area into `buffer` (logical size bytes).
int data_io_load_to_mem(data_io_disk *disk, void *buffer);
int data_io_online(data_io_disk *disk, uint32_t online);

// Header fields of the in-memory image.
uint32_t data_io_header_reserved(const data_io_disk *disk);
uint32_t data_io_header_id(const data_io_disk *disk);
uint16_t data_io_header_kind(const data_io_disk *disk);
uint16_t data_io_header_type(const data_io_disk *disk);
uint16_t data_io_header_flags(const data_io_disk *disk);

// Shared disks, registered under a name and kind. Consulted only for drivers
// with an attach slot, so it stays empty in this system.
data_io_disk *data_global_find(const char *name, uint32_t kind);
// 0; -1 for a NULL name or disk or when memory runs out.
int data_global_add(const char *name, data_io_disk *disk, uint32_t kind);
