#include "duduzez/engine/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/buffer.h"
#include "duduzez/engine/dbio.h"
#include "duduzez/engine/manifest_format.h"
#include "duduzez/engine/sst.h"
#include "duduzez/engine/varint.h"
#include "lib/crc32.h"

namespace {

// A body larger than this is taken for damage, not for a table set.
constexpr uint64_t kMaxBody = 256ull << 20;

uint64_t _align_up(uint64_t v) {
    return (v + MANIFEST_PAGE - 1) & ~uint64_t{MANIFEST_PAGE - 1};
}

struct xfree_deleter {
    void operator()(void *p) const { xfree(p); }
};
using aligned_bytes = std::unique_ptr<char, xfree_deleter>;

struct header_fields {
    uint64_t seq;
    uint64_t body_offset;
    uint64_t body_length;
    uint32_t body_crc;
};

bool _header_parse(const char *page, header_fields *out) {
    if (get_int32(page) != MANIFEST_MAGIC || get_int32(page + 4) != MANIFEST_VERSION) {
        return false;
    }
    if (crc32_extend(0, page, 36) != get_int32(page + 36)) {
        return false;
    }
    out->seq = get_int64(page + 8);
    out->body_offset = get_int64(page + 16);
    out->body_length = get_int64(page + 24);
    out->body_crc = get_int32(page + 32);
    return out->seq != 0 && out->body_offset >= MANIFEST_BODY_BASE &&
           out->body_offset % MANIFEST_PAGE == 0 && out->body_length <= kMaxBody;
}

// Reads the body a header names and checks it; false when it does not match.
bool _body_read(manifest *m, const header_fields &h, buffer *body) {
    if (h.body_offset + h.body_length > dbio_get_allocated_size(m->file)) {
        return false;
    }
    buffer_clear(body);
    buffer_extend_by(body, h.body_length + 1);
    if (h.body_length > 0 &&
        dbio_read(m->file, body->mem, h.body_offset, static_cast<uint32_t>(h.body_length)) != 0) {
        return false;
    }
    body->length = h.body_length;
    return crc32_extend(0, body->mem, h.body_length) == h.body_crc;
}

void _header_encode(char *page, uint64_t seq, uint64_t offset, const buffer *body) {
    std::memset(page, 0, MANIFEST_PAGE);
    put_int32(page, MANIFEST_MAGIC);
    put_int32(page + 4, MANIFEST_VERSION);
    put_int64(page + 8, seq);
    put_int64(page + 16, offset);
    put_int64(page + 24, body->length);
    put_int32(page + 32, crc32_extend(0, body->mem, body->length));
    put_int32(page + 36, crc32_extend(0, page, 36));
}

// Where the first change of an unenveloped manifest of `legacy` bytes puts a
// copy of its first header (its body follows one page later): past the old
// body, so that nothing of it is touched before the new form is whole.
uint64_t _conversion_page(uint64_t legacy) {
    return _align_up(std::max<uint64_t>(MANIFEST_BODY_BASE, legacy));
}

// The new form left by a first change whose header pages were not (or only
// partly) written: the copy of the header past the old body, when it and the
// body it names are intact.
bool _conversion_read(manifest *m, uint64_t legacy, header_fields *out, buffer *body) {
    const uint64_t at = _conversion_page(legacy);
    if (at + MANIFEST_PAGE > dbio_get_allocated_size(m->file)) {
        return false;
    }
    aligned_bytes page(static_cast<char *>(xmalloc(MANIFEST_PAGE)));
    if (page == nullptr || dbio_read(m->file, page.get(), at, MANIFEST_PAGE) != 0) {
        return false;
    }
    header_fields h{};
    if (!_header_parse(page.get(), &h) || h.seq != 1 || h.body_offset != at + MANIFEST_PAGE ||
        !_body_read(m, h, body)) {
        return false;
    }
    *out = h;
    return true;
}

}  // namespace

// ---- Body -----------------------------------------------------------------------

