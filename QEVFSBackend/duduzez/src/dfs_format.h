// DuduzEZ keys and records: every key family, record layout and the numbering
// of pages. Everything that reads or writes these records builds its keys with
// the builders below and encodes its values with the codecs below, never by
// hand.
//
// Keys are ASCII without a terminator; every number is 16 lower-case hex
// digits, so each family is one contiguous range of the engine's bytewise
// order, numbers order numerically inside it, and the entries of one directory
// (its "I_<parent>_" prefix) are one range ordered by name bytes.
//
//   "S_0000000000000000"      superblock, 72 bytes (dfs_sb)
//   "I_<parent>_<name>"       entry, 128 bytes + inline data (dfs_entry)
//   "R_<oid>"                 reverse entry: u64 parent + name bytes
//   "X_<oid>"                 deferred-delete marker: u64 oid
//   "D_<oid>_<cluster>"       data page: u64 page number
//   "P_<first page>"          free run: u32 page count (never crosses a chunk)
//   "L_<oid>_0000000000000000" lock record, 48 bytes
//
// Integers in values are little-endian. A stored value that breaks its layout
// decodes to EBADMSG: the call that met it fails, the service goes on.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t DFS_ROOT_OID = 0;
inline constexpr uint64_t DFS_ROOT_PARENT = 0xFFFFFFFFFFFFFFFFull;
inline constexpr const char *DFS_ROOT_NAME = "/";

// Longest entry name: the reverse entry's 8 + name bytes stay below 1024.
inline constexpr uint32_t DFS_NAME_MAX = 1015;
// Longest key (an I_ key with a DFS_NAME_MAX name) and its terminator.
inline constexpr uint32_t DFS_KEY_MAX = 2 + 16 + 1 + DFS_NAME_MAX;
inline constexpr uint32_t DFS_KEY_BUF = DFS_KEY_MAX + 1;
// Length of an I_ prefix "I_%016lx_".
inline constexpr uint32_t DFS_ENTRY_PREFIX_LEN = 19;

inline constexpr uint32_t DFS_DEFAULT_CLUSTER = 65536;
inline constexpr uint32_t DFS_MIN_CLUSTER = 4096;
inline constexpr uint32_t DFS_MAX_CLUSTER = 1048576;
// True for a power of two in [DFS_MIN_CLUSTER, DFS_MAX_CLUSTER]: the cluster
// sizes a file system is formatted with and opened with.
bool dfs_cluster_size_valid(uint32_t cluster_size);

// ---- Superblock ----------------------------------------------------------------

inline constexpr uint32_t DFS_SB_SIZE = 72;
inline constexpr uint32_t DFS_MAGIC_SIZE = 16;

// In memory. Stored layout: magic "fdfs" + 12 zero bytes at 0; the object-id
// high-water mark (u64) at 16; zeros to 64; fs_id (u32) at 64; cluster_size
// (u32) at 68. A mark of 0 (a volume that never stored one) means "none".
struct dfs_sb {
    char magic[DFS_MAGIC_SIZE];
    uint64_t oid_hwm;  // every object id handed out so far is <= this
    uint32_t fs_id;    // the engine's manifest id
    uint32_t cluster_size;
};

// A superblock with the magic and the given fields.
dfs_sb dfs_sb_make(uint32_t fs_id, uint32_t cluster_size, uint64_t oid_hwm);
void dfs_sb_encode(const dfs_sb *sb, uint8_t out[DFS_SB_SIZE]);
// 0; EBADMSG for another length, a missing magic, non-zero reserved magic
// bytes or a cluster size that dfs_cluster_size_valid refuses.
int dfs_sb_decode(const void *value, uint64_t length, dfs_sb *sb);

// ---- Entry record ----------------------------------------------------------------

inline constexpr uint32_t DFS_ENTRY_SIZE = 128;

inline constexpr uint16_t DFS_S_IFMT = 0170000;
inline constexpr uint16_t DFS_S_IFDIR = 0040000;
inline constexpr uint16_t DFS_S_IFREG = 0100000;
inline constexpr uint16_t DFS_S_IFLNK = 0120000;
inline constexpr uint16_t DFS_S_PERM = 07777;

struct dfs_time {
    int64_t sec;
    int64_t nsec;
};

// One name in one directory. The fields sit at their stored offsets (host
// order in memory; dfs_entry_encode writes little-endian). The inline data
// (a symbolic link's target) follows the record in the same allocation, with
// a NUL after it that is not stored.
//
// Birth time: kept in bytes the layout leaves reserved (seconds at 80,
// nanoseconds at 116), because the host's struct stat has no field for it.
// Records written without it read 0 there.
struct dfs_entry {
    uint64_t oid;          // 0
    uint64_t parent;       // 8: DFS_ROOT_PARENT for the root
    uint16_t mode;         // 16: type and permission bits
    uint16_t reserved0;    // 18
    uint32_t nlink;        // 20: 1; 0 only in the cached copy of a file removed while open
    uint64_t reserved1;    // 24
    uint64_t size;         // 32
    uint64_t inline_len;   // 40
    dfs_time atime;        // 48
    dfs_time mtime;        // 64
    int64_t birth_sec;     // 80
    dfs_time ctime;        // 88
    uint32_t prot_class;   // 104: 0 = not protected
    uint32_t uid;          // 108
    uint32_t gid;          // 112
    uint32_t birth_nsec;   // 116
    uint8_t reserved2[8];  // 120
};
static_assert(sizeof(dfs_entry) == DFS_ENTRY_SIZE);

