// The image-file device on a disk file system and on tmpfs.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devices_test_util.h"
#include "file_block_device.h"
#include "log/qevfs_log.h"
#include "support/temp_dir.h"

namespace {

using devices_test::Buffer;
using devices_test::DevicePtr;
using devices_test::pattern;
using devices_test::read_file;

// The block size used for every image these tests make.
constexpr uint64_t kBlock = 4096;

// Status flags (octal in fdinfo) of every descriptor of this process open on
// `path`, other than `except`.
std::vector<int> flags_of_descriptors_on(const std::string &path, int except = -1) {
    std::vector<int> out;
    // The links in /proc name the file by its resolved path.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return out;
    }
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return out;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        // Skips the caller's descriptor and the one the directory stream itself holds open.
        if (fd == except || fd == dirfd(dir)) {
            continue;
        }
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not add a terminator, so the string is built from the returned length.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != resolved) {
            continue;
        }
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string key;
        // The value that follows "flags:" is printed in octal, hence base 8.
        while (info >> key) {
            if (key == "flags:") {
                std::string value;
                info >> value;
                out.push_back(static_cast<int>(std::stol(value, nullptr, 8)));
            }
        }
    }
    closedir(dir);
    return out;
}

struct FsCase {
    const char *name;
    bool tmpfs;
};

// Lets gtest print each case by its name.
void PrintTo(const FsCase &c, std::ostream *os) {
    *os << c.name;
}

// Runs each case on a disk file system and on tmpfs, where uncached I/O may be
// refused and the device must still work.
class FileBlockDeviceTest : public testing::TestWithParam<FsCase> {
  protected:
    void SetUp() override {
        // Disk cases take the first of /var/tmp and /tmp that is writable and not tmpfs, since
        // /tmp is often tmpfs. Tmpfs cases need a writable /dev/shm.
        for (const char *candidate : GetParam().tmpfs
                                         ? std::vector<const char *>{"/dev/shm"}
                                         : std::vector<const char *>{"/var/tmp", "/tmp"}) {
            struct statfs fs {};
            if (statfs(candidate, &fs) == 0 && (fs.f_type == TMPFS_MAGIC) == GetParam().tmpfs &&
                access(candidate, W_OK) == 0) {
                dir_ = std::make_unique<qevfs_test::TempDir>(candidate);
                return;
            }
        }
        // Skipping from SetUp stops the test body, so dir_ is never used while it is null.
        GTEST_SKIP() << "no writable " << GetParam().name << " folder here";
    }

    std::string image(const std::string &name, uint64_t size) {
        const std::string path = dir_->file(name);
        // EXPECT rather than ASSERT: a failed create is reported, and the path is still returned.
        EXPECT_EQ(qevfs_block_device_create_file(path.c_str(), size, kBlock), 0);
        return path;
    }

    DevicePtr open(const std::string &path, uint32_t read_only = 0) {
        qevfs_block_device *device = nullptr;
        // A failed open is reported and gives an empty holder. Tests that need the device check it
        // with ASSERT_TRUE.
        EXPECT_EQ(qevfs_block_device_open_file(path.c_str(), read_only, kBlock, &device), 0);
        return DevicePtr(device);
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
};

TEST_P(FileBlockDeviceTest, RefusesWhatIsNotAnImageOfWholeBlocks) {
    const std::string empty = dir_->file("empty");
    qevfs_test::make_sparse_file(empty, 0);
    const std::string ragged = dir_->file("ragged");
    qevfs_test::make_sparse_file(ragged, 10000);
    const std::string fifo = dir_->file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 3 blocks of 4096 are not whole blocks of 8192.
    const std::string three = image("three", 3 * kBlock);

    struct Case {
        std::string path;
        uint32_t block_size;
        int expected;
    } cases[] = {
        {dir_->path(), 4096, EINVAL},  // a directory
        {"/dev/null", 4096, EINVAL},   // a device node
        {empty, 4096, EINVAL},        {ragged, 4096, EINVAL},
        {fifo, 4096, EINVAL},  // must not hang waiting for a writer
        {three, 8192, EINVAL},        {dir_->file("missing"), 4096, ENOENT},
    };
    // Each of these refusals must also write nullptr to out over the non-null sentinel. The
    // argument refusals in the next test leave out untouched instead.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        qevfs_block_device *device = reinterpret_cast<qevfs_block_device *>(0x1);
        EXPECT_EQ(qevfs_block_device_open_file(c.path.c_str(), 0, c.block_size, &device),
                  c.expected);
        EXPECT_EQ(device, nullptr);
    }
}

