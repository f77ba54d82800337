/*
 * Stores variable-size objects on a stream as a head in one chunk plus a list of data chunks.
 * dynamic_obj_new takes the head chunk, dynamic_obj_create writes an empty head there, and
 * dynamic_obj_open or dynamic_obj_peek rebuild the in-memory object from a head. Write and expand
 * grow the list with zero-filled chunks, save the head only when the count changed, and give back
 * the chunks added when a step fails. Reads and writes split byte ranges at chunk bounds and map
 * each piece through the list. Delete marks the head first, then returns the data chunks and the
 * head chunk to the stream.
 */
#include "duduzez/lib/dynamic_obj.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/lib/zero_chunk.h"
#include "duduzez/stream/stream.h"
#include "lib/byte_order.h"

namespace {

// Passed as the hint on every chunk transfer made here.
constexpr uint32_t kHint = 1;  // object data
// During a long expand the head is saved after every 100 added chunks, which bounds how many
// chunks a failure must give back.
constexpr uint32_t kSaveEvery = 100;
// The largest object in bytes, the chunk limit times the chunk size; write and expand both refuse
// to grow past it with EFBIG.
constexpr uint64_t kMaxBytes = static_cast<uint64_t>(DOBJ_MAX_CHUNKS) << DOBJ_CHUNK_SHIFT;

// Owns one xmalloc block for the length of a scope and releases it with xfree; copying is disabled
// so the block is released exactly once.
struct aligned_block {
    void *p;
    explicit aligned_block(size_t size) : p(xmalloc(size)) {}
    ~aligned_block() { xfree(p); }
    aligned_block(const aligned_block &) = delete;
    aligned_block &operator=(const aligned_block &) = delete;
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
};

// The bytes the list covers, count chunks of 1 << DOBJ_CHUNK_SHIFT bytes each, whatever data_size
// says.
uint64_t allocated(const dynamic_obj *obj) {
    return static_cast<uint64_t>(obj->count) << DOBJ_CHUNK_SHIFT;
}

// The name and its terminator must both fit the fixed name field.
bool name_fits(const char *name) {
    return std::strlen(name) < DOBJ_NAME_SIZE;
}

void set_name(dynamic_obj *obj, const char *name) {
    // Clears the field first, so the bytes after a shorter new name are zero when the head is
    // saved.
    std::memset(obj->name, 0, sizeof obj->name);
    std::memcpy(obj->name, name, std::strlen(name));
}

// Makes room for one more list entry.
int __ensure_capacity(dynamic_obj *obj) {
    if (obj->capacity >= obj->count + 1) {
        return 0;
    }
    // Rounds the list size up to whole DOBJ_PAGE units: from count 0 it asks for 4 bytes and gets
    // one page, room for DOBJ_PAGE / 4 entries before the next growth.
    const uint32_t bytes = (4 * (obj->count + 1) + DOBJ_PAGE - 1) / DOBJ_PAGE * DOBJ_PAGE;
    auto *list = static_cast<uint32_t *>(std::malloc(bytes));
    if (list == nullptr) {
        return ENOMEM;
    }
    if (obj->count > 0) {
        // Only the live entries are copied, and the old list is kept until the new one exists, so
        // an allocation failure leaves the object unchanged.
        std::memcpy(list, obj->list, 4 * static_cast<size_t>(obj->count));
    }
    std::free(obj->list);
    obj->list = list;
    obj->capacity = bytes / 4;
    return 0;
}

// Gives back the chunks at list[from, count) and shortens the list to from.
void release_tail(dynamic_obj *obj, uint32_t from) {
    // Returns list[from, count) to the stream in list order; used to undo growth made by the
    // current call.
    for (uint32_t i = from; i < obj->count; ++i) {
        stream_free_chunk(obj->back, obj->list[i]);
    }
    obj->count = from;
}

// Takes one chunk, zero-fills it and appends it to the list. On failure the
// chunk in hand is given back and the list is unchanged.
int add_chunk(dynamic_obj *obj, uint32_t *chunk_out) {
    // The limit is checked first, so no chunk is taken when the list is already full.
    if (obj->count >= DOBJ_MAX_CHUNKS) {
        return EFBIG;
    }
    uint32_t chunk = 0;
    int ret = stream_alloc_chunk(obj->back, &chunk);
    if (ret != 0) {
        return ret;
    }
    if (chunk == 0) {
        // Chunk 0 belongs to the file system for good; a ring that hands it out
        // is damaged. Keep it out of every object.
        DBG_LOG(DBG_LOG_ERROR, "stream handed out chunk 0 for object %s\n", obj->name);
        return EIO;
    }
    // Zero-filling before the chunk is listed means any range of the object never written reads
    // back as zeros.
    ret = stream_write_chunk(obj->back, chunk, 0, DOBJ_CHUNK_SIZE, get_zero_chunk_data(), kHint);
    if (ret == 0) {
        ret = __ensure_capacity(obj);
    }
    // Either failure frees the chunk in hand, so a failed add neither leaks a chunk nor leaves it
    // in the list.
    if (ret != 0) {
        stream_free_chunk(obj->back, chunk);
        return ret;
    }
    obj->list[obj->count++] = chunk;
    *chunk_out = chunk;
    return 0;
}

// Calls fn for each piece of [offset, offset + length) split at chunk bounds.
template <typename Fn>
int for_each_piece(uint64_t offset, uint32_t length, Fn fn) {
    // Example: offset CHUNK_SIZE - 10 and length 30 give two calls. The first is index 0, in-chunk
    // offset CHUNK_SIZE - 10, 10 bytes from buffer byte 0; the second is index 1, offset 0, 20
    // bytes from buffer byte 10.
    uint64_t p = offset;
    const uint64_t end = offset + length;
    while (p < end) {
        const uint64_t index = p >> DOBJ_CHUNK_SHIFT;
        const uint32_t in_chunk = static_cast<uint32_t>(p & (DOBJ_CHUNK_SIZE - 1));
        const uint32_t size =
            static_cast<uint32_t>(std::min<uint64_t>(end - p, DOBJ_CHUNK_SIZE - in_chunk));
        const int ret = fn(index, in_chunk, size, p - offset);
        if (ret != 0) {
            return ret;
        }
        p += size;
    }
    return 0;
}

int check_io_args(const dynamic_obj *obj, uint64_t offset, uint32_t length, const void *buffer) {
    if (obj == nullptr || obj->back == nullptr || (length > 0 && buffer == nullptr)) {
        return EINVAL;
    }
    // An offset + length that would wrap past 2^64 is refused before any end is computed from it.
    if (offset + length < offset) {
        return EOVERFLOW;
    }
    return 0;
}

}  // namespace

