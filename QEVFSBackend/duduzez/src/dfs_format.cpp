/*
 * Encodes and decodes every DuduzEZ key and stored value: fixed-width hex numbers in keys,
 * little-endian fields in values. Key builders write a family letter, '_' and 16-digit numbers
 * through _put_hex, then _finish terminates the buffer and reports the length. The parsers check
 * that exact shape and read it back with _get_hex, so a builder's output parses to the same
 * numbers. Value decoders check length and structure before handing anything out, and report a
 * positive EBADMSG for a value that breaks its layout. Nothing here touches the engine or keeps
 * state.
 */
#include "duduzez/src/dfs_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/byte_order.h"

namespace {

constexpr char kMagic[] = "fdfs";
constexpr uint32_t kSbHwmOffset = 16;
constexpr uint32_t kSbFsIdOffset = 64;
constexpr uint32_t kSbClusterOffset = 68;

const char kHex[] = "0123456789abcdef";

// Writes 16 lower-case hex digits.
char *_put_hex(char *p, uint64_t v) {
    // Fills from the last digit backwards, low nibble first, so 0x1a becomes "000000000000001a";
    // exactly 16 bytes are written, with no terminator.
    for (int i = 15; i >= 0; --i) {
        p[i] = kHex[v & 15];
        v >>= 4;
    }
    return p + 16;
}

// Reads exactly 16 lower-case hex digits.
bool _get_hex(const char *p, uint64_t *out) {
    uint64_t v = 0;
    // Any byte outside 0-9 and a-f, upper-case digits included, rejects the whole number and
    // leaves *out unchanged.
    for (int i = 0; i < 16; ++i) {
        const char c = p[i];
        uint64_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint64_t>(c - 'a' + 10);
        } else {
            return false;
        }
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// Puts a NUL at end and returns the key length without it: 18 for "S_" plus 16 digits.
uint32_t _finish(char *buf, char *end, uint32_t *len) {
    *end = 0;
    const auto n = static_cast<uint32_t>(end - buf);
    if (len != nullptr) {
        *len = n;
    }
    return n;
}

// Builds the "<family>_<16 digits>" keys of the single-number families; each is 18 bytes, which is
// what _parse_one requires back.
uint32_t _one_number_key(char *buf, char family, uint64_t v, uint32_t *len) {
    buf[0] = family;
    buf[1] = '_';
    return _finish(buf, _put_hex(buf + 2, v), len);
}

// "F_" + 16 digits, exactly.
int _parse_one(const char *key, uint32_t keylen, char family, uint64_t *v) {
    // The length check comes first, so key[0] and key[1] are only read on an 18-byte key.
    if (keylen != 18 || key[0] != family || key[1] != '_') {
        return 0;
    }
    return _get_hex(key + 2, v) ? 1 : 0;
}

void _put_time(uint8_t *p, const dfs_time &t) {
    put_le64(p, static_cast<uint64_t>(t.sec));
    put_le64(p + 8, static_cast<uint64_t>(t.nsec));
}

dfs_time _get_time(const uint8_t *p) {
    return {static_cast<int64_t>(get_le64(p)), static_cast<int64_t>(get_le64(p + 8))};
}

}  // namespace

// n & (n - 1) clears the lowest set bit, so it is 0 only when one bit is set: 65536 passes, 12288
// (8192 + 4096) fails.
bool dfs_cluster_size_valid(uint32_t cluster_size) {
    return cluster_size >= DFS_MIN_CLUSTER && cluster_size <= DFS_MAX_CLUSTER &&
           (cluster_size & (cluster_size - 1)) == 0;
}

// ---- Superblock ------------------------------------------------------------------

dfs_sb dfs_sb_make(uint32_t fs_id, uint32_t cluster_size, uint64_t oid_hwm) {
    dfs_sb sb{};
    std::memcpy(sb.magic, kMagic, 4);
    sb.oid_hwm = oid_hwm;
    sb.fs_id = fs_id;
    sb.cluster_size = cluster_size;
    return sb;
}

void dfs_sb_encode(const dfs_sb *sb, uint8_t out[DFS_SB_SIZE]) {
    // The zero fill leaves the reserved magic bytes and the gaps between fields at 0, and
    // dfs_sb_decode demands zeros in bytes 4 to 15.
    std::memset(out, 0, DFS_SB_SIZE);
    std::memcpy(out, sb->magic, DFS_MAGIC_SIZE);
    put_le64(out + kSbHwmOffset, sb->oid_hwm);
    put_le32(out + kSbFsIdOffset, sb->fs_id);
    put_le32(out + kSbClusterOffset, sb->cluster_size);
}

int dfs_sb_decode(const void *value, uint64_t length, dfs_sb *sb) {
    const auto *p = static_cast<const uint8_t *>(value);
    if (length != DFS_SB_SIZE || std::memcmp(p, kMagic, 4) != 0) {
        return EBADMSG;
    }
    // After the four magic bytes, the rest of the 16-byte magic field must be zero; "fdfs"
    // followed by anything else is refused.
    for (uint32_t i = 4; i < DFS_MAGIC_SIZE; ++i) {
        if (p[i] != 0) {
            return EBADMSG;
        }
    }
    // dfs_sb_make writes the magic again, so the result matches a freshly made superblock; *sb is
    // written only after every check has passed.
    dfs_sb out = dfs_sb_make(get_le32(p + kSbFsIdOffset), get_le32(p + kSbClusterOffset),
                             get_le64(p + kSbHwmOffset));
    if (!dfs_cluster_size_valid(out.cluster_size)) {
        return EBADMSG;
    }
    *sb = out;
    return 0;
}

// ---- Entry record ----------------------------------------------------------------

dfs_entry *dfs_entry_alloc(uint64_t inline_len) {
    // The extra byte holds the NUL after the inline data; calloc leaves it and the whole record
    // zeroed.
    if (inline_len > (uint64_t{1} << 32)) {
        return nullptr;
    }
    auto *e = static_cast<dfs_entry *>(std::calloc(1, sizeof(dfs_entry) + inline_len + 1));
    if (e != nullptr) {
        e->inline_len = inline_len;
    }
    return e;
}

void dfs_entry_free(dfs_entry *entry) {
    std::free(entry);
}

dfs_entry *dfs_entry_dup(const dfs_entry *entry) {
    dfs_entry *copy = dfs_entry_alloc(entry->inline_len);
    if (copy != nullptr) {
        // Copies the header and the inline bytes but not the NUL, which dfs_entry_alloc's zeroed
        // allocation already provides.
        std::memcpy(copy, entry, sizeof(dfs_entry) + entry->inline_len);
    }
    return copy;
}

void dfs_entry_encode(const dfs_entry *e, uint8_t *out) {
    // Fields go at fixed offsets; the reserved fields are not copied, so the zero fill stores them
    // as 0.
    std::memset(out, 0, DFS_ENTRY_SIZE);
    put_le64(out + 0, e->oid);
    put_le64(out + 8, e->parent);
    put_le16(out + 16, e->mode);
    put_le32(out + 20, e->nlink);
    put_le64(out + 32, e->size);
    put_le64(out + 40, e->inline_len);
    _put_time(out + 48, e->atime);
    _put_time(out + 64, e->mtime);
    put_le64(out + 80, static_cast<uint64_t>(e->birth_sec));
    _put_time(out + 88, e->ctime);
    put_le32(out + 104, e->prot_class);
    put_le32(out + 108, e->uid);
    put_le32(out + 112, e->gid);
    put_le32(out + 116, e->birth_nsec);
    // The inline bytes follow the 128-byte header; out must hold dfs_entry_stored_size(e) bytes.
    std::memcpy(out + DFS_ENTRY_SIZE, dfs_entry_inline(e), e->inline_len);
}

int dfs_entry_decode(const void *value, uint64_t length, dfs_entry **out) {
    const auto *p = static_cast<const uint8_t *>(value);
    *out = nullptr;
    if (length < DFS_ENTRY_SIZE) {
        return EBADMSG;
    }
    // The length was checked against 128 first, so length - DFS_ENTRY_SIZE cannot wrap; a symbolic
    // link with a 3-byte target is a 131-byte value with inline_len 3.
    const uint64_t inline_len = get_le64(p + 40);
    const uint16_t mode = get_le16(p + 16);
    if (inline_len != length - DFS_ENTRY_SIZE ||
        !(dfs_is_dir(mode) || dfs_is_reg(mode) || dfs_is_lnk(mode))) {
        return EBADMSG;
    }
    // The allocation happens only after the layout checks, so a bad value costs no allocation; on
    // any failure *out stays NULL.
    dfs_entry *e = dfs_entry_alloc(inline_len);
    if (e == nullptr) {
        return ENOMEM;
    }
    e->oid = get_le64(p + 0);
    e->parent = get_le64(p + 8);
    e->mode = mode;
    e->reserved0 = get_le16(p + 18);
    e->nlink = get_le32(p + 20);
    e->reserved1 = get_le64(p + 24);
    e->size = get_le64(p + 32);
    e->atime = _get_time(p + 48);
    e->mtime = _get_time(p + 64);
    e->birth_sec = static_cast<int64_t>(get_le64(p + 80));
    e->ctime = _get_time(p + 88);
    e->prot_class = get_le32(p + 104);
    e->uid = get_le32(p + 108);
    e->gid = get_le32(p + 112);
    e->birth_nsec = get_le32(p + 116);
    std::memcpy(e->reserved2, p + 120, sizeof e->reserved2);
    std::memcpy(dfs_entry_inline(e), p + DFS_ENTRY_SIZE, inline_len);
    *out = e;
    return 0;
}

// ---- Names -----------------------------------------------------------------------

int dfs_name_check(const char *name, size_t length) {
    if (length == 0) {
        return EINVAL;
    }
    if (length > DFS_NAME_MAX) {
        return ENAMETOOLONG;
    }
    // Both '/' and an embedded NUL refuse the name: "a/b" gives EINVAL, and a 1016-byte name gets
    // ENAMETOOLONG before its bytes are looked at.
    return std::memchr(name, '/', length) == nullptr && std::memchr(name, 0, length) == nullptr
               ? 0
               : EINVAL;
}

// ---- Other values ------------------------------------------------------------------

void dfs_rentry_encode(uint64_t parent, const char *name, size_t name_len, uint8_t *out) {
    // The name is stored without a terminator; its length follows from the value's length.
    put_le64(out, parent);
    std::memcpy(out + 8, name, name_len);
}

int dfs_rentry_decode(const void *value, uint64_t length, uint64_t *parent, const char **name,
                      size_t *name_len) {
    if (length < 8) {
        return EBADMSG;
    }
    const auto *p = static_cast<const uint8_t *>(value);
    *parent = get_le64(p);
    *name = reinterpret_cast<const char *>(p + 8);
    *name_len = length - 8;
    return 0;
}

void dfs_u64_encode(uint64_t value, uint8_t out[8]) {
    put_le64(out, value);
}

int dfs_u64_decode(const void *value, uint64_t length, uint64_t *out) {
    if (length != 8) {
        return EBADMSG;
    }
    *out = get_le64(static_cast<const uint8_t *>(value));
    return 0;
}

void dfs_u32_encode(uint32_t value, uint8_t out[4]) {
    put_le32(out, value);
}

int dfs_u32_decode(const void *value, uint64_t length, uint32_t *out) {
    if (length != 4) {
        return EBADMSG;
    }
    *out = get_le32(static_cast<const uint8_t *>(value));
    return 0;
}

// ---- Key builders -------------------------------------------------------------------

uint32_t get_sb_key(char *buf, uint32_t *len) {
    // The superblock key is the S family with number 0.
    return _one_number_key(buf, 'S', 0, len);
}

uint32_t obj_to_key_n(char *buf, uint64_t parent, const char *name, size_t name_len,
                      uint32_t *len) {
    buf[0] = 'I';
    buf[1] = '_';
    char *p = _put_hex(buf + 2, parent);
    *p++ = '_';
    // Clamping keeps the key within DFS_KEY_MAX: 19 prefix bytes plus 1015 name bytes make 1034,
    // and the NUL fills DFS_KEY_BUF exactly.
    if (name_len > DFS_NAME_MAX) {
        name_len = DFS_NAME_MAX;
    }
    std::memcpy(p, name, name_len);
    return _finish(buf, p + name_len, len);
}

uint32_t obj_to_key(char *buf, uint64_t parent, const char *name, uint32_t *len) {
    // A NULL name counts as empty, which gives the 19-byte directory prefix.
    return obj_to_key_n(buf, parent, name, name == nullptr ? 0 : std::strlen(name), len);
}

uint32_t robj_to_key(char *buf, uint64_t oid, uint32_t *len) {
    return _one_number_key(buf, 'R', oid, len);
}

uint32_t dobj_to_key(char *buf, uint64_t oid, uint32_t *len) {
    return _one_number_key(buf, 'X', oid, len);
}

uint32_t page_to_key(char *buf, uint64_t oid, uint64_t index, uint32_t *len) {
    buf[0] = 'D';
    buf[1] = '_';
    char *p = _put_hex(buf + 2, oid);
    *p++ = '_';
    // Two numbers and two separators make 2 + 16 + 1 + 16 = 35 bytes, the length key_to_page
    // insists on.
    return _finish(buf, _put_hex(p, index), len);
}

uint32_t free_page_to_key(char *buf, uint64_t page, uint32_t *len) {
    return _one_number_key(buf, 'P', page, len);
}

uint32_t lock_to_key(char *buf, uint64_t oid, uint32_t *len) {
    buf[0] = 'L';
    buf[1] = '_';
    char *p = _put_hex(buf + 2, oid);
    *p++ = '_';
    // Same shape as a page key with cluster number 0, so a lock key is 35 bytes ending in sixteen
    // zeros.
    return _finish(buf, _put_hex(p, 0), len);
}

// ---- Key parsers ----------------------------------------------------------------------

int key_to_robj(const char *key, uint32_t keylen, uint64_t *oid) {
    return _parse_one(key, keylen, 'R', oid);
}

int key_to_dobj(const char *key, uint32_t keylen, uint64_t *oid) {
    return _parse_one(key, keylen, 'X', oid);
}

int key_to_free_page(const char *key, uint32_t keylen, uint64_t *page) {
    return _parse_one(key, keylen, 'P', page);
}

int key_to_page(const char *key, uint32_t keylen, uint64_t *oid, uint64_t *index) {
    // Both separators sit at fixed places, indexes 1 and 18; the second number starts at 19.
    if (keylen != 35 || key[0] != 'D' || key[1] != '_' || key[18] != '_') {
        return 0;
    }
    uint64_t o = 0;
    uint64_t i = 0;
    // The outputs are written only when both numbers parse, so a failed parse leaves *oid and
    // *index as they were.
    if (!_get_hex(key + 2, &o) || !_get_hex(key + 19, &i)) {
        return 0;
    }
    *oid = o;
    *index = i;
    return 2;
}

int key_to_obj(const char *key, uint32_t keylen, uint64_t *parent, char *name) {
    // name is cleared first so that every rejected key leaves an empty string.
    name[0] = 0;
    uint64_t p = 0;
    // The length bounds are checked before any byte is read. A 19-byte key is accepted and yields
    // an empty name, and the upper bound keeps the copy within the DFS_NAME_MAX + 1 bytes of name.
    if (keylen < DFS_ENTRY_PREFIX_LEN || keylen > DFS_KEY_MAX || key[0] != 'I' || key[1] != '_' ||
        key[18] != '_' || !_get_hex(key + 2, &p)) {
        return 0;
    }
    // Everything after the prefix is the name, '_' included: "I_<16 digits>_a_b" gives "a_b".
    const uint32_t n = keylen - DFS_ENTRY_PREFIX_LEN;
    std::memcpy(name, key + DFS_ENTRY_PREFIX_LEN, n);
    name[n] = 0;
    *parent = p;
    return 1;
}

int sepcmp(char c, size_t count) {
    // An exhausted path ranks -1, below the separator's 0; any other character ranks by its
    // distance from '/', so 'a' gives 97 - 47 = 50.
    if (count == 0) {
        return -1;
    }
    return static_cast<unsigned char>(c) - '/';
}
