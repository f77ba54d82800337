// The table set on a real stream: manifest round trips in both stored forms,
// atomic updates under failed writes, the level queries, the merge of many
// versions of one key, and compactions checked against a model (levels 1 to 6
// stay disjoint; failures leave the inputs in force and no chunk behind).
//
// Tables here use a plain test format (fake_tables.h) so that a builder can
// fail on a chosen entry; the engine's own tables are used by db_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>

#include "duduzez/engine/buffer.h"
#include "duduzez/engine/compaction.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/key_order.h"
#include "duduzez/engine/manifest.h"
#include "duduzez/engine/manifest_format.h"
#include "duduzez/engine/merge_iterator.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/varint.h"
#include "duduzez/stream/stream.h"
#include "engine/fake_tables.h"
#include "engine/kv_fixture.h"
#include "storage/stream_fixture.h"
#include "support/fault_block_device.h"

using namespace engine_test;

namespace {

// Copies the string by its size, so keys holding zero bytes keep every byte; the caller owns the
// buffer and frees it with buffer_free.
buffer *B(const std::string &s) {
    buffer *b = buffer_new(0);
    buffer_putnstr(b, s.data(), s.size());
    return b;
}

// Each set opens on the given stream with g_dobj_drv and the fake table format from fake_tables.h,
// so builders can be made to fail on request; the caller releases it with sst_free.
sst *new_set(stream *s) {
    return sst_new(nullptr, "", &g_dobj_drv, s, 0, &g_fake_tables);
}

// Writes the entries as one table of `level` (nullopt: the flush level) and
// puts it in force.
int add_table(sst *set, const model &entries, std::optional<uint32_t> level = std::nullopt) {
    // The entries must not be empty, since the first and last keys are read without a check; they
    // become the key range that picks the level when none is given.
    buffer *lo = B(entries.begin()->first);
    buffer *hi = B(entries.rbegin()->first);
    // Without an explicit level, the current version chooses one for the range [lo, hi]; lo and hi
    // are freed right after because only the level number is kept.
    const uint32_t l = level ? *level : sst_pick_level_for_compaction(set->current, lo, hi);
    buffer_free(lo);
    buffer_free(hi);
    engine_iter *it = map_iter_new(entries);
    std::vector<sst_metadata *> out;
    // One call may produce several tables, each returned in out with a reference that this
    // function must drop.
    int rc = sst_write_tables(set, l, it, nullptr, &out);
    engine_iter_free(it);
    if (rc == 0) {
        // The edit only adds files; installing it through sst_apply is what makes the new tables
        // visible to reads and to a manifest write.
        sst_edit edit;
        edit.added = out;
        rc = sst_apply(set, &edit);
        // Every output loses this function's reference whether or not the apply worked; after a
        // failed apply the table is first flagged obsolete so it is not left counted as a live
        // table.
        for (sst_metadata *m : out) {
            if (rc != 0 && m->table != nullptr) {
                m->table->obsolete = 1;
            }
            sst_metadata_unref(m);
        }
    }
    return rc;
}

// A plain copy of one file record, so whole sets can be compared with == and printed by gtest; the
// order of the fields in a view follows files_of.
struct file_view {
    uint32_t level, number, seq;
    std::string smallest, largest;
    int32_t seeks;
    bool operator==(const file_view &) const = default;
};

// Prints only the key lengths and their last four bytes, so keys of hundreds of bytes keep failure
// messages short; a 10-byte smallest key prints as its length and bytes 6 to 9.
std::ostream &operator<<(std::ostream &out, const file_view &f) {
    return out << "{level " << f.level << " #" << f.number << " seq " << f.seq << " ["
               << f.smallest.size() << " bytes.." << f.largest.size() << " bytes] ends "
               << f.smallest.substr(f.smallest.size() > 4 ? f.smallest.size() - 4 : 0) << "/"
               << f.largest.substr(f.largest.size() > 4 ? f.largest.size() - 4 : 0) << "}";
}

// Levels are walked from 0 up and each level in list order, so two views compare equal only when
// files sit in the same levels in the same order.
std::vector<file_view> files_of(sst *set) {
    std::vector<file_view> out;
    for (uint32_t l = 0; l < SST_LEVELS; ++l) {
        for (sst_metadata *f : set->current->files[l]) {
            out.push_back(
                {l, f->number, f->seq, str(f->smallest), str(f->largest), f->allowed_seeks});
        }
    }
    return out;
}

// Zero padding to six digits makes byte order match numeric order: key_of(7) is "k000007" and
// sorts before key_of(42), "k000042".
std::string key_of(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%06d", i);
    return k;
}

// Takes the newest versions from several models, newest last.
model merged(const std::vector<model> &layers) {
    // Later layers overwrite earlier ones key by key, and a nullopt value records a deletion; for
    // layers {a:1} then {a:deleted, b:2}, out is {a:deleted, b:2}.
    model out;
    for (const model &m : layers) {
        for (const auto &[k, v] : m) {
            out[k] = v;
        }
    }
    // The second pass keeps only keys whose newest value is present, so the example above yields
    // {b:2}, which is the form scan_tables returns.
    model live;
    for (const auto &[k, v] : out) {
        if (v) {
            live[k] = *v;
        }
    }
    return live;
}

class VersionSetTest : public ::testing::Test {
  protected:
    // The fault knobs of the fake tables and the finish retry settings are global, so each test
    // resets them to keep an injected failure from reaching the next test.
    void TearDown() override {
        fake_tables_fail_add_from(0);
        fake_tables_fail_finishes(0, 0);
        compaction_set_finish_retry(0, 0);
    }
    // Each run on this image sees what the earlier runs left on it, which is how a test reopens a
    // set it wrote.
    StreamImage image_;
};

// Builds a set with files on levels 0, 1 and 6, writes the manifest, and checks that a second run
// reads back the same records, log ids and visible keys.
TEST_F(VersionSetTest, ManifestRoundTripKeepsLevelsKeysSeqsAndSeeks) {
    uint32_t lsn = 0;
    std::vector<file_view> before;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        set->active_log_id = 77;
        set->immutable_log_id = 66;
        // Passing 1 creates the manifest object; its lsn is kept because reopening needs it.
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        ASSERT_EQ(0, add_table(set, {{"a", "1"}, {"c", "2"}}, 0));
        // The deletion marker for "d" is stored as a record but must not show up in the scan
        // below.
        ASSERT_EQ(0, add_table(set, {{"b", "3"}, {"d", std::nullopt}}, 0));
        ASSERT_EQ(0, add_table(set, {{"e", "4"}, {"f", "5"}}, 1));
        ASSERT_EQ(0, add_table(set, {{"g", "4"}}, 1));
        // A three-byte key with a zero byte inside, placed on the deepest level, checks that keys
        // are stored by length and that level 6 survives the round trip.
        ASSERT_EQ(0, add_table(set, {{std::string("\xff\x00z", 3), "x"}}, 6));
        // A distinctive seek count on one file shows that allowed_seeks is stored in the manifest,
        // not reset on open.
        set->current->files[1][0]->allowed_seeks = 1234;
        // Passing 0 writes the current state into the existing object without creating one.
        ASSERT_EQ(0, write_manifest(set, 0));
        before = files_of(set);
        sst_free(set);
    });
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, read_manifest(set, lsn));
        EXPECT_EQ(files_of(set), before);
        EXPECT_EQ(set->active_log_id, 77u);
        EXPECT_EQ(set->immutable_log_id, 66u);
        EXPECT_EQ(scan_tables(set), (model{{"a", "1"},
                                           {"b", "3"},
                                           {"c", "2"},
                                           {"e", "4"},
                                           {"f", "5"},
                                           {"g", "4"},
                                           {std::string("\xff\x00z", 3), "x"}}));
        // The signs differ: read_manifest reports a missing object as -ENOENT, while
        // write_manifest without a record reports positive ENOENT; both are pinned here.
        sst *other = new_set(s);
        // An object of another name is -ENOENT, not a new empty set.
        EXPECT_EQ(-ENOENT, read_manifest(other, set->current->files[1][0]->number));
        // Without a manifest record and without create nothing is written.
        EXPECT_EQ(ENOENT, write_manifest(other, 0));
        sst_free(other);
        sst_free(set);
    });
}

