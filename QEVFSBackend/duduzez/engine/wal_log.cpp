/*
 * Write-ahead log for the engine. Appending tasks copy records into write_buf and queue a waiter
 * from their own frame. One submit task per log packs everything staged into a batch (magic,
 * record count, payload length, CRC), zero-padded to whole WAL blocks, writes it at log->size and
 * resumes every taken waiter with the one write result. Loading reads the whole allocated file and
 * replays batches into a skiplist up to the first bad one. That bad batch is accepted only as a
 * torn tail; a valid batch found at any later block boundary fails the load. The stored valid
 * length is saved when a file is closed or switched, and reopen appends from it.
 */
#include "duduzez/engine/wal_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/log_msg.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/varint.h"
#include "lib/crc32.h"
#include "lib/qevfs_assert.h"

namespace {

inline uint64_t round_up_block(uint64_t n) {
    // The mask rounds up to a multiple of WAL_BLOCK_SIZE only because that size is a power of two;
    // with 4096-byte blocks, 4097 becomes 8192.
    return (n + WAL_BLOCK_SIZE - 1) & ~uint64_t{WAL_BLOCK_SIZE - 1};
}

inline bool file_open(const wal_log *log) {
    // The helpers below that store the length or close the file do nothing unless this holds.
    return log->file->handle != nullptr;
}

// The name of log id; a directory long enough to cut it is cut with it.
void log_path(const wal_log *log, uint32_t id, char *out, size_t size) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "/%d.log", static_cast<int>(id));
    const size_t dir_length = strnlen(log->dir, sizeof log->dir);
    // When directory plus tail would not fit, the directory is cut so the tail and terminator
    // still fit: with size 300 and tail "/7.log" (6 bytes), a directory of 294 bytes or more keeps
    // 293.
    const size_t keep =
        dir_length + std::strlen(tail) < size ? dir_length : size - 1 - std::strlen(tail);
    std::memcpy(out, log->dir, keep);
    std::memcpy(out + keep, tail, std::strlen(tail) + 1);
}

int store_valid_length(wal_log *log) {
    if (!file_open(log)) {
        return 0;
    }
    // log->size is the end of the last whole batch written, stored as the file's data size; reopen
    // resumes appending there and load requires replay to reach at least that far.
    const int err = dbio_set_data_size(log->file, log->size);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "save WAL valid length failed, file=%s length=%zu err=%d\n",
                log->file->name != nullptr ? log->file->name : "<unnamed>",
                static_cast<size_t>(log->size), err);
    }
    return err;
}

// Stores the valid length and closes the open file, if any.
int store_and_close(wal_log *log) {
    if (!file_open(log)) {
        return 0;
    }
    // The file is closed only after its length is stored; a failed store leaves it open and
    // returns that error.
    int err = store_valid_length(log);
    if (err == 0) {
        err = dbio_close(log->file);
    }
    return err;
}

// Writes the staged records as batches until no append waits.
void submit(qevfs_mount_loop *, void *arg) {
    auto *log = static_cast<wal_log *>(arg);
    for (;;) {
        const uint32_t fill = log->fill;
        // Header plus staged bytes, rounded up to whole blocks, so every batch starts on a block
        // boundary; replay's block-by-block scan depends on this.
        const uint64_t padded = round_up_block(uint64_t{fill} + WAL_HEADER_SIZE);
        auto *block = static_cast<char *>(xmalloc(padded));
        if (block == nullptr) {
            DBG_LOG(DBG_LOG_ERROR, "WAL batch allocation failed, size: %u\n",
                    static_cast<unsigned>(padded));
            // Without a block the staged bytes are dropped, and every waiter taken below is
            // resumed with ENOMEM.
            log->fill = 0;
        }
        wal_waiter *taken = log->queue_head;
        const uint32_t count = log->staged_records;
        QEVFS_ASSERT(log->queue_count > 0 && "task_cnt");
        QEVFS_ASSERT(log->queue_count <= WAL_MAX_QUEUE && "task_cnt < 512");
        // Appends with count 0 return before queueing, so each waiter added at least one record
        // and the record count cannot be below the waiter count.
        QEVFS_ASSERT(count >= log->queue_count);
        log->queue_head = log->queue_tail = nullptr;
        log->queue_count = 0;
        log->staged_records = 0;
        int err = ENOMEM;
        if (block != nullptr) {
            put_int32(block, WAL_BATCH_MAGIC);
            put_int32(block + 4, count);
            put_int32(block + 8, fill);
            // The CRC covers the first 12 header bytes and then the payload, the same order
            // check_batch uses to recompute it.
            uint32_t crc = crc32_extend(0, block, 12);
            crc = crc32_extend(crc, log->write_buf, fill);
            put_int32(block + 12, crc);
            std::memcpy(block + WAL_HEADER_SIZE, log->write_buf, fill);
            // The padding must be zeroed: check_batch rejects a batch whose padding holds any
            // nonzero byte.
            std::memset(block + WAL_HEADER_SIZE + fill, 0, padded - WAL_HEADER_SIZE - fill);
            log->fill = 0;
            // Staged bytes and waiters were taken in one step; appends that
            // arrive during the write go into the next batch.
            err = file_open(log)
                      ? dbio_write(log->file, block, log->size, static_cast<uint32_t>(padded))
                      : EBADF;
            // log->size grows only after a successful write, so a failed write leaves the next
            // batch to be written at the same offset.
            if (err == 0) {
                log->size += padded;
            }
            DBG_LOG(DBG_LOG_DEBUG, "%d task merged, file size: %lu\n", static_cast<int>(count),
                    static_cast<unsigned long>(log->size));
            xfree(block);
        }
        while (taken != nullptr) {
            wal_waiter *next = taken->next;  // the waiter lives in the resumed task's frame
            taken->result = err;
            taken->done = true;
            // Every taken waiter gets the same result, since all their records went out in this
            // one write.
            scheduler_self_resume(taken->task);
            taken = next;
        }
        // Appends queued during the write are sent in another round. submit_task is cleared only
        // when none wait, so the next append creates a new task.
        if (log->queue_count == 0) {
            log->submit_task = nullptr;
            return;
        }
    }
}