int dynamic_obj_new(stream *s, uint32_t *id) {
    // The chunk the stream hands out becomes the object's id, and dynamic_obj_create also makes it
    // the base chunk holding the head.
    const int ret = stream_alloc_chunk(s, id);
    if (ret == 0) {
        DBG_LOG(DBG_LOG_DEBUG, "new lsn: %d\n", static_cast<int>(*id));
    }
    return ret;
}

int dynamic_obj_free(stream *s, uint32_t id) {
    DBG_LOG(DBG_LOG_DEBUG, "free chunk: %lu\n", static_cast<unsigned long>(id));
    const int ret = stream_free_chunk(s, id);
    if (ret == 0) {
        DBG_LOG(DBG_LOG_DEBUG, "free lsn: %d\n", static_cast<int>(id));
    }
    return ret;
}

int dynamic_obj_create(dynamic_obj **out, stream *s, uint32_t id, uint32_t tag, const char *name) {
    if (out == nullptr || s == nullptr || name == nullptr) {
        return EINVAL;
    }
    if (!name_fits(name)) {
        return ENAMETOOLONG;
    }
    auto *obj = static_cast<dynamic_obj *>(std::calloc(1, sizeof(dynamic_obj)));
    if (obj == nullptr) {
        return ENOMEM;
    }
    set_name(obj, name);
    obj->id = id;
    obj->tag = tag;
    // The head always lives in the chunk numbered id, and open_head checks this on every open.
    obj->base_chunk = id;
    obj->back = s;
    DBG_LOG(DBG_LOG_DEBUG, "create lsn: %d, name: %s\n", static_cast<int>(id), obj->name);
    // Saves a head with no chunks so the object can be opened at once; on failure the in-memory
    // object is freed and out is left untouched.
    const int ret = dynamic_obj_save(obj);
    if (ret != 0) {
        dynamic_obj_close(obj);
        return ret;
    }
    *out = obj;
    return 0;
}