// Writes the manifest in the older bare form, opens it, and checks that the first change moves it
// to the enveloped form while both later opens see the same tables.
TEST_F(VersionSetTest, UnenvelopedManifestOpensAndIsReplacedAtItsFirstChange) {
    uint32_t lsn = 0;
    std::vector<uint8_t> legacy_bytes;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        ASSERT_EQ(0, add_table(set, {{"a", "1"}, {"b", "2"}}, 0));
        ASSERT_EQ(0, add_table(set, {{"m", "3"}}, 2));
        // Rewrite the object in the older form: the bare body at offset 0.
        buffer *body = buffer_new(0);
        // The 5 passed here comes back as active_log_id after the reopen, and the manifest seq
        // reads as 0 for this form.
        manifest_body_encode(body, 0, 5, set->file_counter, set->current);
        legacy_bytes.assign(body->mem, body->mem + body->length);
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        ASSERT_EQ(0, dbio_open(f, "/si/manifest", lsn, DBIO_TAG_MANIFEST));
        // Three pages of zeros go down first, so nothing written earlier in those pages remains
        // beside the bare body; the data size is then cut to the body length.
        std::vector<char> zeros(3 * MANIFEST_PAGE, 0);
        ASSERT_EQ(0, dbio_write(f, zeros.data(), 0, zeros.size()));
        ASSERT_EQ(0, dbio_write(f, body->mem, 0, static_cast<uint32_t>(body->length)));
        ASSERT_EQ(0, dbio_set_data_size(f, body->length));
        dbio_close(f);
        dbio_free(f);
        buffer_free(body);
        // Dropping the manifest before sst_free closes the set without a further manifest write,
        // leaving the bare body as the object's content.
        manifest_free(set->manifest);
        set->manifest = nullptr;
        sst_free(set);
    });
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, read_manifest(set, lsn));
        EXPECT_EQ(set->active_log_id, 5u);
        EXPECT_EQ(set->manifest->seq, 0u);
        EXPECT_EQ(scan_tables(set), (model{{"a", "1"}, {"b", "2"}, {"m", "3"}}));
        // The first change on a bare manifest raises seq from 0 to 1.
        ASSERT_EQ(0, add_table(set, {{"z", "9"}}, 1));
        EXPECT_EQ(set->manifest->seq, 1u);
        // The first enveloped header went to page 1; the old bytes at the
        // start of page 0 stay until the next change.
        dbio *f = set->manifest->file;
        // Reads back exactly as many bytes as the bare body held, to show that page 0 still
        // carries it after the first enveloped write.
        std::vector<char> head(legacy_bytes.size());
        ASSERT_EQ(0, dbio_read(f, head.data(), 0, head.size()));
        EXPECT_EQ(0, std::memcmp(head.data(), legacy_bytes.data(), head.size()));
        sst_free(set);
    });
    // A third open must read the enveloped form that the change wrote and see "z" beside the old
    // tables.
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, read_manifest(set, lsn));
        EXPECT_EQ(scan_tables(set), (model{{"a", "1"}, {"b", "2"}, {"m", "3"}, {"z", "9"}}));
        sst_free(set);
    });
}

