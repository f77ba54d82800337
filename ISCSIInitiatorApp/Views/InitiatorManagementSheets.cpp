/*
 * Builds the modal sheets for adding a discovery portal, logging on to a target, editing initiator
 * settings and showing About, together with the free rule functions that turn their text fields
 * into typed values. The sheets call the rules on every edit to enable the primary button, and
 * again on submit. ManagementSheet supplies the shared error line, the Cancel/primary button row
 * and a closed flag set in done(). Asynchronous operations receive a completion that reaches the
 * sheet through a QPointer and checks isClosed() first, so an answer arriving after the sheet was
 * dismissed or deleted is dropped.
 */
#include "InitiatorManagementSheets.h"

#include "ViewStyle.h"
#include "VolumeText.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

// --- Rules ---

bool addPortalCanSubmit(const QString &address, const QString &port, bool busy) {
    // Busy blocks a second submit while a discovery is in flight. The address is trimmed only for
    // the emptiness test, so "  " fails. The port must be non-empty and accepted by
    // parseUnsignedDecimal(port, 16), the same check _discover repeats before casting to quint16.
    return !busy && !address.trimmed().isEmpty() && !port.isEmpty() &&
           parseUnsignedDecimal(port, 16).has_value();
}

LoginForm loginFormInitialValues(const ISCSITarget &target,
                                 const std::optional<ISCSIConnection> &saved,
                                 const ISCSIInitiatorSettings &settings) {
    // A saved connection replaces the defaults for every field it holds. Without one, the target's
    // name, the settings' initiator name and reconnect window, and LUN "0" are used. The CHAP
    // secret is never filled in here in either case.
    LoginForm form;
    if (saved) {
        form.displayName = saved->displayName;
        form.initiatorName = saved->initiatorName;
        form.lun = QString::number(saved->lun);
        form.readOnly = saved->readOnly;
        form.reconnectWindow = QString::number(saved->reconnectWindowSeconds);
        form.chapUsername = saved->chapUsername.value_or(QString());
    } else {
        form.displayName = target.name;
        form.initiatorName = settings.initiatorName;
        form.lun = QStringLiteral("0");
        form.reconnectWindow = QString::number(settings.reconnectWindowSeconds);
    }
    return form;
}

bool loginFormIsValid(const LoginForm &form) {
    // The checks run in order: LUN, then window, then names, then the window's range. An empty LUN
    // or window fails before parsing. A window of "0" parses but is rejected by the last line, as
    // is any value above kLargestLoginReconnectWindow. A display name of only spaces fails.
    if (form.lun.isEmpty() || !parseUnsignedDecimal(form.lun, 16)) {
        return false;
    }
    std::optional<quint64> window = form.reconnectWindow.isEmpty()
                                        ? std::nullopt
                                        : parseUnsignedDecimal(form.reconnectWindow, 32);
    if (!window) {
        return false;
    }
    if (form.displayName.trimmed().isEmpty() || form.initiatorName.trimmed().isEmpty()) {
        return false;
    }
    return *window != 0 && *window <= kLargestLoginReconnectWindow;
}

std::optional<ISCSILoginConfiguration> loginConfiguration(const LoginForm &form) {
    // Because the form was just validated, both parse results below are known to be present and
    // within the widths that the casts narrow to.
    if (!loginFormIsValid(form)) {
        return std::nullopt;
    }
    ISCSILoginConfiguration c;
    c.displayName = form.displayName.trimmed();
    c.initiatorName = form.initiatorName.trimmed();
    c.lun = static_cast<quint16>(*parseUnsignedDecimal(form.lun, 16));
    c.readOnly = form.readOnly;
    c.format = form.format;
    c.reconnectWindowSeconds =
        static_cast<quint32>(*parseUnsignedDecimal(form.reconnectWindow, 32));
    // A blank or all-space CHAP user leaves the option empty, and so does an empty secret field.
    // The secret is not trimmed, so its spaces are kept.
    QString user = form.chapUsername.trimmed();
    if (!user.isEmpty()) {
        c.chapUsername = user;
    }
    if (!form.chapSecret.isEmpty()) {
        c.chapSecret = form.chapSecret;
    }
    return c;
}

