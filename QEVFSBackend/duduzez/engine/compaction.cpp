/*
 * Chooses and runs level compactions of the table set. compaction_new picks a level's input files
 * (widened on level 0 to every file overlapping the seed's range), the level+1 files they overlap,
 * and the level+2 files beneath them, or moves a lone input down by editing the version instead.
 * sst_compact_level feeds the inputs through a merge iterator into sst_write_tables, which cuts
 * output tables by size and by level+2 overlap. It then installs the outputs and removes the
 * inputs with a single sst_apply. _evaluate_compaction scores the levels, schedule_compaction
 * wakes the merge task, and SST_FLAG_COMPACTING keeps a second compaction from starting while one
 * runs.
 */
#include "duduzez/engine/compaction.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/merge_iterator.h"
#include "duduzez/engine/sst.h"

namespace {

// Defaults for the finish retry: the pause between tries and the window measured from the first
// try. The globals below are what finish reads, and compaction_set_finish_retry replaces them.
constexpr uint32_t kFinishRetryPauseMs = 1000;
constexpr uint32_t kFinishRetryWindowMs = 600000;
uint32_t g_finish_pause_ms = kFinishRetryPauseMs;
uint32_t g_finish_window_ms = kFinishRetryWindowMs;

// An error code of either sign counts as retryable only when it is one of these six errno values:
// -EIO and EIO both give true, while -ENOSPC gives false.
bool _transient(int rc) {
    const int e = rc < 0 ? -rc : rc;
    return e == EIO || e == ENOMEM || e == EAGAIN || e == ENETDOWN || e == ECONNABORTED ||
           e == ETIMEDOUT;
}

uint64_t _total(const std::vector<sst_metadata *> &files) {
    uint64_t t = 0;
    for (const sst_metadata *f : files) {
        t += f->size;
    }
    return t;
}

// The smallest and largest key of a set of files (copies for the caller).
void _range(const std::vector<sst_metadata *> &files, buffer **smallest, buffer **largest) {
    *smallest = buffer_new(0);
    *largest = buffer_new(0);
    // The first file seeds both bounds whatever the compare says, since the new buffers start
    // empty; a later file replaces a bound only when its key lies beyond it. The caller owns both
    // buffers and frees them.
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == 0 || variant_cmp(files[i]->smallest, *smallest) < 0) {
            buffer_clear(*smallest);
            buffer_putnstr(*smallest, files[i]->smallest->mem, files[i]->smallest->length);
        }
        if (i == 0 || variant_cmp(files[i]->largest, *largest) > 0) {
            buffer_clear(*largest);
            buffer_putnstr(*largest, files[i]->largest->mem, files[i]->largest->length);
        }
    }
}

// Only outputs from index `from` on are touched: each gets its open table flagged obsolete and its
// reference dropped, then the list is cut back, so entries made before `from` survive.
void _discard_outputs(std::vector<sst_metadata *> *outputs, size_t from) {
    for (size_t i = from; i < outputs->size(); ++i) {
        sst_metadata *m = (*outputs)[i];
        if (m->table != nullptr) {
            m->table->obsolete = 1;
        }
        sst_metadata_unref(m);
    }
    outputs->resize(from);
}

// Moves a lone file one level down by recording it there: the file is neither
// rewritten nor renamed (its reader opens it under any level's name).
int _move(sst *set, sst_metadata *f) {
    // The new record keeps the number and seq, so it names the same stored table one level down.
    sst_metadata *moved = sst_metadata_new(f->level + 1, f->number, f->seq);
    buffer_putnstr(moved->smallest, f->smallest->mem, f->smallest->length);
    buffer_putnstr(moved->largest, f->largest->mem, f->largest->length);
    moved->size = f->size;
    moved->allowed_seeks = f->allowed_seeks;
    // The open table is shared between the two records, so it takes one more reference for the new
    // one.
    moved->table = f->table;
    if (moved->table != nullptr) {
        sst_table_ref(moved->table);
    }
    // Removing f and adding the moved record go into a single edit, so the version never lists the
    // file at both levels or at neither.
    sst_edit edit;
    edit.removed.push_back(f);
    edit.added.push_back(moved);
    DBG_LOG(DBG_LOG_INFO, "moving table %u to level %u\n", f->number, f->level + 1);
    const int rc = sst_apply(set, &edit);
    // The reference from sst_metadata_new is dropped whether or not sst_apply succeeded.
    sst_metadata_unref(moved);
    return rc;
}

}  // namespace

