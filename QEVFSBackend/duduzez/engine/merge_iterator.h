// Merging ordered cursors (engine_iter.h) into one ordered stream of the
// newest version of every key.
//
// Each input carries a rank: level (lower is newer; memtables use negative
// levels) and, inside level 0, seq (higher is newer). The heap orders entries
// by key, then level ascending, then seq descending, so the entries of one key
// always come out newest first. An entry whose key equals the last key handed
// out is older and is passed over (counted as dropped and told to the drop
// callback), whichever pairs the heap happened to compare.
//
// A chained iterator reads the files of one level (1 to 6: disjoint, in key
// order) one after the other as a single cursor. Level-0 files overlap, so
// each gets a cursor of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "duduzez/engine/engine_iter.h"

struct buffer;
struct heap;
struct sst;
struct sst_metadata;

using engine_drop_fn = void (*)(void *arg, const buffer *key, const buffer *value);

struct merge_input {
    engine_iter *it;  // owned by the merge iterator
    int32_t level;
    uint32_t seq;
};

struct merge_iterator {
    heap *h;
    std::vector<merge_input> inputs;
    merge_input *current;
    buffer *last_key;
    uint32_t has_last;
    uint32_t skip_deletions;  // 1: deletion markers are never handed out
    uint64_t dropped;
    engine_drop_fn drop_cb;
    void *drop_arg;
};

// A cursor over files (given in key order, disjoint), the first sought to key
// (NULL: its first entry), the later ones read from their start. Holds the
// files while it lives. NULL for an empty list.
engine_iter *chained_iterator_new_seek(sst *set, const std::vector<sst_metadata *> &files,
                                       const buffer *key);

// The same cursor from the first entry of the first file.
engine_iter *chained_iterator_new(sst *set, const std::vector<sst_metadata *> &files);

// A merge over inputs (taking them over), positioned on its first entry.
// skip_deletions hides deletion markers (scans); compactions see them.
merge_iterator *merge_iterator_new(std::vector<merge_input> inputs, uint32_t skip_deletions,
                                   engine_drop_fn drop_cb, void *drop_arg);
int merge_iterator_valid(const merge_iterator *m);
void merge_iterator_next(merge_iterator *m);
const buffer *merge_iterator_key(const merge_iterator *m);
const buffer *merge_iterator_value(const merge_iterator *m);
// 1 for a deletion marker.
int merge_iterator_opt(const merge_iterator *m);
void merge_iterator_free(merge_iterator *m);
// The merge as a cursor of its own (taking it over): freeing the cursor frees
// the merge.
engine_iter *merge_iterator_as_iter(merge_iterator *m);
