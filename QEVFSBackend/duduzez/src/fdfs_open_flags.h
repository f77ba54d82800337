// Open flags as they travel on the service's wire, and their translation into
// this host's values. The wire carries the values of the system the protocol
// was first written for; they differ from Linux (its O_CREAT, 0x200, is Linux's
// O_TRUNC), so every flag is mapped by name and nothing is passed through as a
// bare number.
#pragma once

#include <fcntl.h>

#include <cstdint>

inline constexpr uint32_t FDFS_WIRE_O_RDONLY = 0x0000;
inline constexpr uint32_t FDFS_WIRE_O_WRONLY = 0x0001;
inline constexpr uint32_t FDFS_WIRE_O_RDWR = 0x0002;
inline constexpr uint32_t FDFS_WIRE_O_ACCMODE = 0x0003;
inline constexpr uint32_t FDFS_WIRE_O_NONBLOCK = 0x0004;
inline constexpr uint32_t FDFS_WIRE_O_APPEND = 0x0008;
inline constexpr uint32_t FDFS_WIRE_O_SYNC = 0x0080;
inline constexpr uint32_t FDFS_WIRE_O_NOFOLLOW = 0x0100;
inline constexpr uint32_t FDFS_WIRE_O_CREAT = 0x0200;
inline constexpr uint32_t FDFS_WIRE_O_TRUNC = 0x0400;
inline constexpr uint32_t FDFS_WIRE_O_EXCL = 0x0800;
inline constexpr uint32_t FDFS_WIRE_O_NOCTTY = 0x20000;
inline constexpr uint32_t FDFS_WIRE_O_DIRECTORY = 0x100000;
inline constexpr uint32_t FDFS_WIRE_O_DSYNC = 0x400000;
inline constexpr uint32_t FDFS_WIRE_O_CLOEXEC = 0x1000000;

// Host open flags for a wire flags word; bits without a host meaning are
// dropped.
constexpr int fdfs_open_flags_from_wire(uint32_t wire) {
    int flags = 0;
    switch (wire & FDFS_WIRE_O_ACCMODE) {
        case FDFS_WIRE_O_WRONLY:
            flags = O_WRONLY;
            break;
        case FDFS_WIRE_O_RDWR:
            flags = O_RDWR;
            break;
        default:
            flags = O_RDONLY;
            break;
    }
    struct pair {
        uint32_t wire;
        int host;
    };
    constexpr pair table[] = {
        {FDFS_WIRE_O_NONBLOCK, O_NONBLOCK},   {FDFS_WIRE_O_APPEND, O_APPEND},
        {FDFS_WIRE_O_SYNC, O_SYNC},           {FDFS_WIRE_O_NOFOLLOW, O_NOFOLLOW},
        {FDFS_WIRE_O_CREAT, O_CREAT},         {FDFS_WIRE_O_TRUNC, O_TRUNC},
        {FDFS_WIRE_O_EXCL, O_EXCL},           {FDFS_WIRE_O_NOCTTY, O_NOCTTY},
        {FDFS_WIRE_O_DIRECTORY, O_DIRECTORY}, {FDFS_WIRE_O_DSYNC, O_DSYNC},
        {FDFS_WIRE_O_CLOEXEC, O_CLOEXEC},
    };
    for (const pair &p : table) {
        if ((wire & p.wire) != 0) {
            flags |= p.host;
        }
    }
    return flags;
}
