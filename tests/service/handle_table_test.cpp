/*
 * Tests a handle table that hands out 64-bit volume and file handles for plugin contexts, using a
 * fake plugin whose heap records carry a live marker checked on every call. Each test gets a fresh
 * table from SetUp, opens contexts through the fake plugin and registers them with the open_volume
 * and open_file helpers. TearDown closes every volume still in use and then requires the
 * open-volume and open-file counters to be back at zero, so a context the table leaks or closes
 * twice fails the test. The later tests run a closer on another thread to check that a context
 * stays alive while a reference to it is held.
 */
#include "handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

// A plugin whose contexts are heap records checked on every use: a context
// used after its close is a use-after-free that AddressSanitizer reports, and
// a wrong magic fails the test in any build.
constexpr uint32_t kLiveMagic = 0x51ee7;
// Process-wide counters shared by every test and every thread; SetUp zeroes them and TearDown
// expects the open counts at zero.
std::atomic<int> g_open_volumes{0};
std::atomic<int> g_open_files{0};
std::atomic<int> g_file_closes{0};

// The files count lets fake_volume_close detect a volume closed before all of its files.
struct fake_volume {
    uint32_t magic = kLiveMagic;
    std::atomic<int> files{0};
};
// Keeps its volume pointer so each read also checks that the volume is still alive.
struct fake_file {
    uint32_t magic = kLiveMagic;
    fake_volume *volume;
};

int fake_volume_open(const char *, void **out) {
    *out = new fake_volume;
    g_open_volumes++;
    return 0;
}
int fake_volume_close(void *context) {
    auto *volume = static_cast<fake_volume *>(context);
    EXPECT_EQ(volume->magic, kLiveMagic);
    EXPECT_EQ(volume->files.load(), 0) << "volume closed with open files";
    // The marker is cleared before the delete so a stale pointer compares unequal even when the
    // memory is still readable.
    volume->magic = 0;
    delete volume;
    g_open_volumes--;
    return 0;
}
int fake_file_open(void *context, uint64_t, int32_t, void **out) {
    auto *volume = static_cast<fake_volume *>(context);
    EXPECT_EQ(volume->magic, kLiveMagic);
    // Must be matched by the decrement in fake_file_close, or the volume's own close check fails.
    volume->files++;
    *out = new fake_file{kLiveMagic, volume};
    g_open_files++;
    return 0;
}
int fake_file_read(void *context, int64_t, void *buffer, uint64_t length, uint64_t *count) {
    auto *file = static_cast<fake_file *>(context);
    EXPECT_EQ(file->magic, kLiveMagic);
    EXPECT_EQ(file->volume->magic, kLiveMagic);
    // Fills the whole requested length and reports every byte as read.
    std::memset(buffer, 0x5a, length);
    *count = length;
    return 0;
}
int fake_file_close(void *context) {
    auto *file = static_cast<fake_file *>(context);
    EXPECT_EQ(file->magic, kLiveMagic);
    file->volume->files--;
    file->magic = 0;
    delete file;
    g_open_files--;
    g_file_closes++;
    return 0;
}

// Value-initialised first so plugin entries this fake does not set are null.
backend_plugin make_fake_plugin() {
    backend_plugin plugin{};
    plugin.name = "fake";
    plugin.version = 1;
    plugin.volume_open = fake_volume_open;
    plugin.volume_close = fake_volume_close;
    plugin.file_open = fake_file_open;
    plugin.file_read = fake_file_read;
    plugin.file_close = fake_file_close;
    return plugin;
}
// Has static lifetime, so the address passed to the table stays valid for the whole run.
const backend_plugin kFake = make_fake_plugin();

class HandleTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = handle_table_create();
        ASSERT_NE(table_, nullptr);
        // Counters are reset only after the table is created, so nothing from an earlier test
        // carries over.
        g_open_volumes = 0;
        g_open_files = 0;
        g_file_closes = 0;
    }
    void TearDown() override {
        // Closes each volume with the owner the slot records, including volumes left without an
        // owner by a detach.
        for (const volume_handle_entry &slot : table_->volumes) {
            if (slot.in_use != 0) {
                handle_table_close_volume(table_, slot.handle, slot.owner, nullptr);
            }
        }
        EXPECT_EQ(g_open_files.load(), 0);
        EXPECT_EQ(g_open_volumes.load(), 0);
        handle_table_destroy(table_);
    }
    // Opens a fake context and registers it. On a refused add, the helper closes the context
    // itself, so the counters still end at zero.
    uint64_t open_volume(backend_peer_id owner, const char *id = nullptr) {
        void *volume = nullptr;
        fake_volume_open("{}", &volume);
        const uint64_t handle = handle_table_add_volume(table_, owner, &kFake, volume, id);
        if (handle == 0) {
            fake_volume_close(volume);
        }
        return handle;
    }
    // Returns 0 when the volume handle is stale. Otherwise the file is opened on the volume
    // context reached through a held reference and added against that same reference.
    uint64_t open_file(uint64_t volume_handle, backend_peer_id opener) {
        handle_volume_ref volume;
        if (!handle_table_get_volume(table_, volume_handle, &volume)) {
            return 0;
        }
        void *file = nullptr;
        fake_file_open(volume.volume(), 0, 0, &file);
        const uint64_t handle = handle_table_add_file(table_, volume, opener, file);
        if (handle == 0) {
            fake_file_close(file);
        }
        return handle;
    }
    handle_table *table_ = nullptr;
};

TEST_F(HandleTableTest, HandlesCarryGenerationAndSlot) {
    const uint64_t first = open_volume(1);
    // Slot sits in the low 32 bits and generation in the high 32, so the first handle, generation
    // 1 in slot 0, is 0x100000000.
    ASSERT_EQ(first, (1ull << 32) | 0);  // generation 1, slot 0: never 0
    EXPECT_TRUE(handle_table_volume_valid(table_, first));
    int result = -1;
    ASSERT_EQ(handle_table_close_volume(table_, first, 1, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(handle_table_volume_valid(table_, first));

    const uint64_t second = open_volume(1);
    EXPECT_EQ(second, (2ull << 32) | 0);  // same slot, new generation
    EXPECT_FALSE(handle_table_volume_valid(table_, first));
    handle_volume_ref ref;
    EXPECT_FALSE(handle_table_get_volume(table_, first, &ref));
    EXPECT_EQ(handle_table_close_volume(table_, first, 1, nullptr), EBADF);

    // Handles that name no valid slot, though slot 0 is in use.
    const uint64_t invalid[] = {0, (2ull << 32) | 64, (2ull << 32) | 0xffffffffu, (3ull << 32) | 0,
                                0 | 0};
    // Covers zero, slot numbers past the table, and a generation ahead of the one slot 0 holds.
    // Both the volume and the file lookups must refuse each of them.
    for (uint64_t handle : invalid) {
        EXPECT_FALSE(handle_table_volume_valid(table_, handle)) << std::hex << handle;
        EXPECT_FALSE(handle_table_file_valid(table_, handle)) << std::hex << handle;
    }
    // Registration is refused with handle 0 when the owner is 0 or the plugin is null.
    EXPECT_EQ(handle_table_add_volume(table_, 0, &kFake, nullptr, nullptr), 0u);   // no owner
    EXPECT_EQ(handle_table_add_volume(table_, 1, nullptr, nullptr, nullptr), 0u);  // no plugin
}

TEST_F(HandleTableTest, AFileHandleOfAReusedSlotIsRefused) {
    const uint64_t volume = open_volume(1);
    const uint64_t old_file = open_file(volume, 1);
    ASSERT_NE(old_file, 0u);
    ASSERT_EQ(handle_table_close_file(table_, old_file, nullptr), 0);
    // The slot is taken again: only its generation tells the two apart.
    const uint64_t new_file = open_file(volume, 1);
    // Equal low 32 bits mean the same slot; the inequality on the next line then has to come from
    // the generation.
    ASSERT_EQ(new_file & 0xffffffffu, old_file & 0xffffffffu);
    ASSERT_NE(new_file, old_file);
    struct lookup_case {
        const char *name;
        std::function<bool(uint64_t)> finds;
    };
    // Both lookup paths are run against the same pair of handles, so neither may accept a stale
    // generation.
    const lookup_case lookups[] = {
        {"valid", [&](uint64_t h) { return handle_table_file_valid(table_, h); }},
        {"get",
         [&](uint64_t h) {
             handle_file_ref ref;
             return handle_table_get_file(table_, h, &ref);
         }},
    };
    for (const lookup_case &c : lookups) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.finds(old_file));
        EXPECT_TRUE(c.finds(new_file));
    }
    // Closing through the stale handle leaves the new file open.
    const int closes = g_file_closes;
    EXPECT_EQ(handle_table_close_file(table_, old_file, nullptr), EBADF);
    EXPECT_EQ(g_file_closes, closes);
    EXPECT_TRUE(handle_table_file_valid(table_, new_file));
    EXPECT_EQ(handle_table_close_file(table_, new_file, nullptr), 0);
}

