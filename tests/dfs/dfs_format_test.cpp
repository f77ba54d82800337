// DuduzEZ keys and records against byte tables written out by hand from the
// record layouts: key texts, parsers and their refusals, the superblock, the
// entry record, names, and the geometry of pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "duduzez/src/dfs_format.h"

namespace {

// Calls a builder that takes no numbers, such as the superblock key's, and checks that the length
// it returns equals the length it writes through the pointer, so each table row can compare one
// text.
std::string built(uint32_t (*fn)(char *, uint32_t *)) {
    char buf[DFS_KEY_BUF];
    uint32_t len = 0;
    const uint32_t r = fn(buf, &len);
    EXPECT_EQ(r, len);
    return std::string(buf, len);
}

// Turns pairs of hex digits into bytes and skips single spaces between pairs, so "ffa1 05" gives
// the three bytes 0xff, 0xa1, 0x05; a lone trailing digit is dropped by the i + 1 bound.
std::string hex_bytes(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Each family is one letter, an underscore and 16 lower-case hex digits per number, so 17 reads as
// 0000000000000011; entry keys add a second underscore and the name as given, even an empty one.
TEST(DfsKeysTest, EveryFamilyBuildsItsExactText) {
    char buf[DFS_KEY_BUF];
    uint32_t len = 0;
    struct row {
        std::string got;
        const char *want;
    };
    // Each comma expression runs its builder and copies buf into the row's string before the next
    // element is built, so all rows can share one buffer.
    const std::vector<row> rows = {
        {built(get_sb_key), "S_0000000000000000"},
        {(obj_to_key(buf, 42, "a_b", &len), std::string(buf, len)), "I_000000000000002a_a_b"},
        {(obj_to_key(buf, 42, "", &len), std::string(buf, len)), "I_000000000000002a_"},
        {(obj_to_key(buf, DFS_ROOT_PARENT, "/", &len), std::string(buf, len)),
         "I_ffffffffffffffff_/"},
        {(robj_to_key(buf, 0, &len), std::string(buf, len)), "R_0000000000000000"},
        {(robj_to_key(buf, 0xfedcba9876543210ull, &len), std::string(buf, len)),
         "R_fedcba9876543210"},
        {(dobj_to_key(buf, 0xdeadbeef, &len), std::string(buf, len)), "X_00000000deadbeef"},
        {(page_to_key(buf, 1, 17, &len), std::string(buf, len)),
         "D_0000000000000001_0000000000000011"},
        {(free_page_to_key(buf, 17, &len), std::string(buf, len)), "P_0000000000000011"},
        {(lock_to_key(buf, 5, &len), std::string(buf, len)), "L_0000000000000005_0000000000000000"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.want, r.got);
        EXPECT_EQ(std::string(r.want).size(), r.got.size());
    }
    // Builders terminate the text too.
    robj_to_key(buf, 7, &len);
    // The byte after the text must be NUL, so callers may also pass buf as a C string.
    EXPECT_EQ('\0', buf[len]);
}

// A parser returns how many numbers it read (1, or 2 for D_) and 0 on refusal; it takes only its
// own letter, underscore separators and exactly 16 lower-case hex digits per number.
TEST(DfsKeysTest, ParsersReadTheirFamilyAndRefuseAnythingElse) {
    struct row {
        std::string key;
        char family;  // parser to use
        int want;     // numbers read
        uint64_t a;
        uint64_t b;
    };
    const std::vector<row> rows = {
        {"R_000000000000002a", 'R', 1, 42, 0},
        {"R_ffffffffffffffff", 'R', 1, ~0ull, 0},
        {"X_00000000deadbeef", 'X', 1, 0xdeadbeef, 0},
        {"P_0000000000000011", 'P', 1, 17, 0},
        {"D_0000000000000001_0000000000000011", 'D', 2, 1, 17},
        {"R_000000000000002A", 'R', 0, 0, 0},   // upper case is not ours
        {"R_00000000000002a", 'R', 0, 0, 0},    // 15 digits
        {"R_000000000000002a0", 'R', 0, 0, 0},  // 17 digits
        {"X_000000000000002a", 'R', 0, 0, 0},   // another family
        {"R-000000000000002a", 'R', 0, 0, 0},   // no separator
        {"D_0000000000000001-0000000000000011", 'D', 0, 0, 0},
        {"D_0000000000000001_000000000000001", 'D', 0, 0, 0},
        {"P_000000000000001g", 'P', 0, 0, 0},
        {"", 'P', 0, 0, 0},
    };
    // a and b start at 0, so single-number families must leave b alone to match the rows' b of 0.
    for (const row &r : rows) {
        uint64_t a = 0;
        uint64_t b = 0;
        // The length comes from the string, not a terminator, so the empty row reaches each parser
        // with length 0.
        const auto len = static_cast<uint32_t>(r.key.size());
        int got = -1;
        switch (r.family) {
            case 'R':
                got = key_to_robj(r.key.data(), len, &a);
                break;
            case 'X':
                got = key_to_dobj(r.key.data(), len, &a);
                break;
            case 'P':
                got = key_to_free_page(r.key.data(), len, &a);
                break;
            case 'D':
                got = key_to_page(r.key.data(), len, &a, &b);
                break;
        }
        EXPECT_EQ(r.want, got) << r.key;
        // Outputs are compared only for accepted keys; the test asserts nothing about them after a
        // refusal.
        if (r.want > 0) {
            EXPECT_EQ(r.a, a) << r.key;
            EXPECT_EQ(r.b, b) << r.key;
        }
    }
}

// The parent is the 16 digits after "I_", and everything after the next underscore is the name, so
// "I_000000000000002a_a_b" gives 42 and "a_b".
TEST(DfsKeysTest, EntryKeysGiveBackParentAndNameWithUnderscores) {
    char name[DFS_NAME_MAX + 1];
    uint64_t parent = 0;
    const std::string k = "I_000000000000002a_a_b";
    ASSERT_EQ(1, key_to_obj(k.data(), static_cast<uint32_t>(k.size()), &parent, name));
    EXPECT_EQ(42u, parent);
    EXPECT_STREQ("a_b", name);

    const std::string root = "I_ffffffffffffffff_/";
    ASSERT_EQ(1, key_to_obj(root.data(), static_cast<uint32_t>(root.size()), &parent, name));
    EXPECT_EQ(DFS_ROOT_PARENT, parent);
    EXPECT_STREQ("/", name);

    // The name is filled first so the test can see that a refused key leaves it empty rather than
    // untouched.
    std::strcpy(name, "junk");
    const std::string other = "R_000000000000002a";
    EXPECT_EQ(0, key_to_obj(other.data(), static_cast<uint32_t>(other.size()), &parent, name));
    EXPECT_STREQ("", name);

    // The longest name makes the longest key, and it parses back whole.
    char buf[DFS_KEY_BUF];
    uint32_t len = 0;
    const std::string longest(DFS_NAME_MAX, 'n');
    obj_to_key(buf, 7, longest.c_str(), &len);
    // 2 bytes of "I_", 16 digits, 1 underscore and a 1015-byte name make 1034, which must equal
    // DFS_KEY_MAX.
    EXPECT_EQ(1034u, len);
    EXPECT_EQ(DFS_KEY_MAX, len);
    ASSERT_EQ(1, key_to_obj(buf, len, &parent, name));
    EXPECT_EQ(longest, name);
}

// The engine orders keys bytewise, the shorter first on a common prefix: each
// family is one range and numbers order numerically inside it.
TEST(DfsKeysTest, SeparatorComparison) {
    struct sep_case {
        char c;
        size_t count;
        int expected;
    };
    // As the rows expect, a nonzero count gives the byte's difference from '/' read unsigned, so
    // 'a' gives 50 and 0xc3 gives 148 rather than a negative, while a count of 0 gives -1, the
    // shorter-first rule.
    for (const sep_case &c : std::vector<sep_case>{{'/', 3, 0},
                                                   {'a', 1, 'a' - '/'},
                                                   {'.', 2, -1},
                                                   {'a', 0, -1},
                                                   {'/', 0, -1},
                                                   {'\xc3', 1, 0xc3 - '/'}}) {
        SCOPED_TRACE(std::string(1, c.c) + " " + std::to_string(c.count));
        EXPECT_EQ(c.expected, sepcmp(c.c, c.count));
    }
}

TEST(DfsKeysTest, KeysOrderAsTheirNumbersAndNames) {
    char buf[DFS_KEY_BUF];
    uint32_t len = 0;
    std::vector<std::string> entries;
    for (const char *n : {"abc", "a", "B", "ab"}) {
        obj_to_key(buf, 42, n, &len);
        entries.emplace_back(buf, len);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> names;
    for (const std::string &e : entries) {
        names.push_back(e.substr(DFS_ENTRY_PREFIX_LEN));
    }
    // Bytewise order puts 'B' (0x42) before 'a' (0x61), and a name before any longer name it
    // begins.
    EXPECT_EQ((std::vector<std::string>{"B", "a", "ab", "abc"}), names);

    std::vector<std::pair<std::string, uint64_t>> pages;
    for (const uint64_t i : {0x100ull, 9ull, 0x10ull, 0ull}) {
        page_to_key(buf, 3, i, &len);
        pages.emplace_back(std::string(buf, len), i);
    }
    // Fixed-width hex makes text order equal numeric order: "…09" sorts before "…10", so 9 comes
    // before 0x10.
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(0u, pages[0].second);
    EXPECT_EQ(9u, pages[1].second);
    EXPECT_EQ(0x10u, pages[2].second);
    EXPECT_EQ(0x100u, pages[3].second);
    // Another object's pages do not fall between them.
    page_to_key(buf, 4, 0, &len);
    // The object id comes before the page number in the key, so object 4's page 0 sorts after
    // object 3's page 0x100.
    EXPECT_GT(std::string(buf, len), pages[3].first);
}

TEST(DfsSuperblockTest, EncodesToTheStoredBytesAndBack) {
    const dfs_sb sb = dfs_sb_make(0x01020304, 65536, 0x1122334455667788ull);
    uint8_t out[DFS_SB_SIZE];
    dfs_sb_encode(&sb, out);
    // All numbers are little-endian: magic in bytes 0–15, high-water mark at 16, 40 zero bytes
    // from 24, fs_id at 64 and cluster size at 68, where 65536 is stored as 00 00 01 00.
    const std::string want = hex_bytes(
        "66646673 00000000 00000000 00000000"  // "fdfs" and 12 zeros
        "88776655 44332211"                    // object-id high-water mark
        "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
        "04030201"    // fs_id
        "00000100");  // cluster size
    ASSERT_EQ(72u, want.size());
    EXPECT_EQ(want, std::string(reinterpret_cast<const char *>(out), sizeof out));

    dfs_sb back{};
    ASSERT_EQ(0, dfs_sb_decode(out, sizeof out, &back));
    EXPECT_EQ(0x01020304u, back.fs_id);
    EXPECT_EQ(65536u, back.cluster_size);
    EXPECT_EQ(0x1122334455667788ull, back.oid_hwm);
    EXPECT_EQ(0, std::memcmp(back.magic, "fdfs\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST(DfsSuperblockTest, DamagedSuperblocksAreRefused) {
    // One spare byte lets the "one byte long" row read 73 bytes without going past the array.
    uint8_t good[DFS_SB_SIZE + 1] = {};
    const dfs_sb sb = dfs_sb_make(9, 65536, 0);
    dfs_sb_encode(&sb, good);
    struct row {
        const char *what;
        size_t length;
        size_t offset;  // byte to change (SIZE_MAX: none)
        uint8_t value;
    };
    // Bytes 4 and 15 are in the twelve zeros that must follow "fdfs". Byte 70 is the third
    // cluster-size byte, so 0x20 there makes 0x200000, 2 MiB; 0x10 in byte 69 makes 0x11000.
    const std::vector<row> rows = {
        {"one byte short", 71, SIZE_MAX, 0},
        {"one byte long", 73, SIZE_MAX, 0},
        {"empty", 0, SIZE_MAX, 0},
        {"magic", 72, 3, 'x'},
        {"byte after the magic", 72, 4, 1},
        {"last magic byte", 72, 15, 1},
        {"cluster 0", 72, 70, 0},                      // 65536 -> 0
        {"cluster not a power of two", 72, 69, 0x10},  // 65536 + 4096
        {"cluster of 2 MiB", 72, 70, 0x20},
    };
    for (const row &r : rows) {
        uint8_t bytes[DFS_SB_SIZE + 1];
        std::memcpy(bytes, good, sizeof bytes);
        if (r.offset != SIZE_MAX) {
            bytes[r.offset] = r.value;
        }
        // The target starts with fs_id 1, so a refusal that still wrote any of the record is
        // caught.
        dfs_sb out = dfs_sb_make(1, 4096, 5);
        EXPECT_EQ(EBADMSG, dfs_sb_decode(bytes, r.length, &out)) << r.what;
        EXPECT_EQ(1u, out.fs_id) << r.what << ": the record was changed";
    }
    dfs_sb out{};
    // The same bytes at their exact size still decode; only the damaged copies are refused.
    EXPECT_EQ(0, dfs_sb_decode(good, DFS_SB_SIZE, &out));
}

TEST(DfsSuperblockTest, ClusterSizesArePowersOfTwoFrom4KiBTo1MiB) {
    // Nine sizes pass, 2^12 through 2^20; every size off that ladder, such as 98304, must fail.
    for (uint32_t cs = 4096; cs <= 1048576; cs *= 2) {
        EXPECT_TRUE(dfs_cluster_size_valid(cs)) << cs;
    }
    for (const uint32_t cs : {0u, 1u, 512u, 2048u, 4095u, 6144u, 65537u, 98304u, 2097152u}) {
        EXPECT_FALSE(dfs_cluster_size_valid(cs)) << cs;
    }
}

// A symbolic link record with every field set, against its bytes written out
// from the layout.
TEST(DfsEntryTest, EncodesEveryFieldAtItsOffset) {
    // The fixed part is 128 bytes and inline data follows, so 5 bytes make 133; the inline length
    // stored at offset 40 is never set by the test and comes from the alloc call.
    dfs_entry *e = dfs_entry_alloc(5);
    ASSERT_NE(nullptr, e);
    e->oid = 0x0102030405060708ull;
    e->parent = 0x1112131415161718ull;
    e->mode = 0120777;
    e->nlink = 0x21222324;
    e->size = 0x3132333435363738ull;
    e->atime = {0x41, 0x42};
    e->mtime = {0x51, 0x52};
    e->birth_sec = 0x61;
    e->ctime = {0x71, 0x72};
    e->prot_class = 0x81828384;
    e->uid = 0x91929394;
    e->gid = 0xa1a2a3a4;
    e->birth_nsec = 0xb1b2b3b4;
    std::memcpy(dfs_entry_inline(e), "hello", 5);
    ASSERT_EQ(133u, dfs_entry_stored_size(e));

    std::string want(133, '\0');
    auto at = [&](size_t off, const std::string &hex) {
        const std::string b = hex_bytes(hex);
        want.replace(off, b.size(), b);
    };
    at(0, "0807060504030201");
    at(8, "1817161514131211");
    // Mode is two bytes at 16; bytes 18–19, 24–31 and 120–127 stay zero in the expected record.
    at(16, "ffa1");  // 0120777 = 0xa1ff
    at(20, "24232221");
    at(32, "3837363534333231");
    at(40, "0500000000000000");
    at(48, "4100000000000000 4200000000000000");
    at(64, "5100000000000000 5200000000000000");
    at(80, "6100000000000000");
    at(88, "7100000000000000 7200000000000000");
    at(104, "84838281");
    at(108, "94939291");
    at(112, "a4a3a2a1");
    at(116, "b4b3b2b1");
    want.replace(128, 5, "hello");

    std::string got(133, '\0');
    dfs_entry_encode(e, reinterpret_cast<uint8_t *>(got.data()));
    EXPECT_EQ(want, got);

    dfs_entry *back = nullptr;
    ASSERT_EQ(0, dfs_entry_decode(got.data(), got.size(), &back));
    // The decoded entry must match the original byte for byte over the header and the 5 inline
    // bytes, with a NUL one past the inline data.
    EXPECT_EQ(0, std::memcmp(e, back, sizeof(dfs_entry) + 5));
    EXPECT_EQ('\0', reinterpret_cast<const char *>(dfs_entry_inline(back))[5]);
    dfs_entry_free(back);
    dfs_entry_free(e);
}

TEST(DfsEntryTest, DamagedEntriesAreRefused) {
    // The base is a regular file with 3 inline bytes, so a good record is 131 bytes.
    dfs_entry *e = dfs_entry_alloc(3);
    e->mode = 0100644;
    std::memcpy(dfs_entry_inline(e), "abc", 3);
    std::string good(131, '\0');
    dfs_entry_encode(e, reinterpret_cast<uint8_t *>(good.data()));
    dfs_entry_free(e);

    struct row {
        const char *what;
        std::string bytes;
    };
    std::vector<row> rows = {
        {"shorter than a record", good.substr(0, 127)},
        {"inline bytes missing", good.substr(0, 130)},
        {"inline bytes beyond the announced length", good + "x"},
    };
    std::string no_type = good;
    // Byte 17 is the high byte of mode 0100644 (0x81a4); 0 there leaves 0644 with no type, and
    // 0x61 makes 060644.
    no_type[17] = 0;  // mode 0000644
    rows.push_back({"no type bits", no_type});
    std::string device = good;
    device[17] = 0x61;  // 0060644: a block device
    rows.push_back({"a block device", device});
    std::string huge = good;
    // Byte 47 is the top byte of the 8-byte inline length at offset 40.
    huge[47] = 0x7f;  // inline_len far beyond the value
    rows.push_back({"inline length beyond the value", huge});
    for (const row &r : rows) {
        // out starts non-null to show that every refusal sets it to null.
        dfs_entry *out = reinterpret_cast<dfs_entry *>(1);
        EXPECT_EQ(EBADMSG, dfs_entry_decode(r.bytes.data(), r.bytes.size(), &out)) << r.what;
        EXPECT_EQ(nullptr, out) << r.what;
    }
    // Directory, regular file and symbolic link each decode from a bare 128-byte record with no
    // inline data.
    for (const uint16_t mode : {0040755, 0100000, 0120000}) {
        std::string ok = good.substr(0, 128);
        ok[40] = 0;  // no inline data
        ok[16] = static_cast<char>(mode & 0xff);
        ok[17] = static_cast<char>(mode >> 8);
        dfs_entry *out = nullptr;
        EXPECT_EQ(0, dfs_entry_decode(ok.data(), ok.size(), &out)) << std::oct << mode;
        dfs_entry_free(out);
    }
}

TEST(DfsValuesTest, SmallValuesHaveExactLengths) {
    uint8_t b8[8];
    dfs_u64_encode(0x0102030405060708ull, b8);
    EXPECT_EQ(hex_bytes("0807060504030201"), std::string(reinterpret_cast<char *>(b8), 8));
    uint8_t b4[4];
    dfs_u32_encode(0x01020304, b4);
    EXPECT_EQ(hex_bytes("04030201"), std::string(reinterpret_cast<char *>(b4), 4));
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    EXPECT_EQ(0, dfs_u64_decode(b8, 8, &v64));
    EXPECT_EQ(0x0102030405060708ull, v64);
    EXPECT_EQ(0, dfs_u32_decode(b4, 4, &v32));
    // Decoders want the exact width: 8 bytes for a u64, 4 for a u32, and nothing longer or
    // shorter.
    for (const uint64_t len : {0ull, 4ull, 7ull, 9ull, 16ull}) {
        EXPECT_EQ(EBADMSG, dfs_u64_decode(b8, len, &v64)) << len;
    }
    for (const uint64_t len : {0ull, 3ull, 5ull, 8ull}) {
        EXPECT_EQ(EBADMSG, dfs_u32_decode(b4, len, &v32)) << len;
    }

    uint8_t r[8 + 3];
    // A reverse entry is the parent as 8 little-endian bytes followed by the name without a
    // terminator; 8 bytes alone give an empty name, and fewer are refused.
    dfs_rentry_encode(42, "a_b", 3, r);
    EXPECT_EQ(hex_bytes("2a00000000000000") + "a_b", std::string(reinterpret_cast<char *>(r), 11));
    uint64_t parent = 0;
    const char *name = nullptr;
    size_t name_len = 0;
    ASSERT_EQ(0, dfs_rentry_decode(r, sizeof r, &parent, &name, &name_len));
    EXPECT_EQ(42u, parent);
    EXPECT_EQ("a_b", std::string(name, name_len));
    ASSERT_EQ(0, dfs_rentry_decode(r, 8, &parent, &name, &name_len));
    EXPECT_EQ(0u, name_len);
    EXPECT_EQ(EBADMSG, dfs_rentry_decode(r, 7, &parent, &name, &name_len));
}

TEST(DfsNamesTest, NamesAreOneTo1015BytesWithoutSlashOrNul) {
    struct row {
        std::string name;
        int want;
    };
    const std::vector<row> rows = {
        {"a", 0},
        {"a_b c.d", 0},
        {std::string(1015, 'x'), 0},
        {std::string(1016, 'x'), ENAMETOOLONG},
        {"", EINVAL},
        {"/", EINVAL},
        {"a/b", EINVAL},
        {std::string("a\0b", 3), EINVAL},
    };
    for (const row &r : rows) {
        // Length is passed apart from the text, so the embedded NUL is seen, and its size names
        // the failing row.
        EXPECT_EQ(r.want, dfs_name_check(r.name.data(), r.name.size())) << r.name.size();
    }
}

TEST(DfsPagesTest, PagesMapToChunksByClusterSize) {
    // A chunk here is 1 MiB: pages per chunk is 1 MiB over the cluster size. Page p lies in chunk
    // p / per_chunk at offset (p % per_chunk) × cluster size, so 513 at 4096 is chunk 2, offset
    // 4096.
    EXPECT_EQ(16u, dfs_pages_per_chunk(65536));
    EXPECT_EQ(256u, dfs_pages_per_chunk(4096));
    EXPECT_EQ(1u, dfs_pages_per_chunk(1048576));
    EXPECT_EQ(1u, dfs_page_chunk(17, 65536));
    EXPECT_EQ(65536u, dfs_page_offset(17, 65536));
    EXPECT_EQ(0u, dfs_page_chunk(15, 65536));
    EXPECT_EQ(15u * 65536, dfs_page_offset(15, 65536));
    EXPECT_EQ(5u, dfs_page_chunk(5, 1048576));
    EXPECT_EQ(0u, dfs_page_offset(5, 1048576));
    EXPECT_EQ(2u, dfs_page_chunk(513, 4096));
    EXPECT_EQ(4096u, dfs_page_offset(513, 4096));
}

}  // namespace