std::optional<ISCSIInitiatorSettings> initiatorSettingsFromForm(const QString &initiatorName,
                                                                const QString &reconnectWindow) {
    // The name is trimmed both for the test and for the stored value. An empty window string is
    // rejected before it reaches the parser.
    QString name = initiatorName.trimmed();
    if (name.isEmpty() || reconnectWindow.isEmpty()) {
        return std::nullopt;
    }
    std::optional<quint64> window = parseUnsignedDecimal(reconnectWindow, 32);
    // The default goes into every new log-on form, which refuses a longer
    // window: a saved one would leave those forms unusable.
    if (!window || *window == 0 || *window > kLargestLoginReconnectWindow) {
        return std::nullopt;
    }
    return ISCSIInitiatorSettings{name, static_cast<quint32>(*window)};
}

QString initiatorSettingsErrorSentence(const QString &initiatorName,
                                       const QString &reconnectWindow) {
    // The specific too-long sentence is chosen only when the name is usable and the window parses
    // but exceeds the limit. For example, a name with window "0", or a blank name with a huge
    // window, both get the general sentence.
    std::optional<quint64> window = parseUnsignedDecimal(reconnectWindow, 32);
    if (!initiatorName.trimmed().isEmpty() && window && *window > kLargestLoginReconnectWindow) {
        return QString::fromLatin1(kSettingsWindowTooLongSentence);
    }
    return QString::fromLatin1(kSettingsErrorSentence);
}

// --- Shared sheet parts ---

// The sheets have a fixed width; their height follows the content.
static void fitHeight(QDialog *sheet) {
    QLayout *layout = sheet->layout();
    // activate() makes the layout compute its geometry before its sizes are read. Height-for-width
    // applies when word-wrapped labels such as the error text make the height depend on the fixed
    // width, so setFixedWidth must come first.
    layout->activate();
    int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                             : layout->totalSizeHint().height();
    sheet->setFixedHeight(height);
}

namespace {

QLabel *titleLabel(const QString &text, QWidget *parent) {
    // Every sheet title shares one object name, font style and bold weight.
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("sheetTitle"));
    label->setFont(view_style::font(view_style::TextStyle::title3, true));
    return label;
}

void setSecondary(QWidget *w) {
    // Only the WindowText role is changed, which is the role labels draw their text with.
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, view_style::secondary());
    w->setPalette(pal);
}

QLineEdit *field(const QString &name, const QString &text, QWidget *parent) {
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    return edit;
}

// A grouped form: one framed group of labelled rows.
QFrame *groupedForm(QWidget *parent, QFormLayout **layout) {
    // Returns the framed group and hands back its form layout through the out parameter, so the
    // caller can add rows. The pointer passed must not be null.
    auto *group = new QFrame(parent);
    group->setObjectName(QStringLiteral("formGroup"));
    group->setFrameShape(QFrame::StyledPanel);
    auto *form = new QFormLayout(group);
    form->setContentsMargins(14, 12, 14, 12);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    *layout = form;
    return group;
}

}  // namespace

ManagementSheet::ManagementSheet(QWidget *parent) : QDialog(parent) {
    // The sheet is deleted after it closes, so any outside holder must use a guarded pointer
    // rather than keep a raw one.
    setAttribute(Qt::WA_DeleteOnClose);
}

void ManagementSheet::done(int result) {
    // The flag is set before QDialog::done so that completions running afterwards see isClosed()
    // and do nothing.
    closed_ = true;
    QDialog::done(result);
}

