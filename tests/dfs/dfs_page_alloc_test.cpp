// The page allocator on a real engine and stream: where pages come from and
// go to (memory, P_ records, whole chunks), and the accounting rule — every
// page of the allocator's chunks is named by exactly one D_ record, P_ run,
// in-memory extent or caller — after random work and clean remounts, and
// while the device refuses writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "dfs/dfs_fixture.h"
#include "duduzez/engine/db.h"
#include "duduzez/src/dfs_db.h"
#include "duduzez/src/dfs_format.h"
#include "duduzez/src/page_alloc.h"
#include "duduzez/stream/stream.h"
#include "support/fault_block_device.h"

using namespace dfs_test;

namespace {

#ifdef QEVFS_SANITIZE
constexpr int kShare = 3;
#else
constexpr int kShare = 1;
#endif

// The P_ records: first page -> run length.
std::map<uint64_t, uint32_t> free_runs(fs_ctx *ctx) {
    std::map<uint64_t, uint32_t> out;
    for (const auto &[key, value] : scan_prefix(ctx, "P_")) {
        uint64_t page = 0;
        uint32_t count = 0;
        EXPECT_EQ(1, key_to_free_page(key.data(), static_cast<uint32_t>(key.size()), &page));
        EXPECT_EQ(0, dfs_u32_decode(value.data(), value.size(), &count));
        out[page] = count;
    }
    return out;
}

uint64_t pop1(fs_ctx *ctx) {
    uint64_t page = 0;
    uint32_t got = 0;
    EXPECT_EQ(0, fdfs_page_pop(ctx, &page, 1, &got));
    EXPECT_EQ(1u, got);
    return page;
}

std::vector<std::pair<uint64_t, uint32_t>> extents(fs_ctx *ctx) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const fdfs_page_extent *e = ctx->alloc.extents.next; e != &ctx->alloc.extents;
         e = e->next) {
        out.emplace_back(e->start, e->page_cnt);
    }
    return out;
}

TEST(DfsPageAllocTest, AFreshPopTakesAChunkAndKeepsItsRestInMemory) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    vol.open([&](fs_ctx *ctx) {
        const uint64_t first = pop1(ctx);
        ASSERT_EQ(1u, vol.data_chunks().size());
        const uint32_t c = *vol.data_chunks().begin();
        EXPECT_EQ(16u * c, first);
        EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{16u * c + 1, 15}}), extents(ctx));
        EXPECT_EQ(16u * c + 1, pop1(ctx));
        EXPECT_EQ(16u * c + 2, pop1(ctx));
        // A run: at most what was asked, at least one page.
        uint64_t start = 0;
        uint32_t got = 0;
        ASSERT_EQ(0, fdfs_page_pop(ctx, &start, 4, &got));
        EXPECT_EQ(16u * c + 3, start);
        EXPECT_EQ(4u, got);
        uint64_t free = 0;
        ASSERT_EQ(0, fdfs_page_stats(ctx, &free));
        EXPECT_EQ(9u, free);
        // Statistics follow a change at once (it invalidates the cached value).
        pop1(ctx);
        ASSERT_EQ(0, fdfs_page_stats(ctx, &free));
        EXPECT_EQ(8u, free);
        expect_exact_accounting(
            ctx, vol.data_chunks(),
            {first, first + 1, first + 2, start, start + 1, start + 2, start + 3, start + 4});
        ASSERT_EQ(0, fdfs_page_push(ctx, first, 8));
    });
}

TEST(DfsPageAllocTest, AWholeChunkGoesStraightBackToTheStream) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    vol.open([&](fs_ctx *ctx) {
        uint64_t start = 0;
        uint32_t got = 0;
        ASSERT_EQ(0, fdfs_page_pop(ctx, &start, 40, &got));
        EXPECT_EQ(16u, got);  // one chunk at most
        EXPECT_TRUE(extents(ctx).empty());
        uint64_t used_before = 0;
        stream_get_stats(ctx->stream, nullptr, &used_before, nullptr);
        ASSERT_EQ(0, fdfs_page_push(ctx, start, 16));
        uint64_t used_after = 0;
        stream_get_stats(ctx->stream, nullptr, &used_after, nullptr);
        EXPECT_EQ(used_before - 1, used_after);
        EXPECT_TRUE(vol.data_chunks().empty());
        EXPECT_TRUE(extents(ctx).empty());
        EXPECT_TRUE(scan_prefix(ctx, "P_").empty());
    });
}