namespace {

// Reads and checks the head in chunk id; name NULL takes whatever object has
// its head there.
int open_head(dynamic_obj **out, stream *s, uint32_t id, const char *name) {
    // The first page holds every field and the start of the list; the rest of
    // the list is read only when the (checked) count needs it.
    aligned_block page(DOBJ_PAGE);
    if (page.p == nullptr) {
        return ENOMEM;
    }
    // Reads only the first page; its fields are checked before anything sized by them is allocated
    // or read.
    int ret = stream_read_chunk(s, id, 0, DOBJ_PAGE, page.p, kHint);
    if (ret == -1) {
        // The stream has no such chunk (its range refusal): no object there.
        return -ENOENT;
    }
    if (ret != 0) {
        return ret;
    }
    const uint8_t *h = page.bytes();
    const uint32_t base = get_le32(h + DOBJ_OFF_BASE_CHUNK);
    const uint32_t count = get_le32(h + DOBJ_OFF_COUNT);
    const uint64_t data_size = get_le64(h + DOBJ_OFF_DATA_SIZE);
    DBG_LOG(DBG_LOG_DEBUG,
            "open lsn: %d, base_chunk: %d, chunk count: %d, data size: %lu, name: %.63s\n",
            static_cast<int>(id), static_cast<int>(base), static_cast<int>(count),
            static_cast<unsigned long>(data_size), reinterpret_cast<const char *>(h));
    // A head whose base field names another chunk is not an object head here, for example a data
    // chunk of some other object.
    if (base != id) {
        return -ENOENT;
    }
    if (name != nullptr) {
        const size_t name_length = std::strlen(name);
        // The terminator is compared too, so "ab" does not match a head named "abc".
        if (name_length >= DOBJ_NAME_SIZE || std::memcmp(h, name, name_length + 1) != 0) {
            return -ENOENT;
        }
    }
    // A deleted object's chunks are back in the stream: it no longer exists,
    // and writing through its head would land in chunks handed out again.
    if ((get_le32(h + DOBJ_OFF_FLAGS) & DOBJ_FLAG_DELETED) != 0) {
        return -ENOENT;
    }
    // count caps the list, and data_size must lie within the allocated bytes. Both come from the
    // device, so a head that breaks either is refused before any allocation.
    if (count > DOBJ_MAX_CHUNKS || data_size > (static_cast<uint64_t>(count) << DOBJ_CHUNK_SHIFT)) {
        DBG_LOG(DBG_LOG_ERROR, "damaged object head %u: count %u, data size %lu\n", id, count,
                static_cast<unsigned long>(data_size));
        return EBADMSG;
    }
    auto *obj = static_cast<dynamic_obj *>(std::calloc(1, sizeof(dynamic_obj)));
    if (obj == nullptr) {
        return ENOMEM;
    }
    std::memcpy(obj->name, h, DOBJ_NAME_SIZE);
    obj->id = get_le32(h + DOBJ_OFF_ID);
    obj->tag = get_le32(h + DOBJ_OFF_TAG);
    obj->base_chunk = base;
    obj->flags = get_le32(h + DOBJ_OFF_FLAGS);
    obj->data_size = data_size;
    obj->count = count;
    obj->back = s;
    if (count > 0) {
        // List memory is rounded to DOBJ_PAGE as in __ensure_capacity, and capacity records the
        // rounded size.
        const uint32_t list_bytes = (4 * count + DOBJ_PAGE - 1) / DOBJ_PAGE * DOBJ_PAGE;
        obj->list = static_cast<uint32_t *>(std::malloc(list_bytes));
        if (obj->list == nullptr) {
            dynamic_obj_close(obj);
            return ENOMEM;
        }
        obj->capacity = list_bytes / 4;
        // List entries beyond the first page come from the rest of the head, read in one transfer
        // from chunk offset DOBJ_PAGE.
        const uint32_t head_size = dynamic_obj_head_size(count);
        aligned_block rest(head_size > DOBJ_PAGE ? head_size - DOBJ_PAGE : 0);
        if (head_size > DOBJ_PAGE) {
            if (rest.p == nullptr) {
                dynamic_obj_close(obj);
                return ENOMEM;
            }
            ret = stream_read_chunk(s, id, DOBJ_PAGE, head_size - DOBJ_PAGE, rest.p, kHint);
            if (ret != 0) {
                dynamic_obj_close(obj);
                return ret;
            }
        }
        // Each entry is taken from the first page or from the rest, depending on its byte offset
        // in the head.
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = DOBJ_OFF_LIST + 4 * static_cast<uint64_t>(i);
            obj->list[i] =
                at < DOBJ_PAGE ? get_le32(h + at) : get_le32(rest.bytes() + at - DOBJ_PAGE);
            DBG_LOG(DBG_LOG_DEBUG, "chunk_id: %u\n", obj->list[i]);
        }
    }
    *out = obj;
    return 0;
}

}  // namespace

