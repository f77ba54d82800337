/*
 * Provides helpers for the volume tests built on duduzez_volume_invoke. on_loop runs a callable
 * against a volume that way. write_chunks, verify_chunks and used_chunks wrap stream calls in it.
 * Each chunk's contents come from chunk_pattern seeded with the chunk number plus a salt, so
 * verify_chunks only passes when it is given the same salt that write_chunks used. LogCapture
 * installs itself as the log sink for as long as it lives and collects each message's text under a
 * mutex.
 */
#include "volume_fixture.h"

#include <cerrno>
#include <cstring>

#include "duduzez/stream/stream.h"

namespace qevfs_test {

namespace {

// Turns the opaque argument back into the std::function that on_loop passed and calls it with the
// volume.
int run_body(duduzez_volume *volume, void *argument) {
    return (*static_cast<const std::function<int(duduzez_volume *)> *>(argument))(volume);
}

}  // namespace

int on_loop(duduzez_volume *volume, const std::function<int(duduzez_volume *)> &body) {
    // The const_cast only lets the function's address pass through the void pointer. run_body
    // calls the function and never changes it. The result is whatever duduzez_volume_invoke
    // returns.
    return duduzez_volume_invoke(volume, run_body,
                                 const_cast<std::function<int(duduzez_volume *)> *>(&body));
}

// Fills one chunk with a xorshift sequence and stores the 64-bit state after every step. The same
// seed always gives the same bytes. Multiplying by seed + 1 keeps seed 0 from starting the state
// at 0, where xorshift would yield only zeros. The loop writes 8 bytes per step, so
// STREAM_CHUNK_SIZE must be a multiple of 8.
std::vector<uint8_t> chunk_pattern(uint32_t seed) {
    std::vector<uint8_t> bytes(STREAM_CHUNK_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

// Allocates `count` chunks and fills each with chunk_pattern(chunk + salt). A chunk is appended to
// `chunks` only after its write succeeds. The first error is returned at once, leaving the chunks
// written before it recorded.
int write_chunks(duduzez_volume *volume, uint32_t count, uint32_t salt,
                 std::vector<uint32_t> *chunks) {
    return on_loop(volume, [&](duduzez_volume *v) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t chunk = 0;
            if (const int error = stream_alloc_chunk(v->stream, &chunk); error != 0) {
                return error;
            }
            const std::vector<uint8_t> bytes = chunk_pattern(chunk + salt);
            if (const int error =
                    stream_write_chunk(v->stream, chunk, 0, STREAM_CHUNK_SIZE, bytes.data(), 0);
                error != 0) {
                return error;
            }
            chunks->push_back(chunk);
        }
        return 0;
    });
}

// Reads each listed chunk in full and compares it with its pattern. It returns the read's own
// error, or EIO on the first chunk whose bytes differ.
int verify_chunks(duduzez_volume *volume, const std::vector<uint32_t> &chunks, uint32_t salt) {
    return on_loop(volume, [&](duduzez_volume *v) {
        std::vector<uint8_t> bytes(STREAM_CHUNK_SIZE);
        for (uint32_t chunk : chunks) {
            if (const int error =
                    stream_read_chunk(v->stream, chunk, 0, STREAM_CHUNK_SIZE, bytes.data(), 0);
                error != 0) {
                return error;
            }
            if (bytes != chunk_pattern(chunk + salt)) {
                return EIO;
            }
        }
        return 0;
    });
}

uint64_t used_chunks(duduzez_volume *volume) {
    // Stays UINT64_MAX if the stats call does not fill it. The result of on_loop is not checked.
    uint64_t used = UINT64_MAX;
    on_loop(volume, [&](duduzez_volume *v) {
        return stream_get_stats(v->stream, nullptr, &used, nullptr);
    });
    return used;
}

LogCapture::LogCapture() {
    qevfs_log_set_sink(sink, this);
}

LogCapture::~LogCapture() {
    qevfs_log_set_sink(nullptr, nullptr);
}

// The sink may be called from other threads, so lines_ is changed only under the mutex. Only the
// message text is kept.
void LogCapture::sink(void *ctx, const char *, const char *, qevfs_log_level, const char *text) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
}

// Reports whether any captured line contains `text` as a substring.
bool LogCapture::contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &line : lines_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Returns every captured line, each followed by a newline, for use in failure messages.
std::string LogCapture::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string &line : lines_) {
        out += line + "\n";
    }
    return out;
}

}  // namespace qevfs_test
