// The application type: one controller for the whole run, the main windows
// (ContentView, any number, all reading that controller) and the About
// command that replaces the platform's own About item.
#pragma once

#include "BackendDaemonManager.h"
#include "InitiatorConsoleView.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <memory>

class AboutInitiatorSheet;
class ISCSIInitiatorApp;

// One main window: the console as its content, the About sheet over it.
class ContentView : public QMainWindow {
    Q_OBJECT
  public:
    ContentView(ISCSIInitiatorApp *app, InitiatorConsoleView::Options options);
    InitiatorConsoleView *console() const { return console_; }

  private:
    InitiatorConsoleView *console_;
};

class ISCSIInitiatorApp : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDefaultWidth = 880;
    static constexpr int kDefaultHeight = 600;

    // Creates the controller; contacts nothing until a window's console starts.
    explicit ISCSIInitiatorApp(BackendDaemonManager::Options options = {},
                               InitiatorConsoleView::Options consoleOptions = {});
    ~ISCSIInitiatorApp() override;

    BackendDaemonManager *daemonManager() const { return daemonManager_.get(); }
    // A new main window of the default size, shown.
    ContentView *openWindow();

    // The About command: shows the sheet over `window` unless it is shown.
    void showAbout(QWidget *window);
    bool showingAbout() const { return showingAbout_; }
    AboutInitiatorSheet *aboutSheet() const;

  private:
    std::unique_ptr<BackendDaemonManager> daemonManager_;
    InitiatorConsoleView::Options consoleOptions_;
    bool showingAbout_ = false;
    QPointer<QDialog> about_;
};
