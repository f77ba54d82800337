// The content of the application's window: the sidebar of portals and target
// categories, the target table, the toolbar ending in the status badge, the
// sheets, the remove-portal confirmation and the one alert for failures.
//
// The controller owns every piece of data; the console keeps only view state
// (the navigation, the selected target id, which sheet is open, the error
// text) and redraws from the controller's fields whenever one changes. The
// sidebar and table models are keyed (portal id, target id), so a selection
// survives every change of the lists.
//
// While shown, the console connects once and then asks the controller for the
// active targets again a poll interval after each previous answer.
#pragma once

#include "BackendDaemonManager.h"
#include "ISCSIInitiatorModels.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QListView;
class QMenu;
class QMessageBox;
class QStackedWidget;
class QTableView;
class QToolBar;
class DaemonStatusView;
class TargetLoginSheet;

// --- What the console computes for the table ---

struct TargetEmptyState {
    QString title;
    QString systemImage;
    QString description;
    bool operator==(const TargetEmptyState &) const = default;
};

TargetEmptyState targetEmptyState(const InitiatorNavigation &navigation, bool hasPortals);
// `portal` is the navigation's portal when it names one the controller has.
QString targetListTitle(const InitiatorNavigation &navigation,
                        const std::optional<ISCSIPortal> &portal);
// "0 targets", "1 target", "2 targets".
QString targetCountText(qsizetype count);
// "address:port", the port in plain decimal.
QString portalLabel(const ISCSIPortal &portal);
// A stable sort by name: numeric runs by value, letter case ignored except to
// order names that differ only in case; identical names keep their order.
QList<ISCSITarget> sortedByName(QList<ISCSITarget> targets);

// How one target state is drawn: the Target Name cell's symbol and the Status
// cell.
struct TargetStatePresentation {
    QString symbol;
    QColor symbolColor;
    QString statusText;
    QColor statusColor;
    QString statusToolTip;  // empty: none
};
TargetStatePresentation targetStatePresentation(const ISCSITargetState &state);

// --- Models ---

// Rows keyed by a text. Replacing the rows removes the rows whose key went,
// appends the new ones and then moves the rest into the new order, so
// persistent indexes (and with them a view's selection and current row) stay
// on the row with the same key.
class KeyedRowsModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    using QAbstractTableModel::QAbstractTableModel;

  protected:
    template <typename Row, typename KeyOf>
    void replaceRows(QList<Row> &rows, const QList<Row> &next, KeyOf keyOf);
};

class SidebarModel : public KeyedRowsModel {
    Q_OBJECT
  public:
    enum Role {
        NavigationKindRole = Qt::UserRole + 1,
        PortalIDRole,
        SymbolRole,
        RefreshingRole,
        SectionRole
    };
    using KeyedRowsModel::KeyedRowsModel;

    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 1;
    }
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void setPortals(const QList<ISCSIPortal> &portals, const QSet<QUuid> &refreshing);
    std::optional<InitiatorNavigation> navigationAt(int row) const;
    int rowFor(const InitiatorNavigation &navigation) const;

  private:
    struct Row {
        QString key;
        bool section = false;
        QString text;
        QString symbol;
        InitiatorNavigation navigation;
        bool refreshing = false;
    };
    QList<Row> rows_;
};

class TargetTableModel : public KeyedRowsModel {
    Q_OBJECT
  public:
    enum Column { nameColumn, portalColumn, statusColumn, favoriteColumn };
    enum Role { TargetIDRole = Qt::UserRole + 1, SymbolRole, ColorRole };

    explicit TargetTableModel(BackendDaemonManager *manager, QObject *parent = nullptr)
        : KeyedRowsModel(parent), manager_(manager) {}
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 4;
    }
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(targets_.size());
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void setTargets(const QList<ISCSITarget> &targets);
    const QList<ISCSITarget> &targets() const { return targets_; }

  private:
    QPointer<BackendDaemonManager> manager_;
    QList<ISCSITarget> targets_;
};

// --- Views ---

class InitiatorSidebar : public QWidget {
    Q_OBJECT
  public:
    InitiatorSidebar(BackendDaemonManager *manager, QWidget *parent);

