/*
 * Stores the service's small text documents as files in one state folder under the data home, and
 * reads them back. Each public entry first bounds the path lengths with data_home_for and gets a
 * folder descriptor from qevfs_open_state_folder. After that it works only relative to that
 * descriptor, through the *_load_at and *_save_at pair. A save writes a randomly named temporary
 * file beside the target, syncs it, renames it over the target and syncs the folder; on failure it
 * unlinks the temporary. Initiator-state saves also hold an exclusive flock on the folder
 * descriptor, which lets qevfs_initiator_state_replace compare the stored text and write with no
 * other such save in between.
 */
#include "state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "data_home.h"
#include "lib/scoped_fd.h"

namespace {

// Used when XPC_SERVICE_NAME is unset or empty; the initiator file is then this name plus ".json".
constexpr char kDefaultServiceName[] = "local.qevfs.backend";
constexpr char kRepositoryFile[] = "ferrow-repositories.json";
constexpr char kStateFolder[] = "QEVFS";
// data_home_for counts this into the save path length, and create_temporary draws the six random
// letters.
constexpr size_t kTemporarySuffix = 7;  // "." and six letters
// create_temporary retries a name collision (EEXIST) up to this many times, then gives up with
// EEXIST.
constexpr int kTemporaryAttempts = 64;

// Allows only ASCII letters, digits, '-', '.' and '_', so the derived file name has no '/' and
// stays one name inside the state folder. The empty check comes after the loop because an empty
// string passes the loop untouched.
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

// The data home, when the paths of the folder, the document `name` in it and
// (for a save) its temporary file stay within STATE_PATH_MAX - 1 bytes.
int data_home_for(const char *name, bool saving, std::string *home) {
    if (const int error = qevfs_data_home(home); error != 0) {
        return error;
    }
    // Example: home "/h" (2 bytes) gives folder 2 + 1 + 5 = 8 for "/h/QEVFS". Saving "a.json"
    // gives file 8 + 1 + 6 + 7 = 22. Neither count includes the terminator, so ">= STATE_PATH_MAX"
    // rejects any path over 1023 bytes.
    const size_t folder = home->size() + 1 + std::strlen(kStateFolder);
    const size_t file = folder + 1 + std::strlen(name) + (saving ? kTemporarySuffix : 0);
    return folder >= STATE_PATH_MAX || file >= STATE_PATH_MAX ? ENAMETOOLONG : 0;
}

// The initiator state's file name, from the service name.
int initiator_name(std::string *name) {
    const std::string service = qevfs_service_name();
    // A bad name returns EINVAL before any path is built or any file is touched.
    if (!service_name_valid(service)) {
        return EINVAL;
    }
    *name = service + ".json";
    return 0;
}

// A fresh file "<name>.XXXXXX" (0600) in the folder: its descriptor and name.
int create_temporary(int folder, const char *name, scoped_fd *fd, std::string *temporary) {
    // Each random byte picks one of these 62 characters by modulo over the length, not counting
    // the string's terminator.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        unsigned char random[kTemporarySuffix - 1];
        // A short or failed getrandom is reported as EIO and not retried.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return EIO;
        }
        *temporary = std::string(name) + ".";
        for (const unsigned char r : random) {
            *temporary += letters[r % (sizeof letters - 1)];
        }
        // O_EXCL makes an existing name fail with EEXIST instead of reusing it, and O_NOFOLLOW
        // refuses a symbolic link at that name.
        fd->reset(openat(folder, temporary->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd->get() >= 0) {
            return 0;
        }
        // Only a collision is retried; any other open error ends the search with that errno.
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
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

int qevfs_state_document_load(const char *name, char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    // Cleared before any later return, so callers always get a terminated, possibly empty, string.
    buffer[0] = '\0';
    std::string home;
    if (const int error = data_home_for(name, false, &home); error != 0) {
        return error;
    }
    scoped_fd folder;
    // Opened without the saving flag that the save path passes.
    if (const int error = qevfs_open_state_folder(home, false, &folder); error != 0) {
        return error == ENOENT ? 0 : error;  // no folder yet: no document
    }
    return qevfs_state_document_load_at(folder.get(), name, buffer, capacity);
}

int qevfs_state_document_save(const char *name, const char *text, size_t length) {
    std::string home;
    // true adds the temporary suffix to the length check, because a save also creates
    // "<name>.XXXXXX".
    if (const int error = data_home_for(name, true, &home); error != 0) {
        return error;
    }
    scoped_fd folder;
    if (const int error = qevfs_open_state_folder(home, true, &folder); error != 0) {
        return error;
    }
    return qevfs_state_document_save_at(folder.get(), name, text, length);
}

int qevfs_state_document_load_at(int folder, const char *name, char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    // O_NOFOLLOW makes a symbolic link in the document's place fail (ELOOP) instead of reading its
    // target. A missing file loads as the empty document.
    scoped_fd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    size_t filled = 0;
    // Reads at most capacity - 1 bytes, leaving room for the terminator. EINTR restarts the read,
    // and a zero read is end of file.
    while (filled < capacity - 1) {
        const ssize_t got = read(fd.get(), buffer + filled, capacity - 1 - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            // A partial document is never handed back on error.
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
        // Example: capacity 4 allows 3 bytes to be read. A 3-byte file reaches filled 3 and fails
        // here, so only 2 bytes or fewer load, matching STATE_DOCUMENT_MAX = capacity - 2.
        buffer[0] = '\0';
        return EFBIG;
    }
    buffer[filled] = '\0';
    return 0;
}

int qevfs_state_document_save_at(int folder, const char *name, const char *text, size_t length) {
    scoped_fd fd;
    std::string temporary;
    // The temporary is created in the target's own folder, so renameat can replace the target
    // within one directory.
    if (const int error = create_temporary(folder, name, &fd, &temporary); error != 0) {
        return error;
    }
    int error = 0;
    if (fchmod(fd.get(), 0600) != 0) {
        error = errno;
    }
    size_t written = 0;
    // EINTR leaves error at 0, so that write is retried. A zero-byte write becomes EIO, which ends
    // a loop that would make no progress.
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
    // The data is synced before the rename, so the name never points at contents that are not yet
    // on disk.
    if (error == 0 && fsync(fd.get()) != 0) {
        error = errno;
    }
    // release passes the descriptor to close here so its error is seen; the scoped_fd no longer
    // holds it afterwards.
    if (error == 0 && close(fd.release()) != 0) {
        error = errno;
    }
    // renameat swaps the target in one step: a reader opening the name sees either the old file or
    // the new one whole.
    if (error == 0 && renameat(folder, temporary.c_str(), folder, name) != 0) {
        error = errno;
    }
    if (error != 0) {
        // Drops any descriptor still held (by paths that failed before close), then unlinks the
        // temporary; the target keeps its previous contents.
        fd.reset(-1);
        unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    // The new name must survive a crash as well as the bytes.
    return fsync(folder) == 0 ? 0 : errno;
}

int qevfs_initiator_state_load(char *buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return EINVAL;
    }
    // Cleared before the name check, so an invalid service name also leaves an empty string.
    buffer[0] = '\0';
    std::string name;
    if (const int error = initiator_name(&name); error != 0) {
        return error;
    }
    return qevfs_state_document_load(name.c_str(), buffer, capacity);
}

int qevfs_repository_state_load(char *buffer, size_t capacity) {
    // The buffer and capacity checks happen inside qevfs_state_document_load.
    return qevfs_state_document_load(kRepositoryFile, buffer, capacity);
}

namespace {

// The initiator state's save under the state folder's lock; with `expected`,
// only while the stored document equals it (else ESTALE, the stored one in
// *stored).
int initiator_state_save_locked(const char *expected, const char *text, std::string *stored) {
    size_t length = 0;
    // The text is checked before the lock is taken, so rejected input never waits on other saves.
    if (const int error = check_text(text, STATE_DOCUMENT_MAX, &length); error != 0) {
        return error;
    }
    std::string name;
    if (const int error = initiator_name(&name); error != 0) {
        return error;
    }
    std::string home;
    if (const int error = data_home_for(name.c_str(), true, &home); error != 0) {
        return error;
    }
    scoped_fd folder;
    if (const int error = qevfs_open_state_folder(home, true, &folder); error != 0) {
        return error;
    }
    // Released when the folder is closed.
    while (flock(folder.get(), LOCK_EX) != 0) {
        // EINTR only restarts the wait. Any other flock failure aborts before anything is read or
        // written.
        if (errno != EINTR) {
            return errno;
        }
    }
    if (expected != nullptr) {
        // Uses the same STATE_DOCUMENT_CAPACITY bound as other loads, so any document a save could
        // write fits. A larger stored file gives EFBIG and the replace stops.
        std::string current(STATE_DOCUMENT_CAPACITY, '\0');
        if (const int error = qevfs_state_document_load_at(folder.get(), name.c_str(),
                                                           current.data(), current.size());
            error != 0) {
            return error;
        }
        // Shrinks to the loaded text, since the buffer was pre-filled with NULs; a missing file
        // thus compares as "".
        current.resize(std::strlen(current.c_str()));
        // Bytes are compared exactly. On a mismatch the caller gets the current text and nothing
        // is written.
        if (current != expected) {
            *stored = std::move(current);
            return ESTALE;
        }
    }
    // Still under the lock, which lasts until the folder descriptor closes after this save
    // returns.
    return qevfs_state_document_save_at(folder.get(), name.c_str(), text, length);
}

}  // namespace

int qevfs_initiator_state_save(const char *text) {
    // With expected null the comparison is skipped and stored is never touched.
    return initiator_state_save_locked(nullptr, text, nullptr);
}

int qevfs_initiator_state_replace(const char *expected, const char *text, std::string *stored) {
    // Both are needed because the conditional path compares against expected and writes *stored on
    // ESTALE.
    if (expected == nullptr || stored == nullptr) {
        return EINVAL;
    }
    return initiator_state_save_locked(expected, text, stored);
}

int qevfs_repository_state_save(const char *text) {
    size_t length = 0;
    if (const int error = check_text(text, STATE_DOCUMENT_MAX, &length); error != 0) {
        return error;
    }
    // A shape check only, with no JSON parsing: "{}" passes and " {}" fails. check_text has
    // already ensured length >= 1.
    if (text[0] != '{' || text[length - 1] != '}') {
        return EINVAL;
    }
    return qevfs_state_document_save(kRepositoryFile, text, length);
}
