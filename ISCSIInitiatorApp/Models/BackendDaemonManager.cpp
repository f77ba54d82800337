/*
 * Qt model that ties the window to the background service: it starts the service, holds a
 * BackendConnection, and keeps the portals, targets, connection records and settings in step with
 * the document the service stores. Blocking work runs on pool_ (four threads) or statePool_ (one
 * thread, so saves and state reads run in the order they were queued), and each result is posted
 * back to this object's thread, where every model field changes and every signal is emitted. A
 * save is a compare-and-swap against storedDocument_, merged and retried when another writer
 * stored first. Saves are held until the restore after each connect has read the stored document.
 * Log-on checks, claims, reads the CHAP secret, optionally formats, writes a request file, then
 * mounts. Log-off unmounts and closes volumes the service still holds.
 */
#include "BackendDaemonManager.h"

#include "LogOnClaim.h"
#include "ServiceLauncher.h"
#include "VolumeText.h"
#include "ipc/ipc_endpoint.h"
#include "log/qevfs_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

// 4294967 × 1000 = 4294967000, which is below 4294967295; 4294968 seconds would give 4294968000,
// which no longer fits in 32 bits.
constexpr quint32 kLargestReconnectWindowSeconds = 4294967;  // 4294967000 ms fits 32 bits
// _saveMerging refuses a document larger than this with EFBIG instead of storing one it could not
// fetch again.
constexpr qsizetype kLargestReadableDocument = 65534;        // the service reads back < 65535
// The quit-time wait is the smaller of this and the request time-out, once for the running save
// and once for the final one.
constexpr int kQuitSaveWaitMs = 15000;  // per save request when the window goes

const char *const kBeforeALun = " before opening or formatting a LUN.";

// Shared by both refusals: this window already has a log-on of the target in logOnPrograms_, or
// another process holds the target's claim.
QEVFSError alreadyLoggingOn() {
    return QEVFSError::posix(EALREADY,
                             QStringLiteral("This target is already being logged on, in this "
                                            "window or another. Wait for that log-on to finish."));
}

void progress(const QString &line) {
    // Flushed after each line so the progress shows at once even when stdout is a pipe or a file.
    std::printf("[BackendDaemonManager] %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void logLine(qevfs_log_level level, const QString &text) {
    // The text goes through "%s", so a '%' in a path or a message is printed as it is and not read
    // as a format.
    qevfs_log(BackendDaemonManager::kLogSubsystem, BackendDaemonManager::kLogCategory, level, "%s",
              text.toUtf8().constData());
}

// A clause or a program's output as the end of a sentence: trimmed, with a
// full stop unless it ends in one.
QString asSentenceEnd(const QString &text) {
    // Examples: "  done " gives "done.", "Retry?" stays "Retry?", and an empty or blank text stays
    // empty with no stop added.
    QString out = text.trimmed();
    if (!out.isEmpty() && !out.endsWith(u'.') && !out.endsWith(u'!') && !out.endsWith(u'?')) {
        out += u'.';
    }
    return out;
}

bool entryExists(const QString &path) {
    struct stat st;
    // lstat, so a symbolic link counts as an entry even when what it points to is gone.
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString canonical(const QString &text) {
    // NFC, so the same name sent once composed and once decomposed compares equal when discovery
    // matches targets.
    return text.normalized(QString::NormalizationForm_C);
}

QString homeFolder() {
    return QDir::homePath();
}

// A volume of ours stands at `path` and its request names the target `id`.
bool mountServesTarget(const MountTable &table, const QString &path, const QString &id) {
    // True only for a mount of the volume type whose source is known and for which requestTargetID
    // gives an id equal to `id`, ignoring case.
    std::optional<MountEntry> entry = table.entryAt(path);
    if (!entry || !MountTable::isVolumeType(entry->type)) {
        return false;
    }
    std::optional<QString> source = table.mountedResourcePath(path);
    if (!source) {
        return false;
    }
    std::optional<QString> requestID = requestTargetID(*source);
    return requestID && requestID->compare(id, Qt::CaseInsensitive) == 0;
}

// The processes this user can see whose working folder, root folder,
// program or an open file lies in `folder`, as "name (process N)". A look
// into /proc only: a process that hides those links is not named.
QStringList programsUsing(const QString &folder) {
    const QByteArray prefix = QFile::encodeName(folder);
    // readlink fills no terminating NUL, so only the first n bytes are used. Folder "/m/iSCSI-a"
    // matches "/m/iSCSI-a" and "/m/iSCSI-a/f", but not "/m/iSCSI-ab", because the next character
    // must be '/'.
    auto inFolder = [&](const std::string &link) {
        char target[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) < static_cast<size_t>(prefix.size())) {
            return false;
        }
        const std::string_view path(target, static_cast<size_t>(n));
        return path.starts_with(std::string_view(prefix.constData(), prefix.size())) &&
               (path.size() == static_cast<size_t>(prefix.size()) ||
                path[static_cast<size_t>(prefix.size())] == '/');
    };
    QStringList found;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        // Only the numeric entries of /proc are processes; a name starting with a letter, or with
        // '0', is skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string base = std::string("/proc/") + entry->d_name;
        bool uses = inFolder(base + "/cwd") || inFolder(base + "/root") || inFolder(base + "/exe");
        // The open files are looked at only when the working folder, root and program did not
        // already match. Each fd entry is read as a link, and "." and ".." are skipped.
        if (DIR *fds = uses ? nullptr : opendir((base + "/fd").c_str())) {
            while (dirent *fd = readdir(fds)) {
                if (fd->d_name[0] != '.' && inFolder(base + "/fd/" + fd->d_name)) {
                    uses = true;
                    break;
                }
            }
            closedir(fds);
        }
        if (!uses) {
            continue;
        }
        QFile comm(QString::fromStdString(base + "/comm"));
        // A process whose name cannot be read is still listed, as "a program".
        QString name = comm.open(QIODevice::ReadOnly)
                           ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                           : QString();
        found.append(QStringLiteral("%1 (process %2)")
                         .arg(name.isEmpty() ? QStringLiteral("a program") : name,
                              QString::fromLatin1(entry->d_name)));
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

// Log Off's unmount refused because the volume's folder is in use: which
// programs use it, where they can be found, and what to do; the unmount
// command's own output goes to the details.
QEVFSError folderInUse(const QString &mountPoint, const QStringList &users,
                       const QEVFSError &failure) {
    constexpr qsizetype kNamed = 3;
    // Examples: no users gives "a program is"; one gives "X is"; three give "A, B and C are"; five
    // give "A, B, C and 2 more programs are". "them" replaces "it" from two users on.
    QString who;
    if (users.isEmpty()) {
        who = QStringLiteral("a program is");
    } else if (users.size() == 1) {
        who = users[0] + QStringLiteral(" is");
    } else if (users.size() <= kNamed) {
        who = users.mid(0, users.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
              users.last() + QStringLiteral(" are");
    } else {
        who = users.mid(0, kNamed).join(QStringLiteral(", ")) +
              QStringLiteral(" and %1 more programs are").arg(users.size() - kNamed);
    }
    QEVFSError error = QEVFSError::posix(
        EBUSY, QStringLiteral("The target stays logged on: %1 using its folder %2. Close the files "
                              "open there and leave the folder (or quit %3), then log off again.")
                   .arg(who, mountPoint,
                        users.size() > 1 ? QStringLiteral("them") : QStringLiteral("it")));
    // The message names the folder and programs, and the unmount command's own text is kept as the
    // details.
    error.details = failure.localizedDescription();
    return error;
}

// Worker: the service's state ("active_target_ids", "detached_volumes") in
// *state, asked on `connection` and waited for.
QEVFSFailure askServiceState(const std::shared_ptr<BackendConnection> &connection, int timeoutMs,
                             ipc_dict *state) {
    ipc_dict ask;
    // A blocking request, so it must run on a worker thread. A reply without error_code leaves
    // backendError returning no failure.
    ask.set_string("method", "initiator_get_state");
    std::string description;
    const int rc =
        connection->request(ask, std::chrono::milliseconds(timeoutMs), state, &description);
    return BackendDaemonManager::backendError(rc, *state, description);
}

// One discovery's exactly-once finish: the reply, the connection's failure and
// the time-out race; the first one wins and the others are dropped.
class DiscoveryReplyGate {
  public:
    using Result = std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError>;
    // The continuation is held until finish takes it; a null continuation_ marks the gate as
    // finished.
    explicit DiscoveryReplyGate(std::function<void(Result)> continuation)
        : continuation_(std::move(continuation)) {}

    void scheduleTimeout(QObject *context, int milliseconds, std::function<void()> onTimeout) {
        // The timer is made on the calling thread and parented to `context`, so it is deleted with
        // the controller. A second call replaces the first timer, which is deleted later.
        auto *timer = new QTimer(context);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, context, std::move(onTimeout));
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (timeoutTimer_) {
                timeoutTimer_->deleteLater();
            }
            timeoutTimer_ = timer;
        }
        timer->start(milliseconds);
    }

    // Runs on the thread that owns the timer (the controller's).
    void finish(Result result) {
        // The continuation is taken and cleared under the lock, so only the first finish runs it
        // and every later call returns at once. The timer is stopped and the continuation run
        // after the lock is released, so a continuation that starts another discovery does not
        // deadlock.
        std::function<void(Result)> continuation;
        QPointer<QTimer> timer;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!continuation_) {
                return;
            }
            continuation = std::move(continuation_);
            continuation_ = nullptr;
            timer = timeoutTimer_;
            timeoutTimer_ = nullptr;
        }
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
        continuation(std::move(result));
    }

  private:
    std::mutex lock_;
    std::function<void(Result)> continuation_;
    QPointer<QTimer> timeoutTimer_;
};

}  // namespace

// Copied by value into the worker lambda. The shared programs object is the one cancelLogIn ends
// on the window's thread while the worker checks it.
struct BackendDaemonManager::VolumeRequestArguments {
    QString displayName;
    VolumeRequestParameters parameters;
    bool format = false;
    std::shared_ptr<RunningPrograms> programs;  // of the log-on: ended by a cancel
};

BackendDaemonManager::BackendDaemonManager(QObject *parent)
    : BackendDaemonManager(Options{}, parent) {}

// Each empty option gets a default. The unit folder uses XDG_CONFIG_HOME only when it is absolute;
// unset or relative, it becomes ~/.config/systemd/user. socketPath stays empty when
// ipc_socket_path fails. statePool_ has one thread so saves and state reads queued on it run one
// after another in order.
BackendDaemonManager::BackendDaemonManager(Options options, QObject *parent)
    : QObject(parent),
      options_(std::move(options)),
      mountTable_(options_.mountInfoPath),
      runner_(options_.runner ? options_.runner : std::make_shared<ProcessCommandRunner>()),
      secrets_(options_.secrets ? options_.secrets : std::make_shared<ISCSIKeychainStore>()),
      settings_(ISCSIInitiatorSettings::defaultSettings()) {
    if (options_.backendExecutable.isEmpty()) {
        options_.backendExecutable = defaultBackendExecutable();
    }
    if (options_.serviceName.isEmpty()) {
        options_.serviceName = QString::fromStdString(ipc_service_name());
    }
    if (options_.socketPath.isEmpty()) {
        std::string path;
        if (ipc_socket_path(options_.serviceName.toStdString(), &path) == 0) {
            options_.socketPath = QString::fromStdString(path);
        }
    }
    if (options_.unitFolder.isEmpty()) {
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (!config.startsWith(u'/')) {
            config = homeFolder() + QStringLiteral("/.config");
        }
        options_.unitFolder = config + QStringLiteral("/systemd/user");
    }
    pool_.setMaxThreadCount(4);
    statePool_.setMaxThreadCount(1);
    if (options_.useLegacyStore) {
        legacyConfiguration_ = loadLegacyConfiguration(QString::fromLatin1(kLegacyPersistenceKey));
    }
}