// Checks the batch at buf and, with a list, applies its records.
int check_batch(const char *buf, uint64_t remaining, uint64_t *padded, skiplist *apply,
                uint32_t *additions, uint32_t *deletions) {
    // Framing errors (magic, count, lengths, padding, record layout) give EPROTO; a well-framed
    // batch whose CRC does not match gives EBADMSG.
    if (remaining < WAL_HEADER_SIZE || get_int32(buf) != WAL_BATCH_MAGIC) {
        return EPROTO;
    }
    const uint32_t count = get_int32(buf + 4);
    const uint64_t length = get_int32(buf + 8);
    // submit never writes a count of 0, so zeroed space fails here. Remaining is known to cover
    // the header, so remaining - WAL_HEADER_SIZE cannot wrap.
    if (count == 0 || length > remaining - WAL_HEADER_SIZE) {
        return EPROTO;
    }
    // total is the batch's padded size: if WAL_HEADER_SIZE were 16 and WAL_BLOCK_SIZE 4096, a
    // 5000-byte payload would give 8192.
    const uint64_t total = round_up_block(WAL_HEADER_SIZE + length);
    if (total > remaining) {
        return EPROTO;
    }
    const char *payload = buf + WAL_HEADER_SIZE;
    const char *end = payload + length;
    for (const char *p = end; p < buf + total; ++p) {
        if (*p != 0) {
            return EPROTO;
        }
    }
    uint32_t crc = crc32_extend(0, buf, 12);
    crc = crc32_extend(crc, payload, length);
    if (crc != get_int32(buf + 12)) {
        return EBADMSG;
    }
    const char *p = payload;
    // The first pass only decodes, so a batch with any malformed record inserts nothing; the
    // records must also fill the payload exactly.
    for (uint32_t i = 0; i < count; ++i) {
        const char *key = nullptr;
        const char *value = nullptr;
        uint32_t klen = 0;
        uint32_t vlen = 0;
        int deleted = 0;
        p = memtable_record_decode(p, end, &key, &klen, &value, &vlen, &deleted);
        if (p == nullptr) {
            return EPROTO;
        }
    }
    if (p != end) {
        return EPROTO;
    }
    if (apply != nullptr) {
        p = payload;
        for (uint32_t i = 0; i < count; ++i) {
            const char *start = p;
            const char *key = nullptr;
            const char *value = nullptr;
            uint32_t klen = 0;
            uint32_t vlen = 0;
            int deleted = 0;
            p = memtable_record_decode(p, end, &key, &klen, &value, &vlen, &deleted);
            // Each record is copied whole into its own allocation, which is passed to
            // skiplist_insert with the key pointing into the copy at its offset within the record.
            auto *record = static_cast<char *>(std::malloc(static_cast<size_t>(p - start)));
            if (record == nullptr) {
                return ENOMEM;
            }
            std::memcpy(record, start, static_cast<size_t>(p - start));
            skiplist_insert(apply, record + (key - start), klen, deleted, record);
            if (deleted) {
                ++*deletions;
            } else {
                ++*additions;
            }
        }
    }
    *padded = total;
    return 0;
}

}  // namespace

