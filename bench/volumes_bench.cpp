// File write and read through the "duduzez" plugin (every call a task on the
// volume's loop, as the service runs them) on an image volume and on a tgtd
// LUN, plain and XTS, each beside the raw block device of the same kind in
// the same run:
// - the plugin: one file written sequentially in 64 KiB calls (the largest
//   request the service passes on), then read back the same way;
// - the raw device: the same bytes written and read in 64 KiB blocks on a
//   second image of the same size, or on a second LUN of the same target.
// Counters: MiB/s of both and "ratio" = plugin / raw.
//
// Images live in $QEVFS_BENCH_DIR, else $TMPDIR, else /tmp.
// QEVFS_VOLUMES_BENCH_MIB sets the file size (default 64).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "block_device.h"
#include "iscsi/iscsi_block_device.h"
#include "plugins/duduzez_plugin.h"
#include "support/temp_dir.h"
#include "support/tgtd_harness.h"

namespace {

// Each plugin call and each raw run of blocks moves 64 KiB. Each image and each LUN holds 160 MiB
// (160 << 20 bytes), so the default 64 MiB file is well under the medium's size.
constexpr uint64_t kCall = 65536;
constexpr uint64_t kMedium = 160ull << 20;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Takes the first of the two variables that is set and not empty; an empty value counts as unset,
// so the result falls back to /tmp.
std::string bench_dir() {
    for (const char *name : {"QEVFS_BENCH_DIR", "TMPDIR"}) {
        const char *dir = std::getenv(name);
        if (dir != nullptr && dir[0] != '\0') {
            return dir;
        }
    }
    return "/tmp";
}

// Text that strtoull cannot parse gives 0, which, like an explicit 0, falls back to 64. For
// example, "128" gives 128 << 20 = 134217728 bytes. A whole number of MiB is always a whole number
// of 64 KiB calls, so the loops never leave a partial call.
uint64_t file_bytes() {
    const char *env = std::getenv("QEVFS_VOLUMES_BENCH_MIB");
    const uint64_t mib = env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 64;
    return (mib == 0 ? 64 : mib) << 20;
}

// Both rates stay 0 when a pass does not run; report turns a zero raw rate into a ratio of 0.
struct rates {
    double write_mib_s = 0;
    double read_mib_s = 0;
};

// Through the plugin: format, create one file, write it, read it back.
bool plugin_rates(const std::string &config, rates *out, std::string *why) {
    // The volume is opened again on every call, so a config that asks for "format" starts each
    // measurement from a freshly formatted volume.
    const backend_plugin *plugin = duduzez_plugin_create();
    void *volume = nullptr;
    if (const int error = plugin->volume_open(config.c_str(), &volume); error != 0) {
        *why = "volume_open: " + std::to_string(error);
        return false;
    }
    uint64_t id = 0;
    void *file = nullptr;
    std::vector<uint8_t> buffer(kCall, 0x5a);
    const uint64_t total = file_bytes();
    bool ok = plugin->item_create(volume, 0, "bench", 0, 0644, &id, nullptr) == 0 &&
              plugin->file_open(volume, id, O_RDWR, &file) == 0;
    if (ok) {
        const auto start = clock_type::now();
        for (uint64_t offset = 0; ok && offset < total; offset += kCall) {
            uint64_t count = 0;
            // Stamps the first byte with the call's index, offset >> 16, kept to 8 bits, so the
            // read pass can check that each call got its own data back. Offset 3 * 65536 stamps 3,
            // and offset 256 * 65536 wraps to 0.
            buffer[0] = static_cast<uint8_t>(offset >> 16);
            ok = plugin->file_write(file, static_cast<int64_t>(offset), buffer.data(), kCall,
                                    &count) == 0 &&
                 count == kCall;
        }
        // total >> 20 is the size in MiB: 64 MiB written in 0.5 s gives 128 MiB/s.
        out->write_mib_s = static_cast<double>(total >> 20) / seconds_since(start);
    }
    if (ok) {
        const auto start = clock_type::now();
        for (uint64_t offset = 0; ok && offset < total; offset += kCall) {
            uint64_t count = 0;
            // A failed call, a short read and a wrong stamp each count as a failure and end the
            // loop.
            ok = plugin->file_read(file, static_cast<int64_t>(offset), buffer.data(), kCall,
                                   &count) == 0 &&
                 count == kCall && buffer[0] == static_cast<uint8_t>(offset >> 16);
        }
        out->read_mib_s = static_cast<double>(total >> 20) / seconds_since(start);
    }
    // file stays null when item_create or file_open failed, so there is nothing to close.
    if (file != nullptr) {
        plugin->file_close(file);
    }
    // This point is reached only after volume_open succeeded, so the volume is closed on every
    // later path.
    plugin->volume_close(volume);
    if (!ok) {
        *why = "file I/O through the plugin failed";
    }
    return ok;
}

// The raw device: the same bytes in 64 KiB blocks.
bool raw_rates(qevfs_block_device *device, rates *out, std::string *why) {
    // The block size turns the byte offsets into block numbers; a zero size would make the
    // division below meaningless.
    qevfs_block_device_geometry geometry{};
    if (qevfs_block_device_get_geometry(device, &geometry) != 0 || geometry.block_size == 0) {
        *why = "raw geometry";
        return false;
    }
    void *memory = nullptr;
    if (posix_memalign(&memory, 4096, kCall) != 0) {
        *why = "memory";
        return false;
    }
    std::memset(memory, 0x3c, kCall);
    const uint64_t total = file_bytes();
    // Blocks per call: 65536 / 512 = 128 with 512-byte blocks, or 16 with 4096-byte blocks.
    const uint32_t blocks = static_cast<uint32_t>(kCall / geometry.block_size);
    bool ok = true;
    auto start = clock_type::now();
    for (uint64_t offset = 0; ok && offset < total; offset += kCall) {
        // The first block of each call: offset 131072 with 512-byte blocks is block 256.
        ok = qevfs_block_device_write(device, offset / geometry.block_size, blocks, memory) == 0;
    }
    out->write_mib_s = static_cast<double>(total >> 20) / seconds_since(start);
    start = clock_type::now();
    for (uint64_t offset = 0; ok && offset < total; offset += kCall) {
        ok = qevfs_block_device_read(device, offset / geometry.block_size, blocks, memory) == 0;
    }
    out->read_mib_s = static_cast<double>(total >> 20) / seconds_since(start);
    free(memory);
    if (!ok) {
        *why = "raw I/O failed";
    }
    return ok;
}

// Each ratio is plugin over raw, so 0.8 means the plugin keeps 80% of the device's speed.
void report(benchmark::State &state, const rates &fs, const rates &raw) {
    state.counters["write_MiBps"] = fs.write_mib_s;
    state.counters["raw_write_MiBps"] = raw.write_mib_s;
    state.counters["write_ratio"] = raw.write_mib_s > 0 ? fs.write_mib_s / raw.write_mib_s : 0;
    state.counters["read_MiBps"] = fs.read_mib_s;
    state.counters["raw_read_MiBps"] = raw.read_mib_s;
    state.counters["read_ratio"] = raw.read_mib_s > 0 ? fs.read_mib_s / raw.read_mib_s : 0;
}

// The fragment starts with a comma because it is spliced in just before the config's closing
// brace; the plain case adds nothing.
const char *encryption(int64_t xts) {
    return xts != 0 ? R"(,"repository_encryption":"header_xts_v1","repository_password":"bench")"
                    : "";
}

void BM_ImageVolume(benchmark::State &state) {
    qevfs_test::TempDir dir(bench_dir());
    // Points XDG_DATA_HOME at the temporary folder, so whatever this process resolves through it
    // stays inside that folder.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The plugin and the raw pass each get their own image of the same size, so neither measures
    // blocks the other has already written.
    const std::string image = qevfs_test::make_sparse_file(dir.file("volume.img"), kMedium);
    const std::string raw_image = qevfs_test::make_sparse_file(dir.file("raw.img"), kMedium);
    for (auto _ : state) {
        rates fs, raw;
        std::string why;
        const std::string config =
            R"({"image_path":")" + image + R"(","format":true)" + encryption(state.range(0)) + "}";
        qevfs_block_device *device = nullptr;
        // Short-circuit order: the raw device is opened only after the plugin pass succeeded.
        if (!plugin_rates(config, &fs, &why) ||
            qevfs_block_device_open_file(raw_image.c_str(), 0, 4096, &device) != 0 ||
            !raw_rates(device, &raw, &why)) {
            qevfs_block_device_close(device);
            // plugin_rates and raw_rates set why whenever they fail, so an empty why means the raw
            // open itself failed.
            state.SkipWithError(why.empty() ? "raw image" : why.c_str());
            return;
        }
        qevfs_block_device_close(device);
        report(state, fs, raw);
    }
    state.SetLabel(state.range(0) != 0 ? "image, XTS" : "image, plain");
}

void BM_IscsiVolume(benchmark::State &state) {
    qevfs_test::TempDir home(bench_dir());
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    qevfs_test::Tgtd tgtd;
    qevfs_test::TgtdTarget target;
    // Both LUNs are the same size: LUN 1 is formatted through the plugin, and LUN 2 is written
    // raw.
    target.tid = 3;
    target.name = "iqn.2026-01.local.qevfs:bench-volumes";
    target.luns = {{1, kMedium, 512, false}, {2, kMedium, 512, false}};
    if (tgtd.start_empty() != 0 || tgtd.add_target(target) != 0) {
        state.SkipWithError(("tgtd: " + tgtd.error()).c_str());
        return;
    }
    for (auto _ : state) {
        rates fs, raw;
        std::string why;
        const std::string config =
            R"({"block_type":"iscsi","initiator_name":"iqn.2026-01.local.qevfs:bench","target_name":")" +
            target.name + R"(","target_address":"127.0.0.1","target_port":)" +
            std::to_string(tgtd.port()) + R"(,"lun":1,"format":true)" + encryption(state.range(0)) +
            "}";
        qevfs_iscsi_block_device_config raw_config{};
        raw_config.initiator_name = "iqn.2026-01.local.qevfs:bench-raw";
        raw_config.target_name = target.name.c_str();
        raw_config.target_address = htonl(INADDR_LOOPBACK);
        raw_config.target_port = htons(tgtd.port());
        raw_config.lun = 2;
        qevfs_block_device *device = nullptr;
        if (!plugin_rates(config, &fs, &why) ||
            qevfs_iscsi_block_device_open(&raw_config, &device) != 0 ||
            !raw_rates(device, &raw, &why)) {
            qevfs_block_device_close(device);
            state.SkipWithError(why.empty() ? "raw LUN" : why.c_str());
            return;
        }
        qevfs_block_device_close(device);
        report(state, fs, raw);
    }
    state.SetLabel(state.range(0) != 0 ? "tgtd LUN, XTS" : "tgtd LUN, plain");
}

// Arg 0 runs plain and Arg 1 runs XTS. One iteration is enough because each iteration formats the
// volume and moves the whole file once.
BENCHMARK(BM_ImageVolume)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IscsiVolume)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
