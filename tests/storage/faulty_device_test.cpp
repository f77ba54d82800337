// The storage layers on a device that fails, parks, drops or tears writes: a
// failed ring write-back never surfaces after a remount, concurrent steps on a
// device that waits stay whole, a power cut at any write leaves a repository
// that opens with every acknowledged step, and a format over old bytes starts
// clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <memory>
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/lib/dring.h"
#include "duduzez/lib/dynamic_obj.h"
#include "duduzez/stream/data_io.h"
#include "storage/stream_fixture.h"
#include "support/fault_block_device.h"
#include "support/loop_runner.h"

using namespace qevfs_test;

namespace {

constexpr uint64_t kMiB = 1048576;

// A medium in memory (sparse, so large ones are cheap) under the fault
// wrapper; reopening makes a fresh device stack on the same blocks.
class FaultyMedium {
  public:
    explicit FaultyMedium(uint64_t size)
        : store_(std::make_shared<storage_test::sparse_store>()), size_(size) {
        store_->block_size = 4096;
        store_->block_count = size / 4096;
        open();
    }
    // A medium holding a copy of another's blocks.
    FaultyMedium(const FaultyMedium &other, bool)
        : store_(std::make_shared<storage_test::sparse_store>(*other.store_)), size_(other.size_) {
        open();
    }
    ~FaultyMedium() { close(); }
    FaultyMedium(const FaultyMedium &) = delete;
    FaultyMedium &operator=(const FaultyMedium &) = delete;

    void reopen() {
        close();
        open();
    }
    qevfs_block_device *device() const { return fault_block_device_head(dev_); }
    fault_block_device *faults() const { return dev_; }
    uint64_t size() const { return size_; }
    storage_test::sparse_store &store() const { return *store_; }

  private:
    void open() { dev_ = fault_block_device_wrap(storage_test::sparse_device_open(store_)); }
    void close() {
        if (dev_ != nullptr) {
            qevfs_block_device_close(fault_block_device_head(dev_));
            dev_ = nullptr;
        }
    }