// A push merges into the newest extent only when it follows it inside one
// chunk and at least 65 pages are then in memory.
TEST(DfsPageAllocTest, PushesMergeOnlyFrom65PagesInMemory) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    vol.open([&](fs_ctx *ctx) {
        std::vector<uint64_t> held;
        for (int i = 0; i < 80; ++i) {
            held.push_back(pop1(ctx));
        }
        std::sort(held.begin(), held.end());
        ASSERT_EQ(held.front() + 79, held.back());  // five whole chunks
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(0, fdfs_page_push(ctx, held[i], 1));
        }
        EXPECT_EQ(64u, extents(ctx).size()) << "merged below 65 pages";
        ASSERT_EQ(0, fdfs_page_push(ctx, held[65], 1));
        EXPECT_EQ(65u, extents(ctx).size());
        ASSERT_EQ(0, fdfs_page_push(ctx, held[66], 1));  // follows held[65]: merges
        EXPECT_EQ(65u, extents(ctx).size());
        EXPECT_EQ((std::pair<uint64_t, uint32_t>{held[65], 2}), extents(ctx).front());
        // Growing that extent to its chunk's end does not free the chunk (it
        // does not start at the chunk's first page).
        for (int i = 67; i < 80; ++i) {
            ASSERT_EQ(0, fdfs_page_push(ctx, held[i], 1));
        }
        EXPECT_EQ((std::pair<uint64_t, uint32_t>{held[65], 15}), extents(ctx).front());
        std::set<uint64_t> still = {held[64]};
        expect_exact_accounting(ctx, vol.data_chunks(), still);
        ASSERT_EQ(0, fdfs_page_push(ctx, held[64], 1));
    });
}

