/*
 * Helpers for the device tests: deterministic byte patterns, exact-size reads and writes at an
 * offset that throw on short transfers, a shell runner that captures output, hex printing, and a
 * choice of Python interpreter. make_image makes a block device by creating and opening an image
 * file through the library. open_sector_file builds a bare device over an existing file, using its
 * own operation table. The sector device keeps its qevfs_block_device head as its first member, so
 * each operation can cast the device pointer back to the whole struct; sector_close closes the
 * descriptor and frees the struct.
 */
#include "devices_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace devices_test {

// Fills the buffer with xor-shift steps and keeps the low byte of each state. The state depends
// only on the seed, so the same size and seed always give the same bytes.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1);
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t offset, size_t size) {
    std::vector<uint8_t> out(size);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    // A single pread must return exactly size bytes, otherwise the call throws; the descriptor is
    // closed before the throw.
    const ssize_t got = pread(fd, out.data(), size, static_cast<off_t>(offset));
    close(fd);
    if (got != static_cast<ssize_t>(size)) {
        throw std::runtime_error("short read of " + path);
    }
    return out;
}

void write_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    if (put != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("short write of " + path);
    }
}

// Only the command's standard output is captured. The result is its exit status, or -1 when popen
// fails or the command did not exit normally; output is filled whatever the status.
int run(const std::string &command, std::string *output) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, got);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two lower-case digits per byte, high nibble first, so 0xA5 becomes "a5".
std::string hex(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string source_dir() {
    return QEVFS_DEVICES_TEST_DIR;
}

// Chosen once and cached: /usr/bin/python3 when it is executable and can import cryptography,
// otherwise plain "python3" looked up on PATH.
std::string python() {
    static const std::string chosen = [] {
        const char *system = "/usr/bin/python3";
        if (access(system, X_OK) == 0 &&
            run(std::string(system) + " -c 'import cryptography' 2>/dev/null") == 0) {
            return std::string(system);
        }
        return std::string("python3");
    }();
    return chosen;
}

// Throws if either the creation or the opening of the image fails.
DevicePtr make_image(const std::string &path, uint64_t size, uint32_t block_size) {
    const int error = qevfs_block_device_create_file(path.c_str(), size, block_size);
    if (error != 0) {
        throw std::runtime_error("cannot create image " + path);
    }
    qevfs_block_device *device = nullptr;
    if (qevfs_block_device_open_file(path.c_str(), 0, block_size, &device) != 0) {
        throw std::runtime_error("cannot open image " + path);
    }
    return DevicePtr(device);
}

}  // namespace devices_test

namespace devices_test {
namespace {

struct sector_file_device {
    qevfs_block_device head;
    int fd;
    qevfs_block_device_geometry geometry;
};

int sector_get_geometry(qevfs_block_device *device, qevfs_block_device_geometry *geometry) {
    *geometry = reinterpret_cast<sector_file_device *>(device)->geometry;
    return 0;
}

// Refuses a zero count and any range that runs past the end. Testing block_count - lba < count
// avoids overflowing lba + count; for example, with 8 blocks, lba 6 and count 3, 2 < 3 gives
// EINVAL. A write to a read-only device gives EROFS, and a short transfer gives EIO.
int sector_transfer(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer,
                    bool write) {
    auto *sector = reinterpret_cast<sector_file_device *>(device);
    if (count == 0 || lba >= sector->geometry.block_count ||
        sector->geometry.block_count - lba < count) {
        return EINVAL;
    }
    if (write && (sector->geometry.flags & QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY) != 0) {
        return EROFS;
    }
    const size_t size = count * sector->geometry.block_size;
    const off_t at = static_cast<off_t>(lba * sector->geometry.block_size);
    const ssize_t moved =
        write ? pwrite(sector->fd, buffer, size, at) : pread(sector->fd, buffer, size, at);
    return moved == static_cast<ssize_t>(size) ? 0 : EIO;
}

int sector_read(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer) {
    return sector_transfer(device, lba, count, buffer, false);
}

int sector_write(qevfs_block_device *device, uint64_t lba, uint32_t count, const void *buffer) {
    // Removing const is harmless here because the write path only passes the buffer to pwrite,
    // which reads from it.
    return sector_transfer(device, lba, count, const_cast<void *>(buffer), true);
}

void sector_close(qevfs_block_device *device) {
    auto *sector = reinterpret_cast<sector_file_device *>(device);
    close(sector->fd);
    delete sector;
}

const qevfs_block_device_ops sector_ops = {sector_get_geometry, sector_read, sector_write,
                                           sector_close};

}  // namespace

DevicePtr open_sector_file(const std::string &path, uint64_t block_size, bool read_only) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    // The block count is the file size divided by block_size, rounded down, so a trailing partial
    // block cannot be reached. The file is always opened read-write, and read-only is enforced
    // only through the geometry flag.
    const off_t size = lseek(fd, 0, SEEK_END);
    auto *sector = new sector_file_device{};
    sector->head.ops = &sector_ops;
    sector->fd = fd;
    sector->geometry = {block_size, static_cast<uint64_t>(size) / block_size,
                        read_only ? QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY : 0};
    return DevicePtr(&sector->head);
}

}  // namespace devices_test
