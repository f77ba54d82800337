// The application's controller: it owns the whole initiator model and the
// connection to the per-user service, and it is the only part of the
// application that talks to the service, to files or to other processes.
//
// Threading: the controller lives on the thread that made it (the GUI thread
// in the application) and every field is read and written there only.
// Blocking work (service requests, programs, the mount table) runs on the
// controller's own worker pool; its results come back to the controller's
// thread through queued calls, so completions always run on that thread.
// Asynchronous operations report through a completion callback; none blocks
// the caller. Destroying the controller ends the programs its log-ons are
// running (their request folders and mount points go with them, a mount
// point made with administrator rights through the same runner) and the
// formats they wait for, closes the service connection and then waits for
// its workers, which no longer wait for any program or service but that
// removal.
//
// Every change of the model is followed by a save of the whole document to
// the service; the caller does not wait for it. Other windows and processes
// of the user save the same document, so a save names the document this
// model was read from or last stored as, and the service stores it only over
// that one. When another one stored meanwhile, its document is taken in
// (mergeConfiguration: this model's changes applied to it), the model shows
// the merge and that is saved the same way, so no process undoes what another
// stored since it read the document. Saves run one at a time; changes made
// while one runs go in the next, and a read of the state comes after the
// saves asked before it. The refresh reads only which targets are logged on,
// so another window's change shows here at this window's next save or
// connect. Destroying the controller finishes its saves first (waiting a
// bounded time for a service that does not answer). No document is sent
// before a restore on the current
// connection has read the stored one (or found none), so a failed restore can
// never be followed by an empty model overwriting the stored one; a document
// the service could not give back (65535 bytes or more) is never sent. A save
// that could not be sent (the service was down) is kept: the next connect
// sends the model first, before its restore reads it back, so a change made
// while disconnected is not overwritten by the older stored document.
//
// A log-on while the service is not connected first connects (starting the
// service as `connectToBackend` does).
#pragma once

#include "BackendConnection.h"
#include "CommandRunner.h"
#include "ISCSIInitiatorModels.h"
#include "ISCSIKeychainStore.h"
#include "ISCSIVolumeRequest.h"
#include "MountTable.h"
#include "MountedVolume.h"
#include "PersistentConfiguration.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class LogOnClaim;

struct DaemonState {
    enum class Kind { error, disconnected, connecting, connected };
    Kind kind = Kind::disconnected;
    QString text;  // only for error

    static DaemonState error(QString t) { return {Kind::error, std::move(t)}; }
    static DaemonState connecting() { return {Kind::connecting, {}}; }
    static DaemonState connected() { return {Kind::connected, {}}; }
    bool operator==(const DaemonState &o) const {
        return kind == o.kind && (kind != Kind::error || text == o.text);
    }
};

using Completion = std::function<void(QEVFSFailure)>;

class BackendDaemonManager : public QObject {
    Q_OBJECT
  public:
    // Everything a test replaces; the defaults are the real system.
    struct Options {
        QString backendExecutable;  // empty: defaultBackendExecutable()
        QString serviceName;        // empty: the IPC layer's service name
        QString socketPath;         // empty: from the service name
        QString unitFolder;         // empty: ~/.config/systemd/user
        QString systemctl = QStringLiteral("systemctl");
        std::shared_ptr<CommandRunner> runner;  // null: ProcessCommandRunner
        std::shared_ptr<SecretStore> secrets;   // null: ISCSIKeychainStore
        QString mountInfoPath = QStringLiteral("/proc/self/mountinfo");
        QString mediaDirectory = QStringLiteral("/media");
        QString requestParent = QStringLiteral("/tmp");
        // The module a user's log-on runs (empty: found on PATH or beside the
        // application).
        QString dodararuExecutable;
        // Where mount(8)'s FUSE helper finds dodararu when root mounts: its
        // shell's own search path, whatever the application's PATH is. Root's
        // log-on checks the module there.
        QStringList mountHelperPath{
            QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"),
            QStringLiteral("/usr/sbin"),       QStringLiteral("/usr/bin"),
            QStringLiteral("/sbin"),           QStringLiteral("/bin")};
        QString fuseDevice = QStringLiteral("/dev/fuse");
        QString fusermountExecutable = QStringLiteral("/bin/fusermount3");  // mounts as a user
        bool checkFileSystemModule = true;
        bool useLegacyStore = true;
        int serviceStartTimeoutMs = 10000;
        int requestTimeoutMs = 180000;
        int formatTimeoutMs = 600000;
        int discoveryTimeoutMs = 15000;
        int mountRecheckCount = 20;
        int mountRecheckIntervalMs = 100;
    };