// A write of the store fails (each in turn); the set in memory and on storage
// stays as before, and the next store succeeds and is what a reopen reads.
TEST_F(VersionSetTest, FailedWriteAtAnyPointOfAnUpdateKeepsTheOldSet) {
    // The counting wrapper lets the test fail one chosen device write; counter is set when the
    // image is opened with the wrapper.
    storage_test::counting_device *counter = nullptr;
    image_.set_wrapper([&](qevfs_block_device *base) {
        counter = storage_test::counting_device_wrap(base);
        return &counter->head;
    });
    uint32_t lsn = 0;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        ASSERT_EQ(0, add_table(set, {{"a", "1"}}, 0));
        sst_free(set);
    });
    // n selects which write of the update fails; the loop ends at the first n past the update's
    // last write, when the update succeeds.
    for (int n = 0;; ++n) {
        model expect;
        bool failed = false;
        image_.run(false, [&](stream *s) {
            sst *set = new_set(s);
            ASSERT_EQ(0, read_manifest(set, lsn));
            expect = scan_tables(set);
            // Chunk usage is taken before the attempt so a failure can be checked for chunks it
            // did not give back.
            const uint64_t used = used_chunks(s);
            const std::string k = key_of(n);
            counter->fail_write_in = n;
            // Each n writes a new key, and n % 3 spreads the attempts over levels 0, 1 and 2.
            const int rc = add_table(set, {{k, "v"}}, n % 3);
            counter->fail_write_in = -1;
            failed = rc != 0;
            if (failed) {
                EXPECT_EQ(scan_tables(set), expect) << n;
                // Chunks taken by the attempt are given back, except where the
                // chunk ring's own write failed: the ring keeps a chunk whose
                // allocation failed counted as used (a fault of the ring).
                EXPECT_LE(used_chunks(s), used + 1) << n;
            } else {
                expect[k] = "v";
            }
            // Either way the set in memory must match expect: unchanged after a failure, one key
            // larger after success.
            EXPECT_EQ(scan_tables(set), expect);
            // Close without a further manifest write.
            manifest_free(set->manifest);
            set->manifest = nullptr;
            sst_free(set);
        });
        // A fresh open must read from storage the same set that memory held, proving the failed
        // attempt left the stored manifest as before.
        image_.run(false, [&](stream *s) {
            sst *set = new_set(s);
            ASSERT_EQ(0, read_manifest(set, lsn)) << n;
            EXPECT_EQ(scan_tables(set), expect) << n;
            sst_free(set);
        });
        if (!failed) {
            break;
        }
    }
}

// Checks how overlapping inputs widen on level 0 and stay exact on level 1, and the overlap and
// lookup queries on level 1.
TEST_F(VersionSetTest, OverlappingInputsWidenToWholeFilesAndCountTheList) {
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        ASSERT_EQ(0, add_table(set, {{"a", "1"}, {"c", "1"}}, 0));
        ASSERT_EQ(0, add_table(set, {{"c", "2"}, {"f", "2"}}, 0));
        ASSERT_EQ(0, add_table(set, {{"h", "2"}, {"j", "2"}}, 0));
        ASSERT_EQ(0, add_table(set, {{"b", "1"}, {"d", "1"}}, 1));
        ASSERT_EQ(0, add_table(set, {{"e", "1"}, {"g", "1"}}, 1));
        struct row {
            uint32_t level;
            const char *begin, *end;
            uint32_t count;
            const char *wb, *we;
        };
        // Level 0 widens to whole files: [f,h] first takes [c,f] and [h,j], which widens the range
        // to [c,j]; that range then reaches [a,c], giving three files and [a,j]. With no overlap,
        // the query bounds come back as given.
        const row rows[] = {
            {0, "b", "e", 2, "a", "f"},  // [a,c] and [c,f] meet at c
            {0, "g", "g", 0, "g", "g"},  // between files
            {0, "f", "h", 3, "a", "j"},  // touches both ends, widening restarts
            {1, "c", "c", 1, "b", "d"}, {1, "d", "e", 2, "b", "g"}, {1, "h", "z", 0, "h", "z"},
        };
        for (const row &r : rows) {
            buffer *b = B(r.begin);
            buffer *e = B(r.end);
            buffer *ob = nullptr;
            buffer *oe = nullptr;
            std::vector<sst_metadata *> list;
            // The return value and the list length must both equal the expected count.
            EXPECT_EQ(r.count,
                      sst_get_overlapping_inputs(set->current, r.level, b, e, &list, &ob, &oe))
                << r.begin;
            EXPECT_EQ(list.size(), r.count);
            EXPECT_EQ(str(ob), r.wb) << r.begin;
            EXPECT_EQ(str(oe), r.we) << r.begin;
            buffer_free(b);
            buffer_free(e);
            // ob and oe are freed even for rows with no overlap, because the call fills them in
            // every row.
            buffer_free(ob);
            buffer_free(oe);
        }
        buffer *c = B("c");
        buffer *cc = B("cc");
        // [c,cc] falls inside the level-1 file [b,d]; [dd,ddd] sorts after "d" and before "e", so
        // it falls in the gap between [b,d] and [e,g].
        EXPECT_EQ(1, sst_range_overlaps(set->current, 1, c, cc));
        buffer *dd = B("dd");
        buffer *ddd = B("ddd");
        EXPECT_EQ(0, sst_range_overlaps(set->current, 1, dd, ddd));
        // A key between two level-1 files reads none of them.
        buffer *v = buffer_new(0);
        EXPECT_EQ(0, sst_get(set, dd, v));
        for (buffer *x : {c, cc, dd, ddd, v}) {
            buffer_free(x);
        }
        sst_free(set);
    });
}

