/*
 * Test support for the storage tests: little-endian field helpers and a bitwise CRC-32 used to
 * build and check raw headers, a parser that splits a 512-byte header into its fields, and three
 * block devices built on qevfs_block_device_ops tables. The counting wrapper forwards every call
 * to a base device, counts transfers and can fail the Nth read or write. The memory and sparse
 * devices keep their blocks in a vector or in a shared map. Medium owns an image file, stacks an
 * optional header-encrypted device and then the counting wrapper on it, and also reads and writes
 * the file directly with pread and pwrite, outside that stack.
 */
#include "storage/stream_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "header_encrypted_block_device.h"

namespace storage_test {

// Reflected CRC-32 with polynomial 0xEDB88320, all-ones start and final inversion. 0u - (c & 1u)
// is all ones when the low bit is set and zero otherwise, so the polynomial is XORed in without a
// branch. A stored CRC is computed with its own four bytes at zero, which is how parse_header
// checks it.
uint32_t reference_crc32(const uint8_t *data, size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        c ^= data[i];
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// Lowest byte first. p must have four readable bytes.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes from p and the high word from p + 4.
uint64_t le64(const uint8_t *p) {
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Inverse of le32: byte i takes bits 8i..8i+7.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace {

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// raw must hold 512 bytes. The signature stops at the first zero or after 16 bytes.
parsed_header parse_header(const uint8_t *raw) {
    parsed_header h{};
    h.signature.assign(reinterpret_cast<const char *>(raw),
                       strnlen(reinterpret_cast<const char *>(raw), 16));
    memcpy(h.version, raw + 16, 4);
    h.type = le16(raw + 20);
    h.kind = le16(raw + 22);
    h.id = le32(raw + 24);
    h.reserved = le32(raw + 28);
    h.data_size = le64(raw + 32);
    memcpy(h.descriptor, raw + 56, 64);
    h.mark = le32(raw + 440);
    h.da = raw[450];
    h.v2048 = le32(raw + 454);
    h.sectors = le32(raw + 458);
    h.crc = le32(raw + 504);
    h.flags = le16(raw + 508);
    h.tail = le16(raw + 510);
    // The CRC is checked on a copy with its field zeroed, so raw itself is never modified.
    uint8_t copy[512];
    memcpy(copy, raw, 512);
    memset(copy + 504, 0, 4);
    h.crc_ok = reference_crc32(copy, 512) == h.crc;
    // Bytes after the signature, 120..439, 444..449, 451..453 and 462..503 must be zero. The
    // descriptor area 56..119 must also be zero unless flags bit 0 is set. Bytes 40..55 are not
    // checked.
    h.zero_gaps = all_zero(raw + h.signature.size(), 16 - h.signature.size()) &&
                  all_zero(raw + 120, 320) && all_zero(raw + 444, 6) && all_zero(raw + 451, 3) &&
                  all_zero(raw + 462, 42) && ((h.flags & 1) != 0 || all_zero(raw + 56, 64));
    return h;
}

// ---- counting device ------------------------------------------------------------

namespace {

counting_device *counter_of(qevfs_block_device *d) {
    return reinterpret_cast<counting_device *>(d);
}

// A negative countdown is disarmed. Zero fires once and disarms by becoming -1, and a positive
// count only decrements. Example: a countdown of 2 lets two calls through and fails the third.
bool due(int64_t *countdown) {
    if (*countdown < 0) {
        return false;
    }
    if (*countdown == 0) {
        *countdown = -1;
        return true;
    }
    --*countdown;
    return false;
}

int counting_geometry(qevfs_block_device *d, qevfs_block_device_geometry *g) {
    return qevfs_block_device_get_geometry(counter_of(d)->base, g);
}

int counting_read(qevfs_block_device *d, uint64_t lba, uint32_t count, void *buffer) {
    counting_device *c = counter_of(d);
    // Counted before the injected failure, so a failed attempt still counts.
    c->reads++;
    if (due(&c->fail_read_in)) {
        return c->fail_error;
    }
    return qevfs_block_device_read(c->base, lba, count, buffer);
}

int counting_write(qevfs_block_device *d, uint64_t lba, uint32_t count, const void *buffer) {
    counting_device *c = counter_of(d);
    c->writes++;
    if (due(&c->fail_write_in)) {
        return c->fail_error;
    }
    return qevfs_block_device_write(c->base, lba, count, buffer);
}

// The wrapper owns its base: closing it closes the whole chain below.
void counting_close(qevfs_block_device *d) {
    counting_device *c = counter_of(d);
    qevfs_block_device_close(c->base);
    delete c;
}

const qevfs_block_device_ops counting_ops = {counting_geometry, counting_read, counting_write,
                                             counting_close};

struct memory_device {
    qevfs_block_device head;
    uint32_t block_size;
    uint64_t block_count;
    std::vector<uint8_t> data;
};

memory_device *memory_of(qevfs_block_device *d) {
    return reinterpret_cast<memory_device *>(d);
}

int memory_geometry(qevfs_block_device *d, qevfs_block_device_geometry *g) {
    memory_device *m = memory_of(d);
    *g = {m->block_size, m->block_count, 0};
    return 0;
}

// Rejects a zero count or an lba past the end. count > block_count - lba avoids the overflow lba +
// count could hit. Example: 8 blocks, lba 6, count 3 gives 3 > 2, so EINVAL.
int memory_check(memory_device *m, uint64_t lba, uint32_t count) {
    if (count == 0 || lba >= m->block_count || count > m->block_count - lba) {
        return EINVAL;
    }
    return 0;
}

int memory_read(qevfs_block_device *d, uint64_t lba, uint32_t count, void *buffer) {
    memory_device *m = memory_of(d);
    int err = memory_check(m, lba, count);
    if (err == 0) {
        // The size_t cast keeps count * block_size from being computed in 32 bits.
        memcpy(buffer, m->data.data() + lba * m->block_size,
               static_cast<size_t>(count) * m->block_size);
    }
    return err;
}

int memory_write(qevfs_block_device *d, uint64_t lba, uint32_t count, const void *buffer) {
    memory_device *m = memory_of(d);
    int err = memory_check(m, lba, count);
    if (err == 0) {
        memcpy(m->data.data() + lba * m->block_size, buffer,
               static_cast<size_t>(count) * m->block_size);
    }
    return err;
}

void memory_close(qevfs_block_device *d) {
    delete memory_of(d);
}

const qevfs_block_device_ops memory_ops = {memory_geometry, memory_read, memory_write,
                                           memory_close};

struct sparse_device {
    qevfs_block_device head;
    std::shared_ptr<sparse_store> store;
};

sparse_device *sparse_of(qevfs_block_device *d) {
    return reinterpret_cast<sparse_device *>(d);
}

int sparse_geometry(qevfs_block_device *d, qevfs_block_device_geometry *g) {
    const sparse_store &st = *sparse_of(d)->store;
    *g = {st.block_size, st.block_count, 0};
    return 0;
}

int sparse_check(const sparse_store &st, uint64_t lba, uint32_t count) {
    if (count == 0 || lba >= st.block_count || count > st.block_count - lba) {
        return EINVAL;
    }
    return 0;
}

int sparse_read(qevfs_block_device *d, uint64_t lba, uint32_t count, void *buffer) {
    const sparse_store &st = *sparse_of(d)->store;
    int err = sparse_check(st, lba, count);
    // err is tested on each pass, so nothing is copied for a bad range. Blocks never written read
    // back as zeros.
    for (uint32_t i = 0; err == 0 && i < count; i++) {
        auto *out = static_cast<uint8_t *>(buffer) + static_cast<size_t>(i) * st.block_size;
        auto it = st.blocks.find(lba + i);
        if (it == st.blocks.end()) {
            memset(out, 0, st.block_size);
        } else {
            memcpy(out, it->second.data(), st.block_size);
        }
    }
    return err;
}

int sparse_write(qevfs_block_device *d, uint64_t lba, uint32_t count, const void *buffer) {
    sparse_store &st = *sparse_of(d)->store;
    int err = sparse_check(st, lba, count);
    for (uint32_t i = 0; err == 0 && i < count; i++) {
        const auto *in =
            static_cast<const uint8_t *>(buffer) + static_cast<size_t>(i) * st.block_size;
        // Each block is stored as its own copy keyed by lba, and a later write replaces it.
        st.blocks[lba + i].assign(in, in + st.block_size);
    }
    return err;
}

void sparse_close(qevfs_block_device *d) {
    // Only the device is deleted. The store is shared, so its blocks survive for a new device
    // opened on the same store.
    delete sparse_of(d);
}

const qevfs_block_device_ops sparse_ops = {sparse_geometry, sparse_read, sparse_write,
                                           sparse_close};

}  // namespace

qevfs_block_device *sparse_device_open(std::shared_ptr<sparse_store> store) {
    auto *d = new sparse_device{};
    d->head.ops = &sparse_ops;
    d->store = std::move(store);
    return &d->head;
}

// Both countdowns start disarmed, and injected failures return EIO unless a test changes
// fail_error.
counting_device *counting_device_wrap(qevfs_block_device *base) {
    auto *c = new counting_device{};
    c->head.ops = &counting_ops;
    c->base = base;
    c->fail_write_in = -1;
    c->fail_read_in = -1;
    c->fail_error = EIO;
    return c;
}

qevfs_block_device *memory_device_create(uint32_t block_size, uint64_t block_count) {
    auto *m = new memory_device{};
    m->head.ops = &memory_ops;
    m->block_size = block_size;
    m->block_count = block_count;
    // block_count is 64-bit, so the product is too. The device starts zero-filled.
    m->data.assign(block_size * block_count, 0);
    return &m->head;
}

// ---- Medium -----------------------------------------------------------------------

Medium::Medium(medium_kind kind, uint64_t size) : kind_(kind), size_(size) {
    // The master key is a fixed pattern, so every Medium derives its descriptor from the same key.
    // Failure at either step throws before any device is opened.
    path_ = qevfs_test::make_sparse_file(dir_.file("image"), size);
    for (size_t i = 0; i < sizeof(master_); i++) {
        master_[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    }
    if (qevfs_header_encryption_descriptor_create(master_, descriptor_) != 0) {
        throw std::runtime_error("cannot make an encryption descriptor");
    }
    open_stack();
}

Medium::~Medium() {
    close_stack();
}

void Medium::open_stack() {
    qevfs_block_device *base = nullptr;
    // The image is opened with 4096-byte blocks. For xts the encrypted region covers the whole
    // file, and base is closed if that wrap fails, so nothing leaks.
    int err = qevfs_block_device_open_file(path_.c_str(), 0, 4096, &base);
    if (err != 0) {
        throw std::runtime_error("cannot open the image: " + std::to_string(err));
    }
    if (kind_ == medium_kind::xts) {
        qevfs_block_device *xts = nullptr;
        err = qevfs_header_encrypted_block_device_open_region(base, master_, descriptor_, 0, size_,
                                                              8192, &xts);
        if (err != 0) {
            qevfs_block_device_close(base);
            throw std::runtime_error("cannot open the XTS device: " + std::to_string(err));
        }
        base = xts;
    }
    // The counter sits on top of the stack, so it sees every transfer the code under test makes.
    counter_ = counting_device_wrap(base);
}

void Medium::close_stack() {
    // Nulling counter_ makes a second close a no-op, as when the destructor runs after
    // close_stack.
    if (counter_ != nullptr) {
        qevfs_block_device_close(&counter_->head);
        counter_ = nullptr;
    }
}

// Rebuilds the device stack from the file, dropping any state the old devices held.
void Medium::reopen() {
    close_stack();
    open_stack();
}

std::vector<uint8_t> Medium::read_file(uint64_t offset, size_t length) const {
    std::vector<uint8_t> out(length);
    // Each call opens its own descriptor. A short read is treated as failure and throws, so
    // reading past the end of the file throws too.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 ||
        pread(fd, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot read the image file");
    }
    close(fd);
    return out;
}

void Medium::write_file(uint64_t offset, const void *data, size_t length) const {
    // Without O_CREAT the image must already exist. The data is fsynced before returning, and a
    // short write throws.
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 ||
        pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length) ||
        fsync(fd) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot write the image file");
    }
    close(fd);
}

void Medium::truncate_file(uint64_t size) const {
    // Can shrink or extend the image file.
    if (truncate(path_.c_str(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot truncate the image file");
    }
}

const char *medium_name(medium_kind kind) {
    return kind == medium_kind::xts ? "xts" : "file";
}

}  // namespace storage_test
