// Helpers shared by the block-device tests: aligned buffers, image files, raw
// file access (to look at what reached the medium) and running the external
// tools the tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "block_device.h"

namespace devices_test {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// A 4096-aligned buffer; `shift` moves the usable start off the alignment.
class Buffer {
  public:
    explicit Buffer(size_t size, size_t shift = 0)
        : storage_(static_cast<uint8_t *>(std::aligned_alloc(4096, round(size + shift)))),
          data_(storage_.get() + shift),
          size_(size) {}
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return {data_, data_ + size_}; }

  private:
    static size_t round(size_t n) { return (n + 4095) / 4096 * 4096; }
    std::unique_ptr<uint8_t, FreeDeleter> storage_;
    uint8_t *data_;
    size_t size_;
};

// Deterministic non-repeating bytes for `seed`.
std::vector<uint8_t> pattern(size_t size, uint32_t seed);

std::vector<uint8_t> read_file(const std::string &path, uint64_t offset, size_t size);
void write_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);

// Runs a shell command; its exit status, and its standard output in `output`.
int run(const std::string &command, std::string *output = nullptr);

std::string hex(const uint8_t *bytes, size_t size);

// The folder of this test's sources (scripts live there).
std::string source_dir();

// The Python interpreter for the reference scripts: the system's own when it
// has the cryptography package (a version manager's shim costs seconds a call).
std::string python();

// Closes a device when the holder goes.
struct DeviceCloser {
    void operator()(qevfs_block_device *device) const { qevfs_block_device_close(device); }
};
using DevicePtr = std::unique_ptr<qevfs_block_device, DeviceCloser>;

// Creates an image of `size` bytes at `path` and opens it read-write.
DevicePtr make_image(const std::string &path, uint64_t size, uint32_t block_size = 4096);

}  // namespace devices_test

namespace devices_test {

// A block device over a file with any block size and no alignment demands, for
// geometries the image-file device does not offer (512-byte sectors, say).
// `read_only` sets flags bit 0.
DevicePtr open_sector_file(const std::string &path, uint64_t block_size, bool read_only = false);

}  // namespace devices_test
