// Dynamic objects: named, growable byte arrays made of 1 MiB chunks of a
// stream. An object is identified by its base chunk, whose first bytes hold
// its head (dynamic_obj_format.h); the data live in the listed chunks.
//
// Results are errno values: positive from this layer's own checks (EINVAL,
// EOVERFLOW, ENOMEM, EFBIG, EBADMSG, EIO), the stream's unchanged (negative
// from the driver, -ENOSPC when the stream is full), and -ENOENT (-2) when
// the chunk does not hold the named object.
//
// Stored heads are outside input: a head whose count, data size or name is
// impossible fails to open with EBADMSG; a list entry of 0 (never an object
// chunk) makes the I/O that reaches it fail with EIO and is skipped on delete.
//
// No locks: objects are used only from coroutines of the volume's mount loop;
// the engine file layer takes its per-file lock around reads and writes.
#pragma once

#include <cstdint>

#include "duduzez/lib/dynamic_obj_format.h"

struct stream;

struct dynamic_obj {
    char name[DOBJ_NAME_SIZE];
    uint32_t id;
    uint32_t tag;
    uint32_t base_chunk;
    uint32_t flags;
    uint64_t data_size;
    uint32_t count;
    uint32_t capacity;  // entries of `list`
    uint32_t *list;     // owned
    stream *back;       // the stream the object lives in
    uint64_t poller;    // owning core; always 0
};

// Takes a chunk from the stream as the base chunk of a future object.
int dynamic_obj_new(stream *s, uint32_t *id);
// Gives a base chunk back.
int dynamic_obj_free(stream *s, uint32_t id);
// Makes an empty object in base chunk id and writes its head. ENAMETOOLONG for
// a name over 63 characters.
int dynamic_obj_create(dynamic_obj **out, stream *s, uint32_t id, uint32_t tag, const char *name);
// Reads and checks the head in chunk id: -ENOENT when the stream has no such
// chunk, or the head names another chunk or another name, or is flagged
// deleted; EBADMSG when it is damaged.
int dynamic_obj_open(dynamic_obj **out, stream *s, uint32_t id, const char *name);
// As open, for whatever object has its head in chunk id, under any name: for
// callers that know an object by its chunk only and want to see which chunks
// it holds.
int dynamic_obj_peek(dynamic_obj **out, stream *s, uint32_t id);
// Frees the list and the object; 0. NULL ignored.
int dynamic_obj_close(dynamic_obj *obj);
// Writes data, growing the object as needed (EFBIG past 4095 chunks). A failed
// growth gives back every chunk this call took; the data size is not changed.
int dynamic_obj_write(dynamic_obj *obj, uint64_t offset, uint32_t length, const void *buffer);
// Reads data: EINVAL for an offset at or past the allocated size; bytes past
// the allocated size read as zeros.
int dynamic_obj_read(dynamic_obj *obj, uint64_t offset, uint32_t length, void *buffer);
// Grows the object to at least size bytes, saving the head every 100 chunks.
int dynamic_obj_expand(dynamic_obj *obj, uint64_t size);
// Records the valid data size (EINVAL past the allocated size) and saves.
int dynamic_obj_set_data_size(dynamic_obj *obj, uint64_t size);
// The data size, or the allocated size when it is unset.
uint64_t dynamic_obj_get_data_size(const dynamic_obj *obj);
uint64_t dynamic_obj_get_allocated_size(const dynamic_obj *obj);
uint64_t dynamic_obj_get_stored_data_size(const dynamic_obj *obj);
// Marks the object deleted (saved), then frees its data chunks and its base
// chunk. 1 when it was already deleted. The caller still closes it.
int dynamic_obj_delete(dynamic_obj *obj);
// Open, delete and close in one call.
int dynamic_obj_remove(stream *s, uint32_t id, const char *name);
// Rewrites the name in the head.
int dynamic_obj_rename(stream *s, uint32_t id, const char *old_name, const char *new_name);
// Writes the head: the part past the first page first, then the first page,
// which carries count and data size, so a longer list is visible only once
// its tail is stored.
int dynamic_obj_save(dynamic_obj *obj);
