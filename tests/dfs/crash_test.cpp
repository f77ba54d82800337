// Namespace calls cut short by a power cut at each of their device writes:
// every write from the Nth on is dropped, the file system is opened afresh on
// the image, and the tree must be the one before the call or the one after
// it, never a mix: no object under two names, no replaced target gone without
// the move, no page of a live file free or named twice, no data pages left to
// an object that no name reaches.
//
// A second test kills (SIGKILL) a child process doing random namespace calls
// and writes at a random moment, over and over, and checks after each remount
// that every call the child saw acknowledged is there (the one in flight may
// be either way), that no two files share data, that no page or chunk is
// lost (the start after an unclean end gives back what only the dead process
// knew of), and at the end that the space comes back once everything is
// removed.
//
// A third kills a child that fills the engine with large records, so kills
// land while the engine makes and removes its files, and checks after each
// start that no chunk is lost and none was given back while a file names it.
//
// QEVFS_DFS_CRASH_POINTS caps the cut points tried per call (spread evenly
// over its writes; 0: every write, the default; 4 in sanitized builds). QEVFS_DFS_KILL_ROUNDS sets
// the number of kills of each kill test (default 12, 5 in sanitized builds;
// the full run is 50).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dfs/dfs_volume.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/merge_task.h"
#include "duduzez/engine/sst.h"
#include "duduzez/lib/dynamic_obj.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/stream/stream.h"
#include "support/fault_block_device.h"

extern char **environ;

namespace {

using dfs_test::read_file;
using dfs_test::write_file;

constexpr uint32_t kCluster = 4096;

// Distinct bytes for every file, so a page that two files share shows.
std::string pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// What a path holds, as comparable text, and the object ids the names reach.
struct tree {
    std::map<std::string, std::string> items;  // path -> kind and contents
    std::multiset<uint64_t> oids;
    bool operator==(const tree &o) const { return items == o.items; }
};

void walk(const std::string &dir, tree *t) {
    for (const std::string &name : dfs_test::list_dir(dir)) {
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat(path.c_str(), &st)) << path;
        t->oids.insert(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            t->items[path] = "dir";
            walk(path, t);
        } else if (S_ISLNK(st.st_mode)) {
            char target[256];
            ASSERT_EQ(0, fdfs_readlink(path.c_str(), target, sizeof(target)));
            t->items[path] = std::string("link ") + target;
        } else {
            bool ok = false;
            std::string data = read_file(path, &ok);
            EXPECT_TRUE(ok) << path;
            t->items[path] = "file " + data;
        }
    }
}

tree snapshot() {
    tree t;
    walk("/", &t);
    return t;
}

std::string describe(const tree &t) {
    std::string out;
    for (const auto &[path, what] : t.items) {
        out += path + " (" + std::to_string(what.size()) + " bytes of description)\n";
    }
    return out;
}

// Stored state that no remount may show: a name reaching an object twice,
// data pages of an object no name reaches, a page named twice or named and
// free at once, a deferred delete left undone.
void expect_consistent(fs_ctx *ctx, const tree &t) {
    std::set<uint64_t> live(t.oids.begin(), t.oids.end());
    EXPECT_EQ(live.size(), t.oids.size()) << "an object has two names";
    std::set<uint64_t> named_pages;
    for (const auto &[page, owner] : dfs_test::data_pages(ctx)) {
        named_pages.insert(page);
        EXPECT_TRUE(live.count(owner.first) != 0)
            << "page " << page << " kept by object " << owner.first << " that no name reaches";
    }
    std::set<uint64_t> free_pages;
    for (uint64_t page : dfs_test::free_run_pages(ctx)) {
        EXPECT_TRUE(free_pages.insert(page).second) << "page " << page << " in two P_ runs";
    }
    for (uint64_t page : dfs_test::memory_pages(ctx)) {
        EXPECT_TRUE(free_pages.insert(page).second)
            << "page " << page << " both in memory and in a P_ run";
    }
    if (::testing::Test::HasFailure()) {
        for (const auto &[key, value] : dfs_test::scan_family(ctx, "P_")) {
            uint32_t count = 0;
            dfs_u32_decode(value.data(), value.size(), &count);
            printf("%s %u\n", key.c_str(), count);
        }
    }
    for (uint64_t page : named_pages) {
        EXPECT_EQ(0u, free_pages.count(page)) << "page " << page << " of a live file is free";
    }
    EXPECT_TRUE(dfs_test::scan_family(ctx, "X_").empty()) << "deferred delete left undone";
}