void manifest_body_encode(buffer *out, uint32_t immutable_log_id, uint32_t active_log_id,
                          uint32_t file_counter, const sst_version *v) {
    buffer_putvarint32(out, immutable_log_id);
    buffer_putvarint32(out, active_log_id);
    buffer_putvarint32(out, file_counter);
    for (uint32_t level = 0; level < SST_LEVELS; ++level) {
        const auto &files = v->files[level];
        buffer_putvarint32(out, static_cast<uint32_t>(files.size()));
        buffer_putvarint32(out, file_counter);
        for (const sst_metadata *f : files) {
            buffer_putvarint32(out, f->number);
            buffer_putvarint32(out, f->seq);
            buffer_putvarint32(out, static_cast<uint32_t>(f->smallest->length));
            buffer_putnstr(out, f->smallest->mem, f->smallest->length);
            buffer_putvarint32(out, static_cast<uint32_t>(f->largest->length));
            buffer_putnstr(out, f->largest->mem, f->largest->length);
            buffer_putvarint32(out, static_cast<uint32_t>(f->allowed_seeks));
        }
    }
}

int manifest_body_decode(const char *data, uint64_t length, manifest_state *out) {
    const char *p = data;
    const char *limit = data + length;
    auto u32 = [&](uint32_t *v) {
        p = p == nullptr ? nullptr : get_varint32(p, limit, v);
        return p != nullptr;
    };
    auto bytes = [&](std::string *s) {
        uint32_t n = 0;
        if (!u32(&n) || static_cast<uint64_t>(limit - p) < n) {
            p = nullptr;
            return false;
        }
        s->assign(p, n);
        p += n;
        return true;
    };
    *out = manifest_state{};
    if (!u32(&out->immutable_log_id) || !u32(&out->active_log_id) || !u32(&out->file_counter)) {
        return EBADMSG;
    }
    for (uint32_t level = 0; level < SST_LEVELS && p < limit; ++level) {
        uint32_t count = 0;
        uint32_t counter_copy = 0;
        if (!u32(&count) || !u32(&counter_copy)) {
            return EBADMSG;
        }
        // Every file takes at least seven bytes; a larger count is damage.
        if (count > static_cast<uint64_t>(limit - p) / 7 + 1) {
            return EBADMSG;
        }
        DBG_LOG(DBG_LOG_DEBUG, "level %d: %d files, sign: %x\n", level, count, counter_copy);
        for (uint32_t i = 0; i < count; ++i) {
            manifest_file_entry e;
            uint32_t seeks = 0;
            if (!u32(&e.number) || !u32(&e.seq) || !bytes(&e.smallest) || !bytes(&e.largest) ||
                !u32(&seeks)) {
                return EBADMSG;
            }
            e.allowed_seeks = static_cast<int32_t>(seeks);
            out->levels[level].push_back(std::move(e));
        }
    }
    return 0;
}

// ---- Record and storage ---------------------------------------------------------

manifest *manifest_new(sst *set, uint32_t lsn) {
    auto *m = static_cast<manifest *>(std::calloc(1, sizeof(manifest)));
    if (m == nullptr) {
        return nullptr;
    }
    if (dbio_probe(&m->file, set->driver, set->back_stream) != 0) {
        std::free(m);
        return nullptr;
    }
    m->lsn = lsn;
    std::snprintf(m->name, sizeof m->name, "%s/manifest", set->path);
    return m;
}

void manifest_free(manifest *m) {
    if (m == nullptr) {
        return;
    }
    if (m->file->handle != nullptr) {
        dbio_close(m->file);
    }
    dbio_free(m->file);
    std::free(m);
}

int manifest_open(manifest *m) {
    if (m->file->handle != nullptr) {
        return 0;
    }
    return dbio_open(m->file, m->name, m->lsn, DBIO_TAG_MANIFEST);
}

