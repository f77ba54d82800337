// The four sheets of the console: add a portal, log on to a target, edit the
// initiator settings, and About. Each is a small dialog given its initial
// values and the operation it runs; none knows the controller. Their rules
// (which input enables the primary button, what a form turns into) are plain
// functions below, callable without a window.
//
// Keys: Return presses the default button (nothing when it is disabled);
// Escape is "Cancel" in the three editing sheets; the About sheet closes only
// through "OK" (Return) and ignores Escape. A sheet closed while its
// operation runs leaves the operation running and drops its late result,
// except the log-on sheet, which asks for its log-on to be cancelled.
//
// The editing sheets are not modal to the window (the console blocks its
// own content while one is open), so that the window's menu, its Quit key
// and its close button keep working.
#pragma once

#include "BackendDaemonManager.h"
#include "ISCSIInitiatorModels.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

// --- Rules of the sheets ---

// "Add and Discover" is enabled: not busy, an address that is not blank after
// trimming, and a port that is a 16-bit number (untrimmed).
bool addPortalCanSubmit(const QString &address, const QString &port, bool busy);

// The log-on form as typed.
struct LoginForm {
    QString displayName;
    QString initiatorName;
    QString lun;
    QString reconnectWindow;
    QString chapUsername;
    QString chapSecret;
    bool readOnly = false;
    bool format = false;
    bool operator==(const LoginForm &) const = default;
};

// The form a log-on sheet opens with: from the target's saved connection, or
// else from the target's name and the initiator settings. The secret field
// always starts empty.
LoginForm loginFormInitialValues(const ISCSITarget &target,
                                 const std::optional<ISCSIConnection> &saved,
                                 const ISCSIInitiatorSettings &settings);

// The largest reconnect window a log-on can carry: the request holds it in
// milliseconds in 32 bits.
inline constexpr quint32 kLargestLoginReconnectWindow = 4294967;

// The log-on form is valid: LUN a 16-bit number, window a 32-bit number that
// is neither 0 nor above kLargestLoginReconnectWindow, both names non-blank.
bool loginFormIsValid(const LoginForm &form);

// The configuration a valid form sends (names trimmed, a blank CHAP user
// absent, the secret as typed and absent only when empty); none when invalid.
std::optional<ISCSILoginConfiguration> loginConfiguration(const LoginForm &form);

// The settings a "Save" stores, or none when the sheet must show its sentence.
std::optional<ISCSIInitiatorSettings> initiatorSettingsFromForm(const QString &initiatorName,
                                                                const QString &reconnectWindow);

inline const char *const kSettingsErrorSentence =
    "Enter an initiator name and a positive reconnect window.";
inline const char *const kSettingsWindowTooLongSentence =
    "The reconnect window must be at most 4294967 seconds.";

// The sentence the settings sheet shows for fields initiatorSettingsFromForm
// refuses.
QString initiatorSettingsErrorSentence(const QString &initiatorName,
                                       const QString &reconnectWindow);

// --- Sheets ---

// The parts every editing sheet shares: the red error line, the button row and
// the closed flag that keeps late results out.
class ManagementSheet : public QDialog {
    Q_OBJECT
  public:
    bool isClosed() const { return closed_; }
    void done(int result) override;

  protected:
    explicit ManagementSheet(QWidget *parent);
    QWidget *makeErrorLine();
    // `details` (a program's whole output, say) is the error line's tooltip:
    // there for a reader who wants it, without crowding the sentence.
    void showError(const std::optional<QString> &text, const QString &details = {});
    QWidget *makeButtonRow(const QString &primaryText);

    QPushButton *cancel_ = nullptr;
    QPushButton *primary_ = nullptr;

  private:
    QWidget *errorLine_ = nullptr;
    QLabel *errorText_ = nullptr;
    bool closed_ = false;
};

class AddPortalSheet : public ManagementSheet {
    Q_OBJECT
  public:
    using Operation = std::function<void(const QString &address, quint16 port, Completion done)>;
    AddPortalSheet(Operation addPortal, QWidget *parent);

  private:
    void _updateEnabled();
    void _discover();

    Operation addPortal_;
    QLineEdit *address_;
    QLineEdit *port_;
    bool isDiscovering_ = false;
};

class TargetLoginSheet : public ManagementSheet {
    Q_OBJECT
  public:
    using Operation = std::function<void(const ISCSILoginConfiguration &, Completion done)>;
    TargetLoginSheet(const ISCSITarget &target, const std::optional<ISCSIPortal> &portal,
                     bool hasStoredSecret, const LoginForm &initial, Operation logIn,
                     QWidget *parent);

    LoginForm form() const;
    // Run when the sheet is cancelled or closed while its log-on runs.
    void setCancelOperation(std::function<void()> cancel) { cancelLogIn_ = std::move(cancel); }
    void done(int result) override;

  private:
    void _updateEnabled();
    void _primary();
    void _submit();

    Operation logIn_;
    std::function<void()> cancelLogIn_;
    QLineEdit *displayName_;
    QLineEdit *initiatorName_;
    QLineEdit *lun_;
    QLineEdit *reconnectWindow_;
    QLineEdit *chapUsername_;
    QLineEdit *chapSecret_;
    QCheckBox *readOnly_;
    QCheckBox *format_;
    QPointer<QMessageBox> formatConfirmation_;
    bool isLoggingIn_ = false;
};

class InitiatorSettingsSheet : public ManagementSheet {
    Q_OBJECT
  public:
    using Save = std::function<void(const ISCSIInitiatorSettings &)>;
    InitiatorSettingsSheet(const ISCSIInitiatorSettings &current, Save save, QWidget *parent);

  private:
    void _saveSettings();

    Save save_;
    QLineEdit *initiatorName_;
    QLineEdit *reconnectWindow_;
};

class AboutInitiatorSheet : public QDialog {
    Q_OBJECT
  public:
    explicit AboutInitiatorSheet(QWidget *parent);

  protected:
    void keyPressEvent(QKeyEvent *event) override;
};