QWidget *ManagementSheet::makeErrorLine() {
    // The line starts hidden. showError is its only switch and must not be called before this has
    // built errorText_ and errorLine_.
    errorLine_ = new QWidget(this);
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    auto *row = new QHBoxLayout(errorLine_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *icon = new QLabel(errorLine_);
    icon->setObjectName(QStringLiteral("exclamationmark.triangle.fill"));
    icon->setPixmap(view_style::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"),
                                             view_style::red(), 14));
    errorText_ = new QLabel(errorLine_);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorText_->setWordWrap(true);
    errorText_->setFont(view_style::font(view_style::TextStyle::callout));
    QPalette pal = errorText_->palette();
    pal.setColor(QPalette::WindowText, view_style::red());
    errorText_->setPalette(pal);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(errorText_, 1);
    errorLine_->hide();
    return errorLine_;
}

void ManagementSheet::showError(const std::optional<QString> &text, const QString &details) {
    errorText_->setText(text.value_or(QString()));
    errorText_->setToolTip(details);
    // The line is visible exactly when text is given, and the sheet height is refitted each time
    // so the layout grows or shrinks with it. The details appear only as a tooltip.
    errorLine_->setVisible(text.has_value());
    fitHeight(this);
}

QWidget *ManagementSheet::makeButtonRow(const QString &primaryText) {
    auto *rowWidget = new QWidget(this);
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), rowWidget);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Return on a focused auto-default button would press it instead of the
    // default one.
    cancel_->setAutoDefault(false);
    // No slot is connected to primary_ here; each sheet connects its own action after calling
    // this.
    primary_ = new QPushButton(primaryText, rowWidget);
    primary_->setObjectName(QStringLiteral("primaryButton"));
    primary_->setAutoDefault(false);
    // Being the default button, it is pressed by Return from any field, which is why the submit
    // slots guard against repeated presses.
    primary_->setDefault(true);
    row->addWidget(cancel_);
    row->addWidget(primary_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    return rowWidget;
}

// --- Add portal ---

AddPortalSheet::AddPortalSheet(Operation addPortal, QWidget *parent)
    : ManagementSheet(parent), addPortal_(std::move(addPortal)) {
    setObjectName(QStringLiteral("AddPortalSheet"));
    // Every later fitHeight call depends on this width.
    setFixedWidth(480);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);
    stack->addWidget(titleLabel(QStringLiteral("Add Discovery Portal"), this));

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    address_ = field(QStringLiteral("address"), QString(), this);
    address_->setPlaceholderText(QStringLiteral("192.168.1.20"));
    address_->setFixedWidth(270);
    // The port starts filled in while the address is empty, so the button below starts disabled
    // until an address is typed.
    port_ = field(QStringLiteral("port"), QStringLiteral("3260"), this);
    port_->setPlaceholderText(QStringLiteral("3260"));
    port_->setFixedWidth(100);
    grid->addWidget(new QLabel(QStringLiteral("Address"), this), 0, 0);
    grid->addWidget(address_, 0, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("Port"), this), 1, 0);
    grid->addWidget(port_, 1, 1, Qt::AlignLeft);
    grid->setColumnStretch(2, 1);
    stack->addLayout(grid);
    stack->addWidget(makeErrorLine());
    stack->addWidget(makeButtonRow(QStringLiteral("Add and Discover")));

    connect(address_, &QLineEdit::textChanged, this, &AddPortalSheet::_updateEnabled);
    connect(port_, &QLineEdit::textChanged, this, &AddPortalSheet::_updateEnabled);
    connect(primary_, &QPushButton::clicked, this, &AddPortalSheet::_discover);
    _updateEnabled();
    fitHeight(this);
    address_->setFocus();
}

void AddPortalSheet::_updateEnabled() {
    primary_->setEnabled(addPortalCanSubmit(address_->text(), port_->text(), isDiscovering_));
}

