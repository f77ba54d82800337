/*
 * Implements the unary file system that fskit drives. Probing names a resource and reports it
 * usable; loading has the service open a backend volume over the XPC client; unloading closes that
 * volume. loadResource sorts the source into a qevfs-iscsi URL, a request file or folder, a plain
 * folder (passthrough plugin) or an image file (duduzez plugin, with its descriptor handed over).
 * It then builds a JSON configuration, opens the backend volume, fetches its statistics and wraps
 * it all in a QEVFSVolume. The handle sits in an atomic that the volume's deactivation and
 * handle-change hooks update through a weak pointer. Container status moves between notReady,
 * ready and blocked as loads and unloads succeed or fail.
 */
#include "qevfs_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "log/qevfs_log.h"
#include "qevfs_resource_url.h"

namespace {

constexpr const char *LOG_SUBSYSTEM = "local.qevfs.iscsi.initiator.extension";
constexpr const char *LOG_CATEGORY = "FileSystem";

// A null resource counts as Kind::other, so probeResource can log before its own null check.
const char *_kind_word(const std::shared_ptr<FSResource> &resource) {
    switch (resource ? resource->kind : FSResource::Kind::other) {
        case FSResource::Kind::genericURL:
            return "generic";
        case FSResource::Kind::path:
            return "path";
        case FSResource::Kind::other:
            break;
    }
    return "unsupported";
}

// Lowers ASCII letters only; all other bytes, including UTF-8, pass unchanged.
std::string _lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Example: "/a/b.qevfs-iscsi/" gives "a/b.qevfs-iscsi"; an empty or all-slash path gives "".
std::string _trim_slashes(const std::string &path) {
    size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos) {
        return {};
    }
    size_t end = path.find_last_not_of('/');
    return path.substr(begin, end - begin + 1);
}

bool _ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Drops trailing slashes but keeps a lone "/", then takes the text after the last slash.
// "/x/img.dmg/" gives "img.dmg"; "/" gives "", and callers then fall back to the whole path.
std::string _last_component(const std::string &path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    size_t slash = trimmed.rfind('/');
    std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    return last == "/" ? std::string() : last;
}

// stat follows symbolic links, so a link to a folder counts as a folder. Any stat failure counts
// as not a folder.
bool _is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

QEVFileSystem::QEVFileSystem() : xpcClient_(std::make_shared<QEVFSXPCClient>()) {
    // The container reports notReady with EAGAIN until a load succeeds.
    setContainerStatus({FSContainerState::notReady, FSError::posix(EAGAIN)});
}

void QEVFileSystem::didFinishLoading() {
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "QEVFS extension loaded");
}

bool QEVFileSystem::isISCSIRequestURL(const std::string &path) const {
    // Case-insensitive, with slashes trimmed first: "Disk.QEVFS-ISCSI/" matches, so a request
    // folder matches too.
    return _ends_with(_lower(_trim_slashes(path)), "." + iSCSIRequestExtension);
}

bool QEVFileSystem::isDuduzEZRequestURL(const std::string &path) const {
    std::string p = _lower(_trim_slashes(path));
    // Covers both request extensions; anything isISCSIRequestURL accepts is accepted here as well.
    return _ends_with(p, "." + iSCSIRequestExtension) || _ends_with(p, "." + imageRequestExtension);
}

FSProbeResult QEVFileSystem::probeResource(const std::shared_ptr<FSResource> &resource) {
    const char *kind = _kind_word(resource);
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "probeResource kind=%s", kind);
    FSProbeResult result;
    // The result keeps its default for a null resource, a URL of another scheme or an unsupported
    // kind.
    if (!resource) {
        return result;
    }
    if (resource->kind == FSResource::Kind::genericURL) {
        auto parts = qevfs_url_split(resource->url);
        // qevfs_url_split lowers the scheme, so this comparison ignores case.
        if (!parts || parts->scheme != iSCSIRequestExtension) {
            return result;
        }
        result.result = FSProbeResult::Result::usable;
        // A URL without an authority host gets a fixed name.
        result.name = parts->host ? *parts->host : "iSCSI LUN";
        result.containerID = fs_new_uuid_text();
        return result;
    }
    if (resource->kind == FSResource::Kind::path) {
        // A path is reported usable without checking that it exists; loadResource does the stat.
        result.result = FSProbeResult::Result::usable;
        if (isDuduzEZRequestURL(resource->url)) {
            result.name = "iSCSI LUN";
        } else {
            std::string last = _last_component(resource->url);
            // Example: "/v/photos/" is named "photos".
            result.name = last.empty() ? resource->url : last;
        }
        result.containerID = fs_new_uuid_text();
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO,
                  "probeResource result=usable kind=%s", kind);
    }
    return result;
}

