/*
 * Builds the console of one main window: a toolbar of action buttons ending in the status badge, a
 * sidebar of portals and filters, and a table of the targets the chosen filter shows. The
 * controller owns all data. The console keeps only the chosen navigation, the chosen target id and
 * an error text, and _redraw rebuilds every part from the controller whenever one of its signals
 * fires. Both models apply each new list through replaceRows, which matches rows by key so
 * selections survive a rebuild. Programmatic selection changes run with an updating_ flag set, so
 * they never come back as user choices.
 */
#include "InitiatorConsoleView.h"

#include "DaemonStatusView.h"
#include "InitiatorManagementSheets.h"
#include "ViewStyle.h"

#include <QAction>
#include <QApplication>
#include <QCollator>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kApplicationName = QStringLiteral("Talmoric Ferrow Initiator");

// Row keys for the sidebar. A portal's key carries its id, so two portals with the same address
// and port stay distinct rows.
QString navigationKey(const InitiatorNavigation &n) {
    switch (n.kind) {
        case InitiatorNavigation::Kind::allPortals:
            return QStringLiteral("allPortals");
        case InitiatorNavigation::Kind::portal:
            return QStringLiteral("portal:") + iscsiUUIDText(n.portalID);
        case InitiatorNavigation::Kind::connected:
            return QStringLiteral("connected");
        case InitiatorNavigation::Kind::failed:
            return QStringLiteral("failed");
        case InitiatorNavigation::Kind::favorites:
            return QStringLiteral("favorites");
    }
    // A kind outside the cases above gets an empty key.
    return {};
}

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette pal = line->palette();
    QColor c = view_style::secondary();
    // A quarter-opaque secondary colour for the plain line.
    c.setAlphaF(0.25f);
    pal.setColor(QPalette::WindowText, c);
    line->setPalette(pal);
    return line;
}

void setTextColor(QWidget *w, const QColor &c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}

// The locale's collation with numeric runs compared by value. The C locale
// has no collation of its own (plain code-point order), so it falls back to
// English, which keeps the numeric order.
QCollator nameCollator(Qt::CaseSensitivity sensitivity) {
    QLocale locale;
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    }
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(sensitivity);
    return collator;
}

}  // namespace

// --- Plain rules ---

TargetEmptyState targetEmptyState(const InitiatorNavigation &navigation, bool hasPortals) {
    // Only All Targets depends on whether any portal exists: with none, it asks for a portal
    // rather than a refresh.
    switch (navigation.kind) {
        case InitiatorNavigation::Kind::portal:
            return {QStringLiteral("No targets discovered"), QStringLiteral("network"),
                    QStringLiteral("Refresh this portal to discover available iSCSI targets.")};
        case InitiatorNavigation::Kind::allPortals:
            if (hasPortals) {
                return {QStringLiteral("No targets discovered"), QStringLiteral("network"),
                        QStringLiteral("Refresh a portal to discover available iSCSI targets.")};
            }
            return {QStringLiteral("No discovery portals"), QStringLiteral("server.rack"),
                    QStringLiteral("Add a portal to discover available iSCSI targets.")};
        case InitiatorNavigation::Kind::connected:
            return {
                QStringLiteral("No connected targets"), QStringLiteral("checkmark.circle"),
                QStringLiteral("Log on to a discovered target to mount its DodaraRU repository.")};
        case InitiatorNavigation::Kind::failed:
            return {QStringLiteral("No failed targets"), QStringLiteral("exclamationmark.triangle"),
                    QStringLiteral("Targets with a discovery or login error appear here.")};
        case InitiatorNavigation::Kind::favorites:
            return {QStringLiteral("No favorite targets"), QStringLiteral("star"),
                    QStringLiteral("Mark a discovered target as a favorite to keep it here.")};
    }
    return {};
}

QString portalLabel(const ISCSIPortal &portal) {
    return portal.address + QLatin1Char(':') + QString::number(portal.port);
}

QString targetListTitle(const InitiatorNavigation &navigation,
                        const std::optional<ISCSIPortal> &portal) {
    switch (navigation.kind) {
        case InitiatorNavigation::Kind::portal:
            // When the chosen portal is no longer found, the generic title "Portal" is shown.
            return portal ? portalLabel(*portal) : QStringLiteral("Portal");
        case InitiatorNavigation::Kind::allPortals:
            return QStringLiteral("All Targets");
        case InitiatorNavigation::Kind::connected:
            return QStringLiteral("Connected Targets");
        case InitiatorNavigation::Kind::failed:
            return QStringLiteral("Failed Targets");
        case InitiatorNavigation::Kind::favorites:
            return QStringLiteral("Favorites");
    }
    return {};
}

QString targetCountText(qsizetype count) {
    // Only exactly 1 takes the singular: "0 targets", "1 target", "2 targets".
    return QString::number(count) +
           (count == 1 ? QStringLiteral(" target") : QStringLiteral(" targets"));
}

QList<ISCSITarget> sortedByName(QList<ISCSITarget> targets) {
    QCollator folded = nameCollator(Qt::CaseInsensitive);
    QCollator exact = nameCollator(Qt::CaseSensitive);
    // stable_sort keeps input order only for names equal under all three tests below, that is,
    // identical strings.
    std::stable_sort(targets.begin(), targets.end(),
                     [&](const ISCSITarget &a, const ISCSITarget &b) {
                         // Names are first compared case-folded with numbers by value, so "disk 9"
                         // precedes "Disk 10". Case then decides between names equal apart from
                         // it, such as "a" and "A".
                         int order = folded.compare(a.name, b.name);
                         if (order == 0) {
                             order = exact.compare(a.name, b.name);
                         }
                         if (order == 0) {
                             // Only identical names are equal.
                             order = a.name.compare(b.name);
                         }
                         return order < 0;
                     });
    return targets;
}

