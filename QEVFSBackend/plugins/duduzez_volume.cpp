/*
 * Opens, serves and closes duduzez volumes. duduzez_volume_open reads the configuration, reserves
 * the source id in a process-wide table, creates the mount loop, and then runs
 * initialize_filesystem on that loop. initialize_filesystem opens the iSCSI unit, finds the GPT
 * region, picks the data device, opens or creates the stream and calls the start hook. Every task
 * goes through duduzez_volume_invoke, which posts a call_record kept on the caller's stack and
 * blocks under the volume mutex until the loop finishes or drops it. A close and a failed open
 * both run shutdown_filesystem on the loop, which takes the layers down in reverse, then destroy
 * the loop and free the volume.
 */
#include "plugins/duduzez_volume.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "backend_plugin.h"
#include "duduzez/compat/scheduler.h"
#include "duduzez/file_stream/file_stream.h"
#include "duduzez/stream/data_io_format.h"
#include "encrypted_block_device.h"
#include "encryption_key_store.h"
#include "ferrow_file_protection.h"
#include "gpt_layout.h"
#include "header_encrypted_block_device.h"
#include "lib/byte_order.h"
#include "log/qevfs_log.h"

namespace {

// Block size used only for image files opened by path or descriptor.
constexpr uint32_t kImageBlockSize = 4096;

// The format attribute lets the compiler check each format string against its arguments.
void log_at(qevfs_log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_at(qevfs_log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    qevfs_logv("local.qevfs.backend", "duduzez", level, format, args);
    va_end(args);
}

// ---- the table of open sources ----

std::mutex active_sources_lock;
// Source ids of open volumes, guarded by active_sources_lock; an empty string marks a free entry.
std::array<std::string, DUDUZEZ_ACTIVE_SOURCES> active_sources;

// ---- running work on the loop ----

struct call_record {
    // One invocation passed from a waiting caller to the loop. It lives on the caller's stack,
    // which stays valid because the caller waits until done is set, whether the task ran or was
    // dropped.
    duduzez_volume *volume;
    duduzez_volume_fn fn;
    void *argument;
    std::mutex mutex;
    std::condition_variable done_condition;
    // Set under mutex together with result. The waiter's predicate reads it, so a finish that
    // comes before the wait starts is not missed.
    bool done = false;
    int result = 0;
};

void finish_call(call_record *record, int result) {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->result = result;
    record->done = true;
    record->done_condition.notify_all();
}

// Runs the enter hook first, so fn sees this volume's file system as the current one, then hands
// fn's result to the waiter.
void run_duduzez_call(qevfs_mount_loop *, void *arg) {
    auto *record = static_cast<call_record *>(arg);
    duduzez_volume *volume = record->volume;
    if (volume->hooks != nullptr && volume->hooks->enter != nullptr) {
        volume->hooks->enter(volume);
    }
    finish_call(record, record->fn(volume, record->argument));
}

void drop_duduzez_call(void *arg, int error) {
    // A zero error still becomes ECANCELED, so the waiter never takes a dropped call for success.
    finish_call(static_cast<call_record *>(arg), error != 0 ? error : ECANCELED);
}

// ---- start and shut-down on the loop ----

bool is_iscsi_device(const qevfs_block_device *device) {
    // iSCSI units are told apart from other devices by their ops table.
    return device != nullptr && device->ops == &iscsi_block_device_ops;
}

// Closes a device taken off the volume: an iSCSI unit logs out on this loop.
int close_device(duduzez_volume *volume, qevfs_block_device *device) {
    if (device == nullptr) {
        return 0;
    }
    if (is_iscsi_device(device)) {
        return qevfs_iscsi_block_device_close_await(volume->loop, device);
    }
    qevfs_block_device_close(device);
    return 0;
}

// Takes the layers down top to bottom and leaves every layer field null, so a repeated call has
// nothing left to close. A wrapper is detached to get back the device beneath it. Only that
// device, or base_device when none comes back, is closed, so the base is closed once.
int shutdown_filesystem(duduzez_volume *volume, void *) {
    if (volume->fs != nullptr && volume->hooks != nullptr && volume->hooks->stop != nullptr) {
        volume->hooks->stop(volume);
    }
    volume->fs = nullptr;
    if (volume->stream != nullptr) {
        stream_fini_qevfs_block_device(volume->stream);
        volume->stream = nullptr;
    }
    qevfs_block_device *taken = nullptr;
    if (volume->wrapped != 0) {
        taken = volume->xts_wrapped != 0
                    ? qevfs_header_encrypted_block_device_detach(volume->data_device)
                    : qevfs_encrypted_block_device_detach(volume->data_device);
        volume->wrapped = 0;
        volume->xts_wrapped = 0;
        volume->data_device = nullptr;
    } else if (volume->data_device != nullptr) {
        taken = volume->data_device;
        volume->data_device = nullptr;
    }
    if (taken == nullptr) {
        taken = volume->base_device;
    }
    volume->base_device = nullptr;
    return close_device(volume, taken);
}

// The device the stream lives on: the base itself, or an encryption wrapper
// over the GPT region that then owns the base.
int choose_data_device(duduzez_volume *volume) {
    duduzez_config &config = volume->config;
    qevfs_block_device *base = volume->base_device;
    // Nothing on the device is read for a format. With xts, a fresh descriptor is made from the
    // master key, and the wrapper leaves the first DUDUZEZ_XTS_PLAIN_HEAD bytes of the region
    // plain.
    if (config.format != 0) {
        if (config.xts == 0) {
            volume->data_device = base;  // a legacy flag means nothing to a format
            return 0;
        }
        uint8_t descriptor[QEVFS_HEADER_ENCRYPTION_DESCRIPTOR_SIZE];
        int error = qevfs_header_encryption_descriptor_create(config.master_key, descriptor);
        qevfs_block_device *wrapper = nullptr;
        if (error == 0) {
            error = qevfs_header_encrypted_block_device_open_region(
                base, config.master_key, descriptor, volume->region_offset, volume->region_length,
                DUDUZEZ_XTS_PLAIN_HEAD, &wrapper);
        }
        if (error == 0) {
            // Kept for initialize_filesystem, which hands it to the new encrypted stream; the
            // local copy is wiped on every path.
            std::memcpy(volume->xts_descriptor, descriptor, sizeof(descriptor));
            volume->data_device = wrapper;
            volume->wrapped = 1;
            volume->xts_wrapped = 1;
        }
        OPENSSL_cleanse(descriptor, sizeof(descriptor));
        return error;
    }
    if (config.legacy != 0) {
        uint8_t key[QEVFS_ENCRYPTION_KEY_SIZE];
        uint8_t check[32];
        int error = 0;
        if (config.key_given != 0) {
            std::memcpy(key, config.region_key, sizeof(key));
            SHA256(key, sizeof(key), check);
        } else {
            // Without a key in the configuration, the key is loaded or created under this volume's
            // source id.
            error = qevfs_encryption_key_load_or_create(volume->source_id, 0, key, check);
        }
        qevfs_block_device *wrapper = nullptr;
        if (error == 0) {
            error = qevfs_encrypted_block_device_open_region(
                base, key, check, 0, volume->region_offset, volume->region_length, &wrapper);
        }
        // Key material is wiped whether or not the wrapper opened.
        OPENSSL_cleanse(key, sizeof(key));
        OPENSSL_cleanse(check, sizeof(check));
        if (error == 0) {
            volume->data_device = wrapper;
            volume->wrapped = 1;
        }
        return error;
    }
    // Existing repository, not legacy: its on-disk header says whether it is XTS-encrypted.
    uint8_t header[QEVFS_HEADER_ENCRYPTION_DISK_HEADER_SIZE];
    int error = qevfs_header_encryption_read_disk_header_region(base, volume->region_offset,
                                                                volume->region_length, header);
    if (error == 0) {
        if ((get_le16(header + DATA_IO_OFF_FLAGS) & DATA_IO_FLAG_DESCRIPTOR) != 0) {
            if (config.password_given == 0) {
                // An encrypted repository cannot be opened without the password's master key.
                error = EACCES;
            } else {
                // The plain head is the header plus its reserved zone, rounded up to a 4096-byte
                // boundary. For example, a total of 5000 bytes gives (5000 + 4095) & ~4095 = 8192.
                const uint64_t head = (uint64_t{get_le32(header + DATA_IO_OFF_RESERVED)} +
                                       DATA_IO_HEADER_SIZE + 4095) &
                                      ~uint64_t{4095};
                qevfs_block_device *wrapper = nullptr;
                error = qevfs_header_encrypted_block_device_open_region(
                    base, config.master_key, header + DATA_IO_OFF_DESCRIPTOR, volume->region_offset,
                    volume->region_length, head, &wrapper);
                if (error == 0) {
                    volume->data_device = wrapper;
                    volume->wrapped = 1;
                    volume->xts_wrapped = 1;
                }
            }
        } else if (config.xts != 0) {
            // A plain repository opened with xts requested is refused instead of being served
            // unencrypted.
            error = EBADMSG;
        } else {
            volume->data_device = base;
        }
    }
    OPENSSL_cleanse(header, sizeof(header));
    return error;
}

// Where the stream lies on the data device. Unwrapped, it is the base's GPT region. A wrapper
// already maps the region, so the stream starts at 0 and spans the wrapper's size: 1000 blocks of
// 4096 bytes give 4096000 bytes.
int stream_region(duduzez_volume *volume, uint64_t *offset, uint64_t *length) {
    if (volume->wrapped == 0) {
        *offset = volume->region_offset;
        *length = volume->region_length;
        return 0;
    }
    qevfs_block_device_geometry geometry{};
    int error = qevfs_block_device_get_geometry(volume->data_device, &geometry);
    if (error == 0 &&
        (geometry.block_size == 0 || geometry.block_count > UINT64_MAX / geometry.block_size)) {
        error = EOVERFLOW;
    }
    if (error != 0) {
        log_at(QEVFS_LOG_ERROR, "stream initialization failed: %d\n", error);
        return error;
    }
    *offset = 0;
    *length = geometry.block_size * geometry.block_count;
    return 0;
}

// Stream calls may report errors as negative values; this file returns them as positive values.
int magnitude(int error) {
    return error < 0 ? -error : error;
}

// Runs on the loop during duduzez_volume_open. On failure, whatever it opened is taken down by
// undo_open through shutdown_filesystem.
int initialize_filesystem(duduzez_volume *volume, void *) {
    duduzez_config &config = volume->config;
    int error = 0;
    if (config.is_iscsi != 0) {
        // iSCSI units are opened here on the loop; image files are opened earlier, by the calling
        // thread.
        error = qevfs_iscsi_block_device_open_await(volume->loop, &volume->iscsi_config,
                                                    &volume->base_device);
        if (error != 0) {
            log_at(QEVFS_LOG_ERROR, "iSCSI LUN open failed: %d\n", error);
            return error;
        }
    }

    // A format destroys what the device holds: it starts only for a client
    // that is still there once the device has answered, which a target may
    // do long after its client gave up (a cancelled log-on, a killed module).
    if (config.format != 0 && volume->client != nullptr && volume->client->check != nullptr &&
        (error = volume->client->check(volume->client->context)) != 0) {
        log_at(QEVFS_LOG_INFO, "format not started: its client has gone (%d)\n", error);
        return error;
    }

    qevfs_gpt_region region{};
    error = qevfs_gpt_layout_prepare(volume->base_device, config.format, &region);
    // A device without the volume's partition table was never formatted.
    const bool no_layout = error == ENOENT;
    if (error == 0) {
        volume->region_offset = region.offset;
        volume->region_length = region.length;
        error = choose_data_device(volume);
    }
    if (error != 0) {
        log_at(QEVFS_LOG_ERROR, "data device protection setup failed: %d\n", error);
        // no_layout can only be true when the layout itself failed, because choose_data_device
        // runs only after it succeeds.
        return no_layout ? BACKEND_ERROR_NO_REPOSITORY : error;
    }

    uint64_t offset = 0, length = 0;
    if ((error = stream_region(volume, &offset, &length)) != 0) {
        return error;
    }
    // An existing repository is opened over its region. A format under XTS creates an encrypted
    // stream from the descriptor and the length only, and a plain format creates a stream over the
    // region.
    if (config.format == 0) {
        error = stream_init_qevfs_block_device_region(&volume->stream, volume->data_device,
                                                      DUDUZEZ_DISK_NAME, offset, length);
    } else if (volume->xts_wrapped != 0) {
        error = stream_create_encrypted_qevfs_block_device_region(
            &volume->stream, volume->data_device, DUDUZEZ_DISK_NAME, volume->xts_descriptor,
            length);
    } else {
        error = stream_create_qevfs_block_device_region(&volume->stream, volume->data_device,
                                                        DUDUZEZ_DISK_NAME, offset, length);
    }
    if (error != 0) {
        log_at(QEVFS_LOG_ERROR, "stream initialization failed: %d\n", error);
        return magnitude(error);
    }

    uint64_t total = 0, used = 0, free_chunks = 0;
    if ((error = stream_get_stats(volume->stream, &total, &used, &free_chunks)) != 0) {
        log_at(QEVFS_LOG_ERROR, "stream stats failed: %d\n", error);
        return magnitude(error);
    }
    log_at(QEVFS_LOG_INFO,
           "DuduzEZ open stats: format=%s total_chunks=%llu used_chunks=%llu free_chunks=%llu\n",
           config.format != 0 ? "true" : "false", static_cast<unsigned long long>(total),
           static_cast<unsigned long long>(used), static_cast<unsigned long long>(free_chunks));

    uint32_t mode = DUDUZEZ_MODE_OPEN_OR_CREATE;
    // No used chunks means an empty stream. Opening one is refused unless the volume is being
    // formatted. A format must get chunk 0 from its first allocation and starts the file system in
    // DUDUZEZ_MODE_FORMAT.
    if (used == 0) {
        if (config.format == 0) {
            log_at(QEVFS_LOG_ERROR, "unformatted image cannot be opened\n");
            return BACKEND_ERROR_NO_REPOSITORY;
        }
        uint32_t chunk = UINT32_MAX;
        if ((error = stream_alloc_chunk(volume->stream, &chunk)) != 0) {
            log_at(QEVFS_LOG_ERROR, "initial chunk allocation failed: %d\n", error);
            return magnitude(error);
        }
        if (chunk != 0) {
            log_at(QEVFS_LOG_ERROR, "initial chunk allocation returned %u\n", chunk);
            return EINVAL;
        }
        mode = DUDUZEZ_MODE_FORMAT;
    }
    // Without a start hook, the volume is the device stack only and is complete here.
    if (volume->hooks == nullptr || volume->hooks->start == nullptr) {
        return 0;
    }
    return volume->hooks->start(volume, mode);
}

// ---- open and close ----

void free_volume(duduzez_volume *volume) {
    // Only a source this volume reserved is released, so an open that failed with EBUSY never
    // frees another volume's entry.
    if (volume->source_reserved != 0) {
        duduzez_release_active_source(volume->source_id);
    }
    qevfs_ferrow_file_protection_destroy(volume->provider);
    // Keys and secrets in the configuration, and the XTS descriptor, are wiped before the memory
    // is freed.
    duduzez_config_wipe(&volume->config);
    OPENSSL_cleanse(volume->xts_descriptor, sizeof(volume->xts_descriptor));
    delete volume;
}

void undo_open(duduzez_volume *volume) {
    // The layers are taken down on the loop only when something was opened, then the loop is
    // destroyed.
    if (volume->loop != nullptr) {
        if (volume->base_device != nullptr || volume->data_device != nullptr ||
            volume->stream != nullptr || volume->fs != nullptr) {
            duduzez_volume_invoke(volume, shutdown_filesystem, nullptr);
        }
        qevfs_mount_loop_destroy(volume->loop);
        volume->loop = nullptr;
    }
    // Left only when the loop could not run the shut-down: no stream or file
    // system can sit on it then.
    qevfs_block_device_close(volume->data_device != nullptr ? volume->data_device
                                                            : volume->base_device);
    free_volume(volume);
}

void fill_iscsi_config(duduzez_volume *volume) {
    // iscsi_config points into the strings of volume->config, so it is valid only as long as the
    // config is. The port is converted to network byte order, while the address is copied as
    // stored. CHAP credentials are passed only when has_chap is set.
    const duduzez_config &config = volume->config;
    qevfs_iscsi_block_device_config &iscsi = volume->iscsi_config;
    iscsi = {};
    iscsi.initiator_name = config.initiator_name;
    iscsi.target_name = config.target_name;
    iscsi.chap_username = config.has_chap != 0 ? config.chap_username : nullptr;
    iscsi.chap_secret = config.has_chap != 0 ? config.chap_secret : nullptr;
    iscsi.target_address = config.target_address_be;
    iscsi.target_port = htons(config.target_port);
    iscsi.lun = config.lun;
    iscsi.timeout_ms = config.timeout_ms;
    iscsi.max_receive_data_segment_length = config.max_receive_data_segment_length;
    iscsi.reconnect_window_ms = config.reconnect_window_ms;
    iscsi.read_only = config.read_only;
}

}  // namespace

// Every entry is checked before one is taken, so a duplicate gives EBUSY even when a free entry
// comes earlier. The first free entry is used, and ENOSPC results when all DUDUZEZ_ACTIVE_SOURCES
// are taken.
int duduzez_reserve_active_source(const char *id) {
    if (id == nullptr || id[0] == '\0') {
        return EINVAL;
    }
    std::lock_guard<std::mutex> lock(active_sources_lock);
    std::string *free_entry = nullptr;
    for (std::string &entry : active_sources) {
        if (entry == id) {
            return EBUSY;
        }
        if (entry.empty() && free_entry == nullptr) {
            free_entry = &entry;
        }
    }
    if (free_entry == nullptr) {
        return ENOSPC;
    }
    *free_entry = id;
    return 0;
}

// Clears the first equal entry; an id that is not in the table is ignored.
void duduzez_release_active_source(const char *id) {
    if (id == nullptr || id[0] == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(active_sources_lock);
    for (std::string &entry : active_sources) {
        if (entry == id) {
            entry.clear();
            return;
        }
    }
}

int duduzez_volume_invoke(duduzez_volume *volume, duduzez_volume_fn fn, void *argument) {
    // A volume whose loop was destroyed by a close or a failed open gets EINVAL here.
    if (volume == nullptr || fn == nullptr || volume->loop == nullptr) {
        return EINVAL;
    }
    // The lock is held through the whole wait. A second caller, including a close, blocks until
    // the running task returns, so tasks of one volume never overlap.
    std::lock_guard<std::mutex> volume_lock(volume->mutex);
    call_record record;
    record.volume = volume;
    record.fn = fn;
    record.argument = argument;
    const int error = qevfs_duduzez_schedule_spawn_or_fail(volume->loop, run_duduzez_call,
                                                           drop_duduzez_call, &record);
    if (error != 0) {
        return error;
    }
    std::unique_lock<std::mutex> lock(record.mutex);
    // The predicate covers spurious wakeups and a task that finished before this wait began.
    record.done_condition.wait(lock, [&] { return record.done; });
    return record.result;
}

// Steps run in order: config, source id, optional provider, reservation, loop, image device, then
// initialization on the loop. Failures before the loop exists free the volume directly; later ones
// go through undo_open.
int duduzez_volume_open(const char *config, const qevfs_file_protection_callbacks *callbacks,
                        const duduzez_fs_hooks *hooks, duduzez_volume **out,
                        const backend_client_check *client) {
    if (out == nullptr) {
        return EINVAL;
    }
    *out = nullptr;
    if (config == nullptr) {
        return EINVAL;
    }
    // Value-initialized, so every pointer and flag starts at zero; undo_open and free_volume use
    // this to tell what was opened.
    auto *volume = new (std::nothrow) duduzez_volume{};
    if (volume == nullptr) {
        return ENOMEM;
    }
    volume->hooks = hooks;
    volume->callbacks = callbacks;
    kept_listings_init(&volume->listings, false);
    int error = duduzez_config_read(config, &volume->config);
    if (error != 0) {
        free_volume(volume);
        return error;
    }
    duduzez_config &c = volume->config;
    if (c.is_iscsi != 0) {
        fill_iscsi_config(volume);
        error = duduzez_derive_iscsi_source_identifier(&c, volume->source_id);
    } else {
        error = duduzez_derive_image_source_identifier(c.image_path, c.image_fd, volume->source_id);
    }
    if (error == 0 && c.file_protection != 0) {
        error = qevfs_ferrow_file_protection_create(volume->source_id, config, &volume->provider);
        if (error == 0) {
            // A provider named by the configuration replaces the caller's callbacks with its own
            // table.
            volume->callbacks = qevfs_ferrow_file_protection_callbacks(volume->provider);
        }
    }
    if (error == 0) {
        // Reserved before any device is touched, so a second open of the same image or unit fails
        // with EBUSY without opening it.
        error = duduzez_reserve_active_source(volume->source_id);
        volume->source_reserved = error == 0 ? 1 : 0;
    }
    if (error != 0) {
        free_volume(volume);
        return error;
    }

    if ((error = qevfs_mount_loop_create(&volume->loop)) != 0) {
        volume->loop = nullptr;
        log_at(QEVFS_LOG_ERROR, "mount loop creation failed: %d\n", error);
        undo_open(volume);
        return error;
    }
    if (c.is_iscsi == 0) {
        // A descriptor given in the configuration takes precedence over the path.
        error = c.image_fd >= 0
                    ? qevfs_block_device_open_fd(c.image_fd, c.read_only, kImageBlockSize,
                                                 &volume->base_device)
                    : qevfs_block_device_open_file(c.image_path, c.read_only, kImageBlockSize,
                                                   &volume->base_device);
        if (error != 0) {
            volume->base_device = nullptr;
            log_at(QEVFS_LOG_ERROR, "image open failed for %s: %d\n", c.image_path, error);
            undo_open(volume);
            return error;
        }
    }
    // Visible only to initialize_filesystem, for its check before a format.
    volume->client = client;
    error = duduzez_volume_invoke(volume, initialize_filesystem, nullptr);
    volume->client = nullptr;
    if (error != 0) {
        undo_open(volume);
        return error;
    }
    *out = volume;
    return 0;
}

int duduzez_volume_close(duduzez_volume *volume) {
    if (volume == nullptr) {
        return EINVAL;
    }
    // A unit that is unreachable already would hold every shut-down write for
    // the whole reconnect window and lose it anyway: cut its waits short. A
    // reachable one keeps them, so the file system's last records land; and
    // the cut reaches only this device's waits, never another client's.
    qevfs_block_device *base = volume->base_device;
    if (is_iscsi_device(base) &&
        reinterpret_cast<qevfs_iscsi_block_device *>(base)->ready.load() == 0) {
        qevfs_iscsi_block_device_request_close(base);
    }
    int result = duduzez_volume_invoke(volume, shutdown_filesystem, nullptr);
    qevfs_mount_loop_destroy(volume->loop);
    volume->loop = nullptr;
    // Device fields that are still set mean the shut-down task did not complete. The device is
    // then closed here, off the loop, and EIO is reported unless an error is already set.
    if (volume->data_device != nullptr || volume->base_device != nullptr) {
        qevfs_block_device_close(volume->data_device != nullptr ? volume->data_device
                                                                : volume->base_device);
        volume->data_device = nullptr;
        volume->base_device = nullptr;
        if (result == 0) {
            result = EIO;
        }
    }
    // The volume is freed whatever the result, so the caller must not use it after this call.
    free_volume(volume);
    return result;
}