int dynamic_obj_open(dynamic_obj **out, stream *s, uint32_t id, const char *name) {
    if (out == nullptr || s == nullptr || name == nullptr) {
        return EINVAL;
    }
    return open_head(out, s, id, name);
}

int dynamic_obj_peek(dynamic_obj **out, stream *s, uint32_t id) {
    if (out == nullptr || s == nullptr) {
        return EINVAL;
    }
    return open_head(out, s, id, nullptr);
}

int dynamic_obj_close(dynamic_obj *obj) {
    if (obj == nullptr) {
        return 0;
    }
    std::free(obj->list);
    std::free(obj);
    return 0;
}

int dynamic_obj_save(dynamic_obj *obj) {
    const uint32_t head_size = dynamic_obj_head_size(obj->count);
    aligned_block head(head_size);
    if (head.p == nullptr) {
        return ENOMEM;
    }
    DBG_LOG(DBG_LOG_DEBUG, "obj save: id %d, chunks: %d (%d), data size: %lu\n",
            static_cast<int>(obj->id), static_cast<int>(obj->count),
            static_cast<int>(obj->count > 0 ? obj->list[0] : 0),
            static_cast<unsigned long>(obj->data_size));
    uint8_t *h = head.bytes();
    // Zeroes the whole buffer first, so padding and unused list space are stored as zeros.
    std::memset(h, 0, head_size);
    std::memcpy(h, obj->name, DOBJ_NAME_SIZE);
    put_le32(h + DOBJ_OFF_ID, obj->id);
    put_le32(h + DOBJ_OFF_TAG, obj->tag);
    put_le32(h + DOBJ_OFF_BASE_CHUNK, obj->base_chunk);
    put_le32(h + DOBJ_OFF_FLAGS, obj->flags);
    put_le64(h + DOBJ_OFF_DATA_SIZE, obj->data_size);
    put_le32(h + DOBJ_OFF_COUNT, obj->count);
    put_le32(h + DOBJ_OFF_CAPACITY, obj->capacity);
    for (uint32_t i = 0; i < obj->count; ++i) {
        put_le32(h + DOBJ_OFF_LIST + 4 * i, obj->list[i]);
    }
    // The pages after the first go out before the first page, which holds count, so a grown list
    // becomes visible only once its entries past the first page are stored.
    if (head_size > DOBJ_PAGE) {
        const int ret = stream_write_chunk(obj->back, obj->base_chunk, DOBJ_PAGE,
                                           head_size - DOBJ_PAGE, h + DOBJ_PAGE, kHint);
        if (ret != 0) {
            return ret;
        }
    }
    return stream_write_chunk(obj->back, obj->base_chunk, 0, DOBJ_PAGE, h, kHint);
}