TargetStatePresentation targetStatePresentation(const ISCSITargetState &state) {
    switch (state.kind) {
        case ISCSITargetState::Kind::inactive:
            return {QStringLiteral("circle"),
                    view_style::secondary(),
                    QStringLiteral("Inactive"),
                    view_style::secondary(),
                    {}};
        case ISCSITargetState::Kind::connected:
            return {QStringLiteral("checkmark.circle.fill"),
                    view_style::green(),
                    QStringLiteral("Logged On"),
                    view_style::green(),
                    {}};
        case ISCSITargetState::Kind::failed:
            break;
    }
    // Failed targets carry their stored failure text as the status tooltip; the other states have
    // none.
    return {QStringLiteral("exclamationmark.triangle.fill"), view_style::red(),
            QStringLiteral("Failed"), view_style::red(), state.failure};
}

// --- Keyed rows ---

template <typename Row, typename KeyOf>
void KeyedRowsModel::replaceRows(QList<Row> &rows, const QList<Row> &next, KeyOf keyOf) {
    // Rows are matched by key, not position. With unique keys, rows holds the same keys as next
    // after the removal and append steps, so the order check below can index next by rows'
    // positions.
    QSet<QString> nextKeys;
    for (const Row &r : next) {
        nextKeys.insert(keyOf(r));
    }
    // Removing from the end keeps the indices of rows not yet visited valid, with one begin/end
    // pair per removed row.
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        if (!nextKeys.contains(keyOf(rows[i]))) {
            beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
            rows.removeAt(i);
            endRemoveRows();
        }
    }
    QSet<QString> present;
    for (const Row &r : rows) {
        present.insert(keyOf(r));
    }
    QList<Row> added;
    for (const Row &r : next) {
        if (!present.contains(keyOf(r))) {
            added.append(r);
        }
    }
    // New keys are appended after the survivors, in next's order, as one insertion.
    if (!added.isEmpty()) {
        int first = static_cast<int>(rows.size());
        beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
        rows.append(added);
        endInsertRows();
    }
    bool sameOrder = true;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        sameOrder = sameOrder && keyOf(rows[i]) == keyOf(next[i]);
    }
    // When the order is the same, a plain copy takes in the changed row contents, and the
    // dataChanged at the end tells the views.
    if (sameOrder) {
        rows = next;
    } else {
        emit layoutAboutToBeChanged();
        // Persistent indexes, such as the view's selection and current item, are remembered by key
        // and then moved to where that key sits in the new order. A selected target therefore
        // stays selected after re-sorting.
        QModelIndexList from = persistentIndexList();
        QStringList fromKeys;
        for (const QModelIndex &index : from) {
            fromKeys.append(keyOf(rows[index.row()]));
        }
        rows = next;
        QModelIndexList to;
        for (qsizetype i = 0; i < from.size(); ++i) {
            qsizetype row = -1;
            for (qsizetype j = 0; j < rows.size() && row < 0; ++j) {
                if (keyOf(rows[j]) == fromKeys[i]) {
                    row = j;
                }
            }
            to.append(index(static_cast<int>(row), from[i].column()));
        }
        changePersistentIndexList(from, to);
        emit layoutChanged();
    }
    if (!rows.isEmpty()) {
        // Every cell is reported as changed, because a row's contents or derived state may differ
        // even when its key did not change.
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
}

// --- Sidebar model ---

QVariant SidebarModel::data(const QModelIndex &index, int role) const {
    // Out-of-range rows answer nothing rather than indexing past the list.
    if (!index.isValid() || index.row() >= rows_.size()) {
        return {};
    }
    const Row &row = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            // Only navigable rows get tooltips; section headers show text without one.
            return role == Qt::DisplayRole || !row.section ? QVariant(row.text) : QVariant();
        case Qt::DecorationRole:
            if (row.section) {
                return {};
            }
            // A refreshing portal's icon is drawn in the secondary colour while its spinner runs.
            return view_style::symbolIcon(
                row.symbol, row.refreshing ? view_style::secondary() : view_style::primary());
        case Qt::ForegroundRole:
            return row.section ? QVariant(view_style::secondary()) : QVariant();
        case Qt::FontRole:
            return row.section ? QVariant(view_style::font(view_style::TextStyle::caption, true))
                               : QVariant();
        case NavigationKindRole:
            return row.section ? QVariant() : QVariant(static_cast<int>(row.navigation.kind));
        case PortalIDRole:
            // The portal id is answered only for portal rows, never for headers or the fixed
            // filters.
            return row.navigation.kind == InitiatorNavigation::Kind::portal && !row.section
                       ? QVariant(row.navigation.portalID)
                       : QVariant();
        case SymbolRole:
            return row.symbol;
        case RefreshingRole:
            return row.refreshing;
        case SectionRole:
            return row.section;
        default:
            return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex &index) const {
    if (!index.isValid() || index.row() >= rows_.size()) {
        return Qt::NoItemFlags;
    }
    // Section headers can be seen, never chosen.
    return rows_[index.row()].section ? Qt::ItemIsEnabled
                                      : (Qt::ItemIsEnabled | Qt::ItemIsSelectable);
}

void SidebarModel::setPortals(const QList<ISCSIPortal> &portals, const QSet<QUuid> &refreshing) {
    QList<Row> next;
    // The rows come in this order: ALL PORTALS header, All Targets, one row per portal in the
    // controller's order, SPECIAL header, Favorites, Connected, Failed. Header keys start with
    // "section:" and cannot collide with navigation keys.
    next.append({QStringLiteral("section:all"), true, QStringLiteral("ALL PORTALS"), {}, {}, {}});
    next.append({navigationKey(InitiatorNavigation::allPortals()), false,
                 QStringLiteral("All Targets"), QStringLiteral("square.grid.2x2"),
                 InitiatorNavigation::allPortals(), false});
    for (const ISCSIPortal &p : portals) {
        InitiatorNavigation n = InitiatorNavigation::portal(p.id);
        next.append({navigationKey(n), false, portalLabel(p), QStringLiteral("server.rack"), n,
                     refreshing.contains(p.id)});
    }
    next.append({QStringLiteral("section:special"), true, QStringLiteral("SPECIAL"), {}, {}, {}});
    next.append({navigationKey(InitiatorNavigation::favorites()), false,
                 QStringLiteral("Favorites"), QStringLiteral("star"),
                 InitiatorNavigation::favorites(), false});
    next.append({navigationKey(InitiatorNavigation::connected()), false,
                 QStringLiteral("Connected"), QStringLiteral("checkmark.circle"),
                 InitiatorNavigation::connected(), false});
    next.append({navigationKey(InitiatorNavigation::failed()), false, QStringLiteral("Failed"),
                 QStringLiteral("exclamationmark.triangle"), InitiatorNavigation::failed(), false});
    // Rows are diffed by key, so the selected row keeps its selection when portals come or go.
    replaceRows(rows_, next, [](const Row &r) { return r.key; });
}

