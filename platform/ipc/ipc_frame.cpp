/*
 * Turns a dictionary message into a length-prefixed binary frame and back. A frame is a 4-byte
 * body length, then version, kind, a 16-bit descriptor count, a 64-bit id, a dictionary tag and
 * the dictionary. Values are a type byte and their content, with 32-bit lengths and counts, all
 * copied in host byte order. Descriptors are not in the bytes: an fd value stores its index into a
 * list sent beside the frame, and decoding takes the frame's descriptors from the front of the
 * received queue and needs them used in index order. _encoder appends to the caller's vector;
 * _decoder reads a span and checks bounds on every read.
 */
#include "ipc/ipc_frame.h"

#include <cerrno>
#include <cstring>

namespace {

template <typename T>
void _put(std::vector<uint8_t> &out, T value) {
    // The value's raw bytes are copied without conversion, so both ends read them in the same host
    // byte order.
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

void _put_bytes(std::vector<uint8_t> &out, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
}

struct _encoder {
    std::vector<uint8_t> &out;
    std::vector<int> &fds;
    // value() measures the body from here after each value, which includes the header bytes
    // written before the dictionary.
    size_t start;  // offset of the body in `out`

    int length(size_t size) {
        // Every length and count is checked against the body limit before the 32-bit cast, so the
        // cast never truncates.
        if (size > IPC_FRAME_MAX_BODY)
            return EMSGSIZE;
        _put<uint32_t>(out, static_cast<uint32_t>(size));
        return 0;
    }

    int value(const ipc_value &v, unsigned depth) {
        _put<uint8_t>(out, static_cast<uint8_t>(v.type()));
        switch (v.type()) {
            case ipc_type::string: {
                const std::string &s = *v.as_string();
                if (int rc = length(s.size()))
                    return rc;
                _put_bytes(out, s.data(), s.size());
                break;
            }
            case ipc_type::int64:
                _put<int64_t>(out, v.as_int64());
                break;
            case ipc_type::uint64:
                _put<uint64_t>(out, v.as_uint64());
                break;
            case ipc_type::boolean:
                _put<uint8_t>(out, v.as_bool() ? 1 : 0);
                break;
            case ipc_type::data: {
                const ipc_bytes &d = *v.as_data();
                if (int rc = length(d.size()))
                    return rc;
                _put_bytes(out, d.data(), d.size());
                break;
            }
            case ipc_type::fd:
                if (v.as_fd() < 0)
                    return EBADF;
                if (fds.size() >= IPC_FRAME_MAX_FDS)
                    return E2BIG;
                // The index is this frame's descriptor position, which the decoder requires to
                // come in exactly this order.
                _put<uint32_t>(out, static_cast<uint32_t>(fds.size()));
                fds.push_back(v.as_fd());
                break;
            case ipc_type::array: {
                // The top dictionary is depth 1; a container whose depth would pass the limit is
                // refused.
                if (depth + 1 > IPC_FRAME_MAX_DEPTH)
                    return E2BIG;
                const ipc_array &a = *v.as_array();
                if (int rc = length(a.size()))
                    return rc;
                for (const ipc_value &item : a)
                    if (int rc = value(item, depth + 1))
                        return rc;
                break;
            }
            case ipc_type::dictionary:
                if (depth + 1 > IPC_FRAME_MAX_DEPTH)
                    return E2BIG;
                if (int rc = dict(*v.as_dict(), depth + 1))
                    return rc;
                break;
        }
        // Checked after each value, so an oversized body stops early rather than after the whole
        // message is written.
        return out.size() - start > IPC_FRAME_MAX_BODY ? EMSGSIZE : 0;
    }

    int dict(const ipc_dict &d, unsigned depth = 1) {
        if (d.entry_count() > IPC_FRAME_MAX_DICT_ENTRIES)
            return E2BIG;
        if (int rc = length(d.entry_count()))
            return rc;
        for (size_t i = 0; i < d.entry_count(); i++) {
            const std::string &key = d.key_at(i);
            if (int rc = length(key.size()))
                return rc;
            _put_bytes(out, key.data(), key.size());
            // Entries are encoded at their dictionary's own depth; only nested containers add one.
            if (int rc = value(d.value_at(i), depth))
                return rc;
        }
        return 0;
    }
};

struct _decoder {
    std::span<const uint8_t> in{};
    size_t pos = 0;
    // Descriptors move from here into fd values; ones no value claims are closed with the decoder.
    std::vector<ipc_fd> fds;  // this frame's descriptors
    size_t next_fd = 0;

    size_t left() const { return in.size() - pos; }

    template <typename T>
    bool get(T *value) {
        if (left() < sizeof(T))
            return false;
        std::memcpy(value, in.data() + pos, sizeof(T));
        pos += sizeof(T);
        return true;
    }

    // A length-prefixed run of bytes without NUL when `text` is set.
    bool run(std::string_view *value, bool text) {
        uint32_t size;
        // A claimed size beyond the remaining body is refused before any byte is read.
        if (!get(&size) || size > left())
            return false;
        auto *p = reinterpret_cast<const char *>(in.data() + pos);
        // Text may not contain NUL; data may hold any bytes.
        if (text && std::memchr(p, 0, size))
            return false;
        *value = std::string_view(p, size);
        pos += size;
        return true;
    }

    bool value(ipc_value *out, unsigned depth) {
        uint8_t tag;
        if (!get(&tag))
            return false;
        switch (static_cast<ipc_type>(tag)) {
            case ipc_type::string: {
                std::string_view s;
                if (!run(&s, true))
                    return false;
                *out = ipc_value::make_string(s);
                return true;
            }
            case ipc_type::int64: {
                int64_t v;
                if (!get(&v))
                    return false;
                *out = ipc_value::make_int64(v);
                return true;
            }
            case ipc_type::uint64: {
                uint64_t v;
                if (!get(&v))
                    return false;
                *out = ipc_value::make_uint64(v);
                return true;
            }
            case ipc_type::boolean: {
                uint8_t v;
                if (!get(&v) || v > 1)
                    return false;
                *out = ipc_value::make_bool(v != 0);
                return true;
            }
            case ipc_type::data: {
                std::string_view d;
                if (!run(&d, false))
                    return false;
                auto *p = reinterpret_cast<const uint8_t *>(d.data());
                *out = ipc_value::make_data(std::span<const uint8_t>(p, d.size()));
                return true;
            }
            case ipc_type::fd: {
                uint32_t index;
                // Each descriptor must be used exactly once and in order: the second fd value in a
                // frame must carry index 1.
                if (!get(&index) || index != next_fd || index >= fds.size())
                    return false;
                next_fd++;
                *out = ipc_value::make_fd(std::move(fds[index]));
                return true;
            }
            case ipc_type::array: {
                uint32_t count;
                // Each element takes at least one byte, which bounds the reservation.
                if (depth + 1 > IPC_FRAME_MAX_DEPTH || !get(&count) || count > left())
                    return false;
                ipc_array a;
                for (uint32_t i = 0; i < count; i++) {
                    ipc_value item = ipc_value::make_bool(false);
                    if (!value(&item, depth + 1))
                        return false;
                    a.append(std::move(item));
                }
                *out = ipc_value::make_array(std::move(a));
                return true;
            }
            case ipc_type::dictionary: {
                if (depth + 1 > IPC_FRAME_MAX_DEPTH)
                    return false;
                ipc_dict d;
                if (!dict(&d, depth + 1))
                    return false;
                *out = ipc_value::make_dict(std::move(d));
                return true;
            }
        }
        // A tag outside the known types falls out of the switch and refuses the frame.
        return false;
    }

    bool dict(ipc_dict *out, unsigned depth) {
        uint32_t count;
        // Each entry needs at least a 4-byte key length and a tag, so count > left() is a loose
        // early bound against huge counts.
        if (!get(&count) || count > IPC_FRAME_MAX_DICT_ENTRIES || count > left())
            return false;
        for (uint32_t i = 0; i < count; i++) {
            std::string_view key;
            // A repeated key refuses the frame, so one frame has only one reading.
            if (!run(&key, true) || out->contains(key))
                return false;
            ipc_value v = ipc_value::make_bool(false);
            if (!value(&v, depth))
                return false;
            out->set(key, std::move(v));
        }
        return true;
    }
};

}  // namespace

int ipc_frame_encode(ipc_kind kind, uint64_t id, const ipc_dict &body, std::vector<uint8_t> &out,
                     std::vector<int> &fds) {
    // Remembered so that a failed encode can roll both vectors back to what the caller passed.
    size_t prefix_at = out.size();
    size_t fds_before = fds.size();
    // A placeholder length, overwritten once the body size is known.
    _put<uint32_t>(out, 0);
    size_t start = out.size();
    _put<uint8_t>(out, IPC_FRAME_VERSION);
    _put<uint8_t>(out, static_cast<uint8_t>(kind));
    size_t fd_count_at = out.size();
    _put<uint16_t>(out, 0);
    _put<uint64_t>(out, id);
    _put<uint8_t>(out, static_cast<uint8_t>(ipc_type::dictionary));
    // A separate list numbers this frame's descriptors from 0 even when fds already holds others,
    // and leaves fds untouched on failure.
    std::vector<int> frame_fds;
    _encoder enc{out, frame_fds, start};
    int rc = enc.dict(body);
    // A dictionary with no entries never reaches value()'s size check, so the whole body is
    // checked here too.
    if (rc == 0 && out.size() - start > IPC_FRAME_MAX_BODY)
        rc = EMSGSIZE;
    if (rc != 0) {
        // Drops the partial frame, so earlier frames in out stay usable.
        out.resize(prefix_at);
        fds.resize(fds_before);
        return rc;
    }
    auto body_length = static_cast<uint32_t>(out.size() - start);
    std::memcpy(out.data() + prefix_at, &body_length, sizeof body_length);
    auto fd_count = static_cast<uint16_t>(frame_fds.size());
    std::memcpy(out.data() + fd_count_at, &fd_count, sizeof fd_count);
    fds.insert(fds.end(), frame_fds.begin(), frame_fds.end());
    return 0;
}

int ipc_frame_body_length(std::span<const uint8_t, 4> prefix, uint32_t *length) {
    uint32_t value;
    std::memcpy(&value, prefix.data(), sizeof value);
    // A length too small to hold the header is refused like one too large, both as EMSGSIZE.
    if (value < IPC_FRAME_HEADER_BYTES || value > IPC_FRAME_MAX_BODY)
        return EMSGSIZE;
    *length = value;
    return 0;
}

int ipc_frame_decode(std::span<const uint8_t> body, std::deque<ipc_fd> &fds, ipc_frame *out) {
    _decoder dec;
    dec.in = body;
    uint8_t version = 0, kind = 0, tag = 0;
    uint16_t fd_count = 0;
    uint64_t id = 0;
    if (!dec.get(&version) || !dec.get(&kind) || !dec.get(&fd_count) || !dec.get(&id))
        return EBADMSG;
    // The frame's descriptors leave the queue even when the frame is refused,
    // so they are closed rather than handed to the next frame.
    size_t take = fd_count < fds.size() ? fd_count : fds.size();
    for (size_t i = 0; i < take; i++) {
        dec.fds.push_back(std::move(fds.front()));
        fds.pop_front();
    }
    // Checked only after the descriptors are taken, so a refused frame still consumes its own.
    if (version != IPC_FRAME_VERSION || kind < 1 || kind > 3 || fd_count > IPC_FRAME_MAX_FDS ||
        take < fd_count)
        return EBADMSG;
    if (!dec.get(&tag) || tag != static_cast<uint8_t>(ipc_type::dictionary))
        return EBADMSG;
    ipc_dict d;
    // Trailing bytes refuse the frame, and every declared descriptor must be referenced by a
    // value.
    if (!dec.dict(&d, 1) || dec.left() != 0 || dec.next_fd != fd_count)
        return EBADMSG;
    // out is written only once the whole frame has been accepted.
    out->kind = static_cast<ipc_kind>(kind);
    out->id = id;
    out->body = std::move(d);
    return 0;
}
