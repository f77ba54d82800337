/*
 * Turns service and mount failures into the sentences shown for a failed log-on, and holds the
 * small text rules the sheets share. describeLogOnFailure words every error except a missing LUN
 * through describeVolumeError. errorOfMountCommand recovers the service's own errno from a mount
 * command's output, so the result can be worded by that errno rather than by the command's exit.
 * redactedResource, mountPointName and parseUnsignedDecimal stand alone and keep no state.
 */
#include "VolumeText.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <cstdlib>

QString describeVolumeError(const QEVFSError &error, const QString &source) {
    if (error.domain == QLatin1String(kQEVFSMountDomain)) {
        // A program that failed silently gives an empty text, shown as such.
        return QStringLiteral("Mount failed: ") + error.description;
    }
    if (error.domain == QLatin1String(kQEVFSBackendDomain)) {
        return error.localizedDescription();
    }
    QString description = error.localizedDescription();
    // Codes may arrive negated. The absolute value picks the sentence and is what the suffix
    // prints, so -5 and 5 both read "errno 5".
    qint64 code = error.code < 0 ? -error.code : error.code;
    QString sentence;
    // The time-out test runs before the switch, so a description containing "timed out" wins over
    // any code: ENOENT with "Operation timed out" still gets the time-out sentence.
    if (code == ETIMEDOUT ||
        description.contains(QLatin1String("timed out"), Qt::CaseInsensitive)) {
        sentence = QStringLiteral(
                       "The %1 did not respond while opening the repository. Check the "
                       "connection and try again.")
                       .arg(source);
    } else {
        switch (code) {
            case ENOENT:
                sentence = QStringLiteral(
                               "No DuduzEZ repository was found on this %1. Format it "
                               "first or choose an existing repository.")
                               .arg(source);
                break;
            case EIO:
                sentence = QStringLiteral(
                               "The backend could not read the repository from the %1. "
                               "Check the device connection before reformatting.")
                               .arg(source);
                break;
            case EACCES:
                // Only the exact source "iSCSI target", which describeLogOnFailure passes, gets
                // the log-in wording. Any other source reads as a disk image permission failure.
                sentence = source == QLatin1String("iSCSI target")
                               ? QStringLiteral(
                                     "The iSCSI target rejected the login. Verify the "
                                     "Target IQN, Initiator name, target ACL, and CHAP "
                                     "credentials.")
                               : QStringLiteral(
                                     "The backend does not have permission to open the "
                                     "disk image.");
                break;
            case ENOSPC:
                sentence = QStringLiteral("The %1 ran out of space while opening the repository.")
                               .arg(source);
                break;
            // These four codes are all a dropped or refused connection and share one sentence.
            case EPIPE:
            case ECONNRESET:
            case ENOTCONN:
            case ECONNREFUSED:
                sentence = QStringLiteral(
                               "The connection to the %1 was lost while opening the "
                               "repository. Check the target and LUN access.")
                               .arg(source);
                break;
            case EBADMSG:
                sentence = QStringLiteral(
                               "The %1 does not contain a valid DuduzEZ repository "
                               "signature. Enable Format only if this LUN may be erased.")
                               .arg(source);
                break;
            case EPROTO:
                sentence = QStringLiteral(
                               "Repository or protocol validation failed while opening "
                               "the %1. Preserve the device and inspect the backend log "
                               "before attempting recovery.")
                               .arg(source);
                break;
            default:
                sentence =
                    QStringLiteral("The repository could not be opened on the %1.").arg(source);
        }
    }
    // Every sentence from the switch or the time-out test ends with the code and the unchanged
    // description, e.g. "... (errno 5: Input/output error)".
    return sentence + QStringLiteral(" (errno %1: %2)").arg(code).arg(description);
}

LogOnFailure describeLogOnFailure(const QEVFSError &error, quint16 lun, const QString &targetName) {
    const qint64 code = error.code < 0 ? -error.code : error.code;
    // Anything but a POSIX ENXIO, in either sign, goes through describeVolumeError and keeps its
    // error unchanged.
    if (!error.isPOSIX() || code != ENXIO) {
        return {error, describeVolumeError(error, QStringLiteral("iSCSI target"))};
    }
    const QString sentence =
        QStringLiteral("LUN %1 of the iSCSI target %2 holds no disk; choose another LUN.")
            .arg(QString::number(lun), targetName);
    // The suffix is built from the error's original description before the next step overwrites
    // it. The text therefore keeps the service's words, while the passed-on error carries only the
    // LUN sentence.
    LogOnFailure failure{error,
                         sentence + QStringLiteral(" (errno %1: %2)")
                                        .arg(QString::number(code), error.localizedDescription())};
    failure.error.description = sentence;
    return failure;
}

