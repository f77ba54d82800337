/*
 * Runs the background task that turns a full memtable into table files and compacts levels.
 * sst_merge hands the active memtable over as the set's immutable one, waits for its pending log
 * appends to reach its list, takes a hold on that list and wakes the task through merge_flags and
 * merge_cond. The task holds merge_lock for writing while it works. It writes the list out with
 * sst_merge_real and applies the new tables, retrying with growing waits on failure, then compacts
 * while compaction is asked for or due. sst_merge_start and sst_merge_stop create and end the
 * task, and sst_merge_stop frees a memtable that was never flushed.
 */
#include "duduzez/engine/merge_task.h"

#include <algorithm>
#include <cerrno>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/compaction.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/wal_log.h"
#include "duduzez/stream/stream.h"

namespace {

// Drops the hold sst_merge took; skiplist_release also clears set->immutable_list.
void _release_immutable(sst *set) {
    if (set->immutable_list != nullptr) {
        skiplist_release(&set->immutable_list);
    }
}

// MERGE_RETRY_FIRST_MS doubled once for each failure after the first, capped at
// MERGE_RETRY_MAX_MS. Example: the third failure waits four times the first wait, unless that
// passes the cap. The loop stops doubling at the cap, so ms cannot overflow.
uint32_t _backoff_ms(uint32_t failures) {
    uint64_t ms = MERGE_RETRY_FIRST_MS;
    for (uint32_t i = 1; i < failures && ms < MERGE_RETRY_MAX_MS; ++i) {
        ms *= 2;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(ms, MERGE_RETRY_MAX_MS));
}

}  // namespace

int sst_merge(sst *set, memtable *mt, int final) {
    // Refused while any merge request or run is in progress, and for a memtable with no log file
    // yet (lsn 0 means no edit has been made).
    if (set->merge_flags != 0 || mt->lsn == 0) {
        return EAGAIN;
    }
    if (set->immutable != nullptr) {
        // A flush that keeps failing still holds the last memtable.
        return EAGAIN;
    }
    db *database = set->owner;
    set->merge_flags = SST_MERGE_RUNNING;
    set->immutable = mt;
    set->immutable_log_id = mt->lsn;
    // Not final: db_memtable_reset must succeed before the handover stands.
    if (!final) {
        const int rc = db_memtable_reset(database);
        if (rc != 0) {
            // Undone: the memtable stays the active one, its log named as such.
            set->immutable = nullptr;
            set->immutable_log_id = 0;
            set->merge_flags = 0;
            return rc;
        }
    } else {
        // The handed-over log is the immutable one from now on; a manifest
        // written later must not name it as active as well.
        database->memtable = nullptr;
        set->active_log_id = 0;
    }
    // Logged appends reach the list only after their batch is stored, so polling each millisecond
    // until none are pending makes the list hold every logged record before it is written out.
    while (mt->pending > 0) {
        DBG_LOG(DBG_LOG_DEBUG, "wait for memtable release, ref: %d\n", mt->pending);
        scheduler_self_sleep(1);
    }
    set->immutable_list = mt->list;
    // This hold keeps the list alive after memtable_free releases the memtable's own hold at the
    // end of sst_merge_real.
    skiplist_acquire(set->immutable_list);
    set->merge_flags |= SST_MERGE_FLUSH;
    sched_cond_signal(&set->merge_cond);
    return 0;
}

int sst_merge_real(sst *set) {
    memtable *imm = set->immutable;
    skiplist *list = set->immutable_list;
    DBG_LOG(DBG_LOG_INFO, "Compacting the memtable to a SST file, count: %lu\n",
            static_cast<unsigned long>(list->count));
    std::vector<sst_metadata *> outputs;
    int rc = 0;
    // An empty list writes no table but still applies an edit that clears the immutable log id,
    // and then removes the log.
    if (list->count > 0) {
        buffer *smallest = buffer_new(0);
        buffer *largest = buffer_new(0);
        int deleted = 0;
        memtable_extract_node(skiplist_first(list), smallest, nullptr, &deleted);
        memtable_extract_node(skiplist_last(list), largest, nullptr, &deleted);
        // The first and last nodes give the smallest and largest keys, which choose the level for
        // the new tables.
        const uint32_t level = sst_pick_level_for_compaction(set->current, smallest, largest);
        buffer_free(smallest);
        buffer_free(largest);
        engine_iter *it = memtable_iter_new(list, nullptr);
        rc = sst_write_tables(set, level, it, nullptr, &outputs);
        engine_iter_free(it);
        // After a failed write the immutable memtable and its log stay in place for the merge task
        // to retry.
        if (rc != 0) {
            return rc;
        }
    }
    // The table and "no immutable log" are recorded together: a crash leaves
    // either the log to replay or the table, never neither.
    const uint32_t log_id = set->immutable_log_id;
    set->immutable_log_id = 0;
    sst_edit edit;
    edit.added = outputs;
    rc = sst_apply(set, &edit);
    for (sst_metadata *m : outputs) {
        // Outputs of an edit that failed to apply are marked obsolete; every output loses this
        // vector's reference either way.
        if (rc != 0 && m->table != nullptr) {
            m->table->obsolete = 1;
        }
        sst_metadata_unref(m);
    }
    if (rc != 0) {
        // Restored so that a retry clears it again when it applies its edit.
        set->immutable_log_id = log_id;
        return rc;
    }
    if (log_id != 0) {
        DBG_LOG(DBG_LOG_DEBUG, "remove immutable log: %d\n", log_id);
        // A log that cannot be removed is only counted: the applied edit no longer names it, so
        // the flush still succeeds.
        if (wal_log_remove(imm->log, log_id) != 0) {
            DBG_LOG(DBG_LOG_ERROR, "log remove failed, lsn: %d\n", log_id);
            set->stray_files++;
        }
    }
    wal_log_free(imm->log);
    memtable_free(imm);
    set->immutable = nullptr;
    return 0;
}