// Order matters: quitting_ stops the mount recheck loop, the runner and each log-on's programs end
// commands and the format's connection, and only then are the pools waited for, so no worker waits
// minutes on a prompt.
BackendDaemonManager::~BackendDaemonManager() {
    // A mount command or an authorisation prompt may run for minutes: end
    // them, and the requests waiting on the service, instead of waiting.
    quitting_ = true;
    runner_->endRunningCommands();
    // Ends what the log-ons wait for beside programs (a format's connection).
    for (const std::shared_ptr<RunningPrograms> &programs : std::as_const(logOnPrograms_)) {
        programs->endAll();
    }
    // What the model's last changes store must not be lost with the window:
    // the running save ends, and one still wanted runs here. A service that
    // does not answer holds the quit up for a bounded time only.
    const int quitWaitMs = std::min(options_.requestTimeoutMs, kQuitSaveWaitMs);
    // When the running save does not end within quitWaitMs, no final save is tried. Otherwise a
    // wanted save runs here on the window's thread, synchronously, with the last model and the
    // last stored document.
    if (statePool_.waitForDone(quitWaitMs) && saveWanted_ && connection_ && modelRestored_) {
        SaveOutcome outcome = _saveMerging(connection_, quitWaitMs, storedDocument_, _model());
        if (outcome.failure || outcome.unsent) {
            logLine(QEVFS_LOG_ERROR, QStringLiteral("The model's last change was not saved"));
        }
    }
    // Closing makes requests still waiting on the service fail with ECONNRESET, so the unbounded
    // waits below do not wait for their time-outs.
    if (connection_) {
        connection_->close();
    }
    connection_.reset();
    statePool_.waitForDone();
    pool_.waitForDone();
}

// Runs `work` on `pool` (pool_ when null) and posts `then` with the result, captured by value, to
// this object's thread. The destructor waits for both pools, so the worker's `this` stays valid
// until it has posted.
template <typename Result>
void BackendDaemonManager::_background(std::function<Result()> work,
                                       std::function<void(Result)> then, QThreadPool *pool) {
    (pool ? pool : &pool_)->start([this, work = std::move(work), then = std::move(then)]() {
        Result result = work();
        QMetaObject::invokeMethod(
            this, [then, result]() { then(result); }, Qt::QueuedConnection);
    });
}

void BackendDaemonManager::_request(ipc_dict message, int timeoutMs,
                                    std::function<void(RequestOutcome)> then) {
    // After the saves asked before it, as on one connection: a state read
    // back after a change sees it.
    if (saveWanted_) {
        // Queued even while another save runs (behindRunning), so the single-thread statePool_
        // runs it before this request.
        _startWantedSave(true);
    }
    // Copied now: a reconnect that replaces connection_ does not change which connection this
    // request uses. No connection gives ECONNRESET with the "invalid" text, as a failed connect
    // would.
    std::shared_ptr<BackendConnection> connection = connection_;
    auto shared = std::make_shared<ipc_dict>(std::move(message));
    _background<std::shared_ptr<RequestOutcome>>(
        [connection, shared, timeoutMs]() {
            auto outcome = std::make_shared<RequestOutcome>();
            if (!connection) {
                outcome->rc = ECONNRESET;
                outcome->description = kConnectionInvalid;
            } else {
                outcome->rc = connection->request(*shared, std::chrono::milliseconds(timeoutMs),
                                                  &outcome->reply, &outcome->description);
            }
            return outcome;
        },
        [then](std::shared_ptr<RequestOutcome> outcome) { then(std::move(*outcome)); },
        &statePool_);
}

QEVFSFailure BackendDaemonManager::backendError(int rc, const ipc_dict &reply,
                                                const std::string &description) {
    // A transport time-out stays ETIMEDOUT, and any other transport error becomes ECONNRESET with
    // the connection's description, or a generic text when empty. Only after a transport success
    // is the reply's error_code read: 0 means no failure, and any other value is used as the errno
    // with error_message.
    if (rc == ETIMEDOUT) {
        return QEVFSError::posix(ETIMEDOUT);
    }
    if (rc != 0) {
        return QEVFSError::posix(
            ECONNRESET, description.empty() ? QStringLiteral("The backend service disconnected.")
                                            : QString::fromStdString(description));
    }
    int64_t code = reply.get_int64("error_code");
    if (code == 0) {
        return std::nullopt;
    }
    const std::string *message = reply.get_string("error_message");
    return QEVFSError::posix(code, message ? QString::fromStdString(*message)
                                           : QStringLiteral("The backend operation failed."));
}

// --- Observed fields ---

void BackendDaemonManager::_setState(const DaemonState &s) {
    // Each setter below emits its signal only when the value really changed, so listeners do not
    // refresh on a no-op.
    if (!(state_ == s)) {
        state_ = s;
        emit stateChanged();
    }
}

void BackendDaemonManager::_setPortals(const QList<ISCSIPortal> &v) {
    if (portals_ != v) {
        portals_ = v;
        emit portalsChanged();
    }
}

void BackendDaemonManager::_setTargets(const QList<ISCSITarget> &v) {
    if (targets_ != v) {
        targets_ = v;
        emit targetsChanged();
    }
}

void BackendDaemonManager::_setConnections(const QList<ISCSIConnection> &v) {
    if (connections_ != v) {
        connections_ = v;
        emit connectionsChanged();
    }
}

void BackendDaemonManager::_setSettings(const ISCSIInitiatorSettings &v) {
    if (!(settings_ == v)) {
        settings_ = v;
        emit settingsChanged();
    }
}

void BackendDaemonManager::setSettings(const ISCSIInitiatorSettings &settings) {
    _setSettings(settings);
}

void BackendDaemonManager::_setActiveTargetIDs(const QSet<QUuid> &v) {
    if (activeTargetIDs_ != v) {
        activeTargetIDs_ = v;
        emit activeTargetIDsChanged();
    }
}

void BackendDaemonManager::_setLegacyConfiguration(
    const std::optional<PersistentConfiguration> &v) {
    // Unlike the other setters, this one emits even when the value is unchanged.
    legacyConfiguration_ = v;
    emit legacyConfigurationChanged();
}

// --- Connection ---

void BackendDaemonManager::connectToBackend(std::function<void()> done) {
    // The service is installed and started on a worker; a positive pid is kept even when the
    // launch reported a failure.
    _setState(DaemonState::connecting());
    ServiceLaunchOptions launch;
    launch.executable = options_.backendExecutable;
    launch.socketPath = options_.socketPath;
    launch.label = options_.serviceName;
    launch.unitFolder = options_.unitFolder;
    launch.systemctl = options_.systemctl;
    launch.startTimeoutMs = options_.serviceStartTimeoutMs;
    using Launched = std::pair<QEVFSFailure, pid_t>;
    _background<Launched>(
        [launch]() {
            pid_t pid = 0;
            QEVFSFailure failure = installBackendLaunchAgent(launch, &pid);
            return Launched{failure, pid};
        },
        [this, done](Launched launched) {
            if (launched.second > 0) {
                spawnedServicePid_ = launched.second;
            }
            if (launched.first) {
                _setState(DaemonState::error(launched.first->localizedDescription()));
                if (done) {
                    done();
                }
                return;
            }
            QPointer<BackendDaemonManager> self(this);
            // The handler runs on the client's thread, so the state change is posted to this
            // object's thread. Texts containing "no such file" are dropped, with no error state
            // set.
            auto connection = std::make_shared<BackendConnection>(
                options_.socketPath.toStdString(), [this](const std::string &description) {
                    QString text = description.empty() ? QStringLiteral("unknown")
                                                       : QString::fromStdString(description);
                    if (text.contains(QLatin1String("no such file"), Qt::CaseInsensitive)) {
                        return;
                    }
                    QMetaObject::invokeMethod(
                        this, [this, text]() { _setState(DaemonState::error(text)); },
                        Qt::QueuedConnection);
                });
            // The new connection replaces the old one; the old connection's last shared owner
            // closes it.
            connection_ = std::move(connection);
            // Saves are held until this connection's restore has read the stored document, so a
            // save cannot overwrite a document this window has not seen.
            modelRestored_ = false;
            emit connectionChanged();
            auto restore = [this, done]() {
                _restoreInitiatorState([this, done](QEVFSFailure failure) {
                    _setState(failure ? DaemonState::error(failure->localizedDescription())
                                      : DaemonState::connected());
                    if (done) {
                        done();
                    }
                });
            };
            // A change counted as unsent goes first only when a model was restored at some time;
            // with none ever restored, there is nothing of this window's to send.
            if (!unsentModel_ || !modelEverRestored_) {
                restore();
                return;
            }
            // A change made while the service was away goes first, so the
            // restore reads it back instead of the older stored document. A
            // request, not a one-way save: the restore must come after it.
            _saveInitiatorStateToBackend([this, restore](QEVFSFailure failure) {
                if (failure) {
                    logLine(QEVFS_LOG_ERROR,
                            QStringLiteral("The model changed while disconnected could not be "
                                           "saved: %1")
                                .arg(failure->localizedDescription()));
                } else {
                    // On failure unsentModel_ stays set, so the same push is tried again at the
                    // next connect.
                    unsentModel_ = false;
                }
                restore();
            });
        });
}

// --- Synchronisation ---

PersistentConfiguration BackendDaemonManager::_model() const {
    // A value snapshot of the four persisted fields; the workers use it, never the live fields.
    return PersistentConfiguration{portals_, targets_, connections_, settings_};
}