file_range *file_range_new(uint32_t level) {
    if (level >= SST_LEVELS) {
        return nullptr;
    }
    auto *range = new file_range{};
    range->smallest = buffer_new(0);
    range->largest = buffer_new(0);
    range->level = level;
    // -1 marks the start index as not yet set.
    range->start = -1;
    return range;
}

void file_range_free(file_range *range) {
    if (range == nullptr) {
        return;
    }
    // Each file reference the range holds is dropped before its key buffers are freed.
    for (sst_metadata *f : range->files) {
        sst_metadata_unref(f);
    }
    buffer_free(range->smallest);
    buffer_free(range->largest);
    delete range;
}

uint64_t file_range_size(const file_range *range) {
    return _total(range->files);
}

void file_range_debug(const file_range *range, const char *title) {
    // The length is cast to int for the %.*s precision, and a buffer without storage prints as
    // empty text.
    auto len = [](const buffer *b) { return static_cast<int>(b->length); };
    auto text = [](const buffer *b) { return b->mem != nullptr ? b->mem : ""; };
    DBG_LOG(DBG_LOG_INFO, "%s FileRange: %.*s %.*s\n", title != nullptr ? title : "",
            len(range->smallest), text(range->smallest), len(range->largest), text(range->largest));
    for (const sst_metadata *f : range->files) {
        DBG_LOG(DBG_LOG_INFO, "  level %u file %u: %lu bytes [%.*s, %.*s]\n", f->level, f->number,
                static_cast<unsigned long>(f->size), len(f->smallest), text(f->smallest),
                len(f->largest), text(f->largest));
    }
}

