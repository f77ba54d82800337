// A repository's medium as a store of numbered 1 MiB chunks.
//
// Everything above the stream (dynamic objects, engine files, file-system
// cluster pages) lives in chunks that can be allocated, freed, and read or
// written at any offset inside a chunk. The slot order of `stream_ops` is part
// of the interface and never changes.
//
// Results are errno values, 0 for success. A stream passes on the negative
// values of the data-io driver below it (for example -EXDEV from a foreign
// mount loop, -1 for a range outside the logical area) and returns positive
// values from its own checks; callers compare with 0.
//
// A stream belongs to one volume and is used only from coroutines of that
// volume's mount loop; it takes no locks.
#pragma once

#include <cstdint>

inline constexpr uint32_t STREAM_CHUNK_SIZE = 1048576;
inline constexpr uint32_t STREAM_CHUNK_SHIFT = 20;
// Position of `stream_write` that asks for an append.
inline constexpr uint64_t STREAM_APPEND = ~uint64_t{0};

struct stream;

struct stream_ops {
    // Slot 0. *position == STREAM_APPEND appends (the position chosen is stored
    // back on success); any other value writes there, relative to chunk 0.
    int (*write)(stream *s, const void *buffer, uint64_t *position, uint32_t length);
    // Slot 1. Reads at `position` relative to chunk 0.
    int (*read)(stream *s, void *buffer, uint64_t position, uint32_t length);
    // Slot 2. Takes the next free chunk; -ENOSPC when none is free.
    int (*alloc_chunk)(stream *s, uint32_t *chunk);
    // Slot 3. Returns a chunk taken earlier.
    int (*free_chunk)(stream *s, uint32_t chunk);
    // Slots 4 and 5. Callers keep offset + length inside the chunk. The hint
    // tells what the data are (1 object data, 0 file data); implementations may
    // ignore it.
    int (*write_chunk)(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                       const void *buffer, uint32_t hint);
    int (*read_chunk)(stream *s, uint32_t chunk, uint64_t offset, uint32_t length, void *buffer,
                      uint32_t hint);
    // Slot 6. Chunk counts; any out pointer may be NULL.
    int (*get_stats)(stream *s, uint64_t *total, uint64_t *used, uint64_t *free);
    // Slot 7. 1 when I/O may start.
    int (*is_ready)(stream *s);
    // Slot 8. Changes when the medium below was replaced.
    int (*get_epoch)(stream *s);
    // Slot 9. *used = 1 while chunk is taken (handed out, not given back), 0
    // while free; EINVAL for chunk 0 or a number the stream does not hand out.
    // May be NULL: the stream cannot tell.
    int (*chunk_used)(stream *s, uint32_t chunk, int *used);
};

struct stream {
    void *priv;  // the implementation's state (the file stream: its data_io_disk)
    const stream_ops *ops;
};

// Allocates a stream around any implementation. 0; EINVAL for a NULL out or
// ops; ENOMEM.
int stream_init(stream **out, const stream_ops *ops, void *priv);
// Frees a stream made by stream_init; its private state stays with its owner.
void stream_free(stream *s);

// Dispatchers: each calls the stream's slot with the same arguments. A NULL
// stream gives EINVAL (is_ready and get_epoch: 0).
int stream_write(stream *s, const void *buffer, uint64_t *position, uint32_t length);
int stream_read(stream *s, void *buffer, uint64_t position, uint32_t length);
int stream_alloc_chunk(stream *s, uint32_t *chunk);
int stream_free_chunk(stream *s, uint32_t chunk);
int stream_write_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length,
                       const void *buffer, uint32_t hint);
int stream_read_chunk(stream *s, uint32_t chunk, uint64_t offset, uint32_t length, void *buffer,
                      uint32_t hint);
int stream_get_stats(stream *s, uint64_t *total, uint64_t *used, uint64_t *free);
int stream_is_ready(stream *s);
int stream_get_epoch(stream *s);
// EOPNOTSUPP when the stream has no slot 9.
int stream_chunk_used(stream *s, uint32_t chunk, int *used);
