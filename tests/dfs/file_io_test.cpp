// File bytes through descriptors: holes, the end of the file, aligned
// transfers landing where the page map says, truncation and regrowth, names
// that change under open descriptors, protected files, and storage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "block_device.h"
#include "dfs/dfs_volume.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_fs.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/stream/stream.h"
#include "support/fault_block_device.h"

namespace {

using dfs_test::read_file;
using dfs_test::write_file;

constexpr uint32_t kCluster = 65536;

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

fs_fd *open_rw(const char *path, bool create = false) {
    fs_fd *fd = nullptr;
    EXPECT_EQ(0, fdfs_open(path, create ? O_CREAT | O_RDWR : O_RDWR, 0644, &fd)) << path;
    return fd;
}

std::string pread_str(fs_fd *fd, uint64_t length, uint64_t offset) {
    std::string out(length, '\0');
    int64_t n = fdfs_read(fd, out.data(), length, offset);
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

int64_t pwrite_str(fs_fd *fd, const std::string &data, uint64_t offset) {
    return fdfs_write(fd, data.data(), data.size(), offset);
}

std::string read_image(const std::string &path) {
    std::ifstream image(path, std::ios::binary | std::ios::ate);
    std::string whole(static_cast<size_t>(image.tellg()), '\0');
    image.seekg(0);
    image.read(whole.data(), static_cast<std::streamsize>(whole.size()));
    return whole;
}

TEST(DfsFileIo, HolesAndTheEndOfTheFile) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        fs_fd *fd = open_rw("/f", true);
        std::string c0 = pattern(100, 1);
        std::string c3 = pattern(100, 2);
        ASSERT_EQ(100, pwrite_str(fd, c0, 0));
        ASSERT_EQ(100, pwrite_str(fd, c3, 3 * kCluster));
        EXPECT_EQ(3 * kCluster + 100, static_cast<int64_t>(fd->entry->size));
        EXPECT_EQ(std::string(3 * kCluster - 100, '\0'), pread_str(fd, 3 * kCluster - 100, 100));
        EXPECT_EQ(c3, pread_str(fd, 100, 3 * kCluster));
        // Only the two written clusters have pages.
        EXPECT_EQ(2u, dfs_test::data_pages(ctx).size());
        fdfs_close(fd);

        fd = open_rw("/g", true);
        ASSERT_EQ(10, pwrite_str(fd, "0123456789", 5000));
        EXPECT_EQ(5010u, fd->entry->size);
        EXPECT_EQ(std::string(5000, '\0') + "0123456789", pread_str(fd, 6000, 0));
        // Reads at and past the end, aligned or not, and across it.
        const uint64_t past[] = {5010, 5011, 5120, 8192, 1u << 20};
        for (uint64_t offset : past) {
            char buf[4096];
            EXPECT_EQ(0, fdfs_read(fd, buf, sizeof(buf), offset)) << offset;
            EXPECT_EQ(0, fdfs_read(fd, buf, 512, offset)) << offset;
        }
        EXPECT_EQ("789", pread_str(fd, 4096, 5007));
        // Empty transfers change nothing.
        EXPECT_EQ(0, fdfs_write(fd, "x", 0, 9000));
        EXPECT_EQ(0, fdfs_read(fd, nullptr, 0, 0));
        EXPECT_EQ(5010u, fd->entry->size);
        fdfs_close(fd);
    });
    volume.run([&](fs_ctx *) {
        struct stat st {};
        ASSERT_EQ(0, fdfs_stat("/f", &st));
        EXPECT_EQ(3 * kCluster + 100, st.st_size);
        EXPECT_EQ(std::string(5000, '\0') + "0123456789", read_file("/g"));
    });
}

