// Shared pieces of the key-value engine tests: a chunk stream on a device run
// inside a task of a real mount loop, record encoding done by the test itself,
// and a parser of the log's batch format that never calls the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "block_device.h"
#include "runtime/mount_loop.h"

struct stream;

namespace engine_test {

// Runs body(stream) as a task on loop, on a stream over the first `size` bytes
// of device; format makes a new stream (and takes chunk 0 out of use, as the
// engine never names it), otherwise the stored one is opened.
void with_stream(qevfs_mount_loop *loop, qevfs_block_device *device, uint64_t size, bool format,
                 const std::function<void(stream *)> &body);

// A record in the memtable encoding, built by the test: key-length varint,
// key, value field (value length + 1, or 0 for a deletion), value.
std::string encode_record(const std::string &key, const std::string &value, bool deleted);
// A record of exactly `size` bytes (size >= 3): key "k" and a value filling
// the rest.
std::string record_of_size(uint32_t size);

struct parsed_record {
    std::string key;
    std::string value;
    bool deleted;
};

struct parsed_batch {
    uint64_t offset;
    uint32_t count;
    uint32_t length;
    uint64_t padded;
    bool crc_ok;
    std::vector<parsed_record> records;
};

// Walks the batches of a log image from offset 0 and stops at the first one
// that does not parse or whose checksum fails (that one is not returned).
std::vector<parsed_batch> parse_log(const std::vector<uint8_t> &image);

// Reference CRC-32C, bit by bit.
uint32_t reference_crc32c(const uint8_t *data, size_t length);

}  // namespace engine_test