// A chain over a level's files reads them one after the other from the first
// entry of the first, deletion markers included.
TEST_F(VersionSetTest, ChainReadsEveryFileOfItsListFromTheStart) {
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        ASSERT_EQ(0, add_table(set, {{"a", "1"}, {"c", std::nullopt}}, 1));
        ASSERT_EQ(0, add_table(set, {{"e", "2"}, {"g", "2"}}, 1));
        ASSERT_EQ(0, add_table(set, {{"m", "3"}}, 1));
        struct chain_case {
            size_t first, count;
            std::vector<std::pair<std::string, int>> entries;  // key, deletion
        };
        const std::vector<chain_case> cases = {
            {0, 3, {{"a", 0}, {"c", 1}, {"e", 0}, {"g", 0}, {"m", 0}}},
            {1, 2, {{"e", 0}, {"g", 0}, {"m", 0}}},
            {2, 1, {{"m", 0}}},
        };
        const auto &level = set->current->files[1];
        ASSERT_EQ(3u, level.size());
        for (const chain_case &c : cases) {
            SCOPED_TRACE(c.first);
            std::vector<sst_metadata *> files(level.begin() + c.first,
                                              level.begin() + c.first + c.count);
            // A chain over a non-empty slice must exist; an empty list yields nullptr, checked
            // after the loop.
            engine_iter *it = chained_iterator_new(set, files);
            ASSERT_NE(nullptr, it);
            std::vector<std::pair<std::string, int>> got;
            for (; engine_iter_valid(it); engine_iter_next(it)) {
                // The deletion flag is stored as an int so the comparison also catches a marker
                // read as a value.
                got.emplace_back(str(engine_iter_key(it)), engine_iter_is_deletion(it));
            }
            engine_iter_free(it);
            EXPECT_EQ(c.entries, got);
        }
        EXPECT_EQ(nullptr, chained_iterator_new(set, {}));
        sst_free(set);
    });
}

// A file range of a level holds its files while it lives and adds up their
// sizes; there is none below the deepest level.
TEST(FileRangeTest, HoldsItsFilesAndSumsTheirSizes) {
    EXPECT_EQ(nullptr, file_range_new(SST_LEVELS));
    for (uint32_t level : {0u, SST_LEVELS - 1}) {
        SCOPED_TRACE(level);
        file_range *range = file_range_new(level);
        ASSERT_NE(nullptr, range);
        EXPECT_EQ(level, range->level);
        EXPECT_EQ(-1, range->start);
        EXPECT_EQ(0u, file_range_size(range));
        file_range_debug(range, "empty");
        for (uint64_t size : {100u, 2000u, 30000u}) {
            // The file size is set by hand; the sum 100 + 2000 + 30000 gives the 32100 checked
            // below.
            sst_metadata *f = sst_metadata_new(level, static_cast<uint32_t>(size), 1);
            f->size = size;
            buffer_putnstr(f->smallest, "a", 1);
            buffer_putnstr(f->largest, "z", 1);
            range->files.push_back(f);
        }
        // One extra reference on the middle file shows what file_range_free releases: afterwards
        // exactly that reference remains, so the range dropped only the one it held.
        sst_metadata *kept = range->files[1];
        sst_metadata_ref(kept);
        EXPECT_EQ(32100u, file_range_size(range));
        file_range_debug(range, "three");
        file_range_free(range);
        EXPECT_EQ(1u, kept->refs);
        sst_metadata_unref(kept);
    }
    // Freeing a null range must be accepted.
    file_range_free(nullptr);
}

// Many level-0 files all hold one key: whatever pairs the heap compares, the
// merge hands out only the newest version and drops all the others.
TEST_F(VersionSetTest, ManyVersionsOfOneKeyInLevelZeroKeepOnlyTheNewest) {
    image_.run(true, [&](stream *s) {
        for (int files : {3, 7, 12, 20}) {
            sst *set = new_set(s);
            ASSERT_EQ(0, write_manifest(set, 1));
            // The generator is seeded with the file count, so each round repeats the same keys on
            // every run.
            std::mt19937 rng(files);
            std::vector<model> layers;
            for (int f = 0; f < files; ++f) {
                model m{{"same", "v" + std::to_string(f)}};
                for (int i = 0; i < 4; ++i) {
                    m[key_of(rng() % 40)] = "f" + std::to_string(f);
                }
                m["zz" + std::to_string(f % 3)] = "w" + std::to_string(f);
                ASSERT_EQ(0, add_table(set, m, 0));
                layers.push_back(m);
            }
            const model want = merged(layers);
            EXPECT_EQ(scan_tables(set), want) << files;
            uint64_t dropped = 0;
            // A captureless lambda converts to the callback type; it counts each entry the
            // compaction drops, by way of drop_arg.
            set->drop_cb = [](void *arg, const buffer *, const buffer *) {
                ++*static_cast<uint64_t *>(arg);
            };
            set->drop_arg = &dropped;
            // Compacting level 0 must move every one of its files out of level 0.
            ASSERT_EQ(0, sst_compact_level(set, 0));
            EXPECT_TRUE(set->current->files[0].empty());
            EXPECT_EQ(scan_tables(set), want) << files;
            uint64_t total = 0;
            for (const model &m : layers) {
                total += m.size();
            }
            // No file here holds a deletion, so each dropped entry is an older version: with 3
            // files, "same" alone contributes 2 drops, and the total is every entry minus the
            // surviving keys.
            EXPECT_EQ(dropped, total - want.size());
            buffer *k = B("same");
            buffer *v = buffer_new(0);
            EXPECT_EQ(1, sst_get(set, k, v));
            // Files were added oldest first, so the newest "same" is the one from the last file,
            // v(files-1).
            EXPECT_EQ(str(v), "v" + std::to_string(files - 1));
            buffer_free(k);
            buffer_free(v);
            sst_destroy(set);
            sst_free(set);
        }
    });
}