TEST(DfsFileIo, AlignedTransfersLandOnTheirPages) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    std::string data = pattern(3 * kCluster, 7);
    std::vector<fdfs_extent> map(4);
    volume.run([&](fs_ctx *) {
        fs_fd *fd = open_rw("/f", true);
        void *aligned = xmalloc(data.size());
        memcpy(aligned, data.data(), data.size());
        // 512-aligned pieces from aligned and unaligned buffers.
        ASSERT_EQ(kCluster, fdfs_write(fd, aligned, kCluster, 0));
        ASSERT_EQ(2 * kCluster - 512,
                  fdfs_write(fd, data.data() + kCluster + 512, 2 * kCluster - 512, kCluster + 512));
        ASSERT_EQ(512, fdfs_write(fd, data.data() + kCluster, 512, kCluster));
        memset(aligned, 0, data.size());
        ASSERT_EQ(static_cast<int64_t>(data.size()), fdfs_read(fd, aligned, data.size(), 0));
        EXPECT_EQ(0, memcmp(aligned, data.data(), data.size()));
        ASSERT_EQ(512, fdfs_read(fd, aligned, 512, kCluster + 1024));
        EXPECT_EQ(0, memcmp(aligned, data.data() + kCluster + 1024, 512));
        xfree(aligned);
        uint32_t count = 4;
        ASSERT_EQ(0, fdfs_fstart_io(fd, 0, map.data(), &count));
        ASSERT_EQ(3u, count);
        fdfs_close(fd);
    });
    // On an unencrypted image each cluster stands as it is, at the distance
    // from the others that the page map gives.
    std::string whole = read_image(volume.path());
    std::vector<int64_t> at;
    for (uint32_t i = 0; i < 3; i++) {
        size_t pos = whole.find(data.substr(static_cast<size_t>(i) * kCluster, kCluster));
        ASSERT_NE(std::string::npos, pos) << "cluster " << i;
        at.push_back(static_cast<int64_t>(pos));
    }
    for (uint32_t i = 1; i < 3; i++) {
        int64_t mapped = static_cast<int64_t>((map[i].chunk << 20) + map[i].offset) -
                         static_cast<int64_t>((map[0].chunk << 20) + map[0].offset);
        EXPECT_EQ(mapped, at[i] - at[0]) << "cluster " << i;
    }
}

// Overwriting clusters that already have pages: clusters whose pages follow
// each other inside one chunk go to the device as one write, others one by
// one; every byte lands where the page map says, and the data reads back
// after a remount.
TEST(DfsFileIo, OverwritesGoOutAsOneWritePerRunOfPages) {
    struct overwrite_case {
        const char *what;
        const char *path;
        uint64_t offset;
        uint64_t length;
    };
    const overwrite_case cases[] = {
        {"one piece inside a cluster", "/a", 3 * kCluster + 100, 1000},
        {"partial first and last clusters", "/a", kCluster / 2, 5 * kCluster},
        {"across chunks, whole file", "/a", 0, 40 * kCluster},
        {"pages that alternate with another file", "/b", 0, 4 * kCluster},
        // (Block-aligned: the stream splits an unaligned head off a long write.)
        {"from the middle of an alternating file to its end", "/c", kCluster + 4096,
         3 * kCluster - 4096},
    };
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    std::map<std::string, std::string> model = {{"/a", pattern(40 * kCluster, 20)},
                                                {"/b", pattern(4 * kCluster, 21)},
                                                {"/c", pattern(4 * kCluster, 22)}};
    volume.run([&](fs_ctx *) {
        write_file("/a", model["/a"]);
        // /b and /c take their pages in turns, so neither has two pages in a row.
        fs_fd *b = open_rw("/b", true);
        fs_fd *c = open_rw("/c", true);
        for (uint64_t i = 0; i < 4; i++) {
            ASSERT_EQ(kCluster,
                      pwrite_str(b, model["/b"].substr(i * kCluster, kCluster), i * kCluster));
            ASSERT_EQ(kCluster,
                      pwrite_str(c, model["/c"].substr(i * kCluster, kCluster), i * kCluster));
        }
        fdfs_close(b);
        fdfs_close(c);
    });
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    uint32_t seed = 30;
    volume.run([&](fs_ctx *ctx) {
        auto pages = dfs_test::data_pages(ctx);
        for (const overwrite_case &c : cases) {
            SCOPED_TRACE(c.what);
            fs_fd *fd = open_rw(c.path);
            ASSERT_NE(nullptr, fd);
            // The page of every cluster the range touches, from the page map.
            std::map<uint64_t, uint64_t> page_of;
            for (const auto &[page, owner] : pages) {
                if (owner.first == fd->oid) {
                    page_of[owner.second] = page;
                }
            }
            uint64_t runs = 0;
            uint64_t last_page = 0;
            for (uint64_t index = c.offset / kCluster; index * kCluster < c.offset + c.length;
                 index++) {
                ASSERT_EQ(1u, page_of.count(index)) << "cluster " << index;
                uint64_t page = page_of[index];
                if (runs == 0 || page != last_page + 1 ||
                    dfs_page_chunk(page, kCluster) != dfs_page_chunk(last_page, kCluster)) {
                    runs++;
                }
                last_page = page;
            }
            std::string data = pattern(c.length, seed++);
            uint64_t before =
                qevfs_test::fault_block_device_calls(volume.faults(), qevfs_test::FAULT_WRITE);
            ASSERT_EQ(static_cast<int64_t>(c.length), pwrite_str(fd, data, c.offset));
            EXPECT_EQ(runs, qevfs_test::fault_block_device_calls(volume.faults(),
                                                                 qevfs_test::FAULT_WRITE) -
                                before);
            model[c.path].replace(c.offset, c.length, data);
            EXPECT_EQ(model[c.path], pread_str(fd, model[c.path].size(), 0));
            fdfs_close(fd);
        }
        // No cluster changed its page.
        EXPECT_EQ(pages, dfs_test::data_pages(ctx));
    });
    volume.with_faults(nullptr);
    volume.run([&](fs_ctx *) {
        for (const auto &[path, data] : model) {
            EXPECT_EQ(data, read_file(path)) << path;
        }
    });
}