FSResult<std::shared_ptr<FSVolume>> QEVFileSystem::loadResource(
    const std::shared_ptr<FSResource> &resource, const FSTaskOptions &options) {
    using Result = FSResult<std::shared_ptr<FSVolume>>;
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "loadResource entered");
    bool generic = resource && resource->kind == FSResource::Kind::genericURL;
    bool path_resource = resource && resource->kind == FSResource::Kind::path;
    // A null resource or another kind is rejected before resource is dereferenced.
    if (!generic && !path_resource) {
        return Result::failure(FSError::posix(EINVAL));
    }
    const std::string &url = resource->url;
    // The service takes its configuration as JSON text, which holds UTF-8
    // only: a source named otherwise cannot be handed on.
    if (!FSFileName(url).string()) {
        return Result::failure(FSError::posix(EINVAL));
    }
    // iscsi covers both a URL and a .qevfs-iscsi request path. request covers both request
    // extensions; such sources go to the service as a request_path and are not inspected here.
    bool iscsi_request = path_resource && isISCSIRequestURL(url);
    bool request = path_resource && isDuduzEZRequestURL(url);
    bool iscsi = generic || iscsi_request;
    // For a generic URL only its path part is logged, leaving the host and query out of the log.
    std::string log_path =
        path_resource ? url : (qevfs_url_split(url) ? qevfs_url_split(url)->path : "");
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO,
              "load request url=%s isISCSI=%d pathResource=%d", log_path.c_str(), iscsi,
              path_resource);
    bool folder = false;
    // Request sources are not stat'ed. For other paths any stat failure is reported as ENOENT, and
    // the mode decides folder versus image.
    if (path_resource && !request) {
        struct stat st;
        if (stat(url.c_str(), &st) != 0) {
            return Result::failure(FSError::posix(ENOENT));
        }
        folder = S_ISDIR(st.st_mode);
    }
    // -f is refused with ENOTSUP after the source checks and before any state changes.
    if (options.contains("-f")) {
        return Result::failure(FSError::posix(ENOTSUP));
    }

    // unloadResource later accepts only this same resource pointer.
    loadedResource_ = resource;
    // --rdonly also chooses O_RDONLY over O_RDWR | O_SYNC when an image file is opened below.
    readOnly_ = options.contains("--rdonly");

    std::string plugin;
    nlohmann::json config = nlohmann::json::object();
    int image_fd = -1;
    if (generic) {
        plugin = "duduzez";
        if (qevfs_iscsi_url_config(url, readOnly_, &config) != 0) {
            return Result::failure(FSError::posix(EINVAL));
        }
    } else if (request) {
        plugin = "duduzez";
        // A request folder is read through its request.json; a request file is used as is.
        std::string request_file = _is_folder(url) ? url + "/request.json" : url;
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Loading request path=%s isISCSI=%d",
                  request_file.c_str(), iscsi_request);
        config["request_path"] = request_file;
        config["read_only"] = readOnly_;
        if (iscsi_request) {
            // Only a .qevfs-iscsi request gets block_type; an image request carries just the path
            // and read-only flag.
            config["block_type"] = "iscsi";
        }
    } else if (folder) {
        plugin = "passthrough";
        config["root_path"] = url;
        config["read_only"] = readOnly_;
    } else {
        plugin = "duduzez";
        config["image_path"] = url;
        config["read_only"] = readOnly_;
        // The image is opened here and its descriptor passed with openVolume. It is closed after
        // that call whether the open succeeds or fails.
        image_fd = open(url.c_str(), (readOnly_ ? O_RDONLY : O_RDWR | O_SYNC) | O_CLOEXEC);
        if (image_fd < 0) {
            return Result::failure(FSError::posix(errno));
        }
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Loading %s resource, readOnly=%d",
              plugin.c_str(), readOnly_);
    std::string text = config.dump();

    // Handles failures after the backend is reached: clears the stored resource, marks the
    // container blocked with the error and returns it.
    auto fail = [&](const FSError &error) {
        loadedResource_.reset();
        setContainerStatus({FSContainerState::blocked, error});
        qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "Failed to load volume: %s",
                  error.description.c_str());
        return Result::failure(error);
    };

    // A second load replaces the first: its backend volume is closed now, not
    // left open and unreachable (the service would also refuse to open the
    // same source again while it lives).
    if (uint64_t old = volumeHandle_.exchange(0); old != 0) {
        try {
            xpcClient_->closeVolume(old);
            qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Volume closed (handle=%llu)",
                      static_cast<unsigned long long>(old));
        } catch (const QEVFSXPCError &e) {
            qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "Error closing volume: %s",
                      e.description().c_str());
        }
        if (loadedVolume_) {
            // Tells the old volume its backend handle is gone before the reference to it is
            // dropped.
            loadedVolume_->markBackendVolumeClosed();
        }
    }
    loadedVolume_.reset();

    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Opening volume through backend");
    uint64_t handle;
    try {
        // Each QEVFSXPCError becomes an FSError through fail; other exception types are not caught
        // here.
        handle = xpcClient_->openVolume(plugin, text, image_fd);
    } catch (const QEVFSXPCError &e) {
        if (image_fd >= 0) {
            close(image_fd);
        }
        return fail(e.toFSError());
    }
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Backend volume opened handle=%llu",
              static_cast<unsigned long long>(handle));
    if (image_fd >= 0) {
        close(image_fd);
    }
    // Published as soon as the volume is open, and cleared again if the stats call fails.
    volumeHandle_.store(handle);
    QEVFSVolumeStatistics stats;
    try {
        stats = xpcClient_->volumeStats(handle);
    } catch (const QEVFSXPCError &e) {
        // A stats failure closes the volume just opened, ignoring any close error, and reports the
        // stats error.
        try {
            xpcClient_->closeVolume(handle);
        } catch (const QEVFSXPCError &) {
        }
        volumeHandle_.store(0);
        return fail(e.toFSError());
    }

    std::string name;
    if (iscsi) {
        // Only qevfs_iscsi_url_config puts target_address in the config. A .qevfs-iscsi request's
        // config lacks it, so such a request is named "iSCSI LUN".
        if (config.contains("target_address") && config["target_address"].is_string()) {
            name = config["target_address"].get<std::string>();
        } else if (auto parts = qevfs_url_split(url); generic && parts && parts->host) {
            name = *parts->host;
        } else {
            name = "iSCSI LUN";
        }
    } else {
        // A folder or image is named after its last path component, or after the whole path when
        // that is empty.
        name = _last_component(url);
        if (name.empty()) {
            name = url;
        }
    }

    QEVFSVolumeSetup setup;
    setup.volumeID = fs_new_uuid_text();
    setup.volumeName = name;
    setup.volumeHandle = handle;
    setup.pluginName = plugin;
    setup.volumeConfig = text;
    setup.readOnly = readOnly_;
    setup.xpcClient = xpcClient_;
    setup.cachedStats = stats;
    // Hard links are offered only for a passthrough folder.
    setup.supportsHardLinks = folder && plugin == "passthrough";
    // The hooks hold a weak pointer, so the volume does not keep the file system alive; a hook
    // that runs after the file system is gone does nothing.
    std::weak_ptr<QEVFileSystem> weak = weak_from_this();
    // A zeroed handle makes unloadResource and the next loadResource skip closeVolume.
    setup.onDeactivation = [weak] {
        if (auto self = weak.lock()) {
            self->volumeHandle_.store(0);
        }
    };
    // Keeps volumeHandle_ on the volume's current backend handle, so a later close targets that
    // one.
    setup.onHandleChange = [weak](uint64_t h) {
        if (auto self = weak.lock()) {
            self->volumeHandle_.store(h);
        }
    };
    loadedVolume_ = std::make_shared<QEVFSVolume>(std::move(setup));
    // Turns ready only after the volume exists.
    setContainerStatus({FSContainerState::ready, std::nullopt});
    qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Volume loaded: %s (handle=%llu)",
              name.c_str(), static_cast<unsigned long long>(handle));
    Result r;
    r.value = loadedVolume_;
    return r;
}

FSStatus QEVFileSystem::unloadResource(const std::shared_ptr<FSResource> &resource,
                                       const FSTaskOptions &) {
    // Only the resource stored by the last load may be unloaded. Any other resource, or a call
    // with nothing loaded, gives EINVAL.
    if (!loadedResource_ || resource != loadedResource_) {
        return FSError::posix(EINVAL);
    }
    // A handle already cleared by deactivation is not closed again. A close error is logged and
    // unloading still completes.
    if (uint64_t handle = volumeHandle_.exchange(0); handle != 0) {
        try {
            xpcClient_->closeVolume(handle);
            qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_INFO, "Volume closed (handle=%llu)",
                      static_cast<unsigned long long>(handle));
        } catch (const QEVFSXPCError &e) {
            qevfs_log(LOG_SUBSYSTEM, LOG_CATEGORY, QEVFS_LOG_ERROR, "Error closing volume: %s",
                      e.description().c_str());
        }
    }
    loadedResource_.reset();
    loadedVolume_.reset();
    readOnly_ = false;
    // Returns to the state the constructor set.
    setContainerStatus({FSContainerState::notReady, FSError::posix(EAGAIN)});
    return std::nullopt;
}