    std::shared_ptr<storage_test::sparse_store> store_;
    uint64_t size_;
    fault_block_device *dev_ = nullptr;
};

stream *format(const FaultyMedium &m) {
    stream *s = nullptr;
    EXPECT_EQ(
        0, stream_create_qevfs_block_device_region(&s, m.device(), "qevfs://image", 0, m.size()));
    return s;
}

int open_stream(const FaultyMedium &m, stream **out) {
    return stream_init_qevfs_block_device_region(out, m.device(), "qevfs://image", 0, m.size());
}

dring *ring_of(stream *s) {
    return static_cast<data_io_disk *>(s->priv)->stream_state.ring;
}

std::set<uint64_t> free_set(stream *s) {
    std::set<uint64_t> out;
    const dring *ring = ring_of(s);
    for (uint64_t i = 0; i < dring_lcount(ring); i++) {
        out.insert(dring_l_at(ring, i));
    }
    return out;
}

// Releases parked calls until `done` holds; the loop's tasks park on the
// device one write at a time.
void release_until(fault_block_device *dev, const std::function<bool()> &done) {
    const uint64_t end = qevfs_mount_loop_now_ms() + 60000;
    while (!done()) {
        ASSERT_LT(qevfs_mount_loop_now_ms(), end) << "tasks never finished";
        if (fault_block_device_wait_parked(dev, 1, 2)) {
            fault_block_device_release(dev);
        }
    }
}

// ---- Ring write-back failures -------------------------------------------------

// A free whose ring slot write fails must not leave the raised count in
// memory: the next stored header would publish a slot never written. With a
// few thousand chunks the slot lies past the header's page and fails alone.
TEST(FaultyDevice, FailedFreeNeverSurfacesAfterARemount) {
    FaultyMedium m(3 * 1024 * kMiB);
    LoopHolder loop;
    std::set<uint64_t> model;
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = format(m);
                  ASSERT_NE(s, nullptr);
                  uint64_t total = 0;
                  ASSERT_EQ(0, stream_get_stats(s, &total, nullptr, nullptr));
                  ASSERT_GT(total, 2000u);
                  uint32_t chunk = 0;
                  for (uint32_t want = 0; want < 1000; want++) {
                      ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                      ASSERT_EQ(chunk, want);
                  }
                  for (uint64_t c = 1000; c < total; c++) {
                      model.insert(c);
                  }
                  // 600 frees move the tail of the free ring past the first
                  // page; chunk 600 stays in use, and its number is what the
                  // stored slot 600 still holds from the format.
                  for (uint32_t c = 1; c <= 601; c++) {
                      if (c != 600) {
                          ASSERT_EQ(0, stream_free_chunk(s, c));
                          model.insert(c);
                      }
                  }
                  ASSERT_EQ(free_set(s), model);
                  fault_block_device *dev = m.faults();
                  fault_block_device_fail_call(dev, FAULT_WRITE,
                                               fault_block_device_calls(dev, FAULT_WRITE) + 1, EIO);
                  EXPECT_NE(0, stream_free_chunk(s, 700));
                  EXPECT_EQ(fault_block_device_get_counters(dev).failed, 1u);
                  EXPECT_EQ(free_set(s), model);
                  // A later step that is stored whole.
                  ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                  EXPECT_EQ(chunk, 1000u);
                  model.erase(1000);
                  stream_fini_qevfs_block_device(s);
              }));
    m.reopen();
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  ASSERT_EQ(0, open_stream(m, &s));
                  EXPECT_EQ(free_set(s), model);
                  EXPECT_EQ(model.count(600), 0u);
                  EXPECT_EQ(model.count(700), 0u);
                  // The free can be made again, and is then stored.
                  ASSERT_EQ(0, stream_free_chunk(s, 700));
                  model.insert(700);
                  stream_fini_qevfs_block_device(s);
                  ASSERT_EQ(0, open_stream(m, &s));
                  EXPECT_EQ(free_set(s), model);
                  stream_fini_qevfs_block_device(s);
              }));
}

// ---- A device that waits -------------------------------------------------------

// Ring steps from several tasks while every write parks: each chunk goes to
// one task only, and the stored ring equals the ring in memory. The ring is
// large enough that its used slots lie past the header's page.
TEST(FaultyDevice, RingStepsOnAWaitingDeviceStayWhole) {
    FaultyMedium m(1024 * kMiB);
    LoopHolder loop;
    stream *s = nullptr;
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  s = format(m);
                  uint32_t zero = 1;
                  ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
              }));
    ASSERT_NE(s, nullptr);
    fault_block_device_park_all(m.faults(), FAULT_WRITE, true);
    constexpr int kTasks = 4;
    std::vector<std::vector<uint32_t>> got(kTasks);
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; t++) {
        tasks.push_back(start_task(loop.get(), [&, t](qevfs_mount_loop *) {
            for (int i = 0; i < 3; i++) {
                uint32_t chunk = 0;
                EXPECT_EQ(0, stream_alloc_chunk(s, &chunk));
                got[t].push_back(chunk);
            }
            EXPECT_EQ(0, stream_free_chunk(s, got[t][1]));
        }));
    }
    release_until(m.faults(), [&] {
        return std::all_of(tasks.begin(), tasks.end(), [](TaskHandle &h) { return h.done(); });
    });
    fault_block_device_park_all(m.faults(), FAULT_WRITE, false);
    std::set<uint32_t> all;
    for (const auto &g : got) {
        all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(all.size(), 3u * kTasks) << "a chunk was handed out twice";
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  const std::set<uint64_t> in_memory = free_set(s);
                  EXPECT_EQ(dring_rcount(ring_of(s)), 1u + 2 * kTasks);
                  stream_fini_qevfs_block_device(s);
                  ASSERT_EQ(0, open_stream(m, &s));
                  EXPECT_EQ(free_set(s), in_memory);
                  stream_fini_qevfs_block_device(s);
              }));
}