// The tree every case starts from: /d/a and /d/b (several clusters each),
// /d/sub, /e (empty), /l -> "t", /big (forty clusters).
void make_base() {
    ASSERT_EQ(0, fdfs_mkdir("/d", 0755));
    ASSERT_EQ(0, fdfs_mkdir("/d/sub", 0755));
    ASSERT_EQ(0, fdfs_mkdir("/e", 0755));
    write_file("/d/a", pattern(3 * kCluster + 100, 1));
    write_file("/d/b", pattern(2 * kCluster, 2));
    write_file("/d/sub/c", pattern(kCluster / 2, 3));
    write_file("/big", pattern(40 * kCluster, 4));
    ASSERT_EQ(0, fdfs_symlink("t", "/l"));
}

int append(const char *path, const std::string &data) {
    fs_fd *fd = nullptr;
    int err = fdfs_open(path, O_WRONLY, 0, &fd);
    if (err != 0) {
        return err;
    }
    int64_t n = fdfs_write(fd, data.data(), data.size(), fd->entry->size);
    fdfs_close(fd);
    return n == static_cast<int64_t>(data.size()) ? 0 : static_cast<int>(n);
}

struct crash_case {
    const char *what;
    std::function<int()> call;
};

uint64_t point_cap() {
    const char *env = getenv("QEVFS_DFS_CRASH_POINTS");
#if defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kDefaultCap = 4;
#else
    constexpr uint64_t kDefaultCap = 0;
#endif
    return env != nullptr && *env != '\0' ? strtoull(env, nullptr, 10) : kDefaultCap;
}

TEST(DfsCrash, EveryCutShowsTheTreeBeforeOrAfterTheCall) {
    const std::vector<crash_case> cases = {
        {"create", [] { return fdfs_mknod("/d/new", 0644, 0); }},
        {"mkdir", [] { return fdfs_mkdir("/e/sub", 0755); }},
        {"symlink", [] { return fdfs_symlink("there", "/d/l2"); }},
        {"remove", [] { return fdfs_remove("/d/a"); }},
        {"remove of a large file", [] { return fdfs_remove("/big"); }},
        {"rmdir", [] { return fdfs_rmdir("/e"); }},
        {"rename", [] { return fdfs_rename("/d/a", "/d/a2"); }},
        {"rename over a file", [] { return fdfs_rename("/d/b", "/d/a"); }},
        {"rename of a directory", [] { return fdfs_rename("/d", "/e/d"); }},
        {"truncate shorter", [] { return fdfs_truncate("/big", 5 * kCluster + 7); }},
        {"truncate longer", [] { return fdfs_truncate("/d/b", 6 * kCluster); }},
        {"write of new clusters", [] { return append("/d/b", pattern(5 * kCluster, 9)); }},
    };
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster);
    volume.run([](fs_ctx *) { make_base(); });
    const std::string base = volume.path() + ".base";
    std::filesystem::copy_file(volume.path(), base);
    auto restore = [&] {
        std::filesystem::copy_file(base, volume.path(),
                                   std::filesystem::copy_options::overwrite_existing);
    };
    tree before;
    volume.run([&](fs_ctx *ctx) {
        before = snapshot();
        expect_consistent(ctx, before);
    });
    const uint64_t cap = point_cap();
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call whole, counting its writes.
        restore();
        uint64_t writes = 0;
        volume.with_faults([](qevfs_test::fault_block_device *) {});
        volume.run([&](fs_ctx *) {
            uint64_t first =
                qevfs_test::fault_block_device_calls(volume.faults(), qevfs_test::FAULT_WRITE);
            ASSERT_EQ(0, c.call());
            writes =
                qevfs_test::fault_block_device_calls(volume.faults(), qevfs_test::FAULT_WRITE) -
                first;
        });
        volume.with_faults(nullptr);
        tree after;
        volume.run([&](fs_ctx *ctx) {
            after = snapshot();
            expect_consistent(ctx, after);
        });
        ASSERT_FALSE(after == before);
        ASSERT_GT(writes, 0u);
        uint64_t step = cap == 0 || writes <= cap ? 1 : (writes + cap - 1) / cap;
        for (uint64_t n = 1; n <= writes; n += step) {
            SCOPED_TRACE("writes kept: " + std::to_string(n - 1) + " of " + std::to_string(writes));
            restore();
            volume.with_faults([](qevfs_test::fault_block_device *) {});
            volume.run([&](fs_ctx *) {
                auto *dev = volume.faults();
                qevfs_test::fault_block_device_cut_writes_from(
                    dev, qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) + n,
                    qevfs_test::FAULT_CUT_DROP, 0);
                c.call();
            });
            volume.with_faults(nullptr);
            volume.run([&](fs_ctx *ctx) {
                tree now = snapshot();
                EXPECT_TRUE(now == before || now == after) << describe(now);
                expect_consistent(ctx, now);
                // No chunk given back while a file or a record still names it,
                // none left that nothing names.
                EXPECT_TRUE(dfs_test::take_census(ctx).unnamed.empty());
            });
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    std::filesystem::remove(base);
}

