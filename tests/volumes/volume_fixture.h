// Shared pieces of the volume tests: images, configurations, running code on
// a volume's loop, capturing the service's log lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/qevfs_log.h"
#include "plugins/duduzez_volume.h"

namespace qevfs_test {

// 72 MiB: room for the GPT and a 70 MiB volume partition.
inline constexpr unsigned long long kVolumeImageSize = 72ull << 20;

// Runs body(volume) on the volume's loop; the result is the body's.
int on_loop(duduzez_volume *volume, const std::function<int(duduzez_volume *)> &body);

// One MiB of bytes derived from `seed`.
std::vector<uint8_t> chunk_pattern(uint32_t seed);

// Allocates `count` chunks on the volume's stream and fills each with its
// pattern (seed = chunk number + salt); their numbers in *chunks.
int write_chunks(duduzez_volume *volume, uint32_t count, uint32_t salt,
                 std::vector<uint32_t> *chunks);
// Compares the chunks against their patterns: 0, EIO on a difference or the
// stream's error.
int verify_chunks(duduzez_volume *volume, const std::vector<uint32_t> &chunks, uint32_t salt);
// The stream's used chunk count, or UINT64_MAX.
uint64_t used_chunks(duduzez_volume *volume);

// Collects the log lines written while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string &text) const;
    std::string all() const;

  private:
    static void sink(void *ctx, const char *, const char *, qevfs_log_level, const char *text);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qevfs_test