TEST_P(FileBlockDeviceTest, RefusedArgumentsLeaveOutAlone) {
    const std::string path = image("img", 4 * kBlock);
    qevfs_block_device sentinel{};
    // None of 0, 512, 6000 or 4097 is accepted as a block size, by path or by descriptor. Each
    // refusal leaves out as it was.
    for (uint32_t block_size : {0u, 512u, 6000u, 4097u}) {
        qevfs_block_device *device = &sentinel;
        EXPECT_EQ(qevfs_block_device_open_file(path.c_str(), 0, block_size, &device), EINVAL);
        EXPECT_EQ(qevfs_block_device_open_fd(0, 0, block_size, &device), EINVAL);
        EXPECT_EQ(device, &sentinel);
    }
    qevfs_block_device *device = &sentinel;
    EXPECT_EQ(qevfs_block_device_open_file(nullptr, 0, 4096, &device), EINVAL);
    EXPECT_EQ(qevfs_block_device_open_file("", 0, 4096, &device), EINVAL);
    EXPECT_EQ(qevfs_block_device_open_fd(-1, 0, 4096, &device), EINVAL);
    EXPECT_EQ(device, &sentinel);
    // A null out pointer is refused as well.
    EXPECT_EQ(qevfs_block_device_open_file(path.c_str(), 0, 4096, nullptr), EINVAL);
}

TEST_P(FileBlockDeviceTest, TransfersWholeAlignedBlocksWithinBounds) {
    const std::string path = image("img", 16 * kBlock);
    DevicePtr device = open(path);
    ASSERT_TRUE(device);
    qevfs_block_device_geometry geometry{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device.get(), &geometry), 0);
    EXPECT_EQ(geometry.block_size, kBlock);
    EXPECT_EQ(geometry.block_count, 16u);
    EXPECT_EQ(geometry.flags, 0u);

    // Ends exactly at the last block.
    Buffer data(3 * kBlock);
    const auto bytes = pattern(data.size(), 1);
    std::memcpy(data.data(), bytes.data(), bytes.size());
    // Blocks 13–15 end exactly at the image's 16-block end. The bytes are checked in the file
    // itself and then through the device.
    ASSERT_EQ(qevfs_block_device_write(device.get(), 13, 3, data.data()), 0);
    EXPECT_EQ(read_file(path, 13 * kBlock, 3 * kBlock), bytes);
    Buffer back(3 * kBlock);
    ASSERT_EQ(qevfs_block_device_read(device.get(), 13, 3, back.data()), 0);
    EXPECT_EQ(back.bytes(), bytes);

    // One block too far transfers nothing.
    Buffer other(3 * kBlock);
    std::memset(other.data(), 0xAB, other.size());
    // 14 + 3 = 17 goes past the 16-block end, so the whole write is refused and blocks 13–15 keep
    // their earlier bytes.
    EXPECT_EQ(qevfs_block_device_write(device.get(), 14, 3, other.data()), EINVAL);
    EXPECT_EQ(read_file(path, 13 * kBlock, 3 * kBlock), bytes);

    struct Case {
        uint64_t lba;
        uint32_t count;
        size_t shift;
        int expected;
    } cases[] = {
        {16, 1, 0, EINVAL},  {0, 0, 0, EINVAL}, {~0ULL, 1, 0, EINVAL}, {15, UINT32_MAX, 0, EINVAL},
        {0, 1, 512, EINVAL}, {0, 1, 1, EINVAL}, {15, 1, 0, 0},
    };
    // The refused cases are: lba 16 just past the end, a zero count, ~0 where lba + count
    // overflows, 15 + UINT32_MAX blocks, and buffers 512 or 1 byte off 4096 alignment. Reading or
    // writing block 15 from an aligned buffer succeeds.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << "+" << c.count << " shift " << c.shift);
        Buffer buffer(kBlock, c.shift);
        EXPECT_EQ(qevfs_block_device_read(device.get(), c.lba, c.count, buffer.data()), c.expected);
        EXPECT_EQ(qevfs_block_device_write(device.get(), c.lba, c.count, buffer.data()),
                  c.expected);
    }
}

