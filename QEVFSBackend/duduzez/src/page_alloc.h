// The page allocator: hands out and takes back the cluster-sized pages that
// hold file data. Free pages live at three levels: a short in-memory list of
// extents for fast reuse, P_ records in the engine for runs that do not fit in
// memory, and whole free chunks of the stream, taken when nothing else is left
// and given back as soon as a chunk is entirely free. No extent or P_ run
// crosses a chunk boundary.
//
// Accounting rule: a page is always in exactly one place — named by a D_
// record, in the in-memory list, inside a P_ run, inside a free chunk, or held
// by a caller between pop and its D_ put (or between deleting its D_ record and
// push). A step that cannot record pages where it meant to (a P_ put or a chunk
// give-back that fails) keeps them in memory; the in-memory list is written
// to P_ records at shut-down (fdfs_page_flush). Pages that only the in-memory
// list (or a caller) held at a crash are recorded nowhere, never handed out
// twice; the start after such an end finds them again (fdfs_page_reclaim,
// fdfs_chunk_reclaim).
//
// Engine scans are closed before any other engine call. Every operation runs in
// a task on the volume's mount loop and holds the task lock "alloclock" for
// writing (statistics and dumps for reading) across its engine and stream
// calls. The allocator takes no other lock; callers may hold the object lock.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/sched_lock.h"

struct fs_ctx;

struct fdfs_page_extent {
    fdfs_page_extent *next;
    fdfs_page_extent *prev;
    uint64_t start;
    uint32_t page_cnt;
};

struct fdfs_page_allocator {
    fdfs_page_extent extents;  // circular list head; the most recently added first
    uint32_t total;            // pages in the list
    sched_lock lock;           // "alloclock"
    uint64_t cached_free;
    uint64_t cached_at;  // monotonic ms
    uint8_t cache_valid;
};

// The empty allocator in ctx->alloc (the hint is unused). 0.
int fdfs_page_init(fs_ctx *ctx, uint32_t hint);
// Frees the in-memory list (without writing it anywhere).
void fdfs_page_dinit(fs_ctx *ctx);
// Takes a run of 1 to count pages (count > 0): 0 with start and got, or the
// failing call's error (ENOSPC from a full stream).
int fdfs_page_pop(fs_ctx *ctx, uint64_t *start, uint32_t count, uint32_t *got);
// Gives back count pages from start (any run; chunks wholly covered go back to
// the stream). 0, or an error after which the pages not yet recorded stay in
// memory; ENOMEM only when even the in-memory record cannot be made, in which
// case the caller still holds the pages that were not taken.
int fdfs_page_push(fs_ctx *ctx, uint64_t start, uint32_t count);
// Free pages held in memory (cached for 2 s between changes). 0.
int fdfs_page_stats(fs_ctx *ctx, uint64_t *free);
// Writes the in-memory list to P_ records (merging with the run at its chunk's
// first page, giving back chunks made whole). Extents that cannot be written
// stay in memory. 0 or the first error.
int fdfs_page_flush(fs_ctx *ctx);
// Logs the in-memory list and the P_ records.
void fdfs_page_dump(fs_ctx *ctx);

// ---- Releasing the pages of an object --------------------------------------------
// The building blocks of punch and of deferred-delete recovery. The caller
// holds the object lock for writing (punch) or runs before any call can reach
// the object (recovery).

struct fdfs_page_run {
    uint64_t first_cluster;
    uint64_t first_page;
    uint32_t count;  // clusters first_cluster.. map to pages first_page..
};

// The live D_ records of oid from cluster first_cluster on, as runs of
// consecutive clusters on consecutive pages (each at most 8 MiB of pages).
// The scan is closed when this returns. 0; EBADMSG for a D_ value that is not
// 8 bytes (nothing collected then).
int fdfs_page_collect(fs_ctx *ctx, uint64_t oid, uint64_t first_cluster,
                      std::vector<fdfs_page_run> *runs);
// Releases runs, the last one first: deletes each run's D_ records as one
// edit group, then pushes its pages. 0, or the first error (a negative errno);
// the failing run and the runs before it stay in place, records and pages.
// `last_key` (optional, `last_len` bytes) is deleted in the group of the
// final run, or in a group of its own when there is no run: a record that
// must go with the object's last pages and not before them.
int fdfs_page_release(fs_ctx *ctx, uint64_t oid, const std::vector<fdfs_page_run> &runs,
                      const char *last_key = nullptr, uint32_t last_len = 0);
// collect + release: every page of oid from first_cluster on. 0 or a negative
// errno (-EBADMSG for a damaged D_ value).
int fdfs_page_release_object(fs_ctx *ctx, uint64_t oid, uint64_t first_cluster,
                             const char *last_key = nullptr, uint32_t last_len = 0);

// Start-up only, before any call can take or give pages: every page of a chunk
// that holds a page named by a D_ record, a P_ run or the in-memory list, and
// that nothing names,
// was held in memory by a process that died (the in-memory list, a run between
// its pop and its D_ put, a piece between its D_ deletions and its push); it
// goes back to the allocator. Chunks of which no page is named stay as they
// are (fdfs_chunk_reclaim looks at them). *reclaimed counts the pages. 0, or
// EBADMSG for a damaged record (nothing reclaimed), or an engine error.
int fdfs_page_reclaim(fs_ctx *ctx, uint64_t *reclaimed);
// Start-up only, after fdfs_page_reclaim, before any call can reach the file
// system: gives back to the stream every taken chunk that nothing names, no
// engine file (db_file_chunks) and no page of the allocator (D_, P_, the
// in-memory list); chunk 0 stays the volume's. Such a chunk was held only in
// memory by a process that died: an allocator chunk all of whose pages were
// in memory or in flight, or an engine file being made, grown or removed.
// The engine and the allocator are the only takers of chunks, and with the
// merge task held off every chunk they hold is named, so none of these can
// be reached any more. *reclaimed counts the chunks. 0; EOPNOTSUPP when the
// engine keeps its files elsewhere or the stream cannot tell which chunks are
// taken; EBADMSG for a damaged page record or an engine error (nothing given
// back then).
int fdfs_chunk_reclaim(fs_ctx *ctx, uint64_t *reclaimed);
