// Write-ahead log of one memtable: an engine file of 4096-byte aligned batches,
// each carrying the records of every append that arrived while the previous
// batch was being written (group commit). One append may carry several records
// (an edit group); they always go into the same batch, so a replay applies all
// of them or none.
//
// Batch (little-endian, starting at a multiple of 4096 within the file):
//   0  "BWL1" (u32 0x314C5742)
//   4  record count, u32, at least 1
//   8  payload length L, u32
//   12 CRC-32C of bytes 0-11 followed by the payload, one running checksum
//   16 payload: the records back to back in the memtable record encoding
//   16 + L: zeros up to round_up(16 + L, 4096)
//
// The file's data size is the log's valid length: the end of the last batch
// known to be complete, stored when the log switches files, closes, or is
// replayed. Replay applies batches up to the first one that fails; a failing
// batch followed only by zeros or torn bytes ends the log there. A log that
// contradicts itself (a valid batch after a damaged one, a stored length the
// batches do not reach, lengths not on 4096-byte boundaries) is refused with
// EBADMSG and left as it is.
//
// Concurrency: appends and the submit task run as tasks of the volume's mount
// loop. An append returns only after the batch holding its record is written.
#pragma once

#include <cstdint>

#include "duduzez/engine/dbio.h"

struct db;
struct skiplist;
struct stream;
struct qevfs_duduzez_task;

inline constexpr uint32_t WAL_BATCH_MAGIC = 0x314C5742;  // "BWL1"
inline constexpr uint32_t WAL_HEADER_SIZE = 16;
inline constexpr uint32_t WAL_BLOCK_SIZE = 4096;
inline constexpr uint32_t WAL_BUFFER_SIZE = 262144;
inline constexpr uint32_t WAL_MAX_QUEUE = 512;

// One waiting append; lives in the appending task's frame.
struct wal_waiter {
    wal_waiter *next;
    qevfs_duduzez_task *task;
    int result;
    bool done;
};

struct wal_log {
    db *owner;  // the owning database (only carried)
    const dbio_driver *driver;
    struct stream *stream;
    dbio *file;
    uint64_t size;  // append position = valid length of the open file
    char name[256];
    char dir[256];
    wal_waiter *queue_head;  // oldest first
    wal_waiter *queue_tail;
    uint32_t queue_count;
    uint32_t staged_records;  // records in write_buf (an append may carry several)
    qevfs_duduzez_task *submit_task;
    char *write_buf;
    uint32_t fill;
    // Counts of the last replay.
    uint32_t recovered_additions;
    uint32_t recovered_deletions;
};

// A log record with no open file, for the database's driver and stream (the
// default driver when NULL) and its table directory. NULL when the file
// handle cannot be made.
wal_log *wal_log_new(db *database, const dbio_driver *driver, stream *s, const char *dir);
// Stores the valid length and closes the open file, then creates a new log
// file "%s/%d.log" (tag 2) under a new id; 0 or the error.
int wal_log_next(wal_log *log, uint32_t *id);
// A new log record for the same database and directory with a new file; NULL
// with errno set when that fails.
wal_log *wal_log_next_new(wal_log *log, uint32_t *id);
// Reopens an existing log file for appending at its stored valid length (the
// length a replay recovered); 0 or the error.
int wal_log_reopen(wal_log *log, uint32_t id);
// Stages the record and waits until the batch holding it is written; E2BIG for
// a record over 262144 bytes; otherwise the write's result.
int wal_log_append(wal_log *log, const char *record, uint32_t size);
// As wal_log_append for `count` whole records back to back in [records,
// records + size): they are staged in one step and written in one batch.
// E2BIG when size is over 262144 bytes; 0 at once when count is 0.
int wal_log_append_records(wal_log *log, const char *records, uint32_t size, uint32_t count);
// Replays log file id into list; the file is closed afterwards and the log's
// size is the recovered valid length. 0, EBADMSG for a damaged log, ENOMEM, or
// the file layer's error. path NULL: the name "%s/%d.log" of the directory.
int wal_log_load_from(wal_log *log, const char *path, uint32_t id, skiplist *list);
// Closes the open file (without storing its length) and removes "%s/%d.log".
int wal_log_remove(wal_log *log, uint32_t id);
// Stores the valid length, closes the open file and frees the record. Waits
// for a running submit task first.
void wal_log_free(wal_log *log);

// Replays the batches of a log image of `allocated` bytes into list: applies
// batch after batch up to the first that fails and sets *recovered to where
// it starts (allocated when all are good). A failing batch followed later by
// a valid one means lost batches: EBADMSG. ENOMEM when a record cannot be
// copied. name is for the messages.
int wal_log_replay(const char *buf, uint64_t allocated, skiplist *list, const char *name,
                   uint64_t *recovered, uint32_t *additions, uint32_t *deletions);

// Checks one batch at buf with `remaining` bytes after it, without applying
// it: 0 and its padded length, EPROTO for a malformed or torn batch, EBADMSG
// for a checksum mismatch.
int wal_batch_check(const char *buf, uint64_t remaining, uint64_t *padded);
