// One volume this application run has mounted. Shared by reference: the
// controller's list and the log-on result hold the same object. Setting a
// field to a different value emits `fieldChanged` with the field's name;
// setting its current value again emits nothing.
#pragma once

#include "ISCSIInitiatorModels.h"

#include <QObject>
#include <QUuid>

#include <optional>

// A QObject, so it can be neither copied nor moved. Holders share one instance through pointers.
class MountedVolume : public QObject {
    Q_OBJECT
  public:
    MountedVolume(QString displayName, QString sourcePath, QString backendPlugin, bool isReadOnly,
                  QObject *parent = nullptr);

    QUuid id() const { return id_; }
    QString displayName() const { return displayName_; }
    QString sourcePath() const { return sourcePath_; }
    std::optional<QString> mountPoint() const { return mountPoint_; }
    QString backendPlugin() const { return backendPlugin_; }
    bool isReadOnly() const { return isReadOnly_; }
    std::optional<QString> resourcePath() const { return resourcePath_; }
    bool isConnected() const { return isConnected_; }
    quint64 totalBytes() const { return totalBytes_; }
    quint64 freeBytes() const { return freeBytes_; }
    std::optional<ISCSIDate> mountedAt() const { return mountedAt_; }

    void setDisplayName(const QString &v) { _assign(displayName_, v, "displayName"); }
    void setSourcePath(const QString &v) { _assign(sourcePath_, v, "sourcePath"); }
    void setMountPoint(const std::optional<QString> &v) { _assign(mountPoint_, v, "mountPoint"); }
    void setBackendPlugin(const QString &v) { _assign(backendPlugin_, v, "backendPlugin"); }
    void setIsReadOnly(bool v) { _assign(isReadOnly_, v, "isReadOnly"); }
    void setResourcePath(const std::optional<QString> &v) {
        _assign(resourcePath_, v, "resourcePath");
    }
    void setIsConnected(bool v) { _assign(isConnected_, v, "isConnected"); }
    void setTotalBytes(quint64 v) { _assign(totalBytes_, v, "totalBytes"); }
    void setFreeBytes(quint64 v) { _assign(freeBytes_, v, "freeBytes"); }
    void setMountedAt(const std::optional<ISCSIDate> &v) { _assign(mountedAt_, v, "mountedAt"); }

  signals:
    void fieldChanged(const QString &field);

  private:
    // Relies on `operator==` of `T`. For an optional field, a change in presence alone (set ↔
    // unset) also counts as a change. The signal is emitted after the assignment, so a handler
    // that reads the getter sees the new value. For example, `setTotalBytes(5)` while the total is
    // 0 emits "totalBytes", and a second `setTotalBytes(5)` emits nothing.
    template <typename T>
    void _assign(T &field, const T &value, const char *name) {
        if (field == value) {
            return;
        }
        field = value;
        emit fieldChanged(QString::fromLatin1(name));
    }

    // Created once for each object, when it is constructed. It is const and has no setter, so it
    // identifies the volume for its whole life.
    const QUuid id_ = QUuid::createUuid();
    QString displayName_;
    QString sourcePath_;
    std::optional<QString> mountPoint_;
    QString backendPlugin_;
    bool isReadOnly_ = false;
    std::optional<QString> resourcePath_;
    bool isConnected_ = false;
    quint64 totalBytes_ = 0;
    quint64 freeBytes_ = 0;
    std::optional<ISCSIDate> mountedAt_;
};
