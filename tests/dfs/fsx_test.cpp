// A random checker against a model of our own: files written, read, truncated,
// created, removed and renamed (also while open, through descriptors kept
// across the changes), directories made and removed, with clean remounts in
// between. After each remount the whole tree, every file's bytes and every
// page of the allocator's chunks are checked: each page is named by exactly
// one D_ record, P_ run or in-memory extent, and each object has exactly the
// pages of the clusters it wrote.
//
// QEVFS_DFS_FSX_OPS sets the number of operations per medium and
// QEVFS_DFS_FSX_REMOUNTS the number of remounts (defaults 100000 and 20;
// 3000 and 8 in sanitized builds).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dfs/dfs_volume.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultOps = 3000;
constexpr uint64_t kDefaultRemounts = 8;
#else
constexpr uint64_t kDefaultOps = 100000;
constexpr uint64_t kDefaultRemounts = 20;
#endif

// Reads the total operation count for one test case as a decimal number; an unset or empty
// variable gives the default. The test splits this total evenly over the segments between
// remounts.
uint64_t ops_wanted() {
    const char *env = getenv("QEVFS_DFS_FSX_OPS");
    return env != nullptr && *env != '\0' ? strtoull(env, nullptr, 10) : kDefaultOps;
}

// Model of one file's content. It is shared through object_ptr by its name in names_ and by any
// kept descriptors, so a write through an old descriptor updates the same record a later rename or
// read sees. verify compares the size of clusters with the data pages counted for oid.
struct object {
    std::string data;
    std::set<uint64_t> clusters;  // clusters written since their last release
    uint64_t oid = 0;
};

using object_ptr = std::shared_ptr<object>;

// A descriptor kept across steps, paired with the object it was opened on, so it still reaches
// that object after its name is renamed or removed.
struct open_file {
    fs_fd *fd;
    object_ptr obj;
};

class fsx {
  public:
    // cluster is the volume's cluster size in bytes, used for page accounting and for sizes near
    // cluster bounds. The seed makes the whole sequence of operations repeatable.
    fsx(uint32_t cluster, uint64_t seed) : cluster_(cluster), rng_(seed) {}

    // Stops early once any assertion has failed. It then closes every kept descriptor, so no
    // descriptor outlives the mount it was opened on.
    void segment(fs_ctx *ctx, uint64_t ops) {
        ctx_ = ctx;
        for (uint64_t i = 0; i < ops && !::testing::Test::HasFailure(); i++) {
            step();
        }
        for (open_file &f : open_) {
            fdfs_close(f.fd);
        }
        open_.clear();
    }

    // Everything the model holds against what a fresh mount shows.
    void verify(fs_ctx *ctx) {
        ctx_ = ctx;
        // Names are cut after the directory and its slash, or after the leading slash alone for
        // the root: "/d1/f3" under "/d1" and "/f3" under "/" both give "f3". Comparing the sorted
        // set with the listing requires list_dir to return sorted names without duplicates.
        for (const std::string &dir : dirs_) {
            std::set<std::string> names;
            for (const auto &[path, obj] : names_) {
                if (parent_of(path) == dir) {
                    names.insert(path.substr(dir.size() == 1 ? 1 : dir.size() + 1));
                }
            }
            for (const std::string &d : dirs_) {
                if (d != "/" && parent_of(d) == dir) {
                    names.insert(d.substr(dir.size() == 1 ? 1 : dir.size() + 1));
                }
            }
            std::vector<std::string> listed = dfs_test::list_dir(dir);
            ASSERT_EQ(std::vector<std::string>(names.begin(), names.end()), listed) << dir;
        }
        // Counts data pages per owning object id, taken from the first element of each page's
        // owner.
        std::map<uint64_t, size_t> pages_of;
        for (const auto &[page, owner] : dfs_test::data_pages(ctx)) {
            pages_of[owner.first]++;
        }
        size_t named = 0;
        for (const auto &[path, obj] : names_) {
            ASSERT_EQ(obj->data, dfs_test::read_file(path)) << path;
            // A cluster truncated away has left the set, so this count shows whether truncate
            // released its pages.
            EXPECT_EQ(obj->clusters.size(), pages_of[obj->oid]) << path;
            named += obj->clusters.size();
        }
        // The clusters of named objects must account for every data page, so pages still held by a
        // removed object fail here.
        EXPECT_EQ(named, dfs_test::data_pages(ctx).size()) << "pages of objects without names";
        EXPECT_TRUE(dfs_test::scan_family(ctx, "X_").empty());
        dfs_test::expect_pages_accounted(ctx);
    }

