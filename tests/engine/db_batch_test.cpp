// Edit groups of the database: a group is written as one log batch into one
// memtable and becomes visible at once, so after a reopen, a power cut at any
// device write or a kill -9 it is there whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "duduzez/compat/scheduler.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/db.h"
#include "duduzez/engine/memtable.h"
#include "duduzez/engine/sst.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/stream.h"
#include "engine/db_fixture.h"
#include "engine/kv_fixture.h"
#include "support/fault_block_device.h"

using namespace engine_test;

namespace {

using edits = std::vector<std::pair<std::string, std::optional<std::string>>>;
using kv_map = std::map<std::string, std::string>;

// Builds a group from edits (nullopt: a removal) and writes it.
int write_group(db *d, const edits &group) {
    db_batch *b = db_batch_new();
    for (const auto &[k, v] : group) {
        key_buf kb(k);
        if (v) {
            key_buf vb(*v);
            EXPECT_EQ(0, db_batch_add(b, &kb.b, &vb.b));
        } else {
            EXPECT_EQ(0, db_batch_remove(b, &kb.b));
        }
    }
    const int rc = db_write_batch(d, b);
    db_batch_free(b);
    return rc;
}

kv_map scan_all(db *d) {
    kv_map out;
    for (auto &[k, v] : scan(d, "", 1u << 30)) {
        out[k] = v;
    }
    return out;
}

// "" when equal, else the first key where they differ (values shown by length).
std::string first_difference(const kv_map &want, const kv_map &got) {
    auto w = want.begin();
    auto g = got.begin();
    auto show = [](const kv_map::const_iterator &it, const kv_map &m) {
        return it == m.end() ? std::string("(end)")
                             : it->first + " (" + std::to_string(it->second.size()) + " bytes)";
    };
    for (; w != want.end() && g != got.end(); ++w, ++g) {
        if (w->first != g->first || w->second != g->second) {
            break;
        }
    }
    if (w == want.end() && g == got.end()) {
        return "";
    }
    return "want " + show(w, want) + ", got " + show(g, got) + " (" + std::to_string(want.size()) +
           " vs " + std::to_string(got.size()) + " keys)";
}

bool in_list(skiplist *list, const std::string &k) {
    key_buf kb(k);
    buffer *v = buffer_new(0);
    const int found = memtable_get(list, &kb.b, v);
    buffer_free(v);
    return found != 0;
}

// ---- The interface -------------------------------------------------------------------

TEST(DbBatchTest, BuildingRefusesBadEditsAndKeepsTheGroup) {
    db_batch *b = db_batch_new();
    key_buf empty("");
    key_buf k("k");
    key_buf v("v");
    EXPECT_EQ(EINVAL, db_batch_add(b, &empty.b, &v.b));
    EXPECT_EQ(EINVAL, db_batch_remove(b, &empty.b));
    EXPECT_EQ(0u, db_batch_count(b));
    ASSERT_EQ(0, db_batch_add(b, &k.b, &v.b));
    ASSERT_EQ(0, db_batch_remove(b, &k.b));
    EXPECT_EQ(2u, db_batch_count(b));
    EXPECT_EQ(4u + 3u, db_batch_bytes(b));  // lengths, key and value; lengths and key
    // An edit that would pass the limit is refused and leaves the group as it was.
    const uint64_t before = db_batch_bytes(b);
    key_buf big(std::string(DB_BATCH_MAX_BYTES - before - 4, 'x'));
    EXPECT_EQ(E2BIG, db_batch_add(b, &k.b, &big.b));
    EXPECT_EQ(2u, db_batch_count(b));
    EXPECT_EQ(before, db_batch_bytes(b));
    // Exactly at the limit fits.
    key_buf fits(std::string(DB_BATCH_MAX_BYTES - before - 5, 'x'));
    EXPECT_EQ(0, db_batch_add(b, &k.b, &fits.b));
    EXPECT_EQ(DB_BATCH_MAX_BYTES, db_batch_bytes(b));
    db_batch_clear(b);
    EXPECT_EQ(0u, db_batch_count(b));
    EXPECT_EQ(0u, db_batch_bytes(b));
    db_batch_free(b);
}

// A group with overwrites and removals inside it, over keys already stored,
// survives a reopen whole: from its log (shutdown close) and from a table
// (clean close). Edits apply in the order they were added.
TEST(DbBatchTest, GroupSurvivesReopenWhole) {
    struct close_case {
        const char *name;
        uint32_t shutdown;
    };
    for (const close_case &c : {close_case{"log replay", 1}, close_case{"table", 0}}) {
        StreamImage image(128ull << 20);
        uint32_t lsn = 0;
        const std::string big(DB_BATCH_MAX_BYTES - 200, 'B');
        const kv_map want{{"a", "2"}, {"c", "kept"}, {"d", "4"}, {"e", big}};
        image.run(true, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(0, put(d, "b", "old"));
            ASSERT_EQ(0, put(d, "c", "kept"));
            ASSERT_EQ(0, write_group(d, {}));  // an empty group writes nothing
            ASSERT_EQ(0, write_group(d, {{"a", "1"},
                                         {"b", std::nullopt},
                                         {"a", std::nullopt},
                                         {"d", "4"},
                                         {"a", "2"},
                                         {"x", "gone"},
                                         {"x", std::nullopt},
                                         {"e", big}}));
            EXPECT_EQ("", first_difference(want, scan_all(d))) << c.name;
            d->shutdown = c.shutdown;
            ASSERT_EQ(0, db_close(d, 0));
        });
        image.run(false, [&](stream *s) {
            db *d = open_db(s, &lsn, DB_OPEN);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ("", first_difference(want, scan_all(d))) << c.name;
            EXPECT_EQ(get(d, "b"), std::nullopt) << c.name;
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
}

// The active memtable is filled to a few kilobytes short of its limit; a
// group larger than what is left hands it over before the group, so the
// whole group lands in the new memtable (and its log); a group that fits
// stays in the same memtable.
TEST(DbBatchTest, GroupThatDoesNotFitHandsTheMemtableOverBeforeIt) {
    struct fit_case {
        const char *name;
        uint32_t edits;
        uint32_t value_length;
        bool hands_over;
    };
    const fit_case cases[] = {
        {"fits in what is left", 2, 1000, false},
        {"larger than what is left", 6, 3000, true},
    };
    for (const fit_case &c : cases) {
        StreamImage image(128ull << 20);
        uint32_t lsn = 0;
        edits group;
        for (uint32_t j = 0; j < c.edits; ++j) {
            group.push_back({"group" + std::to_string(j), std::string(c.value_length, 'g')});
        }
        image.run(true, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            const std::string v(4000, 'f');
            // Most of it together, the rest one by one up to the edge.
            uint32_t n = (MEMTABLE_BYTES_LIMIT - 40000) / 4012;
            parallel(n, 32, [&](uint32_t i) { ASSERT_EQ(0, put(d, key_of(i), v)); });
            while (d->memtable->list->bytes + 2 * v.size() < MEMTABLE_BYTES_LIMIT) {
                ASSERT_EQ(0, put(d, key_of(n++), v));
            }
            ASSERT_LT(d->memtable->list->bytes + 2000 + 20, MEMTABLE_BYTES_LIMIT);
            ASSERT_GT(d->memtable->list->bytes + 18000, MEMTABLE_BYTES_LIMIT);
            memtable *before = d->memtable;
            skiplist *old_list = before->list;
            skiplist_acquire(old_list);
            ASSERT_EQ(0, write_group(d, group));
            EXPECT_EQ(c.hands_over, d->memtable != before) << c.name;
            for (const auto &[k, val] : group) {
                EXPECT_TRUE(in_list(d->memtable->list, k)) << c.name << " " << k;
                EXPECT_EQ(!c.hands_over, in_list(old_list, k)) << c.name << " " << k;
            }
            EXPECT_TRUE(in_list(old_list, key_of(n - 1))) << c.name;
            skiplist_release(&old_list);
            d->shutdown = 1;  // the logs are replayed at the next open
            ASSERT_EQ(0, db_close(d, 0));
        });
        image.run(false, [&](stream *s) {
            db *d = open_db(s, &lsn, DB_OPEN);
            ASSERT_NE(d, nullptr);
            for (const auto &[k, val] : group) {
                EXPECT_EQ(get(d, k), val) << c.name << " " << k;
            }
            EXPECT_EQ(get(d, key_of(0)), std::string(4000, 'f')) << c.name;
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
}

// Group g of the visibility run: small values, 2 to 8 keys.
edits visible_group(uint32_t g) {
    edits e;
    for (uint32_t j = 0; j < 2 + g % 7; ++j) {
        e.push_back({"g" + std::to_string(g) + "-" + std::to_string(j),
                     std::string(20 + j, static_cast<char>('a' + g % 26))});
    }
    return e;
}

// Sixteen writers put groups while every device write is slowed down; a
// reader looks at every group between all other steps of the loop and never
// sees part of one. The writers still share log writes (group commit).
TEST(DbBatchTest, ReadersNeverSeePartOfAGroupAndWritersShareLogWrites) {
    StreamImage image(128ull << 20);
    qevfs_test::fault_block_device *fault = nullptr;
    image.set_wrapper([&](qevfs_block_device *base) {
        fault = qevfs_test::fault_block_device_wrap(base);
        return qevfs_test::fault_block_device_head(fault);
    });
    uint32_t lsn = 0;
    constexpr uint32_t kGroups = 160;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(0, put(d, "first", "makes the log"));
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 3);
        const uint64_t writes_before =
            qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE);
        struct reader_state {
            db *d;
            bool stop;
            bool done;
            uint32_t rounds;
            uint32_t partial;
        } st{d, false, false, 0, 0};
        scheduler_self_create_task(
            [](qevfs_mount_loop *, void *arg) {
                auto *r = static_cast<reader_state *>(arg);
                while (!r->stop) {
                    for (uint32_t g = 0; g < kGroups; ++g) {
                        uint32_t present = 0;
                        const edits e = visible_group(g);
                        for (const auto &[k, v] : e) {
                            present += get(r->d, k) == v ? 1 : 0;
                        }
                        if (present != 0 && present != e.size()) {
                            r->partial++;
                        }
                    }
                    r->rounds++;
                    scheduler_self_yield0();
                }
                r->done = true;
            },
            &st);
        parallel(kGroups, 16, [&](uint32_t g) { ASSERT_EQ(0, write_group(d, visible_group(g))); });
        const uint64_t writes =
            qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) - writes_before;
        st.stop = true;
        while (!st.done) {
            scheduler_self_sleep(1);
        }
        qevfs_test::fault_block_device_set_delay(fault, qevfs_test::FAULT_WRITE, 0);
        EXPECT_EQ(0u, st.partial);
        EXPECT_GT(st.rounds, 10u);
        EXPECT_LT(writes, kGroups / 4) << "groups were not written together";
        for (uint32_t g = 0; g < kGroups; ++g) {
            for (const auto &[k, v] : visible_group(g)) {
                ASSERT_EQ(get(d, k), v) << k;
            }
        }
        ASSERT_EQ(0, db_close(d, 0));
    });
}

