// Closes a descriptor when it goes out of scope.
#pragma once

#include <unistd.h>

// Owns at most one descriptor, with a negative value meaning none. Copying is deleted so only one
// object closes a given descriptor; a move hands it over through release.
class scoped_fd {
  public:
    explicit scoped_fd(int fd = -1) : fd_(fd) {}
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
    scoped_fd(scoped_fd &&other) noexcept : fd_(other.release()) {}
    scoped_fd &operator=(scoped_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~scoped_fd() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd) {
        // A negative descriptor is not closed, and neither is one equal to the new value, so
        // resetting to the descriptor already held keeps it open.
        if (fd_ >= 0 && fd_ != fd) {
            close(fd_);
        }
        fd_ = fd;
    }
    // Gives up ownership without closing; the caller must close what is returned.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};