BackendDaemonManager::SaveOutcome BackendDaemonManager::_saveMerging(
    const std::shared_ptr<BackendConnection> &connection, int timeoutMs, QByteArray read,
    PersistentConfiguration model) {
    // Each refusal means another save landed in between: a bound only against
    // a writer that never lets this one through.
    constexpr int kAttempts = 32;
    // Compare-and-swap loop: each try sends the model with the document it was based on (`read`).
    // The service answers ESTALE with its stored document when they differ, and the model is then
    // merged and sent again against that document. ECONNRESET marks the outcome unsent; any other
    // answer ends the loop, with `stored` set only on success.
    SaveOutcome outcome;
    if (!connection) {
        outcome.unsent = true;
        return outcome;
    }
    QByteArray text = model.encode();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Checked on every try because a merge can make the document grow past the size the
        // service gives back.
        if (text.size() > kLargestReadableDocument) {
            logLine(QEVFS_LOG_ERROR, QStringLiteral("Model not saved: the document of %1 bytes "
                                                    "could not be read back from the service")
                                         .arg(text.size()));
            outcome.failure = QEVFSError::posix(EFBIG);
            return outcome;
        }
        ipc_dict message;
        message.set_string("method", "initiator_save_state");
        message.set_string("initiator_state", std::string_view(text.constData(), text.size()));
        message.set_string("expected_initiator_state",
                           std::string_view(read.constData(), read.size()));
        ipc_dict reply;
        std::string description;
        const int rc = connection->request(message, std::chrono::milliseconds(timeoutMs), &reply,
                                           &description);
        if (rc == ECONNRESET) {
            outcome.unsent = true;
            return outcome;
        }
        const std::string *stored = reply.get_string("initiator_state");
        // Anything but an ESTALE reply that carries the stored document ends the loop here.
        // Example: read = A, the service holds B, the reply is ESTALE with B, so the model is
        // merged over base A with B and sent again expecting B.
        if (rc != 0 || reply.get_int64("error_code") != ESTALE || !stored) {
            outcome.failure = backendError(rc, reply, description);
            if (!outcome.failure) {
                outcome.stored = text;
            }
            return outcome;
        }
        // Another window or process stored since this model was read.
        const QByteArray theirs(stored->data(), static_cast<qsizetype>(stored->size()));
        auto theirModel = PersistentConfiguration::decode(theirs);
        // The decoded stored document is the third side of the merge. When it cannot be decoded,
        // the model is not merged and the next try sends it unchanged against the raw stored text.
        if (auto *mine = std::get_if<PersistentConfiguration>(&theirModel)) {
            PersistentConfiguration base;
            // An empty `read` means nothing was stored when this model was read, so the merge base
            // is an empty configuration with default settings.
            base.settings = ISCSIInitiatorSettings::defaultSettings();  // nothing stored yet
            if (!read.isEmpty()) {
                auto decoded = PersistentConfiguration::decode(read);
                if (auto *b = std::get_if<PersistentConfiguration>(&decoded)) {
                    base = std::move(*b);
                }
            }
            model = mergeConfiguration(base, model, *mine);
            text = model.encode();
            outcome.merged = model;
        }
        // The next attempt names what is stored now; so one this version
        // cannot read is replaced, as every stored document was before saves
        // were merged.
        read = theirs;
    }
    // All 32 tries were refused, each time because yet another save was stored first.
    outcome.failure = QEVFSError::posix(EAGAIN);
    return outcome;
}

void BackendDaemonManager::_queueSave(std::function<void(const SaveOutcome &)> then) {
    // The model, connection and stored document are copied on this thread before the worker
    // starts. The worker then never touches a live field, and the merge in _takeInSave knows
    // exactly what was sent.
    PersistentConfiguration sent = _model();
    std::shared_ptr<BackendConnection> connection = connection_;
    const int timeoutMs = options_.requestTimeoutMs;
    QByteArray read = storedDocument_;
    statePool_.start([this, connection, timeoutMs, read, sent, then]() {
        auto outcome =
            std::make_shared<SaveOutcome>(_saveMerging(connection, timeoutMs, read, sent));
        QMetaObject::invokeMethod(
            this,
            [this, sent, outcome, then]() {
                _takeInSave(sent, *outcome);
                then(*outcome);
            },
            Qt::QueuedConnection);
    });
}

void BackendDaemonManager::_takeInSave(const PersistentConfiguration &sent,
                                       const SaveOutcome &outcome) {
    // An unsent save is sent again at the next connect.
    if (outcome.unsent) {
        unsentModel_ = true;
        return;
    }
    // On failure storedDocument_ is kept, so the next save still expects the document last known
    // to be stored.
    if (outcome.failure) {
        return;
    }
    storedDocument_ = outcome.stored;
    if (outcome.merged) {
        // Changes made while the save ran stay on top of what it took in.
        PersistentConfiguration m = mergeConfiguration(sent, _model(), *outcome.merged);
        _setPortals(m.portals);
        _setTargets(m.targets);
        _setConnections(m.connections);
        _setSettings(m.settings);
    }
}

void BackendDaemonManager::_startWantedSave(bool behindRunning) {
    // saveWanted_ folds any number of requests into one save of the latest model: at most one save
    // is queued at a time unless behindRunning. Example: three edits during a running save give
    // one more save, started when that one ends.
    if (!saveWanted_ || (savesQueued_ > 0 && !behindRunning)) {
        return;
    }
    saveWanted_ = false;
    ++savesQueued_;
    _queueSave([this](const SaveOutcome &outcome) {
        --savesQueued_;
        if (outcome.unsent) {
            logLine(QEVFS_LOG_DEFAULT, QStringLiteral("Model not saved: the service is not "
                                                      "reachable; it is sent at the next connect"));
        } else if (outcome.failure) {
            logLine(
                QEVFS_LOG_ERROR,
                QStringLiteral("Model not saved: %1").arg(outcome.failure->localizedDescription()));
        } else {
            unsentModel_ = false;
        }
        // Each finished save starts the next wanted one, so the last edit is always followed by a
        // save of it.
        _startWantedSave();
    });
}

void BackendDaemonManager::savePersistentConfiguration() {
    // Held until this connection's restore has run. If a model was restored before, the change is
    // kept as unsent for the next connect; if not, there is nothing to keep yet.
    if (!connection_ || !modelRestored_) {
        if (modelEverRestored_) {
            unsentModel_ = true;
            logLine(QEVFS_LOG_DEFAULT, QStringLiteral("Model not saved yet: it is sent when the "
                                                      "service is connected again"));
        } else if (connection_) {
            logLine(QEVFS_LOG_DEFAULT,
                    QStringLiteral("Model not saved: the stored model has not been read on this "
                                   "connection yet"));
        }
        return;
    }
    saveWanted_ = true;
    _startWantedSave();
}

void BackendDaemonManager::_saveInitiatorStateToBackend(Completion done) {
    // Queues a save at once, outside saveWanted_, savesQueued_ and the modelRestored_ guard; the
    // restore paths use it before saves are allowed.
    if (!connection_) {
        done(QEVFSError::posix(EINVAL));
        return;
    }
    _queueSave([done](const SaveOutcome &outcome) {
        if (outcome.unsent) {
            done(
                QEVFSError::posix(ECONNRESET, QStringLiteral("The backend service disconnected.")));
            return;
        }
        done(outcome.failure);
    });
}

void BackendDaemonManager::fetchInitiatorState(
    std::function<void(std::variant<std::pair<QString, QSet<QUuid>>, QEVFSError>)> done) {
    // Fails at once without a connection. A missing initiator_state gives an empty text, and ids
    // that are not strings or not UUIDs are skipped.
    if (!connection_) {
        done(QEVFSError::posix(ENOTCONN));
        return;
    }
    ipc_dict message;
    message.set_string("method", "initiator_get_state");
    _request(std::move(message), options_.requestTimeoutMs, [done](RequestOutcome o) {
        if (QEVFSFailure failure = backendError(o.rc, o.reply, o.description)) {
            done(*failure);
            return;
        }
        const std::string *text = o.reply.get_string("initiator_state");
        QString stateJSON = text ? QString::fromStdString(*text) : QString();
        QSet<QUuid> ids;
        if (const ipc_array *array = o.reply.get_array("active_target_ids")) {
            for (size_t i = 0; i < array->size(); ++i) {
                const std::string *element = array->get_string(i);
                if (!element) {
                    continue;
                }
                if (auto id = iscsiParseUUID(QString::fromStdString(*element))) {
                    ids.insert(*id);
                }
            }
        }
        done(std::make_pair(stateJSON, ids));
    });
}

void BackendDaemonManager::_restoreInitiatorState(Completion done) {
    // The reply's active targets are taken in first, whether or not a document is stored.
    fetchInitiatorState([this, done](auto fetched) {
        if (auto *error = std::get_if<QEVFSError>(&fetched)) {
            done(*error);
            return;
        }
        auto [stateJSON, ids] = std::get<std::pair<QString, QSet<QUuid>>>(fetched);
        _setActiveTargetIDs(ids);
        // A stored document that cannot be decoded fails the restore and leaves modelRestored_
        // false, so no save can overwrite the unreadable document.
        if (!stateJSON.isEmpty()) {
            auto decoded = PersistentConfiguration::decode(stateJSON.toUtf8());
            if (auto *error = std::get_if<QEVFSError>(&decoded)) {
                done(*error);
                return;
            }
            // Set before the steps below so the saves they ask for are not refused.
            modelRestored_ = true;
            modelEverRestored_ = true;
            storedDocument_ = stateJSON.toUtf8();
            PersistentConfiguration c = std::get<PersistentConfiguration>(std::move(decoded));
            _setPortals(c.portals);
            _setTargets(c.targets);
            _setConnections(c.connections);
            _setSettings(c.settings);
            ISCSIInitiatorSettings settings = settings_;
            QList<ISCSIConnection> connections = connections_;
            // Applied to copies, then set, so only a real change emits; `changed` decides whether
            // the migrated model is saved once adoption has finished.
            bool changed = migrateBuiltInInitiatorName(
                settings, connections, ISCSIInitiatorSettings::defaultSettings().initiatorName);
            _setSettings(settings);
            _setConnections(connections);
            _restoreActiveMountPoints();
            _adoptLegacyActiveSessionIfSafe([this, done, changed](QEVFSFailure failure) {
                if (failure) {
                    done(failure);
                    return;
                }
                if (changed) {
                    savePersistentConfiguration();
                }
                _setLegacyConfiguration(std::nullopt);
                if (options_.useLegacyStore) {
                    removeLegacyConfiguration(QString::fromLatin1(kLegacyPersistenceKey));
                }
                done(std::nullopt);
            });
            return;
        }
        // Nothing is stored yet: the empty storedDocument_ makes the next save expect an empty
        // document. The legacy configuration, if any, is imported and saved directly.
        modelRestored_ = true;
        modelEverRestored_ = true;
        storedDocument_.clear();
        if (!legacyConfiguration_) {
            done(std::nullopt);
            return;
        }
        PersistentConfiguration legacy = *legacyConfiguration_;
        _setPortals(legacy.portals);
        _setTargets(legacy.targets);
        migrateBuiltInInitiatorName(legacy.settings, legacy.connections,
                                    ISCSIInitiatorSettings::defaultSettings().initiatorName);
        _setConnections(legacy.connections);
        _setSettings(legacy.settings);
        _saveInitiatorStateToBackend([this, done](QEVFSFailure failure) {
            if (failure) {
                done(failure);
                return;
            }
            if (options_.useLegacyStore) {
                removeLegacyConfiguration(QString::fromLatin1(kLegacyPersistenceKey));
            }
            _setLegacyConfiguration(std::nullopt);
            done(std::nullopt);
        });
    });
}

// For each active target whose record has no mount point, one found in the media folder is taken
// in, with the request path the mount table gives for it.
void BackendDaemonManager::_restoreActiveMountPoints() {
    bool changed = false;
    QList<ISCSIConnection> connections = connections_;
    for (ISCSIConnection &c : connections) {
        if (!activeTargetIDs_.contains(c.targetID) || c.mountPoint) {
            continue;
        }
        if (std::optional<QString> mp = existingMountPoint(c.displayName, c.targetID)) {
            c.mountPoint = *mp;
            c.requestPath = mountTable_.mountedResourcePath(*mp);
            changed = true;
        }
    }
    if (changed) {
        _setConnections(connections);
        savePersistentConfiguration();
    }
}