TEST(DfsFileIo, RegrownBytesReadAsZeros) {
    struct regrow_case {
        const char *what;
        uint64_t cut;  // truncation point
        std::function<void(fs_fd *)> grow;
        uint64_t size_after;
    };
    const std::vector<regrow_case> cases = {
        {"ftruncate up inside the cluster", 100, [](fs_fd *fd) { fdfs_ftruncate(fd, 5000); }, 5000},
        {"ftruncate up over several clusters", 100,
         [](fs_fd *fd) { fdfs_ftruncate(fd, 3 * kCluster + 7); }, 3 * kCluster + 7},
        {"truncate by path", 65537, [](fs_fd *) { fdfs_truncate("/f", 2 * kCluster); },
         2 * kCluster},
        {"write past a gap", 100, [](fs_fd *fd) { pwrite_str(fd, "tail", 9000); }, 9004},
        {"write past a gap in a later cluster", 100,
         [](fs_fd *fd) { pwrite_str(fd, "tail", kCluster + 10); }, kCluster + 14},
        {"write at the end", 100, [](fs_fd *fd) { pwrite_str(fd, "tail", 100); }, 104},
    };
    for (const regrow_case &c : cases) {
        SCOPED_TRACE(c.what);
        dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
        std::string old = pattern(2 * kCluster + 3, 3);
        volume.run([&](fs_ctx *) {
            fs_fd *fd = open_rw("/f", true);
            ASSERT_EQ(static_cast<int64_t>(old.size()), pwrite_str(fd, old, 0));
            ASSERT_EQ(0, fdfs_ftruncate(fd, c.cut));
            EXPECT_EQ(c.cut, fd->entry->size);
            c.grow(fd);
            ASSERT_EQ(c.size_after, fd->entry->size);
            std::string now = pread_str(fd, c.size_after, 0);
            ASSERT_EQ(c.size_after, now.size());
            EXPECT_EQ(old.substr(0, c.cut), now.substr(0, c.cut));
            // Whatever the growing call did not write itself reads as zeros.
            std::string after = now.substr(c.cut);
            size_t tail = std::string(c.what).find("write") != std::string::npos ? 4 : 0;
            EXPECT_EQ(std::string(after.size() - tail, '\0'), after.substr(0, after.size() - tail));
            fdfs_close(fd);
        });
        volume.run([&](fs_ctx *) {
            std::string now = read_file("/f");
            ASSERT_EQ(c.size_after, now.size());
            EXPECT_EQ(old.substr(0, c.cut), now.substr(0, c.cut));
        });
    }
}

