// Level compaction: merging a level's files with the overlapping files of the
// next level into new files of the next level, and moving a lone file down
// without rewriting it. Runs only in the merge task (merge_task.h).
//
// Every change of the table set a compaction makes (a move, or the install of
// all outputs with the removal of all inputs) is one atomic manifest update;
// on any failure the inputs stay in force and the outputs are removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct buffer;
struct engine_iter;
struct sst;
struct sst_metadata;
struct sst_version;

// Outputs are cut once they overlap this many bytes of the level below the
// output level, and once they hold this many bytes of entries.
inline constexpr uint64_t COMPACTION_MAX_BOUNDARY_OVERLAP = 20971520;
inline constexpr uint64_t COMPACTION_OUTPUT_BYTES = 8388608;
inline constexpr uint64_t COMPACTION_EXPAND_LIMIT = 25 * 2097152;
inline constexpr uint32_t COMPACTION_DEEPEST_INPUT = 5;

struct compaction {
    sst *set;
    sst_version *v;  // held: the inputs are read from it
    uint32_t level;
    std::vector<sst_metadata *> current;   // inputs of `level`
    std::vector<sst_metadata *> parent;    // inputs of level + 1
    std::vector<sst_metadata *> boundary;  // files of level + 2 under the inputs
    size_t overlap_position;
    uint64_t overlap_bytes;
    uint32_t seen_key;
    buffer *last_seen;
    uint64_t kept;
    uint64_t dropped_markers;
};

// One set of input files of a level: its files (held by the range) and the
// smallest and largest key among them.
struct file_range {
    buffer *smallest;
    buffer *largest;
    std::vector<sst_metadata *> files;
    uint32_t level;
    int32_t start;  // index of the first file under the boundary; -1 unset
};

// An empty range of `level`; NULL for a level above the deepest.
file_range *file_range_new(uint32_t level);
// Releases the files it holds and the range. NULL allowed.
void file_range_free(file_range *range);
// Total size of its files.
uint64_t file_range_size(const file_range *range);
// Logs "<title> FileRange: <smallest> <largest>" and a line per file (info).
void file_range_debug(const file_range *range, const char *title);

// Chooses the inputs for `level`. Returns the run, or NULL: nothing to do,
// level above 5, or a lone file was moved to the next level (*moved 1) or its
// move could not be recorded (*moved the error as a negative number; the file
// stays where it was).
compaction *compaction_new(sst *set, uint32_t level, int *moved);
void compaction_free(compaction *run);
// 1 when a deletion marker for key can be dropped: no level below the output
// level holds a file whose range covers key.
int compaction_is_base_level_for(compaction *run, const buffer *key);
// 1 when the output written so far should end before key.
int compaction_exceeds_overlap(compaction *run, const buffer *key);

// Writes the entries of `it` from its position to its end into new tables of
// `level`, cutting at the overlap and size limits when run is given (a flush
// passes none and gets one table). Deletion markers the run can drop are left
// out. The records (held for the caller, not yet listed) are appended to
// outputs. On error every table made here is removed and the error returned.
int sst_write_tables(sst *set, uint32_t level, engine_iter *it, compaction *run,
                     std::vector<sst_metadata *> *outputs);

// A compaction output whose finish fails with a transient error (EIO, ENOMEM,
// EAGAIN, ENETDOWN, ECONNABORTED, ETIMEDOUT, either sign) is finished again
// after a pause, for as long as the window from the first try lasts and the
// set is not closing; then, or at once for any other error, the compaction is
// abandoned with the inputs in force. Defaults 1000 ms and 600000 ms; 0 restores a default. Tests
// only.
void compaction_set_finish_retry(uint32_t pause_ms, uint32_t window_ms);

// Runs one compaction of the scored level (set->compaction_level). 0 when
// there was nothing to do or the change is in force; else the error, the
// inputs staying in force.
int sst_compact(sst *set);
// Runs one compaction of `level`, whatever the scores say. A lone file's move
// that cannot be recorded is reported like any failed compaction.
int sst_compact_level(sst *set, uint32_t level);

// ---- Scores ---------------------------------------------------------------------

inline constexpr uint64_t LEVEL1_BYTES = 10485760;
inline constexpr uint32_t LEVEL0_COMPACT_FILES = 8;
inline constexpr uint64_t FLUSH_MAX_OVERLAP = 20971520;

// Stores the best level and its score in the set: level 0 scores 0.25 per
// file, level L the bytes of its files over 10 MiB x 10^(L-1).
void _evaluate_compaction(sst *set);
// Evaluates and, when the best score is at least 1, asks the merge task for a
// compaction (nothing for a read-only set).
void schedule_compaction(sst *set);
// The level (0, 1 or 2) for a flushed memtable holding [smallest, largest].
uint32_t sst_pick_level_for_compaction(const sst_version *v, const buffer *smallest,
                                       const buffer *largest);