void BackendDaemonManager::_adoptLegacyActiveSessionIfSafe(Completion done) {
    // Tried only when the service reports no active target and exactly one connection record
    // exists; with several records it could not tell whose volume is meant.
    if (!activeTargetIDs_.isEmpty() || connections_.size() != 1 || !connection_) {
        done(std::nullopt);
        return;
    }
    ISCSIConnection c = connections_.first();
    ipc_dict message;
    message.set_string("method", "initiator_adopt_active_target");
    message.set_string("management_target_id", iscsiUUIDText(c.targetID).toStdString());
    // ENOENT and EBUSY mean nothing could be adopted and the restore goes on; any other failure
    // fails the restore.
    _request(std::move(message), options_.requestTimeoutMs, [this, done, c](RequestOutcome o) {
        QEVFSFailure failure = backendError(o.rc, o.reply, o.description);
        if (failure && failure->isPOSIX() && (failure->code == ENOENT || failure->code == EBUSY)) {
            // No volume without an owner, or several: nothing to adopt.
            done(std::nullopt);
            return;
        }
        if (failure) {
            done(failure);
            return;
        }
        // The state is read again so the active targets show the adoption; the record gets a mount
        // point only when one of this target's is found.
        fetchInitiatorState([this, done, c](auto fetched) {
            if (auto *error = std::get_if<QEVFSError>(&fetched)) {
                done(*error);
                return;
            }
            QSet<QUuid> ids = std::get<std::pair<QString, QSet<QUuid>>>(fetched).second;
            _setActiveTargetIDs(ids);
            if (!ids.contains(c.targetID)) {
                done(std::nullopt);
                return;
            }
            std::optional<QString> mp = existingMountPoint(c.displayName, c.targetID);
            if (!mp) {
                done(std::nullopt);
                return;
            }
            for (qsizetype i = 0; i < connections_.size(); ++i) {
                if (connections_[i].id == c.id) {
                    connections_[i].mountPoint = *mp;
                    emit connectionsChanged();
                    savePersistentConfiguration();
                    break;
                }
            }
            done(std::nullopt);
        });
    });
}

// --- Discovery ---

void BackendDaemonManager::discoverISCSITargets(
    const QString &address, quint16 port, const QString &initiatorName,
    std::function<void(std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError>)> done) {
    // Copied so a reconnect during the discovery does not change the connection used.
    std::shared_ptr<BackendConnection> connection = connection_;
    if (!connection) {
        done(QEVFSError::make(QString::fromLatin1(kQEVFSBackendDomain), ENOTCONN,
                              QStringLiteral("The backend service is not connected.")));
        return;
    }
    // The gate now owns `done`; the timer on this thread and the worker's posted reply race for
    // it, and only the first result reaches the caller.
    auto gate = std::make_shared<DiscoveryReplyGate>(std::move(done));
    const int timeoutMs = options_.discoveryTimeoutMs;
    std::weak_ptr<DiscoveryReplyGate> weakGate = gate;
    // Weak, so a timer that fires after the worker has finished does nothing; the worker's own
    // strong reference keeps the gate alive until its reply is posted.
    gate->scheduleTimeout(this, timeoutMs, [weakGate, timeoutMs]() {
        if (auto g = weakGate.lock()) {
            g->finish(QEVFSError::posix(
                ETIMEDOUT, QStringLiteral("iSCSI discovery did not complete within %1 seconds.")
                               .arg(timeoutMs / 1000)));
        }
    });
    auto message = std::make_shared<ipc_dict>();
    message->set_string("method", "discover_targets");
    message->set_string("target_address", address.toStdString());
    message->set_uint64("target_port", port);
    message->set_string("initiator_name", initiatorName.toStdString());
    pool_.start([this, connection, message, gate, timeoutMs]() {
        // The client's own deadline only frees this worker; the gate's timer
        // decides what the caller sees.
        ipc_dict reply;
        std::string description;
        // Two seconds past the gate's time-out, so the timer decides and the worker is still freed
        // afterwards.
        int rc = connection->request(*message, std::chrono::milliseconds(timeoutMs + 2000), &reply,
                                     &description);
        DiscoveryReplyGate::Result result;
        // Any transport failure, a time-out included, is reported as EIO with one generic text.
        if (rc != 0) {
            result = QEVFSError::make(
                QString::fromLatin1(kQEVFSBackendDomain), EIO,
                QStringLiteral("The backend service did not return a discovery response."));
        } else if (int64_t code = reply.get_int64("error_code"); code != 0) {
            const std::string *m = reply.get_string("error_message");
            result = QEVFSError::posix(
                code, m ? QString::fromStdString(*m) : QStringLiteral("iSCSI discovery failed."));
        } else {
            QList<ISCSIDiscoveryTarget> list;
            if (const ipc_array *targets = reply.get_array("targets")) {
                for (size_t i = 0; i < targets->size(); ++i) {
                    const ipc_dict *entry = targets->get_dict(i);
                    const std::string *name = entry ? entry->get_string("target_name") : nullptr;
                    const std::string *addr = entry ? entry->get_string("target_address") : nullptr;
                    if (!name || !addr) {
                        continue;
                    }
                    QString n = QString::fromStdString(*name), a = QString::fromStdString(*addr);
                    // The discovery id joins name and address; an entry without either string is
                    // skipped.
                    list.append(ISCSIDiscoveryTarget{n + u'-' + a, n, a});
                }
            }
            result = list;
        }
        QMetaObject::invokeMethod(
            this, [gate, result]() { gate->finish(result); }, Qt::QueuedConnection);
    });
}

void BackendDaemonManager::addPortal(const QString &address, quint16 port, Completion done) {
    // A portal with the same address (ignoring case) and port is discovered again instead of added
    // twice. A new portal is saved before its discovery starts.
    QString trimmed = address.trimmed();
    if (trimmed.isEmpty()) {
        done(QEVFSError::posix(EINVAL, QStringLiteral("Enter a portal address.")));
        return;
    }
    for (const ISCSIPortal &p : portals_) {
        if (p.address.compare(trimmed, Qt::CaseInsensitive) == 0 && p.port == port) {
            discoverPortal(p.id, std::move(done));
            return;
        }
    }
    ISCSIPortal portal{QUuid::createUuid(), trimmed, port, std::nullopt, std::nullopt};
    portals_.append(portal);
    emit portalsChanged();
    savePersistentConfiguration();
    discoverPortal(portal.id, std::move(done));
}

void BackendDaemonManager::discoverPortal(const QUuid &portalID, Completion done) {
    // An unknown portal id completes with no failure and no change; this is what makes a portal
    // removed during refreshPortals harmless.
    auto it = std::find_if(portals_.begin(), portals_.end(),
                           [&](const ISCSIPortal &p) { return p.id == portalID; });
    if (it == portals_.end()) {
        done(std::nullopt);
        return;
    }
    if (settings_.initiatorName.trimmed().isEmpty()) {
        done(QEVFSError::posix(
            EINVAL, QStringLiteral("Configure an initiator name before discovering targets.")));
        return;
    }
    ISCSIPortal portal = *it;
    // refreshingPortalIDs_ marks the portal as busy until _finishDiscovery ends it on every path.
    refreshingPortalIDs_.insert(portalID);
    emit refreshingPortalIDsChanged();
    discoverISCSITargets(portal.address, portal.port, settings_.initiatorName,
                         [this, portalID, done](auto result) {
                             _finishDiscovery(portalID, std::move(result), done);
                         });
}

void BackendDaemonManager::_finishDiscovery(
    const QUuid &portalID, std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError> result,
    Completion done) {
    auto endRefresh = [this, portalID]() {
        if (refreshingPortalIDs_.remove(portalID)) {
            emit refreshingPortalIDsChanged();
        }
    };
    // The portal is found again by id: it may have been removed or moved
    // while the discovery was waiting.
    qsizetype index = -1;
    for (qsizetype i = 0; i < portals_.size(); ++i) {
        if (portals_[i].id == portalID) {
            index = i;
            break;
        }
    }
    // A failed discovery only records its text on the portal, if the portal still exists; the
    // targets stay as they were.
    if (auto *error = std::get_if<QEVFSError>(&result)) {
        if (index >= 0) {
            portals_[index].lastDiscoveryError = error->localizedDescription();
            emit portalsChanged();
            savePersistentConfiguration();
        }
        endRefresh();
        done(*error);
        return;
    }
    // The portal was removed while the discovery ran, so the result is dropped and reported as
    // success.
    if (index < 0) {
        endRefresh();
        done(std::nullopt);
        return;
    }
    const QList<ISCSIDiscoveryTarget> &discovered = std::get<QList<ISCSIDiscoveryTarget>>(result);
    QList<ISCSITarget> existing;
    for (const ISCSITarget &t : targets_) {
        if (t.portalID == portalID) {
            existing.append(t);
        }
    }
    QList<ISCSITarget> fresh;
    // Each discovered target keeps the id, favourite mark and last failure of an existing one of
    // the same NFC name, so records and secrets keyed by that id still match.
    for (const ISCSIDiscoveryTarget &d : discovered) {
        ISCSITarget t{QUuid::createUuid(), portalID, d.name, d.address, false, std::nullopt};
        for (const ISCSITarget &e : existing) {
            if (canonical(e.name) == canonical(d.name)) {
                t.id = e.id;
                t.isFavorite = e.isFavorite;
                t.lastFailure = e.lastFailure;
                break;
            }
        }
        fresh.append(t);
    }
    // Active targets the portal no longer lists are kept so the active id stays known. Example:
    // existing {A active, B}, discovered {B, C}: the list becomes other portals' targets, B with
    // its old id, C with a new id, then A.
    QList<ISCSITarget> active;
    for (const ISCSITarget &e : existing) {
        if (activeTargetIDs_.contains(e.id)) {
            active.append(e);
        }
    }
    QList<ISCSITarget> targets;
    for (const ISCSITarget &t : targets_) {
        if (t.portalID != portalID) {
            targets.append(t);
        }
    }
    targets.append(fresh);
    for (const ISCSITarget &a : active) {
        bool listed = std::any_of(targets.begin(), targets.end(), [&](const ISCSITarget &t) {
            return t.id == a.id || canonical(t.name) == canonical(a.name);
        });
        if (!listed) {
            targets.append(a);
        }
    }
    _setTargets(targets);
    portals_[index].lastDiscovery = iscsiDateNow();
    portals_[index].lastDiscoveryError.reset();
    emit portalsChanged();
    savePersistentConfiguration();
    endRefresh();
    done(std::nullopt);
}

void BackendDaemonManager::refreshPortals(std::function<void()> done) {
    QList<QUuid> ids;
    for (const ISCSIPortal &p : portals_) {
        ids.append(p.id);
    }
    // The ids are snapshotted; portals are discovered one after another, never in parallel.
    _refreshPortalsFrom(std::move(ids), 0, std::move(done));
}

void BackendDaemonManager::_refreshPortalsFrom(QList<QUuid> ids, qsizetype index,
                                               std::function<void()> done) {
    if (index >= ids.size()) {
        if (done) {
            done();
        }
        return;
    }
    QUuid id = ids[index];
    // Failures are dropped: one portal's trouble does not stop the others.
    discoverPortal(id, [this, ids = std::move(ids), index, done](QEVFSFailure) {
        // The chain goes on whatever this portal's result was, until the index passes the end.
        _refreshPortalsFrom(ids, index + 1, done);
    });
}