int wal_batch_check(const char *buf, uint64_t remaining, uint64_t *padded) {
    return check_batch(buf, remaining, padded, nullptr, nullptr, nullptr);
}

int wal_log_replay(const char *buf, uint64_t allocated, skiplist *list, const char *name,
                   uint64_t *recovered, uint32_t *additions, uint32_t *deletions) {
    uint64_t offset = 0;
    int failed = 0;
    // Batches are applied in file order until one fails or the allocated space ends.
    while (offset < allocated) {
        uint64_t padded = 0;
        failed = check_batch(buf + offset, allocated - offset, &padded, list, additions, deletions);
        if (failed != 0) {
            break;
        }
        offset += padded;
    }
    if (failed != 0) {
        // Only framing and checksum failures can mean a torn tail; any other error, such as ENOMEM
        // while applying, is returned as is.
        if (failed != EPROTO && failed != EBADMSG) {
            return failed;
        }
        // The scan starts one block past the failed batch. A valid batch at any later block
        // boundary means damage in the middle of the log, and the replay fails.
        for (uint64_t at = offset + WAL_BLOCK_SIZE; at + WAL_HEADER_SIZE <= allocated;
             at += WAL_BLOCK_SIZE) {
            uint64_t padded = 0;
            if (wal_batch_check(buf + at, allocated - at, &padded) == 0) {
                DBG_LOG(DBG_LOG_ERROR,
                        "WAL recovery found a valid batch after a damaged batch: file=%s "
                        "offset=%zu err=%d\n",
                        name, static_cast<size_t>(offset), failed);
                return EBADMSG;
            }
        }
        bool zero = true;
        // The tail after the last good batch is examined only for the log message: all zeros is
        // unused space, anything else a torn write, and both end replay with success.
        for (uint64_t at = offset; at < allocated && zero; ++at) {
            zero = buf[at] == 0;
        }
        if (zero) {
            DBG_LOG(DBG_LOG_DEBUG, "reached uncommitted zero WAL tail: file=%s offset=%zu\n", name,
                    static_cast<size_t>(offset));
        } else {
            DBG_LOG(DBG_LOG_WARNING, "discarding uncommitted WAL tail: file=%s offset=%zu err=%d\n",
                    name, static_cast<size_t>(offset), failed);
        }
    }
    *recovered = offset;
    return 0;
}

wal_log *wal_log_new(db *database, const dbio_driver *driver, stream *s, const char *dir) {
    auto *log = static_cast<wal_log *>(ENGINE_CHECK_ALLOC(std::calloc(1, sizeof(wal_log))));
    // dbio_probe fills log->file; when it fails, the record is freed and NULL returned.
    if (dbio_probe(&log->file, driver, s) != 0) {
        std::free(log);
        return nullptr;
    }
    log->owner = database;
    log->driver = driver;
    log->stream = s;
    // A NULL dir becomes the empty string, and a dir longer than the field is cut by snprintf.
    std::snprintf(log->dir, sizeof log->dir, "%s", dir != nullptr ? dir : "");
    log->write_buf = static_cast<char *>(xmalloc(WAL_BUFFER_SIZE));
    // write_buf stages one batch's records, at most WAL_BUFFER_SIZE bytes.
    QEVFS_ASSERT(log->write_buf != nullptr && "self->write_buf");
    return log;
}

int wal_log_next(wal_log *log, uint32_t *id) {
    char name[300];
    // The current file's valid length is saved before switching; if that fails, no new file is
    // created.
    int err = store_and_close(log);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "wal log file %s created failed, err: %d\n",
                log->file->name != nullptr ? log->file->name : "<unnamed>", err);
        return err;
    }
    uint32_t new_id = 0;
    err = dbio_newid(log->file, &new_id);
    if (err == 0) {
        log_path(log, new_id, name, sizeof name);
        err = dbio_create(log->file, name, new_id, DBIO_TAG_LOG);
        if (err != 0) {
            // A failed create gives the new id back with dbio_freeid.
            dbio_freeid(log->file, new_id);
        }
    } else {
        // Without an id the name only serves the error message.
        std::snprintf(name, sizeof name, "%s/?.log", log->dir);
    }
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "wal log file %s created failed, err: %d\n", name, err);
        return err;
    }
    // A new file starts empty, so appends begin at offset 0.
    log->size = 0;
    DBG_LOG(DBG_LOG_DEBUG, "wal log file %s created\n", name);
    *id = new_id;
    return 0;
}

