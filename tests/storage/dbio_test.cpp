// The engine file layer on dynamic objects of a file stream over sparse image
// files (plain and under the XTS device), on a real mount loop: any alignment
// against a model, the driver calls an unaligned request makes, appends, maps,
// reopen, and the file lock's owner rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dynamic_obj.h"
#include "duduzez/stream/stream.h"
#include "storage/stream_fixture.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

using namespace storage_test;

namespace {

// Exercises the engine file layer over a stream region on a test medium, once for each medium
// kind. Each test body runs inside a mount-loop task through on_stream, which formats or reopens
// the region first and finalizes it afterwards. A recording driver wraps the dobj driver's read
// and write slots, so a test can assert the exact driver calls one engine request makes; g_calls
// is global state that each test clears just before the request it inspects. Files are made in
// probe, newid, create order and torn down with close_file. The last test, outside the fixture,
// covers environment setup, mkdirp and the default driver's refusal to create.
constexpr uint64_t kMiB = 1048576;
// Size of both the medium image and the stream region that on_stream opens over it.
constexpr uint64_t kImage = 48 * kMiB;

// The "dobj" driver with its I/O slots observed.
struct driver_call {
    char op;  // 'r' or 'w'
    uint64_t offset;
    uint32_t length;
    const void *buffer;
    int result;
};
// Only appended to by the recording wrappers and never trimmed, so calls made earlier in a test
// stay here until the test clears it.
std::vector<driver_call> g_calls;

// Copies every slot of g_dobj_drv, then replaces read and write with captureless lambdas, which
// convert to plain function pointers. Because they cannot capture, they call the global g_dobj_drv
// directly, then record the call and pass the result through unchanged.
dbio_driver make_recording_driver() {
    dbio_driver d = g_dobj_drv;
    d.write = [](dbio *f, const void *b, uint64_t off, uint32_t len) {
        const int r = g_dobj_drv.write(f, b, off, len);
        g_calls.push_back({'w', off, len, b, r});
        return r;
    };
    d.read = [](dbio *f, void *b, uint64_t off, uint32_t len) {
        const int r = g_dobj_drv.read(f, b, off, len);
        g_calls.push_back({'r', off, len, b, r});
        return r;
    };
    return d;
}
const dbio_driver g_recording_drv = make_recording_driver();

struct aligned_buf {
    // Allocates one extra block so that p + 1 still has n bytes behind it. The tests treat p as
    // block-aligned and p + 1 as unaligned. Copying is deleted so the buffer is freed exactly
    // once.
    explicit aligned_buf(size_t n) : p(static_cast<uint8_t *>(xmalloc(n + 4096))) {}
    ~aligned_buf() { xfree(p); }
    aligned_buf(const aligned_buf &) = delete;
    aligned_buf &operator=(const aligned_buf &) = delete;
    uint8_t *p;
};

class DbioTest : public ::testing::TestWithParam<medium_kind> {
  protected:
    // loop_ is declared before medium_, so it is built first and destroyed last.
    DbioTest() : medium_(GetParam(), kImage) {}

    // With format set, a new region is created and one chunk is taken before the body runs;
    // otherwise the existing region on the medium is opened. The region is finalized after the
    // body returns, so the body must close its files itself.
    void on_stream(bool format, const std::function<void(stream *)> &body) {
        ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      if (format) {
                          ASSERT_EQ(0, stream_create_qevfs_block_device_region(
                                           &s, medium_.device(), "qevfs://image", 0, kImage));
                          // The chunk number is written into this variable and is never checked.
                          uint32_t zero = 1;
                          ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                      } else {
                          ASSERT_EQ(0, stream_init_qevfs_block_device_region(
                                           &s, medium_.device(), "qevfs://image", 0, kImage));
                      }
                      body(s);
                      stream_fini_qevfs_block_device(s);
                  }));
    }

    // A new file through the engine's calling order.
    static dbio *new_file(stream *s, const char *name, const dbio_driver *drv = &g_dobj_drv,
                          uint32_t tag = DBIO_TAG_TABLE) {
        // The steps are EXPECTs rather than ASSERTs, so a failed probe, newid or create still
        // returns f and the test goes on.
        dbio *f = nullptr;
        EXPECT_EQ(0, dbio_probe(&f, drv, s));
        uint32_t id = 0;
        EXPECT_EQ(0, dbio_newid(f, &id));
        EXPECT_EQ(0, dbio_create(f, name, id, tag));
        return f;
    }

    // The handle is freed even when the close fails.
    static void close_file(dbio *f) {
        EXPECT_EQ(0, dbio_close(f));
        dbio_free(f);
    }

    qevfs_test::LoopHolder loop_;
    Medium medium_;
};