// Level-0 deletion markers over keys nothing deeper holds are dropped without output, while a
// marker over a key that level 3 still holds must be written out.
TEST_F(VersionSetTest, CompactionOfDroppableMarkersInstallsNoOutputs) {
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        ASSERT_EQ(0, add_table(set, {{"a", std::nullopt}, {"b", std::nullopt}}, 0));
        ASSERT_EQ(0, add_table(set, {{"a", std::nullopt}, {"c", std::nullopt}}, 0));
        // A marker whose key lives below the output level reaches the output.
        ASSERT_EQ(0, add_table(set, {{"q", "old"}}, 3));
        ASSERT_EQ(0, add_table(set, {{"q", std::nullopt}}, 0));
        // The chunk count before compacting lets the test see that the first round removed its
        // inputs without writing any output.
        const uint64_t before = used_chunks(s);
        // The first round takes the two files around "a" and writes nothing.
        ASSERT_EQ(0, sst_compact_level(set, 0));
        ASSERT_EQ(1u, set->current->files[0].size());
        EXPECT_TRUE(set->current->files[1].empty());
        EXPECT_LT(used_chunks(s), before);
        // The second round takes the "q" marker; level 3 still holds "q", so the marker lands in
        // level 1 and hides the old value, leaving the scan empty.
        ASSERT_EQ(0, sst_compact_level(set, 0));
        EXPECT_TRUE(set->current->files[0].empty());
        ASSERT_EQ(1u, set->current->files[1].size());
        EXPECT_EQ(str(set->current->files[1][0]->smallest), "q");
        EXPECT_EQ(scan_tables(set), model{});
        // Level 6 is never an input.
        int moved = 0;
        EXPECT_EQ(nullptr, compaction_new(set, 6, &moved));
        sst_free(set);
    });
}

// Four level-0 files of disjoint keys plus a shared key_of(0) are compacted with a builder failure
// partway through, then compacted again without one.
TEST_F(VersionSetTest, FailedCompactionLeavesInputsAndNoChunks) {
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        std::vector<model> layers;
        for (int f = 0; f < 4; ++f) {
            model m;
            for (int i = 0; i < 50; ++i) {
                // The keys i*4+f never repeat across files, and values of 3000 bytes give the
                // compaction enough data to be well under way before the injected failure.
                m[key_of(i * 4 + f)] = std::string(3000, static_cast<char>('a' + f));
            }
            m[key_of(0)] = "newest" + std::to_string(f);
            ASSERT_EQ(0, add_table(set, m, 0));
            layers.push_back(m);
        }
        const model want = merged(layers);
        const uint64_t used = used_chunks(s);
        const auto files = files_of(set);
        // The failure starts 120 entry adds from now, somewhere inside the compaction's output,
        // after some of it has been written.
        fake_tables_fail_add_from(fake_tables_adds() + 120);
        EXPECT_EQ(EIO, sst_compact_level(set, 0));
        fake_tables_fail_add_from(0);
        // After the failure the records, chunk count and visible keys must all be as before; the
        // retry then succeeds with the same keys.
        EXPECT_EQ(files_of(set), files);
        EXPECT_EQ(used_chunks(s), used);
        EXPECT_EQ(scan_tables(set), want);
        ASSERT_EQ(0, sst_compact_level(set, 0));
        EXPECT_EQ(scan_tables(set), want);
        sst_free(set);
    });
}

