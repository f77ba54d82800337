// Sorted tables from outside: any bytes as a table image. The loader must
// refuse damaged images and answer lookups and scans on the ones it accepts,
// without reading outside the image. With the first input byte odd, the
// harness first re-seals the index and data block checksums it can find, so
// mutations reach the structural checks behind them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "duduzez/engine/buffer.h"
#include "duduzez/engine/sst_loader.h"
#include "duduzez/engine/varint.h"
#include "lib/crc32.h"

namespace {

uint64_t rd64(const std::vector<char> &img, uint64_t at) {
    return get_int64(img.data() + at);
}

void seal(std::vector<char> &img, uint64_t offset, uint64_t size) {
    if (size < 8 || offset > img.size() || img.size() - offset < size) {
        return;
    }
    const uint64_t body = size - 8;
    put_int32(img.data() + offset + body + 4, crc32_extend(0, img.data() + offset, body));
}

void reseal(std::vector<char> &img) {
    if (img.size() < 40) {
        return;
    }
    const uint64_t index_offset = rd64(img, img.size() - 40);
    const uint64_t index_size = rd64(img, img.size() - 32);
    if (index_size < 8 || index_offset > img.size() || img.size() - index_offset < index_size) {
        return;
    }
    seal(img, index_offset, index_size);
    const char *p = img.data() + index_offset;
    const char *end = p + index_size - 8;
    while (p < end) {
        uint32_t shared = 0, non_shared = 0, field = 0;
        if ((p = get_varint32(p, end, &shared)) == nullptr ||
            (p = get_varint32(p, end, &non_shared)) == nullptr ||
            (p = get_varint32(p, end, &field)) == nullptr || field == 0 ||
            static_cast<uint64_t>(end - p) < uint64_t{non_shared} + field - 1) {
            return;
        }
        const char *v = p + non_shared;
        const char *v_end = v + field - 1;
        uint64_t off = 0, size = 0;
        if ((v = get_varint64(v, v_end, &off)) == nullptr ||
            get_varint64(v, v_end, &size) == nullptr) {
            return;
        }
        if (off < index_offset && index_offset - off >= size) {
            seal(img, off, size);  // never over the index itself
        }
        p = v_end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<char> img(reinterpret_cast<const char *>(data) + 1,
                          reinterpret_cast<const char *>(data) + size);
    if ((data[0] & 1) != 0) {
        reseal(img);
    }
    sst_loader *loader = sst_loader_new_from_image(nullptr, img.data(), img.size(), 0, 1, 1);
    if (loader == nullptr) {
        return 0;
    }
    buffer *value = buffer_new(0);
    // Every index key, a key just below and just above it, and the empty key.
    std::vector<std::string> probes{"", std::string(1, '\0'), "\xff\xff"};
    for (uint64_t i = 0; i < loader->index_count && probes.size() < 64; ++i) {
        std::string k(loader->index[i].key, loader->index[i].key_length);
        probes.push_back(k);
        probes.push_back(k + '\0');
        if (!k.empty()) {
            probes.push_back(k.substr(0, k.size() - 1));
        }
    }
    for (const std::string &k : probes) {
        buffer key{};
        key.mem = const_cast<char *>(k.data());
        key.length = k.size();
        uint32_t type = 0;
        sst_loader_get(loader, &key, value, &type);
        sst_iterator *it = sst_loader_iterator_seek(loader, &key);
        for (int n = 0; n < 16 && sst_loader_iterator_valid(it); ++n) {
            sst_loader_iterator_next(it);
        }
        sst_loader_iterator_free(it);
    }
    // A whole scan; the loader accepted the table, so its entries are ordered
    // in blocks and the scan ends.
    sst_iterator *it = sst_loader_iterator(loader);
    for (uint64_t n = 0; sst_loader_iterator_valid(it) && n <= loader->entries + 1; ++n) {
        sst_loader_iterator_next(it);
    }
    sst_loader_iterator_free(it);
    buffer_free(value);
    sst_loader_free(loader);
    return 0;
}