compaction *compaction_new(sst *set, uint32_t level, int *moved) {
    *moved = 0;
    // Levels deeper than COMPACTION_DEEPEST_INPUT return NULL with *moved left 0, like an empty
    // level.
    if (level > COMPACTION_DEEPEST_INPUT) {
        return nullptr;
    }
    // The version reference is kept by the run until compaction_free. The level's first file is
    // the seed input.
    sst_version *v = sst_version_get(set);
    if (v->files[level].empty()) {
        sst_version_unref(v);
        return nullptr;
    }
    auto *run = new compaction{};
    run->set = set;
    run->v = v;
    run->level = level;
    run->last_seen = buffer_new(0);
    buffer *begin = nullptr;
    buffer *end = nullptr;
    run->current.push_back(v->files[level][0]);
    // Level-0 files may overlap one another, so the inputs are filled with every level-0 file
    // overlapping the seed's key range.
    if (level == 0) {
        sst_get_overlapping_inputs(v, 0, run->current[0]->smallest, run->current[0]->largest,
                                   &run->current, nullptr, nullptr);
    }
    _range(run->current, &begin, &end);
    buffer *pb = nullptr;
    buffer *pe = nullptr;
    // The level+1 files overlapping the inputs' range become parents, and pb/pe receive their key
    // bounds.
    sst_get_overlapping_inputs(v, level + 1, begin, end, &run->parent, &pb, &pe);
    buffer *ub = begin;
    buffer *ue = end;
    // ub/ue become the union of the input and parent ranges. The swaps move buffers rather than
    // copy them, so each of the four is still freed exactly once below.
    if (!run->parent.empty()) {
        if (variant_cmp(pb, ub) < 0) {
            std::swap(pb, ub);
        }
        if (variant_cmp(pe, ue) > 0) {
            std::swap(pe, ue);
        }
        std::vector<sst_metadata *> expanded;
        buffer *eb = nullptr;
        buffer *ee = nullptr;
        const uint32_t n = sst_get_overlapping_inputs(v, level, ub, ue, &expanded, &eb, &ee);
        // Expansion is tried only when it adds level inputs and the total stays under 25 x 2 MiB.
        // The division truncates, so 49 MiB gives 24 and passes while 50 MiB gives 25 and fails.
        if (n > run->current.size() && (_total(expanded) + _total(run->parent)) / 2097152 <= 24) {
            const uint32_t parents =
                sst_get_overlapping_inputs(v, level + 1, eb, ee, nullptr, nullptr, nullptr);
            // The wider input set is kept only if it pulls in no further level+1 files; otherwise
            // the parent set would no longer cover it.
            if (parents == run->parent.size()) {
                DBG_LOG(DBG_LOG_INFO, "Expanding %zu+%zu files to %u+%u files in level %u\n",
                        run->current.size(), run->parent.size(), n, parents, level + 1);
                run->current = expanded;
                // ub/ue take the expanded range so the level+2 lookup below covers every chosen
                // input.
                buffer_clear(ub);
                buffer_putnstr(ub, eb->mem, eb->length);
                buffer_clear(ue);
                buffer_putnstr(ue, ee->mem, ee->length);
            }
        }
        buffer_free(eb);
        buffer_free(ee);
    }
    // Boundary files are the level+2 files under the final range. They decide the move below and
    // the output cuts made by compaction_exceeds_overlap.
    if (level + 2 < SST_LEVELS) {
        sst_get_overlapping_inputs(v, level + 2, ub, ue, &run->boundary, nullptr, nullptr);
    }
    buffer_free(ub);
    buffer_free(ue);
    buffer_free(pb);
    buffer_free(pe);
    // The vectors were filled from the version without references. Each file gets one here, and
    // compaction_free drops one for each.
    for (sst_metadata *f : run->current) {
        sst_metadata_ref(f);
    }
    for (sst_metadata *f : run->parent) {
        sst_metadata_ref(f);
    }
    for (sst_metadata *f : run->boundary) {
        sst_metadata_ref(f);
    }
    // A trivial move happens with one input, no parents and at most 20 MiB of level+2 overlap. The
    // file is re-recorded one level down without being rewritten.
    if (run->current.size() == 1 && run->parent.empty() &&
        _total(run->boundary) <= COMPACTION_MAX_BOUNDARY_OVERLAP) {
        const int rc = _move(set, run->current[0]);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_WARNING, "move of table %u failed, err: %d\n", run->current[0]->number,
                    rc);
        }
        // A failed move is a failed compaction: the caller must back off
        // instead of asking again at once while the level is still over.
        *moved = rc == 0 ? 1 : -std::abs(rc);
        // Freeing the run releases the version and the references taken above. NULL is returned on
        // both success and failure, and *moved tells them apart.
        compaction_free(run);
        return nullptr;
    }
    DBG_LOG(DBG_LOG_INFO, "Compacting level %d %zu+%zu files (%lu+%lu bytes) in output level %d\n",
            level, run->current.size(), run->parent.size(),
            static_cast<unsigned long>(_total(run->current)),
            static_cast<unsigned long>(_total(run->parent)), level + 1);
    return run;
}

void compaction_free(compaction *run) {
    if (run == nullptr) {
        return;
    }
    for (auto *list : {&run->current, &run->parent, &run->boundary}) {
        for (sst_metadata *f : *list) {
            sst_metadata_unref(f);
        }
    }
    buffer_free(run->last_seen);
    sst_version_unref(run->v);
    delete run;
}

int compaction_is_base_level_for(compaction *run, const buffer *key) {
    // Level+1 is not checked because its files overlapping the inputs are themselves inputs. Any
    // deeper level with a candidate file whose smallest key is at or below key may hold an older
    // entry, so the marker must be kept.
    for (uint32_t level = run->level + 2; level < SST_LEVELS; ++level) {
        const auto &files = run->v->files[level];
        const uint32_t i = sst_find_file(run->v, level, key);
        if (i < files.size() && variant_cmp(key, files[i]->smallest) >= 0) {
            return 0;
        }
    }
    return 1;
}

