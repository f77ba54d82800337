// Aligned scratch buffers of the block devices: base devices want their
// buffers 4096-aligned, so wrappers move data through these.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline constexpr size_t QEVFS_DEVICE_BUFFER_ALIGN = 4096;

// An owned 4096-aligned buffer; optionally wiped before it is released.
class qevfs_device_buffer {
  public:
    qevfs_device_buffer() = default;
    qevfs_device_buffer(const qevfs_device_buffer &) = delete;
    qevfs_device_buffer &operator=(const qevfs_device_buffer &) = delete;
    ~qevfs_device_buffer() { reset(); }

    // Makes the buffer at least `size` bytes (rounded up to the alignment);
    // false when memory runs out (the old contents are released then).
    bool reserve(size_t size) {
        if (size <= size_) {
            return true;
        }
        reset();
        const size_t rounded = (size + QEVFS_DEVICE_BUFFER_ALIGN - 1) / QEVFS_DEVICE_BUFFER_ALIGN *
                               QEVFS_DEVICE_BUFFER_ALIGN;
        data_ =
            static_cast<unsigned char *>(std::aligned_alloc(QEVFS_DEVICE_BUFFER_ALIGN, rounded));
        if (data_ == nullptr) {
            return false;
        }
        size_ = rounded;
        return true;
    }

    // Asks for contents to be wiped before the memory goes back.
    void set_sensitive(bool sensitive) { sensitive_ = sensitive; }

    void reset() {
        if (data_ != nullptr) {
            if (sensitive_) {
                OPENSSL_cleanse(data_, size_);
            }
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }

    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    bool sensitive_ = false;
};

inline bool qevfs_device_is_aligned(const void *pointer) {
    return reinterpret_cast<uintptr_t>(pointer) % QEVFS_DEVICE_BUFFER_ALIGN == 0;
}
