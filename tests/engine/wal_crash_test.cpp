// The write-ahead log survives kill -9: a child process appends from several
// tasks in a loop on an image file and reports each acknowledged record; the
// parent kills it and replays the log. Every acknowledged record is there,
// each task's records form an unbroken prefix, and the log ends at the last
// whole batch.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "block_device.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/wal_log.h"
#include "engine/engine_fixture.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

using namespace engine_test;

namespace {

// 32 MiB, the size given to the sparse image file and to with_stream in both the child and the
// parent.
constexpr uint64_t kImage = 32ull * 1048576;
// Number of appender tasks the child starts; their keys run t0 through t7.
constexpr int kTasks = 8;

// An unset variable gives the fallback; a non-numeric value makes atoi return 0, which means zero
// rounds.
int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// For example, task 3 and seq 42 give "t3-000042", which the replay check parses back with
// "t%d-%d".
std::string record_key(int task, int seq) {
    char k[32];
    std::snprintf(k, sizeof k, "t%d-%06d", task, seq);
    return k;
}

// The child: never returns.
[[noreturn]] void append_forever(const std::string &image, int out) {
    qevfs_block_device *device = nullptr;
    // Exit codes 2 to 5 mark where the child gave up; the parent expects death by SIGKILL, so any
    // of them fails the status assertion and prints the status.
    if (qevfs_block_device_open_file(image.c_str(), 0, 4096, &device) != 0) {
        _exit(2);
    }
    qevfs_test::LoopHolder loop;
    // The child formats a fresh stream, and the parent later opens the same image without
    // formatting.
    with_stream(loop.get(), device, kImage, true, [&](stream *s) {
        wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
        uint32_t id = 0;
        if (log == nullptr || wal_log_next(log, &id) != 0) {
            _exit(3);
        }
        // The id line goes out before any task starts, so the parent learns which log file to
        // replay.
        dprintf(out, "id %u\n", id);
        struct arg_t {
            wal_log *log;
            int task;
            int out;
        };
        for (int t = 0; t < kTasks; ++t) {
            scheduler_self_create_task(
                [](qevfs_mount_loop *, void *p) {
                    auto *a = static_cast<arg_t *>(p);
                    // Each task counts its own seq from 0 upward, and an "ack" line is written
                    // only after wal_log_append returned 0, so every line is a record the log
                    // claimed as stored.
                    for (int seq = 0;; ++seq) {
                        const std::string rec =
                            encode_record(record_key(a->task, seq), std::string(100, 'v'), false);
                        if (wal_log_append(a->log, rec.data(), rec.size()) != 0) {
                            _exit(4);
                        }
                        dprintf(a->out, "ack %d %d\n", a->task, seq);
                    }
                },
                new arg_t{log, t, out});
        }
        // The body never returns, so with_stream keeps the stream and tasks alive until SIGKILL.
        for (;;) {
            scheduler_self_sleep(1000);
        }
    });
    _exit(5);
}

TEST(WalCrashTest, KillNineKeepsEveryAcknowledgedRecordAndCutsTheTail) {
    const int rounds = env_int("QEVFS_WAL_CRASH_ROUNDS", 2);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        qevfs_test::TempDir dir;
        const std::string image = qevfs_test::make_sparse_file(dir.file("image"), kImage);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            append_forever(image, fds[1]);
        }
        // With its own write end closed, read returns 0 only once the dead child's end is gone and
        // the pipe is drained.
        close(fds[1]);
        // Read acknowledgements until enough arrived (more each round), then kill.
        const size_t target = 300 + 700 * static_cast<size_t>(round);
        std::string text;
        size_t acks = 0;
        uint32_t id = 0;
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Kill once, on the target or after 30 seconds, then keep reading to drain what the
            // child wrote before it died.
            if (!killed && (acks >= target || std::chrono::steady_clock::now() > deadline)) {
                kill(child, SIGKILL);
                killed = true;
            }
            pollfd p{fds[0], POLLIN, 0};
            poll(&p, 1, 100);
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n == 0) {
                break;  // the child is gone and everything it wrote was read
            }
            if (n > 0) {
                text.append(buf, n);
                // Counts newlines only in the new bytes; the id line is counted too.
                for (size_t i = text.size() - n; i < text.size(); ++i) {
                    acks += text[i] == '\n';
                }
            }
        }
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Fails when the deadline forced the kill before enough lines arrived.
        ASSERT_GE(acks, target) << "the child stopped acknowledging";

        std::map<int, int> acked;  // task -> highest acknowledged seq
        std::istringstream lines(text);
        std::string word;
        while (lines >> word) {
            if (word == "id") {
                lines >> id;
            } else {
                int t = 0, seq = 0;
                lines >> t >> seq;
                // An unseen task starts at -1, so its first ack always wins.
                acked[t] = std::max(acked.count(t) ? acked[t] : -1, seq);
            }
        }
        ASSERT_NE(id, 0u);

        qevfs_block_device *device = nullptr;
        ASSERT_EQ(0, qevfs_block_device_open_file(image.c_str(), 0, 4096, &device));
        qevfs_test::LoopHolder loop;
        with_stream(loop.get(), device, kImage, false, [&](stream *s) {
            wal_log *log = wal_log_new(nullptr, &g_dobj_drv, s, "/si");
            skiplist *list = skiplist_new(SKIPLIST_CAPACITY, nullptr, nullptr);
            skiplist_acquire(list);
            // Replay must succeed after a crash: a torn tail has to be cut, not refused.
            ASSERT_EQ(0, wal_log_load_from(log, nullptr, id, list));
            std::map<int, std::set<int>> present;
            buffer *k = buffer_new(0);
            for (skiplist_node *n = skiplist_first(list); n != list->header; n = n->forward[0]) {
                int del = 0;
                memtable_extract_node(n, k, nullptr, &del);
                int t = 0, seq = 0;
                ASSERT_EQ(2,
                          std::sscanf(std::string(k->mem, k->length).c_str(), "t%d-%d", &t, &seq));
                present[t].insert(seq);
            }
            buffer_free(k);
            // For example, seqs {0,1,2,4} have size 4 but a highest of 4, so the gap at 3 fails
            // the size check.
            for (const auto &[t, top] : acked) {
                const std::set<int> &seqs = present[t];
                ASSERT_FALSE(seqs.empty()) << t;
                // Acknowledged ones are all there, and nothing is missing below the highest.
                EXPECT_GE(*seqs.rbegin(), top) << t;
                EXPECT_EQ(static_cast<int>(seqs.size()), *seqs.rbegin() + 1) << t;
            }
            // The log ends where the last whole batch ends.
            dbio *f = nullptr;
            ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
            const std::string name = "/si/" + std::to_string(id) + ".log";
            ASSERT_EQ(0, dbio_open(f, name.c_str(), id, DBIO_TAG_LOG));
            // The whole allocation is read, which can be larger than the stored valid length.
            std::vector<uint8_t> bytes(dbio_get_allocated_size(f));
            ASSERT_EQ(0, dbio_load_to_mem(f, bytes.data(), bytes.size()));
            // Replay stores the end it recovered as the file's valid length.
            EXPECT_EQ(dbio_get_stored_data_size(f), log->size);
            dbio_close(f);
            dbio_free(f);
            const auto batches = parse_log(bytes);
            ASSERT_FALSE(batches.empty());
            EXPECT_EQ(batches.back().offset + batches.back().padded, log->size);
            size_t records = 0;
            for (const auto &b : batches) {
                records += b.records.size();
            }
            // Every record the child wrote is a put, so the parsed record count must match the
            // additions replay counted.
            EXPECT_EQ(records, log->recovered_additions);
            skiplist_release(&list);
            wal_log_free(log);
        });
        qevfs_block_device_close(device);
    }
}

}  // namespace