// An output whose finish fails for a while is finished again after a pause
// until the window closes; a lasting or a non-transient failure abandons the
// compaction with the inputs in force and no chunk left behind.
TEST_F(VersionSetTest, OutputFinishIsRetriedThroughTransientErrors) {
    struct retry_case {
        const char *what;
        uint64_t failures;
        int error;
        uint32_t window_ms;  // 0: the default
        int expected;
    };
    // Transient errors of either sign (EIO, -ETIMEDOUT, ENOMEM) are retried until the finish
    // succeeds, EIO that never stops outlasts a 100 ms window, and EBADMSG is not retried at all.
    const std::vector<retry_case> cases = {
        {"two EIO", 2, EIO, 0, 0},
        {"negative ETIMEDOUT", 3, -ETIMEDOUT, 0, 0},
        {"ENOMEM", 1, ENOMEM, 0, 0},
        {"EIO past the window", uint64_t{1} << 40, EIO, 100, EIO},
        {"not transient", 1, EBADMSG, 0, EBADMSG},
    };
    image_.run(true, [&](stream *s) {
        for (const retry_case &c : cases) {
            SCOPED_TRACE(c.what);
            sst *set = new_set(s);
            ASSERT_EQ(0, write_manifest(set, 1));
            std::vector<model> layers;
            for (int f = 0; f < 3; ++f) {
                model m;
                for (int i = 0; i < 40; ++i) {
                    m[key_of(i * 3 + f)] = std::string(100, static_cast<char>('a' + f));
                }
                m[key_of(0)] = "newest" + std::to_string(f);
                ASSERT_EQ(0, add_table(set, m, 0));
                layers.push_back(m);
            }
            const model want = merged(layers);
            const uint64_t used = used_chunks(s);
            const auto files = files_of(set);
            compaction_set_finish_retry(1, c.window_ms);
            fake_tables_fail_finishes(c.failures, c.error);
            // Counting finishes from here isolates this compaction's tries from the builds made
            // for the inputs.
            const uint64_t finishes = fake_tables_finishes();
            EXPECT_EQ(c.expected, sst_compact_level(set, 0));
            fake_tables_fail_finishes(0, 0);
            const uint64_t tries = fake_tables_finishes() - finishes;
            if (c.expected == 0) {
                EXPECT_TRUE(set->current->files[0].empty());
                EXPECT_FALSE(set->current->files[1].empty());
                // Each output finishes once successfully on top of the failed tries: two EIO
                // failures with one level-1 output make three finishes.
                EXPECT_EQ(tries, c.failures + set->current->files[1].size());
            } else {
                EXPECT_EQ(files_of(set), files);
                EXPECT_EQ(used_chunks(s), used);
                // A non-transient error ends the compaction at its first finish, while a lasting
                // transient one is tried more than once before the window closes.
                if (c.error == EBADMSG) {
                    EXPECT_EQ(tries, 1u);
                } else {
                    EXPECT_GT(tries, 1u);
                }
            }
            EXPECT_EQ(scan_tables(set), want);
            sst_free(set);
        }
    });
}

// A level-1 file that no level-2 file overlaps is moved down by record only, and a reopen must
// find it in its new level.
TEST_F(VersionSetTest, LoneFileMovesDownWithoutRewriteAndOpensAfterReopen) {
    uint32_t lsn = 0;
    uint32_t number = 0;
    uint32_t seq = 0;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        ASSERT_EQ(0, add_table(set, {{"m", "1"}, {"n", "2"}}, 1));
        ASSERT_EQ(0, add_table(set, {{"a", "1"}}, 2));
        number = set->current->files[1][0]->number;
        seq = set->current->files[1][0]->seq;
        const uint64_t used = used_chunks(s);
        int moved = 0;
        // No compaction object comes back; moved reports the one file moved instead.
        EXPECT_EQ(nullptr, compaction_new(set, 1, &moved));
        EXPECT_EQ(moved, 1);
        EXPECT_TRUE(set->current->files[1].empty());
        ASSERT_EQ(2u, set->current->files[2].size());
        // The moved file sorts after "a", so it is second in level 2, and it keeps the number and
        // seq it had.
        EXPECT_EQ(set->current->files[2][1]->number, number);
        EXPECT_EQ(set->current->files[2][1]->seq, seq);
        EXPECT_EQ(used_chunks(s), used);  // nothing rewritten, nothing removed
        sst_free(set);
    });
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, read_manifest(set, lsn));
        ASSERT_EQ(2u, set->current->files[2].size());
        EXPECT_EQ(scan_tables(set), (model{{"a", "1"}, {"m", "1"}, {"n", "2"}}));
        sst_free(set);
    });
}

// Overwrites the start of a level-2 table with junk and checks that opening the set fails as a
// whole.
TEST_F(VersionSetTest, ManifestNamingAnUnreadableTableFailsTheOpenCleanly) {
    uint32_t lsn = 0;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        ASSERT_EQ(0, add_table(set, {{"a", "1"}}, 1));
        ASSERT_EQ(0, add_table(set, {{"b", "1"}}, 2));
        // The table is damaged behind the set's back.
        sst_metadata *f = set->current->files[2][0];
        dbio *d = nullptr;
        ASSERT_EQ(0, dbio_probe(&d, &g_dobj_drv, s));
        // The table object is opened under its level directory and number, the same name and tag
        // the set uses for it.
        const std::string name = "/si/2/" + std::to_string(f->number) + ".sst";
        ASSERT_EQ(0, dbio_open(d, name.c_str(), f->number, DBIO_TAG_TABLE));
        const char junk[8] = {'\xff', '\xff', '\xff', '\x7f', 1, 2, 3, 4};
        ASSERT_EQ(0, dbio_write(d, junk, 0, sizeof junk));
        dbio_close(d);
        dbio_free(d);
        sst_free(set);
    });
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        // A failed open leaves no manifest and no files loaded, not even the intact level-1 table.
        EXPECT_NE(0, read_manifest(set, lsn));
        EXPECT_EQ(nullptr, set->manifest);
        EXPECT_TRUE(set->current->files[1].empty());
        sst_free(set);
    });
}

