/*
 * Test-side helpers that check engine formats without going through the engine's own code.
 * with_stream opens or creates a stream on a device inside one mount-loop task. encode_record and
 * record_of_size build records with put_varint. parse_log walks a log image batch by batch, using
 * le32, get_varint and reference_crc32c to check each 4096-byte-padded batch's magic, size,
 * checksum and record layout.
 */
#include "engine/engine_fixture.h"

#include <gtest/gtest.h>

#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/stream.h"
#include "support/loop_runner.h"

namespace engine_test {

void with_stream(qevfs_mount_loop *loop, qevfs_block_device *device, uint64_t size, bool format,
                 const std::function<void(stream *)> &body) {
    // A failing ASSERT inside the lambda returns from the lambda only, so body and
    // stream_fini_qevfs_block_device are skipped and the outer ASSERT_EQ sees the task's result.
    ASSERT_EQ(0, qevfs_test::run_task(loop, [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  if (format) {
                      ASSERT_EQ(0, stream_create_qevfs_block_device_region(
                                       &s, device, "qevfs://image", 0, size));
                      uint32_t zero = 1;
                      ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                  } else {
                      ASSERT_EQ(0, stream_init_qevfs_block_device_region(&s, device,
                                                                         "qevfs://image", 0, size));
                  }
                  body(s);
                  stream_fini_qevfs_block_device(s);
              }));
}

namespace {

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string &out, uint64_t v) {
    while (v >= 128) {
        out.push_back(static_cast<char>(v | 128));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

bool get_varint(const uint8_t *&p, const uint8_t *end, uint64_t &v) {
    v = 0;
    // At most five bytes are read (shifts 0 to 28), so a longer varint or one running past end
    // fails; p has moved past the bytes read even on failure.
    for (int shift = 0; shift < 35; shift += 7) {
        if (p >= end) {
            return false;
        }
        const uint8_t b = *p++;
        v |= uint64_t{b & 127u} << shift;
        if ((b & 128) == 0) {
            return true;
        }
    }
    return false;
}

uint32_t le32(const uint8_t *p) {
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::string encode_record(const std::string &key, const std::string &value, bool deleted) {
    std::string out;
    put_varint(out, key.size());
    out += key;
    // The value field is length + 1 so that 0 can mean deletion: key "k" with value "ab" encodes
    // as 01 'k' 03 'a' 'b', five bytes.
    put_varint(out, deleted ? 0 : value.size() + 1);
    if (!deleted) {
        out += value;
    }
    return out;
}

std::string record_of_size(uint32_t size) {
    // 1 (key length) + 1 (key) + field varint + value = size.
    for (uint32_t value = size; value > 0; --value) {
        std::string r = encode_record("k", std::string(value - 1, 'v'), false);
        if (r.size() == size) {
            return r;
        }
    }
    return {};
}

uint32_t reference_crc32c(const uint8_t *data, size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // The mask is all ones when the low bit is set, so the reflected polynomial is XORed
            // in without a branch.
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

std::vector<parsed_batch> parse_log(const std::vector<uint8_t> &image) {
    std::vector<parsed_batch> out;
    uint64_t off = 0;
    // Each batch starts with a 16-byte header: magic, record count at 4, payload length at 8,
    // checksum at 12.
    while (off + 16 <= image.size()) {
        const uint8_t *h = image.data() + off;
        if (std::string(reinterpret_cast<const char *>(h), 4) != "BWL1") {
            break;
        }
        parsed_batch b{off, le32(h + 4), le32(h + 8), 0, false, {}};
        // Batches take whole 4096-byte blocks: a 100-byte payload gives (16 + 100 + 4095) / 4096 *
        // 4096 = 4096.
        b.padded = (16 + uint64_t{b.length} + 4095) / 4096 * 4096;
        if (b.count == 0 || off + b.padded > image.size()) {
            break;
        }
        // The checksum covers the first 12 header bytes and the payload, skipping its own field.
        std::vector<uint8_t> covered(h, h + 12);
        covered.insert(covered.end(), h + 16, h + 16 + b.length);
        b.crc_ok = reference_crc32c(covered.data(), covered.size()) == le32(h + 12);
        if (!b.crc_ok) {
            break;
        }
        const uint8_t *p = h + 16;
        const uint8_t *end = p + b.length;
        bool ok = true;
        for (uint32_t i = 0; i < b.count && ok; ++i) {
            uint64_t klen = 0;
            uint64_t field = 0;
            // Strictly greater: at least one byte must remain after the key for the value field.
            ok = get_varint(p, end, klen) && uint64_t(end - p) > klen;
            if (!ok) {
                break;
            }
            std::string key(reinterpret_cast<const char *>(p), klen);
            p += klen;
            ok = get_varint(p, end, field) && (field == 0 || uint64_t(end - p) >= field - 1);
            if (!ok) {
                break;
            }
            std::string value =
                field == 0 ? "" : std::string(reinterpret_cast<const char *>(p), field - 1);
            p += field == 0 ? 0 : field - 1;
            b.records.push_back({key, value, field == 0});
        }
        // Records must fill the payload exactly; trailing bytes reject the batch.
        if (!ok || p != end) {
            break;
        }
        out.push_back(std::move(b));
        // The next batch starts at the padded end of this one.
        off += out.back().padded;
    }
    return out;
}

}  // namespace engine_test