wal_log *wal_log_next_new(wal_log *log, uint32_t *id) {
    // A separate record with the same database, driver, stream and directory; the old log is left
    // untouched.
    wal_log *fresh = wal_log_new(log->owner, log->driver, log->stream, log->dir);
    if (fresh == nullptr) {
        // Any wal_log_new failure, a failed dbio_probe included, is reported as ENOMEM.
        errno = ENOMEM;
        return nullptr;
    }
    const int err = wal_log_next(fresh, id);
    if (err != 0) {
        wal_log_free(fresh);
        errno = err;
        return nullptr;
    }
    return fresh;
}

int wal_log_reopen(wal_log *log, uint32_t id) {
    int err = store_and_close(log);
    if (err != 0) {
        return err;
    }
    char name[300];
    log_path(log, id, name, sizeof name);
    err = dbio_open(log->file, name, id, DBIO_TAG_LOG);
    if (err != 0) {
        return err;
    }
    // Appends go on at the stored valid length (set by the last replay).
    log->size = dbio_get_stored_data_size(log->file);
    return 0;
}

int wal_log_append(wal_log *log, const char *record, uint32_t size) {
    return wal_log_append_records(log, record, size, 1);
}

int wal_log_append_records(wal_log *log, const char *records, uint32_t size, uint32_t count) {
    // Records larger than the whole staging buffer could never fit, so they fail at once instead
    // of waiting.
    if (size > WAL_BUFFER_SIZE) {
        return E2BIG;
    }
    // Zero records queue no waiter, which keeps submit's rule that the record count is at least
    // the waiter count.
    if (count == 0) {
        return 0;
    }
    if (log->queue_count == 0) {
        // Let other ready tasks join this batch.
        scheduler_self_yield0();
    }
    // Both limits are checked again after every wait: a sleep for the queue
    // can let the buffer fill, and a yield for the buffer can let the queue
    // grow.
    for (;;) {
        if (log->queue_count >= WAL_MAX_QUEUE) {
            DBG_LOG(DBG_LOG_DEBUG, "queue full (%d)\n", static_cast<int>(log->queue_count));
            scheduler_self_sleep(1);
            continue;
        }
        // The sum is done in 64 bits, so fill + size cannot wrap.
        if (uint64_t{log->fill} + size > WAL_BUFFER_SIZE) {
            scheduler_self_yield0();
            continue;
        }
        break;
    }
    if (log->submit_task == nullptr) {
        // One submit task runs per log; the first append of a round creates it, and it clears the
        // field itself when the queue empties.
        log->submit_task = scheduler_self_create_task(submit, log);
        QEVFS_ASSERT(log->submit_task != nullptr && "self->submit_task");
    }
    // Staged whole, with no wait in between: the records share one batch.
    std::memcpy(log->write_buf + log->fill, records, size);
    log->fill += size;
    log->staged_records += count;
    // The waiter lives in this task's frame; the loop below keeps the frame alive until submit
    // sets done, which submit does after reading next.
    wal_waiter waiter{nullptr, scheduler_self_current_task(), 0, false};
    if (log->queue_tail != nullptr) {
        log->queue_tail->next = &waiter;
    } else {
        log->queue_head = &waiter;
    }
    log->queue_tail = &waiter;
    log->queue_count++;
    while (!waiter.done) {
        scheduler_self_yield();
    }
    DBG_LOG(DBG_LOG_DEBUG, "done\n");
    // The result is the batch's write error, ENOMEM or EBADF, shared by every record written in
    // that batch.
    return waiter.result;
}