// ---- Crashes ------------------------------------------------------------------------

// Group q of writer t: its own keys with values large enough that the run
// hands memtables over and flushes them, a marker of its own and the removal
// of the writer's previous marker (as a namespace change and its
// deferred-delete record would).
edits cut_group(uint32_t t, uint32_t q) {
    edits e;
    std::mt19937 r(t * 1000 + q);
    const uint32_t n = 2 + r() % 9;
    for (uint32_t j = 0; j < n; ++j) {
        e.push_back(
            {"t" + std::to_string(t) + "g" + std::to_string(100 + q) + "e" + std::to_string(j),
             std::string(1000 + r() % 22000, static_cast<char>('a' + (q + j) % 26))});
    }
    e.push_back({"t" + std::to_string(t) + "mark" + std::to_string(100 + q), "m"});
    if (q > 0) {
        e.push_back({"t" + std::to_string(t) + "mark" + std::to_string(99 + q), std::nullopt});
    }
    return e;
}

// What the database holds when writer t's first groups[t] groups are in.
kv_map cut_model(const std::vector<uint32_t> &groups) {
    kv_map m;
    for (uint32_t t = 0; t < groups.size(); ++t) {
        for (uint32_t q = 0; q < groups[t]; ++q) {
            for (const auto &[k, v] : cut_group(t, q)) {
                if (v) {
                    m[k] = *v;
                } else {
                    m.erase(k);
                }
            }
        }
    }
    return m;
}