  private:
    // "/d0/f3" gives "/d0" and "/f3" gives "/", because its only slash sits at position 0. Every
    // model path starts with a slash.
    static std::string parent_of(const std::string &path) {
        size_t slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }

    // Uniform over 0 to n-1. n must be at least 1, since n = 0 would wrap n - 1 to the largest
    // value.
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    // dirs_ always holds "/" because the rmdir step never removes it, so the pick range is never
    // empty.
    std::string random_dir() {
        auto it = dirs_.begin();
        std::advance(it, static_cast<long>(pick(dirs_.size())));
        return *it;
    }

    std::string random_file_path() {
        std::string dir = random_dir();
        // With only twelve file names per directory, creates and renames often meet taken names.
        return (dir == "/" ? "" : dir) + "/f" + std::to_string(pick(12));
    }

    // A file that exists, or "" when there is none.
    std::string existing_file() {
        if (names_.empty()) {
            return "";
        }
        auto it = names_.begin();
        std::advance(it, static_cast<long>(pick(names_.size())));
        return it->first;
    }

    // Xorshift64 seeded by one draw, emitting the low byte of the state for each byte. The "| 1"
    // keeps the seed nonzero, since a zero state would stay zero.
    std::string bytes(size_t n) {
        std::string s(n, '\0');
        uint64_t x = rng_() | 1;
        for (size_t i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s[i] = static_cast<char>(x);
        }
        return s;
    }

    uint64_t random_offset(uint64_t size) {
        // The four cases are equally likely. In the aligned case, size 1300 may draw 1100, which
        // masks down to 1024.
        switch (pick(4)) {
            case 0:
                return size;  // append
            case 1:
                return pick(size + 1) & ~uint64_t{511};  // aligned
            case 2:
                return pick(size + 3 * cluster_);  // maybe past the end
            default:
                return pick(size + 1);
        }
    }

    // Every length is at least 1, which model_write needs for its last-cluster bound (it subtracts
    // 1).
    uint64_t random_length() {
        switch (pick(4)) {
            case 0:
                return 1 + pick(100);
            case 1:
                return 512 * (1 + pick(16));
            case 2:
                return 1 + pick(2 * cluster_ + 100);
            default:
                return 1 + pick(8192);
        }
    }

    void model_write(object &o, uint64_t offset, const std::string &data) {
        // Gaps between the old end and offset are zero-filled, matching a hole that reads as
        // zeros.
        if (o.data.size() < offset + data.size()) {
            o.data.resize(offset + data.size(), '\0');
        }
        o.data.replace(offset, data.size(), data);
        // Only clusters the write touches are marked, so skipped hole clusters are expected to
        // have no page. With cluster 16384, a 1000-byte write at offset 16000 marks clusters 0 and
        // 1.
        for (uint64_t c = offset / cluster_; c <= (offset + data.size() - 1) / cluster_; c++) {
            o.clusters.insert(c);
        }
    }

    void model_truncate(object &o, uint64_t size) {
        if (size < o.data.size()) {
            // keep rounds up to whole clusters. With cluster 16384, size 20000 keeps clusters 0
            // and 1, size 16384 keeps only cluster 0, and size 0 drops all. Growing marks no
            // cluster.
            uint64_t keep = (size + cluster_ - 1) / cluster_;
            o.clusters.erase(o.clusters.lower_bound(keep), o.clusters.end());
        }
        // Shrinking discards the cut bytes, so a later growth reads zeros there.
        o.data.resize(size, '\0');
    }

    // On failure it records a non-fatal failure and returns null, and with_fd then skips the body.
    fs_fd *open_existing(const std::string &path) {
        fs_fd *fd = nullptr;
        EXPECT_EQ(0, fdfs_open(path.c_str(), O_RDWR, 0, &fd)) << path;
        return fd;
    }

    void do_write(fs_fd *fd, object &o) {
        uint64_t offset = random_offset(o.data.size());
        std::string data = bytes(random_length());
        // The model changes only after the write reports its full length.
        ASSERT_EQ(static_cast<int64_t>(data.size()),
                  fdfs_write(fd, data.data(), data.size(), offset));
        model_write(o, offset, data);
    }