bool BackendDaemonManager::canRemovePortal(const QUuid &portalID) const {
    // A portal can go only when none of its targets is active.
    return std::none_of(targets_.begin(), targets_.end(), [&](const ISCSITarget &t) {
        return t.portalID == portalID && activeTargetIDs_.contains(t.id);
    });
}

void BackendDaemonManager::removePortal(const QUuid &portalID) {
    if (!canRemovePortal(portalID)) {
        return;
    }
    QSet<QUuid> ids;
    for (const ISCSITarget &t : targets_) {
        if (t.portalID == portalID) {
            ids.insert(t.id);
        }
    }
    // Secrets are keyed by connection record id, so they go before the records that name them.
    for (const ISCSIConnection &c : connections_) {
        if (ids.contains(c.targetID)) {
            secrets_->remove(c.id);
        }
    }
    QList<ISCSIPortal> portals = portals_;
    portals.removeIf([&](const ISCSIPortal &p) { return p.id == portalID; });
    QList<ISCSITarget> targets = targets_;
    targets.removeIf([&](const ISCSITarget &t) { return t.portalID == portalID; });
    QList<ISCSIConnection> connections = connections_;
    connections.removeIf([&](const ISCSIConnection &c) { return ids.contains(c.targetID); });
    _setPortals(portals);
    _setTargets(targets);
    _setConnections(connections);
    savePersistentConfiguration();
}

QList<ISCSITarget> BackendDaemonManager::targetsFor(const InitiatorNavigation &selection) const {
    QList<ISCSITarget> out;
    for (const ISCSITarget &t : targets_) {
        bool take = false;
        switch (selection.kind) {
            case InitiatorNavigation::Kind::allPortals:
                take = true;
                break;
            case InitiatorNavigation::Kind::portal:
                take = t.portalID == selection.portalID;
                break;
            case InitiatorNavigation::Kind::connected:
                take = activeTargetIDs_.contains(t.id);
                break;
            case InitiatorNavigation::Kind::failed:
                // "Failed" needs a non-empty last failure and no active session: an active target
                // is listed under "connected" instead.
                take =
                    !activeTargetIDs_.contains(t.id) && t.lastFailure && !t.lastFailure->isEmpty();
                break;
            case InitiatorNavigation::Kind::favorites:
                take = t.isFavorite;
                break;
        }
        if (take) {
            out.append(t);
        }
    }
    return out;
}

ISCSITargetState BackendDaemonManager::targetState(const ISCSITarget &target) const {
    // Active wins over a recorded failure, which stays stored for later.
    if (activeTargetIDs_.contains(target.id)) {
        return ISCSITargetState::connected();
    }
    if (target.lastFailure && !target.lastFailure->isEmpty()) {
        return ISCSITargetState::failed(*target.lastFailure);
    }
    return ISCSITargetState::inactive();
}