int wal_log_load_from(wal_log *log, const char *path, uint32_t id, skiplist *list) {
    int err = 0;
    // A file still open from before has its length stored and is closed; a failed store still
    // closes it but returns that error.
    if (file_open(log)) {
        err = store_valid_length(log);
        if (err != 0) {
            dbio_close(log->file);
            return err;
        }
        dbio_close(log->file);
    }
    // Size and recovery counters restart for the file being loaded.
    log->size = 0;
    log->recovered_additions = 0;
    log->recovered_deletions = 0;
    char name[300];
    if (path != nullptr) {
        std::snprintf(name, sizeof name, "%s", path);
    } else {
        log_path(log, id, name, sizeof name);
    }
    err = dbio_open(log->file, name, id, DBIO_TAG_LOG);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "Unable to load log file %s, error: %d\n", name, err);
        return err;
    }
    const uint64_t valid = dbio_get_stored_data_size(log->file);
    const uint64_t allocated = dbio_get_allocated_size(log->file);
    // The stored valid length must lie within the allocated space, and both must be block aligned,
    // or the file is rejected with EBADMSG before anything is read.
    if (valid > allocated) {
        DBG_LOG(DBG_LOG_ERROR,
                "WAL valid length exceeds allocated length: file=%s valid=%llu allocated=%llu\n",
                name, static_cast<unsigned long long>(valid),
                static_cast<unsigned long long>(allocated));
        dbio_close(log->file);
        return EBADMSG;
    }
    if (valid % WAL_BLOCK_SIZE != 0) {
        DBG_LOG(DBG_LOG_ERROR, "WAL valid length is not block aligned: file=%s valid=%llu\n", name,
                static_cast<unsigned long long>(valid));
        dbio_close(log->file);
        return EBADMSG;
    }
    if (allocated % WAL_BLOCK_SIZE != 0) {
        DBG_LOG(DBG_LOG_ERROR,
                "WAL allocated length is not block aligned: file=%s allocated=%llu\n", name,
                static_cast<unsigned long long>(allocated));
        dbio_close(log->file);
        return EBADMSG;
    }
    // An empty file recovers nothing, and its stored length is reset to 0.
    if (allocated == 0) {
        DBG_LOG(DBG_LOG_INFO, "wal log %s is empty\n", name);
        dbio_set_data_size(log->file, 0);
        dbio_close(log->file);
        return 0;
    }
    DBG_LOG(DBG_LOG_INFO, "wal log size: valid=%llu allocated=%llu\n",
            static_cast<unsigned long long>(valid), static_cast<unsigned long long>(allocated));
    // The whole allocated space is read, not just the valid length, so batches written after the
    // length was last stored are also found.
    auto *buf = static_cast<char *>(xmalloc(allocated));
    if (buf == nullptr) {
        DBG_LOG(DBG_LOG_ERROR, "Unable to allocate WAL recovery buffer for %s\n", name);
        dbio_close(log->file);
        return ENOMEM;
    }
    err = dbio_load_to_mem(log->file, buf, allocated);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "Unable to read log file %s, error: %d\n", name, err);
        xfree(buf);
        dbio_close(log->file);
        return err;
    }
    uint64_t recovered = 0;
    err = wal_log_replay(buf, allocated, list, name, &recovered, &log->recovered_additions,
                         &log->recovered_deletions);
    xfree(buf);
    if (err != 0) {
        dbio_close(log->file);
        return err;
    }
    DBG_LOG(DBG_LOG_INFO, "%d operations [%d additions, %d deletions] recovered from %s\n",
            static_cast<int>(log->recovered_additions + log->recovered_deletions),
            static_cast<int>(log->recovered_additions), static_cast<int>(log->recovered_deletions),
            name);
    // Replay may recover past the stored length, but falling short of it means batches once
    // recorded as valid were lost, and the load fails.
    if (recovered < valid) {
        DBG_LOG(DBG_LOG_ERROR,
                "WAL recovered below saved valid length: file=%s recovered=%llu saved=%llu\n", name,
                static_cast<unsigned long long>(recovered), static_cast<unsigned long long>(valid));
        dbio_close(log->file);
        return EBADMSG;
    }
    log->size = recovered;
    // A read-only database only reads its log: the recovered length is not
    // stored back (the medium refuses every write).
    const bool read_only = log->owner != nullptr && log->owner->read_only != 0;
    err = read_only ? 0 : dbio_set_data_size(log->file, recovered);
    const int close_err = dbio_close(log->file);
    // The file is closed either way; an error storing the length takes precedence over a close
    // error.
    return err != 0 ? err : close_err;
}

int wal_log_remove(wal_log *log, uint32_t id) {
    if (file_open(log)) {
        dbio_close(log->file);
    }
    // log->name keeps the path of the removed file.
    log_path(log, id, log->name, sizeof log->name);
    DBG_LOG(DBG_LOG_INFO, "removing old log file %s\n", log->name);
    const int err = dbio_remove(log->file, log->name, id);
    if (err != 0) {
        DBG_LOG(DBG_LOG_ERROR, "remove log file failed, err: %d\n", err);
    }
    return err;
}

void wal_log_free(wal_log *log) {
    if (log == nullptr) {
        return;
    }
    // A running submit task still uses the record.
    while (log->submit_task != nullptr) {
        scheduler_self_yield0();
    }
    // A length that cannot be stored is logged; the file is closed anyway (its
    // batches are found again by the next replay).
    store_valid_length(log);
    if (file_open(log)) {
        dbio_close(log->file);
    }
    // The dbio is freed even when storing the length failed above.
    dbio_free(log->file);
    xfree(log->write_buf);
    std::free(log);
}