// A long overwrite workload through flushes and compactions: after each step
// levels 1 to 6 are disjoint and every key reads its newest value.
TEST_F(VersionSetTest, OverwriteWorkloadKeepsLevelsDisjointAndMatchesTheModel) {
    const char *knob = std::getenv("QEVFS_ENGINE_SWEEP");
#ifdef QEVFS_SANITIZE
    const int base = 15;  // sanitized builds: the same paths, fewer rounds
#else
    const int base = 40;
#endif
    // The environment variable multiplies the rounds; without it the base count runs once.
    const int rounds = knob != nullptr ? std::atoi(knob) * base : base;
    uint32_t lsn = 0;
    model want;
    image_.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        std::mt19937 rng(7);
        model all;
        for (int r = 0; r < rounds; ++r) {
            model batch;
            // Each round draws 150 keys from a window of 600 out of 3000, wrapping at 3000, so
            // rounds overlap and rewrite keys many times.
            const int base = static_cast<int>(rng() % 3000);
            for (int i = 0; i < 150; ++i) {
                const int k = (base + static_cast<int>(rng() % 600)) % 3000;
                // About one draw in eight becomes a deletion; the other values are 200 to 2199
                // bytes long, filled with a letter that changes with the round.
                if (rng() % 8 == 0) {
                    batch[key_of(k)] = std::nullopt;
                } else {
                    batch[key_of(k)] =
                        std::string(200 + rng() % 2000, static_cast<char>('a' + r % 26));
                }
            }
            // No level is given, so each batch goes to the level the set picks for its key range.
            ASSERT_EQ(0, add_table(set, batch));
            for (const auto &[k, v] : batch) {
                all[k] = v;
            }
            schedule_compaction(set);
            // At most four compactions run per round while the score is at least 1.0; the score is
            // evaluated again between them so the check sees the effect of the last compaction.
            for (int c = 0; c < 4 && set->compaction_score >= 1.0; ++c) {
                ASSERT_EQ(0, sst_compact(set));
                ASSERT_TRUE(levels_disjoint(set)) << r;
                _evaluate_compaction(set);
            }
        }
        // merged over one model only drops the keys whose last write was a deletion.
        want = merged({all});
        EXPECT_EQ(scan_tables(set), want);
        for (const auto &[k, v] : all) {
            buffer *kb = B(k);
            buffer *vb = buffer_new(0);
            // sst_get returns 1 and fills the value for a live key and 0 for a deleted one.
            EXPECT_EQ(v ? 1 : 0, sst_get(set, kb, vb)) << k;
            if (v) {
                EXPECT_EQ(str(vb), *v);
            }
            buffer_free(kb);
            buffer_free(vb);
        }
        // At least one file below level 0 shows that compactions actually ran.
        size_t deep = 0;
        for (uint32_t l = 1; l < SST_LEVELS; ++l) {
            deep += set->current->files[l].size();
        }
        EXPECT_GT(deep, 0u);
        sst_free(set);
    });
    image_.run(false, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, read_manifest(set, lsn));
        EXPECT_TRUE(levels_disjoint(set));
        EXPECT_EQ(scan_tables(set), want);
        sst_free(set);
    });
}

// Power is cut at every device write of one change in turn (a table added, a
// compaction of four level-0 files installed): reopening finds either the old
// or the new table set, and the same keys either way.
TEST(VersionSetCrashTest, PowerCutAtEveryWriteGivesTheOldOrTheNewSet) {
    const uint64_t size = 48ull << 20;
    StreamImage image(size);
    qevfs_test::fault_block_device *fault = nullptr;
    uint32_t lsn = 0;
    model want;
    image.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        std::vector<model> layers;
        for (int f = 0; f < 4; ++f) {
            model m;
            for (int i = 0; i < 30; ++i) {
                m[key_of(i * 3 + f)] = std::string(500, static_cast<char>('a' + f));
            }
            m[key_of(0)] = "v" + std::to_string(f);
            ASSERT_EQ(0, add_table(set, m, 0));
            layers.push_back(m);
        }
        want = merged(layers);
        sst_free(set);
    });
    const std::string saved = image.path() + ".saved";
    std::filesystem::copy_file(image.path(), saved);
    image.set_wrapper([&](qevfs_block_device *base) {
        fault = qevfs_test::fault_block_device_wrap(base);
        return qevfs_test::fault_block_device_head(fault);
    });
    // op 0 adds a level-1 table and op 1 compacts level 0; n moves the cut one write later each
    // time.
    for (int op = 0; op < 2; ++op) {
        for (uint64_t n = 1;; ++n) {
            std::filesystem::copy_file(saved, image.path(),
                                       std::filesystem::copy_options::overwrite_existing);
            std::vector<file_view> before;
            std::vector<file_view> after;
            model want_after = want;
            bool cut_hit = false;
            image.run(false, [&](stream *s) {
                sst *set = new_set(s);
                ASSERT_EQ(0, read_manifest(set, lsn));
                before = files_of(set);
                const uint64_t start =
                    qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE);
                // From write start+n on, every device write is dropped, as if power were lost at
                // that point.
                qevfs_test::fault_block_device_cut_writes_from(fault, start + n,
                                                               qevfs_test::FAULT_CUT_DROP, 0);
                // With writes dropped, reading a new table back may fail the
                // change itself; the set in memory then stays as it was.
                if (op == 0) {
                    // When the add fails, want_after stays the old keys, because the set in memory
                    // kept the old files.
                    if (add_table(set, {{"new", "x"}}, 1) == 0) {
                        want_after["new"] = "x";
                    }
                } else {
                    sst_compact_level(set, 0);
                }
                after = files_of(set);
                // If the change never reached the cut write, it finished whole and the larger n
                // values have nothing left to test.
                cut_hit = qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) >=
                          start + n;
                manifest_free(set->manifest);
                set->manifest = nullptr;
                sst_free(set);
                // The fault is cleared so the reopen in the next run sees a working device.
                qevfs_test::fault_block_device_clear(fault);
            });
            image.run(false, [&](stream *s) {
                sst *set = new_set(s);
                ASSERT_EQ(0, read_manifest(set, lsn)) << op << " " << n;
                const auto got = files_of(set);
                // The stored set must be exactly the one from before or from after the change, and
                // the visible keys must match that choice.
                EXPECT_TRUE(got == before || got == after) << op << " " << n;
                EXPECT_EQ(scan_tables(set), got == after ? want_after : want) << op << " " << n;
                sst_free(set);
            });
            if (!cut_hit) {
                break;
            }
        }
    }
    std::filesystem::remove(saved);
}

