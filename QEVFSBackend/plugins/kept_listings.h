// The listings a plugin keeps for their next pages.
//
// A listing begins at cookie 0 and holds the entries its folder had then; the
// cookie of each entry it hands out names that listing as well as the entry:
// the listing's serial in the high bits, the entry's key (its place in the
// listing's order, which survives removals and renames) in the low
// LISTING_KEY_BITS. So a cookie continues its own listing, whatever other
// listings of the same folder or of other folders run meanwhile. Cookies stay
// below 2^62, as clients shift them by 2 into a signed offset.
//
// A kept listing holds its entries (a snapshot) while it runs; the page that
// reaches their end gives them back but for that page's own, which a client
// may continue from again (the kernel asks from inside a page it could not
// take whole). A listing a client left is put aside when too many listings or
// entries are held: it keeps only what its plugin needs to take the same
// entries from the folder again (the object-id mark of its start, or the keys
// it held), so a later page of it reads its folder once more and goes on.
// A cookie of no kept listing (one long forgotten, or from before a restart)
// begins a new listing under a new serial, of the folder as it is then,
// continued after the cookie's key.
//
// Not thread-safe: the caller holds its own lock or runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr unsigned LISTING_KEY_BITS = 46;
inline constexpr uint64_t LISTING_KEY_MAX = (uint64_t{1} << LISTING_KEY_BITS) - 1;
inline constexpr unsigned LISTING_SERIAL_BITS = 16;
inline constexpr uint64_t LISTING_SERIALS = uint64_t{1} << LISTING_SERIAL_BITS;

inline uint64_t listing_cookie(uint64_t serial, uint64_t key) {
    return (serial << LISTING_KEY_BITS) | key;
}
inline uint64_t listing_cookie_serial(uint64_t cookie) {
    return cookie >> LISTING_KEY_BITS;
}
inline uint64_t listing_cookie_key(uint64_t cookie) {
    return cookie & LISTING_KEY_MAX;
}

// Bounds of what a plugin keeps: listings holding entries, the entries they
// hold together, the keys put-aside listings hold together, and listings
// remembered at all (a few words each once put aside).
inline constexpr size_t LISTING_KEPT_SNAPSHOTS = 64;
inline constexpr size_t LISTING_KEPT_ENTRIES = size_t{1} << 21;
inline constexpr size_t LISTING_KEPT_KEYS = size_t{1} << 22;
inline constexpr size_t LISTING_KEPT_RECORDS = 4096;

struct listing_entry {
    uint64_t key;  // 1 to LISTING_KEY_MAX
    uint32_t name_at;
    uint32_t name_length;
};

// A folder's entries in listing order (by key, then name); names in one
// buffer, which a folder of many short names needs far less memory for than
// a string each.
struct listing_snapshot {
    std::vector<listing_entry> entries;
    std::string names;
    // The plugin's stamp of the folder's state it was read at, when it holds
    // the folder whole; 0 otherwise.
    uint64_t taken = 0;
};

// Adds an entry (throws std::bad_alloc); listing_snapshot_sort once all are in.
void listing_snapshot_add(listing_snapshot *snapshot, uint64_t key, std::string_view name);
void listing_snapshot_sort(listing_snapshot *snapshot);
inline std::string_view listing_snapshot_name(const listing_snapshot &snapshot,
                                              const listing_entry &entry) {
    return std::string_view(snapshot.names).substr(entry.name_at, entry.name_length);
}

struct kept_listing {
    uint64_t serial = 0;
    uint64_t directory = 0;  // the item id the listing was asked for
    uint64_t identity = 0;   // what tells the folder from a later one at that id; 0: nothing
    uint64_t mark = 0;       // the plugin's bound on entries made after the start
    uint64_t last_use = 0;
    // The entries after key `after` (0: all of them), while kept.
    std::shared_ptr<const listing_snapshot> snapshot;
    uint64_t after = 0;
    bool ended = false;  // a page reached the end: what it holds is the last page's
    // Put aside: the keys the snapshot held, when the plugin keeps them and
    // the bound allowed; sorted.
    std::vector<uint64_t> keys;
    bool has_keys = false;
};

struct kept_listings {
    bool keep_keys = false;  // put-aside listings keep their keys
    uint64_t next_serial = 0;
    uint64_t clock = 0;
    size_t snapshots = 0;  // listings holding a snapshot
    size_t entries = 0;    // entries those hold
    size_t keys = 0;       // keys put-aside listings hold
    std::list<kept_listing> listings;
};

// A table; serials begin at a random point, so cookies kept by a client
// across a restart seldom name a listing of the new run.
void kept_listings_init(kept_listings *table, bool keep_keys);

// The listing `cookie` (not 0) continues, when it is kept, belongs to
// `directory` and still knows the entries after the cookie's key (a cookie
// from before the part kept after the listing's end does not); NULL
// otherwise. Marks it used.
kept_listing *kept_listings_find(kept_listings *table, uint64_t cookie, uint64_t directory);

// A new listing of `directory` under a fresh serial, holding `snapshot` (not
// NULL). ENOMEM; 0 with *out.
int kept_listings_begin(kept_listings *table, uint64_t directory, uint64_t identity, uint64_t mark,
                        std::shared_ptr<const listing_snapshot> snapshot, kept_listing **out);

// Gives a put-aside listing its entries again: those after its `after` key,
// read from the folder anew (filtered through the mark, or by
// kept_listing_held).
void kept_listings_refill(kept_listings *table, kept_listing *listing,
                          std::shared_ptr<const listing_snapshot> snapshot);

// A page of `listing` from `cookie` reached the snapshot's end: only the
// entries after the cookie's key stay (at most a page's), to continue from
// inside that page again.
void kept_listings_reached_end(kept_listings *table, kept_listing *listing, uint64_t cookie);

// Whether a put-aside listing held `key` (always true when it kept no keys).
bool kept_listing_held(const kept_listing &listing, uint64_t key);
