// Texts of the log-on road: the failure sentence stored on a target, the
// display form of a volume source, the mount-point name rule and the
// unsigned number rule of the sheets.
#pragma once

#include "QEVFSError.h"

#include <QString>

#include <optional>

// The sentence for a failed log-on. "QEVFSMount" errors read "Mount failed: "
// + their description; "QEVFSBackend" errors (the service itself could not be
// reached or started) their description as it is; others a sentence chosen by
// the errno name of the absolute code (or the time-out sentence when the
// description says "timed out"), with " (errno N: description)" after it.
QString describeVolumeError(const QEVFSError &error, const QString &source);

// A failed log-on to LUN `lun` of the target `targetName`: the error passed
// on and the target's failure text. When the service found no disk at that
// LUN (POSIX ENXIO: a target's controller LUN 0, a LUN it does not have) the
// error's description is one sentence that says so, naming the LUN and the
// target, and the text is that sentence with the errno suffix of
// describeVolumeError. Otherwise the error stays as it is and the text is
// describeVolumeError's with the source "iSCSI target".
struct LogOnFailure {
    QEVFSError error;
    QString text;
};
LogOnFailure describeLogOnFailure(const QEVFSError &error, quint16 lun, const QString &targetName);

// The error a failed mount command stands for. The file-system module's
// failure line "<module>: cannot open <source>: <message> (errno N)" carries
// the service's own errno: that becomes a POSIX error N with the service's
// message (the module failing to reach the service at all becomes a
// "QEVFSBackend" error that says so). Any other failure stays as it is. The
// command's whole output (with the request path) goes to `details`.
QEVFSError errorOfMountCommand(const QEVFSError &failure);

// `text` with the value of every "chap_secret" query item replaced by
// "<redacted>"; unchanged when it is no URL or has no query.
QString redactedResource(const QString &text);

// Every "/", ":" and " " becomes "-", one for one.
QString mountPointName(const QString &name);

// An N-bit unsigned decimal: an optional sign, then one or more ASCII digits,
// nothing else (no spaces); after "-" only the value 0.
std::optional<quint64> parseUnsignedDecimal(const QString &text, int bits);