TEST_F(HandleTableTest, GenerationWrapSkipsZero) {
    // A slot whose generation is about to wrap must not issue handle 0.
    table_->volumes[0].generation = 0xffffffffu;
    const uint64_t handle = open_volume(1);
    EXPECT_NE(handle, 0u);
    // Generation 0xffffffff plus one wraps to 0; the test expects the table to issue generation 1
    // instead, giving handle 0x100000000 rather than 0.
    EXPECT_EQ(handle >> 32, 1u);
    EXPECT_TRUE(handle_table_volume_valid(table_, handle));
}

TEST_F(HandleTableTest, VolumeAndFileLimits) {
    std::vector<uint64_t> volumes;
    for (uint32_t i = 0; i < HANDLE_TABLE_VOLUMES; ++i) {
        volumes.push_back(open_volume(1));
        ASSERT_NE(volumes.back(), 0u) << i;
        // Fresh slots are filled in order 0, 1, 2 and so on.
        EXPECT_EQ(volumes.back() & 0xffffffffu, i);  // lowest free slot
    }
    EXPECT_EQ(open_volume(1), 0u);  // the 65th
    std::vector<uint64_t> files;
    for (uint32_t i = 0; i < HANDLE_TABLE_FILES; ++i) {
        // Files are spread round-robin over four volumes, so volumes[1] holds files 1, 5, 9 and so
        // on, a quarter of them.
        files.push_back(open_file(volumes[i % 4], 1));
        ASSERT_NE(files.back(), 0u) << i;
    }
    EXPECT_EQ(open_file(volumes[0], 1), 0u);  // the 1025th
    // Closing a volume closes its own files through the plugin, only those.
    const int before = g_file_closes;
    ASSERT_EQ(handle_table_close_volume(table_, volumes[1], 1, nullptr), 0);
    // Assumes HANDLE_TABLE_FILES divides by 4; each of volumes[1]'s files must go through
    // fake_file_close exactly once.
    EXPECT_EQ(g_file_closes - before, static_cast<int>(HANDLE_TABLE_FILES / 4));
    for (uint32_t i = 0; i < HANDLE_TABLE_FILES; ++i) {
        // Only files with i % 4 == 1 sat on the closed volume, so only those must now be invalid.
        EXPECT_EQ(handle_table_file_valid(table_, files[i]), i % 4 != 1) << i;
    }
    // A freed file slot is taken again with a new handle.
    const uint64_t reused = open_file(volumes[0], 1);
    // files[1] was on the closed volume, so its slot is free again and is expected to be taken by
    // the next open, under a different generation.
    EXPECT_EQ(reused & 0xffffffffu, files[1] & 0xffffffffu);
    EXPECT_NE(reused, files[1]);
    int result = -1;
    EXPECT_EQ(handle_table_close_file(table_, reused, &result), 0);
    EXPECT_EQ(result, 0);
    // A second close of the same handle must fail, not call the plugin again.
    EXPECT_EQ(handle_table_close_file(table_, reused, &result), EBADF);
}

