// The application's one error type: a domain, a code and a localized
// description, as the views show it.
//
// Codes in the POSIX domain are host errno values. An error created "without a
// description of its own" carries an empty text; `localizedDescription` then
// gives the system's text for the POSIX code, or a generic sentence for other
// domains.
#pragma once

#include <QString>

#include <optional>

struct QEVFSError {
    QString domain;
    qint64 code = 0;
    QString description;  // empty: none of its own
    // What a reader looking into the failure may want besides the sentence
    // (a program's whole output); never part of the sentence itself.
    QString details;

    static QEVFSError posix(qint64 code, QString description = {}) {
        return make(QStringLiteral("POSIX"), code, std::move(description));
    }
    static QEVFSError make(QString domain, qint64 code, QString description) {
        QEVFSError e;
        e.domain = std::move(domain);
        e.code = code;
        e.description = std::move(description);
        return e;
    }

    bool isPOSIX() const { return domain == QLatin1String("POSIX"); }
    QString localizedDescription() const;
};

// An operation's outcome: no value means success.
using QEVFSFailure = std::optional<QEVFSError>;

// Error domains used by the application core.
inline const char *const kQEVFSBackendDomain = "QEVFSBackend";
inline const char *const kQEVFSMountDomain = "QEVFSMount";
inline const char *const kQEVFSConfigurationDomain = "QEVFSConfiguration";
inline const char *const kQEVFSKeychainDomain = "Keychain";
inline const char *const kQEVFSDecodingDomain = "QEVFSDecoding";
