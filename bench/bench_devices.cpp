// Throughput of the image-file device and of the AES-GCM and AES-XTS devices
// stacked on it: sequential 1 MiB and random 4 KiB reads and writes, on a disk
// folder (QEVFS_BENCH_DIR, default /var/tmp), on /dev/shm and over a base in
// memory (the wrappers' own cost). The encrypted
// devices also report `of_cipher`, their throughput as a share of what
// `openssl speed -evp` measures for the same cipher on 4096-byte buffers here.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "block_device.h"
#include "encrypted_block_device.h"
#include "header_encrypted_block_device.h"

namespace {

// Block size of every device here, in bytes; each transfer and offset is a multiple of it.
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kWorkingSet = 128ULL << 20;  // bytes the device shows
constexpr uint32_t kSequentialBlocks = 256;     // 1 MiB

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// 4096-byte alignment for every buffer; each size passed here is a multiple of 4096, as
// aligned_alloc requires.
Bytes aligned(size_t size) {
    return Bytes(static_cast<uint8_t *>(std::aligned_alloc(4096, size)));
}

// Bytes per second of `openssl speed -evp <cipher>` on 4096-byte buffers; 0 when
// the tool is missing.
double cipher_speed(const std::string &cipher) {
    // One openssl run per cipher per process; a 0 result is cached too, so a missing tool is tried
    // only once.
    static std::map<std::string, double> cache;
    if (auto found = cache.find(cipher); found != cache.end()) {
        return found->second;
    }
    double speed = 0;
    const std::string command =
        "openssl speed -evp " + cipher + " -bytes 4096 -seconds 1 -mr 2>/dev/null";
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            // With -mr, result lines start with "+F:" and end with the speed for the requested
            // size after the last colon; the last such line wins.
            if (std::strncmp(line, "+F:", 3) == 0) {
                const char *last = std::strrchr(line, ':');
                speed = std::strtod(last + 1, nullptr);
            }
        }
        pclose(pipe);
    }
    cache[cipher] = speed;
    return speed;
}

enum class Kind { image, gcm, xts };
enum class Pattern { sequential_read, sequential_write, random_read, random_write };

