// Wire format of the local IPC layer (both ends run on the same machine, so
// integers are in host byte order).
//
// frame  = u32 body_length, body                       (body_length <= IPC_FRAME_MAX_BODY)
// body   = u8 version (1), u8 kind, u16 fd_count, u64 id, value   (value is a dictionary)
// value  = u8 tag (ipc_type), payload:
//   string      u32 length, bytes (no NUL)
//   int64       8 bytes           uint64   8 bytes
//   bool        u8 0 or 1
//   data        u32 length, bytes
//   fd          u32 index: the next descriptor of the frame (0, 1, 2... in order)
//   array       u32 count, values
//   dictionary  u32 count, (u32 key_length, key bytes (no NUL, unique), value)*
//
// The frame's descriptors travel with SCM_RIGHTS on the same sendmsg as its
// first byte. Every length and count is checked against what is left of the
// body, nesting is bounded, and every descriptor must be used exactly once, so
// a decoder never allocates more than the body can hold and never leaves a
// descriptor unowned.
#pragma once

#include "ipc/ipc_message.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

// Largest body accepted: a 1 MiB write with its keys fits with room to spare.
inline constexpr uint32_t IPC_FRAME_MAX_BODY = 4u << 20;
inline constexpr uint32_t IPC_FRAME_HEADER_BYTES = 12;
inline constexpr uint8_t IPC_FRAME_VERSION = 1;
// Deepest nesting of arrays and dictionaries (the top dictionary is level 1).
inline constexpr unsigned IPC_FRAME_MAX_DEPTH = 16;
// Most entries of one dictionary: protocol dictionaries hold a few dozen keys,
// and the bound keeps the duplicate-key check cheap on hostile input.
inline constexpr uint32_t IPC_FRAME_MAX_DICT_ENTRIES = 256;
// Most descriptors one frame may carry.
inline constexpr unsigned IPC_FRAME_MAX_FDS = 16;

enum class ipc_kind : uint8_t {
    request = 1,  // wants a reply naming its id
    oneway = 2,   // no reply wanted
    reply = 3,    // answers the request whose id it carries
};

struct ipc_frame {
    ipc_kind kind = ipc_kind::oneway;
    uint64_t id = 0;
    ipc_dict body;
};

// Appends the whole frame (length prefix included) to `out` and the borrowed
// descriptor numbers, in wire order, to `fds`. Returns 0, EMSGSIZE when the
// body would exceed IPC_FRAME_MAX_BODY or a string/key/data is too long,
// E2BIG when the message nests too deeply, a dictionary has too many entries
// or the message holds too many descriptors; EBADF for an empty descriptor.
int ipc_frame_encode(ipc_kind kind, uint64_t id, const ipc_dict &body, std::vector<uint8_t> &out,
                     std::vector<int> &fds);

// Reads the body length from a 4-byte prefix; returns 0 or EMSGSIZE when it
// is below the header size or above IPC_FRAME_MAX_BODY.
int ipc_frame_body_length(std::span<const uint8_t, 4> prefix, uint32_t *length);

// Decodes one body (the bytes after the length prefix). The frame's
// descriptors are taken from the front of `fds` (descriptors received so far,
// in order). Returns 0, or EBADMSG for any malformed body (unknown version,
// kind or tag; a length past the end; trailing bytes; a NUL or duplicate key;
// too many dictionary entries;
// too deep; a descriptor missing or used out of order). On failure `out` is
// untouched and the frame's descriptors that were taken are closed.
int ipc_frame_decode(std::span<const uint8_t> body, std::deque<ipc_fd> &fds, ipc_frame *out);