std::optional<InitiatorNavigation> SidebarModel::navigationAt(int row) const {
    // Headers and out-of-range rows, including -1 from an invalid index, give no navigation.
    if (row < 0 || row >= rows_.size() || rows_[row].section) {
        return std::nullopt;
    }
    return rows_[row].navigation;
}

int SidebarModel::rowFor(const InitiatorNavigation &navigation) const {
    // Returns -1 when no row has the key, for example a portal that has been removed.
    QString key = navigationKey(navigation);
    for (qsizetype i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// --- Target table model ---

QVariant TargetTableModel::data(const QModelIndex &index, int role) const {
    // Without a controller no cell has data, since status and portal both come from it.
    if (!index.isValid() || index.row() >= targets_.size() || !manager_) {
        return {};
    }
    const ISCSITarget &t = targets_[index.row()];
    // The id is answered before the state lookup, so reading the selected target's id does not
    // compute a presentation.
    if (role == TargetIDRole) {
        return t.id;
    }
    // The state is looked up on every call, so a change in the controller shows once the model
    // reports its data changed.
    TargetStatePresentation state = targetStatePresentation(manager_->targetState(t));
    switch (index.column()) {
        case nameColumn:
            switch (role) {
                case Qt::DisplayRole:
                    return t.name;
                case Qt::DecorationRole:
                    return view_style::statusSymbolIcon(state.symbol, state.symbolColor);
                case SymbolRole:
                    return state.symbol;
                case ColorRole:
                    return state.symbolColor;
            }
            break;
        case portalColumn:
            switch (role) {
                case Qt::DisplayRole: {
                    std::optional<ISCSIPortal> p = manager_->portalFor(t);
                    // A target whose portal record is gone still shows its own address.
                    return p ? portalLabel(*p) : t.address;
                }
                case Qt::ForegroundRole:
                case ColorRole:
                    return view_style::secondary();
            }
            break;
        case statusColumn:
            switch (role) {
                case Qt::DisplayRole:
                    return state.statusText;
                case Qt::ForegroundRole:
                case ColorRole:
                    return state.statusColor;
                case Qt::ToolTipRole:
                    // An empty tooltip is answered as no value, so no blank tooltip appears.
                    return state.statusToolTip.isEmpty() ? QVariant() : state.statusToolTip;
            }
            break;
        case favoriteColumn: {
            QString symbol = t.isFavorite ? QStringLiteral("star.fill") : QStringLiteral("star");
            QColor color = t.isFavorite ? view_style::yellow() : view_style::secondary();
            switch (role) {
                case Qt::DecorationRole:
                    return view_style::symbolIcon(symbol, color);
                case SymbolRole:
                    return symbol;
                case ColorRole:
                    return color;
                case Qt::ToolTipRole:
                    return t.isFavorite ? QStringLiteral("Remove from Favorites")
                                        : QStringLiteral("Add to Favorites");
            }
            break;
        }
    }
    return {};
}

QVariant TargetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        // Vertical headers and other roles keep the base class's answers.
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    switch (section) {
        case nameColumn:
            return QStringLiteral("Target Name");
        case portalColumn:
            return QStringLiteral("Portal");
        case statusColumn:
            return QStringLiteral("Status");
        case favoriteColumn:
            return QStringLiteral("Favorite");
    }
    return {};
}

void TargetTableModel::setTargets(const QList<ISCSITarget> &targets) {
    // Targets are keyed by the text form of their id.
    replaceRows(targets_, targets, [](const ISCSITarget &t) { return iscsiUUIDText(t.id); });
}

// --- Sidebar ---

class SidebarDelegate : public QStyledItemDelegate {
  public:
    explicit SidebarDelegate(InitiatorSidebar *sidebar)
        : QStyledItemDelegate(sidebar), sidebar_(sidebar) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        bool section = index.data(SidebarModel::SectionRole).toBool();
        // Rows are 20 pixels wider than the style's hint, at least 28 high for entries and 26 for
        // headers.
        return {size.width() + 20, qMax(size.height(), section ? 26 : 28)};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // Headers skip the style's item drawing entirely, with no highlight and no icon. They show
        // only secondary-colour text, inset 10 pixels from the left and 6 from the top.
        if (index.data(SidebarModel::SectionRole).toBool()) {
            painter->save();
            painter->setFont(opt.font);
            painter->setPen(view_style::secondary());
            painter->drawText(opt.rect.adjusted(10, 6, -6, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              opt.text);
            painter->restore();
            return;
        }
        opt.decorationSize = QSize(16, 16);
        QStyledItemDelegate::paint(painter, opt, index);
        if (index.data(SidebarModel::RefreshingRole).toBool()) {
            // The mini spinner follows the label, 8 points after its text.
            int textWidth = opt.fontMetrics.horizontalAdvance(opt.text);
            // Example: a row starting at x 0 with a 100-pixel label puts the spinner at 4 + 16 + 6
            // + 100 + 8 = 134.
            int x = opt.rect.left() + 4 + 16 + 6 + textWidth + 8;
            // The clamp keeps the 12-pixel spinner ending 2 pixels inside the row's right edge
            // when the label is long.
            QRectF spot(qMin<qreal>(x, opt.rect.right() - 14), opt.rect.center().y() - 6, 12, 12);
            // All refreshing rows read the sidebar's one frame counter, so they spin in step.
            paintMiniSpinner(*painter, spot, sidebar_->spinFrame_, view_style::secondary());
        }
    }

  private:
    InitiatorSidebar *sidebar_;
};

InitiatorSidebar::InitiatorSidebar(BackendDaemonManager *manager, QWidget *parent)
    : QWidget(parent), manager_(manager) {
    setObjectName(QStringLiteral("InitiatorSidebar"));
    setWindowTitle(QStringLiteral("Discovery"));
    setMinimumWidth(230);
    setMaximumWidth(320);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    model_ = new SidebarModel(this);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("sidebarList"));
    list_->setModel(model_);
    list_->setItemDelegate(new SidebarDelegate(this));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    QPalette pal = list_->palette();
    // The list takes the window colour as its base, so it matches the surrounding window
    // background.
    pal.setColor(QPalette::Base, palette().color(QPalette::Window));
    list_->setPalette(pal);
    stack->addWidget(list_);

    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Selections made by showNavigation itself are not reported back as choices.
        if (updating_) {
            return;
        }
        QModelIndexList chosen = list_->selectionModel()->selectedRows();
        if (chosen.isEmpty()) {
            return;
        }
        // Only a navigable row emits a choice; navigationAt answers nothing for headers.
        if (std::optional<InitiatorNavigation> n = model_->navigationAt(chosen.first().row())) {
            emit navigationChosen(*n);
        }
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // The menu is built for the row under the cursor; where no menu applies, contextMenuFor
        // returns null and nothing appears.
        QMenu *menu = contextMenuFor(list_->indexAt(at), this);
        if (menu != nullptr) {
            // The menu deletes itself when closed; popup returns at once.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(list_->viewport()->mapToGlobal(at));
        }
    });
    // One timer drives every refreshing row: frames advance ten times a second and the whole
    // viewport repaints.
    spin_.setInterval(100);
    connect(&spin_, &QTimer::timeout, this, [this] {
        spinFrame_ = (spinFrame_ + 1) % 8;
        list_->viewport()->update();
    });
}