TEST_F(HandleTableTest, OwnershipAndDetachOfADeadPeer) {
    const uint64_t mine = open_volume(1);
    const uint64_t theirs = open_volume(2);
    // Peer 2 keeps files on peer 1's volume, peer 1 on both.
    const uint64_t file_1_on_mine = open_file(mine, 1);
    const uint64_t file_2_on_mine = open_file(mine, 2);
    const uint64_t file_1_on_theirs = open_file(theirs, 1);
    // A peer other than the recorded owner may not close the volume while that owner is attached.
    EXPECT_EQ(handle_table_close_volume(table_, mine, 2, nullptr), EPERM);
    EXPECT_TRUE(handle_table_volume_valid(table_, mine));

    // Peer 1 goes away: its volume stays open without an owner; only the files
    // peer 1 opened are closed.
    EXPECT_EQ(handle_table_detach_volumes_for_owner(table_, 1), 1);
    EXPECT_TRUE(handle_table_volume_valid(table_, mine));
    EXPECT_FALSE(handle_table_file_valid(table_, file_1_on_mine));
    EXPECT_FALSE(handle_table_file_valid(table_, file_1_on_theirs));
    EXPECT_TRUE(handle_table_file_valid(table_, file_2_on_mine));
    handle_file_ref file;
    ASSERT_TRUE(handle_table_get_file(table_, file_2_on_mine, &file));
    char buffer[8];
    uint64_t count = 0;
    // The surviving file's context still works through its reference after the detach.
    EXPECT_EQ(file.plugin()->file_read(file.file(), 0, buffer, sizeof(buffer), &count), 0);
    file.release();
    // Any peer may now close it.
    EXPECT_EQ(handle_table_close_volume(table_, mine, 2, nullptr), 0);
    EXPECT_FALSE(handle_table_file_valid(table_, file_2_on_mine));
    // Owner 0 and a null table are both rejected with -1.
    EXPECT_EQ(handle_table_detach_volumes_for_owner(table_, 0), -1);
    EXPECT_EQ(handle_table_detach_volumes_for_owner(nullptr, 1), -1);
}

TEST_F(HandleTableTest, ManagementTargetIds) {
    char ids[HANDLE_TABLE_VOLUMES][HANDLE_TABLE_TARGET_ID_SIZE];
    // With no volumes there is nothing to adopt. An empty or null id is refused with EINVAL before
    // that.
    EXPECT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, "t1"), ENOENT);
    EXPECT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, ""), EINVAL);
    EXPECT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, nullptr), EINVAL);
    const uint64_t a = open_volume(1, "alpha");
    open_volume(1, "alpha");
    const uint64_t unmanaged = open_volume(1);
    const std::string long_id(100, 'x');
    open_volume(1, long_id.c_str());
    // Four volumes were opened, but one has no id and the two "alpha" ids count once, giving 2.
    // The 100-character id is cut to 63 characters.
    ASSERT_EQ(handle_table_copy_active_management_target_ids(table_, ids, 64), 2);
    EXPECT_STREQ(ids[0], "alpha");  // listed once
    EXPECT_EQ(std::string(ids[1]), long_id.substr(0, 63));
    // The count argument caps the output, so only one id is written.
    EXPECT_EQ(handle_table_copy_active_management_target_ids(table_, ids, 1), 1);

    // Exactly one volume lacks an id, the slot-2 volume, so it takes "beta". After that none are
    // left, so "gamma" gets ENOENT.
    ASSERT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, "beta"), 0);
    EXPECT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, "gamma"), ENOENT);
    ASSERT_EQ(handle_table_copy_active_management_target_ids(table_, ids, 64), 3);
    // Ids come back in slot order: alpha in slot 0, beta in slot 2, the long id in slot 3.
    EXPECT_STREQ(ids[1], "beta");
    handle_table_close_volume(table_, unmanaged, 1, nullptr);
    open_volume(1);
    open_volume(1);
    // After the beta volume closes, two new volumes without ids exist, so adoption is ambiguous
    // and refused with EBUSY.
    EXPECT_EQ(handle_table_adopt_single_unmanaged_target_id(table_, "delta"), EBUSY);
    handle_table_close_volume(table_, a, 1, nullptr);
}

TEST_F(HandleTableTest, CloseWaitsForUsersOfTheContext) {
    const uint64_t volume_handle = open_volume(1);
    const uint64_t file_handle = open_file(volume_handle, 1);
    handle_file_ref file;
    ASSERT_TRUE(handle_table_get_file(table_, file_handle, &file));
    std::atomic<bool> closed{false};
    // Closes the volume from another thread while this thread still holds a reference to one of
    // its files.
    std::thread closer([&] {
        int result = -1;
        EXPECT_EQ(handle_table_close_volume(table_, volume_handle, 1, &result), 0);
        closed = true;
    });
    // The slot is freed at once, but the context lives while it is used.
    while (handle_table_file_valid(table_, file_handle)) {
        std::this_thread::yield();
    }
    // Gives the closer time to finish if it were not waiting; closed must still be false
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());
    char buffer[4];
    uint64_t count = 0;
    // The read checks both markers, so it fails if the file or its volume was already freed.
    EXPECT_EQ(file.plugin()->file_read(file.file(), 0, buffer, sizeof(buffer), &count), 0);
    // Dropping the last reference is what lets the blocked close finish; join would otherwise
    // hang.
    file.release();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(g_open_volumes.load(), 0);
}

