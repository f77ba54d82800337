// The sheets: their rules as plain functions (tables of typed texts), and the
// dialogs themselves driven by key clicks: Return, Escape, the busy states,
// the format confirmation and results that arrive after a sheet closed.
#include "ui_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "qt_print.h"

using namespace ui_test;
using app_test::spinUntil;

namespace {

// --- Rules ---

struct NumberRow {
    const char *text;
    bool valid;
};

// Ports and LUNs share the 16-bit rule; number fields are never trimmed.
const NumberRow kSixteenBit[] = {
    {"3260", true},   {"65535", true}, {"0", true},  {"+80", true},    {"-0", true},
    {"65536", false}, {"-1", false},   {"", false},  {" 3260", false}, {"3260 ", false},
    {"32a0", false},  {"+", false},    {"-", false}, {"٣٢٦٠", false},
};

// Each row is checked twice: as the port of an add-portal form with a fixed address and no add
// running, and as the LUN of an otherwise valid log-on form. Both fields must give the same answer
// for every text.
TEST(SheetRules, PortAndLunFollowTheSixteenBitRule) {
    for (const NumberRow &row : kSixteenBit) {
        QString text = QString::fromUtf8(row.text);
        EXPECT_EQ(addPortalCanSubmit(QStringLiteral("10.0.0.5"), text, false), row.valid)
            << "port '" << row.text << "'";
        // The fields are, in order, display name, initiator, LUN, reconnect window, CHAP user,
        // CHAP secret, read-only and format. Only the LUN varies here, and the window 120 is
        // valid, so the result rests on the row's text alone.
        LoginForm form{"Disk", "iqn.i", text, "120", {}, {}, false, false};
        EXPECT_EQ(loginFormIsValid(form), row.valid) << "LUN '" << row.text << "'";
    }
}

// An address of only whitespace, or a null one, is refused. One with spaces around a name passes
// the check. The last argument, an add already running, refuses submission whatever the fields
// hold.
TEST(SheetRules, AddPortalNeedsAnAddressAndNoRunningAdd) {
    EXPECT_FALSE(addPortalCanSubmit(QStringLiteral(" \n\t "), QStringLiteral("3260"), false));
    EXPECT_FALSE(addPortalCanSubmit(QString(), QStringLiteral("3260"), false));
    EXPECT_TRUE(addPortalCanSubmit(QStringLiteral("  host  "), QStringLiteral("3260"), false));
    EXPECT_FALSE(addPortalCanSubmit(QStringLiteral("host"), QStringLiteral("3260"), true));
}

// One reconnect-window text and whether each of the two sheets accepts it; in every row of the
// table the two columns agree.
struct WindowRow {
    const char *text;
    bool logIn;     // accepted by the log-on sheet
    bool settings;  // accepted by the settings sheet
};

// Both refuse windows without a 32-bit millisecond value: the settings give
// every new log-on form its window.
const WindowRow kWindows[] = {
    {"1", true, true},         {"120", true, true},          {"+120", true, true},
    {"4294967", true, true},   {"4294968", false, false},    {"4294967295", false, false},
    {"5000000", false, false}, {"0", false, false},          {"-0", false, false},
    {"-5", false, false},      {"4294967296", false, false}, {"", false, false},
    {" 120", false, false},    {"120 ", false, false},       {"12a", false, false},
    {"+", false, false},
};

// The upper bound 4294967 is the largest second count whose milliseconds fit 32 bits: 4294967 ×
// 1000 = 4294967000 ≤ 4294967295, while 4294968 × 1000 = 4294968000 does not fit. Zero, signed
// zero and negatives are refused as well.
TEST(SheetRules, ReconnectWindowTexts) {
    for (const WindowRow &row : kWindows) {
        // Every window text is ASCII, so Latin-1 decoding gives the same string as UTF-8.
        QString text = QString::fromLatin1(row.text);
        LoginForm form{"Disk", "iqn.i", "0", text, {}, {}, false, false};
        EXPECT_EQ(loginFormIsValid(form), row.logIn) << "log-on window '" << row.text << "'";
        EXPECT_EQ(initiatorSettingsFromForm(QStringLiteral("iqn.i"), text).has_value(),
                  row.settings)
            << "settings window '" << row.text << "'";
    }
    // A leading plus is dropped, and the value comes back in seconds, not milliseconds, up to the
    // top of the range.
    EXPECT_EQ(initiatorSettingsFromForm("iqn.i", "+120")->reconnectWindowSeconds, 120u);
    EXPECT_EQ(initiatorSettingsFromForm("iqn.i", "4294967")->reconnectWindowSeconds, 4294967u);
}

TEST(SheetRules, NamesAreTrimmedTheSecretIsNot) {
    // The CHAP secret keeps its inner and outer spaces, a CHAP user of only spaces counts as
    // absent, and "+7" parses to LUN 7. Read-only is on and format is off.
    LoginForm form{" \tLab Disk\n", "\n iqn.i ", "+7", "60", "   ", "  s e  ", true, false};
    std::optional<ISCSILoginConfiguration> c = loginConfiguration(form);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->displayName, "Lab Disk");
    EXPECT_EQ(c->initiatorName, "iqn.i");
    EXPECT_EQ(c->lun, 7);
    EXPECT_EQ(c->reconnectWindowSeconds, 60u);
    EXPECT_TRUE(c->readOnly);
    EXPECT_FALSE(c->chapUsername) << "a CHAP user of only spaces is absent";
    EXPECT_EQ(c->chapSecret, std::optional<QString>("  s e  "));

