// Shared pieces of the engine tests: a stream on a sparse image file run on a
// real mount loop, a cursor over a std::map, and a table-set model check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "duduzez/engine/engine_iter.h"
#include "duduzez/engine/sst.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

struct stream;
struct qevfs_block_device;

namespace engine_test {

// key -> value, or nullopt for a deletion marker.
using model = std::map<std::string, std::optional<std::string>>;

// A cursor over a copy of the entries (deletion markers included).
engine_iter *map_iter_new(const model &entries);

std::string str(const buffer *b);

// An image file with a stream on it; each run() is one task on a mount loop.
// The device stack is rebuilt by reopen() (as after a restart).
class StreamImage {
  public:
    explicit StreamImage(uint64_t size = 256ull << 20);
    ~StreamImage();
    StreamImage(const StreamImage &) = delete;
    StreamImage &operator=(const StreamImage &) = delete;

    // Wraps the device in `wrap` (when given) for the next runs.
    void set_wrapper(std::function<qevfs_block_device *(qevfs_block_device *)> wrap) {
        wrap_ = std::move(wrap);
    }
    // format: a new stream (chunk 0 taken, as a format does); else open it.
    void run(bool format, const std::function<void(stream *)> &body);
    qevfs_test::LoopHolder &loop() { return loop_; }
    const std::string &path() const { return path_; }

  private:
    qevfs_test::TempDir dir_;
    std::string path_;
    uint64_t size_;
    qevfs_test::LoopHolder loop_;
    std::function<qevfs_block_device *(qevfs_block_device *)> wrap_;
};

uint64_t used_chunks(stream *s);

// Every key of the table set in order with its newest version, deletion
// markers hidden (a scan through the levels of the version in force).
model scan_tables(sst *set);
// 1 when levels 1 to 6 are sorted and disjoint.
bool levels_disjoint(sst *set);

}  // namespace engine_test