QEVFSError errorOfMountCommand(const QEVFSError &failure) {
    // Errors of other domains did not come from the mount command, so they pass through.
    if (failure.domain != QLatin1String(kQEVFSMountDomain)) {
        return failure;
    }
    // The module's one failure line; mount(8) passes its helper's standard
    // error on. It ends with the errno; a remote error's text also starts
    // with it ("Backend error N: ...").
    static const QRegularExpression line(
        QStringLiteral("^\\S*dodararu: cannot open .*?: (.*) \\(errno (-?\\d+)\\)[ \\t]*$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression remote(QStringLiteral("^Backend error (-?\\d+): (.*)$"));
    // With MultilineOption the anchors match at every line, so the failure line is found anywhere
    // in the command's output. The first such line is used.
    QRegularExpressionMatch match = line.match(failure.description);
    if (!match.hasMatch()) {
        return failure;
    }
    QString message = match.captured(1).trimmed();
    qint64 code = match.captured(2).toLongLong();
    // A remote error's message repeats its code as a "Backend error N: " prefix. Only the text
    // after that prefix is kept, trimmed.
    if (QRegularExpressionMatch inner = remote.match(message); inner.hasMatch()) {
        message = inner.captured(2).trimmed();
    }
    // Errno 0 carries nothing to word by, so the original failure stands.
    if (code == 0) {
        return failure;
    }
    QEVFSError error;
    if (message.startsWith(QLatin1String("XPC connection"))) {
        // The module never reached the service: no answer of the service's.
        error = QEVFSError::make(
            QString::fromLatin1(kQEVFSBackendDomain), ECONNREFUSED,
            QStringLiteral("The backend service could not be reached to open the volume. Try "
                           "again; if it keeps failing, restart the application."));
    } else {
        // Example: "<module>: cannot open <source>: Backend error 5: read failed (errno 5)" gives
        // a POSIX error 5 with the message "read failed".
        error = QEVFSError::posix(code, message);
    }
    // The whole command output stays reachable in details, even though the description is now only
    // the service's message.
    error.details = failure.description;
    return error;
}

QString redactedResource(const QString &text) {
    // StrictMode rejects malformed text, which is then returned untouched rather than re-encoded.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery()) {
        return text;
    }
    QUrlQuery query(url);
    // Working on fully encoded items keeps every other item byte for byte as it was when the query
    // is rebuilt.
    auto items = query.queryItems(QUrl::FullyEncoded);
    bool replaced = false;
    for (auto &item : items) {
        if (item.first == QLatin1String("chap_secret")) {
            // The replacement is percent-encoded to match the fully encoded items, so it appears
            // as %3Credacted%3E in the output.
            item.second =
                QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("<redacted>")));
            replaced = true;
        }
    }
    // Without a chap_secret item the input is returned as given, not in a re-serialised form.
    if (!replaced) {
        return text;
    }
    QUrlQuery rebuilt;
    rebuilt.setQueryItems(items);
    url.setQuery(rebuilt.query(QUrl::FullyEncoded), QUrl::StrictMode);
    QString out = url.toString(QUrl::FullyEncoded);
    // An empty serialisation falls back to the input.
    return out.isEmpty() ? text : out;
}

QString mountPointName(const QString &name) {
    QString out = name;
    // Example: "iqn.x:disk 1" becomes "iqn.x-disk-1". The length never changes.
    out.replace(u'/', u'-');
    out.replace(u':', u'-');
    out.replace(u' ', u'-');
    return out;
}

std::optional<quint64> parseUnsignedDecimal(const QString &text, int bits) {
    qsizetype i = 0;
    bool negative = false;
    // One leading sign is allowed. A second sign fails the digit test below.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // An empty string or a lone sign has no digits and is rejected.
    if (i == text.size()) {
        return std::nullopt;
    }
    // The largest N-bit value: 8 bits give 255, and 64 or more give the full quint64 range without
    // an overflowing shift.
    const quint64 max = bits >= 64 ? ~quint64{0} : (quint64{1} << bits) - 1;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        QChar c = text[i];
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        quint64 digit = static_cast<quint64>(c.unicode() - u'0');
        // Overflow is caught before it happens. For 8 bits, "256" reaches value 25 with digit 6,
        // and 25 > (255 - 6) / 10 = 24 rejects it; "255" passes, since 25 is not above (255 - 5) /
        // 10 = 25.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // "-0" and "-000" give 0; any other negative number is rejected.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}
