// DuduzEZ start-up and shut-down on a real image, stream and engine: format,
// open, the three modes and their refusals, damaged superblocks, the current
// context, deferred-delete recovery, and object ids that never repeat across
// restarts, a clock set back, or a power cut.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dfs/dfs_fixture.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/src/page_alloc.h"
#include "duduzez/src/posix.h"
#include "log/qevfs_log.h"
#include "support/fault_block_device.h"

using namespace dfs_test;

namespace {

fdfs_init_params params(uint32_t mode, uint32_t fs_id = 0, uint32_t cluster = 0,
                        uint32_t read_only = 0) {
    fdfs_init_params p{};
    p.mode = mode;
    p.fs_id = fs_id;
    p.cluster_size = cluster;
    p.read_only = read_only;
    return p;
}

std::string sb_key() {
    char k[DFS_KEY_BUF];
    uint32_t n = 0;
    get_sb_key(k, &n);
    return std::string(k, n);
}

dfs_sb stored_sb(fs_ctx *ctx) {
    const std::string v = get_value(ctx, sb_key());
    dfs_sb sb{};
    EXPECT_EQ(0, dfs_sb_decode(v.data(), v.size(), &sb));
    return sb;
}

void put_raw(fs_ctx *ctx, const std::string &key, const std::string &value) {
    ASSERT_EQ(0, db_put(ctx->db, key.data(), static_cast<uint32_t>(key.size()), value.data(),
                        value.size()));
}

timespec now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Makes ctx the thread's current context for the path-based calls.
class current_ctx {
  public:
    explicit current_ctx(fs_ctx *ctx) { fdfs_set_default_ctx(ctx); }
    ~current_ctx() { fdfs_set_default_ctx(nullptr); }
    current_ctx(const current_ctx &) = delete;
    current_ctx &operator=(const current_ctx &) = delete;
};

bool not_before(const timespec &t, const timespec &floor) {
    return t.tv_sec != floor.tv_sec ? t.tv_sec > floor.tv_sec : t.tv_nsec >= floor.tv_nsec;
}

// Every log line written while it lives (debug lines included).
class log_lines {
  public:
    log_lines() { qevfs_log_set_sink(sink, this); }
    ~log_lines() { qevfs_log_set_sink(nullptr, nullptr); }
    log_lines(const log_lines &) = delete;
    log_lines &operator=(const log_lines &) = delete;
    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string &line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    static void sink(void *ctx, const char *, const char *, qevfs_log_level, const char *text) {
        auto *self = static_cast<log_lines *>(ctx);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.emplace_back(text);
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(DfsStartTest, FormatWritesSuperblockAndRootAndOpenFindsThem) {
    DfsVolume vol;
    fdfs_init_params p = params(FDFS_MODE_FORMAT, 0, 16384);
    uint32_t fs_id = 0;
    // The root belongs to whoever formats: here a group of its own for the
    // time of the format, when the test may change it.
    const gid_t group = getegid();
    const bool own_group = geteuid() == 0 && setegid(4242) == 0;
    const timespec before = now();
    vol.mount(p, [&](fs_ctx *ctx) {
        fs_id = ctx->sb.fs_id;
        EXPECT_NE(0u, fs_id);
        EXPECT_EQ(16384u, ctx->sb.cluster_size);
        EXPECT_EQ(1u, fdfs_get_directory_generation(ctx));
        const std::string sb = get_value(ctx, "S_0000000000000000");
        ASSERT_EQ(72u, sb.size());
        EXPECT_EQ(0, std::memcmp(sb.data(), "fdfs\0\0\0\0\0\0\0\0\0\0\0\0", 16));
        EXPECT_EQ(fs_id, stored_sb(ctx).fs_id);

        const std::string root = get_value(ctx, "I_ffffffffffffffff_/");
        dfs_entry *e = nullptr;
        ASSERT_EQ(0, dfs_entry_decode(root.data(), root.size(), &e));
        EXPECT_EQ(0u, e->oid);
        EXPECT_EQ(DFS_ROOT_PARENT, e->parent);
        EXPECT_EQ(DFS_S_IFDIR | 0755, e->mode);
        EXPECT_EQ(1u, e->nlink);
        dfs_entry_free(e);
        const std::string r = get_value(ctx, "R_0000000000000000");
        EXPECT_EQ(std::string("\xff\xff\xff\xff\xff\xff\xff\xff/", 9), r);
        // What the root shows: the format's time and owner.
        current_ctx current(ctx);
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(own_group ? 4242u : group, st.st_gid);
        EXPECT_TRUE(not_before(st.st_mtim, before));
        EXPECT_TRUE(not_before(st.st_ctim, before));
        EXPECT_TRUE(not_before(st.st_atim, before));
    });
    if (own_group) {
        ASSERT_EQ(0, setegid(group));
    }
    EXPECT_EQ(fs_id, vol.fs_id());
    // The stored cluster size wins over the one asked for at open.
    for (const uint32_t mode : {FDFS_MODE_OPEN, FDFS_MODE_OPEN_OR_CREATE}) {
        vol.mount(params(mode, fs_id, 65536), [&](fs_ctx *ctx) {
            EXPECT_EQ(fs_id, fdfs_get_fsid(ctx));
            EXPECT_EQ(16384u, ctx->sb.cluster_size);
        });
    }
}

// A fresh root is the formatting user's, as stored and as it reads: checked as
// an ordinary user, since root's 0:0 is also what an owner never set reads as.
TEST(DfsStartTest, AFreshRootIsTheFormattingUsers) {
    as_ordinary_user([] {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        ASSERT_NE(0u, uid);
        DfsVolume vol;
        vol.format();
        vol.open([&](fs_ctx *ctx) {
            const std::string root = get_value(ctx, "I_ffffffffffffffff_/");
            dfs_entry *e = nullptr;
            ASSERT_EQ(0, dfs_entry_decode(root.data(), root.size(), &e));
            EXPECT_EQ(uid, e->uid);
            EXPECT_EQ(gid, e->gid);
            dfs_entry_free(e);
            current_ctx current(ctx);
            struct stat st {};
            ASSERT_EQ(0, fdfs_stat("/", &st));
            EXPECT_EQ(uid, st.st_uid);
            EXPECT_EQ(gid, st.st_gid);
        });
    });
}

// A root stored by earlier formats (no permission bits, owner 0, times 0)
// reads as it always did, 0755, and keeps that mode when its times move.
TEST(DfsStartTest, RootsOfEarlierFormatsReadAsBefore) {
    DfsVolume vol;
    vol.format();
    vol.open([&](fs_ctx *ctx) {
        dfs_entry root{};
        root.oid = DFS_ROOT_OID;
        root.parent = DFS_ROOT_PARENT;
        root.mode = DFS_S_IFDIR;
        root.nlink = 1;
        uint8_t value[DFS_ENTRY_SIZE];
        dfs_entry_encode(&root, value);
        put_raw(ctx, "I_ffffffffffffffff_/",
                std::string(reinterpret_cast<const char *>(value), sizeof value));
    });
    const timespec before = now();
    vol.open([&](fs_ctx *ctx) {
        current_ctx current(ctx);
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0, st.st_mtim.tv_sec);
        ASSERT_EQ(0, fdfs_mkdir("/d", 0700));
        ASSERT_EQ(0, fdfs_stat("/", &st));
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
        EXPECT_TRUE(not_before(st.st_mtim, before));
        const std::string stored = get_value(ctx, "I_ffffffffffffffff_/");
        dfs_entry *e = nullptr;
        ASSERT_EQ(0, dfs_entry_decode(stored.data(), stored.size(), &e));
        EXPECT_EQ(DFS_S_IFDIR | 0755, e->mode);
        dfs_entry_free(e);
    });
}

TEST(DfsStartTest, ModesAndTheirRefusals) {
    struct row {
        const char *what;
        bool existing;  // a formatted file system is on the volume
        uint32_t mode;
        int fs_id;  // -1: the formatted one's; else this value
        uint32_t cluster;
        int want;
    };
    const std::vector<row> rows = {
        {"open an existing", true, FDFS_MODE_OPEN, -1, 0, 0},
        {"open or create an existing", true, FDFS_MODE_OPEN_OR_CREATE, -1, 0, 0},
        {"open or create on an empty stream", false, FDFS_MODE_OPEN_OR_CREATE, 0, 0, 0},
        {"format", false, FDFS_MODE_FORMAT, 0, 1048576, 0},
        {"format with the smallest cluster", false, FDFS_MODE_FORMAT, 0, 4096, 0},
        {"open on an empty stream", false, FDFS_MODE_OPEN, 0, 0, -ENOENT},
        {"open another id", true, FDFS_MODE_OPEN, 999999, 0, -ENOENT},
        {"open or create without an id over data", true, FDFS_MODE_OPEN_OR_CREATE, 0, 0, EBADMSG},
        {"an unknown mode", false, 3, 0, 0, EINVAL},
        {"format with a cluster that is not a power of two", false, FDFS_MODE_FORMAT, 0, 24576,
         EINVAL},
        {"format with a cluster below 4 KiB", false, FDFS_MODE_FORMAT, 0, 2048, EINVAL},
        {"format with a cluster above 1 MiB", false, FDFS_MODE_FORMAT, 0, 2097152, EINVAL},
        {"open or create with a bad cluster", false, FDFS_MODE_OPEN_OR_CREATE, 0, 5000, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        DfsVolume vol(64ull << 20);
        if (r.existing) {
            vol.format();
        }
        const uint32_t id = r.fs_id < 0 ? vol.fs_id() : static_cast<uint32_t>(r.fs_id);
        fdfs_init_params p = params(r.mode, id, r.cluster);
        bool ran = false;
        vol.mount(
            p,
            [&](fs_ctx *ctx) {
                ran = true;
                EXPECT_NE(0u, ctx->sb.fs_id);
                EXPECT_EQ(ctx->sb.fs_id, ctx->params.fs_id);
                if (r.mode == FDFS_MODE_FORMAT) {
                    EXPECT_EQ(r.cluster, ctx->sb.cluster_size);
                }
                EXPECT_TRUE(has_key(ctx, "I_ffffffffffffffff_/"));
            },
            r.want);
        EXPECT_EQ(r.want == 0, ran);
    }
}

TEST(DfsStartTest, DamagedOrMissingSuperblockFailsTheStart) {
    struct row {
        const char *what;
        std::string value;  // empty: delete the key
        int want;
    };
    std::string good;
    {
        uint8_t b[DFS_SB_SIZE];
        const dfs_sb sb = dfs_sb_make(1, 65536, 0);
        dfs_sb_encode(&sb, b);
        good.assign(reinterpret_cast<char *>(b), sizeof b);
    }
    std::string no_magic = good;
    no_magic[0] = 'x';
    std::string bad_cluster = good;
    bad_cluster[69] = 0x30;
    const std::vector<row> rows = {
        {"missing", "", -ENOENT},
        {"short", good.substr(0, 40), -EBADMSG},
        {"no magic", no_magic, -EBADMSG},
        {"bad cluster size", bad_cluster, -EBADMSG},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        DfsVolume vol(64ull << 20);
        vol.format();
        vol.open([&](fs_ctx *ctx) {
            if (r.value.empty()) {
                ASSERT_EQ(0, db_del(ctx->db, "S_0000000000000000", 18));
            } else {
                put_raw(ctx, sb_key(), r.value);
            }
        });
        vol.mount(
            params(FDFS_MODE_OPEN, vol.fs_id()), [](fs_ctx *) {}, r.want);
        // Read-only opens refuse it the same way.
        vol.mount(
            params(FDFS_MODE_OPEN, vol.fs_id(), 0, 1), [](fs_ctx *) {}, r.want);
    }
}

TEST(DfsContextTest, CallsNeedALiveCurrentContext) {
    DfsVolume vol(64ull << 20);
    vol.format();
    vol.open([&](fs_ctx *ctx) {
        fdfs_set_default_ctx(nullptr);
        errno = 0;
        EXPECT_EQ(nullptr, fdfs_ctx_acquire());
        EXPECT_EQ(ENODEV, errno);
        uint32_t ids[2] = {};
        uint32_t len = 8;
        EXPECT_EQ(ENOENT, nvm_fs_find_all_fsid(ids, &len));

        fdfs_set_default_ctx(ctx);
        EXPECT_EQ(ctx, fdfs_ctx_acquire());
        EXPECT_EQ(1u, ctx->ref);
        fdfs_ctx_release(ctx);
        EXPECT_EQ(0u, ctx->ref);

        len = 3;
        EXPECT_EQ(ENOSPC, nvm_fs_find_all_fsid(ids, &len));
        len = 8;
        EXPECT_EQ(0, nvm_fs_find_all_fsid(ids, &len));
        EXPECT_EQ(4u, len);
        EXPECT_EQ(ctx->sb.fs_id, ids[0]);
        char name[8] = "zzzzzzz";
        uint32_t name_len = 4;
        EXPECT_EQ(ENOSPC, nvm_fs_find_by_fsid(ctx->sb.fs_id, name, &name_len, nullptr, nullptr));
        EXPECT_STREQ("zzzzzzz", name);
        name_len = 8;
        fs_ctx *found = nullptr;
        uint32_t remote = 7;
        EXPECT_EQ(0, nvm_fs_find_by_fsid(ctx->sb.fs_id, name, &name_len, &found, &remote));
        EXPECT_EQ(5u, name_len);
        EXPECT_EQ(0, std::memcmp(name, "qevfs", 5));
        EXPECT_EQ(ctx, found);
        EXPECT_EQ(0u, remote);
        EXPECT_EQ(ENOENT,
                  nvm_fs_find_by_fsid(ctx->sb.fs_id + 1, nullptr, nullptr, nullptr, nullptr));

        EXPECT_EQ(0u, fdfs_get_directory_generation(nullptr));
        ctx->dir_generation = ~0ull;
        fdfs_bump_directory_generation(ctx);
        EXPECT_EQ(1u, fdfs_get_directory_generation(ctx));

        ctx->shutdown = 1;
        errno = 0;
        EXPECT_EQ(nullptr, fdfs_ctx_acquire());
        EXPECT_EQ(ESHUTDOWN, errno);
        ctx->shutdown = 0;
        fdfs_set_default_ctx(nullptr);
    });
}

// Shut-down waits for a reference still held (an open file, a punch task)
// and finishes once it goes.
TEST(DfsContextTest, ShutDownWaitsForTheLastReference) {
    DfsVolume vol(64ull << 20);
    vol.format();
    vol.run([&](stream *s, dbio_env *env) {
        fdfs_init_params p = params(FDFS_MODE_OPEN, vol.fs_id());
        p.stream = s;
        p.env = env;
        fs_ctx *ctx = nullptr;
        ASSERT_EQ(0, fdfs_init_fs(&p, &ctx));
        fdfs_set_default_ctx(ctx);
        ASSERT_EQ(ctx, fdfs_ctx_acquire());
        struct state {
            fs_ctx *ctx;
            uint64_t released_at;
        } st{ctx, 0};
        scheduler_self_create_task(
            [](qevfs_mount_loop *, void *arg) {
                auto *s = static_cast<state *>(arg);
                scheduler_self_sleep(300);
                s->released_at = monotonic_now_ms();
                fdfs_ctx_release(s->ctx);
            },
            &st);
        fdfs_fini_fs(ctx);
        fdfs_set_default_ctx(nullptr);
        EXPECT_NE(0u, st.released_at) << "shut-down finished while a reference was held";
    });
}

// A shut-down kept waiting by an open descriptor number shows the descriptor
// table while it waits, so the number that holds it up can be named; it goes
// on once that number is closed.
TEST(DfsContextTest, ShutDownWaitShowsTheOpenDescriptorNumbers) {
    DfsVolume vol(64ull << 20);
    vol.format();
    vol.run([&](stream *s, dbio_env *env) {
        fdfs_init_params p = params(FDFS_MODE_OPEN, vol.fs_id());
        p.stream = s;
        p.env = env;
        fs_ctx *ctx = nullptr;
        ASSERT_EQ(0, fdfs_init_fs(&p, &ctx));
        fdfs_set_default_ctx(ctx);
        ASSERT_EQ(0, fdfs_mknod("/held", 0644, 0));
        log_lines log;
        struct state {
            log_lines *log;
            int fd;
            bool shown;
        } st{&log, fdfs_posix_open("/held", 0, 0), false};
        ASSERT_GE(st.fd, 0);
        scheduler_self_create_task(
            [](qevfs_mount_loop *, void *arg) {
                auto *t = static_cast<state *>(arg);
                const std::string line = "pair: " + std::to_string(t->fd) + " ";
                const uint64_t until = monotonic_now_ms() + 60000;
                while (!(t->shown = t->log->contains(line)) && monotonic_now_ms() < until) {
                    scheduler_self_sleep(10);
                }
                fdfs_posix_close(t->fd);
            },
            &st);
        fdfs_fini_fs(ctx);
        fdfs_set_default_ctx(nullptr);
        EXPECT_TRUE(st.shown) << "the wait never showed descriptor " << st.fd;
    });
}

// Debugging leftovers over the engine: the plain get, the metadata dump, and
// the open of a database on host files, which this service cannot make.
TEST(DfsContextTest, PlainGetDumpAndHostFileOpen) {
    DfsVolume vol(64ull << 20);
    vol.format();
    vol.open([&](fs_ctx *ctx) {
        fdfs_set_default_ctx(ctx);
        put_raw(ctx, "Z_text", "value");
        put_raw(ctx, "Z_empty", "");
        struct get_case {
            const char *key;
            const char *value;  // NULL: none
        };
        for (const get_case &c : std::vector<get_case>{
                 {"Z_text", "value"}, {"Z_empty", nullptr}, {"Z_missing", nullptr}}) {
            SCOPED_TRACE(c.key);
            uint64_t vlen = 99;
            char *v = env_db_get2(ctx->db, c.key, static_cast<uint32_t>(strlen(c.key)), &vlen);
            if (c.value == nullptr) {
                EXPECT_EQ(nullptr, v);
                EXPECT_EQ(0u, vlen);
            } else {
                ASSERT_NE(nullptr, v);
                EXPECT_EQ(std::string(c.value), std::string(v, vlen));
                EXPECT_EQ('\0', v[vlen]);
            }
            xfree(v);
        }

        ASSERT_EQ(0, fdfs_mknod("/f", 0644, 0));
        log_lines log;
        fdfs_dump_meta(ctx);
        EXPECT_TRUE(log.contains("free pages in memory"));
        EXPECT_TRUE(log.contains("free pages in kv"));
        EXPECT_TRUE(log.contains("--- Level 0 ["));
        EXPECT_TRUE(log.contains("--- Level 6 ["));
        fdfs_dump_meta(nullptr);

        qevfs_test::TempDir host;
        EXPECT_EQ(nullptr, env_db_open(host.path().c_str()));
        fdfs_set_default_ctx(nullptr);
    });
}

// Three objects left with deferred-delete markers and data pages: a read-only
// open leaves them, the next writable start releases every page and marker,
// and the pages are reusable (every page accounted for exactly).
TEST(DfsRecoveryTest, LeftoverMarkersReleaseTheirPagesAtStart) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    const std::vector<uint64_t> oids = {1000, 2000, 3000};
    vol.open([&](fs_ctx *ctx) {
        for (const uint64_t oid : oids) {
            for (uint64_t c = 0; c < 20; ++c) {
                uint64_t page = 0;
                uint32_t got = 0;
                ASSERT_EQ(0, fdfs_page_pop(ctx, &page, 1, &got));
                ASSERT_EQ(0, put_data_page(ctx, oid, c * 3, page));  // with holes
            }
            char k[DFS_KEY_BUF];
            uint32_t n = 0;
            dobj_to_key(k, oid, &n);
            uint8_t v[8];
            dfs_u64_encode(oid, v);
            ASSERT_EQ(0, db_put(ctx->db, k, n, v, 8));
        }
        // An object that keeps its pages.
        uint64_t page = 0;
        uint32_t got = 0;
        ASSERT_EQ(0, fdfs_page_pop(ctx, &page, 1, &got));
        ASSERT_EQ(0, put_data_page(ctx, 4000, 0, page));
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    vol.open(
        [&](fs_ctx *ctx) {
            EXPECT_EQ(3u, scan_prefix(ctx, "X_").size());
            EXPECT_EQ(61u, scan_prefix(ctx, "D_").size());
        },
        1);
    vol.open([&](fs_ctx *ctx) {
        EXPECT_TRUE(scan_prefix(ctx, "X_").empty());
        const auto d = scan_prefix(ctx, "D_");
        ASSERT_EQ(1u, d.size());
        EXPECT_EQ(0u, d[0].first.compare(0, 18, "D_0000000000000fa0"));
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    // 61 pages of 16 per chunk: after release, only the kept page's chunk
    // stays taken once the freed runs have come back whole.
    vol.open([&](fs_ctx *ctx) { expect_exact_accounting(ctx, vol.data_chunks(), {}); });
    EXPECT_LE(vol.data_chunks().size(), 2u);
}

// ---- Object ids ------------------------------------------------------------------

uint64_t g_clock_ms = 0;
uint64_t test_clock() {
    return g_clock_ms;
}

struct ClockGuard {
    explicit ClockGuard(uint64_t ms) {
        g_clock_ms = ms;
        fdfs_set_oid_clock(test_clock);
    }
    ~ClockGuard() { fdfs_set_oid_clock(nullptr); }
};

std::vector<uint64_t> take_ids(fs_ctx *ctx, uint64_t n) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t id = 0;
        EXPECT_EQ(0, fdfs_next_oid(ctx, &id));
        out.push_back(id);
    }
    return out;
}

TEST(DfsOidTest, IdsNeverRepeatAcrossRestartsWithTheClockSetBack) {
    DfsVolume vol(64ull << 20);
    vol.format();
    ClockGuard clock(1'700'000'000'000ull);
    std::set<uint64_t> seen;
    // Restarts at the same instant, then with the clock set back a day and
    // to almost 0, with runs that cross the reservation block.
    const std::vector<std::pair<uint64_t, uint64_t>> runs = {
        {1'700'000'000'000ull, 10},
        {1'700'000'000'000ull, FDFS_OID_BLOCK + 5},
        {1'699'913'600'000ull, 3},
        {5, 2 * FDFS_OID_BLOCK},
        {5, 1},
    };
    for (const auto &[now, n] : runs) {
        g_clock_ms = now;
        vol.open([&](fs_ctx *ctx) {
            for (const uint64_t id : take_ids(ctx, n)) {
                EXPECT_NE(0u, id);
                EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
            }
            EXPECT_GE(stored_sb(ctx).oid_hwm, *seen.rbegin());
        });
    }
    // A clock ahead of every id seeds the counter.
    g_clock_ms = *seen.rbegin() + 1'000'000;
    vol.open([&](fs_ctx *ctx) { EXPECT_EQ(g_clock_ms, take_ids(ctx, 1)[0]); });
    // Read-only file systems hand out none.
    vol.open(
        [&](fs_ctx *ctx) {
            uint64_t id = 0;
            EXPECT_EQ(-EROFS, fdfs_next_oid(ctx, &id));
        },
        1);
}

// A power cut (every write from some point on fails, nothing more reaches the
// image) at each point of a run that crosses the reservation block: after the
// restart, with the clock unchanged, no id handed out before the cut comes
// again. An id whose reservation could not be stored is not handed out.
TEST(DfsOidTest, IdsNeverRepeatAfterAPowerCut) {
    for (const uint64_t before_cut :
         {uint64_t{1}, FDFS_OID_BLOCK - 1, FDFS_OID_BLOCK, FDFS_OID_BLOCK + 1}) {
        SCOPED_TRACE(before_cut);
        DfsVolume vol(64ull << 20);
        vol.format();
        ClockGuard clock(1'700'000'000'000ull);
        qevfs_test::fault_block_device *fault = nullptr;
        vol.set_wrapper([&](qevfs_block_device *dev) {
            fault = qevfs_test::fault_block_device_wrap(dev);
            return qevfs_test::fault_block_device_head(fault);
        });
        std::set<uint64_t> handed;
        vol.open([&](fs_ctx *ctx) {
            for (const uint64_t id : take_ids(ctx, before_cut)) {
                handed.insert(id);
            }
            qevfs_test::fault_block_device_cut_writes_from(
                fault, qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + 1,
                qevfs_test::FAULT_CUT_FAIL, EIO);
            // Past the cut: ids inside the stored reservation still come; the
            // first one beyond it cannot be reserved and is refused.
            for (uint32_t i = 0; i < FDFS_OID_BLOCK + 2; ++i) {
                uint64_t id = 0;
                const int rc = fdfs_next_oid(ctx, &id);
                if (rc != 0) {
                    EXPECT_GT(id == 0 ? *handed.rbegin() + 1 : id, stored_sb(ctx).oid_hwm);
                    break;
                }
                handed.insert(id);
            }
        });
        vol.set_wrapper(nullptr);
        vol.open([&](fs_ctx *ctx) {
            for (const uint64_t id : take_ids(ctx, 100)) {
                EXPECT_EQ(0u, handed.count(id)) << "id " << id << " handed out again";
            }
        });
    }
}

}  // namespace