    // A padded user now appears and is trimmed to "user". Clearing the secret turns it absent, not
    // an empty string, so a secret saved earlier stays in use.
    form.chapUsername = QStringLiteral(" user ");
    form.chapSecret.clear();
    c = loginConfiguration(form);
    EXPECT_EQ(c->chapUsername, std::optional<QString>("user"));
    EXPECT_FALSE(c->chapSecret) << "an empty secret is absent: the stored one is used";

    // Pointers to members blank each name in turn. Either blank name makes the form invalid and
    // yields no configuration at all.
    for (auto blank : {&LoginForm::displayName, &LoginForm::initiatorName}) {
        LoginForm b = form;
        b.*blank = QStringLiteral(" \n ");
        EXPECT_FALSE(loginFormIsValid(b));
        EXPECT_FALSE(loginConfiguration(b));
    }
    // The settings trim only the ends of the initiator name, so "  iqn.a b  " becomes "iqn.a b".
    std::optional<ISCSIInitiatorSettings> s =
        initiatorSettingsFromForm(QStringLiteral("  iqn.a b  "), QStringLiteral("30"));
    EXPECT_EQ(s->initiatorName, "iqn.a b") << "inner spaces stay";
    EXPECT_FALSE(initiatorSettingsFromForm(QStringLiteral(" \n"), QStringLiteral("30")));
}

TEST(SheetRules, LoginFormStartsFromTheSavedConnectionOrTheSettings) {
    // Without a saved connection the display name is the target's name, and the initiator and the
    // window come from the settings. The LUN starts at "0", and both CHAP fields and both
    // checkboxes start empty or off.
    ISCSITarget t{QUuid::createUuid(), QUuid::createUuid(), "iqn.target", "a", false, {}};
    ISCSIInitiatorSettings settings{"iqn.settings", 120};
    EXPECT_EQ(loginFormInitialValues(t, std::nullopt, settings),
              (LoginForm{"iqn.target", "iqn.settings", "0", "120", "", "", false, false}));
    // A saved connection supplies its own name, initiator, LUN 3, read-only flag, window 45 and
    // CHAP user, while the secret field still starts empty.
    ISCSIConnection saved{QUuid::createUuid(),    t.id, "Lab", "iqn.saved", 3, true, 45,
                          QStringLiteral("chap"), {},   {},    {}};
    EXPECT_EQ(loginFormInitialValues(t, saved, settings),
              (LoginForm{"Lab", "iqn.saved", "3", "45", "chap", "", true, false}));
    // A saved connection without a CHAP user gives an empty string in the form, not a missing
    // value.
    saved.chapUsername.reset();
    EXPECT_EQ(loginFormInitialValues(t, saved, settings).chapUsername, QString());
}