    // Shows the controller's portals and highlights `navigation`.
    void showNavigation(const InitiatorNavigation &navigation);
    SidebarModel *model() const { return model_; }
    QListView *list() const { return list_; }
    // The context menu of a row (none for rows other than portal rows).
    QMenu *contextMenuFor(const QModelIndex &index, QWidget *parent);

  signals:
    void navigationChosen(const InitiatorNavigation &navigation);

  private:
    QPointer<BackendDaemonManager> manager_;
    SidebarModel *model_;
    QListView *list_;
    QTimer spin_;
    int spinFrame_ = 0;
    bool updating_ = false;
    friend class SidebarDelegate;
};

class TargetTable : public QWidget {
    Q_OBJECT
  public:
    TargetTable(BackendDaemonManager *manager, QWidget *parent);

    // Shows `targets` (in this order) with `selection` highlighted.
    void showRows(const QList<ISCSITarget> &targets, const std::optional<QUuid> &selection,
                  const QString &title, const TargetEmptyState &emptyState,
                  const std::optional<QString> &errorMessage);
    TargetTableModel *model() const { return model_; }
    QTableView *table() const { return table_; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  signals:
    void selectionChosen(const std::optional<QUuid> &targetID);

  private:
    QPointer<BackendDaemonManager> manager_;
    TargetTableModel *model_;
    QLabel *title_;
    QLabel *count_;
    QWidget *errorLine_;
    QLabel *errorText_;
    QWidget *errorDivider_;
    QStackedWidget *content_;
    QLabel *emptySymbol_;
    QLabel *emptyTitle_;
    QLabel *emptyDescription_;
    QTableView *table_;
    bool updating_ = false;
    void _fitColumns();
};

class InitiatorConsoleView : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        int pollIntervalMs = 2000;
    };

    InitiatorConsoleView(BackendDaemonManager *manager, QWidget *parent = nullptr);
    InitiatorConsoleView(BackendDaemonManager *manager, Options options, QWidget *parent);
    ~InitiatorConsoleView() override;

    // View state, for the window and for tests.
    const InitiatorNavigation &navigation() const { return navigation_; }
    const std::optional<QUuid> &selectedTargetID() const { return selectedTargetID_; }
    const std::optional<QString> &errorMessage() const { return errorMessage_; }
    std::optional<ISCSITarget> selectedTarget() const;
    std::optional<ISCSIPortal> selectedPortal() const;
    QList<ISCSITarget> visibleTargets() const;

    InitiatorSidebar *sidebar() const { return sidebar_; }
    TargetTable *targetTable() const { return table_; }
    QToolBar *toolbar() const { return toolbar_; }

    // Commands of the window (Quit) that its sheets carry too, so that their
    // keys work while a sheet has the keyboard.
    void setSheetActions(QList<QAction *> actions) { sheetActions_ = std::move(actions); }

    // The toolbar's operations.
    void refreshSelection();
    void logOut(const ISCSITarget &target);

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    void _setNavigation(const InitiatorNavigation &navigation);
    void _setErrorMessage(const std::optional<QString> &text);
    void _redraw();
    void _startPolling();
    void _poll();
    void _showAddPortal();
    void _showLogIn(const ISCSITarget &target);
    void _openLogInSheet(const ISCSITarget &target, bool hasStoredSecret);
    void _showSettings();
    void _confirmRemovePortal();
    void _presentSheet(QDialog *sheet);
    void _updateContentEnabled();

    QPointer<BackendDaemonManager> manager_;
    Options options_;
    InitiatorNavigation navigation_;
    std::optional<QUuid> selectedTargetID_;
    std::optional<ISCSITarget> targetToLogIn_;
    std::optional<QString> errorMessage_;

    QToolBar *toolbar_;
    QAction *addPortal_;
    QAction *removePortal_;
    QAction *discover_;
    QAction *connectTarget_;
    QAction *disconnectTarget_;
    QAction *settings_;
    DaemonStatusView *status_;
    InitiatorSidebar *sidebar_;
    TargetTable *table_;
    QPointer<QDialog> addPortalSheet_;
    QPointer<QDialog> logInSheet_;
    QPointer<QDialog> settingsSheet_;
    QPointer<QMessageBox> removeConfirmation_;
    QPointer<QMessageBox> alert_;
    QWidget *split_;
    QList<QAction *> sheetActions_;

    QTimer pollTimer_;
    bool started_ = false;
};