TEST(DfsFileIo, TruncationKeepsTheClusterOfTheNewEnd) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        write_file("/f", pattern(5 * kCluster, 4));
        EXPECT_EQ(5u, dfs_test::data_pages(ctx).size());
        ASSERT_EQ(0, fdfs_truncate("/f", 65537));
        std::set<uint64_t> clusters;
        for (const auto &[page, owner] : dfs_test::data_pages(ctx)) {
            clusters.insert(owner.second);
        }
        EXPECT_EQ((std::set<uint64_t>{0, 1}), clusters);
        ASSERT_EQ(0, fdfs_truncate("/f", 0));
        EXPECT_TRUE(dfs_test::data_pages(ctx).empty());
    });
}

// Each of the three ways a descriptor's name can change under it, with an
// extending write through the descriptor afterwards.
TEST(DfsFileIo, ExtendingWritesFollowTheObjectNotTheName) {
    enum class change { rename_open_file, remove_open_file, rename_new_file_over };
    for (change how :
         {change::rename_open_file, change::remove_open_file, change::rename_new_file_over}) {
        SCOPED_TRACE(static_cast<int>(how));
        dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
        std::string first = pattern(1000, 5);
        std::string more = pattern(2 * kCluster, 6);
        volume.run([&](fs_ctx *) {
            fs_fd *fd = open_rw("/doc", true);
            ASSERT_EQ(1000, pwrite_str(fd, first, 0));
            if (how == change::rename_open_file) {
                ASSERT_EQ(0, fdfs_rename("/doc", "/moved"));
            } else if (how == change::remove_open_file) {
                ASSERT_EQ(0, fdfs_remove("/doc"));
            } else {
                write_file("/doc.tmp", "saved copy");
                ASSERT_EQ(0, fdfs_rename("/doc.tmp", "/doc"));
            }
            ASSERT_EQ(static_cast<int64_t>(more.size()), pwrite_str(fd, more, 1000));
            EXPECT_EQ(first + more, pread_str(fd, 1000 + more.size(), 0));
            struct stat st {};
            if (how == change::rename_open_file) {
                ASSERT_EQ(0, fdfs_stat("/moved", &st));
                EXPECT_EQ(static_cast<off_t>(1000 + more.size()), st.st_size);
                EXPECT_EQ(-ENOENT, fdfs_stat("/doc", &st));
            } else if (how == change::remove_open_file) {
                EXPECT_EQ(-ENOENT, fdfs_stat("/doc", &st));
                EXPECT_TRUE(dfs_test::list_dir("/").empty());
            } else {
                EXPECT_EQ("saved copy", read_file("/doc"));
            }
            fdfs_close(fd);
        });
        volume.run([&](fs_ctx *ctx) {
            struct stat st {};
            if (how == change::rename_open_file) {
                EXPECT_EQ(first + more, read_file("/moved"));
                EXPECT_EQ(-ENOENT, fdfs_stat("/doc", &st));
                EXPECT_EQ(3u, dfs_test::data_pages(ctx).size());
            } else if (how == change::remove_open_file) {
                EXPECT_EQ(-ENOENT, fdfs_stat("/doc", &st));
                EXPECT_TRUE(dfs_test::list_dir("/").empty());
                EXPECT_TRUE(dfs_test::data_pages(ctx).empty());
            } else {
                EXPECT_EQ("saved copy", read_file("/doc"));
                EXPECT_EQ((std::vector<std::string>{"doc"}), dfs_test::list_dir("/"));
                EXPECT_EQ(1u, dfs_test::data_pages(ctx).size());
            }
            EXPECT_TRUE(dfs_test::scan_family(ctx, "X_").empty());
        });
    }
}

// Waits (at most 5 s) for the deferred punch of removed objects: true once
// no data page and no deferred-delete marker is left.
bool punched(fs_ctx *ctx) {
    auto done = [ctx] {
        return dfs_test::data_pages(ctx).empty() && dfs_test::scan_family(ctx, "X_").empty();
    };
    for (int i = 0; i < 500 && !done(); i++) {
        scheduler_self_sleep(10);
    }
    return done();
}