// --- Dialogs ---

class Sheets : public ::testing::Test {
  protected:
    // One QApplication serves the whole suite and exists before any widget is made.
    static void SetUpTestSuite() { widgetApplication(); }
    // Each test gets a fresh 600×400 parent, shown, so that its sheets are visible. Every sheet is
    // its child, so resetting it in TearDown deletes any sheet a test left open.
    void SetUp() override {
        parent_ = std::make_unique<QWidget>();
        parent_->resize(600, 400);
        parent_->show();
    }
    void TearDown() override { parent_.reset(); }
    std::unique_ptr<QWidget> parent_;
};

// These finders look widgets up by object name. findChild returns null when nothing matches, and
// errorText reads the label's text without checking for that.
QLineEdit *edit(QWidget *sheet, const char *name) {
    return sheet->findChild<QLineEdit *>(QString::fromLatin1(name));
}
QWidget *errorLine(QWidget *sheet) {
    return sheet->findChild<QWidget *>("errorLine");
}
QString errorText(QWidget *sheet) {
    return sheet->findChild<QLabel *>("errorText")->text();
}

TEST_F(Sheets, AddPortalRunsByReturnAndShowsItsFailure) {
    // Each call of the add function is recorded with its completion, so the test decides when, and
    // with what result, each add ends.
    struct Call {
        QString address;
        quint16 port;
        Completion done;
    };
    QList<Call> calls;
    QPointer<AddPortalSheet> sheet = new AddPortalSheet(
        [&](const QString &a, quint16 p, Completion done) {
            calls.append({a, p, done});
        },
        parent_.get());
    // On a fresh sheet the port is prefilled with 3260 and the address is empty, so the primary
    // button starts disabled.
    sheet->open();
    QAbstractButton *primary = button(sheet, "primaryButton");
    EXPECT_EQ(primary->text(), "Add and Discover");
    EXPECT_EQ(edit(sheet, "port")->text(), "3260");
    EXPECT_EQ(edit(sheet, "address")->placeholderText(), "192.168.1.20");
    EXPECT_EQ(sheet->width(), 480);
    EXPECT_FALSE(primary->isEnabled());
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(calls.isEmpty()) << "Return on a disabled default button does nothing";

    // An address with spaces around it enables submission. selectAll makes the typed "+860"
    // replace the prefilled port instead of being appended to it.
    QTest::keyClicks(edit(sheet, "address"), " 10.0.0.5 ");
    QLineEdit *port = edit(sheet, "port");
    port->selectAll();
    QTest::keyClicks(port, "+860");
    EXPECT_TRUE(primary->isEnabled());
    // Return in a line edit reaches the default button. The sheet passes the address untrimmed and
    // the port parsed, so "+860" arrives as 860.
    QTest::keyClick(edit(sheet, "port"), Qt::Key_Return);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].address, " 10.0.0.5 ") << "handed over as typed";
    EXPECT_EQ(calls[0].port, 860);
    EXPECT_FALSE(primary->isEnabled()) << "busy while the add runs";
    EXPECT_TRUE(button(sheet, "cancelButton")->isEnabled());
    // While the completion is held, the sheet ignores Return, so a second add cannot start.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(calls.size(), 1) << "Return does nothing while an add runs";

    // When the first add fails, the sheet stays open and shows the error's message. Both fields
    // keep exactly what was typed, and the primary button becomes usable again.
    calls[0].done(QEVFSError::posix(EHOSTUNREACH, QStringLiteral("No route to the portal.")));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(errorLine(sheet)->isVisible());
    EXPECT_EQ(errorText(sheet), "No route to the portal.");
    EXPECT_EQ(edit(sheet, "address")->text(), " 10.0.0.5 ");
    EXPECT_EQ(edit(sheet, "port")->text(), "+860");
    EXPECT_TRUE(primary->isEnabled());

    // A retry starts a second call and hides the old error line before any result comes back.
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_FALSE(errorLine(sheet)->isVisible()) << "a new attempt removes the error line";
    // A completion of nullopt means success. The sheet then deletes itself, which the QPointer
    // shows as null once the event loop has run.
    calls[1].done(std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); })) << "success closes the sheet";
}