// ---- Kill -9 at random moments ----------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultKillRounds = 5;
#else
constexpr uint64_t kDefaultKillRounds = 12;
#endif
constexpr uint32_t kMaxFileClusters = 12;

// The namespace as the child saw it acknowledged.
struct model {
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;

    std::map<std::string, std::string> items() const {
        std::map<std::string, std::string> out;
        for (const std::string &d : dirs) {
            out[d] = "dir";
        }
        for (const auto &[path, data] : files) {
            out[path] = "file " + data;
        }
        return out;
    }
};

model model_of(const tree &t) {
    model m;
    for (const auto &[path, what] : t.items) {
        if (what == "dir") {
            m.dirs.insert(path);
        } else {
            m.files[path] = what.substr(5);
        }
    }
    return m;
}

// One call of the child, as a line of its log.
struct kill_op {
    char kind;  // c(reate) a(ppend) r(emove) m(ove) t(runcate) d(irectory move)
    std::string a;
    std::string b;
    uint64_t seed;
    uint64_t len;
};

std::string encode(const kill_op &op) {
    return std::string(1, op.kind) + " " + op.a + " " + (op.b.empty() ? "-" : op.b) + " " +
           std::to_string(op.seed) + " " + std::to_string(op.len);
}

bool decode(const std::string &line, kill_op *op) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind >> op->a >> op->b >> op->seed >> op->len) || kind.size() != 1) {
        return false;
    }
    op->kind = kind[0];
    if (op->b == "-") {
        op->b.clear();
    }
    return true;
}

std::string moved(const std::string &path, const std::string &from, const std::string &to) {
    if (path == from) {
        return to;
    }
    if (path.compare(0, from.size() + 1, from + "/") == 0) {
        return to + path.substr(from.size());
    }
    return path;
}

void apply(model *m, const kill_op &op) {
    switch (op.kind) {
        case 'c':
            m->files[op.a] = "";
            break;
        case 'a':
            m->files[op.a] += pattern(op.len, static_cast<uint32_t>(op.seed));
            break;
        case 'r':
            m->files.erase(op.a);
            break;
        case 'm': {
            std::string data = m->files[op.a];
            m->files.erase(op.a);
            m->files[op.b] = data;
            break;
        }
        case 't':
            m->files[op.a].resize(op.len, '\0');
            break;
        case 'd': {
            model out;
            for (const std::string &d : m->dirs) {
                out.dirs.insert(moved(d, op.a, op.b));
            }
            for (const auto &[path, data] : m->files) {
                out.files[moved(path, op.a, op.b)] = data;
            }
            *m = out;
            break;
        }
        default:
            break;
    }
}