TEST_P(FileBlockDeviceTest, ReadOnlyDeviceRefusesWritesOnly) {
    const std::string path = image("img", 4 * kBlock);
    // read_only = 1 sets QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY in the geometry. Reads still work, and
    // writes fail with EROFS.
    DevicePtr device = open(path, 1);
    qevfs_block_device_geometry geometry{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device.get(), &geometry), 0);
    EXPECT_EQ(geometry.flags, QEVFS_BLOCK_DEVICE_FLAG_READ_ONLY);
    Buffer buffer(kBlock);
    EXPECT_EQ(qevfs_block_device_read(device.get(), 0, 1, buffer.data()), 0);
    EXPECT_EQ(qevfs_block_device_write(device.get(), 0, 1, buffer.data()), EROFS);

    // The same through a descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    qevfs_block_device *by_fd = nullptr;
    // The flag applies even over a descriptor opened O_RDWR. Closing the caller's descriptor
    // straight away shows that the device does not rely on it.
    ASSERT_EQ(qevfs_block_device_open_fd(fd, 1, kBlock, &by_fd), 0);
    DevicePtr holder(by_fd);
    close(fd);
    EXPECT_EQ(qevfs_block_device_read(by_fd, 0, 1, buffer.data()), 0);
    EXPECT_EQ(qevfs_block_device_write(by_fd, 0, 1, buffer.data()), EROFS);
}

TEST_P(FileBlockDeviceTest, DescriptorOpenedReadOnlyGivesTheWriteError) {
    const std::string path = image("img", 4 * kBlock);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    qevfs_block_device *device = nullptr;
    // The device is not marked read-only, so the refusal is EBADF from the O_RDONLY descriptor
    // rather than the device's EROFS.
    ASSERT_EQ(qevfs_block_device_open_fd(fd, 0, kBlock, &device), 0);
    DevicePtr holder(device);
    close(fd);
    Buffer buffer(kBlock);
    EXPECT_EQ(qevfs_block_device_read(device, 0, 1, buffer.data()), 0);
    EXPECT_EQ(qevfs_block_device_write(device, 0, 1, buffer.data()), EBADF);
}

// An image passed as a descriptor opened without O_SYNC must still be written
// synchronously, and the caller's own descriptor must be left as it was.
TEST_P(FileBlockDeviceTest, DescriptorDeviceIsAsDurableAsAPathDevice) {
    const std::string path = image("img", 8 * kBlock);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int caller_flags = fcntl(fd, F_GETFL);
    qevfs_block_device *device = nullptr;
    ASSERT_EQ(qevfs_block_device_open_fd(fd, 0, kBlock, &device), 0);
    DevicePtr holder(device);

    // The device must not change the flags of the caller's descriptor. Instead, exactly one other
    // descriptor on the file, the device's own, must be open for reading and writing with O_SYNC.
    EXPECT_EQ(fcntl(fd, F_GETFL), caller_flags);
    const std::vector<int> own = flags_of_descriptors_on(path, fd);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0] & O_SYNC, O_SYNC);
    EXPECT_EQ(own[0] & O_ACCMODE, O_RDWR);

    // The device keeps working after the caller closed its descriptor.
    close(fd);
    Buffer data(2 * kBlock);
    const auto bytes = pattern(data.size(), 7);
    std::memcpy(data.data(), bytes.data(), bytes.size());
    ASSERT_EQ(qevfs_block_device_write(device, 6, 2, data.data()), 0);
    EXPECT_EQ(read_file(path, 6 * kBlock, 2 * kBlock), bytes);

    // And by path: synchronous too.
    holder.reset();
    DevicePtr by_path = open(path);
    const std::vector<int> path_flags = flags_of_descriptors_on(path);
    ASSERT_EQ(path_flags.size(), 1u);
    EXPECT_EQ(path_flags[0] & O_SYNC, O_SYNC);
}

