// Shared pieces of the window tests: the widget application, a fixture with
// the stub service behind a controller, and small finders for widgets by
// their object names.
#pragma once

#include "InitiatorConsoleView.h"
#include "InitiatorManagementSheets.h"
#include "QEVFSApp.h"
#include "app_test_support.h"
#include "support/stub_backend.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>

namespace ui_test {

inline QApplication *widgetApplication() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = [] {
        auto *a = new QApplication(argc, argv);
        QApplication::setApplicationDisplayName(QStringLiteral("Talmoric Ferrow Initiator"));
        return a;
    }();
    return app;
}

// The first visible child of `parent` of type T (named `name` when given),
// waiting for it up to `ms`.
template <typename T>
T *waitForChild(QObject *parent, const QString &name = {}, int ms = 5000) {
    T *found = nullptr;
    app_test::spinUntil(
        [&] {
            for (T *c : parent->findChildren<T *>(name)) {
                auto *w = qobject_cast<QWidget *>(c);
                if (w == nullptr || w->isVisible()) {
                    found = c;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

// The visible children of `parent` of type T.
template <typename T>
int visibleCount(QObject *parent) {
    int n = 0;
    for (T *c : parent->findChildren<T *>()) {
        n += c->isVisible() ? 1 : 0;
    }
    return n;
}

inline QAbstractButton *button(QObject *parent, const QString &name) {
    return parent->findChild<QAbstractButton *>(name);
}

// Deletes every top-level window (and with it its sheets and alerts).
inline void deleteWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        windows.append(w);
    }
    for (const QPointer<QWidget> &w : windows) {
        delete w.data();
    }
}

// Opens a new window from `w`'s menu and returns it.
inline ContentView *openSecondWindow(ContentView *w) {
    w->findChild<QAction *>("newWindowAction")->trigger();
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *c = qobject_cast<ContentView *>(top); c && c != w) {
            return c;
        }
    }
    return nullptr;
}

// The toolbar button drawn with `symbol` (its object name).
inline QToolButton *tool(ContentView *w, const char *symbol) {
    return w->findChild<QToolButton *>(QString::fromLatin1(symbol));
}

// Clicks the target's row in the table (in `column`).
inline void clickRow(ContentView *w, const QUuid &id, int column = 0) {
    TargetTable *table = w->console()->targetTable();
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        QModelIndex index = table->model()->index(row, column);
        if (index.data(TargetTableModel::TargetIDRole).toUuid() == id) {
            QTest::mouseClick(table->table()->viewport(), Qt::LeftButton, {},
                              table->table()->visualRect(index).center());
            return;
        }
    }
    ADD_FAILURE() << "no row for the target";
}

// One column of the target table, top to bottom.
inline QStringList column(ContentView *w, int column, int role = Qt::DisplayRole) {
    QStringList out;
    TargetTableModel *m = w->console()->targetTable()->model();
    for (int row = 0; row < m->rowCount(); ++row) {
        out << m->index(row, column).data(role).toString();
    }
    return out;
}

// A controller on a stub service in a private folder, with a command runner
// and a secret store of the tests.
class StubFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { widgetApplication(); }

    void SetUp() override {
        dir_ = std::make_unique<qevfs_test::TempDir>();
        socket_ = dir_->file("backend.sock");
        stub_ = std::make_unique<qevfs_test::StubBackend>(socket_);
        media_ = QString::fromStdString(dir_->file("media"));
        requests_ = QString::fromStdString(dir_->file("tmp"));
        mountInfo_ = QString::fromStdString(dir_->file("mountinfo"));
        QDir().mkpath(media_);
        QDir().mkpath(requests_);
        QFile(mountInfo_).open(QIODevice::WriteOnly);
        runner_ = std::make_shared<app_test::FakeRunner>(mountInfo_);
        secrets_ = std::make_shared<app_test::FakeSecretStore>();
    }

    void TearDown() override {
        // Windows before the controller they read, the controller before the stub.
        deleteWindows();
        app_.reset();
        stub_.reset();
    }

    BackendDaemonManager::Options options() {
        BackendDaemonManager::Options o = app_test::stubOptions(
            dir_->path(), socket_, mountInfo_, media_, requests_, runner_, secrets_);
        o.backendExecutable = backend_;
        o.serviceStartTimeoutMs = 2000;
        if (commandRunner_) {
            o.runner = commandRunner_;
        }
        if (adjustOptions_) {
            adjustOptions_(o);
        }
        return o;
    }

    // The application with one window; waits until its first connect ended.
    ContentView *openApplication(int pollMs = 2000) {
        app_ =
            std::make_unique<ISCSIInitiatorApp>(options(), InitiatorConsoleView::Options{pollMs});
        ContentView *w = app_->openWindow();
        EXPECT_TRUE(app_test::spinUntil([&] {
            return manager()->state().kind != DaemonState::Kind::connecting &&
                   manager()->state().kind != DaemonState::Kind::disconnected;
        }));
        return w;
    }
    BackendDaemonManager *manager() { return app_->daemonManager(); }

    void scriptTargets(std::vector<std::pair<std::string, std::string>> list, int delayMs = 0) {
        stub_->on("discover_targets", [list, delayMs](const ipc_dict &, ipc_dict *reply) {
            if (delayMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
            ipc_array targets;
            for (const auto &[name, address] : list) {
                ipc_dict t;
                t.set_string("target_name", name);
                t.set_string("target_address", address);
                targets.append_dict(std::move(t));
            }
            reply->set_int64("status", 0);
            reply->set_array("targets", std::move(targets));
            return true;
        });
    }

    std::unique_ptr<qevfs_test::TempDir> dir_;
    std::string socket_;
    std::unique_ptr<qevfs_test::StubBackend> stub_;
    QString media_, requests_, mountInfo_;
    std::shared_ptr<app_test::FakeRunner> runner_;
    std::shared_ptr<app_test::FakeSecretStore> secrets_;
    // Replaces runner_ when set.
    std::shared_ptr<CommandRunner> commandRunner_;
    // Changes the controller's options last, when set.
    std::function<void(BackendDaemonManager::Options &)> adjustOptions_;
    std::unique_ptr<ISCSIInitiatorApp> app_;
    // The service program a connect starts when the socket does not answer.
    QString backend_ = QStringLiteral(QEVFS_BACKEND_PATH);
};

}  // namespace ui_test