TEST_P(DbioTest, SmallWriteToANewFileReadsBackOneZeroPaddedBlock) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000001.sst", &g_recording_drv);
        // Cleared after creation so that only the write's own calls are counted.
        g_calls.clear();
        std::vector<uint8_t> data(100, 0x5A);
        EXPECT_EQ(0, dbio_write(f, data.data(), 0, 100));
        // A 100-byte write inside block 0 becomes a read-modify-write of that whole 4096-byte
        // block: one read, then one write.
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].op, 'r');
        EXPECT_EQ(g_calls[0].length, 4096u);
        // The read lies past the end of the new file and fails with EINVAL. The layer still goes
        // on and writes the block, with zeros beyond the caller's data.
        EXPECT_EQ(g_calls[0].result, EINVAL);  // past the end: accepted as zeros
        EXPECT_EQ(g_calls[1].op, 'w');
        EXPECT_EQ(g_calls[1].offset, 0u);
        EXPECT_EQ(g_calls[1].length, 4096u);
        // Writing one block leaves one MiB allocated.
        EXPECT_EQ(dbio_get_allocated_size(f), kMiB);
        std::vector<uint8_t> back(4096, 0xFF);
        EXPECT_EQ(0, dbio_read(f, back.data(), 0, 4096));
        EXPECT_EQ(std::memcmp(back.data(), data.data(), 100), 0);
        // Bytes 100 through 4095 must come back as zeros, which proves the padding was written.
        EXPECT_EQ(std::count(back.begin() + 100, back.end(), 0), 4096 - 100);
        close_file(f);
    });
}

TEST_P(DbioTest, AlignedRequestsGoStraightOrThroughOneCopy) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000002.sst", &g_recording_drv);
        // Holds 8193 bytes so that the copy starting at p + 1 has a full 8192 bytes.
        aligned_buf buf(8192 + 1);
        std::memset(buf.p, 0x11, 8193);
        g_calls.clear();
        // Offset, length and buffer are all block-aligned, so the driver gets the caller's pointer
        // with no merge reads.
        EXPECT_EQ(0, dbio_write(f, buf.p, 4096, 8192));
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].buffer, buf.p);  // no copy
        g_calls.clear();
        // Only the buffer is misaligned. The layer makes one aligned copy and still needs no
        // reads, because offset and length are whole blocks.
        EXPECT_EQ(0, dbio_write(f, buf.p + 1, 4096, 8192));
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_NE(g_calls[0].buffer, buf.p + 1);  // one aligned copy
        EXPECT_EQ(reinterpret_cast<uintptr_t>(g_calls[0].buffer) % 4096, 0u);
        EXPECT_EQ(g_calls[0].length, 8192u);
        // A long unaligned span reads back only its two edge blocks.
        std::vector<uint8_t> big(40000, 0x22);
        g_calls.clear();
        // Bytes 100 to 40099 touch blocks 0 to 9, which is 10 blocks or 40960 bytes. Only block 0
        // and block 9 (offset 9 × 4096 = 36864) are partial, so only those two are read before a
        // single 40960-byte write.
        EXPECT_EQ(0, dbio_write(f, big.data(), 100, big.size()));
        ASSERT_EQ(g_calls.size(), 3u);
        EXPECT_EQ(g_calls[0].op, 'r');
        EXPECT_EQ(g_calls[0].offset, 0u);
        EXPECT_EQ(g_calls[1].op, 'r');
        EXPECT_EQ(g_calls[1].offset, 36864u);
        EXPECT_EQ(g_calls[2].op, 'w');
        EXPECT_EQ(g_calls[2].length, 40960u);
        close_file(f);
    });
}