void AddPortalSheet::_discover() {
    // The port is parsed again instead of trusting the button state, because Return can reach the
    // default button by key. isDiscovering_ stops a second request while one is pending.
    std::optional<quint64> port =
        port_->text().isEmpty() ? std::nullopt : parseUnsignedDecimal(port_->text(), 16);
    if (!port || isDiscovering_) {
        return;
    }
    // The busy flag, the cleared error and the disabled button are all set before the call, so a
    // completion that runs right away still finds consistent state.
    isDiscovering_ = true;
    showError(std::nullopt);
    _updateEnabled();
    QPointer<AddPortalSheet> self(this);
    // The address goes as typed: the controller trims it.
    addPortal_(address_->text(), static_cast<quint16>(*port), [self](QEVFSFailure failure) {
        // self is null once the sheet is deleted. isClosed() covers a sheet that was cancelled but
        // not yet deleted.
        if (!self || self->isClosed()) {
            return;
        }
        if (!failure) {
            self->accept();
            return;
        }
        // On failure the sheet stays open with the message and becomes submittable again. Success
        // closes it through accept().
        self->showError(failure->localizedDescription());
        self->isDiscovering_ = false;
        self->_updateEnabled();
    });
}

// --- Log on ---

TargetLoginSheet::TargetLoginSheet(const ISCSITarget &target,
                                   const std::optional<ISCSIPortal> &portal, bool hasStoredSecret,
                                   const LoginForm &initial, Operation logIn, QWidget *parent)
    : ManagementSheet(parent), logIn_(std::move(logIn)) {
    setObjectName(QStringLiteral("TargetLoginSheet"));
    setFixedWidth(560);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);

    auto *header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(titleLabel(QStringLiteral("Log On to Target"), this));
    auto *name = new QLabel(target.name, this);
    name->setObjectName(QStringLiteral("targetName"));
    name->setFont(view_style::font(view_style::TextStyle::callout));
    name->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setSecondary(name);
    header->addWidget(name);
    // The host:port line appears only when the caller knows the target's portal.
    if (portal) {
        auto *where =
            new QLabel(portal->address + QLatin1Char(':') + QString::number(portal->port), this);
        where->setObjectName(QStringLiteral("portalLabel"));
        where->setFont(view_style::font(view_style::TextStyle::caption));
        setSecondary(where);
        header->addWidget(where);
    }
    stack->addLayout(header);

    QFormLayout *form = nullptr;
    stack->addWidget(groupedForm(this, &form));
    displayName_ = field(QStringLiteral("displayName"), initial.displayName, this);
    initiatorName_ = field(QStringLiteral("initiatorName"), initial.initiatorName, this);
    lun_ = field(QStringLiteral("lun"), initial.lun, this);
    reconnectWindow_ = field(QStringLiteral("reconnectWindow"), initial.reconnectWindow, this);
    chapUsername_ = field(QStringLiteral("chapUsername"), initial.chapUsername, this);
    // The secret field always starts empty. The label only says whether one is already stored.
    chapSecret_ = field(QStringLiteral("chapSecret"), QString(), this);
    chapSecret_->setEchoMode(QLineEdit::Password);
    readOnly_ = new QCheckBox(QStringLiteral("Read-only"), this);
    readOnly_->setObjectName(QStringLiteral("readOnly"));
    readOnly_->setChecked(initial.readOnly);
    format_ = new QCheckBox(QStringLiteral("Format as a new DodaraRU repository"), this);
    format_->setObjectName(QStringLiteral("format"));
    // Formatting always starts unchecked, whatever the initial form holds.
    format_->setChecked(false);
    auto *secretLabel = new QLabel(
        hasStoredSecret ? QStringLiteral("CHAP secret (saved)") : QStringLiteral("CHAP secret"),
        this);
    secretLabel->setObjectName(QStringLiteral("chapSecretLabel"));
    form->addRow(QStringLiteral("Mounted name"), displayName_);
    form->addRow(QStringLiteral("Initiator name"), initiatorName_);
    form->addRow(QStringLiteral("LUN"), lun_);
    form->addRow(QStringLiteral("Reconnect window (seconds)"), reconnectWindow_);
    form->addRow(QStringLiteral("CHAP user"), chapUsername_);
    form->addRow(secretLabel, chapSecret_);
    form->addRow(QString(), readOnly_);
    form->addRow(QString(), format_);

    stack->addWidget(makeErrorLine());
    stack->addWidget(makeButtonRow(QStringLiteral("Log On")));

    // Only these four fields take part in loginFormIsValid, so the CHAP fields need no hook.
    for (QLineEdit *e : {displayName_, initiatorName_, lun_, reconnectWindow_}) {
        connect(e, &QLineEdit::textChanged, this, &TargetLoginSheet::_updateEnabled);
    }
    connect(readOnly_, &QCheckBox::toggled, this, [this](bool on) {
        // Turning read-only on clears format first; _updateEnabled then disables format, so both
        // can never be on together.
        if (on) {
            format_->setChecked(false);
        }
        _updateEnabled();
    });
    connect(format_, &QCheckBox::toggled, this, &TargetLoginSheet::_updateEnabled);
    connect(primary_, &QPushButton::clicked, this, &TargetLoginSheet::_primary);
    _updateEnabled();
    fitHeight(this);
    displayName_->setFocus();
}