int dynamic_obj_write(dynamic_obj *obj, uint64_t offset, uint32_t length, const void *buffer) {
    int ret = check_io_args(obj, offset, length, buffer);
    if (ret != 0) {
        return ret;
    }
    DBG_LOG(DBG_LOG_DEBUG, "write %s, offset: %lu, size: %u\n", obj->name,
            static_cast<unsigned long>(offset), length);
    const uint32_t old_count = obj->count;
    const uint64_t end = offset + length;
    // Refused before any chunk is taken; end cannot wrap here because check_io_args already ruled
    // that out.
    if (end > kMaxBytes) {
        return EFBIG;
    }
    // Adds one zero-filled chunk at a time until the write's end is covered; a write inside the
    // allocated range adds none.
    while (end > allocated(obj)) {
        uint32_t chunk = 0;
        ret = add_chunk(obj, &chunk);
        if (ret != 0) {
            // Gives back every chunk added by this call, leaving the list as it was on entry; the
            // saved head still names only the old chunks.
            release_tail(obj, old_count);
            return ret;
        }
        DBG_LOG(DBG_LOG_DEBUG, "expend dynamic_obj %s %u at: %u\n", obj->name, chunk,
                obj->count - 1);
    }
    const auto *data = static_cast<const uint8_t *>(buffer);
    ret = for_each_piece(
        offset, length, [&](uint64_t index, uint32_t in_chunk, uint32_t size, uint64_t from) {
            const uint32_t chunk = obj->list[index];
            // Chunk 0 never belongs to an object, so a list entry of 0 means a damaged head and
            // the piece is refused.
            if (chunk == 0) {
                return EIO;
            }
            const int r = stream_write_chunk(obj->back, chunk, in_chunk, size, data + from, kHint);
            if (r == 0) {
                DBG_LOG(DBG_LOG_DEBUG, "write chunk, chunk_id: %u, chunk_off: %u, size: %u\n",
                        chunk, in_chunk, size);
            }
            return r;
        });
    if (ret != 0) {
        // A failed transfer also undoes the growth, but pieces already written to existing chunks
        // stay written.
        release_tail(obj, old_count);
        return ret;
    }
    // The head is saved only when the list grew, so writes inside the allocated range cost no head
    // write.
    return obj->count != old_count ? dynamic_obj_save(obj) : 0;
}