int compaction_exceeds_overlap(compaction *run, const buffer *key) {
    const auto &files = run->boundary;
    // overlap_position persists across calls, so keys must arrive in ascending order. Boundary
    // files wholly before the first key are passed without counting, because seen_key is still 0.
    while (run->overlap_position < files.size() &&
           variant_cmp(key, files[run->overlap_position]->largest) > 0) {
        if (run->seen_key) {
            run->overlap_bytes += files[run->overlap_position]->size;
        }
        run->overlap_position++;
    }
    run->seen_key = 1;
    // Example: with 12 MiB boundary files, passing two of them brings the total to 24 MiB, above
    // 20 MiB. That returns 1 and resets the count, so the next table starts counting afresh.
    if (run->overlap_bytes > COMPACTION_MAX_BOUNDARY_OVERLAP) {
        run->overlap_bytes = 0;
        return 1;
    }
    return 0;
}

int sst_write_tables(sst *set, uint32_t level, engine_iter *it, compaction *run,
                     std::vector<sst_metadata *> *outputs) {
    // Marks where this call's outputs begin, so a failure discards only the tables made here.
    const size_t first_output = outputs->size();
    dbio *file = nullptr;
    void *builder = nullptr;
    sst_metadata *meta = nullptr;
    uint64_t bytes = 0;
    uint64_t kept = 0;
    int rc = 0;

    // finish closes the current table. It finishes the builder, retrying transient errors only for
    // compactions within the window, then frees builder and file. On success it sets the size and
    // seek budget and opens the table. The record is appended to outputs even on failure, so the
    // cleanup path discards it with the rest.
    auto finish = [&]() -> int {
        uint64_t data_size = 0;
        int r = set->tables->builder_finish(builder, &data_size);
        // A compaction's output is worth waiting for: a device that fails for
        // a while (a lost connection, memory pressure) gets its time before
        // the whole merge is thrown away. The inputs stay in force meanwhile;
        // a closing database does not wait.
        const uint64_t first = monotonic_now_ms();
        while (r != 0 && run != nullptr && _transient(r) &&
               monotonic_now_ms() - first < g_finish_window_ms &&
               !(set->merge_flags & SST_MERGE_EXIT)) {
            DBG_LOG(DBG_LOG_WARNING, "error in %s, retrying.\n", "sst builder flush");
            scheduler_self_sleep(g_finish_pause_ms);
            uint64_t again = 0;
            r = set->tables->builder_finish(builder, &again);
        }
        set->tables->builder_free(builder);
        builder = nullptr;
        // The file is closed only when it holds an open handle, but it is freed either way.
        if (file->handle != nullptr) {
            dbio_close(file);
        }
        dbio_free(file);
        file = nullptr;
        if (r == 0) {
            meta->size = data_size;
            // The seek budget is the table's data size divided by SST_BYTES_PER_SEEK, but never
            // below SST_MIN_ALLOWED_SEEKS.
            meta->allowed_seeks = static_cast<int32_t>(
                std::max<uint64_t>(SST_MIN_ALLOWED_SEEKS, data_size / SST_BYTES_PER_SEEK));
            // A table that cannot be read back is never listed.
            r = sst_metadata_open(set, meta);
            meta->size = data_size;
        }
        outputs->push_back(meta);
        meta = nullptr;
        return r;
    };

    for (; engine_iter_valid(it); engine_iter_next(it)) {
        const buffer *key = engine_iter_key(it);
        const int deletion = engine_iter_is_deletion(it);
        // Markers are dropped only in a compaction. A flush (no run) keeps every marker because it
        // cannot test the deeper levels.
        if (run != nullptr && deletion && compaction_is_base_level_for(run, key)) {
            run->dropped_markers++;
            continue;
        }
        // The cut is made before adding key, so each table ends on a whole key and the next one
        // begins with it. The overlap test comes first so it sees every key after the first and
        // keeps its position current.
        if (builder != nullptr && run != nullptr &&
            (compaction_exceeds_overlap(run, key) || bytes >= COMPACTION_OUTPUT_BYTES)) {
            rc = finish();
            if (rc != 0) {
                break;
            }
        }
        if (builder == nullptr) {
            // A new output table at the target level takes the key it is about to receive as its
            // smallest key.
            rc = sst_file_new(set, level, &file, &builder, &meta);
            if (rc != 0) {
                DBG_LOG(DBG_LOG_WARNING, "failed %d during compact\n", rc);
                break;
            }
            buffer_putnstr(meta->smallest, key->mem, key->length);
            bytes = 0;
        }
        rc = set->tables->builder_add(builder, key, engine_iter_value(it), deletion);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "merge into file %u failed, err: %d\n", meta->number, rc);
            break;
        }
        // The largest key is simply the last key added, which is correct because the iterator
        // yields keys in order.
        buffer_clear(meta->largest);
        buffer_putnstr(meta->largest, key->mem, key->length);
        // Only key and value lengths are counted, not the encoded size; the 8 MiB cut compares
        // against this figure.
        bytes += key->length + engine_iter_value(it)->length;
        // The task yields after every 32 kept entries so other tasks can run during a long merge.
        if (++kept % 32 == 0) {
            scheduler_self_yield0();
        }
    }
    // If this final finish fails, builder is already NULL and its record is already in outputs, so
    // cleanup below removes it.
    if (rc == 0 && builder != nullptr) {
        rc = finish();
    }
    // After a break inside the loop, the builder, file and record may still be live. The record is
    // appended so _discard_outputs releases it together with the finished tables.
    if (rc != 0) {
        if (builder != nullptr) {
            set->tables->builder_free(builder);
        }
        if (file != nullptr) {
            if (file->handle != nullptr) {
                dbio_close(file);
            }
            dbio_free(file);
        }
        if (meta != nullptr) {
            outputs->push_back(meta);
        }
        if (outputs->size() > first_output) {
            // A table whose growth failed at its head's save holds a chunk
            // that its stored head never named: the removal by that head
            // leaves it behind, for the start-up reclaim to take back.
            set->stray_files++;
        }
        _discard_outputs(outputs, first_output);
    }
    if (run != nullptr) {
        // The kept count is added even when the call failed.
        run->kept += kept;
    }
    return rc;
}