TEST(DfsPageAllocTest, MemoryAbove512PagesSpillsTheNewestExtentToTheEngine) {
    DfsVolume vol(128ull << 20);
    vol.format(65536);
    vol.open([&](fs_ctx *ctx) {
        std::vector<uint64_t> held;
        for (int i = 0; i < 1200; ++i) {
            held.push_back(pop1(ctx));
        }
        std::sort(held.begin(), held.end());
        std::set<uint64_t> keep(held.begin(), held.end());
        uint32_t pushed = 0;
        for (size_t i = 0; i < held.size(); i += 2) {  // never adjacent: no merging
            ASSERT_EQ(0, fdfs_page_push(ctx, held[i], 1));
            keep.erase(held[i]);
            ++pushed;
            EXPECT_LE(ctx->alloc.total, 512u);
        }
        EXPECT_EQ(512u, ctx->alloc.total);
        EXPECT_EQ(pushed - 512, scan_prefix(ctx, "P_").size());
        expect_exact_accounting(ctx, vol.data_chunks(), keep);
        for (const uint64_t p : keep) {
            ASSERT_EQ(0, fdfs_page_push(ctx, p, 1));
        }
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    // The next session takes P_ runs, lowest first, before any new chunk.
    vol.open([&](fs_ctx *ctx) {
        EXPECT_TRUE(extents(ctx).empty());
        const auto runs = scan_prefix(ctx, "P_");
        ASSERT_FALSE(runs.empty());
        uint64_t lowest = 0;
        key_to_free_page(runs[0].first.data(), static_cast<uint32_t>(runs[0].first.size()),
                         &lowest);
        const size_t chunks = vol.data_chunks().size();
        EXPECT_EQ(lowest, pop1(ctx));
        EXPECT_EQ(chunks, vol.data_chunks().size());
        expect_exact_accounting(ctx, vol.data_chunks(), {lowest});
        ASSERT_EQ(0, fdfs_page_push(ctx, lowest, 1));
    });
}

// Shut-down writes the memory list to P_ records; runs meeting at a chunk's
// first page join it, and a chunk made whole goes back to the stream.
TEST(DfsPageAllocTest, ShutDownSavesMemoryAndJoinsRunsIntoWholeChunks) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    uint64_t base = 0;
    vol.open([&](fs_ctx *ctx) {
        uint64_t got_pages[2] = {};
        uint32_t got = 0;
        ASSERT_EQ(0, fdfs_page_pop(ctx, &got_pages[0], 16, &got));
        ASSERT_EQ(16u, got);
        ASSERT_EQ(0, fdfs_page_pop(ctx, &got_pages[1], 16, &got));
        base = got_pages[0];
        // Chunk A: a P_ run of 10 from its first page (left by an earlier
        // session) and 6 pages from page 10 in memory.
        char k[DFS_KEY_BUF];
        uint32_t n = 0;
        free_page_to_key(k, base, &n);
        uint8_t v[4];
        dfs_u32_encode(10, v);
        ASSERT_EQ(0, db_put(ctx->db, k, n, v, 4));
        ASSERT_EQ(0, fdfs_page_push(ctx, base + 10, 6));
        // Chunk B: three runs in memory pushed out of order, and 2 pages kept.
        const uint64_t b = got_pages[1];
        ASSERT_EQ(0, fdfs_page_push(ctx, b + 6, 8));
        ASSERT_EQ(0, fdfs_page_push(ctx, b + 0, 3));
        ASSERT_EQ(0, fdfs_page_push(ctx, b + 3, 3));
        expect_exact_accounting(ctx, vol.data_chunks(), {b + 14, b + 15});
        ASSERT_EQ(0, fdfs_page_push(ctx, b + 14, 2));
        EXPECT_EQ(2u, vol.data_chunks().size());
    });
    EXPECT_TRUE(vol.data_chunks().empty()) << "whole chunks stayed taken";
    vol.open([&](fs_ctx *ctx) {
        EXPECT_TRUE(scan_prefix(ctx, "P_").empty());
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
}

// A run given back twice (a fault of the caller) meets, at shut-down, the P_
// record its first give-back left at the same page. The record must not be
// written over with the shorter run: its other pages would be recorded
// nowhere, lost to use for good.
TEST(DfsPageAllocTest, ARunGivenBackOverItsOwnRecordKeepsEveryPageRecorded) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    uint64_t base = 0;
    vol.open([&](fs_ctx *ctx) {
        uint32_t got = 0;
        ASSERT_EQ(0, fdfs_page_pop(ctx, &base, 16, &got));
        ASSERT_EQ(16u, got);
        ASSERT_EQ(0, fdfs_page_push(ctx, base, 10));
    });
    std::set<uint64_t> held;
    for (uint64_t p = base + 10; p < base + 16; p++) {
        held.insert(p);
    }
    vol.open([&](fs_ctx *ctx) {
        ASSERT_EQ((std::map<uint64_t, uint32_t>{{base, 10}}), free_runs(ctx));
        ASSERT_EQ(0, fdfs_page_push(ctx, base, 3));
    });
    vol.open([&](fs_ctx *ctx) {
        EXPECT_EQ((std::map<uint64_t, uint32_t>{{base, 10}}), free_runs(ctx));
        expect_exact_accounting(ctx, vol.data_chunks(), held);
    });
}

// A damaged P_ record: its run leaves its chunk (into an engine file's chunk,
// or past a chunk of another file's data), or it overlaps another run. No
// page of another file or of the engine may ever be handed out because of it:
// neither by the pops that follow nor by the start-up reclaim, which must
// not trust such a record either.
TEST(DfsPageAllocTest, ADamagedFreeRunNeverHandsOutPagesItDoesNotOwn) {
    struct row {
        const char *what;
        // The crafted runs, given the first page of the data chunk and of an
        // engine chunk.
        std::vector<std::pair<uint64_t, uint32_t>> (*runs)(uint64_t data, uint64_t engine);
        int reclaim;  // what the start-up reclaim answers
    };
    const row rows[] = {
        {"ends inside the next chunk, an engine file's",
         [](uint64_t, uint64_t engine) {
             return std::vector<std::pair<uint64_t, uint32_t>>{{engine - 2, 6}};
         },
         EBADMSG},
        {"runs over three chunks from inside a data chunk",
         [](uint64_t data, uint64_t) {
             return std::vector<std::pair<uint64_t, uint32_t>>{{data + 4, 48}};
         },
         EBADMSG},
        {"two runs overlapping inside a data chunk",
         [](uint64_t data, uint64_t) {
             return std::vector<std::pair<uint64_t, uint32_t>>{{data + 2, 4}, {data + 4, 4}};
         },
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        DfsVolume vol(64ull << 20);
        vol.format(65536);
        vol.open([&](fs_ctx *ctx) {
            const uint32_t n = 16;
            // A chunk of another file's data: every page named by a D_ record.
            uint64_t data = 0;
            uint32_t got = 0;
            ASSERT_EQ(0, fdfs_page_pop(ctx, &data, n, &got));
            ASSERT_EQ(n, got);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(0, put_data_page(ctx, 0x4242, i, data + i));
            }
            std::vector<uint32_t> engine;
            ASSERT_EQ(0, db_file_chunks(ctx->db, &engine));
            ASSERT_FALSE(engine.empty());
            std::set<uint64_t> forbidden = {0};  // chunks no page may come from
            forbidden.insert(data / n);
            forbidden.insert(engine.begin(), engine.end());
            const uint64_t engine_first = uint64_t{*engine.rbegin()} * n;
            for (const auto &[page, count] : r.runs(data, engine_first)) {
                char k[DFS_KEY_BUF];
                uint32_t klen = 0;
                free_page_to_key(k, page, &klen);
                uint8_t v[4];
                dfs_u32_encode(count, v);
                ASSERT_EQ(0, db_put(ctx->db, k, klen, v, 4));
            }
            uint64_t reclaimed = 0;
            EXPECT_EQ(r.reclaim, fdfs_page_reclaim(ctx, &reclaimed));
            std::set<uint64_t> handed;
            for (int i = 0; i < 24; ++i) {
                uint64_t start = 0;
                ASSERT_EQ(0, fdfs_page_pop(ctx, &start, 4, &got));
                for (uint64_t p = start; p < start + got; ++p) {
                    EXPECT_EQ(0u, forbidden.count(p / n)) << "page " << p << " handed out";
                    EXPECT_TRUE(handed.insert(p).second) << "page " << p << " handed out twice";
                }
            }
        });
    }
}

// Random writes of clusters, releases of objects from a cluster on, pages
// held by the caller and given back, with 20 clean remounts: after each
// session and each restart every page of the allocator's chunks is in exactly
// one place, and no page is ever handed out while named or held.
TEST(DfsPageAllocTest, RandomWorkAndCleanRemountsAccountForEveryPage) {
    DfsVolume vol(256ull << 20);
    vol.format(65536);
    std::mt19937 rng(1213);
    std::map<uint64_t, std::map<uint64_t, uint64_t>> files;  // oid -> cluster -> page
    std::set<uint64_t> held;
    std::set<uint64_t> live;  // pages named by D_ records or held
    const int sessions = 21;
    const int ops = 200 / kShare;
    for (int s = 0; s < sessions; ++s) {
        vol.open([&](fs_ctx *ctx) {
            expect_exact_accounting(ctx, vol.data_chunks(), held);
            for (int i = 0; i < ops; ++i) {
                const uint32_t dice = rng() % 100;
                const uint64_t oid = 100 + rng() % 12;
                if (dice < 55 && live.size() < 2500) {
                    const uint64_t cluster = rng() % 80;
                    if (files[oid].count(cluster) != 0) {
                        continue;
                    }
                    const uint64_t page = pop1(ctx);
                    ASSERT_TRUE(live.insert(page).second) << "page " << page << " handed twice";
                    ASSERT_EQ(0, put_data_page(ctx, oid, cluster, page));
                    files[oid][cluster] = page;
                } else if (dice < 70) {
                    const uint64_t from = rng() % 3 == 0 ? 0 : rng() % 80;
                    ASSERT_EQ(0, fdfs_page_release_object(ctx, oid, from));
                    auto &f = files[oid];
                    for (auto it = f.lower_bound(from); it != f.end();) {
                        live.erase(it->second);
                        it = f.erase(it);
                    }
                } else if (dice < 85) {
                    uint64_t start = 0;
                    uint32_t got = 0;
                    ASSERT_EQ(0, fdfs_page_pop(ctx, &start, 1 + rng() % 20, &got));
                    for (uint32_t p = 0; p < got; ++p) {
                        ASSERT_TRUE(live.insert(start + p).second)
                            << "page " << start + p << " handed twice";
                        held.insert(start + p);
                    }
                } else if (!held.empty()) {
                    // Give back a run of consecutive held pages.
                    auto it = held.begin();
                    std::advance(it, rng() % held.size());
                    const uint64_t start = *it;
                    uint32_t count = 0;
                    while (it != held.end() && *it == start + count && count < 40) {
                        live.erase(*it);
                        it = held.erase(it);
                        ++count;
                    }
                    ASSERT_EQ(0, fdfs_page_push(ctx, start, count));
                }
            }
            expect_exact_accounting(ctx, vol.data_chunks(), held);
        });
    }
    // The D_ records agree with the model.
    vol.open([&](fs_ctx *ctx) {
        size_t model = 0;
        for (const auto &[oid, f] : files) {
            model += f.size();
        }
        EXPECT_EQ(model, scan_prefix(ctx, "D_").size());
        for (const uint64_t p : held) {
            ASSERT_EQ(0, fdfs_page_push(ctx, p, 1));
        }
        held.clear();
        for (const auto &[oid, f] : files) {
            ASSERT_EQ(0, fdfs_page_release_object(ctx, oid, 0));
        }
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    vol.open([&](fs_ctx *ctx) { expect_exact_accounting(ctx, vol.data_chunks(), {}); });
}

// While every device write fails, pushes cannot reach the engine or the chunk
// ring: the pages stay in memory, accounted for. Once writes work again, shut-
// down saves them and the next session finds every page.
TEST(DfsPageAllocTest, PushesThatCannotBeStoredKeepTheirPages) {
    DfsVolume vol(128ull << 20);
    vol.format(65536);
    qevfs_test::fault_block_device *fault = nullptr;
    vol.set_wrapper([&](qevfs_block_device *dev) {
        fault = qevfs_test::fault_block_device_wrap(dev);
        return qevfs_test::fault_block_device_head(fault);
    });
    vol.open([&](fs_ctx *ctx) {
        std::vector<uint64_t> held;
        for (int i = 0; i < 1600; ++i) {
            held.push_back(pop1(ctx));
        }
        std::sort(held.begin(), held.end());
        std::set<uint64_t> keep(held.begin(), held.end());
        qevfs_test::fault_block_device_cut_writes_from(
            fault, qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + 1,
            qevfs_test::FAULT_CUT_FAIL, EIO);
        // Singles that never merge: past 512 in memory they would spill, past
        // 1023 go straight to P_ records; then whole chunks.
        for (size_t i = 0; i < 1280; i += 2) {
            ASSERT_EQ(0, fdfs_page_push(ctx, held[i], 1));
            keep.erase(held[i]);
        }
        EXPECT_GT(ctx->alloc.total, 600u);
        for (size_t i = 1280; i + 16 <= held.size(); i += 16) {
            if (held[i] % 16 == 0 && held[i + 15] == held[i] + 15) {
                ASSERT_EQ(0, fdfs_page_push(ctx, held[i], 16));
                for (int k = 0; k < 16; ++k) {
                    keep.erase(held[i + k]);
                }
            }
        }
        expect_exact_accounting(ctx, vol.data_chunks(), keep);
        EXPECT_GT(fault_block_device_get_counters(fault).failed, 0u);
        qevfs_test::fault_block_device_clear(fault);
        for (const uint64_t p : keep) {
            ASSERT_EQ(0, fdfs_page_push(ctx, p, 1));
        }
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    vol.set_wrapper(nullptr);
    vol.open([&](fs_ctx *ctx) { expect_exact_accounting(ctx, vol.data_chunks(), {}); });
}

}  // namespace

namespace {

// A release the device cannot store changes nothing: the object keeps every
// D_ record and page; once writes work, the release goes through whole.
TEST(DfsPageAllocTest, AReleaseThatCannotBeStoredKeepsRecordsAndPages) {
    DfsVolume vol(64ull << 20);
    vol.format(65536);
    qevfs_test::fault_block_device *fault = nullptr;
    vol.set_wrapper([&](qevfs_block_device *dev) {
        fault = qevfs_test::fault_block_device_wrap(dev);
        return qevfs_test::fault_block_device_head(fault);
    });
    vol.open([&](fs_ctx *ctx) {
        for (uint64_t c = 0; c < 40; ++c) {
            ASSERT_EQ(0, put_data_page(ctx, 77, c, pop1(ctx)));
        }
        qevfs_test::fault_block_device_cut_writes_from(
            fault, qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + 1,
            qevfs_test::FAULT_CUT_FAIL, EIO);
        EXPECT_GT(0, fdfs_page_release_object(ctx, 77, 8));
        qevfs_test::fault_block_device_clear(fault);
        EXPECT_EQ(40u, scan_prefix(ctx, "D_").size());
        expect_exact_accounting(ctx, vol.data_chunks(), {});
        ASSERT_EQ(0, fdfs_page_release_object(ctx, 77, 8));
        EXPECT_EQ(8u, scan_prefix(ctx, "D_").size());
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
    vol.set_wrapper(nullptr);
    vol.open([&](fs_ctx *ctx) {
        EXPECT_EQ(8u, scan_prefix(ctx, "D_").size());
        expect_exact_accounting(ctx, vol.data_chunks(), {});
    });
}

}  // namespace