TEST_P(DbioTest, AnyAlignmentMatchesAModelAndSurvivesReopen) {
    std::vector<uint8_t> model;
    uint64_t id = 0;
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000003.log", &g_dobj_drv, DBIO_TAG_LOG);
        id = f->id;
        // The fixed seed makes the 250 steps the same on every run.
        std::mt19937_64 rng(17);
        std::vector<uint8_t> src(70000 + 1);
        for (int step = 0; step < 250; ++step) {
            const bool aligned = rng() % 4 == 0;
            uint64_t offset = rng() % (3 * kMiB);
            uint32_t length = static_cast<uint32_t>(rng() % 70000);
            if (aligned) {
                // About one step in four rounds offset and length down to whole blocks, and the
                // length may then become 0.
                offset &= ~uint64_t{4095};
                length &= ~uint32_t{4095};
            }
            // About two steps in three write. A read happens only when the offset lies inside what
            // the model already holds.
            if (rng() % 3 != 0) {
                for (uint32_t i = 0; i < length; ++i) {
                    src[i + 1] = static_cast<uint8_t>(rng());
                }
                const uint8_t *from = src.data() + 1;  // never 4096-aligned
                ASSERT_EQ(0, dbio_write(f, from, offset, length)) << step;
                if (model.size() < offset + length) {
                    // resize zero-fills any gap, so reads over never-written space are expected to
                    // return zeros.
                    model.resize(offset + length);
                }
                std::memcpy(model.data() + offset, from, length);
            } else if (offset < model.size()) {
                // Clamped to the model's end so that the read never asks for bytes the model does
                // not define.
                length = static_cast<uint32_t>(std::min<uint64_t>(length, model.size() - offset));
                // One spare byte lets the destination start at an unaligned address.
                std::vector<uint8_t> back(length + 1);
                ASSERT_EQ(0, dbio_read(f, back.data() + 1, offset, length)) << step;
                ASSERT_EQ(std::memcmp(back.data() + 1, model.data() + offset, length), 0) << step;
            }
        }
        // The data size is set explicitly before closing, and after the reopen both the data size
        // and the stored data size must equal it.
        EXPECT_EQ(0, dbio_set_data_size(f, model.size()));
        close_file(f);
    });
    // The medium itself is reopened, so the second on_stream reopens the existing region instead
    // of formatting it.
    medium_.reopen();
    on_stream(false, [&](stream *s) {
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        ASSERT_EQ(0, dbio_open(f, "000003.log", id, DBIO_TAG_LOG));
        EXPECT_EQ(dbio_get_data_size(f), model.size());
        EXPECT_EQ(dbio_get_stored_data_size(f), model.size());
        ASSERT_EQ(0, dbio_map(f));
        // The mapping covers exactly the data size, not the allocated size.
        ASSERT_EQ(static_cast<size_t>(f->map_end - f->map_buffer), model.size());
        EXPECT_EQ(std::memcmp(f->map_buffer, model.data(), model.size()), 0);
        std::vector<uint8_t> head(5000);
        EXPECT_EQ(0, dbio_load_to_mem(f, head.data(), head.size()));
        EXPECT_EQ(std::memcmp(head.data(), model.data(), head.size()), 0);
        // Asking to load one byte more than the allocation is refused with EINVAL.
        EXPECT_EQ(EINVAL, dbio_load_to_mem(f, head.data(), dbio_get_allocated_size(f) + 1));
        close_file(f);
    });
}

TEST_P(DbioTest, AppendsFollowEachOther) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000004.log", &g_dobj_drv, DBIO_TAG_LOG);
        const std::string a(10, 'a'), b(20, 'b');
        EXPECT_EQ(0, dbio_append(f, dbio_piece{a.data(), a.size()}));
        EXPECT_EQ(0, dbio_append(f, dbio_piece{b.data(), b.size()}));
        // Each append starts where the last one ended: 10 bytes, then 20 more, for 30.
        EXPECT_EQ(f->append_position, 30u);
        char back[30];
        EXPECT_EQ(0, dbio_read(f, back, 0, 30));
        EXPECT_EQ(std::string(back, 30), a + b);
        // A piece length of 2^32 does not fit the 32-bit lengths the driver takes. It is refused
        // with EINVAL, and the append position stays at 30.
        EXPECT_EQ(EINVAL, dbio_append(f, dbio_piece{a.data(), 1ull << 32}));
        EXPECT_EQ(f->append_position, 30u);
        close_file(f);
    });
}