TEST(DfsFileIo, RemovedFileLivesUntilItsLastClose) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        write_file("/f", pattern(3 * kCluster, 8));
        fs_fd *a = open_rw("/f");
        fs_fd *b = open_rw("/f");
        ASSERT_EQ(0, fdfs_remove("/f"));
        EXPECT_TRUE(dfs_test::list_dir("/").empty());
        EXPECT_EQ(1u, dfs_test::scan_family(ctx, "X_").size());
        fdfs_close(a);
        scheduler_self_sleep(20);
        EXPECT_EQ(pattern(3 * kCluster, 8), pread_str(b, 3 * kCluster, 0));
        EXPECT_EQ(3u, dfs_test::data_pages(ctx).size());
        fdfs_close(b);
        // The punch runs as its own task after the last close.
        EXPECT_TRUE(punched(ctx));
    });
}

// Removing a file of one cluster costs two synchronous writes: the name's
// removal, then (as its own task) the page record deleted in one group with
// the deferred-delete marker.
TEST(DfsFileIo, ARemovedFilesLastPagesAndItsMarkerGoInOneGroup) {
    dfs_test::Volume volume;
    volume.run([&](fs_ctx *ctx) {
        // The engine's own work (a merge, a log switch) may add a write now
        // and then: the cheapest of a few removals is the removal's own cost.
        uint64_t cheapest = UINT64_MAX;
        for (int i = 0; i < 5; ++i) {
            const std::string path = "/r" + std::to_string(i);
            write_file(path, pattern(1024, i));
            ASSERT_EQ(1u, dfs_test::data_pages(ctx).size());
            const uint64_t start = qevfs_medium_counters_now().writes;
            ASSERT_EQ(0, fdfs_remove(path.c_str()));
            ASSERT_TRUE(punched(ctx));
            cheapest = std::min(cheapest, qevfs_medium_counters_now().writes - start);
        }
        EXPECT_EQ(2u, cheapest) << "the name, then the page record with the marker";
    });
}

// A transform that makes stored clusters differ from the file's bytes: XOR
// with a stream that depends on the file offset.
int xor_transform(void *, uint32_t, const char *, uint64_t, uint32_t, uint64_t offset, uint8_t *buf,
                  uint64_t length) {
    for (uint64_t i = 0; i < length; i++) {
        buf[i] ^= static_cast<uint8_t>(0x5C + ((offset + i) * 31 >> 3));
    }
    return 0;
}

int classify_secret(void *, const char *path, uint64_t, uint64_t, uint32_t, uint32_t *cls) {
    if (strncmp(path, "/secret", 7) == 0) {
        *cls = 1;
    } else if (strncmp(path, "/refused", 8) == 0) {
        return EACCES;
    }
    return 0;
}

TEST(DfsFileIo, ProtectedFilesAreStoredTransformed) {
    qevfs_file_protection_callbacks callbacks{nullptr, classify_secret, xor_transform, nullptr};
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20, kCluster, &callbacks);
    std::string data = pattern(2 * kCluster + 300, 9);
    std::vector<fdfs_extent> map(3);
    volume.run([&](fs_ctx *) {
        EXPECT_EQ(-EACCES, fdfs_mknod("/refused", 0644, 0));
        fs_fd *fd = open_rw("/secret", true);
        ASSERT_EQ(static_cast<int64_t>(data.size()), pwrite_str(fd, data, 0));
        // An unaligned rewrite inside a protected cluster.
        ASSERT_EQ(5, pwrite_str(fd, "HELLO", kCluster + 17));
        data.replace(kCluster + 17, 5, "HELLO");
        EXPECT_EQ(data, pread_str(fd, data.size(), 0));
        uint32_t count = 3;
        ASSERT_EQ(0, fdfs_fstart_io(fd, 0, map.data(), &count));
        ASSERT_EQ(3u, count);
        fdfs_close(fd);
        write_file("/plain", data);
    });
    volume.run([&](fs_ctx *) {
        EXPECT_EQ(data, read_file("/secret"));
        EXPECT_EQ(data, read_file("/plain"));
    });
    // No stored cluster of the protected file holds its plain bytes.
    std::string whole = read_image(volume.path());
    for (uint32_t i = 0; i < 3; i++) {
        std::string plain = data.substr(static_cast<size_t>(i) * kCluster, 4096);
        size_t at = whole.find(plain);
        // The unprotected copy holds them once; the protected file adds none.
        ASSERT_NE(std::string::npos, at);
        EXPECT_EQ(std::string::npos, whole.find(plain, at + 1)) << "cluster " << i;
    }
}