// Appends to one engine file from two tasks while every write parks: the file
// lock keeps the second behind the first, so both records land whole, one
// after the other.
TEST(FaultyDevice, ConcurrentAppendsOnAWaitingDeviceFollowEachOther) {
    FaultyMedium m(64 * kMiB);
    LoopHolder loop;
    stream *s = nullptr;
    dbio *f = nullptr;
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  s = format(m);
                  uint32_t zero = 1;
                  ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                  ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
                  uint32_t id = 0;
                  ASSERT_EQ(0, dbio_newid(f, &id));
                  ASSERT_EQ(0, dbio_create(f, "000003.log", id, DBIO_TAG_LOG));
              }));
    ASSERT_NE(f, nullptr);
    fault_block_device_park_all(m.faults(), FAULT_WRITE, true);
    const std::vector<uint8_t> a(100, 'A'), b(300, 'B');
    TaskHandle ta = start_task(loop.get(), [&](qevfs_mount_loop *) {
        EXPECT_EQ(0, dbio_append(f, dbio_piece{a.data(), a.size()}));
    });
    ASSERT_TRUE(fault_block_device_wait_parked(m.faults(), 1, 10000));
    TaskHandle tb = start_task(loop.get(), [&](qevfs_mount_loop *) {
        EXPECT_EQ(0, dbio_append(f, dbio_piece{b.data(), b.size()}));
    });
    release_until(m.faults(), [&] { return ta.done() && tb.done(); });
    fault_block_device_park_all(m.faults(), FAULT_WRITE, false);
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  EXPECT_EQ(f->append_position, a.size() + b.size());
                  std::vector<uint8_t> back(a.size() + b.size());
                  ASSERT_EQ(0, dbio_read(f, back.data(), 0, static_cast<uint32_t>(back.size())));
                  EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
                  EXPECT_TRUE(std::equal(b.begin(), b.end(), back.begin() + a.size()));
                  EXPECT_EQ(0, dbio_close(f));
                  dbio_free(f);
                  stream_fini_qevfs_block_device(s);
              }));
}

// ---- Power cuts ----------------------------------------------------------------

constexpr uint64_t kSweepImage = 16 * kMiB;  // 14 chunks