TEST_F(HandleTableTest, AddFileToAVolumeClosedMeanwhileFails) {
    const uint64_t volume_handle = open_volume(1);
    handle_volume_ref volume;
    ASSERT_TRUE(handle_table_get_volume(table_, volume_handle, &volume));
    void *file = nullptr;
    fake_file_open(volume.volume(), 0, 0, &file);
    // The held volume reference keeps the context alive while the closer runs.
    std::thread closer([&] { handle_table_close_volume(table_, volume_handle, 1, nullptr); });
    while (handle_table_volume_valid(table_, volume_handle)) {
        std::this_thread::yield();
    }
    // Adding a file through a reference whose volume has since been closed must be refused with 0,
    // leaving the file with the test.
    EXPECT_EQ(handle_table_add_file(table_, volume, 1, file), 0u);
    // Closed before the volume reference is released, so the volume's files count is zero when the
    // closer's fake_volume_close runs its check.
    fake_file_close(file);
    volume.release();
    closer.join();
}

// Several peers open, read and close files and volumes at once; contexts are
// checked on every use, so a context freed while in use shows (under ASan as
// a use-after-free).
TEST_F(HandleTableTest, ThreadedOpenReadCloseStress) {
    constexpr int kPeers = 6;
    constexpr int kRounds = 2000;
    // Owner 100 is none of the peers 1 to 6, so case 2 gets EPERM until some peer's case 4
    // detaches owner 100.
    std::atomic<uint64_t> shared_volume{open_volume(100)};
    std::atomic<uint64_t> shared_file{open_file(shared_volume, 100)};
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.emplace_back([&, p] {
            const backend_peer_id me = static_cast<backend_peer_id>(p + 1);
            std::mt19937 random(p);
            char buffer[64];
            for (int round = 0; round < kRounds; ++round) {
                // Each peer seeds its generator with its own index, so every run repeats the same
                // sequence of operations per peer.
                switch (random() % 6) {
                    case 0: {  // read someone's shared file
                        handle_file_ref file;
                        if (handle_table_get_file(table_, shared_file, &file)) {
                            uint64_t count = 0;
                            file.plugin()->file_read(file.file(), 0, buffer, sizeof(buffer),
                                                     &count);
                        }
                        break;
                    }
                    case 1: {  // close the shared file and open a new one
                        handle_table_close_file(table_, shared_file, nullptr);
                        // shared_file may already be stale here because another peer replaced it;
                        // that close then returns EBADF. This open returns 0 if the volume is
                        // gone.
                        shared_file = open_file(shared_volume, me);
                        break;
                    }
                    case 2: {  // close the shared volume (its opener is peer 100, gone)
                        const uint64_t old = shared_volume;
                        // Only the peer whose close succeeds reopens the volume, again owned by
                        // 100, so it needs another detach before anyone else may close it.
                        if (handle_table_close_volume(table_, old, me, nullptr) == 0) {
                            shared_volume = open_volume(100);
                        }
                        break;
                    }
                    case 3: {  // a file of my own, read and closed
                        const uint64_t mine = open_file(shared_volume, me);
                        handle_file_ref file;
                        if (handle_table_get_file(table_, mine, &file)) {
                            uint64_t count = 0;
                            file.plugin()->file_read(file.file(), 0, buffer, sizeof(buffer),
                                                     &count);
                        }
                        // Released before the close, so this thread holds no reference to the
                        // context it is about to close.
                        file.release();
                        handle_table_close_file(table_, mine, nullptr);
                        break;
                    }
                    case 4:
                        // Called over and over, mostly on volumes that are already detached or
                        // closed.
                        handle_table_detach_volumes_for_owner(table_, 100);
                        break;
                    default: {
                        handle_volume_ref volume;
                        if (handle_table_get_volume(table_, shared_volume, &volume)) {
                            // A held reference must never point at a freed volume record, even
                            // while other peers close the volume.
                            EXPECT_EQ(static_cast<fake_volume *>(volume.volume())->magic,
                                      kLiveMagic);
                        }
                        break;
                    }
                }
            }
        });
    }
    // Whatever is still open after the join is closed by TearDown, which also checks the counters.
    for (std::thread &peer : peers) {
        peer.join();
    }
}

}  // namespace