LoginForm TargetLoginSheet::form() const {
    // The braces fill LoginForm by position, so this order must match its member order.
    return LoginForm{displayName_->text(),     initiatorName_->text(), lun_->text(),
                     reconnectWindow_->text(), chapUsername_->text(),  chapSecret_->text(),
                     readOnly_->isChecked(),   format_->isChecked()};
}

void TargetLoginSheet::_updateEnabled() {
    // The button text follows the format box, so the destructive path is named on the button
    // itself.
    format_->setEnabled(!readOnly_->isChecked());
    primary_->setText(format_->isChecked() ? QStringLiteral("Format and Log On")
                                           : QStringLiteral("Log On"));
    primary_->setEnabled(!isLoggingIn_ && loginFormIsValid(form()));
}

void TargetLoginSheet::_primary() {
    // The confirmation step comes only before a format. A plain log-on submits directly.
    if (isLoggingIn_ || !loginFormIsValid(form())) {
        return;
    }
    if (!format_->isChecked()) {
        _submit();
        return;
    }
    // A second press while the confirmation is visible must not stack another box.
    if (formatConfirmation_ && formatConfirmation_->isVisible()) {
        return;
    }
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("formatConfirmation"));
    // The box deletes itself on close, and formatConfirmation_ is guarded, so the visibility test
    // above never reads freed memory.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Format this iSCSI LUN?"));
    box->setText(QStringLiteral("Format this iSCSI LUN?"));
    box->setInformativeText(
        QStringLiteral("This permanently overwrites the selected LUN with a new DodaraRU "
                       "repository."));
    QPushButton *go =
        box->addButton(QStringLiteral("Format and Log On"), QMessageBox::DestructiveRole);
    go->setObjectName(QStringLiteral("formatAndLogOnButton"));
    QPushButton *dismiss = box->addButton(QMessageBox::Cancel);
    dismiss->setObjectName(QStringLiteral("cancelButton"));
    // Cancel is both default and escape button, so neither Return nor Escape can start a format.
    box->setDefaultButton(dismiss);
    box->setEscapeButton(dismiss);
    QPointer<TargetLoginSheet> self(this);
    connect(box, &QMessageBox::buttonClicked, this, [self, go](QAbstractButton *clicked) {
        // Only the destructive button submits. Cancel simply closes the box and leaves the sheet
        // as it was.
        if (self && clicked == go) {
            self->_submit();
        }
    });
    formatConfirmation_ = box;
    box->open();
}

void TargetLoginSheet::_submit() {
    // The form is validated again because it can change while the confirmation is open.
    // isLoggingIn_ prevents a second concurrent log-on.
    std::optional<ISCSILoginConfiguration> configuration = loginConfiguration(form());
    if (!configuration || isLoggingIn_) {
        return;
    }
    isLoggingIn_ = true;
    showError(std::nullopt);
    _updateEnabled();
    QPointer<TargetLoginSheet> self(this);
    logIn_(*configuration, [self](QEVFSFailure failure) {
        if (!self || self->isClosed()) {
            return;
        }
        if (!failure) {
            self->accept();
            return;
        }
        // Unlike the portal sheet, the failure details go into the error line's tooltip.
        self->showError(failure->localizedDescription(), failure->details);
        self->isLoggingIn_ = false;
        self->_updateEnabled();
    });
}