int run_op(const kill_op &op) {
    switch (op.kind) {
        case 'c':
            return fdfs_mknod(op.a.c_str(), 0644, 0);
        case 'a':
            return append(op.a.c_str(), pattern(op.len, static_cast<uint32_t>(op.seed)));
        case 'r':
            return fdfs_remove(op.a.c_str());
        case 'm':
        case 'd':
            return fdfs_rename(op.a.c_str(), op.b.c_str());
        case 't':
            return fdfs_truncate(op.a.c_str(), op.len);
        default:
            return -EINVAL;
    }
}

// A random call that succeeds on m: files f0..f5 in the root, /b and the
// directory that moves between /a and /z.
kill_op pick(const model &m, std::mt19937_64 &rng, uint64_t seed) {
    std::vector<std::string> dirs = {""};
    for (const std::string &d : m.dirs) {
        dirs.push_back(d);
    }
    auto any_path = [&] { return dirs[rng() % dirs.size()] + "/f" + std::to_string(rng() % 6); };
    std::vector<std::string> files;
    for (const auto &[path, data] : m.files) {
        files.push_back(path);
    }
    for (;;) {
        uint64_t roll = rng() % 100;
        if (roll < 5) {
            std::string from = m.dirs.count("/a") != 0 ? "/a" : "/z";
            return {'d', from, from == "/a" ? "/z" : "/a", 0, 0};
        }
        if (files.empty() || roll < 25) {
            std::string path = any_path();
            if (m.files.count(path) == 0) {
                return {'c', path, "", 0, 0};
            }
            continue;
        }
        const std::string &file = files[rng() % files.size()];
        uint64_t size = m.files.at(file).size();
        if (roll < 55 && size < (kMaxFileClusters - 3) * kCluster) {
            return {'a', file, "", seed, 1 + rng() % (2 * kCluster + 300)};
        }
        if (roll < 70) {
            return {'r', file, "", 0, 0};
        }
        if (roll < 85) {
            std::string to = any_path();
            if (to != file) {
                return {'m', file, to, 0, 0};
            }
            continue;
        }
        return {'t', file, "", 0, rng() % (kMaxFileClusters * kCluster)};
    }
}

void log_line(int fd, const std::string &line) {
    std::string text = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
}

// The child: QEVFS_DFS_KILL_CHILD="<image> <fs id> <seed> <log>". Writes each
// call to the log before making it and "ok" once it returned, until killed.
TEST(DfsCrash, KillChild) {
    const char *env = getenv("QEVFS_DFS_KILL_CHILD");
    if (env == nullptr) {
        GTEST_SKIP() << "run by KilledCallsKeepWhatWasAcknowledged";
    }
    std::istringstream in(env);
    std::string image;
    std::string log_path;
    uint32_t fs_id = 0;
    uint64_t seed = 0;
    ASSERT_TRUE(static_cast<bool>(in >> image >> fs_id >> seed >> log_path));
    int log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_LE(0, log);
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster);
    volume.attach(image, fs_id);
    volume.run([&](fs_ctx *) {
        model m = model_of(snapshot());
        std::mt19937_64 rng(seed);
        for (uint64_t n = 0;; n++) {
            kill_op op = pick(m, rng, seed * 100000 + n);
            log_line(log, encode(op));
            int err = run_op(op);
            if (err != 0) {
                log_line(log, "failed " + std::to_string(err));
                _exit(3);
            }
            apply(&m, op);
            log_line(log, "ok");
        }
    });
}

