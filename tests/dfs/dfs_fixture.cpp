/*
 * Gives tests a disk image they can mount again and again, plus helpers that read engine keys and
 * check page accounting. DfsVolume::run opens the image afresh each time, formats its stream
 * region on the first run only, and hands the body a tracking stream together with an engine
 * environment built over the real stream. The tracking stream records every chunk the file system
 * allocates or frees in chunks_, which persists across runs. mount and format feed that stream to
 * fdfs_init_fs and remember the fs_id that later opens need. take_census and
 * expect_exact_accounting then check that every page of those chunks is recorded exactly once
 * across the D_ keys, the P_ keys, the in-memory free list and the pages the caller holds.
 */
#include "dfs/dfs_fixture.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_device.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/stream/stream.h"

namespace dfs_test {
namespace {

// Shared by one run's tracking stream: real receives every forwarded call, and chunks points at
// the volume's set of chunks currently handed out.
struct tracker {
    stream *real;
    std::set<uint32_t> *chunks;
};

stream *_real(stream *s) {
    return static_cast<tracker *>(s->priv)->real;
}

// Positional initialisation, so the entries must stay in stream_ops' field order. Every entry
// forwards to the real stream; only chunk allocation and freeing add checks, and only when the
// real call succeeded.
const stream_ops g_tracking_ops = {
    [](stream *s, const void *b, uint64_t *pos, uint32_t len) {
        return stream_write(_real(s), b, pos, len);
    },
    [](stream *s, void *b, uint64_t pos, uint32_t len) {
        return stream_read(_real(s), b, pos, len);
    },
    [](stream *s, uint32_t *chunk) {
        const int rc = stream_alloc_chunk(_real(s), chunk);
        if (rc == 0) {
            // insert reports false when the chunk is already in the set, meaning it was allocated
            // again without a free in between.
            EXPECT_TRUE(static_cast<tracker *>(s->priv)->chunks->insert(*chunk).second)
                << "chunk " << *chunk << " handed out twice";
        }
        return rc;
    },
    [](stream *s, uint32_t chunk) {
        const int rc = stream_free_chunk(_real(s), chunk);
        if (rc == 0) {
            // erase returns 0 when the chunk was never recorded as allocated.
            EXPECT_EQ(1u, static_cast<tracker *>(s->priv)->chunks->erase(chunk))
                << "chunk " << chunk << " given back but never taken";
        }
        return rc;
    },
    [](stream *s, uint32_t c, uint64_t off, uint32_t len, const void *b, uint32_t hint) {
        return stream_write_chunk(_real(s), c, off, len, b, hint);
    },
    [](stream *s, uint32_t c, uint64_t off, uint32_t len, void *b, uint32_t hint) {
        return stream_read_chunk(_real(s), c, off, len, b, hint);
    },
    [](stream *s, uint64_t *t, uint64_t *u, uint64_t *f) {
        return stream_get_stats(_real(s), t, u, f);
    },
    [](stream *s) { return stream_is_ready(_real(s)); },
    [](stream *s) { return stream_get_epoch(_real(s)); },
    [](stream *s, uint32_t chunk, int *used) { return stream_chunk_used(_real(s), chunk, used); },
};

}  // namespace

// Only creates the sparse image; nothing is formatted until the first run.
DfsVolume::DfsVolume(uint64_t size) : size_(size) {
    path_ = qevfs_test::make_sparse_file(dir_.file("image"), size);
}

// Tears the loop down before the remaining members are destroyed.
DfsVolume::~DfsVolume() {
    loop_.reset();
}

void DfsVolume::run(const std::function<void(stream *, dbio_env *)> &body) {
    qevfs_block_device *dev = nullptr;
    // The device is opened with 4096-byte blocks and closed after each run, so each run starts
    // like a remount.
    ASSERT_EQ(0, qevfs_block_device_open_file(path_.c_str(), 0, 4096, &dev));
    // wrap_ may swap in a device that wraps this one; the returned pointer is the one closed at
    // the end.
    if (wrap_) {
        dev = wrap_(dev);
    }
    ASSERT_EQ(0, qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  // The first run creates the region. formatted_ turns true only once creation and
                  // that first allocation succeed, so a failed first run formats again next time.
                  if (!formatted_) {
                      ASSERT_EQ(0, stream_create_qevfs_block_device_region(&s, dev, "qevfs://image",
                                                                           0, size_));
                      uint32_t zero = 1;
                      // Allocated on the untracked stream, so this chunk never enters chunks_ and
                      // the page accounting leaves it out.
                      ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                      formatted_ = true;
                  } else {
                      ASSERT_EQ(0, stream_init_qevfs_block_device_region(&s, dev, "qevfs://image",
                                                                         0, size_));
                  }
                  // t lives on this task's stack, so the tracking stream must be freed before the
                  // lambda returns.
                  tracker t{s, &chunks_};
                  stream *tracked = nullptr;
                  ASSERT_EQ(0, stream_init(&tracked, &g_tracking_ops, &t));
                  dbio_env *env = nullptr;
                  // The engine environment sits on the real stream, so only I/O that goes through
                  // the tracking stream is seen by the chunk checks.
                  ASSERT_EQ(0, dbio_init(&env, DBIO_ENV_STREAM, s));
                  body(tracked, env);
                  // Teardown runs in the reverse order of setup.
                  dbio_fini(env);
                  stream_free(tracked);
                  stream_fini_qevfs_block_device(s);
              }));
    qevfs_block_device_close(dev);
}

