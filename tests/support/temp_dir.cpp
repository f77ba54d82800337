/*
 * Creates a uniquely named folder with mkdtemp under the chosen base and removes it recursively
 * when the holder is destroyed. make_sparse_file gives a file its length with ftruncate, without
 * writing any data.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qevfs_test {

TempDir::TempDir(const std::string &parent) {
    std::string base = parent;
    // An empty TMPDIR is treated as if it were unset.
    if (base.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    }
    std::string pattern = base + "/qevfs-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X's in place, which is why the pattern goes into a writable,
    // NUL-terminated buffer.
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + base);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string make_sparse_file(const std::string &path, unsigned long long size) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot create sparse file " + path);
    }
    close(fd);
    return path;
}

}  // namespace qevfs_test
