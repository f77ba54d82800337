/*
 * Picks the text to show for an error: its own description if it has one, otherwise `strerror` for
 * POSIX codes, otherwise a generic sentence naming the domain and code.
 */
#include "QEVFSError.h"

#include <cstring>

QString QEVFSError::localizedDescription() const {
    if (!description.isEmpty()) {
        return description;
    }
    if (isPOSIX()) {
        return QString::fromLocal8Bit(std::strerror(static_cast<int>(code)));
    }
    return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)")
        .arg(domain)
        .arg(code);
}