void TargetLoginSheet::done(int result) {
    // The cancel callback runs only when the sheet is dismissed rather than accepted, a log-on is
    // still pending, the sheet has not already closed and a callback was set. It runs before
    // ManagementSheet::done sets closed_, so a later completion is then ignored.
    if (result != QDialog::Accepted && isLoggingIn_ && !isClosed() && cancelLogIn_) {
        cancelLogIn_();
    }
    ManagementSheet::done(result);
}

// --- Settings ---

InitiatorSettingsSheet::InitiatorSettingsSheet(const ISCSIInitiatorSettings &current, Save save,
                                               QWidget *parent)
    : ManagementSheet(parent), save_(std::move(save)) {
    setObjectName(QStringLiteral("InitiatorSettingsSheet"));
    // Unlike the other sheets, Save is never disabled while typing; the fields are checked only
    // when it is clicked.
    setFixedWidth(700);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);
    stack->addWidget(titleLabel(QStringLiteral("Initiator Settings"), this));
    QFormLayout *form = nullptr;
    stack->addWidget(groupedForm(this, &form));
    initiatorName_ = field(QStringLiteral("initiatorName"), current.initiatorName, this);
    reconnectWindow_ = field(QStringLiteral("reconnectWindow"),
                             QString::number(current.reconnectWindowSeconds), this);
    form->addRow(QStringLiteral("Initiator name"), initiatorName_);
    form->addRow(QStringLiteral("Default reconnect window (seconds)"), reconnectWindow_);
    stack->addWidget(makeErrorLine());
    stack->addWidget(makeButtonRow(QStringLiteral("Save")));
    connect(primary_, &QPushButton::clicked, this, &InitiatorSettingsSheet::_saveSettings);
    fitHeight(this);
    initiatorName_->setFocus();
}

void InitiatorSettingsSheet::_saveSettings() {
    std::optional<ISCSIInitiatorSettings> settings =
        initiatorSettingsFromForm(initiatorName_->text(), reconnectWindow_->text());
    // An invalid entry keeps the sheet open and shows one sentence explaining why. A valid one is
    // handed to save_ and the sheet is then accepted.
    if (!settings) {
        showError(initiatorSettingsErrorSentence(initiatorName_->text(), reconnectWindow_->text()));
        return;
    }
    save_(*settings);
    accept();
}

// --- About ---

AboutInitiatorSheet::AboutInitiatorSheet(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutInitiatorSheet"));
    // This sheet derives from QDialog directly, so it has no error line or Cancel button. It sets
    // its own modality and deletion on close.
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(360);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(14);
    auto *symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("externaldrive.connected.to.line.below"));
    symbol->setPixmap(view_style::symbolPixmap(
        QStringLiteral("externaldrive.connected.to.line.below"), view_style::accent(), 42));
    auto *name = new QLabel(QStringLiteral("Talmoric Ferrow Initiator"), this);
    name->setObjectName(QStringLiteral("applicationName"));
    name->setFont(view_style::font(view_style::TextStyle::title2, true));
    auto *version = new QLabel(QStringLiteral("Version 1.0"), this);
    version->setObjectName(QStringLiteral("version"));
    setSecondary(version);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    // With auto-default off and OK as the default button, Return presses OK wherever focus is.
    ok->setAutoDefault(false);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addWidget(version, 0, Qt::AlignHCenter);
    stack->addWidget(divider);
    stack->addWidget(ok, 0, Qt::AlignHCenter);
    fitHeight(this);
}

void AboutInitiatorSheet::keyPressEvent(QKeyEvent *event) {
    // The sheet binds Return only: Escape must not close it.
    if (event->matches(QKeySequence::Cancel)) {
        // Accepting the event stops it from reaching QDialog, which would otherwise reject and
        // close the sheet.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
