#include "plugins/kept_listings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <random>
#include <utility>

namespace {

void hold(kept_listings *table, kept_listing *listing,
          std::shared_ptr<const listing_snapshot> snapshot) {
    table->snapshots += 1;
    table->entries += snapshot->entries.size();
    listing->snapshot = std::move(snapshot);
}

void let_go_snapshot(kept_listings *table, kept_listing *listing) {
    if (listing->snapshot) {
        table->snapshots -= 1;
        table->entries -= listing->snapshot->entries.size();
        listing->snapshot.reset();
    }
}

void let_go_keys(kept_listings *table, kept_listing *listing) {
    table->keys -= listing->keys.size();
    std::vector<uint64_t>().swap(listing->keys);
    listing->has_keys = false;
}

// Puts `listing` aside: its entries go, their keys stay when the plugin keeps
// them and they fit.
void put_aside(kept_listings *table, kept_listing *listing) {
    if (table->keep_keys) {
        const listing_snapshot &snapshot = *listing->snapshot;
        try {
            std::vector<uint64_t> keys;
            keys.reserve(snapshot.entries.size());
            for (const listing_entry &entry : snapshot.entries) {
                keys.push_back(entry.key);
            }
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            table->keys += keys.size();
            listing->keys = std::move(keys);
            listing->has_keys = true;
        } catch (const std::bad_alloc &) {
            listing->has_keys = false;  // refilled as the folder is then
        }
    }
    let_go_snapshot(table, listing);
}

// The least recently used listing other than `keep` that `pick` accepts.
template <typename Pick>
kept_listing *least_used(kept_listings *table, const kept_listing *keep, Pick pick) {
    kept_listing *found = nullptr;
    for (kept_listing &listing : table->listings) {
        if (&listing != keep && pick(listing) &&
            (found == nullptr || listing.last_use < found->last_use)) {
            found = &listing;
        }
    }
    return found;
}

// The most recently used listing other than `keep` that `pick` accepts.
template <typename Pick>
kept_listing *most_used(kept_listings *table, const kept_listing *keep, Pick pick) {
    kept_listing *found = nullptr;
    for (kept_listing &listing : table->listings) {
        if (&listing != keep && pick(listing) &&
            (found == nullptr || listing.last_use > found->last_use)) {
            found = &listing;
        }
    }
    return found;
}

// Brings what is kept within its bounds, never touching `keep` (the listing
// being served).
void enforce(kept_listings *table, const kept_listing *keep) {
    const auto held = [](const kept_listing &l) { return l.snapshot != nullptr; };
    // Listings that run in turn are each used again after about as many
    // pages as there are listings; one whose client left falls behind them.
    const uint64_t now = table->clock;
    const uint64_t left_after = 2 * static_cast<uint64_t>(table->listings.size());
    while (table->snapshots > LISTING_KEPT_SNAPSHOTS || table->entries > LISTING_KEPT_ENTRIES) {
        // Listings at their end go first, then those left long ago: a
        // client seldom comes back to them. Past those, more listings run
        // than are kept, most likely in turn: the one used last is put
        // aside, as it is the one needed last again, so that the others go
        // on from what they hold (the least recently used would be each
        // time the next one needed, and every page would read its folder).
        kept_listing *victim =
            least_used(table, keep, [&](const kept_listing &l) { return held(l) && l.ended; });
        if (victim == nullptr) {
            victim = least_used(table, keep, [&](const kept_listing &l) {
                return held(l) && now - l.last_use > left_after;
            });
        }
        if (victim == nullptr) {
            victim = most_used(table, keep, held);
        }
        if (victim == nullptr) {
            break;
        }
        put_aside(table, victim);
    }
    while (table->keys > LISTING_KEPT_KEYS) {
        kept_listing *victim =
            least_used(table, keep, [](const kept_listing &l) { return !l.keys.empty(); });
        if (victim == nullptr) {
            break;
        }
        let_go_keys(table, victim);
    }
    while (table->listings.size() > LISTING_KEPT_RECORDS) {
        kept_listing *victim = least_used(table, keep, [](const kept_listing &) { return true; });
        if (victim == nullptr) {
            break;
        }
        let_go_snapshot(table, victim);
        let_go_keys(table, victim);
        table->listings.remove_if([victim](const kept_listing &l) { return &l == victim; });
    }
}

bool serial_in_use(const kept_listings *table, uint64_t serial) {
    return std::any_of(table->listings.begin(), table->listings.end(),
                       [serial](const kept_listing &l) { return l.serial == serial; });
}

}  // namespace