TEST_F(Sheets, CancelLeavesTheAddRunningAndDropsItsLateResult) {
    Completion pending;
    QPointer<AddPortalSheet> sheet = new AddPortalSheet(
        [&](const QString &, quint16, Completion done) { pending = done; }, parent_.get());
    sheet->open();
    QTest::keyClicks(edit(sheet, "address"), "host");
    QTest::mouseClick(button(sheet, "primaryButton"), Qt::LeftButton);
    ASSERT_TRUE(pending);
    // Escape closes the sheet even while an add is pending. Its deletion may be deferred, so
    // either a null pointer or a hidden sheet passes.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    // The late completion must reach no sheet: nothing reopens, and the sheet is still gone
    // afterwards.
    pending(QEVFSError::posix(EIO, QStringLiteral("late")));  // reaches nothing
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); }));
}

TEST_F(Sheets, EscapeCancelsEveryEditingSheetAndReturnNeverHitsCancel) {
    int saves = 0;
    int logIns = 0;
    ISCSITarget t{QUuid::createUuid(), QUuid::createUuid(), "iqn.t", "a", false, {}};
    // There is one maker per editing sheet. Each callback counts a save or log-on, neither of
    // which may happen on Escape.
    std::vector<std::function<QDialog *()>> makers = {
        [&] {
            return new AddPortalSheet([](const QString &, quint16, Completion) {}, parent_.get());
        },
        [&] {
            return new TargetLoginSheet(
                t, std::nullopt, false, loginFormInitialValues(t, std::nullopt, {"iqn.i", 120}),
                [&](const ISCSILoginConfiguration &, Completion) { ++logIns; }, parent_.get());
        },
        [&] {
            return new InitiatorSettingsSheet(
                {"iqn.i", 120}, [&](const ISCSIInitiatorSettings &) { ++saves; }, parent_.get());
        },
    };
    for (auto &make : makers) {
        QPointer<QDialog> sheet = make();
        sheet->open();
        // Cancel has autoDefault off, so focusing it must not make it the default button. Return
        // then always goes to the primary button.
        auto *cancel = qobject_cast<QPushButton *>(button(sheet, "cancelButton"));
        auto *primary = qobject_cast<QPushButton *>(button(sheet, "primaryButton"));
        EXPECT_FALSE(cancel->autoDefault());
        EXPECT_TRUE(primary->isDefault());
        // Focus on "Cancel" does not make it the default.
        cancel->setFocus();
        EXPECT_TRUE(primary->isDefault()) << sheet->objectName().toStdString();
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(sheet.isNull() || !sheet->isVisible()) << sheet->objectName().toStdString();
    }
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(logIns, 0);
}