int DfsVolume::mount(fdfs_init_params params, const std::function<void(fs_ctx *)> &body,
                     int expect) {
    // Stays in place if run fails an assertion before fdfs_init_fs is called.
    int result = -12345;
    run([&](stream *tracked, dbio_env *env) {
        params.stream = tracked;
        params.env = env;
        fs_ctx *ctx = nullptr;
        result = fdfs_init_fs(&params, &ctx);
        EXPECT_EQ(expect, result);
        if (result == 0) {
            ASSERT_NE(nullptr, ctx);
            // Reads back the fs_id that fdfs_init_fs left in params: always after a format, and
            // after open-or-create only when no id is known yet.
            if (params.mode == FDFS_MODE_FORMAT ||
                (params.mode == FDFS_MODE_OPEN_OR_CREATE && fs_id_ == 0)) {
                fs_id_ = params.fs_id;
            }
            body(ctx);
            fdfs_fini_fs(ctx);
        } else {
            EXPECT_EQ(nullptr, ctx);
        }
    });
    return result;
}

void DfsVolume::format(uint32_t cluster_size) {
    fdfs_init_params p{};
    p.mode = FDFS_MODE_FORMAT;
    p.cluster_size = cluster_size;
    mount(p, [](fs_ctx *) {});
}

// Uses the remembered fs_id_, so format or open-or-create has to come first.
void DfsVolume::open(const std::function<void(fs_ctx *)> &body, uint32_t read_only) {
    fdfs_init_params p{};
    p.mode = FDFS_MODE_OPEN;
    p.fs_id = fs_id_;
    p.read_only = read_only;
    mount(p, body);
}

// ---- Engine access by key ----------------------------------------------------------

bool has_key(fs_ctx *ctx, const std::string &key) {
    // Any nonzero return counts as absent, errors included.
    uint64_t vlen = 0;
    char *v = nullptr;
    const int rc = env_db_get(ctx->db, key.data(), static_cast<uint32_t>(key.size()), &vlen, &v);
    xfree(v);
    return rc == 0;
}

std::string get_value(fs_ctx *ctx, const std::string &key) {
    uint64_t vlen = 0;
    char *v = nullptr;
    // A missing key and an empty value both come back empty; use has_key to tell them apart.
    if (env_db_get(ctx->db, key.data(), static_cast<uint32_t>(key.size()), &vlen, &v) != 0) {
        return {};
    }
    std::string out(v, vlen);
    xfree(v);
    return out;
}

std::vector<std::pair<std::string, std::string>> scan_prefix(fs_ctx *ctx,
                                                             const std::string &prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    dfs_iter *it = db_iter_seek(ctx->db, prefix.data(), static_cast<uint32_t>(prefix.size()));
    uint32_t klen = 0;
    const char *k = nullptr;
    // Keys come back in order from the seek point, so the first key without the prefix ends the
    // scan. Entries with empty values are left out.
    while ((k = db_iter_next(it, &klen)) != nullptr) {
        std::string key(k, klen);
        if (key.compare(0, prefix.size(), prefix) != 0) {
            break;
        }
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        if (vlen > 0) {
            out.emplace_back(key, std::string(v, vlen));
        }
    }
    db_iter_close(it);
    return out;
}

// ---- Page accounting ------------------------------------------------------------------

