// The "dobj" engine-file driver: every engine file is a dynamic object of the
// volume's stream, identified by its base chunk.
#include <cerrno>
#include <cstdint>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/lib/dynamic_obj.h"
#include "lib/qevfs_assert.h"

namespace {

// Every stream-level call goes to the stream passed to dbio_probe as its context; the assertion
// catches a record probed without one.
stream *stream_of(dbio *file) {
    QEVFS_ASSERT(file->back_stream != nullptr);
    return static_cast<stream *>(file->back_stream);
}

// Object calls need an open file, whose handle is set by create or open.
dynamic_obj *object_of(dbio *file) {
    QEVFS_ASSERT(file->handle != nullptr);
    return static_cast<dynamic_obj *>(file->handle);
}

// File ids of this driver are chunk numbers.
bool chunk_id(uint64_t id, uint32_t *chunk) {
    // Ids wider than 32 bits name no chunk and are refused rather than truncated.
    if (id > UINT32_MAX) {
        return false;
    }
    *chunk = static_cast<uint32_t>(id);
    return true;
}

// New ids come from the stream's dynamic-object allocator and are the base chunks later passed to
// create and open.
int dobj_newid(dbio *file, uint32_t *id) {
    return dynamic_obj_new(stream_of(file), id);
}

int dobj_freeid(dbio *file, uint32_t id) {
    return dynamic_obj_free(stream_of(file), id);
}

int dobj_create(dbio *file, const char *name, uint64_t id, uint32_t tag) {
    uint32_t chunk = 0;
    if (!chunk_id(id, &chunk)) {
        return EINVAL;
    }
    dynamic_obj *obj = nullptr;
    const int ret = dynamic_obj_create(&obj, stream_of(file), chunk, tag, name);
    if (ret == 0) {
        // The handle is set only on success, so an earlier value is kept otherwise.
        file->handle = obj;
    }
    return ret;
}

int dobj_delete(dbio *file) {
    return dynamic_obj_delete(object_of(file));
}

int dobj_remove(dbio *file, const char *name, uint64_t id) {
    uint32_t chunk = 0;
    if (!chunk_id(id, &chunk)) {
        return EINVAL;
    }
    return dynamic_obj_remove(stream_of(file), chunk, name);
}

int dobj_open(dbio *file, const char *name, uint64_t id, uint32_t) {
    uint32_t chunk = 0;
    if (!chunk_id(id, &chunk)) {
        // No chunk has that number: the file does not exist.
        return -ENOENT;
    }
    dynamic_obj *obj = nullptr;
    const int ret = dynamic_obj_open(&obj, stream_of(file), chunk, name);
    if (ret == 0) {
        file->handle = obj;
    }
    return ret;
}

int dobj_close(dbio *file) {
    // The handle is cleared only when the object closes, so a failed close leaves it in place.
    const int ret = dynamic_obj_close(static_cast<dynamic_obj *>(file->handle));
    if (ret == 0) {
        file->handle = nullptr;
    }
    return ret;
}

int dobj_expand(dbio *file, uint64_t size) {
    return dynamic_obj_expand(object_of(file), size);
}

int dobj_set_data_size(dbio *file, uint64_t size) {
    return dynamic_obj_set_data_size(object_of(file), size);
}

uint64_t dobj_get_data_size(dbio *file) {
    return dynamic_obj_get_data_size(object_of(file));
}

uint64_t dobj_get_stored_size(dbio *file) {
    return dynamic_obj_get_stored_data_size(object_of(file));
}

uint64_t dobj_get_allocated_size(dbio *file) {
    return dynamic_obj_get_allocated_size(object_of(file));
}

int dobj_write(dbio *file, const void *buffer, uint64_t offset, uint32_t length) {
    // Same arguments as the table slot, reordered to offset, length, buffer.
    return dynamic_obj_write(object_of(file), offset, length, buffer);
}

int dobj_read(dbio *file, void *buffer, uint64_t offset, uint32_t length) {
    return dynamic_obj_read(object_of(file), offset, length, buffer);
}

int dobj_rename(dbio *file, const char *old_name, const char *new_name, uint64_t id) {
    uint32_t chunk = 0;
    if (!chunk_id(id, &chunk)) {
        return EINVAL;
    }
    return dynamic_obj_rename(stream_of(file), chunk, old_name, new_name);
}

int dobj_mkdirp(const char *path) {
    // Objects live in the stream rather than in directories, so this only logs and returns
    // success.
    DBG_LOG(DBG_LOG_DEBUG, "mkdir: %s\n", path);
    return 0;
}

}  // namespace

// With an alignment of 4096, dbio_write and dbio_read bounce or copy any request whose offset,
// length or buffer is not a multiple of 4096.
const dbio_driver g_dobj_drv = {
    "dobj",
    4096,
    dobj_newid,
    dobj_freeid,
    dobj_create,
    dobj_delete,
    dobj_remove,
    dobj_open,
    dobj_close,
    dobj_expand,
    dobj_set_data_size,
    dobj_get_data_size,
    dobj_get_stored_size,
    dobj_get_allocated_size,
    dobj_write,
    dobj_read,
    dobj_rename,
    dobj_mkdirp,
};