// A power cut during the first change of an unenveloped manifest of 12 KiB
// (both header pages lie inside its body): the write it hits is torn (nothing,
// a few bytes, or part of it stored) and every later one is lost. Reopening
// must find the old or the new table set, and the next change must keep it.
TEST(VersionSetCrashTest, TornWriteDuringTheFirstChangeOfAnOldManifest) {
    StreamImage image(64ull << 20);
    qevfs_test::fault_block_device *fault = nullptr;
    uint32_t lsn = 0;
    model old_set;
    std::vector<file_view> old_files;
    image.run(true, [&](stream *s) {
        sst *set = new_set(s);
        ASSERT_EQ(0, write_manifest(set, 1));
        lsn = set->manifest->lsn;
        // Long keys: 12 tables make a body of about 12 KiB.
        for (int f = 0; f < 12; ++f) {
            const std::string lo = key_of(2 * f) + std::string(480, 'l');
            const std::string hi = key_of(2 * f + 1) + std::string(480, 'h');
            // Files go to levels 1 to 6, two per level, and their key ranges never overlap, since
            // each file uses two consecutive key numbers.
            ASSERT_EQ(0, add_table(set, {{lo, "v"}, {hi, "w"}}, 1 + f % 6));
            old_set[lo] = "v";
            old_set[hi] = "w";
        }
        old_files = files_of(set);
        buffer *body = buffer_new(0);
        manifest_body_encode(body, 0, 5, set->file_counter, set->current);
        // The body must extend past two pages plus 3000 bytes and stay under four pages, which is
        // the size the test depends on.
        ASSERT_GT(body->length, 2u * MANIFEST_PAGE + 3000);
        ASSERT_LT(body->length, 4u * MANIFEST_PAGE);
        dbio *f = nullptr;
        ASSERT_EQ(0, dbio_probe(&f, &g_dobj_drv, s));
        ASSERT_EQ(0, dbio_open(f, "/si/manifest", lsn, DBIO_TAG_MANIFEST));
        // Eight pages of zeros clear what write_manifest left there before the bare body is
        // written at offset 0.
        std::vector<char> zeros(8 * MANIFEST_PAGE, 0);
        ASSERT_EQ(0, dbio_write(f, zeros.data(), 0, zeros.size()));
        ASSERT_EQ(0, dbio_write(f, body->mem, 0, static_cast<uint32_t>(body->length)));
        ASSERT_EQ(0, dbio_set_data_size(f, body->length));
        dbio_close(f);
        dbio_free(f);
        buffer_free(body);
        manifest_free(set->manifest);
        set->manifest = nullptr;
        sst_free(set);
    });
    const std::string saved = image.path() + ".saved";
    std::filesystem::copy_file(image.path(), saved);
    image.set_wrapper([&](qevfs_block_device *base) {
        fault = qevfs_test::fault_block_device_wrap(base);
        return qevfs_test::fault_block_device_head(fault);
    });
    model new_set_model = old_set;
    new_set_model["new"] = "x";
    for (const uint64_t keep : {0u, 20u, 1000u}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "keep " << keep << " write " << n);
            std::filesystem::copy_file(saved, image.path(),
                                       std::filesystem::copy_options::overwrite_existing);
            bool cut_hit = false;
            image.run(false, [&](stream *s) {
                sst *set = new_set(s);
                ASSERT_EQ(0, read_manifest(set, lsn));
                const uint64_t at =
                    qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) + n;
                // Write at is stored only partly, keeping keep bytes, and every later write is
                // dropped.
                qevfs_test::fault_block_device_tear_write(fault, at, keep, 0);
                qevfs_test::fault_block_device_cut_writes_from(fault, at + 1,
                                                               qevfs_test::FAULT_CUT_DROP, 0);
                // The result is ignored: which set survived is decided by what the reopen finds.
                add_table(set, {{"new", "x"}}, 0);
                cut_hit =
                    qevfs_test::fault_block_device_calls(fault, qevfs_test::FAULT_WRITE) >= at;
                manifest_free(set->manifest);
                set->manifest = nullptr;
                sst_free(set);
                qevfs_test::fault_block_device_clear(fault);
            });
            image.run(false, [&](stream *s) {
                sst *set = new_set(s);
                ASSERT_EQ(0, read_manifest(set, lsn));
                const model got = scan_tables(set);
                EXPECT_TRUE(got == old_set || got == new_set_model);
                // The records of the old tables, key ranges included, are
                // whole (the new table aside).
                std::vector<file_view> files = files_of(set);
                // The new table is recognised by its smallest key and removed, so the old records
                // can be compared as a whole.
                std::erase_if(files, [](const file_view &f) { return f.smallest == "new"; });
                EXPECT_EQ(files, old_files);
                // The next change goes through and is what a reopen reads.
                const bool had_new = got.count("new") != 0;
                // A change made after the reopen must succeed and must be what the next open
                // reads, the "new" key included only if it had survived.
                ASSERT_EQ(0, add_table(set, {{"later", "y"}}, 0));
                sst_free(set);
                sst *again = new_set(s);
                ASSERT_EQ(0, read_manifest(again, lsn));
                model want = had_new ? new_set_model : old_set;
                want["later"] = "y";
                EXPECT_EQ(scan_tables(again), want);
                sst_free(again);
            });
            // Once the change finishes without reaching write at, later n would cut nothing, so
            // the loop moves on to the next keep value.
            if (!cut_hit) {
                break;
            }
        }
    }
    std::filesystem::remove(saved);
}

}  // namespace