    static constexpr const char *kLegacyPersistenceKey = "local.qevfs.ISCSIInitiator.configuration";
    static constexpr const char *kLogSubsystem = "local.qevfs.iscsi.initiator.app";
    static constexpr const char *kLogCategory = "BackendDaemonManager";

    explicit BackendDaemonManager(QObject *parent = nullptr);
    explicit BackendDaemonManager(Options options, QObject *parent = nullptr);
    ~BackendDaemonManager() override;

    // --- Observed fields ---
    const DaemonState &state() const { return state_; }
    const QList<QSharedPointer<MountedVolume>> &volumes() const { return volumes_; }
    const QList<ISCSIPortal> &portals() const { return portals_; }
    const QList<ISCSITarget> &targets() const { return targets_; }
    const QList<ISCSIConnection> &connections() const { return connections_; }
    const ISCSIInitiatorSettings &settings() const { return settings_; }
    const QSet<QUuid> &refreshingPortalIDs() const { return refreshingPortalIDs_; }
    const QHash<QUuid, QUuid> &activeVolumeIDsByTarget() const { return activeVolumeIDsByTarget_; }
    const QSet<QUuid> &activeTargetIDs() const { return activeTargetIDs_; }
    const std::optional<PersistentConfiguration> &legacyConfiguration() const {
        return legacyConfiguration_;
    }
    bool hasConnection() const { return connection_ != nullptr; }
    // The store of CHAP secrets the controller uses (the log-on sheet asks it
    // whether a secret is stored before it opens).
    const std::shared_ptr<SecretStore> &secretStore() const { return secrets_; }
    // Assigned by the settings sheet; the caller saves afterwards.
    void setSettings(const ISCSIInitiatorSettings &settings);

    // --- Connection ---
    void connectToBackend(std::function<void()> done = {});
    // The pid of a service program this controller spawned (0 if none).
    pid_t spawnedServicePid() const { return spawnedServicePid_; }

    // --- Synchronisation ---
    void savePersistentConfiguration();
    void fetchInitiatorState(
        std::function<void(std::variant<std::pair<QString, QSet<QUuid>>, QEVFSError>)> done);

    // --- Discovery, portals and targets ---
    void discoverISCSITargets(
        const QString &address, quint16 port, const QString &initiatorName,
        std::function<void(std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError>)> done);
    void addPortal(const QString &address, quint16 port, Completion done);
    void discoverPortal(const QUuid &portalID, Completion done);
    void refreshPortals(std::function<void()> done = {});
    void removePortal(const QUuid &portalID);
    bool canRemovePortal(const QUuid &portalID) const;
    QList<ISCSITarget> targetsFor(const InitiatorNavigation &selection) const;
    ISCSITargetState targetState(const ISCSITarget &target) const;
    std::optional<ISCSIPortal> portalFor(const ISCSITarget &target) const;
    std::optional<ISCSIConnection> savedConnection(const QUuid &targetID) const;
    void setFavorite(const QUuid &targetID, bool isFavorite);
    void refreshConnectionState(std::function<void()> done = {});