TEST_P(DbioTest, MapReadsInPiecesAndRefusesAnEmptyFile) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "MANIFEST-000001", &g_recording_drv, DBIO_TAG_MANIFEST);
        // Mapping a file whose data size is 0 fails with ENOMEM and leaves no buffer behind.
        EXPECT_EQ(ENOMEM, dbio_map(f));  // data size 0
        EXPECT_EQ(f->map_buffer, nullptr);
        std::vector<uint8_t> data(100000);
        for (size_t i = 0; i < data.size(); ++i) {
            // The pattern i × 7 taken modulo 256 makes a misplaced piece show up in the memcmp.
            data[i] = static_cast<uint8_t>(i * 7);
        }
        ASSERT_EQ(0, dbio_write(f, data.data(), 0, data.size()));
        ASSERT_EQ(0, dbio_set_data_size(f, data.size()));
        g_calls.clear();
        ASSERT_EQ(0, dbio_map(f));
        // 100000 bytes are mapped with 64 KiB reads. The remainder of 34464 bytes rounds up to 9
        // blocks, or 36864 bytes.
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].offset, 0u);
        EXPECT_EQ(g_calls[0].length, 65536u);
        EXPECT_EQ(g_calls[1].offset, 65536u);
        EXPECT_EQ(g_calls[1].length, 36864u);  // 100000 - 65536, to whole blocks
        EXPECT_EQ(std::memcmp(f->map_buffer, data.data(), data.size()), 0);
        close_file(f);
    });
}

TEST_P(DbioTest, RemoveRenameAndFreeid) {
    on_stream(true, [&](stream *s) {
        uint64_t total = 0, used0 = 0, used = 0;
        // used0 is the stream's usage before the file exists. It is the baseline that remove and
        // freeid must bring usage back to.
        ASSERT_EQ(0, stream_get_stats(s, &total, &used0, nullptr));
        dbio *f = new_file(s, "000009.sst");
        const uint64_t id = f->id;
        uint8_t b[4096] = {3};
        ASSERT_EQ(0, dbio_write(f, b, 0, sizeof b));
        EXPECT_EQ(0, dbio_rename(f, "000009.sst", "000010.sst", id));
        // Rename also updates the name held in the open handle.
        EXPECT_STREQ(f->name, "000010.sst");
        close_file(f);

        dbio *g = nullptr;
        ASSERT_EQ(0, dbio_probe(&g, &g_dobj_drv, s));
        // Opening under the old name fails as missing and leaves no name in the handle.
        EXPECT_EQ(-ENOENT, dbio_open(g, "000009.sst", id, DBIO_TAG_TABLE));
        EXPECT_EQ(nullptr, g->name);
        // Removing with a name that does not match the id is treated as missing and frees nothing.
        EXPECT_EQ(-ENOENT, dbio_remove(g, "000011.sst", id));
        EXPECT_EQ(0, dbio_remove(g, "000010.sst", id));
        ASSERT_EQ(0, stream_get_stats(s, &total, &used, nullptr));
        EXPECT_EQ(used, used0);
        // An id taken for a create that is abandoned goes back.
        uint32_t spare = 0;
        // Taking an id counts as stream usage until freeid returns it.
        ASSERT_EQ(0, dbio_newid(g, &spare));
        EXPECT_EQ(0, dbio_freeid(g, spare));
        ASSERT_EQ(0, stream_get_stats(s, &total, &used, nullptr));
        EXPECT_EQ(used, used0);
        dbio_free(g);
    });
}