void compaction_set_finish_retry(uint32_t pause_ms, uint32_t window_ms) {
    // A zero argument restores the matching default instead of disabling the retry.
    g_finish_pause_ms = pause_ms == 0 ? kFinishRetryPauseMs : pause_ms;
    g_finish_window_ms = window_ms == 0 ? kFinishRetryWindowMs : window_ms;
}

int sst_compact_level(sst *set, uint32_t level) {
    // A running compaction makes this call return 0 without doing anything.
    if (set->flags & SST_FLAG_COMPACTING) {
        return 0;
    }
    int moved = 0;
    compaction *run = compaction_new(set, level, &moved);
    if (run == nullptr) {
        // The move error is stored negated, so negating it again gives the positive code. A
        // successful move, or nothing to do, returns 0.
        return moved < 0 ? -moved : 0;
    }
    set->flags |= SST_FLAG_COMPACTING;
    const uint64_t started = monotonic_now_ms();
    std::vector<merge_input> inputs;
    // Parents form one chained iterator tagged level+1. Each level-0 input is iterated alone with
    // its seq because those files overlap; other levels use a single chained iterator.
    if (!run->parent.empty()) {
        inputs.push_back({chained_iterator_new_seek(set, run->parent, nullptr),
                          static_cast<int32_t>(level + 1), 0});
    }
    if (level == 0) {
        for (sst_metadata *f : run->current) {
            inputs.push_back({chained_iterator_new_seek(set, {f}, nullptr), 0, f->seq});
        }
    } else {
        inputs.push_back({chained_iterator_new_seek(set, run->current, nullptr),
                          static_cast<int32_t>(level), 0});
    }
    merge_iterator *m = merge_iterator_new(std::move(inputs), 0, set->drop_cb, set->drop_arg);
    engine_iter *it = merge_iterator_as_iter(m);
    std::vector<sst_metadata *> outputs;
    int rc = sst_write_tables(set, level + 1, it, run, &outputs);
    // The drop count is read while the iterator is still alive.
    const uint64_t dropped = m->dropped;
    engine_iter_free(it);
    if (rc == 0) {
        // Inputs of nothing but droppable markers install with no outputs, so
        // they do not come back every round.
        sst_edit edit;
        // Inputs are removed and outputs added in one edit. With no outputs, the inputs simply
        // leave the version.
        edit.removed.insert(edit.removed.end(), run->current.begin(), run->current.end());
        edit.removed.insert(edit.removed.end(), run->parent.begin(), run->parent.end());
        edit.added = outputs;
        rc = sst_apply(set, &edit);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "compaction install failed, err: %d\n", rc);
            // A failed install discards the outputs and leaves the inputs in force; rc carries the
            // error to the caller.
            _discard_outputs(&outputs, 0);
        }
    }
    if (rc == 0) {
        DBG_LOG(DBG_LOG_INFO,
                "Merge successfully completed with %lu keys merged, %lu keys dropped, time: "
                "%lu ms\n",
                static_cast<unsigned long>(run->kept), static_cast<unsigned long>(dropped),
                static_cast<unsigned long>(monotonic_now_ms() - started));
    }
    // Drops this function's references to any outputs left; after a discard the list is already
    // empty.
    for (sst_metadata *o : outputs) {
        sst_metadata_unref(o);
    }
    compaction_free(run);
    // Cleared on every path after it was set above, including failures.
    set->flags &= ~SST_FLAG_COMPACTING;
    return rc;
}