void InitiatorSidebar::showNavigation(const InitiatorNavigation &navigation) {
    if (!manager_) {
        return;
    }
    // Rebuilding the rows and restoring the selection both happen with updating_ set, so neither
    // emits navigationChosen.
    updating_ = true;
    model_->setPortals(manager_->portals(), manager_->refreshingPortalIDs());
    int row = model_->rowFor(navigation);
    QItemSelectionModel *selection = list_->selectionModel();
    // A navigation without a row, such as a removed portal, leaves nothing selected.
    if (row < 0) {
        selection->clearSelection();
    } else if (!selection->isRowSelected(row, {})) {
        selection->select(model_->index(row, 0), QItemSelectionModel::ClearAndSelect);
        selection->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    updating_ = false;
    // The spinner timer runs only while some portal is refreshing.
    if (manager_->refreshingPortalIDs().isEmpty()) {
        spin_.stop();
    } else if (!spin_.isActive()) {
        spin_.start();
    }
}

QMenu *InitiatorSidebar::contextMenuFor(const QModelIndex &index, QWidget *parent) {
    std::optional<InitiatorNavigation> n = model_->navigationAt(index.row());
    // Only portal rows get a menu; headers, fixed filters and empty space get none.
    if (!index.isValid() || !n || n->kind != InitiatorNavigation::Kind::portal || !manager_) {
        return nullptr;
    }
    QUuid id = n->portalID;
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("portalMenu"));
    QAction *refresh = menu->addAction(QStringLiteral("Refresh"));
    refresh->setObjectName(QStringLiteral("refreshAction"));
    QAction *remove = menu->addAction(QStringLiteral("Remove Portal"));
    remove->setObjectName(QStringLiteral("removePortalAction"));
    // The entry is disabled when the controller says the portal cannot be removed.
    remove->setEnabled(manager_->canRemovePortal(id));
    // The actions capture the id and guarded pointers, not the row, so they still act on the right
    // portal after the rows are rebuilt.
    QPointer<BackendDaemonManager> manager = manager_;
    connect(refresh, &QAction::triggered, this, [manager, id] {
        if (manager) {
            // A failed refresh stays on the portal record; nothing is shown here.
            manager->discoverPortal(id, [](QEVFSFailure) {});
        }
    });
    QPointer<InitiatorSidebar> self(this);
    connect(remove, &QAction::triggered, this, [self, manager, id] {
        if (manager) {
            manager->removePortal(id);
        }
        if (self) {
            // Whether or not the portal was removed, the choice moves to All Targets.
            emit self->navigationChosen(InitiatorNavigation::allPortals());
        }
    });
    return menu;
}

// --- Target table ---

namespace {

// The favourite star sits centred in its cell.
class CenteredIconDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The icon is taken off the option so the style draws only the cell's background and
        // selection. The star is then painted 16 by 16 at the cell's centre.
        QIcon icon = opt.icon;
        opt.icon = QIcon();
        opt.features &= ~QStyleOptionViewItem::HasDecoration;
        opt.decorationSize = QSize();
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        QRect spot(0, 0, 16, 16);
        spot.moveCenter(option.rect.center());
        icon.paint(painter, spot);
    }
};

}  // namespace