pid_t spawn_child(const std::string &arg, const char *test = "KillChild",
                  const char *variable = "QEVFS_DFS_KILL_CHILD") {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++) {
        env_text.emplace_back(*e);
    }
    env_text.push_back(std::string(variable) + "=" + arg);
    std::vector<char *> envp;
    for (std::string &e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=DfsCrash.") + test;
    char *argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Lets the child log `want` lines (or a minute pass), waits a random moment
// more and kills it; its wait status (a child that ended by itself is not
// killed).
int kill_after_lines(pid_t pid, const std::string &log_path, size_t want, std::mt19937_64 &rng) {
    auto began = std::chrono::steady_clock::now();
    int status = 0;
    while (read_lines(log_path).size() < want &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    if (waitpid(pid, &status, 0) != pid) {
        return 0;
    }
    return status;
}

TEST(DfsCrash, KilledCallsKeepWhatWasAcknowledged) {
    const char *env = getenv("QEVFS_DFS_KILL_ROUNDS");
    uint64_t rounds =
        env != nullptr && *env != '\0' ? strtoull(env, nullptr, 10) : kDefaultKillRounds;
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster);
    dfs_test::chunk_census baseline;
    volume.run([&](fs_ctx *) {
        ASSERT_EQ(0, fdfs_mkdir("/a", 0755));
        ASSERT_EQ(0, fdfs_mkdir("/b", 0755));
    });
    volume.run([&](fs_ctx *ctx) { baseline = dfs_test::take_census(ctx); });
    model m;
    m.dirs = {"/a", "/b"};
    const std::string log_path = volume.path() + ".log";
    std::mt19937_64 rng(20261213);
    for (uint64_t round = 1; round <= rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(log_path.c_str());
        pid_t pid = spawn_child(volume.path() + " " + std::to_string(volume.fs_id()) + " " +
                                std::to_string(round) + " " + log_path);
        ASSERT_LT(0, pid);
        // Let it get some calls done, then kill it at a random moment.
        const int status = kill_after_lines(pid, log_path, 2 + rng() % 40, rng);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        std::vector<std::string> lines = read_lines(log_path);
        model acked = m;
        model in_flight;
        bool pending = false;
        for (size_t i = 0; i < lines.size(); i++) {
            kill_op op;
            if (!decode(lines[i], &op)) {
                ASSERT_EQ(lines.size() - 1, i) << "torn line before the end: " << lines[i];
                break;
            }
            if (i + 1 < lines.size() && lines[i + 1] == "ok") {
                apply(&acked, op);
                i++;
            } else {
                ASSERT_TRUE(i + 1 >= lines.size()) << lines[i + 1];
                in_flight = acked;
                apply(&in_flight, op);
                pending = true;
            }
        }
        volume.run([&](fs_ctx *ctx) {
            // The start after the kill gave back every page and every chunk
            // that the dead process alone knew of: nothing is lost, whatever
            // the number of kills.
            dfs_test::expect_pages_accounted(ctx);
            dfs_test::chunk_census c = dfs_test::take_census(ctx);
            EXPECT_TRUE(c.unnamed.empty())
                << c.unnamed.size() << " chunks named by nothing after " << round << " kills";
            tree now = snapshot();
            if (now.items == acked.items()) {
                m = acked;
            } else if (pending && now.items == in_flight.items()) {
                m = in_flight;
            } else {
                ADD_FAILURE() << "neither the acknowledged state nor the one with the call in "
                                 "flight; found:\n"
                              << describe(now);
            }
            expect_consistent(ctx, now);
        });
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    std::remove(log_path.c_str());
    volume.run([&](fs_ctx *) {
        for (const auto &[path, data] : m.files) {
            EXPECT_EQ(0, fdfs_remove(path.c_str())) << path;
        }
    });
    // Everything removed: the chunks in use are chunk 0, the engine's files
    // and chunks whose pages are all free (P_ runs of one chunk that sit side
    // by side do not merge back into a whole chunk); none is lost.
    dfs_test::chunk_census end;
    volume.run([&](fs_ctx *ctx) {
        EXPECT_TRUE(dfs_test::data_pages(ctx).empty());
        dfs_test::expect_pages_accounted(ctx);
        end = dfs_test::take_census(ctx);
        EXPECT_TRUE(end.unnamed.empty());
        EXPECT_EQ(end.used, 1 + end.engine.size() + end.allocator.size());
    });
    RecordProperty("chunks_over_baseline", std::to_string(end.used - baseline.used));
    RecordProperty("engine_chunks_over_baseline",
                   std::to_string(end.engine.size() - baseline.engine.size()));
    printf(
        "kills: %llu; chunks in use after everything was removed: %llu (engine %zu, free pages "
        "%zu, named by nothing %zu); after format: %llu (engine %zu)\n",
        static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(end.used),
        end.engine.size(), end.allocator.size(), end.unnamed.size(),
        static_cast<unsigned long long>(baseline.used), baseline.engine.size());
}

// ---- Chunks that only a dead process knew of ----------------------------------

// A chunk taken for pages, and an engine file being made (head and two data
// chunks) that no manifest names yet: what a process holds when it dies. With
// every later write dropped (the end is unclean) the next start gives all of
// them back; after a clean end they stay, as nothing looks for them then.
TEST(DfsCrash, ChunksNamedByNothingComeBackAfterAnUncleanEnd) {
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean end" : "unclean end");
        dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster);
        const std::string data = pattern(5 * kCluster + 9, 7);
        volume.run([&](fs_ctx *) { write_file("/kept", data); });
        std::set<uint32_t> held;
        volume.with_faults([](qevfs_test::fault_block_device *) {});
        volume.run([&](fs_ctx *ctx) {
            // As the allocator takes a chunk when memory and P_ runs are empty.
            uint32_t chunk = 0;
            ASSERT_EQ(0, stream_alloc_chunk(ctx->stream, &chunk));
            held.insert(chunk);
            dbio *file = nullptr;
            ASSERT_EQ(0, dbio_probe(&file, dbio_get_dobj_driver(), ctx->stream));
            uint32_t id = 0;
            ASSERT_EQ(0, dbio_newid(file, &id));
            ASSERT_EQ(0, dbio_create(file, "/si/0/half.sst", id, DBIO_TAG_TABLE));
            std::string table = pattern(STREAM_CHUNK_SIZE + 4096, 8);
            ASSERT_EQ(0, dbio_write(file, table.data(), 0, static_cast<uint32_t>(table.size())));
            const auto *obj = static_cast<const dynamic_obj *>(file->handle);
            held.insert(id);
            held.insert(obj->list, obj->list + obj->count);
            ASSERT_EQ(4u, held.size());
            ASSERT_EQ(0, dbio_close(file));
            dbio_free(file);
            EXPECT_EQ(held, dfs_test::take_census(ctx).unnamed);
            if (!clean) {
                auto *dev = volume.faults();
                qevfs_test::fault_block_device_cut_writes_from(
                    dev, qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) + 1,
                    qevfs_test::FAULT_CUT_DROP, 0);
            }
        });
        volume.with_faults(nullptr);
        volume.run([&](fs_ctx *ctx) {
            bool ok = false;
            EXPECT_EQ(data, read_file("/kept", &ok));
            EXPECT_TRUE(ok);
            dfs_test::expect_pages_accounted(ctx);
            dfs_test::chunk_census c = dfs_test::take_census(ctx);
            EXPECT_EQ(clean ? held : std::set<uint32_t>{}, c.unnamed);
            for (uint32_t chunk : held) {
                int used = 0;
                EXPECT_EQ(0, stream_chunk_used(ctx->stream, chunk, &used));
                EXPECT_EQ(clean ? 1 : 0, used) << "chunk " << chunk;
            }
        });
        // What came back is used again, by the engine and by files alike.
        volume.run([&](fs_ctx *) {
            for (int i = 0; i < 8; i++) {
                write_file("/more" + std::to_string(i), pattern(40 * kCluster, 20 + i));
            }
        });
        volume.run([&](fs_ctx *ctx) {
            bool ok = false;
            EXPECT_EQ(data, read_file("/kept", &ok));
            for (int i = 0; i < 8; i++) {
                EXPECT_EQ(pattern(40 * kCluster, 20 + i), read_file("/more" + std::to_string(i)));
            }
            dfs_test::expect_pages_accounted(ctx);
            dfs_test::take_census(ctx);
        });
    }
}

