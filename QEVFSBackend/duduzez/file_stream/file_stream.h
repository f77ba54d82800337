// The file stream: the stream interface (duduzez/stream/stream.h) over a
// data-io disk on a block-device region. The disk's logical area holds the
// chunk ring, then the chunks:
//
//   [0, chunk_offset)                       ring area: the ring image, then
//                                           bytes nothing reads
//   [chunk_offset + c MiB, ... + (c+1) MiB) chunk c, for c < N
//
// chunk_offset = ring size for the whole MiB of the logical area, rounded up to
// 1 MiB; N = whole MiB left after chunk_offset, so every chunk lies wholly in
// the logical area. The ring's items are chunk numbers (8 bytes each). A
// format stores a ring of N.
//
// A stored ring of N opens, and so does one whose capacity is the whole-MiB
// count of the logical area (logical size >> 20, the rule repositories were
// first formatted by; chunk_offset is the same under both). Its chunks from N
// on lie wholly or partly past the logical area: they are never handed out
// again (left out of the free list in memory only; the stored ring keeps its
// capacity) and the statistics count N chunks. Such a chunk still in use
// stays readable and writable inside the logical area; a transfer reaching
// past it fails with EIO. A ring of any other capacity is damage (EBADMSG).
//
// Ring steps (allocation, free) run one at a time under the stream's ring
// lock, each with its write-back: a device that waits lets other tasks in.
//
// Set-up, chunk traffic and finish run on coroutines of the volume's mount loop
// (the data-io binding requires it).
//
// Set-up results: 0; EINVAL for NULL out or device; ENOENT when the driver is
// missing or a formatted region holds no ring; -EBADMSG for a region without a
// data-io header; EBADMSG for a header with a bad CRC or a damaged ring; ENOSPC
// for a region too small for one chunk; ENOMEM; negative errno values from the
// driver.
#pragma once

#include <cstdint>

#include "duduzez/stream/stream.h"

struct qevfs_block_device;
struct data_io_disk;

inline constexpr uint32_t FILE_STREAM_RESERVED = 4096;
inline constexpr uint32_t FILE_STREAM_ITEM_SIZE = 8;

extern const stream_ops g_local_stream;

// Opens an existing stream on [offset, offset + length) of the device.
int stream_init_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                          const char *name, uint64_t offset, uint64_t length);
// Formats a stream on the region: new header, new ring with every chunk free.
int stream_create_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                            const char *name, uint64_t offset, uint64_t length);
// Formats on [0, length) and stores the 64-byte encryption descriptor in the
// disk header (flags bit 0).
int stream_create_encrypted_qevfs_block_device_region(stream **out, qevfs_block_device *device,
                                                      const char *name, const uint8_t *descriptor,
                                                      uint64_t length);
// Whole-device forms: the region [0, block size x block count).
int stream_init_qevfs_block_device(stream **out, qevfs_block_device *device, const char *name);
int stream_create_qevfs_block_device(stream **out, qevfs_block_device *device, const char *name);
int stream_create_encrypted_qevfs_block_device(stream **out, qevfs_block_device *device,
                                               const char *name, const uint8_t *descriptor);
// Frees the ring, closes the disk (which unbinds it), frees disk and stream.
// NULL ignored.
void stream_fini_qevfs_block_device(stream *s);

// Ring-area size and chunk count for a logical area of `logical_size` bytes.
// N is 0 when the area is too small for one chunk behind the ring.
void file_stream_layout(uint64_t logical_size, uint64_t *chunk_offset, uint32_t *chunk_count);

// A file stream on a disk of the "sched" driver found by name alone, with no
// region bound: open and load it, format it (reserved size 0) when loading
// fails, load its ring. Nothing in the service calls these: they need a
// driver that finds disks by name, and "sched" reaches a disk only through a
// bound region, so here they fail with the driver's -ENODEV and leave nothing
// behind. EINVAL for NULL out or name.
int file_stream_init(data_io_disk **out, const char *name);
int stream_init_file_stream(stream **out, const char *name);

// Ring set-up in open mode on a loaded disk (no caller in the service).
int init_dring(data_io_disk *disk);

// The implementation's slots, reachable through g_local_stream.
int file_stream_write(stream *s, const void *buffer, uint64_t *position, uint32_t length);
int file_stream_read(stream *s, void *buffer, uint64_t position, uint32_t length);
int file_stream_alloc_chunk(stream *s, uint32_t *chunk);
// Chunks 1 up to the count the statistics give; the in-memory ring, which a
// step updates before its write-back.
int file_stream_chunk_used(stream *s, uint32_t chunk, int *used);
// Chunk 0 is never freed: it and numbers outside the ring give EINVAL and leave
// the ring unchanged (only damaged data above can ask for them).
int file_stream_free_chunk(stream *s, uint32_t chunk);
// Chunk transfers: -1 for a chunk outside the ring or a range past the chunk's
// end; EIO for a range past the logical area; the driver's result otherwise.
int file_stream_write_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                            const void *buffer, uint32_t hint);
int file_stream_read_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                           void *buffer, uint32_t hint);
// total = chunks the stream can hand out, free = those free, used = the rest.
int file_stream_get_stats(stream *s, uint64_t *total, uint64_t *used, uint64_t *free);
int file_stream_is_ready(stream *s);
int file_stream_get_epoch(stream *s);
// Size of the logical area.
uint64_t file_stream_capacity(stream *s);