int sst_compact(sst *set) {
    // Nothing runs unless a level was chosen and its score reached 1.0.
    if ((set->flags & SST_FLAG_COMPACTING) || set->compaction_score < 1.0 ||
        set->compaction_level < 0) {
        return 0;
    }
    DBG_LOG(DBG_LOG_INFO, "starting compaction. compaction level: %d score: %f\n",
            set->compaction_level, set->compaction_score);
    return sst_compact_level(set, static_cast<uint32_t>(set->compaction_level));
}

void _evaluate_compaction(sst *set) {
    const sst_version *v = set->current;
    int32_t best = -1;
    double best_score = -1.0;
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        double score = 0;
        if (level == 0) {
            // Example: four level-0 files score 1.0. Level 2's limit is 10 MiB x 10 = 100 MiB, so
            // 150 MiB there scores 1.5. Ties keep the shallower level, since only a strictly
            // higher score replaces the best.
            score = 0.25 * static_cast<double>(v->files[0].size());
        } else {
            double limit = static_cast<double>(LEVEL1_BYTES);
            for (uint32_t i = 1; i < level; ++i) {
                limit *= 10;
            }
            score = static_cast<double>(sst_level_bytes(v, level)) / limit;
        }
        if (score > best_score) {
            best = static_cast<int32_t>(level);
            best_score = score;
        }
    }
    set->compaction_level = best;
    set->compaction_score = best_score;
}

void schedule_compaction(sst *set) {
    // Read-only sets are never scored or compacted.
    if (set->read_only) {
        return;
    }
    _evaluate_compaction(set);
    // SST_MERGE_COMPACT is set before the signal so the woken merge task finds the request.
    if (set->compaction_score >= 1.0) {
        set->merge_flags |= SST_MERGE_COMPACT;
        sched_cond_signal(&set->merge_cond);
    }
}

uint32_t sst_pick_level_for_compaction(const sst_version *v, const buffer *smallest,
                                       const buffer *largest) {
    // Any overlap with level 0 keeps the flush at level 0.
    if (sst_range_overlaps(v, 0, smallest, largest)) {
        return 0;
    }
    uint32_t level = 0;
    uint64_t total = 0;
    // The table is pushed down while level+1 has no overlap and the summed level+2 overlap stays
    // within 20 MiB, stopping at 2. Example: 5 MiB under level 2 gives level 1; if level 3 then
    // adds 18 MiB, 23 MiB stops it at 1.
    while (level < 2) {
        if (sst_range_overlaps(v, level + 1, smallest, largest)) {
            break;
        }
        std::vector<sst_metadata *> below;
        sst_get_overlapping_inputs(v, level + 2, smallest, largest, &below, nullptr, nullptr);
        total += _total(below);
        if (total > FLUSH_MAX_OVERLAP) {
            break;
        }
        ++level;
    }
    DBG_LOG(DBG_LOG_INFO, "Using level %u for memtable compaction\n", level);
    return level;
}