// A memtable is handed over and flushed; one device write fails, each of the
// flush's writes in turn (its table, the manifest, the removal of the old log,
// where an engine file can be left half removed and named by nothing). After
// a clean end the next start must give every such chunk back: each chunk in
// use is then named by the engine or the allocator.
TEST(DfsCrash, EngineFilesLeftHalfRemovedComeBackAfterACleanEnd) {
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster);
        volume.run([&](fs_ctx *) { write_file("/kept", pattern(3 * kCluster, 3)); });
        volume.with_faults([](qevfs_test::fault_block_device *) {});
        bool hit = false;
        volume.run([&](fs_ctx *ctx) {
            // Records of a family of their own, large enough that the log
            // spans several chunks.
            const std::string value(200 * 1024, 'z');
            for (int i = 0; i < 12; ++i) {
                const std::string key = "Zhalf" + std::to_string(i);
                ASSERT_EQ(0, db_put(ctx->db, key.data(), static_cast<uint32_t>(key.size()),
                                    value.data(), value.size()));
            }
            sst *set = ctx->db->sst;
            ASSERT_EQ(nullptr, set->immutable);
            auto *dev = volume.faults();
            const uint64_t at =
                qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) + k;
            qevfs_test::fault_block_device_fail_call(dev, qevfs_test::FAULT_WRITE, at, EIO);
            // The hand-over itself may be what fails (its new log); the
            // memtable then stays the active one.
            sst_merge(set, ctx->db->memtable, 0);
            // A failed flush is tried again after a pause; wait until it is in.
            const uint64_t until = monotonic_now_ms() + 60000;
            while ((set->immutable != nullptr || (set->merge_flags & ~SST_MERGE_EXIT) != 0) &&
                   monotonic_now_ms() < until) {
                scheduler_self_sleep(5);
            }
            ASSERT_EQ(nullptr, set->immutable);
            hit = qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) >= at;
            qevfs_test::fault_block_device_clear(dev);
        });
        volume.with_faults(nullptr);
        volume.run([&](fs_ctx *ctx) {
            EXPECT_EQ(pattern(3 * kCluster, 3), read_file("/kept"));
            const std::string key = "Zhalf7";
            char *v = nullptr;
            uint64_t vlen = 0;
            ASSERT_EQ(
                0, env_db_get(ctx->db, key.data(), static_cast<uint32_t>(key.size()), &vlen, &v));
            EXPECT_EQ(200u * 1024, vlen);
            xfree(v);
            const dfs_test::chunk_census c = dfs_test::take_census(ctx);
            EXPECT_TRUE(c.unnamed.empty()) << c.unnamed.size() << " chunks named by nothing";
            EXPECT_EQ(c.used, 1 + c.engine.size() + c.allocator.size());
        });
        if (!hit) {
            break;
        }
    }
}

