// A DuduzEZ volume for tests: a sparse image file opened as the image-file
// device (optionally wrapped, e.g. in the fault device), a file stream on it
// and the file system on that, each run() one task on a real mount loop.
//
// The file system sees the stream through a tracking wrapper that records the
// chunks taken and given back through it (the page allocator's chunks; the
// engine's own files use the stream directly), so a test can account for
// every data page: the tracked chunks' pages are exactly the pages named by
// D_ records, P_ runs, the allocator's memory list and the pages a test holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "duduzez/src/fdfs_fs.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

struct qevfs_block_device;
struct stream;

namespace dfs_test {

class DfsVolume {
  public:
    explicit DfsVolume(uint64_t size = 256ull << 20);
    ~DfsVolume();
    DfsVolume(const DfsVolume &) = delete;
    DfsVolume &operator=(const DfsVolume &) = delete;

    // Wraps the image device in `wrap` for the runs that follow (NULL: none).
    void set_wrapper(std::function<qevfs_block_device *(qevfs_block_device *)> wrap) {
        wrap_ = std::move(wrap);
    }
    // One task with the stream open: formatted first on the first run (chunk
    // 0 taken, as a volume format does), opened afterwards. `body` gets the
    // tracking stream and the engine file environment on the real stream.
    void run(const std::function<void(stream *tracked, dbio_env *env)> &body);
    // One task: start the file system with `params` (stream and env filled
    // in), check the result is `expect`, run body(ctx) when started, shut
    // down. Returns the start result.
    int mount(fdfs_init_params params, const std::function<void(fs_ctx *)> &body, int expect = 0);
    // Formats (mode 1) with a cluster size and remembers the fs_id.
    void format(uint32_t cluster_size = 0);
    // Opens (mode 0) the remembered file system.
    void open(const std::function<void(fs_ctx *)> &body, uint32_t read_only = 0);

    uint32_t fs_id() const { return fs_id_; }
    const std::set<uint32_t> &data_chunks() const { return chunks_; }
    qevfs_test::LoopHolder &loop() { return loop_; }
    const std::string &path() const { return path_; }

  private:
    qevfs_test::TempDir dir_;
    std::string path_;
    uint64_t size_;
    bool formatted_ = false;
    uint32_t fs_id_ = 0;
    std::set<uint32_t> chunks_;
    qevfs_test::LoopHolder loop_;
    std::function<qevfs_block_device *(qevfs_block_device *)> wrap_;
};

// ---- Engine access by key ----------------------------------------------------------

bool has_key(fs_ctx *ctx, const std::string &key);
// The stored value, or "" when absent.
std::string get_value(fs_ctx *ctx, const std::string &key);
// Every live (key, value) whose key starts with prefix, in order.
std::vector<std::pair<std::string, std::string>> scan_prefix(fs_ctx *ctx,
                                                             const std::string &prefix);

// ---- Page accounting ------------------------------------------------------------------

struct page_census {
    std::map<uint64_t, int> owners;  // page -> places it appears (must be 1)
    uint64_t d_pages = 0;
    uint64_t p_pages = 0;
    uint64_t mem_pages = 0;
    uint64_t held_pages = 0;
};

// Counts every page named by D_ records, P_ runs, the in-memory list and held.
page_census take_census(fs_ctx *ctx, const std::set<uint64_t> &held);
// Checks that the census covers the pages of `chunks` exactly, each once.
void expect_exact_accounting(fs_ctx *ctx, const std::set<uint32_t> &chunks,
                             const std::set<uint64_t> &held);

// Writes a D_ record (oid, cluster) -> page.
int put_data_page(fs_ctx *ctx, uint64_t oid, uint64_t cluster, uint64_t page);

// ---- Running as an ordinary user ---------------------------------------------------------

// Runs body as an ordinary user. As root, whose ids 0:0 are also what an owner
// left unset reads as, it runs in a child process with the user and group ids
// kOtherUid and kOtherGid and its temporary folders (TMPDIR, QEVFS_DFS_TMPDIR)
// in a folder of theirs; the child's failures are printed there and fail the
// test here. As anyone else it runs here.
constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;
void as_ordinary_user(const std::function<void()> &body);

}  // namespace dfs_test
