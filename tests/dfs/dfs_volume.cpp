/*
 * Implements the test volume and the record-inspection helpers. Each Volume::run stacks a fresh
 * file device, an optional XTS region device and an optional fault wrapper, then builds the stream
 * and the file system inside one task of the mount loop, runs the body and tears everything down
 * in reverse. The first run that mounts successfully formats, and later runs open what it left.
 * The helpers read the database's key families and the allocator's in-memory extent list from a
 * mounted ctx, so tests can check that every page and chunk is named exactly once.
 */
#include "dfs/dfs_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "block_device.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/db.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/fdfs_file.h"
#include "duduzez/src/fdfs_namespace.h"
#include "duduzez/stream/stream.h"
#include "file_block_device.h"
#include "header_encrypted_block_device.h"

namespace dfs_test {

// Any kind other than image reads as "xts".
const char *medium_name(medium kind) {
    return kind == medium::image ? "image" : "xts";
}

namespace {

// Images go to memory-backed storage when the machine has it: the devices
// stay the real image-file and XTS devices, but their synchronous writes no
// longer wait for a disk, which keeps the long random runs within budget.
std::string image_parent() {
    // The environment variable wins when set; an empty value counts as unset.
    const char *env = getenv("QEVFS_DFS_TMPDIR");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

}  // namespace

// The master key bytes come from their index alone (i = 1 gives 0x5A ^ 13 = 0x57), so every Volume
// gets the same key. A descriptor failure throws because a constructor cannot use gtest's ASSERT
// macros.
Volume::Volume(medium kind, uint64_t size, uint32_t cluster,
               const qevfs_file_protection_callbacks *callbacks)
    : kind_(kind), size_(size), cluster_(cluster), callbacks_(callbacks), dir_(image_parent()) {
    path_ = qevfs_test::make_sparse_file(dir_.file("image"), size);
    for (size_t i = 0; i < sizeof(master_); i++) {
        master_[i] = static_cast<uint8_t>(0x5A ^ (i * 13));
    }
    if (qevfs_header_encryption_descriptor_create(master_, descriptor_) != 0) {
        throw std::runtime_error("cannot make an encryption descriptor");
    }
}

// Ends the mount loop before the remaining members are destroyed.
Volume::~Volume() {
    loop_.reset();
}

// ASSERT and FAIL in this void function return at once. The device is reopened on every run, so
// consecutive runs are real remounts of the image.
void Volume::run(const std::function<void(fs_ctx *)> &body) {
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(0, qevfs_block_device_open_file(path_.c_str(), 0, 4096, &device));
    if (kind_ == medium::xts) {
        qevfs_block_device *xts = nullptr;
        // If the XTS device cannot be opened, the plain device is closed here before FAIL returns,
        // so it is not leaked.
        int err = qevfs_header_encrypted_block_device_open_region(device, master_, descriptor_, 0,
                                                                  size_, 8192, &xts);
        if (err != 0) {
            qevfs_block_device_close(device);
            FAIL() << "cannot open the XTS device: " << err;
        }
        device = xts;
    }
    // Cleared first, so faults() stays NULL during runs that have no with_faults callback.
    fault_ = nullptr;
    // The fault device wraps the whole stack, XTS included. Its head replaces the device for the
    // stream, and the callback configures it before anything is mounted.
    if (faults_) {
        fault_ = qevfs_test::fault_block_device_wrap(device);
        device = qevfs_test::fault_block_device_head(fault_);
        faults_(fault_);
    }
    // Read once, before the task starts. formatted_ only turns true after a successful init, so a
    // run whose format failed formats again next time.
    bool format = !formatted_;
    int result = qevfs_test::run_task(loop_.get(), [&](qevfs_mount_loop *) {
        stream *s = nullptr;
        if (format) {
            ASSERT_EQ(
                0, stream_create_qevfs_block_device_region(&s, device, "qevfs://image", 0, size_));
            // One chunk is taken from the new stream before fdfs_init_fs formats it.
            uint32_t zero = 1;
            ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
        } else {
            ASSERT_EQ(0,
                      stream_init_qevfs_block_device_region(&s, device, "qevfs://image", 0, size_));
        }
        fdfs_init_params params{};
        params.mode = format ? FDFS_MODE_FORMAT : FDFS_MODE_OPEN;
        // Zero on the first format; after init, the id in params is kept so that later opens and
        // attach() use the same id.
        params.fs_id = fs_id_;
        params.cluster_size = cluster_;
        params.stream = s;
        params.callbacks = callbacks_;
        fs_ctx *ctx = nullptr;
        int err = fdfs_init_fs(&params, &ctx);
        EXPECT_EQ(0, err);
        if (err == 0) {
            formatted_ = true;
            fs_id_ = params.fs_id;
            // Path-based fdfs_ calls in the body find the file system through this default
            // context. It is cleared only after fini.
            fdfs_set_default_ctx(ctx);
            body(ctx);
            fdfs_fini_fs(ctx);
            fdfs_set_default_ctx(nullptr);
        }
        // Runs even when init failed, so the stream is always finished.
        stream_fini_qevfs_block_device(s);
    });
    // The device is closed before the task result is checked, so a failed task still releases it.
    fault_ = nullptr;
    qevfs_block_device_close(device);
    ASSERT_EQ(0, result);
}

std::map<std::string, std::string> scan_family(fs_ctx *ctx, const std::string &prefix) {
    std::map<std::string, std::string> out;
    // Relies on keys being ordered: the loop stops at the first key without the prefix. An empty
    // prefix scans every key.
    dfs_iter *it = db_iter_seek(ctx->db, prefix.data(), static_cast<uint32_t>(prefix.size()));
    if (it == nullptr) {
        ADD_FAILURE() << "no iterator";
        return out;
    }
    uint32_t klen = 0;
    while (const char *k = db_iter_next(it, &klen)) {
        std::string key(k, klen);
        if (key.compare(0, prefix.size(), prefix) != 0) {
            break;
        }
        uint64_t vlen = 0;
        const char *v = db_iter_value(it, &vlen);
        out.emplace(key, std::string(v, vlen));
    }
    db_iter_close(it);
    return out;
}

// key_to_page must yield both fields (object id, cluster index). When a page appears twice, the
// first owner is kept and the duplicate is reported.
std::map<uint64_t, std::pair<uint64_t, uint64_t>> data_pages(fs_ctx *ctx) {
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> out;
    for (const auto &[key, value] : scan_family(ctx, "D_")) {
        uint64_t oid = 0;
        uint64_t index = 0;
        uint64_t page = 0;
        EXPECT_EQ(2, key_to_page(key.data(), static_cast<uint32_t>(key.size()), &oid, &index));
        EXPECT_EQ(0, dfs_u64_decode(value.data(), value.size(), &page));
        bool fresh = out.emplace(page, std::make_pair(oid, index)).second;
        EXPECT_TRUE(fresh) << "page " << page << " named twice";
    }
    return out;
}

// Each P_ key holds the first page and its value holds the run length. For example, first 40 with
// count 3 gives 40, 41, 42, and a count of 0 gives nothing.
std::vector<uint64_t> free_run_pages(fs_ctx *ctx) {
    std::vector<uint64_t> out;
    for (const auto &[key, value] : scan_family(ctx, "P_")) {
        uint64_t first = 0;
        uint32_t count = 0;
        EXPECT_EQ(1, key_to_free_page(key.data(), static_cast<uint32_t>(key.size()), &first));
        EXPECT_EQ(0, dfs_u32_decode(value.data(), value.size(), &count));
        for (uint32_t i = 0; i < count; i++) {
            out.push_back(first + i);
        }
    }
    return out;
}

std::vector<uint64_t> memory_pages(fs_ctx *ctx) {
    std::vector<uint64_t> out;
    // The extent list is circular with the head as a sentinel. An empty list has head->next equal
    // to head, so the loop adds nothing.
    const fdfs_page_extent *head = &ctx->alloc.extents;
    for (const fdfs_page_extent *e = head->next; e != head; e = e->next) {
        for (uint32_t i = 0; i < e->page_cnt; i++) {
            out.push_back(e->start + i);
        }
    }
    return out;
}

// Every page named anywhere must be named exactly once. Every chunk touched must then have all
// per_chunk of its pages named: with 16 pages per chunk, pages 0 to 15 plus page 20 pass chunk 0
// but fail chunk 1, which has a count of 1.
uint64_t expect_pages_accounted(fs_ctx *ctx) {
    uint32_t per_chunk = dfs_pages_per_chunk(ctx->sb.cluster_size);
    std::map<uint64_t, uint32_t> seen;  // page -> times named
    for (const auto &[page, owner] : data_pages(ctx)) {
        seen[page]++;
    }
    for (uint64_t page : free_run_pages(ctx)) {
        seen[page]++;
    }
    for (uint64_t page : memory_pages(ctx)) {
        seen[page]++;
    }
    std::map<uint64_t, uint32_t> per_chunk_count;
    for (const auto &[page, times] : seen) {
        EXPECT_EQ(1u, times) << "page " << page << " is in " << times << " places";
        per_chunk_count[page / per_chunk]++;
    }
    for (const auto &[chunk, count] : per_chunk_count) {
        EXPECT_EQ(per_chunk, count) << "chunk " << chunk << " has pages accounted nowhere";
    }
    return per_chunk_count.size();
}

chunk_census take_census(fs_ctx *ctx) {
    chunk_census c;
    const uint32_t per_chunk = dfs_pages_per_chunk(ctx->sb.cluster_size);
    // Merges are held so the engine's file set and the records stay still while the sources are
    // read. The cross-checks after the release use only the collected sets.
    db_merges_hold(ctx->db);
    for (const auto &[page, owner] : data_pages(ctx)) {
        c.allocator.insert(static_cast<uint32_t>(page / per_chunk));
    }
    for (uint64_t page : free_run_pages(ctx)) {
        c.allocator.insert(static_cast<uint32_t>(page / per_chunk));
    }
    for (uint64_t page : memory_pages(ctx)) {
        c.allocator.insert(static_cast<uint32_t>(page / per_chunk));
    }
    std::vector<uint32_t> engine;
    EXPECT_EQ(0, db_file_chunks(ctx->db, &engine));
    c.engine.insert(engine.begin(), engine.end());
    EXPECT_EQ(0, stream_get_stats(ctx->stream, &c.total, nullptr, nullptr));
    // Chunk 0 is counted as used without asking the stream, and the loop starts at 1.
    c.used = 1;
    for (uint32_t chunk = 1; chunk < c.total; chunk++) {
        int used = 0;
        EXPECT_EQ(0, stream_chunk_used(ctx->stream, chunk, &used)) << chunk;
        if (used == 0) {
            EXPECT_EQ(0u, c.engine.count(chunk)) << "free chunk " << chunk << " in an engine file";
            EXPECT_EQ(0u, c.allocator.count(chunk)) << "free chunk " << chunk << " holds pages";
            continue;
        }
        c.used++;
        if (c.engine.count(chunk) == 0 && c.allocator.count(chunk) == 0) {
            c.unnamed.insert(chunk);
        }
    }
    db_merges_release(ctx->db);
    for (uint32_t chunk : c.engine) {
        EXPECT_EQ(0u, c.allocator.count(chunk)) << "chunk " << chunk << " both engine's and pages";
    }
    EXPECT_EQ(0u, c.engine.count(0)) << "chunk 0 in an engine file";
    EXPECT_EQ(0u, c.allocator.count(0)) << "chunk 0 holds pages";
    return c;
}

// The length comes from the open entry's size. An empty file skips the read, and a failed open
// returns "" with *ok false when ok is given.
std::string read_file(const std::string &path, bool *ok) {
    fs_fd *fd = nullptr;
    int err = fdfs_open(path.c_str(), O_RDONLY, 0, &fd);
    if (ok != nullptr) {
        *ok = err == 0;
    }
    if (err != 0) {
        return "";
    }
    std::string out(fd->entry->size, '\0');
    int64_t n = out.empty() ? 0 : fdfs_read(fd, out.data(), out.size(), 0);
    EXPECT_EQ(static_cast<int64_t>(out.size()), n) << path;
    fdfs_close(fd);
    return out;
}

// An existing file is reopened and truncated to 0, so empty data leaves an empty file. A failed
// open returns through ASSERT.
void write_file(const std::string &path, const std::string &data) {
    fs_fd *fd = nullptr;
    int err = fdfs_open(path.c_str(), O_CREAT | O_WRONLY, 0644, &fd);
    if (err == -EEXIST) {
        err = fdfs_open(path.c_str(), O_WRONLY, 0, &fd);
        if (err == 0) {
            EXPECT_EQ(0, fdfs_ftruncate(fd, 0));
        }
    }
    ASSERT_EQ(0, err) << path;
    if (!data.empty()) {
        EXPECT_EQ(static_cast<int64_t>(data.size()), fdfs_write(fd, data.data(), data.size(), 0));
    }
    fdfs_close(fd);
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> out;
    fs_fd *fd = nullptr;
    int err = fdfs_opendir(path.c_str(), &fd);
    EXPECT_EQ(0, err) << path;
    if (err != 0) {
        return out;
    }
    while (fdfs_dirent *d = fdfs_readdir(fd)) {
        // The name is built from d_namlen rather than read up to a terminator.
        out.emplace_back(d->d_name, d->d_namlen);
    }
    fdfs_closedir(fd);
    return out;
}

}  // namespace dfs_test