// ---- Kills while the engine makes and removes its files ------------------------

// Large records in a family of their own fill memtables every few calls, so a
// kill lands in log hand-overs, table flushes and level compactions (engine
// files taken from the stream and not yet named, or named no more and not yet
// removed), and the start after it may find a flush to finish. The start gives
// back what the dead process alone knew of while the merge task may be busy:
// the chunks of every named file must stay taken, and every record the child
// saw stored must read back.
constexpr uint32_t kEngineKeys = 24;
constexpr uint64_t kEngineValue = 180 * 1024;

std::string engine_key(uint64_t n) {
    return "Zkill" + std::to_string(n % kEngineKeys);
}

// The child: QEVFS_DFS_ENGINE_KILL_CHILD="<image> <fs id> <seed> <log>". Logs
// "<n>" before storing record n, "ok" after, until killed.
TEST(DfsCrash, EngineKillChild) {
    const char *env = getenv("QEVFS_DFS_ENGINE_KILL_CHILD");
    if (env == nullptr) {
        GTEST_SKIP() << "run by KillsWhileTheEngineMakesItsFilesLoseNoChunk";
    }
    std::istringstream in(env);
    std::string image;
    std::string log_path;
    uint32_t fs_id = 0;
    uint64_t first = 0;
    ASSERT_TRUE(static_cast<bool>(in >> image >> fs_id >> first >> log_path));
    int log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_LE(0, log);
    dfs_test::Volume volume(dfs_test::medium::image, 256ull << 20, kCluster);
    volume.attach(image, fs_id);
    volume.run([&](fs_ctx *ctx) {
        for (uint64_t n = first;; n++) {
            log_line(log, std::to_string(n));
            const std::string key = engine_key(n);
            const std::string value = pattern(kEngineValue + n % 4096, static_cast<uint32_t>(n));
            int err = db_put(ctx->db, key.data(), static_cast<uint32_t>(key.size()), value.data(),
                             value.size());
            if (err != 0) {
                log_line(log, "failed " + std::to_string(err));
                _exit(3);
            }
            log_line(log, "ok");
        }
    });
}

