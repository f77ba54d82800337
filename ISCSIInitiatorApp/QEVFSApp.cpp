/*
 * Builds each main window with its console and application menu, and keeps the one controller that
 * all windows share. Menu commands reach the controller through a guarded pointer, so a window
 * that outlives it does nothing. The controller's destructor deletes its windows before the
 * controller's members go. The About sheet is shown at most once at a time, through a flag that
 * both its finish and its destruction clear.
 */
#include "QEVFSApp.h"

#include "InitiatorManagementSheets.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

ContentView::ContentView(ISCSIInitiatorApp *app, InitiatorConsoleView::Options options) {
    setObjectName(QStringLiteral("ContentView"));
    // Closing a window deletes it; the controller keeps no list of its windows and finds them
    // among the top-level widgets instead.
    setAttribute(Qt::WA_DeleteOnClose);
    console_ = new InitiatorConsoleView(app->daemonManager(), options, this);
    setCentralWidget(console_);

    // The application menu: the About command in place of the platform's own
    // item, then the standard window commands.
    QMenu *menu = menuBar()->addMenu(QStringLiteral("Talmoric Ferrow Initiator"));
    menu->setObjectName(QStringLiteral("applicationMenu"));
    QAction *about = menu->addAction(QStringLiteral("About Talmoric Ferrow Initiator"));
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setMenuRole(QAction::AboutRole);
    // The lambdas capture a guarded pointer, so a command fired after the controller is gone does
    // nothing.
    QPointer<ISCSIInitiatorApp> owner(app);
    connect(about, &QAction::triggered, this, [this, owner] {
        if (owner) {
            owner->showAbout(this);
        }
    });
    menu->addSeparator();
    QAction *newWindow = menu->addAction(QStringLiteral("New Window"));
    newWindow->setObjectName(QStringLiteral("newWindowAction"));
    newWindow->setShortcut(QKeySequence::New);
    connect(newWindow, &QAction::triggered, this, [owner] {
        if (owner) {
            owner->openWindow();
        }
    });
    QAction *close = menu->addAction(QStringLiteral("Close Window"));
    close->setShortcut(QKeySequence::Close);
    connect(close, &QAction::triggered, this, &QWidget::close);
    QAction *quit = menu->addAction(QStringLiteral("Quit"));
    // Ctrl+Q also where the platform names no key for Quit.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    quit->setShortcuts(quitKeys.isEmpty() ? QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Q)}
                                          : quitKeys);
    quit->setMenuRole(QAction::QuitRole);
    // Quit closes every top-level window rather than leaving the event loop directly.
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows);
    // The Quit action is handed to the console, which adds it to each sheet it presents.
    console_->setSheetActions({quit});
}

ISCSIInitiatorApp::ISCSIInitiatorApp(BackendDaemonManager::Options options,
                                     InitiatorConsoleView::Options consoleOptions)
    : daemonManager_(std::make_unique<BackendDaemonManager>(std::move(options))),
      consoleOptions_(consoleOptions) {}

ISCSIInitiatorApp::~ISCSIInitiatorApp() {
    // Windows read the controller: they go first.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<ContentView *>(w)) {
            delete window;
        }
    }
}

ContentView *ISCSIInitiatorApp::openWindow() {
    auto *window = new ContentView(this, consoleOptions_);
    window->resize(kDefaultWidth, kDefaultHeight);
    window->show();
    return window;
}

void ISCSIInitiatorApp::showAbout(QWidget *window) {
    // A second About command while the sheet is up is ignored.
    if (showingAbout_) {
        return;
    }
    showingAbout_ = true;
    auto *sheet = new AboutInitiatorSheet(window);
    // Either signal clears the flag, so a sheet deleted without finishing does not block the
    // command for good.
    connect(sheet, &QDialog::finished, this, [this] { showingAbout_ = false; });
    connect(sheet, &QObject::destroyed, this, [this] { showingAbout_ = false; });
    about_ = sheet;
    sheet->open();
}

AboutInitiatorSheet *ISCSIInitiatorApp::aboutSheet() const {
    // This is null once the sheet is gone, because about_ is a guarded pointer.
    return qobject_cast<AboutInitiatorSheet *>(about_.data());
}