int dynamic_obj_read(dynamic_obj *obj, uint64_t offset, uint32_t length, void *buffer) {
    int ret = check_io_args(obj, offset, length, buffer);
    if (ret != 0) {
        return ret;
    }
    // Offsets past the allocated bytes are refused, but a read starting inside may run past the
    // end; those pieces come back as zeros.
    if (offset >= allocated(obj)) {
        return EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    auto *data = static_cast<uint8_t *>(buffer);
    return for_each_piece(
        offset, length, [&](uint64_t index, uint32_t in_chunk, uint32_t size, uint64_t from) {
            if (index >= obj->count) {
                std::memset(data + from, 0, size);
                return 0;
            }
            const uint32_t chunk = obj->list[index];
            if (chunk == 0) {
                return EIO;
            }
            const int r = stream_read_chunk(obj->back, chunk, in_chunk, size, data + from, kHint);
            if (r == 0) {
                DBG_LOG(DBG_LOG_DEBUG, "read chunk, chunk_id: %u, chunk_off: %u, size: %u\n", chunk,
                        in_chunk, size);
            }
            return r;
        });
}

int dynamic_obj_expand(dynamic_obj *obj, uint64_t size) {
    if (obj == nullptr || obj->back == nullptr) {
        return EINVAL;
    }
    if (size <= allocated(obj)) {
        return 0;
    }
    if (size > kMaxBytes) {
        return EFBIG;
    }
    // rollback is the count the stored head records, and a failure gives chunks back only down to
    // it.
    uint32_t rollback = obj->count;
    uint32_t added = 0;
    while (size > allocated(obj)) {
        uint32_t chunk = 0;
        const int ret = add_chunk(obj, &chunk);
        if (ret != 0) {
            release_tail(obj, rollback);
            return ret;
        }
        DBG_LOG(DBG_LOG_DEBUG, "expend sst %s %u at: %u-%u\n", obj->name, obj->id, chunk,
                obj->count - 1);
        // Every 100th chunk the head is saved and rollback advances, so chunks already recorded on
        // the device are kept if a later add fails.
        if (++added % kSaveEvery == 0) {
            const int saved = dynamic_obj_save(obj);
            if (saved != 0) {
                return saved;
            }
            rollback = obj->count;
        }
    }
    return dynamic_obj_save(obj);
}

int dynamic_obj_set_data_size(dynamic_obj *obj, uint64_t size) {
    // data_size may not exceed the allocated bytes, the same bound open_head enforces when it
    // reads the head back.
    if (size > allocated(obj)) {
        return EINVAL;
    }
    obj->data_size = size;
    DBG_LOG(DBG_LOG_DEBUG, "obj save: id %d data size: %lu\n", static_cast<int>(obj->id),
            static_cast<unsigned long>(size));
    return dynamic_obj_save(obj);
}

uint64_t dynamic_obj_get_data_size(const dynamic_obj *obj) {
    if (obj->data_size != 0) {
        return obj->data_size;
    }
    // A 32-bit product, as the engine's files have always reported it; the
    // chunk limit keeps it from wrapping.
    return static_cast<uint32_t>(obj->count * DOBJ_CHUNK_SIZE);
}

uint64_t dynamic_obj_get_allocated_size(const dynamic_obj *obj) {
    return allocated(obj);
}

uint64_t dynamic_obj_get_stored_data_size(const dynamic_obj *obj) {
    return obj->data_size;
}

int dynamic_obj_delete(dynamic_obj *obj) {
    // For an object already deleted it returns 1, not an errno, and changes nothing.
    if (obj->flags & DOBJ_FLAG_DELETED) {
        return 1;
    }
    DBG_LOG(DBG_LOG_DEBUG, "dobj remove name: %s, id: %u\n", obj->name, obj->id);
    // The deleted flag is stored before any chunk is freed, so by the time the chunks can be
    // handed out again the head already refuses to open.
    obj->flags |= DOBJ_FLAG_DELETED;
    int ret = dynamic_obj_save(obj);
    if (ret != 0) {
        return ret;
    }
    for (uint32_t i = 0; i < obj->count; ++i) {
        if (obj->list[i] == 0) {
            continue;  // damaged entry: chunk 0 is never an object's
        }
        DBG_LOG(DBG_LOG_DEBUG, "free chunk %u\n", obj->list[i]);
        // Stops at the first free that fails, leaving the later chunks and the head chunk
        // allocated.
        ret = stream_free_chunk(obj->back, obj->list[i]);
        if (ret != 0) {
            return ret;
        }
    }
    DBG_LOG(DBG_LOG_DEBUG, "free base chunk %u\n", obj->base_chunk);
    // The head chunk is freed last; its stored flag keeps marking it deleted until the chunk is
    // reused.
    return stream_free_chunk(obj->back, obj->base_chunk);
}

int dynamic_obj_remove(stream *s, uint32_t id, const char *name) {
    dynamic_obj *obj = nullptr;
    // Opens by name, so only an object whose head matches both id and name is deleted; the
    // in-memory copy is closed whatever delete returns.
    int ret = dynamic_obj_open(&obj, s, id, name);
    if (ret != 0) {
        return ret;
    }
    ret = dynamic_obj_delete(obj);
    dynamic_obj_close(obj);
    return ret;
}

int dynamic_obj_rename(stream *s, uint32_t id, const char *old_name, const char *new_name) {
    if (new_name == nullptr) {
        return EINVAL;
    }
    // The new name is checked before opening, so a name that is too long never touches the device.
    if (!name_fits(new_name)) {
        return ENAMETOOLONG;
    }
    dynamic_obj *obj = nullptr;
    int ret = dynamic_obj_open(&obj, s, id, old_name);
    if (ret != 0) {
        return ret;
    }
    // Only the name changes; the saved head keeps its id, chunks and sizes.
    set_name(obj, new_name);
    ret = dynamic_obj_save(obj);
    dynamic_obj_close(obj);
    return ret;
}
