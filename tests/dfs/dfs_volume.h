// A DuduzEZ file system on a sparse image file, plain or under the XTS
// device, mounted inside tasks of a real mount loop. Images live under
// $QEVFS_DFS_TMPDIR, else /dev/shm when writable, else the usual temporary
// folder. Every run() opens the
// device stack, the stream and the file system afresh and shuts all of it
// down cleanly afterwards, so consecutive runs are remounts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "duduzez/src/fdfs_fs.h"
#include "support/fault_block_device.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

struct stream;

namespace dfs_test {

enum class medium { image, xts };

const char *medium_name(medium kind);

class Volume {
  public:
    explicit Volume(medium kind = medium::image, uint64_t size = 256ull << 20,
                    uint32_t cluster = 65536,
                    const qevfs_file_protection_callbacks *callbacks = nullptr);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    // Runs body(ctx) as one task with the file system mounted (formatted at
    // the first run) and made the thread's current context.
    void run(const std::function<void(fs_ctx *)> &body);
    // Wraps the device stack of the next runs in a fault device, handed to
    // `faults` before the mount.
    void with_faults(std::function<void(qevfs_test::fault_block_device *)> faults) {
        faults_ = std::move(faults);
    }
    // Takes over an image that another Volume (of another process) formatted:
    // the next runs mount it as it is.
    void attach(const std::string &image, uint32_t fs_id) {
        path_ = image;
        fs_id_ = fs_id;
        formatted_ = true;
    }
    uint32_t fs_id() const { return fs_id_; }
    qevfs_mount_loop *loop() const { return loop_.get(); }
    const std::string &path() const { return path_; }
    medium kind() const { return kind_; }
    uint32_t cluster() const { return cluster_; }
    // The fault device of the run in progress (NULL without with_faults).
    qevfs_test::fault_block_device *faults() const { return fault_; }

  private:
    medium kind_;
    uint64_t size_;
    uint32_t cluster_;
    const qevfs_file_protection_callbacks *callbacks_;
    qevfs_test::TempDir dir_;
    std::string path_;
    qevfs_test::LoopHolder loop_;
    bool formatted_ = false;
    uint32_t fs_id_ = 0;
    uint8_t master_[32];
    uint8_t descriptor_[64];
    std::function<void(qevfs_test::fault_block_device *)> faults_;
    qevfs_test::fault_block_device *fault_ = nullptr;
};

// ---- Looking at the stored records (tasks of a mounted volume only) ----------

// Every live key of a family prefix ("D_", "X_", "P_", ...) with its value.
std::map<std::string, std::string> scan_family(fs_ctx *ctx, const std::string &prefix);
// Data pages: page -> (object id, cluster index).
std::map<uint64_t, std::pair<uint64_t, uint64_t>> data_pages(fs_ctx *ctx);
// Pages of the P_ runs and of the allocator's in-memory list.
std::vector<uint64_t> free_run_pages(fs_ctx *ctx);
std::vector<uint64_t> memory_pages(fs_ctx *ctx);
// Every chunk that holds a page of file data or a free page is accounted for
// page by page: each of its pages is named by exactly one D_ record, P_ run
// or in-memory extent. Returns the number of such chunks.
uint64_t expect_pages_accounted(fs_ctx *ctx);

// Where the stream's taken chunks are, looked at with the merge task held off:
// chunk 0 (the volume's own), the engine's files, the allocator's chunks (a
// page named by a D_ record, a P_ run or the in-memory list), and the rest,
// which nothing names: what kills took for good.
struct chunk_census {
    uint64_t total = 0;  // chunks the stream hands out, chunk 0 included
    uint64_t used = 0;   // taken, chunk 0 included
    std::set<uint32_t> engine;
    std::set<uint32_t> allocator;
    std::set<uint32_t> unnamed;
};
chunk_census take_census(fs_ctx *ctx);

// Reads a whole file through a descriptor ("" when it cannot be opened).
std::string read_file(const std::string &path, bool *ok = nullptr);
// Creates (or truncates to nothing) and writes a whole file.
void write_file(const std::string &path, const std::string &data);
// Names of a directory's listing, in order.
std::vector<std::string> list_dir(const std::string &path);

}  // namespace dfs_test