// The stored record of a file in the root.
dfs_entry stored_entry(fs_ctx *ctx, const char *name) {
    char key[DFS_KEY_BUF];
    uint32_t len = 0;
    obj_to_key(key, DFS_ROOT_OID, name, &len);
    uint64_t vlen = 0;
    char *value = nullptr;
    dfs_entry out{};
    if (env_db_get(ctx->db, key, len, &vlen, &value) == 0) {
        dfs_entry *e = nullptr;
        if (dfs_entry_decode(value, vlen, &e) == 0) {
            out = *e;
            dfs_entry_free(e);
        }
    }
    xfree(value);
    return out;
}

bool same_time(const dfs_time &a, const dfs_time &b) {
    return a.sec == b.sec && a.nsec == b.nsec;
}

// Overwrites leave their times on the open file; a sync stores those of every
// open file in one edit group (nothing when none waits), after which the
// closes have nothing left to store.
TEST(DfsFileIo, SyncStoresTheTimesOfOpenWritersInOneGroup) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *) {
        write_file("/a", pattern(3000, 1));
        write_file("/b", pattern(3000, 2));
    });
    volume.run([&](fs_ctx *ctx) {
        fs_fd *a = open_rw("/a");
        fs_fd *a2 = open_rw("/a");  // a second descriptor of the same file
        fs_fd *b = open_rw("/b");
        ASSERT_TRUE(a != nullptr && a2 != nullptr && b != nullptr);
        uint64_t cheapest = UINT64_MAX;
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(5, pwrite_str(a, "AAAAA", 10));
            ASSERT_EQ(5, pwrite_str(b, "BBBBB", 10));
            ASSERT_EQ(5, pwrite_str(a2, "CCCCC", 20));
            EXPECT_FALSE(same_time(stored_entry(ctx, "a").mtime, a->entry->mtime));
            EXPECT_FALSE(same_time(stored_entry(ctx, "b").mtime, b->entry->mtime));
            const uint64_t start = qevfs_medium_counters_now().writes;
            ASSERT_EQ(0, fdfs_sync_times(ctx));
            cheapest = std::min(cheapest, qevfs_medium_counters_now().writes - start);
            for (const auto &[name, fd] : {std::pair{"a", a}, std::pair{"b", b}}) {
                const dfs_entry stored = stored_entry(ctx, name);
                EXPECT_TRUE(same_time(stored.mtime, fd->entry->mtime)) << name;
                EXPECT_TRUE(same_time(stored.ctime, fd->entry->ctime)) << name;
                EXPECT_EQ(3000u, stored.size) << name;
            }
        }
        EXPECT_EQ(1u, cheapest) << "one group for every open file";
        uint64_t start = qevfs_medium_counters_now().writes;
        EXPECT_EQ(0, fdfs_sync_times(ctx));
        EXPECT_EQ(0, fdfs_close(a));
        EXPECT_EQ(0, fdfs_close(a2));
        EXPECT_EQ(0, fdfs_close(b));
        EXPECT_EQ(0u, qevfs_medium_counters_now().writes - start)
            << "a sync or close with nothing waiting stored something";
    });
}