    // --- Log-on and log-off ---
    // A target that another window or process has logged on (its volume in
    // the mount table, or held open in the service: asked when the log-on
    // starts, not taken from the polled list) is refused before anything is
    // stored or made, saying where its volume is; so is a format of a target
    // this window has mounted. A log-on without format of a target this
    // window has mounted completes at once: it is logged on as asked.
    void logIn(const QUuid &targetID, const ISCSILoginConfiguration &configuration,
               Completion done);
    // Gives up the running log-on of the target (its sheet was cancelled):
    // the programs it runs are ended and it starts no more, a format it
    // waits for is given up (the service formats nothing for a client that
    // left before the target answered), its request folder goes as after any
    // failed mount, and it completes with ECANCELED without a failure text
    // for the target. A log-on whose mount already stands completes as usual.
    void cancelLogIn(const QUuid &targetID);
    // Unmounts the target's volume, also one that another window or process
    // mounted (found in the mount table); fails, saying why, when nothing
    // could be unmounted yet the service still holds the target for a client,
    // and when a program uses the volume's folder (naming the programs this
    // user can see there). The target then stays logged on.
    void logOut(const QUuid &targetID, Completion done);

    // --- Mount points (blocking; used on workers and by tests) ---
    // The first of the name and its "-2", "-3", ... at which nothing stands
    // but an empty folder of this user's that nothing is mounted on, and that
    // no running log-on (of any process of this user) has chosen.
    QString availableFinderMountPoint(const QString &name) const;
    std::optional<QString> existingMountPoint(const QString &displayName,
                                              const QUuid &targetID) const;
    const MountTable &mountTable() const { return mountTable_; }

    // The reply rule of the state and format requests.
    static QEVFSFailure backendError(int rc, const ipc_dict &reply, const std::string &description);

  signals:
    void stateChanged();
    void volumesChanged();
    void portalsChanged();
    void targetsChanged();
    void connectionsChanged();
    void settingsChanged();
    void refreshingPortalIDsChanged();
    void connectionChanged();
    void activeVolumeIDsByTargetChanged();
    void activeTargetIDsChanged();
    void legacyConfigurationChanged();

  private:
    using Reply = std::pair<int, ipc_dict>;
    struct RequestOutcome {
        int rc = 0;
        ipc_dict reply;
        std::string description;
    };

    template <typename Result>
    void _background(std::function<Result()> work, std::function<void(Result)> then,
                     QThreadPool *pool = nullptr);
    // A request of the initiator state, in order with the saves.
    void _request(ipc_dict message, int timeoutMs, std::function<void(RequestOutcome)> then);

    void _setState(const DaemonState &s);
    void _setPortals(const QList<ISCSIPortal> &v);
    void _setTargets(const QList<ISCSITarget> &v);
    void _setConnections(const QList<ISCSIConnection> &v);
    void _setSettings(const ISCSIInitiatorSettings &v);
    void _setActiveTargetIDs(const QSet<QUuid> &v);
    void _setLegacyConfiguration(const std::optional<PersistentConfiguration> &v);

    PersistentConfiguration _model() const;
    struct SaveOutcome {
        QEVFSFailure failure;
        bool unsent = false;  // the service could not be reached
        // Stored: the document the service now holds and, when others had stored
        // meanwhile, the model it encodes.
        QByteArray stored;
        std::optional<PersistentConfiguration> merged;
    };
    // Saves `model`, which grew from the stored document `read`, taking in
    // what others stored meanwhile; blocking (a worker's, or the destructor's).
    static SaveOutcome _saveMerging(const std::shared_ptr<BackendConnection> &connection,
                                    int timeoutMs, QByteArray read, PersistentConfiguration model);
    // Runs the save of the current model after those already queued; `then`
    // has its outcome once the model shows what it took in.
    void _queueSave(std::function<void(const SaveOutcome &)> then);
    void _takeInSave(const PersistentConfiguration &sent, const SaveOutcome &outcome);
    // Starts the wanted save unless one runs (then it starts after it), or
    // queued `behindRunning` it.
    void _startWantedSave(bool behindRunning = false);
    void _logInConnected(const QUuid &targetID, const ISCSILoginConfiguration &configuration,
                         std::shared_ptr<RunningPrograms> programs, Completion done);
    void _saveInitiatorStateToBackend(Completion done);
    void _restoreInitiatorState(Completion done);
    void _restoreActiveMountPoints();
    void _adoptLegacyActiveSessionIfSafe(Completion done);
    void _refreshPortalsFrom(QList<QUuid> ids, qsizetype index, std::function<void()> done);
    void _finishDiscovery(const QUuid &portalID,
                          std::variant<QList<ISCSIDiscoveryTarget>, QEVFSError> result,
                          Completion done);