TEST_P(DbioTest, OnlyTheTaskHoldingTheLockSkipsIt) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000012.sst");
        // This struct lives on this task's stack and is shared with the spawned task, which
        // reports its result and completion through it.
        struct other_writer {
            dbio *file;
            int done = 0;
            int result = -1;
        } other{f};
        // The holder writes under its own lock without waiting on itself.
        ASSERT_EQ(0, sched_lock_wrlock(&f->file_lock));
        const char mine[] = "holder";
        EXPECT_EQ(0, dbio_write(f, mine, 0, sizeof mine));
        // Another task's write must wait for the holder.
        ASSERT_NE(nullptr, scheduler_self_create_task(
                               [](qevfs_mount_loop *, void *arg) {
                                   auto *o = static_cast<other_writer *>(arg);
                                   const char theirs[] = "other";
                                   o->result = dbio_write(o->file, theirs, 100, sizeof theirs);
                                   o->done = 1;
                               },
                               &other));
        // After 30 units of sleep, the other task must still be blocked on the lock.
        scheduler_self_sleep(30);
        EXPECT_EQ(other.done, 0);
        ASSERT_EQ(0, sched_lock_unlock(&f->file_lock));
        // Polls for up to 200 × 5 = 1000 units after the unlock for the blocked write to finish.
        for (int i = 0; i < 200 && other.done == 0; ++i) {
            scheduler_self_sleep(5);
        }
        ASSERT_EQ(other.done, 1);
        EXPECT_EQ(other.result, 0);
        // 106 bytes covers "other" and its terminator at offsets 100 to 105.
        char back[106];
        EXPECT_EQ(0, dbio_read(f, back, 0, sizeof back));
        EXPECT_STREQ(back, "holder");
        EXPECT_STREQ(back + 100, "other");
        close_file(f);
    });
}

TEST_P(DbioTest, DamagedObjectHeadFailsToOpen) {
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000013.sst");
        const uint64_t id = f->id;
        uint8_t b[10] = {};
        ASSERT_EQ(0, dbio_write(f, b, 0, sizeof b));
        close_file(f);
        uint8_t count[4];
        put_le32(count, 0x10000);
        // Overwrites four bytes at offset 88 of chunk id with the little-endian value 0x10000, so
        // the file's stored head no longer parses.
        ASSERT_EQ(0, stream_write_chunk(s, static_cast<uint32_t>(id), 88, 4, count, 1));
        dbio *g = nullptr;
        ASSERT_EQ(0, dbio_probe(&g, &g_dobj_drv, s));
        // A damaged head gives positive EBADMSG, not -ENOENT, so it is never taken for a missing
        // file.
        EXPECT_EQ(EBADMSG, dbio_open(g, "000013.sst", id, DBIO_TAG_TABLE));
        dbio_free(g);
    });
}

// The version set takes -ENOENT, and only it, as "no such file": every way a
// file can be missing gives it, and nothing else does.
TEST_P(DbioTest, EveryMissingFileIsMinusTwo) {
    // This test checks every way a file can be missing, then deletes a real file and checks it is
    // gone for good.
    on_stream(true, [&](stream *s) {
        dbio *f = new_file(s, "000014.log", &g_dobj_drv, DBIO_TAG_LOG);
        const uint64_t id = f->id;
        uint8_t b[100] = {9};
        ASSERT_EQ(0, dbio_append(f, dbio_piece{b, sizeof b}));
        close_file(f);
        uint64_t total = 0, used = 0;
        // total and used are captured after the file is closed. Each case below must then fail
        // without changing them.
        ASSERT_EQ(0, stream_get_stats(s, &total, &used, nullptr));
        dbio *g = nullptr;
        ASSERT_EQ(0, dbio_probe(&g, &g_dobj_drv, s));
        struct missing_case {
            const char *what;
            const char *name;
            uint64_t id;
        };
        // The id in these cases is either right with the wrong name, one past the stream's chunk
        // count, the largest 32-bit chunk number, or too wide for 32 bits.
        const missing_case cases[] = {
            {"another name", "000015.log", id},
            {"a chunk past the stream", "000014.log", total},
            {"the last chunk number", "000014.log", UINT32_MAX},
            {"an id past 32 bits", "000014.log", 1ull << 32},
        };
        for (const missing_case &c : cases) {
            EXPECT_EQ(-ENOENT, dbio_open(g, c.name, c.id, DBIO_TAG_LOG)) << c.what;
            // A failed open must leave no handle open in g.
            EXPECT_EQ(nullptr, g->handle) << c.what;
        }
        ASSERT_EQ(0, dbio_open(g, "000014.log", id, DBIO_TAG_LOG));
        EXPECT_EQ(0, dbio_delete(g));
        EXPECT_EQ(0, dbio_close(g));
        uint64_t after = 0;
        ASSERT_EQ(0, stream_get_stats(s, &total, &after, nullptr));
        // Delete followed by close frees exactly two chunks.
        EXPECT_EQ(after, used - 2);  // head and data chunk back in the stream
        // The deleted head is still stored, but names no file any more.
        EXPECT_EQ(-ENOENT, dbio_open(g, "000014.log", id, DBIO_TAG_LOG));
        // A deleted file cannot be removed again, and the usage check that follows shows nothing
        // more was freed.
        EXPECT_EQ(-ENOENT, dbio_remove(g, "000014.log", id));
        ASSERT_EQ(0, stream_get_stats(s, &total, &after, nullptr));
        EXPECT_EQ(after, used - 2);
        dbio_free(g);
    });
}

