// A "duduzez" volume: a repository on an image file or an iSCSI logical unit,
// opened as a stack of layers on the volume's own mount loop:
//
//   base device     the image file, or the iSCSI unit (opened on the loop)
//   GPT region      the volume partition of the device's GPT layout
//   data device     the base itself, or an encryption wrapper over the region
//                   (AES-256-XTS with a password, or the legacy AES-256-GCM)
//   stream          the repository's chunk stream on the data device
//   file system     started by the volume's file-system hooks (DuduzEZ)
//
// Every piece of work on the volume runs as a task on its loop through
// duduzez_volume_invoke, one at a time, while the calling thread waits.
//
// One image or unit is never open twice: the volume's source id ("image:" with
// the file's device and inode, or "iscsi:" with the portal, target and LUN) is
// reserved before any device is touched and released when the volume closes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "backend_plugin.h"
#include "block_device.h"
#include "duduzez/src/fdfs_protection.h"
#include "iscsi/iscsi_block_device.h"
#include "plugins/duduzez_config.h"
#include "plugins/kept_listings.h"
#include "runtime/mount_loop.h"

struct stream;
struct qevfs_ferrow_file_protection;
struct duduzez_volume;

inline constexpr uint32_t DUDUZEZ_ACTIVE_SOURCES = 64;
// Plain head of a region formatted with XTS: the data-io header and its
// reserved zone, up to the logical area.
inline constexpr uint64_t DUDUZEZ_XTS_PLAIN_HEAD = 8192;
inline constexpr const char *DUDUZEZ_DISK_NAME = "qevfs://image";

// Start modes handed to the file system.
inline constexpr uint32_t DUDUZEZ_MODE_FORMAT = 1;
inline constexpr uint32_t DUDUZEZ_MODE_OPEN_OR_CREATE = 2;

// What sits above the stream. Every slot runs on the volume's loop, inside a
// task; a NULL table (or slot) means a volume of the device stack only.
struct duduzez_fs_hooks {
    // After the stream is up: start the file system in `mode`, set
    // volume->fs. 0 or a positive errno.
    int (*start)(duduzez_volume *volume, uint32_t mode);
    // Shut the file system down and clear volume->fs (called only when set).
    void (*stop)(duduzez_volume *volume);
    // Before every task body of the volume (makes the volume's file system the
    // thread's current one).
    void (*enter)(duduzez_volume *volume);
};

struct duduzez_volume {
    qevfs_mount_loop *loop;
    qevfs_block_device *base_device;
    qevfs_block_device *data_device;  // the base, or a wrapper that owns the base
    uint64_t region_offset, region_length;
    ::stream *stream;
    void *fs;  // the file system's context
    uint8_t wrapped, xts_wrapped;
    uint8_t source_reserved;
    char source_id[DUDUZEZ_SOURCE_ID_SIZE];
    duduzez_config config;  // flags, keys and the iSCSI texts iscsi_config points to
    uint8_t xts_descriptor[64];
    const qevfs_file_protection_callbacks *callbacks;
    qevfs_ferrow_file_protection *provider;
    qevfs_iscsi_block_device_config iscsi_config;
    const duduzez_fs_hooks *hooks;
    // The client the open is for; set only while the open runs.
    const backend_client_check *client;
    // The figures the last statistics lines at info level gave (geometry and
    // statfs); loop thread only. Clients ask before every operation, so equal
    // figures are logged at debug level.
    uint64_t logged_stats[6];
    uint8_t stats_logged;
    // The listings kept for their next pages (kept_listings.h); loop thread
    // only. The table's serials are drawn when the volume is made.
    kept_listings listings;
    // Held by the thread whose task runs on the loop: one operation at a time,
    // and a close waits for a running operation.
    std::mutex mutex;
};

using duduzez_volume_fn = int (*)(duduzez_volume *volume, void *argument);

// Opens the volume described by `config`. `callbacks` (may be NULL) protect
// files unless the configuration names a provider, whose table then wins.
// 0 with *out; otherwise the configuration's error (duduzez_config.h), EBUSY
// when the same source is already open, ENOSPC when DUDUZEZ_ACTIVE_SOURCES
// volumes are open, ENOMEM, or the error of the layer that failed (positive),
// with BACKEND_ERROR_NO_REPOSITORY for a device that holds no repository and
// was not to be formatted. Nothing of a failed open stays behind. A format
// asks `client` (may be NULL) once the device is open, before it writes
// anything, and fails with the check's error when the client has gone.
int duduzez_volume_open(const char *config, const qevfs_file_protection_callbacks *callbacks,
                        const duduzez_fs_hooks *hooks, duduzez_volume **out,
                        const backend_client_check *client = nullptr);

// Shuts the file system, the stream and the devices down in that order on the
// loop, then frees the volume whatever the result. Waits for a running
// operation first. When the base device is an iSCSI unit that is unreachable
// already, its waits are cut short first (the shut-down writes could not reach
// it anyway); otherwise they get their chance to land. 0 or the unit's logout
// error; EINVAL for NULL.
int duduzez_volume_close(duduzez_volume *volume);

// Runs fn(volume, argument) as a task on the volume's loop and waits for it.
// fn's result; EINVAL without a volume or function; the spawn's error when the
// task could not be posted or was dropped.
int duduzez_volume_invoke(duduzez_volume *volume, duduzez_volume_fn fn, void *argument);

// The table of open sources. Reserve: 0; EINVAL for an empty id; EBUSY when
// reserved already; ENOSPC when all entries are taken. Release frees the entry
// equal to `id`, if any.
int duduzez_reserve_active_source(const char *id);
void duduzez_release_active_source(const char *id);
