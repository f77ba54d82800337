#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data_home.h"
#include "lib/scoped_fd.h"

namespace {

constexpr char kDefaultServiceName[] = "local.qevfs.backend";
constexpr char kRepositoryFile[] = "ferrow-repositories.json";

bool service_name_valid(const std::string &name) {
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return !name.empty();
}

// The folder and file path of a document named `name`.
int build_paths(const std::string &name, std::string *folder, std::string *file) {
    if (const int error = qevfs_state_folder(folder); error != 0) {
        return error;
    }
    *file = *folder + "/" + name;
    if (folder->size() >= STATE_PATH_MAX || file->size() >= STATE_PATH_MAX) {
        return ENAMETOOLONG;
    }
    return 0;
}

int build_initiator_paths(std::string *folder, std::string *file) {
    const std::string name = qevfs_service_name();
    if (!service_name_valid(name)) {
        return EINVAL;
    }
    return build_paths(name + ".json", folder, file);
}

// 0 or EINVAL: a NUL-free text of 1 to `max` bytes (its length in *length).
int check_text(const char *text, size_t max, size_t *length) {
    if (text == nullptr) {
        return EINVAL;
    }
    *length = strnlen(text, max + 1);
    return *length == 0 || *length > max ? EINVAL : 0;
}

}  // namespace

std::string qevfs_service_name() {
    const char *name = std::getenv("XPC_SERVICE_NAME");
    return name != nullptr && name[0] != '\0' ? std::string(name)
                                              : std::string(kDefaultServiceName);
}

int qevfs_state_document_load(const std::string &file, char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    scoped_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    size_t filled = 0;
    while (filled < capacity - 1) {
        const ssize_t got = read(fd.get(), buffer + filled, capacity - 1 - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            buffer[0] = '\0';
            return error;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    // A document that fills the buffer but for the terminator may be longer
    // than the buffer.
    if (filled >= capacity - 1) {
        buffer[0] = '\0';
        return EFBIG;
    }
    buffer[filled] = '\0';
    return 0;
}

int qevfs_state_document_save(const std::string &folder, const std::string &file, const char *text,
                              size_t length) {
    if (const int error = qevfs_make_private_folders(folder); error != 0) {
        return error;
    }
    std::string temporary = file + ".XXXXXX";
    if (temporary.size() >= STATE_PATH_MAX) {
        return ENAMETOOLONG;
    }
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    scoped_fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    int error = 0;
    if (fchmod(fd.get(), 0600) != 0) {
        error = errno;
    }
    size_t written = 0;
    while (error == 0 && written < length) {
        const ssize_t put = write(fd.get(), text + written, length - written);
        if (put < 0) {
            if (errno != EINTR) {
                error = errno;
            }
        } else if (put == 0) {
            error = EIO;
        } else {
            written += static_cast<size_t>(put);
        }
    }
    if (error == 0 && fsync(fd.get()) != 0) {
        error = errno;
    }
    if (error == 0 && close(fd.release()) != 0) {
        error = errno;
    }
    if (error == 0 && rename(name.data(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        fd.reset(-1);
        unlink(name.data());
        return error;
    }
    // The new name must survive a crash as well as the bytes.
    scoped_fd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || fsync(directory.get()) != 0) {
        return errno;
    }
    return 0;
}

int qevfs_initiator_state_load(char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    std::string folder, file;
    if (const int error = build_initiator_paths(&folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_load(file, buffer, capacity);
}

int qevfs_repository_state_load(char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    std::string folder, file;
    if (const int error = build_paths(kRepositoryFile, &folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_load(file, buffer, capacity);
}

int qevfs_initiator_state_save(const char *text) {
    size_t length = 0;
    if (const int error = check_text(text, STATE_DOCUMENT_MAX, &length); error != 0) {
        return error;
    }
    std::string folder, file;
    if (const int error = build_initiator_paths(&folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_save(folder, file, text, length);
}

int qevfs_repository_state_save(const char *text) {
    size_t length = 0;
    if (const int error = check_text(text, STATE_DOCUMENT_MAX, &length); error != 0) {
        return error;
    }
    if (text[0] != '{' || text[length - 1] != '}') {
        return EINVAL;
    }
    std::string folder, file;
    if (const int error = build_paths(kRepositoryFile, &folder, &file); error != 0) {
        return error;
    }
    return qevfs_state_document_save(folder, file, text, length);
}