// Power cut at device write n (counted from the start of the groups) on: the
// writes from there on are dropped (reported done) or fail. After a reopen
// every writer's groups are a prefix of what it wrote, each group whole or
// absent; a group acknowledged before the cut is there, and one that failed
// is not.
TEST(DbBatchTest, PowerCutAtEveryWriteLeavesEachGroupWholeOrAbsent) {
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kPerWriter = 18;
    // One workload run; cut_at 0 runs it without a cut and reports how many
    // writes it made.
    struct outcome {
        uint64_t writes;
        std::vector<std::vector<int>> results;  // per writer: 0 acknowledged before the cut,
                                                // 1 after it, -1 failed
    };
    auto run_once = [&](StreamImage &image, qevfs_test::fault_block_device *&fault, uint32_t &lsn,
                        uint64_t cut_at, qevfs_test::fault_cut_mode mode) {
        outcome out{0, std::vector<std::vector<int>>(kWriters)};
        image.run(true, [&](stream *s) {
            db *d = open_db(s, &lsn);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(0, put(d, "first", "makes the log"));
            const uint64_t start =
                qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE);
            if (cut_at != 0) {
                qevfs_test::fault_block_device_cut_writes_from(fault, start + cut_at, mode, EIO);
            }
            parallel(kWriters, kWriters, [&](uint32_t t) {
                for (uint32_t q = 0; q < kPerWriter; ++q) {
                    const int rc = write_group(d, cut_group(t, q));
                    const bool before_cut =
                        cut_at == 0 || qevfs_test::fault_block_device_calls(
                                           fault, qevfs_test::FAULT_WRITE) < start + cut_at;
                    out.results[t].push_back(rc != 0 ? -1 : before_cut ? 0 : 1);
                }
            });
            out.writes =
                qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) - start;
            d->shutdown = 1;
            db_close(d, 0);
        });
        return out;
    };
    uint64_t total = 0;
    {
        StreamImage image(128ull << 20);
        qevfs_test::fault_block_device *fault = nullptr;
        image.set_wrapper([&](qevfs_block_device *base) {
            fault = qevfs_test::fault_block_device_wrap(base);
            return qevfs_test::fault_block_device_head(fault);
        });
        uint32_t lsn = 0;
        total = run_once(image, fault, lsn, 0, qevfs_test::FAULT_CUT_DROP).writes;
        image.run(false, [&](stream *s) {
            db *d = open_db(s, &lsn, DB_OPEN);
            ASSERT_NE(d, nullptr);
            // The run went through a hand-over and a flush.
            size_t tables = 0;
            for (uint32_t l = 0; l < SST_LEVELS; ++l) {
                tables += d->sst->current->files[l].size();
            }
            EXPECT_GT(tables, 0u);
            kv_map want = cut_model(std::vector<uint32_t>(kWriters, kPerWriter));
            want["first"] = "makes the log";
            EXPECT_EQ("", first_difference(want, scan_all(d)));
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
    ASSERT_GT(total, 20u);
    // CI cuts at about 16 writes per mode; QEVFS_ENGINE_SWEEP > 1 at every one.
    const uint64_t step = sweep() > 1 ? 1 : std::max<uint64_t>(1, total / (16 / kShare));
    for (const auto mode : {qevfs_test::FAULT_CUT_DROP, qevfs_test::FAULT_CUT_FAIL}) {
        for (uint64_t n = 1; n <= total; n += step) {
            StreamImage image(128ull << 20);
            qevfs_test::fault_block_device *fault = nullptr;
            image.set_wrapper([&](qevfs_block_device *base) {
                fault = qevfs_test::fault_block_device_wrap(base);
                return qevfs_test::fault_block_device_head(fault);
            });
            uint32_t lsn = 0;
            const outcome o = run_once(image, fault, lsn, n, mode);
            image.set_wrapper(nullptr);
            image.run(false, [&](stream *s) {
                db *d = open_db(s, &lsn, DB_OPEN);
                ASSERT_NE(d, nullptr) << "cut at " << n << " mode " << mode;
                const kv_map got = scan_all(d);
                // Each writer's groups in: the first whose own first key is missing ends them.
                std::vector<uint32_t> in(kWriters, 0);
                for (uint32_t t = 0; t < kWriters; ++t) {
                    while (in[t] < kPerWriter && got.count(cut_group(t, in[t])[0].first)) {
                        ++in[t];
                    }
                    for (uint32_t q = 0; q < kPerWriter; ++q) {
                        const int r = o.results[t][q];
                        if (r == 0) {
                            EXPECT_LT(q, in[t]) << "acknowledged group lost: writer " << t
                                                << " group " << q << " cut at " << n;
                        } else if (r < 0) {
                            EXPECT_GE(q, in[t]) << "failed group applied: writer " << t << " group "
                                                << q << " cut at " << n;
                        }
                    }
                }
                kv_map want = cut_model(in);
                want["first"] = "makes the log";
                EXPECT_EQ("", first_difference(want, got))
                    << "cut at " << n << " of " << total << " mode " << mode;
                ASSERT_EQ(0, db_close(d, 0));
            });
        }
    }
}

// A child process writes groups from 16 tasks and reports each acknowledged
// one; it is killed with SIGKILL at a random point. After a reopen every
// acknowledged group is there and every other group is whole or absent.
TEST(DbBatchTest, KillNineLeavesEachGroupWholeOrAbsent) {
    const uint64_t size = 256ull << 20;
    StreamImage image(size);
    uint32_t lsn = 0;
    image.run(true, [&](stream *s) {
        db *d = open_db(s, &lsn);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(0, db_close(d, 0));
    });
    auto group_of = [](uint32_t seed, uint32_t g) {
        std::mt19937 r(seed ^ (g * 2654435761u));
        edits e;
        const uint32_t n = 2 + r() % 8;
        for (uint32_t j = 0; j < n; ++j) {
            e.push_back({"s" + std::to_string(seed % 1000) + "g" + std::to_string(g) + "e" +
                             std::to_string(j),
                         std::string(100 + r() % 3000, static_cast<char>('a' + r() % 26))});
        }
        return e;
    };
    std::mt19937 rng(7);
    const int kills = kShare > 1 ? sweep() : 2 * sweep();
    for (int k = 0; k < kills; ++k) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const uint32_t seed = rng();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            qevfs_test::LoopHolder loop;
            qevfs_block_device *dev = nullptr;
            if (qevfs_block_device_open_file(image.path().c_str(), 0, 4096, &dev) != 0) {
                _exit(3);
            }
            qevfs_test::run_task(loop.get(), [&](qevfs_mount_loop *) {
                stream *s = nullptr;
                if (stream_init_qevfs_block_device_region(&s, dev, "qevfs://image", 0, size) != 0) {
                    _exit(4);
                }
                uint32_t l = lsn;
                db *d = open_db(s, &l, DB_OPEN);
                if (d == nullptr) {
                    _exit(5);
                }
                parallel(1u << 30, 16, [&](uint32_t g) {
                    if (write_group(d, group_of(seed, g)) != 0) {
                        _exit(6);
                    }
                    if (write(fds[1], &g, sizeof g) != sizeof g) {
                        _exit(7);
                    }
                });
            });
            _exit(8);
        }
        close(fds[1]);
        const uint32_t kill_after = 300 + rng() % 3000;
        std::set<uint32_t> acked;
        uint32_t ack = 0;
        while (acked.size() < kill_after && read(fds[0], &ack, sizeof ack) == sizeof ack) {
            acked.insert(ack);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        while (read(fds[0], &ack, sizeof ack) == sizeof ack) {
            acked.insert(ack);
        }
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        ASSERT_FALSE(acked.empty());
        image.run(false, [&](stream *s) {
            uint32_t l = lsn;
            db *d = open_db(s, &l, DB_OPEN);
            ASSERT_NE(d, nullptr);
            const kv_map got = scan_all(d);
            // Groups started after the last acknowledged one are at most 16 further.
            size_t seen = 0;
            for (uint32_t g = 0; g <= *acked.rbegin() + 16; ++g) {
                uint32_t present = 0;
                const edits e = group_of(seed, g);
                for (const auto &[key, v] : e) {
                    const auto it = got.find(key);
                    present += it != got.end() && it->second == *v ? 1 : 0;
                }
                seen += present;
                if (acked.count(g)) {
                    EXPECT_EQ(present, e.size()) << "acknowledged group " << g << " kill " << k;
                } else {
                    EXPECT_TRUE(present == 0 || present == e.size())
                        << "group " << g << " has " << present << " of " << e.size() << " kill "
                        << k;
                }
            }
            size_t ours = 0;
            const std::string prefix = "s" + std::to_string(seed % 1000) + "g";
            for (const auto &[key, v] : got) {
                ours += key.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            }
            EXPECT_EQ(seen, ours) << "keys of groups never written, kill " << k;
            ASSERT_EQ(0, db_close(d, 0));
        });
    }
}

}  // namespace
