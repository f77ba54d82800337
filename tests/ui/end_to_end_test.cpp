// The window once against the real world, as root: the real controller on the
// build's service, a private tgtd, the installed module mounted through
// mount(8). Everything goes through the window: the add-portal sheet by key
// clicks, the target table, the log-on sheet with its format confirmation,
// the toolbar's log-off; the mount is used in between.
//
// Skipped without root, /dev/fuse or tgtd, or when the installed `dodararu`
// is not this build's (scripts/test installs it first).
#include "end_to_end_support.h"
#include "ui_test_support.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

#include "qt_print.h"

using namespace ui_test;
using app_test::spinUntil;

namespace {

constexpr const char *kSecret = "window-Secret-0123456789";
constexpr const char *kUser = "window-user";

class WindowEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { widgetApplication(); }

    void SetUp() override {
        if (std::string why = app_test::endToEndUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        qevfs_test::TgtdOptions options;
        options.lun_size = 256ull << 20;
        options.chap_user = kUser;
        options.chap_secret = kSecret;
        world_.start(options);
        secrets_ = std::make_shared<app_test::FakeSecretStore>();
    }

    void TearDown() override {
        // Windows, then the controller (it may still be mounting), then the
        // mounts, the module, the service and tgtd.
        deleteWindows();
        app_.reset();
        world_.stop();
    }

    BackendDaemonManager *manager() { return app_->daemonManager(); }

    // The status column of the target's row ("" when it has none).
    static QString statusOf(ContentView *w, const QUuid &id) {
        TargetTableModel *m = w->console()->targetTable()->model();
        for (int row = 0; row < m->rowCount(); ++row) {
            if (m->index(row, 0).data(TargetTableModel::TargetIDRole).toUuid() == id) {
                return m->index(row, TargetTableModel::statusColumn).data().toString();
            }
        }
        return {};
    }

    // Replaces the text of a field the way a user does: select all, type.
    static void retype(QLineEdit *edit, const QString &text) {
        ASSERT_NE(edit, nullptr);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, text);
        ASSERT_EQ(edit->text(), text);
    }

    app_test::EndToEndSetUp world_;
    std::shared_ptr<app_test::FakeSecretStore> secrets_;
    std::unique_ptr<ISCSIInitiatorApp> app_;
};

TEST_F(WindowEndToEnd, AddPortalLogOnWithFormatUseTheMountAndLogOff) {
    app_ = std::make_unique<ISCSIInitiatorApp>(world_.controllerOptions(secrets_));
    ContentView *w = app_->openWindow();
    ASSERT_TRUE(spinUntil([&] { return manager()->state() == DaemonState::connected(); }, 30000))
        << world_.serviceLog();

    // The portal, typed into the add-portal sheet.
    QTest::mouseClick(tool(w, "plus.circle.fill"), Qt::LeftButton);
    QPointer<AddPortalSheet> add = waitForChild<AddPortalSheet>(w);
    ASSERT_NE(add, nullptr);
    QTest::keyClicks(add->findChild<QLineEdit *>("address"), "127.0.0.1");
    retype(add->findChild<QLineEdit *>("port"), QString::number(world_.tgtd().port()));
    QTest::keyClick(add->findChild<QLineEdit *>("port"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return add.isNull() || !add->isVisible(); }, 60000))
        << add->findChild<QLabel *>("errorText")->text().toStdString();

    // Both targets of the portal appear.
    const QString chapName =
        QString::fromStdString(world_.tgtd().target_name(qevfs_test::Tgtd::kChapTid));
    const QString openName =
        QString::fromStdString(world_.tgtd().target_name(qevfs_test::Tgtd::kOpenTid));
    ASSERT_TRUE(spinUntil([&] { return column(w, TargetTableModel::nameColumn).size() == 2; }));
    QStringList names = column(w, TargetTableModel::nameColumn);
    EXPECT_TRUE(names.contains(chapName) && names.contains(openName))
        << names.join(", ").toStdString();
    EXPECT_EQ(w->findChild<QLabel *>("targetCount")->text(), "2 targets");
    QUuid id;
    for (const ISCSITarget &t : manager()->targets()) {
        if (t.name == chapName) {
            id = t.id;
        }
    }
    ASSERT_FALSE(id.isNull());
    EXPECT_EQ(statusOf(w, id), "Inactive");

    // The log-on sheet: LUN 1, the CHAP account, Format on and confirmed.
    clickRow(w, id);
    ASSERT_TRUE(tool(w, "link.circle.fill")->isEnabled());
    QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
    QPointer<TargetLoginSheet> sheet = waitForChild<TargetLoginSheet>(w);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>("targetName")->text(), chapName);
    retype(sheet->findChild<QLineEdit *>("lun"), "1");
    QTest::keyClicks(sheet->findChild<QLineEdit *>("chapUsername"), kUser);
    QTest::keyClicks(sheet->findChild<QLineEdit *>("chapSecret"), kSecret);
    auto *format = sheet->findChild<QCheckBox *>("format");
    format->setFocus();
    QTest::keyClick(format, Qt::Key_Space);
    ASSERT_TRUE(format->isChecked());
    QTest::keyClick(sheet->findChild<QLineEdit *>("displayName"), Qt::Key_Return);
    auto *confirm = waitForChild<QMessageBox>(sheet, "formatConfirmation");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Format this iSCSI LUN?");
    QTest::mouseClick(button(confirm, "formatAndLogOnButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return sheet.isNull() || !sheet->isVisible(); }, 180000))
        << sheet->findChild<QLabel *>("errorText")->text().toStdString() << "\n"
        << app_test::readFile(world_.serviceLog());
    EXPECT_FALSE(w->findChild<QMessageBox *>("errorAlert"));

    // Logged on, and the folder is a mounted volume that keeps what is written.
    ASSERT_TRUE(spinUntil([&] { return statusOf(w, id) == "Logged On"; }));
    EXPECT_TRUE(tool(w, "eject.circle.fill")->isEnabled());
    std::optional<ISCSIConnection> c = manager()->savedConnection(id);
    ASSERT_TRUE(c && c->mountPoint && c->requestPath);
    EXPECT_EQ(secrets_->items[c->id], kSecret) << "the typed secret went to the store";
    const QString mountPoint = *c->mountPoint;
    const std::string request = c->requestPath->toStdString();
    ASSERT_TRUE(mountPoint.startsWith(world_.media() + "/"));
    std::optional<MountEntry> entry = MountTable().entryAt(mountPoint);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.dodararu");
    const std::string file = mountPoint.toStdString() + "/from-the-window.txt";
    {
        std::ofstream out(file);
        out << "written through the window's mount\n";
    }
    EXPECT_EQ(app_test::readFile(file), "written through the window's mount\n");
    EXPECT_EQ(app_test::readFile("/proc/self/mountinfo").find(kSecret), std::string::npos);

    // Log-off from the toolbar: "Inactive" again and the mount is gone.
    QTest::mouseClick(tool(w, "eject.circle.fill"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return statusOf(w, id) == "Inactive"; }, 60000));
    EXPECT_FALSE(MountTable().isMounted(mountPoint));
    EXPECT_FALSE(QFileInfo::exists(mountPoint)) << "the empty mount point is removed";
    struct stat st;
    EXPECT_NE(lstat(request.c_str(), &st), 0) << "the request folder is left: " << request;
    EXPECT_TRUE(tool(w, "link.circle.fill")->isEnabled());
    EXPECT_FALSE(w->findChild<QMessageBox *>("errorAlert"));
}

}  // namespace