std::vector<uint8_t> bytes_of(uint32_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// The workload the sweep cuts: engine-file traffic on dynamic objects. Each
// step is one call a user would see acknowledged; the sweep notes how many
// device writes had been made when it returned.
struct workload {
    uint32_t id_a = 0, id_b = 0, id_c = 0;
    std::vector<uint64_t> writes_at_end;  // per finished step, in order
    const std::vector<uint8_t> p1 = bytes_of(1, 6000), p2 = bytes_of(2, 8192),
                               p3 = bytes_of(3, 3000), p4 = bytes_of(4, 2 * kMiB + 10);
    static constexpr uint64_t kSizeA = kMiB + 4096;

    // Runs the steps until one fails (the process would stop there).
    void run(stream *s, fault_block_device *dev) {
        dynamic_obj *a = nullptr, *b = nullptr, *c = nullptr;
        auto note = [&](int ret) {
            if (ret == 0) {
                writes_at_end.push_back(fault_block_device_calls(dev, FAULT_WRITE));
            }
            return ret == 0;
        };
        auto create = [&](uint32_t *id, dynamic_obj **obj, const char *name) {
            int ret = dynamic_obj_new(s, id);
            return ret != 0 ? ret : dynamic_obj_create(obj, s, *id, 2, name);
        };
        // 0: "a" exists; 1, 2: its data; 3: its data size.
        bool ok = note(create(&id_a, &a, "a")) &&
                  note(dynamic_obj_write(a, 100, 6000, p1.data())) &&
                  note(dynamic_obj_write(a, kMiB - 4096, 8192, p2.data())) &&
                  note(dynamic_obj_set_data_size(a, kSizeA));
        // 4: "b" exists; 5: its data; 6: its size.
        ok = ok && note(create(&id_b, &b, "b")) && note(dynamic_obj_write(b, 0, 3000, p3.data())) &&
             note(dynamic_obj_set_data_size(b, 3000));
        dynamic_obj_close(a);
        dynamic_obj_close(b);
        // 7: "a" renamed "a2"; 8: "b" removed.
        ok = ok && note(dynamic_obj_rename(s, id_a, "a", "a2")) &&
             note(dynamic_obj_remove(s, id_b, "b"));
        // 9: "c" exists; 10: its data, three chunks, some of them freed by "b".
        ok = ok && note(create(&id_c, &c, "c")) &&
             note(dynamic_obj_write(c, 0, static_cast<uint32_t>(p4.size()), p4.data()));
        dynamic_obj_close(c);
    }
};

// Opens the repository after the cut and checks it against the steps known to
// be stored (`durable` of them).
void check_after_cut(stream *s, const workload &w, size_t durable) {
    const std::set<uint64_t> free = free_set(s);
    std::set<uint32_t> owned;
    auto own = [&](const dynamic_obj *o) {
        for (uint32_t i = 0; i <= o->count; i++) {
            const uint32_t chunk = i == 0 ? o->base_chunk : o->list[i - 1];
            EXPECT_EQ(free.count(chunk), 0u) << "chunk " << chunk << " is listed and free";
            EXPECT_TRUE(owned.insert(chunk).second) << "chunk " << chunk << " listed twice";
        }
    };
    auto expect_bytes = [&](dynamic_obj *o, uint64_t at, const std::vector<uint8_t> &want) {
        std::vector<uint8_t> back(want.size());
        ASSERT_EQ(0, dynamic_obj_read(o, at, static_cast<uint32_t>(back.size()), back.data()));
        EXPECT_TRUE(back == want) << "data at " << at;
    };
    auto open = [&](uint32_t id, const char *name, dynamic_obj **o) {
        return id == 0 ? -ENOENT : dynamic_obj_open(o, s, id, name);
    };
    dynamic_obj *o = nullptr;
    // "a", or "a2" once renamed; while the rename was in progress (step 7)
    // either name may hold.
    const char *name_a = durable > 7 ? "a2" : "a";
    int ra = open(w.id_a, name_a, &o);
    if (ra != 0 && durable == 7) {
        name_a = "a2";
        ra = open(w.id_a, name_a, &o);
    }
    if (durable > 0) {
        ASSERT_EQ(0, ra) << name_a;
    }
    if (ra == 0) {
        own(o);
        if (durable > 1) {
            expect_bytes(o, 100, w.p1);
        }
        if (durable > 2) {
            expect_bytes(o, kMiB - 4096, w.p2);
        }
        if (durable > 3) {
            EXPECT_EQ(dynamic_obj_get_stored_data_size(o), workload::kSizeA);
        }
        dynamic_obj_close(o);
        dynamic_obj *other = nullptr;
        const char *other_name = std::string(name_a) == "a" ? "a2" : "a";
        EXPECT_EQ(-ENOENT, open(w.id_a, other_name, &other)) << other_name;
    }
    // "b", gone once removed; while the removal was in progress (step 8) it
    // may be either.
    int rb = open(w.id_b, "b", &o);
    if (durable > 8) {
        EXPECT_EQ(-ENOENT, rb);
    } else if (durable > 4 && durable < 8) {
        EXPECT_EQ(0, rb);
    }
    if (rb == 0) {
        own(o);
        if (durable > 5) {
            expect_bytes(o, 0, w.p3);
        }
        if (durable > 6) {
            EXPECT_EQ(dynamic_obj_get_stored_data_size(o), 3000u);
        }
        dynamic_obj_close(o);
    }
    int rc = open(w.id_c, "c", &o);
    if (durable > 9) {
        EXPECT_EQ(0, rc);
    }
    if (rc == 0) {
        own(o);
        if (durable > 10) {
            expect_bytes(o, 0, w.p4);
        }
        dynamic_obj_close(o);
    }
}

// How many cut points a sweep tries: every one with QEVFS_CRASH_SWEEP=full,
// a spread sample otherwise.
std::vector<uint64_t> cut_points(uint64_t total) {
    const char *env = std::getenv("QEVFS_CRASH_SWEEP");
    const bool full = env != nullptr && std::string(env) == "full";
    std::vector<uint64_t> out;
    const uint64_t stride = full ? 1 : std::max<uint64_t>(1, total / 24);
    for (uint64_t k = 1; k <= total + 1; k += stride) {
        out.push_back(k);
    }
    if (out.back() != total + 1) {
        out.push_back(total + 1);
    }
    return out;
}

enum class cut_kind { fail, drop, tear };

class PowerCutTest : public ::testing::TestWithParam<cut_kind> {};

// The power goes at write k (the write fails, is dropped, or lands torn with
// only its first block), and every later write is lost. The repository then
// opens afresh: its ring loads, no chunk is both listed and free or listed
// twice, and every step acknowledged before write k is there.
TEST_P(PowerCutTest, EveryCutLeavesARepositoryThatOpens) {
    LoopHolder loop;
    FaultyMedium formatted(kSweepImage);
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = format(formatted);
                  uint32_t zero = 1;
                  ASSERT_EQ(0, stream_alloc_chunk(s, &zero));
                  stream_fini_qevfs_block_device(s);
              }));
    // A run without a cut counts the workload's writes.
    uint64_t total = 0;
    {
        FaultyMedium m(formatted, true);
        workload w;
        ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      ASSERT_EQ(0, open_stream(m, &s));
                      w.run(s, m.faults());
                      stream_fini_qevfs_block_device(s);
                  }));
        ASSERT_EQ(w.writes_at_end.size(), 11u);
        total = fault_block_device_calls(m.faults(), FAULT_WRITE);
    }
    for (uint64_t k : cut_points(total)) {
        SCOPED_TRACE(testing::Message() << "cut at write " << k << " of " << total);
        FaultyMedium m(formatted, true);
        workload w;
        ASSERT_EQ(
            0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                stream *s = nullptr;
                ASSERT_EQ(0, open_stream(m, &s));
                // Numbered from the open, like the counting run.
                fault_block_device *dev = m.faults();
                const uint64_t base = fault_block_device_calls(dev, FAULT_WRITE);
                switch (GetParam()) {
                    case cut_kind::fail:
                        fault_block_device_cut_writes_from(dev, base + k, FAULT_CUT_FAIL, EIO);
                        break;
                    case cut_kind::drop:
                        fault_block_device_cut_writes_from(dev, base + k, FAULT_CUT_DROP, 0);
                        break;
                    case cut_kind::tear:
                        fault_block_device_tear_write(dev, base + k, 4096, EIO);
                        fault_block_device_cut_writes_from(dev, base + k + 1, FAULT_CUT_FAIL, EIO);
                        break;
                }
                w.run(s, dev);
                stream_fini_qevfs_block_device(s);
            }));
        // Steps whose every write came before the cut are stored.
        size_t durable = 0;
        while (durable < w.writes_at_end.size() && w.writes_at_end[durable] < k) {
            durable++;
        }
        m.reopen();
        ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                      stream *s = nullptr;
                      // Traces are per thread: this body runs on the loop's.
                      SCOPED_TRACE(testing::Message() << "cut at write " << k << " of " << total
                                                      << ", " << durable << " steps stored");
                      ASSERT_EQ(0, open_stream(m, &s));
                      check_after_cut(s, w, durable);
                      stream_fini_qevfs_block_device(s);
                  }));
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCutTest,
                         ::testing::Values(cut_kind::fail, cut_kind::drop, cut_kind::tear),
                         [](const auto &info) {
                             return std::string(info.param == cut_kind::fail   ? "fail"
                                                : info.param == cut_kind::drop ? "drop"
                                                                               : "tear");
                         });