TEST_F(Sheets, LoginSheetFormatsOnlyAfterConfirmation) {
    ISCSITarget t{QUuid::createUuid(), QUuid::createUuid(), "iqn.2026.lab:disk", "a", false, {}};
    ISCSIPortal p{t.portalID, "10.0.0.5", 3260, {}, {}};
    QList<ISCSILoginConfiguration> sent;
    QList<Completion> pending;
    // This sheet gets a portal and true as its third argument. Its secret label then marks a saved
    // secret, and the portal shows as address:port.
    QPointer<TargetLoginSheet> sheet = new TargetLoginSheet(
        t, p, true, loginFormInitialValues(t, std::nullopt, {"iqn.i", 120}),
        [&](const ISCSILoginConfiguration &c, Completion done) {
            sent.append(c);
            pending.append(done);
        },
        parent_.get());
    sheet->open();
    EXPECT_EQ(sheet->findChild<QLabel *>("targetName")->text(), "iqn.2026.lab:disk");
    EXPECT_EQ(sheet->findChild<QLabel *>("portalLabel")->text(), "10.0.0.5:3260");
    EXPECT_EQ(sheet->findChild<QLabel *>("chapSecretLabel")->text(), "CHAP secret (saved)");
    EXPECT_EQ(edit(sheet, "chapSecret")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet->width(), 560);
    auto *readOnly = sheet->findChild<QCheckBox *>("readOnly");
    auto *format = sheet->findChild<QCheckBox *>("format");
    QAbstractButton *primary = button(sheet, "primaryButton");

    // Read-only clears and disables Format; turning it off leaves Format off.
    format->click();
    // Checking Format renames the primary button to say that it formats.
    EXPECT_EQ(primary->text(), "Format and Log On");
    readOnly->click();
    EXPECT_FALSE(format->isChecked());
    EXPECT_FALSE(format->isEnabled());
    EXPECT_EQ(primary->text(), "Log On");
    readOnly->click();
    EXPECT_FALSE(format->isChecked());
    EXPECT_TRUE(format->isEnabled());

    // Return with Format on asks first; dismissing sends nothing, Format stays.
    format->click();
    // Return from the LUN field with Format on opens the confirmation box by its object name
    // instead of sending anything.
    QTest::keyClick(edit(sheet, "lun"), Qt::Key_Return);
    QPointer<QMessageBox> confirm = waitForChild<QMessageBox>(sheet, "formatConfirmation");
    ASSERT_FALSE(confirm.isNull());
    EXPECT_EQ(confirm->text(), "Format this iSCSI LUN?");
    EXPECT_EQ(confirm->informativeText(),
              "This permanently overwrites the selected LUN with a new DodaraRU repository.");
    QTest::mouseClick(button(confirm, "cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return confirm.isNull() || !confirm->isVisible(); }));
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(format->isChecked());

    // A second Return asks again, which shows that dismissing the first box left nothing armed.
    QTest::keyClick(sheet, Qt::Key_Return);
    confirm = waitForChild<QMessageBox>(sheet, "formatConfirmation");
    ASSERT_FALSE(confirm.isNull());
    // Only the box's confirming button sends the configuration, with format set. After that the
    // sheet is busy and ignores Return.
    QTest::mouseClick(button(confirm, "formatAndLogOnButton"), Qt::LeftButton);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].format);
    EXPECT_FALSE(sent[0].chapSecret) << "an empty field leaves the stored secret in use";
    EXPECT_FALSE(primary->isEnabled()) << "busy while the log-on runs";
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(sent.size(), 1);

    // A failure keeps every field, the typed secret included.
    pending[0](QEVFSError::make(kQEVFSMountDomain, 32, QStringLiteral("Mount failed: busy")));
    EXPECT_EQ(errorText(sheet), "Mount failed: busy");
    EXPECT_TRUE(format->isChecked());
    EXPECT_TRUE(primary->isEnabled());
    // Cancel after a failure closes and deletes the sheet.
    QTest::mouseClick(button(sheet, "cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); }));
}

TEST_F(Sheets, LoginSheetSendsTheTypedFormAndRefusesLongWindows) {
    ISCSITarget t{QUuid::createUuid(), QUuid::createUuid(), "iqn.t", "a", false, {}};
    QList<ISCSILoginConfiguration> sent;
    // Without a portal and with false, the secret label is plain and no portal label exists at
    // all.
    QPointer<TargetLoginSheet> sheet = new TargetLoginSheet(
        t, std::nullopt, false, loginFormInitialValues(t, std::nullopt, {"iqn.i", 120}),
        [&](const ISCSILoginConfiguration &c, Completion) { sent.append(c); }, parent_.get());
    sheet->open();
    EXPECT_EQ(sheet->findChild<QLabel *>("chapSecretLabel")->text(), "CHAP secret");
    EXPECT_EQ(sheet->findChild<QLabel *>("portalLabel"), nullptr);
    QLineEdit *window = edit(sheet, "reconnectWindow");
    window->selectAll();
    // A window of 4294968 seconds does not fit 32-bit milliseconds, so the primary button turns
    // off and Return sends nothing.
    QTest::keyClicks(window, "4294968");
    EXPECT_FALSE(button(sheet, "primaryButton")->isEnabled());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(sent.isEmpty());
    // Backspace drops the last digit, leaving 429496 seconds, which is in range.
    QTest::keyClick(window, Qt::Key_Backspace);
    // The secret goes out with its spaces, and a user of two spaces is absent. The display name,
    // never edited, is the prefilled target name.
    QTest::keyClicks(edit(sheet, "chapSecret"), " pw ");
    QTest::keyClicks(edit(sheet, "chapUsername"), "  ");
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].reconnectWindowSeconds, 429496u);
    EXPECT_EQ(sent[0].displayName, "iqn.t");
    EXPECT_EQ(sent[0].chapSecret, std::optional<QString>(" pw "));
    EXPECT_FALSE(sent[0].chapUsername);
    EXPECT_FALSE(sent[0].format);
}