// A descriptor whose times wait for a sync leaves that list when it closes,
// wherever it stands on it (the close stores its times itself): a sync after
// the close neither reaches the freed descriptor nor stores anything for it.
TEST(DfsFileIo, AClosedWriterNoLongerWaitsForASync) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    const char *names[] = {"/f0", "/f1", "/f2", "/f3", "/f4"};
    volume.run([&](fs_ctx *) {
        for (uint32_t i = 0; i < 5; i++) {
            write_file(names[i], pattern(3000, 40 + i));
        }
    });
    volume.run([&](fs_ctx *ctx) {
        fs_fd *fds[5];
        for (uint32_t i = 0; i < 5; i++) {
            fds[i] = open_rw(names[i]);
            ASSERT_NE(nullptr, fds[i]) << names[i];
        }
        for (fs_fd *fd : fds) {
            ASSERT_EQ(5, pwrite_str(fd, "ZZZZZ", 10));  // an overwrite: its times wait
        }
        // The last writer stands first (/f4 ... /f0). Closed are the last
        // (/f0), one in the middle (/f3), the first (/f4) and the last again
        // (/f1); /f2 stays open.
        for (const int i : {0, 3, 4, 1}) {
            EXPECT_EQ(0, fdfs_close(fds[i])) << names[i];
        }
        ASSERT_EQ(fds[2], ctx->pending_times) << "closed descriptors still wait for a sync";
        ASSERT_EQ(nullptr, fds[2]->pending_prev);
        ASSERT_EQ(nullptr, fds[2]->pending_next);
        ASSERT_EQ(0, fdfs_sync_times(ctx));
        EXPECT_TRUE(same_time(stored_entry(ctx, "f2").mtime, fds[2]->entry->mtime));
        EXPECT_EQ(0, fdfs_close(fds[2]));
        const uint64_t start = qevfs_medium_counters_now().writes;
        EXPECT_EQ(0, fdfs_sync_times(ctx));
        EXPECT_EQ(0u, qevfs_medium_counters_now().writes - start)
            << "a sync after every writer closed stored something";
    });
}

// A close that cannot store the times its writes left fails with the store's
// error (the descriptor is gone all the same).
TEST(DfsFileIo, ACloseThatCannotStoreItsTimesFails) {
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    volume.run([&](fs_ctx *) { write_file("/f", pattern(3000, 3)); });
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    volume.run([&](fs_ctx *ctx) {
        auto *dev = volume.faults();
        fs_fd *fd = open_rw("/f");
        ASSERT_NE(nullptr, fd);
        ASSERT_EQ(5, pwrite_str(fd, "FFFFF", 10));
        const uint32_t open_before = ctx->nopen;
        qevfs_test::fault_block_device_cut_writes_from(
            dev, qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) + 1,
            qevfs_test::FAULT_CUT_FAIL, EROFS);
        EXPECT_EQ(-EROFS, fdfs_close(fd));
        EXPECT_EQ(open_before - 1, ctx->nopen);
        qevfs_test::fault_block_device_cut_writes_from(dev, 0, qevfs_test::FAULT_CUT_FAIL, 0);
    });
}

TEST(DfsFileIo, StorageErrorsRetryOnlyWhileTheyMayPass) {
    fdfs_set_io_retry(20, 5000);
    dfs_test::Volume volume(dfs_test::medium::image, 64ull << 20);
    std::string data = pattern(kCluster, 10);
    volume.run([&](fs_ctx *) { write_file("/f", data); });
    volume.with_faults([](qevfs_test::fault_block_device *) {});
    volume.run([&](fs_ctx *ctx) {
        auto *dev = volume.faults();
        fs_fd *fd = open_rw("/f");
        // Two failed reads of EIO, then the data.
        uint64_t next = qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_READ) + 1;
        qevfs_test::fault_block_device_fail_call(dev, qevfs_test::FAULT_READ, next, EIO);
        qevfs_test::fault_block_device_fail_call(dev, qevfs_test::FAULT_READ, next + 1, EIO);
        EXPECT_EQ(data, pread_str(fd, data.size(), 0));

        // A lasting refusal fails at once, and the page the new cluster took
        // goes back. (A first new cluster leaves the allocator holding pages
        // in memory, so the failing one takes its page without any write.)
        ASSERT_EQ(kCluster, pwrite_str(fd, pattern(kCluster, 11), kCluster));
        ASSERT_FALSE(dfs_test::memory_pages(ctx).empty());
        size_t pages_before = dfs_test::data_pages(ctx).size();
        qevfs_test::fault_block_device_cut_writes_from(
            dev, qevfs_test::fault_block_device_calls(dev, qevfs_test::FAULT_WRITE) + 1,
            qevfs_test::FAULT_CUT_FAIL, EROFS);
        auto began = std::chrono::steady_clock::now();
        EXPECT_GT(0, pwrite_str(fd, "new cluster", 2 * kCluster));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
        EXPECT_EQ(2 * kCluster, fd->entry->size);
        // The same for a write of several new clusters taken as one run.
        EXPECT_GT(0, pwrite_str(fd, pattern(3 * kCluster, 12), 2 * kCluster));
        EXPECT_EQ(2 * kCluster, fd->entry->size);
        qevfs_test::fault_block_device_cut_writes_from(dev, 0, qevfs_test::FAULT_CUT_FAIL, 0);
        EXPECT_EQ(pages_before, dfs_test::data_pages(ctx).size());
        dfs_test::expect_pages_accounted(ctx);
        fdfs_close(fd);
    });
    fdfs_set_io_retry(0, 0);
}