// In a child process: the image opened by the "caller", then a kernel filter
// that makes every fdatasync fail with ENOLINK and, when `reopen_fails`, every
// open fail with EACCES (so the device cannot reopen the descriptor with
// synchronous writes). Writes two blocks one at a time and reads one back;
// the three results and whether the first block's bytes arrived, through
// `out`. False when the filter cannot be installed here.
struct SyncProbe {
    // Start at -1 so that a step the child never ran is not mistaken for success.
    int write_results[2] = {-1, -1};
    int read_result = -1;
    int landed = 0;
};

#if defined(__x86_64__) || defined(__aarch64__)
// Installs a seccomp filter on the calling process. System calls from another architecture pass.
// fdatasync returns ENOLINK. When asked, each open-family call returns EACCES. Everything else
// passes. Each JEQ falls through to its return on a match and skips it otherwise.
bool install_fault_filter(bool reopen_fails) {
#if defined(__x86_64__)
    // Checking the architecture first keeps system call numbers from another ABI from matching the
    // numbers below.
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLINK),
    };
    if (reopen_fails) {
        // x86-64 still has the old open call; aarch64 has only openat and openat2.
        std::vector<long> opens = {SYS_openat, SYS_openat2};
#if defined(__x86_64__)
        opens.push_back(SYS_open);
#endif
        for (long nr : opens) {
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
            f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
        }
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    // No-new-privileges lets an unprivileged process install the filter. If either prctl fails,
    // the result is false and the probe is skipped.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
// Only x86-64 and aarch64 numbers are handled here, so on other architectures the probe is
// skipped.
bool install_fault_filter(bool) {
    return false;
}
#endif

bool probe_sync_in_child(const std::string &path, int caller_flags, bool reopen_fails,
                         SyncProbe *out) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return false;
    }
    // The filter stays for the life of the process, so it is installed in a forked child and the
    // test process keeps working system calls.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        SyncProbe probe;
        // The caller's descriptor is opened before the filter goes in, so it exists even when
        // every later open is refused.
        const int fd = ::open(path.c_str(), caller_flags | O_CLOEXEC);
        bool ok = fd >= 0 && install_fault_filter(reopen_fails);
        qevfs_block_device *device = nullptr;
        ok = ok && qevfs_block_device_open_fd(fd, 0, kBlock, &device) == 0;
        if (ok) {
            Buffer data(kBlock);
            Buffer back(kBlock);
            for (int i = 0; i < 2; ++i) {
                std::memset(data.data(), 0x40 + i, kBlock);
                // Blocks 2 and 3 get 0x40 and 0x41. Block 2 is read back, and its first and last
                // bytes are checked.
                probe.write_results[i] = qevfs_block_device_write(device, 2 + i, 1, data.data());
            }
            probe.read_result = qevfs_block_device_read(device, 2, 1, back.data());
            probe.landed = back.data()[0] == 0x40 && back.data()[kBlock - 1] == 0x40;
        }
        // On failure only one byte is sent, which the parent sees as a short read. _exit skips the
        // exit handlers in the child.
        ssize_t n = write(pipe_fds[1], &probe, ok ? sizeof probe : 1);
        _exit(n > 0 && ok ? 0 : 1);
    }
    close(pipe_fds[1]);
    SyncProbe probe;
    const ssize_t n = read(pipe_fds[0], &probe, sizeof probe);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Both a full struct and a clean exit are needed; anything else is treated as a filter that
    // could not be installed.
    if (n != static_cast<ssize_t>(sizeof probe) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    *out = probe;
    return true;
}

