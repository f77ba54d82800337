// dbio: the key-value engine's file layer. A file is named and numbered: the
// engine asks for a new id, creates or opens the file under a name and that
// id, reads and writes at byte offsets with any alignment, appends, maps whole
// files into memory and sets the valid data size.
//
// Files are reached through a driver table. A stream environment (kind 0)
// selects the "dobj" driver: every engine file is a dynamic object whose id is
// its base chunk. A host-path environment (kind 1) selects the default driver,
// which keeps each file as a data-io disk on the "sched" driver; no region is
// ever bound for such disks, so its create and open fail with the binding
// error.
//
// Results: the drivers' results unchanged (dynamic-object and stream errors,
// -ENOENT when the chunk holds no such object); ENOMEM when a buffer cannot be
// had; EINVAL for arguments this layer refuses.
//
// Concurrency: files are used from coroutines of the volume's mount loop. The
// per-file task lock "dbio" serialises I/O: direct reads and writes take it for
// reading, bounced ones for writing, appends hold it for writing around their
// write. A call made by the task that already holds it for writing does not
// take it again. The lock stays held while a driver call parks the coroutine.
#pragma once

#include <cstdint>

#include "lib/sched_lock.h"

struct dbio;
struct stream;

inline constexpr uint32_t DBIO_ENV_STREAM = 0;
inline constexpr uint32_t DBIO_ENV_PATH = 1;

// Tags the engine gives its files.
inline constexpr uint32_t DBIO_TAG_MANIFEST = 0;
inline constexpr uint32_t DBIO_TAG_TABLE = 1;
inline constexpr uint32_t DBIO_TAG_LOG = 2;

// Driver slots, in this fixed order.
struct dbio_driver {
    const char *name;    // slot 0
    uint32_t alignment;  // slot 1: bytes
    int (*newid)(dbio *file, uint32_t *id);
    int (*freeid)(dbio *file, uint32_t id);  // may be NULL
    int (*create)(dbio *file, const char *name, uint64_t id, uint32_t tag);
    int (*del)(dbio *file);
    int (*remove)(dbio *file, const char *name, uint64_t id);
    int (*open)(dbio *file, const char *name, uint64_t id, uint32_t tag);
    int (*close)(dbio *file);
    int (*expand)(dbio *file, uint64_t size);
    int (*set_data_size)(dbio *file, uint64_t size);
    uint64_t (*get_data_size)(dbio *file);
    uint64_t (*get_stored_size)(dbio *file);
    uint64_t (*get_allocated_size)(dbio *file);
    int (*write)(dbio *file, const void *buffer, uint64_t offset, uint32_t length);
    int (*read)(dbio *file, void *buffer, uint64_t offset, uint32_t length);
    int (*rename)(dbio *file, const char *old_name, const char *new_name, uint64_t id);
    int (*mkdirp)(const char *path);
};

extern const dbio_driver g_dobj_drv;
extern const dbio_driver g_default_drv;

struct dbio_env {
    uint32_t kind;   // DBIO_ENV_STREAM or DBIO_ENV_PATH
    void *argument;  // the stream, or the environment's own copy of the path
    const dbio_driver *driver;
};

struct dbio {
    const dbio_driver *driver;
    void *back_stream;  // the driver's context: the stream for "dobj"
    sched_lock file_lock;
    void *handle;  // the driver's open object
    uint64_t id;
    uint64_t append_position;
    char *name;  // own copy while open
    char *map_buffer;
    char *map_end;
};

struct dbio_piece {
    const void *data;
    uint64_t length;
};

// kind 0 keeps the stream; kind 1 copies the path. EINVAL for another kind or
// a NULL argument; ENOMEM.
int dbio_init(dbio_env **out, uint32_t kind, void *argument);
void dbio_fini(dbio_env *env);
const dbio_driver *dbio_get_driver();
const dbio_driver *dbio_get_dobj_driver();

// A file record on the driver (the default driver when NULL) and its context,
// with its file lock "dbio". ENOMEM.
int dbio_probe(dbio **out, const dbio_driver *driver, void *context);
// Frees the record (and a name or map left by a failed close).
void dbio_free(dbio *file);
int dbio_newid(dbio *file, uint32_t *id);
int dbio_freeid(dbio *file, uint32_t id);
// On success: id stored, append position 0, no map, own copy of the name.
int dbio_create(dbio *file, const char *name, uint64_t id, uint32_t tag);
// -ENOENT (-2) is the one "no such file" result: on "dobj" for an id beyond
// the stream, a chunk holding another object, or an object flagged deleted.
int dbio_open(dbio *file, const char *name, uint64_t id, uint32_t tag);
// On success clears the handle and frees the name copy and the map; a failed
// close keeps them.
int dbio_close(dbio *file);
int dbio_delete(dbio *file);
int dbio_remove(dbio *file, const char *name, uint64_t id);
// On success the name copy becomes new_name.
int dbio_rename(dbio *file, const char *old_name, const char *new_name, uint64_t id);
int dbio_mkdirp(const dbio_driver *driver, const char *path);
// REQUIRES: size > 0.
int dbio_expand(dbio *file, uint64_t size);
int dbio_set_data_size(dbio *file, uint64_t size);
uint64_t dbio_get_data_size(dbio *file);
uint64_t dbio_get_stored_data_size(dbio *file);
uint64_t dbio_get_allocated_size(dbio *file);
// Any offset, length and buffer alignment. An unaligned write reads back the
// blocks it only partly covers (the whole span when it is at most 16384
// bytes); blocks past the end of the file read as zeros.
int dbio_write(dbio *file, const void *buffer, uint64_t offset, uint32_t length);
int dbio_read(dbio *file, void *buffer, uint64_t offset, uint32_t length);
// Writes at the append position and advances it; appends of one file land one
// after the other. EINVAL for a piece of 4 GiB or more.
int dbio_append(dbio *file, dbio_piece piece);
// Reads the whole file (its data size) into a new buffer, map_buffer to
// map_end. ENOMEM when it cannot be had, including for size 0.
int dbio_map(dbio *file);
// Reads the first size bytes into buffer; EINVAL past the allocated size.
int dbio_load_to_mem(dbio *file, void *buffer, uint64_t size);
