/*
 * Implements the secret store on QtKeychain. Each call builds a self-deleting job keyed by the
 * connection's upper-case UUID text, connects a completion to its finished signal and then starts
 * it. Reads report a missing entry as no secret, other failures as Keychain-domain errors, and
 * stored bytes that are not valid UTF-8 as no secret. The blocking variants wrap the asynchronous
 * calls in a local event loop that runs until the completion has fired.
 */
#include "ISCSIKeychainStore.h"

#include "ISCSIInitiatorModels.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QStringDecoder>

namespace {

template <typename Job>
Job *makeJob(const QUuid &connectionID) {
    // All jobs share one service name, so items differ only by the key set below. Auto-delete
    // frees the job after finished is emitted, so no caller keeps a pointer to it.
    auto *job = new Job(QString::fromLatin1(ISCSIKeychainStore::kService));
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(iscsiUUIDText(connectionID));
    return job;
}

}  // namespace

QEVFSError ISCSIKeychainStore::keychainError(int code, const QString &text) {
    QString message = text.isEmpty() ? QStringLiteral("Keychain error %1.").arg(code) : text;
    return QEVFSError::make(QString::fromLatin1(kQEVFSKeychainDomain), code, message);
}

bool ISCSIKeychainStore::isUnreachable(const QEVFSError &error) {
    // Without a bus or a service QtKeychain gives OtherError with the D-Bus
    // text; a locked or refused item is AccessDenied(ByUser).
    return error.domain == QLatin1String(kQEVFSKeychainDomain) &&
           (error.code == QKeychain::NoBackendAvailable ||
            error.code == QKeychain::NotImplemented || error.code == QKeychain::OtherError);
}

void ISCSIKeychainStore::secret(const QUuid &connectionID, std::function<void(SecretResult)> done) {
    auto *job = makeJob<QKeychain::ReadPasswordJob>(connectionID);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job *j) {
        auto *read = static_cast<QKeychain::ReadPasswordJob *>(j);
        if (read->error() == QKeychain::EntryNotFound) {
            done(std::optional<QString>());
            return;
        }
        if (read->error() != QKeychain::NoError) {
            done(keychainError(read->error(), read->errorString()));
            return;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder(read->binaryData());
        // A stored value that fails UTF-8 decoding counts as no secret, not as an error, just like
        // a missing item.
        done(decoder.hasError() ? std::optional<QString>() : std::optional<QString>(text));
    });
    job->start();
}

void ISCSIKeychainStore::save(const QString &secret, const QUuid &connectionID,
                              std::function<void(QEVFSFailure)> done) {
    auto *job = makeJob<QKeychain::WritePasswordJob>(connectionID);
    // Stored as text, so the item holds the secret's UTF-8 bytes themselves.
    job->setTextData(secret);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job *j) {
        if (j->error() != QKeychain::NoError) {
            done(keychainError(j->error(), j->errorString()));
        } else {
            done(std::nullopt);
        }
    });
    job->start();
}

void ISCSIKeychainStore::remove(const QUuid &connectionID) {
    makeJob<QKeychain::DeletePasswordJob>(connectionID)->start();
}

SecretResult ISCSIKeychainStore::secretNow(const QUuid &connectionID) {
    QEventLoop loop;
    SecretResult result;
    bool finished = false;
    secret(connectionID, [&](SecretResult r) {
        result = std::move(r);
        finished = true;
        loop.quit();
    });
    // The flag skips exec() when the completion already ran inside secret(). A quit() issued
    // before exec() would not end the loop, which would then wait for ever.
    if (!finished) {
        loop.exec();
    }
    return result;
}

QEVFSFailure ISCSIKeychainStore::saveNow(const QString &secret, const QUuid &connectionID) {
    QEventLoop loop;
    QEVFSFailure result;
    bool finished = false;
    save(secret, connectionID, [&](QEVFSFailure r) {
        result = std::move(r);
        finished = true;
        loop.quit();
    });
    // Same guard as in secretNow: the loop runs only if the save has not already reported its
    // outcome.
    if (!finished) {
        loop.exec();
    }
    return result;
}

void ISCSIKeychainStore::removeNow(const QUuid &connectionID) {
    auto *job = makeJob<QKeychain::DeletePasswordJob>(connectionID);
    QEventLoop loop;
    bool finished = false;
    // The job deletes itself after finished, so the slot touches only the flag and the loop. The
    // outcome of the deletion is never read.
    QObject::connect(job, &QKeychain::Job::finished, [&] {
        finished = true;
        loop.quit();
    });
    job->start();
    if (!finished) {
        loop.exec();
    }
}