int manifest_load(manifest *m, buffer *body) {
    int rc = manifest_open(m);
    if (rc != 0) {
        return rc;
    }
    const uint64_t allocated = dbio_get_allocated_size(m->file);
    header_fields best{};
    bool any_header = false;
    if (allocated >= 2 * MANIFEST_PAGE) {
        aligned_bytes pages(static_cast<char *>(xmalloc(2 * MANIFEST_PAGE)));
        if (pages == nullptr) {
            return ENOMEM;
        }
        rc = dbio_read(m->file, pages.get(), 0, 2 * MANIFEST_PAGE);
        if (rc != 0) {
            return rc;
        }
        header_fields h[2];
        const bool ok[2] = {_header_parse(pages.get(), &h[0]),
                            _header_parse(pages.get() + MANIFEST_PAGE, &h[1])};
        any_header = ok[0] || ok[1];
        // Newest first; a header whose body does not match never took effect.
        int order[2] = {0, 1};
        if (ok[0] && ok[1] && h[1].seq > h[0].seq) {
            order[0] = 1;
            order[1] = 0;
        }
        for (int i : order) {
            if (ok[i] && _body_read(m, h[i], body)) {
                best = h[i];
                break;
            }
        }
    }
    if (best.seq != 0) {
        m->seq = best.seq;
        m->body_offset = best.body_offset;
        m->body_length = best.body_length;
        m->legacy_length = 0;
        return 0;
    }
    if (any_header) {
        DBG_LOG(DBG_LOG_ERROR, "manifest %u: no header names an intact body\n", m->lsn);
        return EBADMSG;
    }
    // The unenveloped form: the body from offset 0, its length the data size.
    const uint64_t size = dbio_get_data_size(m->file);
    if (size == 0 || size > kMaxBody || size > allocated) {
        DBG_LOG(DBG_LOG_ERROR, "manifest %u: no manifest stored (size %lu)\n", m->lsn,
                static_cast<unsigned long>(size));
        return EBADMSG;
    }
    // A first change that stopped while writing a header page may have torn
    // the old body under it; its new form, stored whole past the old body,
    // is in force then.
    header_fields converted{};
    if (_conversion_read(m, size, &converted, body)) {
        DBG_LOG(DBG_LOG_WARNING, "manifest %u: conversion to the enveloped form completed\n",
                m->lsn);
        m->seq = converted.seq;
        m->body_offset = converted.body_offset;
        m->body_length = converted.body_length;
        // Until a header page names a body, the copy and its body stay
        // untouched: the next change goes past them.
        m->legacy_length = converted.body_offset + converted.body_length;
        return 0;
    }
    buffer_clear(body);
    buffer_extend_by(body, size + 1);
    rc = dbio_read(m->file, body->mem, 0, static_cast<uint32_t>(size));
    if (rc != 0) {
        return rc;
    }
    body->length = size;
    m->seq = 0;
    m->body_offset = 0;
    m->body_length = 0;
    m->legacy_length = size;
    return 0;
}

int manifest_store(manifest *m, const buffer *body) {
    if (body->length > kMaxBody) {
        return EFBIG;
    }
    const uint64_t seq = m->seq + 1;
    const uint64_t lower = _align_up(std::max<uint64_t>(MANIFEST_BODY_BASE, m->legacy_length));
    uint64_t offset = lower;
    // The first change of an unenveloped manifest: both header pages lie in
    // the old body, so a header write torn there would leave neither form
    // readable. A copy of the header goes past the old body first, its body
    // right after it; only then are the header pages written.
    const bool converting = m->seq == 0 && m->legacy_length > 0;
    if (converting) {
        offset = _conversion_page(m->legacy_length) + MANIFEST_PAGE;
    }
    // Never write over the body in force: take the front when it fits below it,
    // else the space after it.
    if (m->seq != 0 && lower + body->length > m->body_offset) {
        offset = std::max(lower, _align_up(m->body_offset + m->body_length));
    }
    const uint64_t padded = _align_up(body->length == 0 ? 1 : body->length);
    aligned_bytes out(static_cast<char *>(xmalloc(padded)));
    aligned_bytes page(static_cast<char *>(xmalloc(MANIFEST_PAGE)));
    if (out == nullptr || page == nullptr) {
        return ENOMEM;
    }
    std::memset(out.get(), 0, padded);
    std::memcpy(out.get(), body->mem, body->length);
    int rc = dbio_write(m->file, out.get(), offset, static_cast<uint32_t>(padded));
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "manifest %u: body write failed, err: %d\n", m->lsn, rc);
        return rc;
    }
    _header_encode(page.get(), seq, offset, body);
    if (converting) {
        rc = dbio_write(m->file, page.get(), offset - MANIFEST_PAGE, MANIFEST_PAGE);
        if (rc != 0) {
            DBG_LOG(DBG_LOG_ERROR, "manifest %u: header copy write failed, err: %d\n", m->lsn, rc);
            return rc;
        }
    }
    rc = dbio_write(m->file, page.get(), (seq % 2) * MANIFEST_PAGE, MANIFEST_PAGE);
    if (rc != 0) {
        DBG_LOG(DBG_LOG_ERROR, "manifest %u: header write failed, err: %d\n", m->lsn, rc);
        return rc;
    }
    m->seq = seq;
    m->body_offset = offset;
    m->body_length = body->length;
    m->legacy_length = 0;
    return 0;
}
