// The merge task of a database: one task on the volume's mount loop that
// writes handed-over memtables out as tables (flushes) and runs level
// compactions (compaction.h) while the level scores ask for them.
//
// A hand-over or a flush that fails is undone: the memtable stays where it
// was (active, or immutable and named in the manifest), the partial table is
// removed, and the next try waits longer each time.
#pragma once

#include <cstdint>

struct memtable;
struct sst;
struct qevfs_mount_loop;

inline constexpr uint32_t MERGE_RETRY_FIRST_MS = 100;
inline constexpr uint32_t MERGE_RETRY_MAX_MS = 5000;

// Hands the memtable to the merge task. Not final: a new active memtable
// takes its place (db_memtable_reset). Final (close): the database keeps no
// active memtable. 0; EAGAIN when a merge is pending or the memtable has no
// log yet; or the error of the switch, the hand-over then undone.
int sst_merge(sst *set, memtable *mt, int final);
// Starts the merge task on the calling thread's loop; 0 or ENOMEM.
int sst_merge_start(sst *set);
// Asks the merge task to end and waits for it; frees an immutable memtable
// still waiting (its log stays named in the manifest for the next open).
void sst_merge_stop(sst *set);
void merge_thread(qevfs_mount_loop *loop, void *set);
// Writes the immutable memtable out as one table and records it together with
// "no immutable log" in one manifest update; 0 or the error (nothing changed).
int sst_merge_real(sst *set);