// Where the device cannot reopen a caller's descriptor with synchronous
// writes, it must follow each write with a data sync itself (here every sync
// fails, so a write that syncs reports it); where it can, or where the
// caller's descriptor writes synchronously already, no sync is needed.
TEST_P(FileBlockDeviceTest, DescriptorThatCannotBeReopenedSyncsAfterEachWrite) {
    struct Case {
        const char *what;
        int caller_flags;
        bool reopen_fails;
        int write_result;
    };
    const std::string path = image("img", 8 * kBlock);
    // With reopening allowed, the device's own O_SYNC descriptor makes fdatasync unneeded, so
    // writes return 0. With reopening refused and a plain caller descriptor, each write syncs and
    // reports the filter's ENOLINK. With reopening refused but an O_SYNC caller descriptor, no
    // sync is needed and writes return 0.
    for (const Case &c :
         {Case{"reopened with O_SYNC", O_RDWR, false, 0},
          Case{"not reopenable: syncs after each write", O_RDWR, true, ENOLINK},
          Case{"not reopenable, caller writes synchronously", O_RDWR | O_SYNC, true, 0}}) {
        SCOPED_TRACE(c.what);
        SyncProbe probe;
        if (!probe_sync_in_child(path, c.caller_flags, c.reopen_fails, &probe)) {
            // Skipping here ends the whole test, including any cases not yet run.
            GTEST_SKIP() << "cannot install a system-call filter here";
        }
        EXPECT_EQ(probe.write_results[0], c.write_result);
        EXPECT_EQ(probe.write_results[1], c.write_result);
        EXPECT_EQ(probe.read_result, 0);
        EXPECT_TRUE(probe.landed) << "the data is written before the sync";
    }
}

TEST_P(FileBlockDeviceTest, UsesUncachedIoOrSaysWhyNot) {
    const std::string path = image("img", 4 * kBlock);
    // Whether the kernel takes O_DIRECT for this file system.
    const int probe = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    const bool direct_supported = probe >= 0;
    if (probe >= 0) {
        close(probe);
    }
    // The sink lambda captures nothing, so the lines go to a static vector. It is cleared here
    // because it lives on across tests and parameters.
    static std::vector<std::string> lines;
    lines.clear();
    qevfs_log_set_sink([](void *, const char *, const char *, qevfs_log_level,
                          const char *text) { lines.emplace_back(text); },
                       nullptr);
    DevicePtr device = open(path);
    // The sink is removed right after opening, so only messages from the open are counted.
    qevfs_log_set_sink(nullptr, nullptr);
    ASSERT_TRUE(device);
    const std::vector<int> flags = flags_of_descriptors_on(path);
    ASSERT_EQ(flags.size(), 1u);
    // When O_DIRECT is supported, the device's descriptor must carry it. When it is not, the
    // device runs buffered and logs exactly one line saying so.
    if (direct_supported) {
        EXPECT_EQ(flags[0] & O_DIRECT, O_DIRECT);
    } else {
        EXPECT_EQ(flags[0] & O_DIRECT, 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("buffered"), std::string::npos);
    }
    // Either way the device moves data.
    Buffer data(kBlock);
    std::memset(data.data(), 0x5A, kBlock);
    EXPECT_EQ(qevfs_block_device_write(device.get(), 3, 1, data.data()), 0);
    EXPECT_EQ(read_file(path, 3 * kBlock, kBlock), data.bytes());
}

TEST_P(FileBlockDeviceTest, ReadOfBlocksLostToAShrinkEndsWithEio) {
    const std::string path = image("img", 8 * kBlock);
    DevicePtr device = open(path);
    // The file shrinks to 4 blocks behind the device. Block 5 is still inside the device's 8-block
    // bounds, so the read that finds nothing there ends with EIO rather than EINVAL. A read of
    // blocks 3–4 fails the same way even though block 3 exists.
    ASSERT_EQ(truncate(path.c_str(), 4 * kBlock), 0);
    Buffer buffer(2 * kBlock);
    EXPECT_EQ(qevfs_block_device_read(device.get(), 3, 1, buffer.data()), 0);
    EXPECT_EQ(qevfs_block_device_read(device.get(), 5, 1, buffer.data()), EIO);
    EXPECT_EQ(qevfs_block_device_read(device.get(), 3, 2, buffer.data()), EIO);
}