// Runs every fixture test once for each medium kind, and names each instance after the kind.
INSTANTIATE_TEST_SUITE_P(Media, DbioTest, ::testing::Values(medium_kind::file, medium_kind::xts),
                         [](const auto &info) { return std::string(medium_name(info.param)); });

TEST(DbioEnv, KindsAndTheUnselectedDefaultDriver) {
    qevfs_test::TempDir dir;
    dbio_env *env = nullptr;
    int dummy = 0;
    // An unknown kind value is refused with EINVAL.
    EXPECT_EQ(EINVAL, dbio_init(&env, 7, &dummy));
    ASSERT_EQ(0, dbio_init(&env, DBIO_ENV_STREAM, &dummy));
    // The stream kind takes the dobj driver and keeps the caller's pointer itself as its argument.
    EXPECT_EQ(env->driver, dbio_get_dobj_driver());
    EXPECT_EQ(env->argument, &dummy);
    dbio_fini(env);
    std::string path = dir.path();
    ASSERT_EQ(0, dbio_init(&env, DBIO_ENV_PATH, path.data()));
    EXPECT_EQ(env->driver, dbio_get_driver());
    // The path kind takes the default driver and keeps its own copy of the path, with a different
    // pointer and the same text.
    EXPECT_NE(env->argument, path.data());
    EXPECT_STREQ(static_cast<const char *>(env->argument), path.c_str());
    dbio_fini(env);

    EXPECT_EQ(0, dbio_mkdirp(dbio_get_driver(), (path + "/a/b/c").c_str()));
    struct stat st {};
    EXPECT_EQ(0, stat((path + "/a/b/c").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A 300-character path is refused with ENAMETOOLONG.
    EXPECT_EQ(ENAMETOOLONG, dbio_mkdirp(dbio_get_driver(), std::string(300, 'x').c_str()));
    // The dobj driver returns 0 for mkdirp on a path the test never creates.
    EXPECT_EQ(0, dbio_mkdirp(dbio_get_dobj_driver(), "/nowhere/at/all"));

    // Disks of the default driver are never bound to a region, so a create
    // fails with the binding error instead of touching anything.
    qevfs_test::LoopHolder loop;
    ASSERT_EQ(0, qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                  dbio *f = nullptr;
                  // Probing with no driver and no stream selects the default driver.
                  ASSERT_EQ(0, dbio_probe(&f, nullptr, nullptr));
                  EXPECT_EQ(f->driver, dbio_get_driver());
                  uint32_t id = 9;
                  EXPECT_EQ(0, dbio_newid(f, &id));
                  // newid on the default driver sets the id to 0, overwriting the 9 placed there
                  // first.
                  EXPECT_EQ(id, 0u);
                  EXPECT_NE(0, dbio_create(f, (path + "/f.sst").c_str(), 0, DBIO_TAG_TABLE));
                  // The failed create leaves no handle behind.
                  EXPECT_EQ(nullptr, f->handle);
                  EXPECT_EQ(-ENOENT, dbio_remove(f, (path + "/missing").c_str(), 0));
                  dbio_free(f);
              }));
}

}  // namespace