TEST_F(Sheets, SettingsSheetShowsItsSentenceUntilTheFieldsAreRight) {
    QList<ISCSIInitiatorSettings> saved;
    QPointer<InitiatorSettingsSheet> sheet = new InitiatorSettingsSheet(
        {"iqn.i", 120}, [&](const ISCSIInitiatorSettings &s) { saved.append(s); }, parent_.get());
    sheet->open();
    EXPECT_EQ(sheet->width(), 700);
    EXPECT_EQ(edit(sheet, "reconnectWindow")->text(), "120");
    QLineEdit *name = edit(sheet, "initiatorName");
    name->selectAll();
    // A name of only spaces keeps the sheet open and shows the general sentence instead of saving.
    QTest::keyClicks(name, "   ");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(saved.isEmpty());
    EXPECT_TRUE(errorLine(sheet)->isVisible());
    EXPECT_EQ(errorText(sheet), "Enter an initiator name and a positive reconnect window.");
    EXPECT_TRUE(sheet->isVisible());
    // These keys are appended after the spaces, so the field holds "   iqn.new  ", and saving
    // trims it to "iqn.new".
    QTest::keyClicks(name, "iqn.new  ");
    // A window the log-on form would refuse is refused here too, with its bound.
    QLineEdit *window = edit(sheet, "reconnectWindow");
    window->selectAll();
    QTest::keyClicks(window, "5000000");
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(saved.isEmpty());
    // A window that is positive but too long gets its own sentence, which names the bound in
    // seconds.
    EXPECT_EQ(errorText(sheet), "The reconnect window must be at most 4294967 seconds.");
    window->selectAll();
    QTest::keyClicks(window, "120");
    // With both fields right, Return from the name field saves exactly once and then closes the
    // sheet.
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0], (ISCSIInitiatorSettings{"iqn.new", 120}));
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); }));
}

TEST_F(Sheets, AboutClosesOnReturnOnly) {
    QPointer<AboutInitiatorSheet> sheet = new AboutInitiatorSheet(parent_.get());
    sheet->open();
    EXPECT_EQ(sheet->width(), 360);
    EXPECT_EQ(sheet->findChild<QLabel *>("applicationName")->text(), "Talmoric Ferrow Initiator");
    EXPECT_EQ(sheet->findChild<QLabel *>("version")->text(), "Version 1.0");
    // The spin's condition never holds, so it always waits the full 50 ms. That gives a deferred
    // close time to happen before the visibility check.
    QTest::keyClick(sheet, Qt::Key_Escape);
    spinUntil([] { return false; }, 50);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible()) << "Escape is not bound";
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull(); }));
}

}  // namespace