// A small volume is filled with one file until a write fails for want of
// space; then small files are made (every other one removed again) until
// making one fails. Freeing space must still work on that full volume: the
// big file is removed at once, or after a remount is first truncated to
// nothing and then removed. statfs never counts the chunks kept back for that
// as free. Removing every file afterwards gives back every chunk the files
// held.
TEST(DfsFileIo, AFullVolumeCanAlwaysBeEmptied) {
    for (const bool remount : {false, true}) {
        SCOPED_TRACE(remount ? "truncate and remove after a remount" : "remove at once");
        dfs_test::Volume volume(dfs_test::medium::image, 128ull << 20);
        uint64_t formatted = 0;  // engine chunks right after formatting
        volume.run([&](fs_ctx *ctx) { formatted = dfs_test::take_census(ctx).engine.size(); });
        std::vector<std::string> small;
        volume.run([&](fs_ctx *) {
            fs_fd *fd = open_rw("/fill", true);
            ASSERT_NE(nullptr, fd);
            const std::string mb(1 << 20, 'f');
            uint64_t at = 0;
            int64_t rc = 0;
            while ((rc = pwrite_str(fd, mb, at)) == static_cast<int64_t>(mb.size())) {
                at += mb.size();
            }
            EXPECT_EQ(-ENOSPC, rc);
            EXPECT_GT(at, 64u << 20);
            EXPECT_EQ(0, fdfs_close(fd));
            struct statvfs sv {};
            ASSERT_EQ(0, fdfs_statvfs("/", &sv));
            EXPECT_LT(sv.f_bavail * sv.f_frsize, 2u * STREAM_CHUNK_SIZE);
            int i = 0;
            for (; i < 100000; ++i) {
                const std::string name = "/s" + std::to_string(i);
                const int err = fdfs_mknod(name.c_str(), 0644, 0);
                if (err != 0) {
                    EXPECT_EQ(-ENOSPC, err);
                    break;
                }
                small.push_back(name);
                if (i % 2 == 1) {
                    ASSERT_EQ(0, fdfs_remove(small[small.size() - 2].c_str()));
                    small.erase(small.end() - 2);
                }
            }
            ASSERT_LT(i, 100000) << "making files never failed";
            if (!remount) {
                EXPECT_EQ(0, fdfs_remove("/fill"));
            }
        });
        volume.run([&](fs_ctx *) {
            if (remount) {
                EXPECT_EQ(0, fdfs_truncate("/fill", 0));
                EXPECT_EQ(0, fdfs_remove("/fill"));
            }
            for (const std::string &name : small) {
                EXPECT_EQ(0, fdfs_remove(name.c_str())) << name;
            }
            EXPECT_TRUE(dfs_test::list_dir("/").empty());
        });
        volume.run([&](fs_ctx *ctx) {
            EXPECT_TRUE(dfs_test::list_dir("/").empty());
            // Nothing of the files stays: every chunk in use is the volume's
            // own or an engine file's, and the engine holds at most the log
            // grown by the edits since (its memtable is not flushed yet).
            const dfs_test::chunk_census c = dfs_test::take_census(ctx);
            EXPECT_TRUE(c.unnamed.empty());
            EXPECT_TRUE(c.allocator.empty());
            EXPECT_EQ(c.used, 1 + c.engine.size());
            EXPECT_LE(c.engine.size(), formatted + 2);
        });
    }
}

}  // namespace