    void do_read(fs_fd *fd, const object &o) {
        uint64_t offset = random_offset(o.data.size());
        uint64_t length = random_length();
        // Bytes the read fails to fill keep 0x55 and mismatch, rather than passing as zeros.
        std::string got(length, '\x55');
        int64_t n = fdfs_read(fd, got.data(), length, offset);
        // Nothing is expected at or past the end, else the shorter of length and the bytes left.
        // Size 1000, offset 900 and length 512 expect 100.
        uint64_t expect = offset >= o.data.size() ? 0 : std::min(length, o.data.size() - offset);
        ASSERT_EQ(static_cast<int64_t>(expect), n) << "read at " << offset;
        got.resize(expect);
        // The offset falls back to 0 when it is past the end, because substr rejects a start
        // beyond the size. With expect 0 the result is empty.
        ASSERT_EQ(o.data.substr(offset < o.data.size() ? offset : 0, expect), got)
            << "read at " << offset << " of " << length;
    }

    // Runs body on a descriptor of path: a kept one now and then, else a
    // fresh one closed at once.
    template <typename Body>
    void with_fd(const std::string &path, Body body) {
        // Among kept descriptors on this object, each gets a coin flip and the first hit is used.
        // Otherwise a fresh descriptor is opened.
        object_ptr obj = names_.at(path);
        for (open_file &f : open_) {
            if (f.obj == obj && pick(2) == 0) {
                body(f.fd, *obj);
                return;
            }
        }
        fs_fd *fd = open_existing(path);
        if (fd == nullptr) {
            return;
        }
        // A fresh open must reach the object the model holds for this name, which catches renames
        // that land on the wrong object.
        EXPECT_EQ(obj->oid, fd->oid);
        body(fd, *obj);
        // At most four descriptors are kept, and a fresh one is kept one time in four.
        if (open_.size() < 4 && pick(4) == 0) {
            open_.push_back({fd, obj});
        } else {
            fdfs_close(fd);
        }
    }