// Owns the top device and, for a disk or /dev/shm place, the image file, which the destructor
// removes.
struct Setup {
    std::string path;
    qevfs_block_device *device = nullptr;
    ~Setup() {
        qevfs_block_device_close(device);
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

// A base device in memory: what the wrappers cost without any storage below.
struct memory_device {
    // Must stay the first member: the callbacks cast the device pointer back to memory_device.
    qevfs_block_device head;
    uint8_t *bytes;
    uint64_t block_count;
};

int memory_transfer(qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer,
                    bool write) {
    auto *memory = reinterpret_cast<memory_device *>(device);
    // Rejects a zero count, a start past the end, or a run past the end; the subtraction cannot
    // overflow. With 32768 blocks, lba 32767 and count 2 give 1 < 2, so EINVAL.
    if (count == 0 || lba >= memory->block_count || memory->block_count - lba < count) {
        return EINVAL;
    }
    uint8_t *at = memory->bytes + lba * kBlock;
    if (write) {
        std::memcpy(at, buffer, count * kBlock);
    } else {
        std::memcpy(buffer, at, count * kBlock);
    }
    return 0;
}

// Positional order of the callbacks: geometry, read, write, close; geometry reports 4096-byte
// blocks and the block count.
const qevfs_block_device_ops memory_ops = {
    [](qevfs_block_device *device, qevfs_block_device_geometry *geometry) {
        *geometry = {kBlock, reinterpret_cast<memory_device *>(device)->block_count, 0};
        return 0;
    },
    [](qevfs_block_device *device, uint64_t lba, uint32_t count, void *buffer) {
        return memory_transfer(device, lba, count, buffer, false);
    },
    [](qevfs_block_device *device, uint64_t lba, uint32_t count, const void *buffer) {
        // The write path only copies from the buffer, never into it.
        return memory_transfer(device, lba, count, const_cast<void *>(buffer), true);
    },
    [](qevfs_block_device *device) {
        auto *memory = reinterpret_cast<memory_device *>(device);
        std::free(memory->bytes);
        delete memory;
    },
};

qevfs_block_device *open_memory(uint64_t size) {
    // 128 MiB gives 32768 blocks.
    auto *memory = new memory_device{{&memory_ops}, nullptr, size / kBlock};
    memory->bytes = static_cast<uint8_t *>(std::aligned_alloc(4096, size));
    std::memset(memory->bytes, 0, size);
    return &memory->head;
}

// Builds the device stack over a fresh image in `folder` (in memory when it is empty), filled with
// data so reads are real (holes and never-written slots would skip the work).
bool build(Setup &setup, Kind kind, const std::string &folder, std::string *why) {
    // The GCM image is 4096 + 256 MiB; the XTS image adds 8192 bytes, the same 8192 later passed
    // to qevfs_header_encrypted_block_device_open.
    uint64_t image_size = kWorkingSet;
    if (kind == Kind::gcm) {
        image_size = 4096 + 2 * kWorkingSet;
    } else if (kind == Kind::xts) {
        image_size = kWorkingSet + 8192;
    }
    qevfs_block_device *image = nullptr;
    if (folder.empty()) {
        image = open_memory(image_size);
    } else {
        const std::string pattern = folder + "/qevfs-bench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // mkstemp only picks a unique name: the file is closed and removed at once so create_file
        // makes it afresh there, and the path is kept for Setup to remove.
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            *why = "cannot make an image in " + folder;
            return false;
        }
        close(fd);
        unlink(name.data());
        setup.path = name.data();
        if (qevfs_block_device_create_file(setup.path.c_str(), image_size, kBlock) != 0 ||
            qevfs_block_device_open_file(setup.path.c_str(), 0, kBlock, &image) != 0) {
            *why = "cannot open the image";
            return false;
        }
    }
    uint8_t key[32];
    uint8_t check[32];
    uint8_t descriptor[QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE];
    std::memset(key, 0x11, sizeof key);
    std::memset(check, 0x22, sizeof check);
    int error = 0;
    switch (kind) {
        case Kind::image:
            setup.device = image;
            break;
        case Kind::gcm:
            error = qevfs_encrypted_block_device_open(image, key, check, 1, &setup.device);
            break;
        case Kind::xts:
            error = qevfs_header_encryption_descriptor_create(key, descriptor);
            if (error == 0) {
                error = qevfs_header_encrypted_block_device_open(image, key, descriptor, 8192,
                                                                 &setup.device);
            }
            break;
    }
    // The image is closed here because setup.device was never set on this path.
    if (error != 0) {
        qevfs_block_device_close(image);
        *why = "cannot open the device";
        return false;
    }
    // Each byte is i * 131 + 7 truncated to 8 bits: i = 1 gives 138, i = 2 gives 269 - 256 = 13.
    Bytes fill = aligned(kSequentialBlocks * kBlock);
    for (size_t i = 0; i < kSequentialBlocks * kBlock; ++i) {
        fill.get()[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    qevfs_block_device_geometry geometry{};
    qevfs_block_device_get_geometry(setup.device, &geometry);
    // Only whole 256-block runs are written; 32768 blocks take 128 writes, and a shorter tail
    // would stay unwritten.
    for (uint64_t lba = 0; lba + kSequentialBlocks <= geometry.block_count;
         lba += kSequentialBlocks) {
        if (qevfs_block_device_write(setup.device, lba, kSequentialBlocks, fill.get()) != 0) {
            *why = "cannot fill the device";
            return false;
        }
    }
    return true;
}

// The stack of the running benchmark, kept across the framework's repeated
// calls so the device is built and filled once per kind and place.
struct Current {
    Kind kind;
    std::string folder;
    std::unique_ptr<Setup> setup;
};
// Reused by the next benchmark only while the kind and folder match.
Current current;

void run(benchmark::State &state, Kind kind, Pattern pattern, const std::string &folder) {
    // Patterns are registered innermost, so the four patterns of one kind and place run in a row
    // on the same filled stack.
    if (!current.setup || current.kind != kind || current.folder != folder) {
        // The old stack is released before a new one is built, so two images never coexist.
        current.setup.reset();
        auto fresh = std::make_unique<Setup>();
        std::string why;
        if (!build(*fresh, kind, folder, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        current = {kind, folder, std::move(fresh)};
    }
    Setup &setup = *current.setup;
    qevfs_block_device_geometry geometry{};
    qevfs_block_device_get_geometry(setup.device, &geometry);
    // Sequential starts wrap to 0 once a 256-block run would pass this count; random starts are
    // taken modulo it. With 32768 blocks it is 32512.
    const uint64_t blocks = geometry.block_count - kSequentialBlocks;
    const bool sequential =
        pattern == Pattern::sequential_read || pattern == Pattern::sequential_write;
    const bool write = pattern == Pattern::sequential_write || pattern == Pattern::random_write;
    const uint32_t count = sequential ? kSequentialBlocks : 1;
    Bytes buffer = aligned(count * kBlock);
    std::memset(buffer.get(), 0x5C, count * kBlock);
    uint64_t lba = 0;
    // Xorshift with shifts 13, 7 and 17 from a fixed nonzero seed, so each run visits the same
    // block sequence.
    uint64_t random = 0x9E3779B97F4A7C15ULL;
    // Own wall clock around the loop, used only for the of_cipher share.
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (sequential) {
            lba = lba + count > blocks ? 0 : lba;
        } else {
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            lba = random % blocks;
        }
        const int error = write ? qevfs_block_device_write(setup.device, lba, count, buffer.get())
                                : qevfs_block_device_read(setup.device, lba, count, buffer.get());
        if (error != 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        if (sequential) {
            lba += count;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Iterations times blocks per transfer times 4096; 1000 sequential iterations make 1000 MiB.
    const double bytes = static_cast<double>(state.iterations()) * count * kBlock;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Only the encrypted kinds get cipher counters, and only when openssl reported a speed.
    if (kind != Kind::image) {
        const double limit = cipher_speed(kind == Kind::gcm ? "aes-256-gcm" : "aes-256-xts");
        if (limit > 0) {
            state.counters["cipher_GBps"] = limit / 1e9;
            // Achieved bytes per second over openssl's; 2 GB/s against 4 GB/s gives 0.5.
            state.counters["of_cipher"] = seconds > 0 ? bytes / seconds / limit : 0;
        }
    }
}

std::string disk_folder() {
    const char *folder = std::getenv("QEVFS_BENCH_DIR");
    // An unset or empty variable both fall back to /var/tmp.
    return folder != nullptr && folder[0] != '\0' ? folder : "/var/tmp";
}

int register_all() {
    const struct {
        const char *name;
        Kind kind;
    } kinds[] = {{"image", Kind::image}, {"gcm", Kind::gcm}, {"xts", Kind::xts}};
    const struct {
        const char *name;
        Pattern pattern;
    } patterns[] = {{"seq_read_1MiB", Pattern::sequential_read},
                    {"seq_write_1MiB", Pattern::sequential_write},
                    {"rand_read_4KiB", Pattern::random_read},
                    {"rand_write_4KiB", Pattern::random_write}};
    const struct {
        const char *name;
        std::string folder;
    } places[] = {{"disk", disk_folder()}, {"shm", "/dev/shm"}, {"memory", ""}};
    for (const auto &place : places) {
        for (const auto &kind : kinds) {
            for (const auto &pattern : patterns) {
                // The "image" stack over memory is the memory base alone.
                const std::string kind_name =
                    place.folder.empty() && kind.kind == Kind::image ? "base" : kind.name;
                const std::string name =
                    "device/" + kind_name + "/" + place.name + "/" + pattern.name;
                // Each benchmark runs at least 0.5 s of wall time, reported in microseconds.
                benchmark::RegisterBenchmark(name.c_str(), run, kind.kind, pattern.pattern,
                                             place.folder)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime()
                    ->MinTime(0.5);
            }
        }
    }
    return 0;
}

// Registration runs during static initialization, before main calls benchmark::Initialize.
const int registered = register_all();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the last stack and removes its image before the process ends.
    current.setup.reset();
    return 0;
}
