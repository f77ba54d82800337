// Media for the data-io disk and file-stream tests: sparse image files opened
// as the image-file device or under the XTS device, a wrapper that counts and
// fails device calls, a memory device of any block size, and a header parser
// of the test's own (it never calls the code under test).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_device.h"
#include "support/temp_dir.h"

namespace storage_test {

// ---- Independent header parser ----------------------------------------------

uint32_t reference_crc32(const uint8_t *data, size_t length);

struct parsed_header {
    std::string signature;  // up to the first NUL of the 16 bytes
    uint8_t version[4];
    uint16_t type;
    uint16_t kind;
    uint32_t id;
    uint32_t reserved;
    uint64_t data_size;
    uint8_t descriptor[64];
    uint32_t mark;
    uint8_t da;
    uint32_t v2048;
    uint32_t sectors;
    uint32_t crc;
    uint16_t flags;
    uint16_t tail;
    bool crc_ok;
    bool zero_gaps;  // every byte the format keeps zero is zero
};

parsed_header parse_header(const uint8_t *raw);

uint32_t le32(const uint8_t *p);
uint64_t le64(const uint8_t *p);
void put_le32(uint8_t *p, uint32_t v);
void put_le64(uint8_t *p, uint64_t v);

// ---- Devices ----------------------------------------------------------------

// Wraps a device, counting calls; it can fail the n-th next write or read with
// an errno. Closing it closes the base.
struct counting_device {
    qevfs_block_device head;
    qevfs_block_device *base;
    uint64_t reads;
    uint64_t writes;
    int64_t fail_write_in;  // -1: never; 0: the next write fails; n: after n more
    int64_t fail_read_in;
    int fail_error;
};

counting_device *counting_device_wrap(qevfs_block_device *base);

// A device in memory with any block size (the image file only has multiples
// of 4096). Buffers need no alignment.
qevfs_block_device *memory_device_create(uint32_t block_size, uint64_t block_count);

// Blocks kept in memory only once written (unwritten ones read as zeros), so
// a large medium costs what is used. Devices opened on a store share it and
// it outlives them: closing one and opening another is a restart; copying
// the store is a snapshot of the medium.
struct sparse_store {
    uint32_t block_size;
    uint64_t block_count;
    std::unordered_map<uint64_t, std::vector<uint8_t>> blocks;
};
qevfs_block_device *sparse_device_open(std::shared_ptr<sparse_store> store);

// ---- Media --------------------------------------------------------------------

enum class medium_kind { file, xts };

// A sparse image file of `size` bytes, opened as a device stack: the image-file
// device, optionally under the XTS device over the whole file with an 8192-byte
// plain head, and a counting wrapper on top.
class Medium {
  public:
    Medium(medium_kind kind, uint64_t size);
    ~Medium();
    Medium(const Medium &) = delete;
    Medium &operator=(const Medium &) = delete;

    // Re-opens the device stack (as after a restart); the file stays.
    void reopen();
    qevfs_block_device *device() const { return &counter_->head; }
    counting_device *counter() const { return counter_; }
    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }
    medium_kind kind() const { return kind_; }
    const uint8_t *descriptor() const { return descriptor_; }

    // Plain bytes of the image file, bypassing every device.
    std::vector<uint8_t> read_file(uint64_t offset, size_t length) const;
    void write_file(uint64_t offset, const void *data, size_t length) const;
    void truncate_file(uint64_t size) const;

  private:
    void open_stack();
    void close_stack();

    medium_kind kind_;
    uint64_t size_;
    qevfs_test::TempDir dir_;
    std::string path_;
    counting_device *counter_ = nullptr;
    uint8_t master_[32];
    uint8_t descriptor_[64];
};

const char *medium_name(medium_kind kind);

}  // namespace storage_test
