// The management application: one window of the initiator console.
#include "QEVFSApp.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ISCSIInitiator"));
    QApplication::setOrganizationName(QStringLiteral("local.qevfs"));
    QApplication::setApplicationDisplayName(QStringLiteral("Talmoric Ferrow Initiator"));
    ISCSIInitiatorApp app;
    app.openWindow();
    return QApplication::exec();
}
