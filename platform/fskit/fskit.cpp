/*
 * Builds POSIX-domain errors, checks that a file name's bytes are strict UTF-8 before giving its
 * text form, and matches task options exactly. It also holds the unary file system's container
 * status as a plain copied value and formats random bytes as an upper-case version-4 UUID.
 */
#include "fskit/fskit.h"

#include <sys/random.h>

#include <cstring>

// Takes the description from strerror(code) and builds the error through the two-argument form, so
// both overloads set FS_POSIX_ERROR_DOMAIN.
FSError FSError::posix(int code) {
    return posix(code, std::strerror(code));
}

FSError FSError::posix(int code, std::string description) {
    return FSError{std::string(FS_POSIX_ERROR_DOMAIN), code, std::move(description)};
}

static bool _valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs n continuation bytes after it. For "\xC3\xA9" at i=0, n=1 and 1 < 2,
        // so the check passes; a lead byte that ends the string fails it.
        if (i + n >= s.size()) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3F);
        }
        // Rejects overlong forms, surrogates and values above 0x10FFFF. For example, C0 80 decodes
        // to 0 with n=1, which is below 0x80, and ED A0 80 decodes to 0xD800.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// An empty name is valid and yields an empty string.
std::optional<std::string> FSFileName::string() const {
    if (!_valid_utf8(data)) {
        return std::nullopt;
    }
    return data;
}

// Matching is a linear, exact, case-sensitive comparison against each option.
bool FSTaskOptions::contains(std::string_view option) const {
    for (const auto &o : taskOptions) {
        if (o == option) {
            return true;
        }
    }
    return false;
}

void FSUnaryFileSystem::setContainerStatus(FSContainerStatus status) {
    containerStatus_ = std::move(status);
}

FSContainerStatus FSUnaryFileSystem::containerStatus() const {
    return containerStatus_;
}

std::string fs_new_uuid_text() {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // A short read or a failing call is simply repeated until all 16 bytes are filled.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        }
    }
    // Sets version 4 in the high nibble of byte 6, then the variant bits 10 in the top of byte 8.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits, 36
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}