page_census take_census(fs_ctx *ctx, const std::set<uint64_t> &held) {
    // owners counts, per page, how many places claim it: a D_ value, a P_ run, the in-memory
    // extent list or the held set.
    page_census c;
    for (const auto &[k, v] : scan_prefix(ctx, "D_")) {
        uint64_t page = 0;
        EXPECT_EQ(0, dfs_u64_decode(v.data(), v.size(), &page)) << k;
        c.owners[page]++;
        c.d_pages++;
    }
    for (const auto &[k, v] : scan_prefix(ctx, "P_")) {
        uint64_t first = 0;
        uint32_t count = 0;
        EXPECT_EQ(1, key_to_free_page(k.data(), static_cast<uint32_t>(k.size()), &first)) << k;
        EXPECT_EQ(0, dfs_u32_decode(v.data(), v.size(), &count)) << k;
        const uint32_t n = dfs_pages_per_chunk(ctx->sb.cluster_size);
        // A run must stay inside one chunk. For example, with 256 pages per chunk, first 250 and
        // count 10 give chunk 0 against chunk 1 and fail.
        EXPECT_EQ(first / n, (first + count - 1) / n) << "P_ run crosses a chunk: " << k;
        for (uint32_t i = 0; i < count; ++i) {
            c.owners[first + i]++;
        }
        c.p_pages += count;
    }
    const fdfs_page_allocator &a = ctx->alloc;
    uint64_t listed = 0;
    // The extents form a ring whose head is the sentinel a.extents.
    for (const fdfs_page_extent *e = a.extents.next; e != &a.extents; e = e->next) {
        for (uint32_t i = 0; i < e->page_cnt; ++i) {
            c.owners[e->start + i]++;
        }
        listed += e->page_cnt;
    }
    EXPECT_EQ(listed, a.total) << "in-memory total disagrees with its list";
    c.mem_pages = listed;
    for (const uint64_t p : held) {
        c.owners[p]++;
    }
    c.held_pages = held.size();
    return c;
}

void expect_exact_accounting(fs_ctx *ctx, const std::set<uint32_t> &chunks,
                             const std::set<uint64_t> &held) {
    const page_census c = take_census(ctx, held);
    const uint32_t n = dfs_pages_per_chunk(ctx->sb.cluster_size);
    uint64_t twice = 0;
    uint64_t outside = 0;
    // twice counts pages claimed more than once; outside counts pages whose chunk was never handed
    // out through the tracking stream.
    for (const auto &[page, count] : c.owners) {
        twice += count > 1 ? 1 : 0;
        outside += chunks.count(static_cast<uint32_t>(page / n)) == 0 ? 1 : 0;
    }
    EXPECT_EQ(0u, twice) << "pages recorded in two places";
    EXPECT_EQ(0u, outside) << "pages recorded outside the allocator's chunks";
    // With no duplicates and nothing outside, equality means every page of every tracked chunk is
    // claimed exactly once.
    EXPECT_EQ(uint64_t{chunks.size()} * n, c.d_pages + c.p_pages + c.mem_pages + c.held_pages)
        << "D_ " << c.d_pages << " P_ " << c.p_pages << " memory " << c.mem_pages << " held "
        << c.held_pages << " chunks " << chunks.size();
}

int put_data_page(fs_ctx *ctx, uint64_t oid, uint64_t cluster, uint64_t page) {
    char key[DFS_KEY_BUF];
    uint32_t klen = 0;
    page_to_key(key, oid, cluster, &klen);
    uint8_t v[8];
    // Encoded as 8 bytes, matching the dfs_u64_decode in take_census.
    dfs_u64_encode(page, v);
    return db_put(ctx->db, key, klen, v, sizeof v);
}

// Run directly when not root. As root, it runs in a forked child under kOtherUid, with a private
// temporary folder owned by that user.
void as_ordinary_user(const std::function<void()> &body) {
    if (geteuid() != 0) {
        body();
        return;
    }
    qevfs_test::TempDir home;
    ASSERT_EQ(0, chown(home.path().c_str(), kOtherUid, kOtherGid));
    ASSERT_EQ(0, chmod(home.path().c_str(), 0700));
    // Flushing before fork keeps buffered output from being printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups and gid are dropped before uid, because once the uid is dropped they can no
        // longer be changed. Exit status 126 marks a failed drop.
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            _exit(126);
        }
        if (access(home.path().c_str(), W_OK | X_OK) != 0) {
            _exit(77);  // below a folder only root may enter
        }
        setenv("TMPDIR", home.path().c_str(), 1);
        setenv("QEVFS_DFS_TMPDIR", home.path().c_str(), 1);
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    // 77 means the child could not reach its folder; 126 and 1 fail the expectation below.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "uid " << kOtherUid << " cannot reach " << home.path();
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failures as uid " << kOtherUid << " gid " << kOtherGid;
}

}  // namespace dfs_test