    void step() {
        // The split is writes 30%, reads 20%, kept-descriptor use 5%, truncates 7%, creates 12%,
        // removes 8%, renames 12%, mkdir 3% and rmdir 3%. When nothing is kept, ops 50 to 54
        // become truncates.
        uint64_t op = pick(100);
        if (op < 30) {
            std::string path = existing_file();
            if (!path.empty()) {
                with_fd(path, [&](fs_fd *fd, object &o) { do_write(fd, o); });
            }
        } else if (op < 50) {
            std::string path = existing_file();
            if (!path.empty()) {
                with_fd(path, [&](fs_fd *fd, object &o) { do_read(fd, o); });
            }
        } else if (op < 55 && !open_.empty()) {
            // Through a kept descriptor, whatever became of its name.
            open_file &f = open_[pick(open_.size())];
            // The reference f stays valid because nothing in this branch changes open_.
            if (pick(2) == 0) {
                do_write(f.fd, *f.obj);
            } else {
                do_read(f.fd, *f.obj);
            }
        } else if (op < 62) {
            std::string path = existing_file();
            if (path.empty()) {
                return;
            }
            object_ptr obj = names_.at(path);
            // The new size is zero one time in four, else anywhere up to two clusters past the
            // current size, so shrinking and growing both occur.
            uint64_t size = pick(4) == 0 ? 0 : pick(obj->data.size() + 2 * cluster_);
            if (pick(2) == 0) {
                ASSERT_EQ(0, fdfs_truncate(path.c_str(), size)) << path;
            } else {
                with_fd(path, [&](fs_fd *fd, object &) { ASSERT_EQ(0, fdfs_ftruncate(fd, size)); });
            }
            model_truncate(*obj, size);
        } else if (op < 74) {
            std::string path = random_file_path();
            fs_fd *fd = nullptr;
            // The model expects O_CREAT to refuse any taken name, file or directory, with -EEXIST.
            int err = fdfs_open(path.c_str(), O_CREAT | O_RDWR, 0644, &fd);
            if (names_.count(path) != 0 || dirs_.count(path) != 0) {
                ASSERT_EQ(-EEXIST, err) << path;
                return;
            }
            ASSERT_EQ(0, err) << path;
            auto obj = std::make_shared<object>();
            // The oid comes from the new descriptor so verify can match this object's pages.
            obj->oid = fd->oid;
            names_[path] = obj;
            if (pick(2) == 0) {
                do_write(fd, *obj);
            }
            if (open_.size() < 4 && pick(3) == 0) {
                open_.push_back({fd, obj});
            } else {
                fdfs_close(fd);
            }
        } else if (op < 82) {
            std::string path = existing_file();
            if (!path.empty()) {
                // The file may still have a kept descriptor. Its object then lives on through
                // open_ until segment closes it, and verify's page total shows whether the pages
                // went.
                ASSERT_EQ(0, fdfs_remove(path.c_str())) << path;
                names_.erase(path);
            }
        } else if (op < 94) {
            std::string from = existing_file();
            if (from.empty()) {
                return;
            }
            std::string to = random_file_path();
            int err = fdfs_rename(from.c_str(), to.c_str());
            if (dirs_.count(to) != 0) {
                ASSERT_EQ(-EISDIR, err);
                return;
            }
            // A target naming another file replaces it in the model, and that object loses its
            // name. Renaming a file onto its own name leaves the model unchanged.
            ASSERT_EQ(0, err) << from << " -> " << to;
            object_ptr obj = names_.at(from);
            names_.erase(from);
            names_[to] = obj;
        } else if (op < 97) {
            std::string path = random_dir();
            // Only three directory names per parent, so mkdir regularly hits taken names.
            path = (path == "/" ? "" : path) + "/d" + std::to_string(pick(3));
            int err = fdfs_mkdir(path.c_str(), 0755);
            if (dirs_.count(path) != 0 || names_.count(path) != 0) {
                ASSERT_EQ(-EEXIST, err) << path;
            } else {
                ASSERT_EQ(0, err) << path;
                dirs_.insert(path);
            }
        } else {
            std::string path = random_dir();
            if (path == "/") {
                return;
            }
            // Emptiness comes from the model: no file or directory may have this path as its
            // parent.
            bool empty = true;
            for (const auto &[p, o] : names_) {
                empty = empty && parent_of(p) != path;
            }
            for (const std::string &d : dirs_) {
                empty = empty && parent_of(d) != path;
            }
            int err = fdfs_rmdir(path.c_str());
            if (!empty) {
                ASSERT_EQ(-ENOTEMPTY, err) << path;
            } else {
                ASSERT_EQ(0, err) << path;
                dirs_.erase(path);
            }
        }
    }

    uint32_t cluster_;
    std::mt19937_64 rng_;
    fs_ctx *ctx_ = nullptr;
    std::set<std::string> dirs_{"/"};
    // Rename moves the pointer rather than copying it, so each object has at most one name.
    std::map<std::string, object_ptr> names_;
    std::vector<open_file> open_;
};

struct fsx_case {
    dfs_test::medium kind;
    uint32_t cluster;
    uint64_t seed;
};

class DfsFsx : public ::testing::TestWithParam<fsx_case> {};

TEST_P(DfsFsx, RandomOperationsMatchTheModelAcrossRemounts) {
    const fsx_case &c = GetParam();
    uint64_t total = ops_wanted();
    const char *env = getenv("QEVFS_DFS_FSX_REMOUNTS");
    // Parsed like the operation count. An unset or empty variable gives the default.
    const uint64_t kRemounts =
        env != nullptr && *env != '\0' ? strtoull(env, nullptr, 10) : kDefaultRemounts;
    // A 512 MiB volume using the case's cluster size.
    dfs_test::Volume volume(c.kind, 512ull << 20, c.cluster);
    fsx checker(c.cluster, c.seed);
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    // Each mount first checks what the one before left, then goes on.
    for (uint64_t round = 0; round <= kRemounts && !HasFailure(); round++) {
        volume.run([&](fs_ctx *ctx) {
            checker.verify(ctx);
            if (round < kRemounts) {
                checker.segment(ctx, total / kRemounts);
            }
        });
    }
}

// Each medium has its own cluster size and seed, and its test name comes from medium_name.
INSTANTIATE_TEST_SUITE_P(Media, DfsFsx,
                         ::testing::Values(fsx_case{dfs_test::medium::image, 65536, 1},
                                           fsx_case{dfs_test::medium::xts, 16384, 2}),
                         [](const ::testing::TestParamInfo<fsx_case> &info) {
                             return std::string(dfs_test::medium_name(info.param.kind));
                         });

}  // namespace