// A zeroed record with room for inline_len inline bytes (+ NUL); NULL when
// memory runs out. Free with dfs_entry_free.
dfs_entry *dfs_entry_alloc(uint64_t inline_len);
void dfs_entry_free(dfs_entry *entry);
// A copy of the record with its inline data; NULL when memory runs out.
dfs_entry *dfs_entry_dup(const dfs_entry *entry);
inline uint8_t *dfs_entry_inline(dfs_entry *entry) {
    return reinterpret_cast<uint8_t *>(entry + 1);
}
inline const uint8_t *dfs_entry_inline(const dfs_entry *entry) {
    return reinterpret_cast<const uint8_t *>(entry + 1);
}
// Bytes of the stored value: 128 + inline_len.
inline uint64_t dfs_entry_stored_size(const dfs_entry *entry) {
    return DFS_ENTRY_SIZE + entry->inline_len;
}
// Writes dfs_entry_stored_size(entry) bytes to out.
void dfs_entry_encode(const dfs_entry *entry, uint8_t *out);
// A new record from a stored value: 0; EBADMSG when the value is shorter than
// 128 bytes, its length is not 128 + inline_len, or its type is none of
// directory, regular file and symbolic link; ENOMEM.
int dfs_entry_decode(const void *value, uint64_t length, dfs_entry **out);
inline bool dfs_is_dir(uint16_t mode) {
    return (mode & DFS_S_IFMT) == DFS_S_IFDIR;
}
inline bool dfs_is_reg(uint16_t mode) {
    return (mode & DFS_S_IFMT) == DFS_S_IFREG;
}
inline bool dfs_is_lnk(uint16_t mode) {
    return (mode & DFS_S_IFMT) == DFS_S_IFLNK;
}

// ---- Names -----------------------------------------------------------------------

// 0 for a name of 1 to DFS_NAME_MAX bytes without '/' and NUL; ENAMETOOLONG
// when longer; EINVAL otherwise ("/" is the root's own name, never a child's).
int dfs_name_check(const char *name, size_t length);

// ---- Other values ------------------------------------------------------------------

// Reverse entry: u64 parent + name bytes. out holds 8 + name_len bytes.
void dfs_rentry_encode(uint64_t parent, const char *name, size_t name_len, uint8_t *out);
// 0 with parent and the name inside value (not terminated); EBADMSG below 8
// bytes. A value of exactly 8 bytes gives an empty name.
int dfs_rentry_decode(const void *value, uint64_t length, uint64_t *parent, const char **name,
                      size_t *name_len);
// Data page (D_): u64 page; deferred-delete marker (X_): u64 oid.
void dfs_u64_encode(uint64_t value, uint8_t out[8]);
// 0, or EBADMSG unless exactly 8 bytes.
int dfs_u64_decode(const void *value, uint64_t length, uint64_t *out);
// Free run (P_): u32 page count.
void dfs_u32_encode(uint32_t value, uint8_t out[4]);
// 0, or EBADMSG unless exactly 4 bytes.
int dfs_u32_decode(const void *value, uint64_t length, uint32_t *out);

inline constexpr uint32_t DFS_LOCK_SIZE = 48;

// ---- Key builders -------------------------------------------------------------------
// Each writes into buf (at least DFS_KEY_BUF bytes), terminates it, stores the
// key length through len and returns it.

uint32_t get_sb_key(char *buf, uint32_t *len);
// The I_ key; an empty name gives the prefix "I_%016lx_" of that directory.
// The caller checks the name (dfs_name_check) first.
uint32_t obj_to_key(char *buf, uint64_t parent, const char *name, uint32_t *len);
uint32_t obj_to_key_n(char *buf, uint64_t parent, const char *name, size_t name_len, uint32_t *len);
uint32_t robj_to_key(char *buf, uint64_t oid, uint32_t *len);
uint32_t dobj_to_key(char *buf, uint64_t oid, uint32_t *len);
uint32_t page_to_key(char *buf, uint64_t oid, uint64_t index, uint32_t *len);
uint32_t free_page_to_key(char *buf, uint64_t page, uint32_t *len);
uint32_t lock_to_key(char *buf, uint64_t oid, uint32_t *len);

// ---- Key parsers ----------------------------------------------------------------------
// Each reads a key of its family back (exactly 16 lower-case hex digits per
// number) and returns how many numbers it read: 1, or 2 for D_; 0 for a key of
// another family or form.

int key_to_robj(const char *key, uint32_t keylen, uint64_t *oid);
int key_to_dobj(const char *key, uint32_t keylen, uint64_t *oid);
int key_to_page(const char *key, uint32_t keylen, uint64_t *oid, uint64_t *index);
int key_to_free_page(const char *key, uint32_t keylen, uint64_t *page);
// Parent id and name (everything after the '_' that follows the parent, so
// names may hold '_'): 1, with name (DFS_NAME_MAX + 1 bytes) terminated; 0 and
// an empty name for anything else.
int key_to_obj(const char *key, uint32_t keylen, uint64_t *parent, char *name);
// Where a path character stands against the separator: -1 when no
// characters are left (count 0), else the character minus '/' (0 for the
// separator itself).
int sepcmp(char c, size_t count);

// ---- Pages ------------------------------------------------------------------------------

inline uint32_t dfs_pages_per_chunk(uint32_t cluster_size) {
    return DFS_MAX_CLUSTER / cluster_size;
}
// Chunk and offset in the chunk of a page's first byte.
inline uint32_t dfs_page_chunk(uint64_t page, uint32_t cluster_size) {
    return static_cast<uint32_t>((page * cluster_size) >> 20);
}
inline uint32_t dfs_page_offset(uint64_t page, uint32_t cluster_size) {
    return static_cast<uint32_t>((page * cluster_size) & 0xFFFFF);
}
