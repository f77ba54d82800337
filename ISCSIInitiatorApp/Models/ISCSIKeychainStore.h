// CHAP secrets in the user's secret store (Secret Service through QtKeychain,
// never its insecure file fallback): one item per saved connection, service
// "local.qevfs.ISCSIInitiator", account the connection's id as upper-case
// UUID text, value the secret's UTF-8 bytes.
//
// A save writes the new value over the existing item in place, so a failed
// save leaves the earlier secret as it was. Reading a connection without an
// item gives no secret and no error. Failures are errors of domain
// "Keychain" with QtKeychain's code and its text, else "Keychain error <n>.".
//
// The calls are asynchronous: the completion runs on the thread that made
// the call, from its event loop.
#pragma once

#include "QEVFSError.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <variant>

using SecretResult = std::variant<std::optional<QString>, QEVFSError>;

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    virtual void secret(const QUuid &connectionID, std::function<void(SecretResult)> done) = 0;
    virtual void save(const QString &secret, const QUuid &connectionID,
                      std::function<void(QEVFSFailure)> done) = 0;
    // Deletes the item; its outcome is not reported.
    virtual void remove(const QUuid &connectionID) = 0;
};

class ISCSIKeychainStore : public SecretStore {
  public:
    static constexpr const char *kService = "local.qevfs.ISCSIInitiator";

    void secret(const QUuid &connectionID, std::function<void(SecretResult)> done) override;
    void save(const QString &secret, const QUuid &connectionID,
              std::function<void(QEVFSFailure)> done) override;
    void remove(const QUuid &connectionID) override;

    // The error object of a QtKeychain failure.
    static QEVFSError keychainError(int code, const QString &text);
    // The store could not be reached at all (no session bus, no Secret
    // Service, no backend), as opposed to one that answered with a refusal.
    static bool isUnreachable(const QEVFSError &error);

    // Blocking forms that spin a local event loop (tests, tools).
    SecretResult secretNow(const QUuid &connectionID);
    QEVFSFailure saveNow(const QString &secret, const QUuid &connectionID);
    void removeNow(const QUuid &connectionID);
};