std::optional<ISCSIPortal> BackendDaemonManager::portalFor(const ISCSITarget &target) const {
    for (const ISCSIPortal &p : portals_) {
        if (p.id == target.portalID) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<ISCSIConnection> BackendDaemonManager::savedConnection(const QUuid &targetID) const {
    for (const ISCSIConnection &c : connections_) {
        if (c.targetID == targetID) {
            return c;
        }
    }
    return std::nullopt;
}

// An unknown target id changes nothing and saves nothing.
void BackendDaemonManager::setFavorite(const QUuid &targetID, bool isFavorite) {
    for (ISCSITarget &t : targets_) {
        if (t.id == targetID) {
            t.isFavorite = isFavorite;
            emit targetsChanged();
            savePersistentConfiguration();
            return;
        }
    }
}

void BackendDaemonManager::_removeRequestIfUnused(const std::optional<QString> &requestPath) {
    // Removed only when no mount uses it as its source.
    if (requestPath && !mountTable_.isSourceInUse(*requestPath)) {
        removeRequestDirectory(*requestPath, options_.requestParent);
    }
}

void BackendDaemonManager::refreshConnectionState(std::function<void()> done) {
    auto finish = [done]() {
        if (done) {
            done();
        }
    };
    // Does nothing unless connected; a failed fetch leaves every field as it was.
    if (state_.kind != DaemonState::Kind::connected) {
        finish();
        return;
    }
    fetchInitiatorState([this, finish](auto fetched) {
        if (std::holds_alternative<QEVFSError>(fetched)) {
            finish();
            return;
        }
        QSet<QUuid> ids = std::get<std::pair<QString, QSet<QUuid>>>(fetched).second;
        if (ids == activeTargetIDs_) {
            finish();
            return;
        }
        // Targets the service no longer reports lost their volume elsewhere. Example: active {A,
        // B}, service now {B, C}: A is cleared, and C becomes active with no mount point recorded.
        QSet<QUuid> removed = activeTargetIDs_ - ids;
        _setActiveTargetIDs(ids);
        for (const QUuid &id : removed) {
            if (activeVolumeIDsByTarget_.remove(id)) {
                emit activeVolumeIDsByTargetChanged();
            }
            for (ISCSIConnection &c : connections_) {
                if (c.targetID != id) {
                    continue;
                }
                std::optional<QString> mountPoint = c.mountPoint;
                std::optional<QString> requestPath = c.requestPath;
                c.mountPoint.reset();
                c.requestPath.reset();
                emit connectionsChanged();
                if (mountPoint) {
                    qsizetype before = volumes_.size();
                    // The window's volume at that mount point is dropped; the loop handles only
                    // the first record of each target.
                    volumes_.removeIf([&](const QSharedPointer<MountedVolume> &v) {
                        return v->mountPoint() == mountPoint;
                    });
                    if (volumes_.size() != before) {
                        emit volumesChanged();
                    }
                }
                // The request holds the secret in clear: it goes with the volume.
                _removeRequestIfUnused(requestPath);
                break;
            }
        }
        savePersistentConfiguration();
        finish();
    });
}

// --- Mount points ---

bool BackendDaemonManager::_isLeftoverMountPoint(const QString &path) const {
    // Leftover means a real directory (lstat, so not a link), owned by this user, not mounted,
    // with no entry but "." and "..".
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        mountTable_.isMounted(path)) {
        return false;
    }
    DIR *directory = opendir(name.constData());
    if (directory == nullptr) {
        return false;
    }
    bool empty = true;
    while (dirent *entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty;
}

QString BackendDaemonManager::_claimFolder() const {
    // The claims live in the socket's folder, shared by every window and process using that
    // service.
    return QFileInfo(options_.socketPath).absolutePath();
}

QString BackendDaemonManager::availableFinderMountPoint(const QString &name) const {
    // The claim taken while choosing belongs to this local object, so this only reports a name,
    // holding nothing for later.
    LogOnClaim claim;
    return _chooseMountPoint(name, &claim);
}

QString BackendDaemonManager::_chooseMountPoint(const QString &name, LogOnClaim *claim) const {
    // The environment override is returned as is, with no claim and no check.
    QString override = qEnvironmentVariable("QEVFS_AUTOTEST_MOUNTPOINT");
    if (!override.isEmpty()) {
        return override;
    }
    // A mount point that could not be removed the way it came (the
    // application quit while no administrator rights could be had) is taken
    // again rather than counted past: each such quit would otherwise move
    // the name on by one for good. One that a running log-on has just made,
    // and not mounted on yet, is that log-on's: its claim says so.
    auto usable = [&](const QString &candidate) {
        // Any other result of take is not treated as a refusal; only EALREADY, another log-on's
        // claim, moves on to the next name.
        if (claim->take(_claimFolder(),
                        LogOnClaim::mountPointName(options_.serviceName, candidate)) == EALREADY) {
            return false;
        }
        if (!entryExists(candidate) || _isLeftoverMountPoint(candidate)) {
            return true;
        }
        claim->release();
        return false;
    };
    QString base = options_.mediaDirectory + QStringLiteral("/iSCSI-") + name;
    if (usable(base)) {
        return base;
    }
    // Tries base, base-2, base-3 and so on with no upper bound. Example: name "disk" with
    // iSCSI-disk in use gives iSCSI-disk-2. A successful candidate's claim stays held by the
    // caller's LogOnClaim.
    for (int n = 2;; ++n) {
        QString candidate = base + u'-' + QString::number(n);
        if (usable(candidate)) {
            return candidate;
        }
    }
}

std::optional<QString> BackendDaemonManager::existingMountPoint(const QString &displayName,
                                                                const QUuid &targetID) const {
    // Names the media folder entries "iSCSI-<name>" and "iSCSI-<name>-<suffix>", the forms
    // _chooseMountPoint makes.
    const QString wanted = QStringLiteral("iSCSI-") + mountPointName(displayName);
    const QString id = iscsiUUIDText(targetID);
    QDir media(options_.mediaDirectory);
    const QStringList names = media.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : names) {
        if (name != wanted && !name.startsWith(wanted + u'-')) {
            continue;
        }
        // Only a volume whose request names this very target is ours.
        QString path = options_.mediaDirectory + u'/' + name;
        if (mountServesTarget(mountTable_, path, id)) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<QString> BackendDaemonManager::_mountedVolumeOf(const QUuid &targetID) const {
    const QString id = iscsiUUIDText(targetID);
    // Searches every mount in the table, not only the media folder, so a volume another process
    // mounted elsewhere is found.
    for (const MountEntry &e : mountTable_.entries()) {
        if (mountServesTarget(mountTable_, e.mountPoint, id)) {
            return e.mountPoint;
        }
    }
    return std::nullopt;
}

bool BackendDaemonManager::_heldOpenInService(const std::shared_ptr<BackendConnection> &connection,
                                              const QUuid &targetID) const {
    if (!connection) {
        return false;  // no service, no volume of it
    }
    ipc_dict state;
    // A failed state query answers false, so it never blocks a log-on or log-off by itself.
    if (askServiceState(connection, options_.requestTimeoutMs, &state)) {
        return false;
    }
    auto names = [&](const ipc_array *list, auto idOf) {
        for (size_t i = 0; list && i < list->size(); ++i) {
            const std::string *id = idOf(list, i);
            if (id && iscsiParseUUID(QString::fromStdString(*id)) == targetID) {
                return true;
            }
        }
        return false;
    };
    // A volume whose client has gone keeps the target listed, yet the
    // service closes it for the next open of the target.
    return names(state.get_array("active_target_ids"),
                 [](const ipc_array *l, size_t i) { return l->get_string(i); }) &&
           !names(state.get_array("detached_volumes"), [](const ipc_array *l, size_t i) {
               const ipc_dict *volume = l->get_dict(i);
               return volume ? volume->get_string("management_target_id") : nullptr;
           });
}

QEVFSFailure BackendDaemonManager::_loggedOnElsewhere(
    const std::shared_ptr<BackendConnection> &connection, const QUuid &targetID) const {
    // The mount table is asked first because its refusal can say where the volume is.
    if (std::optional<QString> mountPoint = _mountedVolumeOf(targetID)) {
        return QEVFSError::posix(EISCONN,
                                 QStringLiteral("This target is already logged on: its volume is "
                                                "mounted at %1. Use it there, or log it off first.")
                                     .arg(*mountPoint));
    }
    if (_heldOpenInService(connection, targetID)) {
        return QEVFSError::posix(
            EISCONN, QStringLiteral("This target is already logged on: a program holds its volume "
                                    "open. Quit that program, or log the target off where it was "
                                    "logged on."));
    }
    return std::nullopt;
}

// --- Log-on and log-off ---

void BackendDaemonManager::logIn(const QUuid &targetID,
                                 const ISCSILoginConfiguration &configuration, Completion done) {
    // The running one's programs stay the ones a cancel ends.
    if (logOnPrograms_.contains(targetID)) {
        // The running log-on is left untouched, so its programs stay the ones a cancel ends.
        done(alreadyLoggingOn());
        return;
    }
    auto programs = std::make_shared<RunningPrograms>();
    logOnPrograms_.insert(targetID, programs);
    QPointer<BackendDaemonManager> self(this);
    // The completion removes the entry only if it is still this log-on's programs; a later log-on
    // of the same target may have replaced it.
    Completion finish = [self, targetID, programs, done](QEVFSFailure failure) {
        if (self && self->logOnPrograms_.value(targetID) == programs) {
            self->logOnPrograms_.remove(targetID);
        }
        done(failure);
    };
    if (state_.kind == DaemonState::Kind::connected) {
        _logInConnected(targetID, configuration, programs, std::move(finish));
        return;
    }
    // The module opens the volume through the service: without it the mount
    // could only fail. Start it first, as discovery does.
    connectToBackend([self, targetID, configuration, programs, finish]() {
        if (!self) {
            return;
        }
        // A cancel during the connect ends here with ECANCELED, before anything is claimed or
        // mounted.
        if (programs->ended()) {
            finish(QEVFSError::posix(ECANCELED));
            return;
        }
        if (self->state_.kind != DaemonState::Kind::connected) {
            QString why =
                self->state_.text.isEmpty() ? QStringLiteral("unknown reason") : self->state_.text;
            finish(QEVFSError::make(
                QString::fromLatin1(kQEVFSBackendDomain), ECONNREFUSED,
                QStringLiteral("The backend service could not be reached: %1").arg(why)));
            return;
        }
        // A successful connect does the same as an already connected log-on.
        self->_logInConnected(targetID, configuration, programs, finish);
    });
}

void BackendDaemonManager::cancelLogIn(const QUuid &targetID) {
    // Ending the programs also runs the waits added to them, such as closing a format's own
    // connection.
    if (std::shared_ptr<RunningPrograms> programs = logOnPrograms_.value(targetID)) {
        logLine(QEVFS_LOG_INFO, QStringLiteral("Log-on cancelled"));
        programs->endAll();
    }
}

void BackendDaemonManager::_logInConnected(const QUuid &targetID,
                                           const ISCSILoginConfiguration &configuration,
                                           std::shared_ptr<RunningPrograms> programs,
                                           Completion done) {
    auto target = std::find_if(targets_.begin(), targets_.end(),
                               [&](const ISCSITarget &t) { return t.id == targetID; });
    const QEVFSError unavailable =
        QEVFSError::posix(ENOENT, QStringLiteral("The selected target is no longer available."));
    if (target == targets_.end()) {
        done(unavailable);
        return;
    }
    std::optional<ISCSIPortal> portal = portalFor(*target);
    if (!portal) {
        done(unavailable);
        return;
    }
    // A target this window mounted is logged on as asked. One it shows as
    // logged on because another window or process did is not this log-on's
    // doing, and neither is a format the volume already mounted would
    // forbid: those are asked again below, and refused saying where the
    // volume is, never reported done.
    if (activeTargetIDs_.contains(targetID) && activeVolumeIDsByTarget_.contains(targetID) &&
        !configuration.format) {
        done(std::nullopt);
        return;
    }
    if (configuration.reconnectWindowSeconds > kLargestReconnectWindowSeconds) {
        // No 32-bit millisecond value exists: refuse before anything changes.
        done(QEVFSError::posix(EINVAL,
                               QStringLiteral("The reconnect window must be at most %1 seconds.")
                                   .arg(kLargestReconnectWindowSeconds)));
        return;
    }
    // Another window's log-on of this target would format the same LUN and
    // mount onto the same volume: one at a time, across processes.
    auto claim = std::make_shared<LogOnClaim>();
    // The claim is per target name across processes. Success wraps done so the claim is released
    // on every completion path, however late.
    if (int rc =
            claim->take(_claimFolder(), LogOnClaim::targetName(options_.serviceName, target->name));
        rc == EALREADY) {
        done(alreadyLoggingOn());
        return;
    } else if (rc != 0) {
        done(QEVFSError::posix(
            rc,
            QStringLiteral("The log-on could not be started: %1 cannot hold its claim: %2")
                .arg(_claimFolder(), asSentenceEnd(QEVFSError::posix(rc).localizedDescription()))));
        return;
    }
    done = [claim, done = std::move(done)](QEVFSFailure failure) {
        claim->release();
        done(failure);
    };
    ISCSIConnection record;
    std::optional<ISCSIConnection> saved = savedConnection(targetID);
    // A saved record's id is kept, so the secret stored under it is found again.
    record.id = saved ? saved->id : QUuid::createUuid();
    record.targetID = targetID;
    record.displayName = configuration.displayName;
    record.initiatorName = configuration.initiatorName;
    record.lun = configuration.lun;
    record.readOnly = configuration.readOnly;
    record.reconnectWindowSeconds = configuration.reconnectWindowSeconds;
    record.chapUsername = configuration.chapUsername;
    record.lastUsed = iscsiDateNow();

    VolumeRequestArguments args;
    args.displayName = configuration.displayName;
    args.format = configuration.format;
    args.parameters.initiatorName = configuration.initiatorName;
    args.parameters.targetName = target->name;
    args.parameters.targetAddress = portal->address;
    args.parameters.targetPort = portal->port;
    args.parameters.lun = configuration.lun;
    args.parameters.readOnly = configuration.readOnly;
    // The bound above keeps this within 32 bits: 4294967 seconds gives 4294967000 ms.
    args.parameters.reconnectWindowMs = configuration.reconnectWindowSeconds * 1000u;
    args.parameters.chapUsername = configuration.chapUsername;
    args.parameters.managedTargetID = targetID;
    args.programs = programs;

    auto proceed = [this, targetID, record, args, done](std::optional<QString> secret) mutable {
        // A cancel during the secret prompt stops here, before the record is stored.
        if (args.programs->ended()) {
            done(QEVFSError::posix(ECANCELED));
            return;
        }
        args.parameters.chapSecret = secret;
        // The record replaces any older one of the target and is saved before the mount, so the
        // chosen settings stay even when the mount fails.
        QList<ISCSIConnection> connections = connections_;
        connections.removeIf([&](const ISCSIConnection &c) { return c.targetID == targetID; });
        connections.append(record);
        _setConnections(connections);
        savePersistentConfiguration();
        _addISCSIVolume(args, [this, targetID, record, done, programs = args.programs,
                               targetName = args.parameters.targetName](auto result) mutable {
            auto setFailure = [this, targetID](std::optional<QString> text) {
                for (ISCSITarget &t : targets_) {
                    if (t.id == targetID) {
                        t.lastFailure = text;
                        emit targetsChanged();
                        break;
                    }
                }
            };
            if (auto *error = std::get_if<QEVFSError>(&result)) {
                // The text goes on the target for the list; the error goes to the caller.
                const LogOnFailure failure = describeLogOnFailure(*error, record.lun, targetName);
                // A cancelled log-on did not fail: the target keeps its text.
                if (!programs->ended()) {
                    setFailure(failure.text);
                    savePersistentConfiguration();
                }
                done(failure.error);
                return;
            }
            QSharedPointer<MountedVolume> volume = std::get<QSharedPointer<MountedVolume>>(result);
            // The volume, active id, mount point and request path are recorded before the saved
            // record is replaced, so logOut can find each of them.
            activeVolumeIDsByTarget_.insert(targetID, volume->id());
            emit activeVolumeIDsByTargetChanged();
            QSet<QUuid> active = activeTargetIDs_;
            active.insert(targetID);
            _setActiveTargetIDs(active);
            record.mountPoint = volume->mountPoint();
            record.requestPath = volume->resourcePath();
            QList<ISCSIConnection> connections = connections_;
            connections.removeIf([&](const ISCSIConnection &c) { return c.targetID == targetID; });
            connections.append(record);
            _setConnections(connections);
            setFailure(std::nullopt);
            savePersistentConfiguration();
            done(std::nullopt);
        });
    };

    // A secret store that cannot be reached holds no secret: a typed secret
    // is used without being remembered, and a log-on without CHAP goes on.
    auto settleSecret = [this, configuration, record, proceed, done]() mutable {
        // A typed secret is stored under the record id; an unreachable store only loses the
        // remembering, any other store failure fails the log-on.
        if (configuration.chapSecret && !configuration.chapSecret->isEmpty()) {
            QString secret = *configuration.chapSecret;
            secrets_->save(
                secret, record.id, [proceed, secret, done](QEVFSFailure failure) mutable {
                    if (failure && !ISCSIKeychainStore::isUnreachable(*failure)) {
                        done(failure);
                        return;
                    }
                    if (failure) {
                        logLine(
                            QEVFS_LOG_DEFAULT,
                            QStringLiteral("The CHAP secret is not remembered: the secret store is "
                                           "not available (%1)")
                                .arg(failure->localizedDescription()));
                    }
                    proceed(secret);
                });
        } else {
            // A CHAP user name that is blank after trimming counts as no CHAP.
            const bool needsSecret = configuration.chapUsername.has_value() &&
                                     !configuration.chapUsername->trimmed().isEmpty();
            secrets_->secret(record.id, [proceed, done, needsSecret](SecretResult result) mutable {
                if (auto *error = std::get_if<QEVFSError>(&result)) {
                    if (!ISCSIKeychainStore::isUnreachable(*error)) {
                        done(*error);
                        return;
                    }
                    // An unreachable store fails the log-on only when a secret is needed; without
                    // CHAP the log-on goes on with no secret.
                    if (needsSecret) {
                        QEVFSError failure = QEVFSError::make(
                            QString::fromLatin1(kQEVFSKeychainDomain), error->code,
                            QStringLiteral("The secret store is not available, so no stored CHAP "
                                           "secret can be read. Enter the CHAP secret to log on."));
                        failure.details = error->localizedDescription();
                        done(failure);
                        return;
                    }
                    proceed(std::nullopt);
                    return;
                }
                std::optional<QString> stored = std::get<std::optional<QString>>(result);
                if (needsSecret && (!stored || stored->isEmpty())) {
                    // A CHAP user name without a secret could only end in the
                    // service's bare "Invalid argument": ask for the secret.
                    done(
                        QEVFSError::make(QString::fromLatin1(kQEVFSKeychainDomain), ENOENT,
                                         QStringLiteral("No CHAP secret is stored for this target. "
                                                        "Enter the CHAP secret to log on.")));
                    return;
                }
                proceed(stored);
            });
        }
    };
    // The list of active targets may be a poll old: another window or
    // process may have mounted the target since. It is asked again now,
    // before anything is stored or made.
    std::shared_ptr<BackendConnection> connection = connection_;
    // Order: elsewhere-check on a worker (it makes blocking requests), then the secret, then
    // proceed.
    _background<QEVFSFailure>(
        [this, connection, targetID]() { return _loggedOnElsewhere(connection, targetID); },
        [settleSecret, done](QEVFSFailure failure) mutable {
            if (failure) {
                done(failure);
                return;
            }
            settleSecret();
        });
}

void BackendDaemonManager::_addISCSIVolume(
    VolumeRequestArguments args,
    std::function<void(std::variant<QSharedPointer<MountedVolume>, QEVFSError>)> done) {
    struct Mounted {
        QEVFSFailure failure;
        QString requestDirectory;
        QString mountPoint;
        QString sourcePath;
        ISCSIDate mountedAt = 0;
    };
    std::shared_ptr<BackendConnection> connection = connection_;
    _background<std::shared_ptr<Mounted>>(
        [this, args, connection]() {
            // Every step leaves its failure in m and returns at once; cancels are checked before
            // the format and before anything is written to disk.
            auto m = std::make_shared<Mounted>();
            // The programs of this log-on end with a cancel of it.
            RunningPrograms::Scope scope(args.programs.get());
            auto cancelled = [&]() {
                if (args.programs && args.programs->ended()) {
                    m->failure = QEVFSError::posix(ECANCELED);
                    return true;
                }
                return false;
            };
            if (options_.checkFileSystemModule) {
                if ((m->failure = _verifyModuleAvailable())) {
                    return m;
                }
            }
            // An empty display URL means the parameters cannot form a volume, and EINVAL is
            // returned before any step runs.
            VolumeConfiguration volume = makeVolumeConfiguration(args.parameters);
            QString url = makeDisplayURL(volume);
            if (url.isEmpty()) {
                m->failure = QEVFSError::posix(EINVAL);
                return m;
            }
            if (cancelled()) {
                return m;
            }
            if (args.format) {
                if (!connection) {
                    m->failure = QEVFSError::posix(
                        ENOTCONN, QStringLiteral("The backend service is not connected."));
                    return m;
                }
                // The format waits on its own connection. A missing main connection is refused
                // before it even starts.
                if ((m->failure =
                         _formatWith(makeFormatConfiguration(volume), args.programs.get()))) {
                    return m;
                }
            }
            if (cancelled()) {
                return m;
            }
            auto created = createRequestFile(makeVolumeRequest(volume),
                                             QStringLiteral("qevfs-iscsi"), options_.requestParent);
            if (auto *error = std::get_if<QEVFSError>(&created)) {
                m->failure = *error;
                return m;
            }
            m->requestDirectory = std::get<QString>(created);
            m->sourcePath = redactedResource(url);
            // Held until the volume stands there or the folder is gone again.
            LogOnClaim mountPointClaim;
            // The mount point claim lives until this worker ends.
            m->mountPoint = _chooseMountPoint(mountPointName(args.displayName), &mountPointClaim);
            if ((m->failure =
                     _mountVolume(m->requestDirectory, m->mountPoint, args.parameters.readOnly))) {
                // The request holds the secret in clear: it stays only while a
                // mount uses it, whatever else stands at the mount point.
                if (!mountTable_.isSourceInUse(m->requestDirectory)) {
                    removeRequestDirectory(m->requestDirectory, options_.requestParent);
                }
                return m;
            }
            m->mountedAt = iscsiDateNow();
            return m;
        },
        [this, args, done](std::shared_ptr<Mounted> m) {
            if (m->failure) {
                done(*m->failure);
                return;
            }
            auto volume = QSharedPointer<MountedVolume>::create(args.displayName, m->sourcePath,
                                                                QStringLiteral("duduzez"),
                                                                args.parameters.readOnly);
            volume->setResourcePath(m->requestDirectory);
            volume->setIsConnected(state_.kind == DaemonState::Kind::connected);
            volume->setMountPoint(m->mountPoint);
            volume->setMountedAt(m->mountedAt);
            volumes_.append(volume);
            emit volumesChanged();
            done(volume);
        });
}

QEVFSFailure BackendDaemonManager::_formatWith(const VolumeConfiguration &config,
                                               RunningPrograms *operation) {
    // A configuration that cannot be serialized fails here before any connection is made.
    auto serialized = config.serialize();
    if (auto *error = std::get_if<QEVFSError>(&serialized)) {
        return *error;
    }
    ipc_dict open;
    open.set_string("method", "open_volume");
    open.set_string("plugin_name", "duduzez");
    open.set_string("config", std::get<std::string>(serialized));
    // The format waits on a connection of its own, which a cancel of the
    // log-on or a quit closes (as it does when it goes out of scope after a
    // time-out): the service then sees its client gone and does not start
    // the format, however late the target answers.
    auto connection = std::make_shared<BackendConnection>(options_.socketPath.toStdString(),
                                                          BackendConnection::EventHandler{});
    // The wait is registered only while the open is outstanding: a cancel or quit in that time
    // closes the connection and the request fails.
    const uint64_t wait =
        operation != nullptr ? operation->addWait([connection] { connection->close(); }) : 0;
    ipc_dict reply;
    std::string description;
    int rc = connection->request(open, std::chrono::milliseconds(options_.formatTimeoutMs), &reply,
                                 &description);
    // An answered open keeps the connection for its close: closed before
    // that, it would leave the volume open in the service.
    if (operation != nullptr) {
        operation->removeWait(wait);
    }
    // A failed open of an ended log-on is reported as ECANCELED, not as the closed connection's
    // error.
    const bool ended = operation != nullptr && operation->ended();
    if (QEVFSFailure failure = backendError(rc, reply, description)) {
        return ended ? QEVFSError::posix(ECANCELED) : failure;
    }
    // A handle of 0 is refused as invalid even when the reply held no error.
    uint64_t handle = reply.get_uint64("volume_handle");
    if (handle == 0) {
        return QEVFSError::posix(EIO,
                                 QStringLiteral("The backend returned an invalid volume handle."));
    }
    ipc_dict close;
    close.set_string("method", "close_volume");
    close.set_uint64("volume_handle", handle);
    ipc_dict closeReply;
    // The close uses the same connection as the open, and its result is the format's result.
    rc = connection->request(close, std::chrono::milliseconds(options_.requestTimeoutMs),
                             &closeReply, &description);
    return backendError(rc, closeReply, description);
}

// A volume of the target whose client has gone (a killed module) stays open in
// the service and keeps the target listed as active; only a close by its
// handle ends it. A volume some client still holds is not touched.
void BackendDaemonManager::_closeDetachedVolumes(
    const std::shared_ptr<BackendConnection> &connection, const QUuid &targetID) const {
    // Blocking; run from workers only. A failed state query or a failed close is only logged.
    if (!connection) {
        return;
    }
    const std::chrono::milliseconds timeout(options_.requestTimeoutMs);
    ipc_dict state;
    if (QEVFSFailure failure = askServiceState(connection, options_.requestTimeoutMs, &state)) {
        logLine(QEVFS_LOG_ERROR,
                QStringLiteral("Could not ask the service for volumes to close: ") +
                    failure->localizedDescription());
        return;
    }
    const ipc_array *volumes = state.get_array("detached_volumes");
    for (size_t i = 0; volumes && i < volumes->size(); ++i) {
        const ipc_dict *volume = volumes->get_dict(i);
        const std::string *id = volume ? volume->get_string("management_target_id") : nullptr;
        // Only detached volumes whose management_target_id parses to this target are closed.
        if (!id || iscsiParseUUID(QString::fromStdString(*id)) != targetID) {
            continue;
        }
        const uint64_t handle = volume->get_uint64("volume_handle");
        ipc_dict close;
        close.set_string("method", "close_volume");
        close.set_uint64("volume_handle", handle);
        ipc_dict closed;
        std::string description;
        const int rc = connection->request(close, timeout, &closed, &description);
        QEVFSFailure failure = backendError(rc, closed, description);
        logLine(failure ? QEVFS_LOG_ERROR : QEVFS_LOG_INFO,
                failure ? QStringLiteral("Could not close the volume %1 its client left: %2")
                              .arg(handle)
                              .arg(failure->localizedDescription())
                        : QStringLiteral("Closed the volume %1 its client left").arg(handle));
    }
}

QString BackendDaemonManager::_dodararuExecutable() const {
    // Order: the option, then "dodararu" beside the application if executable, then the PATH;
    // empty when none is found.
    if (!options_.dodararuExecutable.isEmpty()) {
        return options_.dodararuExecutable;
    }
    if (QCoreApplication::instance() != nullptr) {
        QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/dodararu");
        if (QFileInfo(beside).isExecutable()) {
            return beside;
        }
    }
    return QStandardPaths::findExecutable(QStringLiteral("dodararu"));
}

QEVFSFailure BackendDaemonManager::_verifyModuleAvailable() const {
    // Each missing piece is named with what brings it: the module, the
    // kernel's FUSE device, and the helper through which a user mounts.
    auto missing = [](const QString &what) {
        return QEVFSError::make(QString::fromLatin1(kQEVFSConfigurationDomain), ENODEV,
                                what + QString::fromLatin1(kBeforeALun));
    };
    const QString program = _dodararuExecutable();
    // As root, mount(8) is used, so the module must be on mountHelperPath; otherwise the module
    // itself is run, so it must exist and be executable.
    if (geteuid() == 0) {
        // mount(8) runs the module its FUSE helper finds on the helper's own
        // search path; a copy anywhere else would let the format run and
        // the mount fail with the shell's "not found".
        if (QStandardPaths::findExecutable(QStringLiteral("dodararu"), options_.mountHelperPath)
                .isEmpty()) {
            const QString folders = options_.mountHelperPath.join(QStringLiteral(", "));
            return missing(
                (program.isEmpty() || !QFileInfo(program).isExecutable()
                     ? QStringLiteral("The file-system module dodararu is not installed where "
                                      "mount(8) looks for it (%1).")
                           .arg(folders)
                     : QStringLiteral("The file-system module dodararu is not installed where "
                                      "mount(8) looks for it (%1), only at %2.")
                           .arg(folders, program)) +
                QStringLiteral(" Install it in one of those folders (reinstall Talmoric Ferrow "
                               "Initiator)"));
        }
    } else if (program.isEmpty()) {
        return missing(
            QStringLiteral("The file-system module dodararu is not installed: it is "
                           "neither beside the application nor on the PATH. Install "
                           "it (reinstall Talmoric Ferrow Initiator)"));
    }
    if (geteuid() != 0 && !QFileInfo(program).isExecutable()) {
        return missing(QStringLiteral("The file-system module %1 is missing or cannot be run. "
                                      "Install it again (reinstall Talmoric Ferrow Initiator)")
                           .arg(program));
    }
    const QByteArray device = QFile::encodeName(options_.fuseDevice);
    // Opened read-write, as mounting needs, and closed at once. ENOENT, ENODEV and ENXIO ask to
    // load the module; any other error asks for access.
    int fd = open(device.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        const QString why = QEVFSError::posix(error).localizedDescription();
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            return missing(QStringLiteral("The FUSE device %1 is not available (%2). Load the "
                                          "fuse kernel module (modprobe fuse)")
                               .arg(options_.fuseDevice, why));
        }
        return missing(QStringLiteral("The FUSE device %1 cannot be opened (%2). Grant your user "
                                      "read and write access to %1")
                           .arg(options_.fuseDevice, why));
    }
    close(fd);
    // Unmounting without root uses fusermountExecutable, so it is checked here before the log-on
    // starts.
    if (geteuid() != 0 && !QFileInfo(options_.fusermountExecutable).isExecutable()) {
        return missing(QStringLiteral("The FUSE mount helper %1 is not installed. Install the "
                                      "fuse3 package")
                           .arg(options_.fusermountExecutable));
    }
    logLine(QEVFS_LOG_INFO, QStringLiteral("The file-system module is available"));
    return std::nullopt;
}

QEVFSFailure BackendDaemonManager::_verifyMountedVolume(const QString &mountPoint) const {
    // No mount at the path gives ENOENT; a mount of another type gives EIO naming the type found.
    std::optional<MountEntry> entry = mountTable_.entryAt(mountPoint);
    if (!entry) {
        return QEVFSError::posix(ENOENT);
    }
    if (MountTable::isVolumeType(entry->type)) {
        progress(QStringLiteral("Verified formal iSCSI mount at %1 (kernel type %2)")
                     .arg(mountPoint, entry->type));
        return std::nullopt;
    }
    return QEVFSError::make(QString::fromLatin1(kQEVFSMountDomain), EIO,
                            QStringLiteral("FSKit did not mount a DodaraRU iSCSI volume at %1 "
                                           "(found type '%2').")
                                .arg(mountPoint, entry->type));
}

QEVFSFailure BackendDaemonManager::_mountVolume(const QString &source, const QString &mountPoint,
                                                bool readOnly) {
    // Made with administrator rights, owned by the user's uid and gid; "--" keeps a path starting
    // with '-' from being read as an option.
    if (!QFileInfo(mountPoint).isDir()) {
        QEVFSFailure made = runner_->runAdministratorCommand(
            QStringLiteral("/usr/bin/install"),
            {QStringLiteral("-d"), QStringLiteral("-o"), QString::number(getuid()),
             QStringLiteral("-g"), QString::number(getgid()), QStringLiteral("--"), mountPoint});
        if (made) {
            // Named as this step: a bare errno would read as the volume's.
            QEVFSError failure =
                QEVFSError::make(QString::fromLatin1(kQEVFSMountDomain), made->code,
                                 QStringLiteral("Could not create the mount point %1: %2")
                                     .arg(mountPoint, asSentenceEnd(made->localizedDescription())));
            failure.details = made->details;
            progress(QStringLiteral("Mount failed: %1").arg(failure.description));
            return failure;
        }
    }
    progress(QStringLiteral("Mounting: mount -t fuse.dodararu %1 %2")
                 .arg(redactedResource(source), mountPoint));
    QEVFSFailure failure;
    // As root mount(8) runs with "-t fuse.dodararu" and "-o ro" before the paths; otherwise the
    // module runs with "-o ro" after them.
    if (geteuid() == 0) {
        QStringList arguments{QStringLiteral("-t"), QStringLiteral("fuse.dodararu")};
        if (readOnly) {
            arguments << QStringLiteral("-o") << QStringLiteral("ro");
        }
        arguments << source << mountPoint;
        failure = runner_->runUserCommand(QStringLiteral("/bin/mount"), arguments);
    } else {
        QStringList arguments{source, mountPoint};
        if (readOnly) {
            arguments << QStringLiteral("-o") << QStringLiteral("ro");
        }
        failure = runner_->runUserCommand(_dodararuExecutable(), arguments);
    }
    if (!failure) {
        if (QEVFSFailure verify = _verifyMountedVolume(mountPoint)) {
            return verify;
        }
        progress(QStringLiteral("Mount succeeded: %1").arg(mountPoint));
        return std::nullopt;
    }
    // An ended command (the application quits) is not waited for again.
    const bool ended = failure->isPOSIX() && failure->code == ECANCELED;
    // A failing command may still have mounted: the table is polled mountRecheckCount times,
    // mountRecheckIntervalMs apart. Example: 5 checks 200 ms apart wait about a second.
    for (int check = 0; !ended && !quitting_ && check < options_.mountRecheckCount; ++check) {
        // Only this request's volume: whatever else stands there is not ours.
        std::optional<QString> from = mountTable_.mountedResourcePath(mountPoint);
        // Accepted only when the mount's source is this request directory or its request.json, and
        // the mount is of our type.
        if (from && (*from == source || *from == source + QStringLiteral("/request.json")) &&
            !_verifyMountedVolume(mountPoint)) {
            progress(
                QStringLiteral("Mount completed despite mount command error: %1").arg(mountPoint));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.mountRecheckIntervalMs));
    }
    progress(QStringLiteral("Mount failed: %1").arg(failure->localizedDescription()));
    // The mount point this call may have made goes before the command's error is returned.
    _removeMountPoint(mountPoint);
    return errorOfMountCommand(*failure);
}

QEVFSFailure BackendDaemonManager::_unmountVolume(const QString &mountPoint) {
    progress(QStringLiteral("Unmounting: %1").arg(mountPoint));
    // Root uses umount(8); otherwise fusermountExecutable with "-u". The mount point is removed
    // only after a successful unmount.
    QEVFSFailure failure =
        geteuid() == 0 ? runner_->runUserCommand(QStringLiteral("/bin/umount"), {mountPoint})
                       : runner_->runUserCommand(options_.fusermountExecutable,
                                                 {QStringLiteral("-u"), mountPoint});
    if (failure) {
        return failure;
    }
    _removeMountPoint(mountPoint);
    return std::nullopt;
}

void BackendDaemonManager::_removeMountPoint(const QString &mountPoint) {
    const QByteArray path = QFile::encodeName(mountPoint);
    // Only an empty directory goes: never anything inside.
    if (rmdir(path.constData()) == 0 || (errno != EACCES && errno != EPERM)) {
        return;
    }
    // A mount point of ours that was made with administrator rights sits in
    // a folder the user may not change: it goes the way it came, or every
    // later log-on of that name would move on to the next free suffix.
    const QString prefix = options_.mediaDirectory + QStringLiteral("/iSCSI-");
    // Example: "<media>/iSCSI-disk" qualifies; "<media>/iSCSI-disk/sub" does not, because a '/'
    // follows the prefix. The folder must also be empty and not mounted.
    if (!mountPoint.startsWith(prefix) || mountPoint.indexOf(u'/', prefix.size()) >= 0 ||
        !QDir(mountPoint).isEmpty() || mountTable_.isMounted(mountPoint)) {
        return;
    }
    QEVFSFailure failure;
    {
        // Cleaning up after a cancelled log-on, or one the quit ended, is no
        // part of that log-on: the cancel or the quit would refuse the
        // removal and leave the name taken.
        RunningPrograms::Cleanup cleanup;
        failure = runner_->runAdministratorCommand(QStringLiteral("/bin/rmdir"),
                                                   {QStringLiteral("--"), mountPoint});
    }
    // ECANCELED, the end of the program run by a quit, is not logged.
    if (failure && !(failure->isPOSIX() && failure->code == ECANCELED)) {
        QString text = QStringLiteral("Could not remove the mount point %1: %2")
                           .arg(mountPoint, asSentenceEnd(failure->localizedDescription()));
        progress(text);
        logLine(QEVFS_LOG_ERROR,
                failure->details.isEmpty()
                    ? text
                    : text + QStringLiteral(" (") + failure->details.trimmed() + u')');
    }
}

void BackendDaemonManager::logOut(const QUuid &targetID, Completion done) {
    QSharedPointer<MountedVolume> volume;
    if (auto it = activeVolumeIDsByTarget_.find(targetID); it != activeVolumeIDsByTarget_.end()) {
        for (const auto &v : volumes_) {
            if (v->id() == *it) {
                volume = v;
                break;
            }
        }
    }
    std::optional<ISCSIConnection> record = savedConnection(targetID);
    std::optional<QString> mountPoint;
    // The window's own volume gives the mount point first, then the saved record.
    if (volume && volume->mountPoint()) {
        mountPoint = volume->mountPoint();
    } else if (record) {
        mountPoint = record->mountPoint;
    }
    auto forget = [this, targetID]() {
        if (activeVolumeIDsByTarget_.remove(targetID)) {
            emit activeVolumeIDsByTargetChanged();
        }
        QSet<QUuid> active = activeTargetIDs_;
        active.remove(targetID);
        _setActiveTargetIDs(active);
    };
    std::optional<QString> requestPath;
    if (mountPoint) {
        // The request path is taken only when a mount point is known; when none is known the
        // worker notes the mount's source instead (noteSource).
        requestPath = volume ? volume->resourcePath() : std::nullopt;
        if (!requestPath && record) {
            requestPath = record->requestPath;
        }
    }
    struct Unmounted {
        QEVFSFailure failure;
        bool unmounted = false;
        std::optional<QString> noted;
    };
    std::shared_ptr<BackendConnection> connection = connection_;
    _background<std::shared_ptr<Unmounted>>(
        [this, known = mountPoint, noteSource = !requestPath, connection, targetID]() {
            auto u = std::make_shared<Unmounted>();
            // Another window or process may have mounted the target: its
            // volume is in the mount table, not in our records.
            std::optional<QString> mp = known ? known : _mountedVolumeOf(targetID);
            if (!mp) {
                // Nothing is mounted, yet the service may hold the target
                // for a client that has gone, or for one that goes on.
                _closeDetachedVolumes(connection, targetID);
                if (_heldOpenInService(connection, targetID)) {
                    u->failure = QEVFSError::posix(
                        EBUSY, QStringLiteral("The target stays logged on: a program holds its "
                                              "volume open without a mount this window can "
                                              "unmount. Quit that program, then log off again."));
                }
                return u;
            }
            if (noteSource) {
                u->noted = mountTable_.mountedResourcePath(*mp);
            }
            u->failure = _unmountVolume(*mp);
            // Programs are named only while the folder is still mounted; folderInUse is used when
            // programs were found or the error says "busy".
            if (u->failure && mountTable_.isMounted(*mp)) {
                // umount(8) and fusermount3 only say "busy": which program
                // holds the folder is what the user needs to know.
                QStringList users = programsUsing(*mp);
                if (!users.isEmpty() ||
                    u->failure->description.contains(QLatin1String("busy"), Qt::CaseInsensitive)) {
                    u->failure = folderInUse(*mp, users, *u->failure);
                }
            }
            if (!u->failure) {
                u->unmounted = true;
                // A module that was killed left its mount behind and its
                // volume open in the service.
                _closeDetachedVolumes(connection, targetID);
            }
            return u;
        },
        [this, targetID, volume, requestPath, forget, done](std::shared_ptr<Unmounted> u) {
            if (u->failure) {
                done(u->failure);
                return;
            }
            // Nothing was mounted and the service holds nothing: the target is only forgotten as
            // active.
            if (!u->unmounted) {
                forget();
                savePersistentConfiguration();
                done(std::nullopt);
                return;
            }
            // The known request path wins; the noted source is used only when none was known.
            std::optional<QString> directory = requestPath ? requestPath : u->noted;
            if (directory) {
                // Only a request directory of ours: never the source of some
                // other mount.
                removeRequestDirectory(*directory, options_.requestParent);
            }
            if (volume) {
                QUuid id = volume->id();
                volumes_.removeIf(
                    [&](const QSharedPointer<MountedVolume> &v) { return v->id() == id; });
                emit volumesChanged();
            }
            forget();
            // Only the first record of the target is cleared, as in refreshConnectionState.
            for (ISCSIConnection &c : connections_) {
                if (c.targetID == targetID) {
                    c.mountPoint.reset();
                    c.requestPath.reset();
                    emit connectionsChanged();
                    break;
                }
            }
            savePersistentConfiguration();
            done(std::nullopt);
        });
}