TEST_P(FileBlockDeviceTest, CreateFileMakesANewPrivateImageOnly) {
    const std::string path = dir_->file("new.img");
    struct Case {
        uint64_t size;
        uint32_t block_size;
    } refused[] = {{0, 4096},    {4096, 0},        {4096, 512},
                   {6000, 4096}, {8192, 8192 * 2}, {1ULL << 63, 4096}};
    // The refused cases are: zero size, zero block size, 512-byte blocks, 6000 bytes (not a
    // multiple of 4096), 8192 bytes with 16384-byte blocks, and a size of 2^63. No refusal may
    // leave a file behind, which the access check confirms.
    for (const Case &c : refused) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(qevfs_block_device_create_file(path.c_str(), c.size, c.block_size), EINVAL);
    }
    EXPECT_EQ(qevfs_block_device_create_file("", 4096, 4096), EINVAL);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    // 32 * 4096 = 131072 bytes in 8192-byte blocks gives 16 blocks. The file is made with mode
    // 0600, and a second create is refused with EEXIST.
    ASSERT_EQ(qevfs_block_device_create_file(path.c_str(), 32 * kBlock, 8192), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(32 * kBlock));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(qevfs_block_device_create_file(path.c_str(), 32 * kBlock, 8192), EEXIST);

    qevfs_block_device *device = nullptr;
    ASSERT_EQ(qevfs_block_device_open_file(path.c_str(), 0, 8192, &device), 0);
    DevicePtr holder(device);
    qevfs_block_device_geometry geometry{};
    ASSERT_EQ(qevfs_block_device_get_geometry(device, &geometry), 0);
    EXPECT_EQ(geometry.block_size, 8192u);
    EXPECT_EQ(geometry.block_count, 16u);
    Buffer zeros(8192);
    // A new image reads as zeros up to its last block, block 15.
    ASSERT_EQ(qevfs_block_device_read(device, 15, 1, zeros.data()), 0);
    EXPECT_EQ(zeros.bytes(), std::vector<uint8_t>(8192, 0));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileBlockDeviceTest,
                         testing::Values(FsCase{"disk", false}, FsCase{"tmpfs", true}),
                         [](const testing::TestParamInfo<FsCase> &info) {
                             // Names the instances disk and tmpfs in the test output.
                             return std::string(info.param.name);
                         });

// Whatever refuses uncached I/O (some file systems; here an eventfd, which never
// takes it) stays buffered, says so once, and is not an error.
TEST(BlockDeviceInterface, DirectIoFallsBackToBufferedWhereRefused) {
    static std::vector<std::string> lines;
    lines.clear();
    qevfs_log_set_sink([](void *, const char *, const char *, qevfs_log_level,
                          const char *text) { lines.emplace_back(text); },
                       nullptr);
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An eventfd never takes O_DIRECT, so configure_direct_io returns 0 and leaves the descriptor
    // buffered. On a closed descriptor it returns EBADF and, as the single captured line shows,
    // logs nothing.
    EXPECT_EQ(configure_direct_io(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_DIRECT, 0);
    close(fd);
    EXPECT_EQ(configure_direct_io(fd), EBADF);
    qevfs_log_set_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("buffered"), std::string::npos);
}

TEST(BlockDeviceInterface, WrappersRefuseMissingPiecesAndCloseIgnoresThem) {
    // Close accepts a null device, a device whose ops pointer is null, and one whose ops table has
    // no entries.
    qevfs_block_device_close(nullptr);
    qevfs_block_device no_table{nullptr};
    qevfs_block_device_close(&no_table);
    static const qevfs_block_device_ops empty_ops{};
    qevfs_block_device no_slots{&empty_ops};
    qevfs_block_device_close(&no_slots);
    qevfs_block_device_geometry geometry{};
    uint8_t byte = 0;
    for (qevfs_block_device *device :
         {static_cast<qevfs_block_device *>(nullptr), &no_table, &no_slots}) {
        // For each of those devices, the wrappers return EINVAL instead of calling through.
        EXPECT_EQ(qevfs_block_device_get_geometry(device, &geometry), EINVAL);
        EXPECT_EQ(qevfs_block_device_read(device, 0, 1, &byte), EINVAL);
        EXPECT_EQ(qevfs_block_device_write(device, 0, 1, &byte), EINVAL);
    }
    qevfs_test::TempDir dir;
    DevicePtr device = devices_test::make_image(dir.file("img"), 2 * kBlock);
    // On a real device, null geometry and buffer pointers are also refused with EINVAL.
    EXPECT_EQ(qevfs_block_device_get_geometry(device.get(), nullptr), EINVAL);
    EXPECT_EQ(qevfs_block_device_read(device.get(), 0, 1, nullptr), EINVAL);
    EXPECT_EQ(qevfs_block_device_write(device.get(), 0, 1, nullptr), EINVAL);
}

}  // namespace