TEST(DfsCrash, KillsWhileTheEngineMakesItsFilesLoseNoChunk) {
    const char *env = getenv("QEVFS_DFS_KILL_ROUNDS");
    uint64_t rounds =
        env != nullptr && *env != '\0' ? strtoull(env, nullptr, 10) : kDefaultKillRounds;
    dfs_test::Volume volume(dfs_test::medium::image, 256ull << 20, kCluster);
    volume.run([&](fs_ctx *) { write_file("/kept", pattern(9 * kCluster, 5)); });
    const std::string log_path = volume.path() + ".engine.log";
    std::mt19937_64 rng(20261214);
    std::map<std::string, uint64_t> stored;  // key -> record number last stored
    uint64_t next = 0;
    for (uint64_t round = 1; round <= rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(log_path.c_str());
        pid_t pid = spawn_child(volume.path() + " " + std::to_string(volume.fs_id()) + " " +
                                    std::to_string(next) + " " + log_path,
                                "EngineKillChild", "QEVFS_DFS_ENGINE_KILL_CHILD");
        ASSERT_LT(0, pid);
        const int status = kill_after_lines(pid, log_path, 2 * (5 + rng() % 40), rng);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        std::vector<std::string> lines = read_lines(log_path);
        std::map<std::string, uint64_t> in_flight;
        for (size_t i = 0; i < lines.size(); i++) {
            char *end = nullptr;
            uint64_t n = strtoull(lines[i].c_str(), &end, 10);
            if (lines[i].empty() || *end != '\0') {
                ASSERT_EQ(lines.size() - 1, i) << "torn line before the end: " << lines[i];
                break;
            }
            next = n + 1;
            if (i + 1 < lines.size() && lines[i + 1] == "ok") {
                stored[engine_key(n)] = n;
                i++;
            } else {
                in_flight[engine_key(n)] = n;
            }
        }
        // A slow device lets the merge task run (a flush the dead process
        // left) while the start looks for chunks named by nothing.
        volume.with_faults([](qevfs_test::fault_block_device *dev) {
            qevfs_test::fault_block_device_set_delay(dev, qevfs_test::FAULT_READ, 1);
            qevfs_test::fault_block_device_set_delay(dev, qevfs_test::FAULT_WRITE, 1);
        });
        volume.run([&](fs_ctx *ctx) {
            qevfs_test::fault_block_device_clear(volume.faults());
            dfs_test::chunk_census c = dfs_test::take_census(ctx);
            EXPECT_TRUE(c.unnamed.empty()) << c.unnamed.size() << " chunks named by nothing";
            dfs_test::expect_pages_accounted(ctx);
            for (auto &[key, n] : stored) {
                char *value = nullptr;
                uint64_t vlen = 0;
                ASSERT_EQ(0, env_db_get(ctx->db, key.data(), static_cast<uint32_t>(key.size()),
                                        &vlen, &value))
                    << key;
                std::string got(value, vlen);
                xfree(value);
                auto flying = in_flight.find(key);
                if (flying != in_flight.end() &&
                    got == pattern(kEngineValue + flying->second % 4096,
                                   static_cast<uint32_t>(flying->second))) {
                    n = flying->second;
                    continue;
                }
                EXPECT_TRUE(got == pattern(kEngineValue + n % 4096, static_cast<uint32_t>(n)))
                    << key << " does not hold record " << n;
            }
            bool ok = false;
            EXPECT_EQ(pattern(9 * kCluster, 5), read_file("/kept", &ok));
        });
        volume.with_faults(nullptr);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    std::remove(log_path.c_str());
}

}  // namespace