void merge_thread(qevfs_mount_loop *, void *arg) {
    auto *set = static_cast<sst *>(arg);
    // Polls every 100 ms until the backing stream is ready or exit is asked for.
    while (!stream_is_ready(set->back_stream) && !(set->merge_flags & SST_MERGE_EXIT)) {
        DBG_LOG(DBG_LOG_DEBUG, "waiting for stream ready\n");
        scheduler_self_sleep(100);
    }
    while (!(set->merge_flags & SST_MERGE_EXIT)) {
        // Waits on merge_cond only while no request is set, so a compaction request left by the
        // previous round skips the wait.
        while (set->merge_flags == 0) {
            sched_cond_wait(&set->merge_cond);
        }
        if (set->merge_flags & SST_MERGE_EXIT) {
            break;
        }
        sched_lock_wrlock(&set->merge_lock);
        if ((set->merge_flags & SST_MERGE_FLUSH) && set->immutable != nullptr) {
            int rc = sst_merge_real(set);
            // merge_lock is released for each backoff sleep so other tasks can take it; exit ends
            // the retries with the immutable memtable still held, for sst_merge_stop to free.
            while (rc != 0 && !(set->merge_flags & SST_MERGE_EXIT)) {
                set->flush_failures++;
                DBG_LOG(DBG_LOG_WARNING, "merge failed, err: %d\n", rc);
                sched_lock_unlock(&set->merge_lock);
                scheduler_self_sleep(_backoff_ms(set->flush_failures));
                sched_lock_wrlock(&set->merge_lock);
                if (!(set->merge_flags & SST_MERGE_EXIT)) {
                    rc = sst_merge_real(set);
                }
            }
            if (rc == 0) {
                set->flush_failures = 0;
                DBG_LOG(DBG_LOG_INFO, "Merge successfully completed. Releasing the skiplist\n");
                _release_immutable(set);
            }
        }
        if (set->merge_flags & SST_MERGE_EXIT) {
            sched_lock_unlock(&set->merge_lock);
            break;
        }
        _evaluate_compaction(set);
        // Compacts when asked or when level 0 holds LEVEL0_COMPACT_FILES files or more, but not
        // before compact_not_before_ms; a failed compaction pushes that time MERGE_RETRY_MAX_MS
        // ahead.
        if (((set->merge_flags & SST_MERGE_COMPACT) ||
             set->current->files[0].size() >= LEVEL0_COMPACT_FILES) &&
            monotonic_now_ms() >= set->compact_not_before_ms) {
            if (sst_compact(set) != 0) {
                set->compact_not_before_ms = monotonic_now_ms() + MERGE_RETRY_MAX_MS;
            }
            _evaluate_compaction(set);
        }
        // Clears every request but exit; a level still over its limit asks
        // for the next round at once.
        set->merge_flags &= SST_MERGE_EXIT;
        set->flags &= ~SST_FLAG_HALF_MERGE;
        if (set->compaction_score >= 1.0 && !set->read_only &&
            monotonic_now_ms() >= set->compact_not_before_ms) {
            set->merge_flags |= SST_MERGE_COMPACT;
        }
        DBG_LOG(DBG_LOG_INFO, "end merge\n");
        sched_lock_unlock(&set->merge_lock);
        scheduler_self_yield0();
    }
    DBG_LOG(DBG_LOG_DEBUG, "exit merge\n");
    // sst_merge_stop polls this flag to learn that the task has ended.
    set->merge_task_alive = 0;
}

int sst_merge_start(sst *set) {
    // Set before the task exists, so the task's own clear when it ends can never be overwritten by
    // this store.
    set->merge_task_alive = 1;
    set->merge_task = scheduler_self_create_task(merge_thread, set);
    if (set->merge_task == nullptr) {
        set->merge_task_alive = 0;
        return ENOMEM;
    }
    return 0;
}

void sst_merge_stop(sst *set) {
    if (set->merge_task_alive) {
        set->merge_flags |= SST_MERGE_EXIT;
        sched_cond_signal(&set->merge_cond);
        DBG_LOG(DBG_LOG_INFO, "waiting the merger task\n");
        // The signal is repeated every millisecond because the task may reach its wait on
        // merge_cond after an earlier signal.
        while (set->merge_task_alive) {
            sched_cond_signal(&set->merge_cond);
            scheduler_self_sleep(1);
        }
        set->merge_task = nullptr;
    }
    // Present when no flush succeeded: its memory is freed, but its log file is kept.
    if (set->immutable != nullptr) {
        // Its log stays named in the manifest and is replayed at the next open.
        _release_immutable(set);
        wal_log_free(set->immutable->log);
        memtable_free(set->immutable);
        set->immutable = nullptr;
    }
}