// ---- Format over old bytes ------------------------------------------------------

// A format over a region full of old bytes (another repository, then noise)
// starts clean: a fresh header and ring, chunks handed out from 0, and grown
// objects read zeros where nothing was written.
TEST(FaultyDevice, FormatOverOldBytesStartsClean) {
    FaultyMedium m(64 * kMiB);
    LoopHolder loop;
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  // An older repository over part of the region, busy.
                  stream *s = nullptr;
                  ASSERT_EQ(0, stream_create_qevfs_block_device_region(&s, m.device(), "old", 0,
                                                                       32 * kMiB));
                  uint32_t chunk = 0;
                  for (int i = 0; i < 20; i++) {
                      ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                  }
                  ASSERT_EQ(0, stream_free_chunk(s, 7));
                  stream_fini_qevfs_block_device(s);
              }));
    // Noise over everything the old one did not write.
    const std::vector<uint8_t> noise = bytes_of(9, 4096);
    for (uint64_t lba = 0; lba < m.store().block_count; lba++) {
        if (m.store().blocks.count(lba) == 0) {
            m.store().blocks[lba] = noise;
        }
    }
    const std::vector<uint8_t> data = bytes_of(5, 5000);
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = format(m);
                  ASSERT_NE(s, nullptr);
                  uint64_t total = 0, used = 0, free = 0;
                  ASSERT_EQ(0, stream_get_stats(s, &total, &used, &free));
                  EXPECT_EQ(total, 62u);
                  EXPECT_EQ(used, 0u);
                  EXPECT_EQ(free, 62u);
                  uint32_t chunk = 9;
                  ASSERT_EQ(0, stream_alloc_chunk(s, &chunk));
                  EXPECT_EQ(chunk, 0u);
                  dynamic_obj *o = nullptr;
                  uint32_t id = 0;
                  ASSERT_EQ(0, dynamic_obj_new(s, &id));
                  EXPECT_EQ(id, 1u);
                  ASSERT_EQ(0, dynamic_obj_create(&o, s, id, 1, "000002.sst"));
                  ASSERT_EQ(0, dynamic_obj_write(o, 3 * kMiB + 100, 5000, data.data()));
                  dynamic_obj_close(o);
                  stream_fini_qevfs_block_device(s);
              }));
    m.reopen();
    ASSERT_EQ(0, run_task(loop.get(), [&](qevfs_mount_loop *) {
                  stream *s = nullptr;
                  ASSERT_EQ(0, open_stream(m, &s));
                  std::set<uint64_t> want;
                  for (uint64_t c = 6; c < 62; c++) {
                      want.insert(c);
                  }
                  EXPECT_EQ(free_set(s), want);
                  dynamic_obj *o = nullptr;
                  ASSERT_EQ(0, dynamic_obj_open(&o, s, 1, "000002.sst"));
                  EXPECT_EQ(o->count, 4u);
                  std::vector<uint8_t> back(4 * kMiB);
                  ASSERT_EQ(
                      0, dynamic_obj_read(o, 0, static_cast<uint32_t>(back.size()), back.data()));
                  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3 * kMiB + 100));
                  size_t nonzero = 0;
                  for (size_t i = 0; i < back.size(); i++) {
                      if ((i < 3 * kMiB + 100 || i >= 3 * kMiB + 5100) && back[i] != 0) {
                          nonzero++;
                      }
                  }
                  EXPECT_EQ(nonzero, 0u) << "old bytes show through a grown object";
                  dynamic_obj_close(o);
                  stream_fini_qevfs_block_device(s);
              }));
}

}  // namespace
