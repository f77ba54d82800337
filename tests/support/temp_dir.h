// Temporary folders for tests, removed with their contents when the holder goes.
#pragma once

#include <string>

namespace qevfs_test {

class TempDir {
  public:
    // Creates a fresh folder under $TMPDIR (or /tmp), or under `parent` if given.
    explicit TempDir(const std::string &parent = {});
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Creates (or truncates) a sparse file of `size` bytes; returns its path.
std::string make_sparse_file(const std::string &path, unsigned long long size);

}  // namespace qevfs_test