void listing_snapshot_add(listing_snapshot *snapshot, uint64_t key, std::string_view name) {
    snapshot->entries.push_back(
        {key, static_cast<uint32_t>(snapshot->names.size()), static_cast<uint32_t>(name.size())});
    snapshot->names.append(name);
}

void listing_snapshot_sort(listing_snapshot *snapshot) {
    std::sort(snapshot->entries.begin(), snapshot->entries.end(),
              [snapshot](const listing_entry &a, const listing_entry &b) {
                  if (a.key != b.key) {
                      return a.key < b.key;
                  }
                  return listing_snapshot_name(*snapshot, a) < listing_snapshot_name(*snapshot, b);
              });
    snapshot->entries.shrink_to_fit();
    snapshot->names.shrink_to_fit();
}

void kept_listings_init(kept_listings *table, bool keep_keys) {
    table->keep_keys = keep_keys;
    uint64_t seed = 0;
    try {
        seed = std::random_device{}();
    } catch (const std::exception &) {
        seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    table->next_serial = seed % LISTING_SERIALS;
}

kept_listing *kept_listings_find(kept_listings *table, uint64_t cookie, uint64_t directory) {
    const uint64_t serial = listing_cookie_serial(cookie);
    for (kept_listing &listing : table->listings) {
        if (listing.serial == serial) {
            if (listing.directory != directory || listing_cookie_key(cookie) < listing.after) {
                return nullptr;
            }
            listing.last_use = ++table->clock;
            return &listing;
        }
    }
    return nullptr;
}

int kept_listings_begin(kept_listings *table, uint64_t directory, uint64_t identity, uint64_t mark,
                        std::shared_ptr<const listing_snapshot> snapshot, kept_listing **out) {
    // Records never outnumber the serials, so a free one turns up.
    uint64_t serial = table->next_serial;
    while (serial_in_use(table, serial)) {
        serial = (serial + 1) % LISTING_SERIALS;
    }
    table->next_serial = (serial + 1) % LISTING_SERIALS;
    try {
        table->listings.emplace_back();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    kept_listing *listing = &table->listings.back();
    listing->serial = serial;
    listing->directory = directory;
    listing->identity = identity;
    listing->mark = mark;
    listing->last_use = ++table->clock;
    hold(table, listing, std::move(snapshot));
    enforce(table, listing);
    *out = listing;
    return 0;
}

void kept_listings_refill(kept_listings *table, kept_listing *listing,
                          std::shared_ptr<const listing_snapshot> snapshot) {
    let_go_snapshot(table, listing);
    let_go_keys(table, listing);
    hold(table, listing, std::move(snapshot));
    enforce(table, listing);
}

void kept_listings_reached_end(kept_listings *table, kept_listing *listing, uint64_t cookie) {
    const uint64_t key = listing_cookie_key(cookie);
    const listing_snapshot &whole = *listing->snapshot;
    const auto rest =
        std::upper_bound(whole.entries.begin(), whole.entries.end(), key,
                         [](uint64_t k, const listing_entry &entry) { return k < entry.key; });
    listing->ended = true;
    if (rest == whole.entries.begin()) {
        return;  // nothing to give back
    }
    std::shared_ptr<listing_snapshot> tail;
    try {
        tail = std::make_shared<listing_snapshot>();
        for (auto entry = rest; entry != whole.entries.end(); ++entry) {
            listing_snapshot_add(tail.get(), entry->key, listing_snapshot_name(whole, *entry));
        }
    } catch (const std::bad_alloc &) {
        return;  // the whole one stays
    }
    let_go_snapshot(table, listing);
    hold(table, listing, std::move(tail));
    listing->after = std::max(listing->after, key);
}

bool kept_listing_held(const kept_listing &listing, uint64_t key) {
    return !listing.has_keys || std::binary_search(listing.keys.begin(), listing.keys.end(), key);
}