    struct VolumeRequestArguments;
    void _addISCSIVolume(
        VolumeRequestArguments args,
        std::function<void(std::variant<QSharedPointer<MountedVolume>, QEVFSError>)> done);
    // Worker: the format's open and close, on a connection of its own that
    // an end of `operation` (may be NULL) closes.
    QEVFSFailure _formatWith(const VolumeConfiguration &config, RunningPrograms *operation);
    QString _dodararuExecutable() const;
    QEVFSFailure _verifyModuleAvailable() const;  // worker
    QEVFSFailure _mountVolume(const QString &source, const QString &mountPoint,
                              bool readOnly);                            // worker
    QEVFSFailure _verifyMountedVolume(const QString &mountPoint) const;  // worker
    QEVFSFailure _unmountVolume(const QString &mountPoint);              // worker
    void _removeMountPoint(const QString &mountPoint);                   // worker
    bool _isLeftoverMountPoint(const QString &path) const;
    // Worker: where a volume of the target is mounted, by whichever window or
    // process of the user.
    std::optional<QString> _mountedVolumeOf(const QUuid &targetID) const;
    // Worker: a client of the service that is still there holds a volume of
    // the target open.
    bool _heldOpenInService(const std::shared_ptr<BackendConnection> &connection,
                            const QUuid &targetID) const;
    // Worker: why the target is logged on already, whatever this window's
    // list says: its volume is mounted (by any window or process) or held
    // open in the service.
    QEVFSFailure _loggedOnElsewhere(const std::shared_ptr<BackendConnection> &connection,
                                    const QUuid &targetID) const;
    // availableFinderMountPoint, whose choice stays `claim`ed (worker).
    QString _chooseMountPoint(const QString &name, LogOnClaim *claim) const;
    // Where log-ons of this user's service claim targets and mount points.
    QString _claimFolder() const;
    void _removeRequestIfUnused(const std::optional<QString> &requestPath);
    // Worker: closes the service's volumes of the target whose client has gone.
    void _closeDetachedVolumes(const std::shared_ptr<BackendConnection> &connection,
                               const QUuid &targetID) const;

    Options options_;
    MountTable mountTable_;
    std::shared_ptr<CommandRunner> runner_;
    std::shared_ptr<SecretStore> secrets_;
    QThreadPool pool_;

    DaemonState state_;
    QList<QSharedPointer<MountedVolume>> volumes_;
    QList<ISCSIPortal> portals_;
    QList<ISCSITarget> targets_;
    QList<ISCSIConnection> connections_;
    ISCSIInitiatorSettings settings_;
    QSet<QUuid> refreshingPortalIDs_;
    std::shared_ptr<BackendConnection> connection_;
    QHash<QUuid, QUuid> activeVolumeIDsByTarget_;
    QSet<QUuid> activeTargetIDs_;
    std::optional<PersistentConfiguration> legacyConfiguration_;

    // The stored model has been read (or found absent) on `connection_`.
    bool modelRestored_ = false;
    // The model in memory came from the service once: it may be sent on a
    // new connection before that connection's restore.
    bool modelEverRestored_ = false;
    // A save could not be sent; the next connect sends the model first.
    bool unsentModel_ = false;
    // The stored document the model grew from: as read by the last restore
    // or as last stored by this controller (empty: none was stored).
    QByteArray storedDocument_;
    // Saves queued or running; a change made meanwhile waits for them to end.
    int savesQueued_ = 0;
    bool saveWanted_ = false;
    // The initiator-state requests (saves, reads, the adoption), one at a
    // time in the order asked, as the service handles one client's.
    QThreadPool statePool_;
    // The controller is being destroyed: workers stop waiting for mounts.
    std::atomic<bool> quitting_{false};
    // The programs of each running log-on, by target, for cancelLogIn.
    QHash<QUuid, std::shared_ptr<RunningPrograms>> logOnPrograms_;
    pid_t spawnedServicePid_ = 0;
};