TargetTable::TargetTable(BackendDaemonManager *manager, QWidget *parent)
    : QWidget(parent), manager_(manager) {
    setObjectName(QStringLiteral("TargetTable"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 14, 20, 14);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("targetListTitle"));
    title_->setFont(view_style::font(view_style::TextStyle::headline));
    count_ = new QLabel(header);
    count_->setObjectName(QStringLiteral("targetCount"));
    count_->setFont(view_style::font(view_style::TextStyle::caption));
    setTextColor(count_, view_style::secondary());
    lines->addWidget(title_);
    lines->addWidget(count_);
    headerRow->addLayout(lines);
    headerRow->addStretch(1);
    stack->addWidget(header);
    stack->addWidget(divider(this));

    // The error line, an icon beside wrapping red text, sits with its own divider between the
    // header and the content. It stays hidden until showRows gets a message.
    errorLine_ = new QWidget(this);
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    auto *errorRow = new QHBoxLayout(errorLine_);
    errorRow->setContentsMargins(20, 0, 20, 10);
    errorRow->setSpacing(6);
    auto *errorIcon = new QLabel(errorLine_);
    errorIcon->setObjectName(QStringLiteral("exclamationmark.triangle.fill"));
    errorIcon->setPixmap(view_style::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"),
                                                  view_style::red(), 14));
    errorText_ = new QLabel(errorLine_);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorText_->setWordWrap(true);
    errorText_->setFont(view_style::font(view_style::TextStyle::callout));
    setTextColor(errorText_, view_style::red());
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    errorRow->addWidget(errorText_, 1);
    stack->addWidget(errorLine_);
    errorDivider_ = divider(this);
    errorDivider_->setObjectName(QStringLiteral("errorDivider"));
    stack->addWidget(errorDivider_);

    content_ = new QStackedWidget(this);
    // The stacked widget's page 0 is this placeholder and page 1 the table; showRows picks the
    // page by index.
    auto *placeholder = new QWidget(content_);
    placeholder->setObjectName(QStringLiteral("emptyState"));
    auto *centre = new QVBoxLayout(placeholder);
    centre->addStretch(1);
    emptySymbol_ = new QLabel(placeholder);
    emptySymbol_->setObjectName(QStringLiteral("emptyStateSymbol"));
    emptyTitle_ = new QLabel(placeholder);
    emptyTitle_->setObjectName(QStringLiteral("emptyStateTitle"));
    emptyTitle_->setFont(view_style::font(view_style::TextStyle::title3, true));
    emptyDescription_ = new QLabel(placeholder);
    emptyDescription_->setObjectName(QStringLiteral("emptyStateDescription"));
    emptyDescription_->setWordWrap(true);
    emptyDescription_->setAlignment(Qt::AlignHCenter);
    setTextColor(emptyDescription_, view_style::secondary());
    centre->setContentsMargins(40, 0, 40, 0);
    centre->addWidget(emptySymbol_, 0, Qt::AlignHCenter);
    centre->addSpacing(6);
    centre->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
    // The whole width, centred by the label itself: an aligned item gets
    // the label's one-line size hint and cuts every further line.
    centre->addWidget(emptyDescription_);
    centre->addStretch(1);
    content_->addWidget(placeholder);

    model_ = new TargetTableModel(manager, this);
    table_ = new QTableView(content_);
    table_->setObjectName(QStringLiteral("targetTable"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The row order comes from sortedByName, not from header clicks.
    table_->setSortingEnabled(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(26);
    // The favourite column uses the centring delegate; it is also the column whose clicks toggle
    // the favourite.
    table_->setItemDelegateForColumn(TargetTableModel::favoriteColumn,
                                     new CenteredIconDelegate(table_));
    QHeaderView *columns = table_->horizontalHeader();
    columns->setSectionsClickable(false);
    columns->setHighlightSections(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns->setMinimumSectionSize(72);
    // Name stretches and the star column stays 72 pixels wide. Portal and Status are set by
    // _fitColumns on every viewport resize.
    columns->setSectionResizeMode(TargetTableModel::nameColumn, QHeaderView::Stretch);
    columns->setSectionResizeMode(TargetTableModel::portalColumn, QHeaderView::Interactive);
    columns->setSectionResizeMode(TargetTableModel::statusColumn, QHeaderView::Interactive);
    columns->setSectionResizeMode(TargetTableModel::favoriteColumn, QHeaderView::Fixed);
    columns->resizeSection(TargetTableModel::favoriteColumn, 72);
    // Viewport resizes reach eventFilter, which refits the columns.
    table_->viewport()->installEventFilter(this);
    content_->addWidget(table_);
    stack->addWidget(content_, 1);

    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Selection changes made by showRows are not reported. A user's change reports the row's
        // target id, or nothing when the selection is empty.
        if (updating_) {
            return;
        }
        QModelIndexList rows = table_->selectionModel()->selectedRows();
        if (rows.isEmpty()) {
            emit selectionChosen(std::nullopt);
        } else {
            emit selectionChosen(rows.first().data(TargetTableModel::TargetIDRole).toUuid());
        }
    });
    connect(table_, &QTableView::clicked, this, [this](const QModelIndex &index) {
        if (index.column() != TargetTableModel::favoriteColumn || !manager_) {
            return;
        }
        // A click on the star cell toggles the favourite through the controller; the row is not
        // changed here.
        const ISCSITarget &t = model_->targets().at(index.row());
        manager_->setFavorite(t.id, !t.isFavorite);
    });
    // The error line appears only when showRows gets an error message.
    errorLine_->hide();
    errorDivider_->hide();
}

bool TargetTable::eventFilter(QObject *watched, QEvent *event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        // The event then goes on to the default handling unchanged.
        _fitColumns();
    }
    return QWidget::eventFilter(watched, event);
}

void TargetTable::_fitColumns() {
    // Between the columns' least and ideal widths (Portal 150-210, Status
    // 100-130); the name takes what is left, the star column stays 72.
    int width = table_->viewport()->width();
    constexpr int least = 280 + 150 + 100 + 72;
    constexpr int ideal = 450 + 210 + 130 + 72;
    // t is how far the viewport lies between 602 and 862 pixels, clamped to 0..1. A 732-pixel
    // viewport gives t = 0.5, so Portal becomes 180 and Status 115.
    double t = std::clamp(double(width - least) / (ideal - least), 0.0, 1.0);
    QHeaderView *columns = table_->horizontalHeader();
    columns->resizeSection(TargetTableModel::portalColumn, int(150 + 60 * t));
    columns->resizeSection(TargetTableModel::statusColumn, int(100 + 30 * t));
}

void TargetTable::showRows(const QList<ISCSITarget> &targets, const std::optional<QUuid> &selection,
                           const QString &title, const TargetEmptyState &emptyState,
                           const std::optional<QString> &errorMessage) {
    // Everything below runs with updating_ set, so setting the selection emits no selectionChosen.
    updating_ = true;
    title_->setText(title);
    count_->setText(targetCountText(targets.size()));
    // An absent message empties the text and hides both the error line and its divider.
    errorText_->setText(errorMessage.value_or(QString()));
    errorLine_->setVisible(errorMessage.has_value());
    errorDivider_->setVisible(errorMessage.has_value());
    emptySymbol_->setPixmap(
        view_style::symbolPixmap(emptyState.systemImage, view_style::secondary(), 44));
    emptyTitle_->setText(emptyState.title);
    emptyDescription_->setText(emptyState.description);
    // Rows are diffed, not reset, so the view's selection follows its key before it is set again
    // below.
    model_->setTargets(targets);
    // With no targets the placeholder page (0) is shown, otherwise the table (1).
    content_->setCurrentIndex(targets.isEmpty() ? 0 : 1);
    QItemSelectionModel *chosen = table_->selectionModel();
    int row = -1;
    // Finds the selected id in the new list. A target not shown in this view leaves the row at -1.
    for (qsizetype i = 0; selection && i < targets.size(); ++i) {
        if (targets[i].id == *selection) {
            row = static_cast<int>(i);
        }
    }
    // With no row, the view's selection is cleared. The console's stored id is not changed, since
    // nothing is emitted.
    if (row < 0) {
        chosen->clearSelection();
    } else if (!chosen->isRowSelected(row, {})) {
        chosen->select(model_->index(row, 0),
                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    updating_ = false;
}

// --- Console ---

InitiatorConsoleView::InitiatorConsoleView(BackendDaemonManager *manager, QWidget *parent)
    : InitiatorConsoleView(manager, Options{}, parent) {}

InitiatorConsoleView::InitiatorConsoleView(BackendDaemonManager *manager, Options options,
                                           QWidget *parent)
    : QWidget(parent), manager_(manager), options_(options) {
    setObjectName(QStringLiteral("InitiatorConsoleView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("consoleToolbar"));
    toolbar_->setIconSize(QSize(22, 22));
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar_->setMovable(false);
    // An expanding spacer first pushes the buttons and the badge to the toolbar's right end.
    auto *space = new QWidget(toolbar_);
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(space);
    // Each button's action and its tool button both get the symbol name as object name. The button
    // shows only the icon, with the help text as its tooltip.
    auto button = [this](const char *symbol, const char *help) {
        QString name = QString::fromLatin1(symbol);
        QAction *action =
            toolbar_->addAction(view_style::symbolIcon(name, view_style::primary(), 22), QString());
        action->setObjectName(name);
        action->setToolTip(QString::fromLatin1(help));
        toolbar_->widgetForAction(action)->setObjectName(name);
        return action;
    };
    addPortal_ = button("plus.circle.fill", "Add a discovery portal");
    removePortal_ = button("minus.circle.fill", "Remove the selected portal");
    discover_ = button("arrow.trianglehead.2.clockwise.rotate.90.circle.fill", "Discover targets");
    connectTarget_ = button("link.circle.fill", "Connect selected target");
    disconnectTarget_ = button("eject.circle.fill", "Disconnect selected target");
    settings_ = button("gearshape.circle.fill", "Configure initiator settings");
    status_ = new DaemonStatusView(manager, toolbar_);
    toolbar_->addWidget(status_);
    stack->addWidget(toolbar_);

    auto *split = new QSplitter(Qt::Horizontal, this);
    split_ = split;
    split->setObjectName(QStringLiteral("consoleSplit"));
    split->setChildrenCollapsible(false);
    sidebar_ = new InitiatorSidebar(manager, split);
    table_ = new TargetTable(manager, split);
    split->addWidget(sidebar_);
    split->addWidget(table_);
    // The sidebar keeps its width when the window resizes and the table takes the rest. The
    // starting sizes 260 and 620 add up to the default window width of 880.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({260, 620});
    stack->addWidget(split, 1);

    connect(addPortal_, &QAction::triggered, this, &InitiatorConsoleView::_showAddPortal);
    connect(removePortal_, &QAction::triggered, this, &InitiatorConsoleView::_confirmRemovePortal);
    connect(discover_, &QAction::triggered, this, &InitiatorConsoleView::refreshSelection);
    connect(connectTarget_, &QAction::triggered, this, [this] {
        if (std::optional<ISCSITarget> t = selectedTarget()) {
            _showLogIn(*t);
        }
    });
    connect(disconnectTarget_, &QAction::triggered, this, [this] {
        if (std::optional<ISCSITarget> t = selectedTarget()) {
            logOut(*t);
        }
    });
    connect(settings_, &QAction::triggered, this, &InitiatorConsoleView::_showSettings);
    connect(sidebar_, &InitiatorSidebar::navigationChosen, this,
            &InitiatorConsoleView::_setNavigation);
    // A user's choice in the table becomes the console's selection and updates the button states.
    connect(table_, &TargetTable::selectionChosen, this, [this](const std::optional<QUuid> &id) {
        selectedTargetID_ = id;
        _redraw();
    });
    if (manager != nullptr) {
        // Any change in the controller's portals, targets, active set, refreshing set or
        // connection state redraws the whole console.
        for (auto signal :
             {&BackendDaemonManager::portalsChanged, &BackendDaemonManager::targetsChanged,
              &BackendDaemonManager::activeTargetIDsChanged,
              &BackendDaemonManager::refreshingPortalIDsChanged,
              &BackendDaemonManager::stateChanged}) {
            connect(manager, signal, this, &InitiatorConsoleView::_redraw);
        }
    }
    // The timer is single-shot. Each refresh restarts it only when its answer arrives, so
    // refreshes never overlap and the interval counts from the last answer.
    pollTimer_.setSingleShot(true);
    pollTimer_.setInterval(options_.pollIntervalMs);
    connect(&pollTimer_, &QTimer::timeout, this, &InitiatorConsoleView::_poll);
    // The console draws once from the controller's current data. Polling starts only on the first
    // show.
    _redraw();
}

InitiatorConsoleView::~InitiatorConsoleView() {
    // Closed during the wait between two refreshes: the wait ends early and
    // one last refresh still runs; its answer goes to the controller only.
    if (pollTimer_.isActive() && manager_) {
        pollTimer_.stop();
        manager_->refreshConnectionState();
    }
}

std::optional<ISCSITarget> InitiatorConsoleView::selectedTarget() const {
    // The target is looked up in the controller's current list each time, so a target that
    // disappeared no longer counts as selected for the buttons.
    if (!selectedTargetID_ || !manager_) {
        return std::nullopt;
    }
    for (const ISCSITarget &t : manager_->targets()) {
        if (t.id == *selectedTargetID_) {
            return t;
        }
    }
    return std::nullopt;
}

std::optional<ISCSIPortal> InitiatorConsoleView::selectedPortal() const {
    // Only a portal navigation has a selected portal, and only while the controller still lists
    // that portal.
    if (navigation_.kind != InitiatorNavigation::Kind::portal || !manager_) {
        return std::nullopt;
    }
    for (const ISCSIPortal &p : manager_->portals()) {
        if (p.id == navigation_.portalID) {
            return p;
        }
    }
    return std::nullopt;
}

QList<ISCSITarget> InitiatorConsoleView::visibleTargets() const {
    // The controller filters by navigation; the console sorts by name.
    return manager_ ? sortedByName(manager_->targetsFor(navigation_)) : QList<ISCSITarget>();
}

void InitiatorConsoleView::_setNavigation(const InitiatorNavigation &navigation) {
    // Choosing the current navigation again keeps the selected target; a new navigation drops it.
    if (navigation == navigation_) {
        _redraw();
        return;
    }
    navigation_ = navigation;
    selectedTargetID_.reset();
    _redraw();
}

void InitiatorConsoleView::_redraw() {
    if (!manager_) {
        return;
    }
    std::optional<ISCSIPortal> portal = selectedPortal();
    std::optional<ISCSITarget> target = selectedTarget();
    // A target counts as active when its id is in the controller's active set.
    bool active = target && manager_->activeTargetIDs().contains(target->id);
    // Remove needs a chosen portal that the controller allows to be removed. Connect needs a
    // chosen inactive target, and Disconnect a chosen active one.
    removePortal_->setEnabled(portal && manager_->canRemovePortal(portal->id));
    connectTarget_->setEnabled(target && !active);
    disconnectTarget_->setEnabled(target && active);
    // The sidebar is refreshed before the table, and both read the controller directly.
    sidebar_->showNavigation(navigation_);
    table_->showRows(visibleTargets(), selectedTargetID_, targetListTitle(navigation_, portal),
                     targetEmptyState(navigation_, !manager_->portals().isEmpty()), errorMessage_);
}

void InitiatorConsoleView::_setErrorMessage(const std::optional<QString> &text) {
    // The redraw puts the text on the table's error line; the alert repeats it.
    errorMessage_ = text;
    _redraw();
    // Clearing the error closes any open alert. That alert's finished handler then resets the text
    // again and redraws.
    if (!text) {
        if (alert_) {
            alert_->close();
        }
        return;
    }
    if (alert_) {
        // A new failure replaces the one still shown.
        alert_->setText(*text);
        return;
    }
    auto *alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("errorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(kApplicationName);
    // The title is the application's name; the failure is the message.
    alert->setText(*text);
    // OK has the reject role and is both the default and the escape button, so Return, Escape and
    // a click all dismiss it.
    QPushButton *ok = alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("okButton"));
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    QPointer<InitiatorConsoleView> self(this);
    connect(alert, &QDialog::finished, this, [self, alert] {
        // Only the current alert clears the error, so a replaced alert's late finish cannot erase
        // a newer message.
        if (self && self->alert_ == alert) {
            self->alert_ = nullptr;
            self->errorMessage_.reset();
            self->_redraw();
        }
    });
    alert_ = alert;
    // open() shows the alert window-modal and returns at once.
    alert->open();
}

void InitiatorConsoleView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Polling starts on the first show only; later hides and shows start no second chain.
    if (!started_) {
        started_ = true;
        _startPolling();
    }
}

void InitiatorConsoleView::_startPolling() {
    if (!manager_) {
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    // The outcome of the connection attempt is the badge's matter.
    manager_->connectToBackend([self] {
        // The poll chain starts once the first connection attempt ends, whatever its outcome.
        if (self) {
            self->pollTimer_.start();
        }
    });
}

void InitiatorConsoleView::_poll() {
    if (!manager_) {
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    // Each refresh restarts the single-shot timer when its answer arrives, keeping at most one
    // refresh pending.
    manager_->refreshConnectionState([self] {
        if (self) {
            self->pollTimer_.start();
        }
    });
}

void InitiatorConsoleView::refreshSelection() {
    if (!manager_) {
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    auto discover = [self] {
        // The state is checked when the closure runs. After a connection attempt the console may
        // be gone or the service still not connected, and then nothing is discovered.
        if (!self || !self->manager_ ||
            self->manager_->state().kind != DaemonState::Kind::connected) {
            return;
        }
        // A chosen portal is rediscovered on its own; any other view refreshes every portal.
        if (std::optional<ISCSIPortal> portal = self->selectedPortal()) {
            // The controller records a failed discovery on the portal itself.
            self->manager_->discoverPortal(portal->id, [](QEVFSFailure) {});
        } else {
            self->manager_->refreshPortals();
        }
    };
    // When not connected, discovery waits for a connection attempt first.
    if (manager_->state().kind != DaemonState::Kind::connected) {
        manager_->connectToBackend(discover);
    } else {
        discover();
    }
}

void InitiatorConsoleView::logOut(const ISCSITarget &target) {
    if (!manager_) {
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    manager_->logOut(target.id, [self](QEVFSFailure failure) {
        // Only a failure is shown, through _setErrorMessage.
        if (self && failure) {
            self->_setErrorMessage(failure->localizedDescription());
        }
    });
}

void InitiatorConsoleView::_showAddPortal() {
    // At most one Add Portal sheet is visible per console. A hidden leftover does not block a new
    // one.
    if ((addPortalSheet_ && addPortalSheet_->isVisible()) || !manager_) {
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    QPointer<BackendDaemonManager> manager = manager_;
    auto *sheet = new AddPortalSheet(
        [self, manager](const QString &address, quint16 port, Completion done) {
            if (!manager) {
                return;
            }
            manager->addPortal(address, port, [self, done](QEVFSFailure failure) {
                if (failure && self) {
                    self->_setErrorMessage(failure->localizedDescription());
                }
                done(failure);
            });
        },
        this);
    addPortalSheet_ = sheet;
    _presentSheet(sheet);
}

void InitiatorConsoleView::_showLogIn(const ISCSITarget &target) {
    // targetToLogIn_ marks a log-on sheet as open or being prepared, so a second Connect during
    // the secret lookup is ignored.
    if (targetToLogIn_ || !manager_) {
        return;
    }
    targetToLogIn_ = target;
    std::optional<ISCSIConnection> saved = manager_->savedConnection(target.id);
    // Without a saved connection or a secret store there is nothing to look up, so the sheet opens
    // at once with no stored secret.
    if (!saved || !manager_->secretStore()) {
        _openLogInSheet(target, false);
        return;
    }
    QPointer<InitiatorConsoleView> self(this);
    manager_->secretStore()->secret(saved->id, [self, target](SecretResult result) {
        if (!self) {
            return;
        }
        // A keychain error opens the sheet as if nothing were stored.
        auto *found = std::get_if<std::optional<QString>>(&result);
        // Only a lookup that answered with a value counts as a stored secret. No value, or an
        // error, counts as none.
        self->_openLogInSheet(target, found != nullptr && found->has_value());
    });
}

void InitiatorConsoleView::_openLogInSheet(const ISCSITarget &target, bool hasStoredSecret) {
    if (!manager_) {
        // The pending mark is cleared even when no sheet opens, so Connect works again later.
        targetToLogIn_.reset();
        return;
    }
    QPointer<BackendDaemonManager> manager = manager_;
    QUuid id = target.id;
    // The sheet starts from form values derived from the target, its saved connection and the
    // initiator settings.
    auto *sheet = new TargetLoginSheet(
        target, manager_->portalFor(target), hasStoredSecret,
        loginFormInitialValues(target, manager_->savedConnection(id), manager_->settings()),
        [manager, id](const ISCSILoginConfiguration &configuration, Completion done) {
            if (manager) {
                // A failure goes back to the sheet only.
                manager->logIn(id, configuration, std::move(done));
            }
        },
        this);
    // The sheet's cancel operation forwards to the controller's cancelLogIn for this target.
    sheet->setCancelOperation([manager, id] {
        if (manager) {
            manager->cancelLogIn(id);
        }
    });
    // However the sheet ends, the next Connect is allowed.
    connect(sheet, &QDialog::finished, this, [this] { targetToLogIn_.reset(); });
    logInSheet_ = sheet;
    _presentSheet(sheet);
}

// A sheet is not modal to the window: the window's menu and close button
// (Quit above all, which must end a running log-on at once) stay at hand.
// The console's own content takes no input while a sheet is open.
void InitiatorConsoleView::_presentSheet(QDialog *sheet) {
    // Actions given through setSheetActions, such as Quit, are added to the sheet, so their
    // shortcuts also work while it has focus.
    sheet->addActions(sheetActions_);
    // Sheets close through done() (and are deleted then); only the console's
    // own end deletes one that is open.
    connect(sheet, &QDialog::finished, this, &InitiatorConsoleView::_updateContentEnabled);
    sheet->show();
    _updateContentEnabled();
}

void InitiatorConsoleView::_updateContentEnabled() {
    bool open = false;
    // done() hides a dialog before it emits finished, so a sheet that is closing no longer counts
    // as open here.
    for (const QPointer<QDialog> &sheet : {addPortalSheet_, logInSheet_, settingsSheet_}) {
        open = open || (sheet && sheet->isVisible());
    }
    // The toolbar and the content take no input while any sheet is open.
    toolbar_->setEnabled(!open);
    split_->setEnabled(!open);
}

void InitiatorConsoleView::_showSettings() {
    // Only one settings sheet is open at a time, as with Add Portal.
    if ((settingsSheet_ && settingsSheet_->isVisible()) || !manager_) {
        return;
    }
    QPointer<BackendDaemonManager> manager = manager_;
    auto *sheet = new InitiatorSettingsSheet(
        manager_->settings(),
        [manager](const ISCSIInitiatorSettings &settings) {
            if (manager) {
                manager->setSettings(settings);
                // Also when nothing changed: the state goes to the service again.
                manager->savePersistentConfiguration();
            }
        },
        this);
    settingsSheet_ = sheet;
    _presentSheet(sheet);
}

void InitiatorConsoleView::_confirmRemovePortal() {
    // A second confirmation is not opened while one is showing.
    if (removeConfirmation_ && removeConfirmation_->isVisible()) {
        return;
    }
    std::optional<ISCSIPortal> portal = selectedPortal();
    // The title falls back to "this portal" when no portal is chosen.
    QString label = portal ? portalLabel(*portal) : QStringLiteral("this portal");
    QString title = QStringLiteral("Remove %1?").arg(label);
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("removePortalConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(
        QStringLiteral("Saved target settings for this portal will be removed. Log out connected "
                       "targets before removing the portal."));
    QPushButton *remove =
        box->addButton(QStringLiteral("Remove Portal"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("removePortalButton"));
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Cancel is both the default and the escape button, so Return or Escape never removes the
    // portal.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<InitiatorConsoleView> self(this);
    connect(box, &QMessageBox::buttonClicked, this, [self, remove](QAbstractButton *clicked) {
        // Any button other than Remove Portal, or a console already gone, does nothing.
        if (!self || clicked != remove) {
            return;
        }
        // The portal as it is now: it may have gone while the dialog was open.
        if (std::optional<ISCSIPortal> now = self->selectedPortal()) {
            if (self->manager_) {
                self->manager_->removePortal(now->id);
            }
            // The removed portal's view gives way to All Targets, with no target selected.
            self->_setNavigation(InitiatorNavigation::allPortals());
            self->selectedTargetID_.reset();
            self->_redraw();
        }
    });
    removeConfirmation_ = box;
    box->open();
}
