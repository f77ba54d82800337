// The window against the stub service: badge, toolbar, sidebar, table, the
// console's sheets, confirmation and alert, the poll, the About command, a
// second window, and the picture of the window for the README.
#include "DaemonStatusView.h"
#include "ViewStyle.h"
#include "ui_test_support.h"

#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>

#include "qt_print.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <csignal>

using namespace ui_test;
using app_test::spinUntil;

namespace {

// --- Badge ---

TEST(StatusBadge, EachStateHasItsIndicatorAndCaption) {
    // The badge below is a widget, so this runs before it is built, as in every test of this file
    // that makes widgets itself.
    widgetApplication();
    struct Row {
        DaemonState state;
        bool spinner;
        QColor dot;
        const char *caption;
    };
    // Each row pairs a state with what the badge must show; an error's caption depends on its
    // text: a missing-file message reads "Backend Online" whether it is in lower or upper case,
    // while "Connection invalid" reads "Backend Unavailable".
    const Row rows[] = {
        {DaemonState{}, false, view_style::red(), "Initiator Offline"},
        {DaemonState::connecting(), true, {}, "Connecting..."},
        {DaemonState::connected(), false, view_style::green(), "Initiator Online"},
        {DaemonState::error("No such file or directory"), false, view_style::orange(),
         "Backend Online"},
        {DaemonState::error("ENOENT: NO SUCH FILE here"), false, view_style::orange(),
         "Backend Online"},
        {DaemonState::error("Connection invalid"), false, view_style::orange(),
         "Backend Unavailable"},
    };
    // A top-level badge with no parent; it must be shown, because isVisible() stays false for
    // every child of a widget that was never shown.
    DaemonStatusView badge(nullptr);
    badge.show();
    for (const Row &row : rows) {
        // The same badge is reused for every row, so each check also proves that the previous
        // state leaves nothing behind.
        badge.showState(row.state);
        EXPECT_EQ(badge.findChild<QLabel *>("statusCaption")->text(), row.caption);
        // The spinner and the dot exclude each other: exactly one of them is visible in every
        // state.
        EXPECT_EQ(badge.findChild<QWidget *>("statusSpinner")->isVisible(), row.spinner)
            << row.caption;
        EXPECT_EQ(badge.findChild<QWidget *>("statusDot")->isVisible(), !row.spinner)
            << row.caption;
        // The connecting row has no dot colour ({} is an invalid QColor), so its colour is only
        // compared where the dot actually shows.
        if (!row.spinner) {
            EXPECT_EQ(daemonStatusPresentation(row.state).dotColor, row.dot) << row.caption;
        }
    }
    // Only the fixed captions show: a long error text leaves the size alone.
    badge.showState(DaemonState::error("short"));
    // The size hint taken with a five-letter error is the reference; a 400-character error must
    // give the same hint, since only the fixed caption is laid out.
    QSize small = badge.sizeHint();
    badge.showState(DaemonState::error(QString(400, QLatin1Char('x'))));
    EXPECT_EQ(badge.sizeHint(), small);
}

// --- Console rules ---

TEST(ConsoleRules, TitleAndEmptyStatePerNavigation) {
    ISCSIPortal p{QUuid::createUuid(), "10.0.0.5", 3260, {}, {}};
    struct Row {
        InitiatorNavigation navigation;
        bool hasPortals;
        std::optional<ISCSIPortal> portal;
        const char *title;
        TargetEmptyState empty;
    };
    // The portal rows show that its empty state never depends on hasPortals, while "All Targets"
    // switches to "No discovery portals" when there are none; a portal navigation whose portal is
    // no longer known (nullopt) is titled plainly "Portal".
    const Row rows[] = {
        {InitiatorNavigation::portal(p.id),
         true,
         p,
         "10.0.0.5:3260",
         {"No targets discovered", "network",
          "Refresh this portal to discover available iSCSI targets."}},
        {InitiatorNavigation::portal(p.id),
         false,
         std::nullopt,
         "Portal",
         {"No targets discovered", "network",
          "Refresh this portal to discover available iSCSI targets."}},
        {InitiatorNavigation::allPortals(),
         true,
         std::nullopt,
         "All Targets",
         {"No targets discovered", "network",
          "Refresh a portal to discover available iSCSI targets."}},
        {InitiatorNavigation::allPortals(),
         false,
         std::nullopt,
         "All Targets",
         {"No discovery portals", "server.rack",
          "Add a portal to discover available iSCSI targets."}},
        {InitiatorNavigation::connected(),
         true,
         std::nullopt,
         "Connected Targets",
         {"No connected targets", "checkmark.circle",
          "Log on to a discovered target to mount its DodaraRU repository."}},
        {InitiatorNavigation::failed(),
         true,
         std::nullopt,
         "Failed Targets",
         {"No failed targets", "exclamationmark.triangle",
          "Targets with a discovery or login error appear here."}},
        {InitiatorNavigation::favorites(),
         true,
         std::nullopt,
         "Favorites",
         {"No favorite targets", "star",
          "Mark a discovered target as a favorite to keep it here."}},
    };
    // The empty state is streamed with the title so that a failing row can be told apart.
    for (const Row &row : rows) {
        EXPECT_EQ(targetListTitle(row.navigation, row.portal), row.title);
        EXPECT_EQ(targetEmptyState(row.navigation, row.hasPortals), row.empty) << row.title;
    }
    // Only a count of exactly 1 takes the singular; 0 and 2 both read "targets".
    EXPECT_EQ(targetCountText(0), "0 targets");
    EXPECT_EQ(targetCountText(1), "1 target");
    EXPECT_EQ(targetCountText(2), "2 targets");
    // An IPv6 address is joined to its port with a plain colon and no brackets, so fe80::1 on port
    // 860 reads "fe80::1:860".
    EXPECT_EQ(portalLabel({QUuid::createUuid(), "fe80::1", 860, {}, {}}), "fe80::1:860");
}

// The targets get fresh ids and no portal; only name and address matter to the sort, and the
// address tells the equal names apart in the result.
TEST(ConsoleRules, NamesSortNumericallyIgnoringCaseAndStably) {
    auto target = [](const char *name, const char *address) {
        return ISCSITarget{QUuid::createUuid(), QUuid(), name, address, false, {}};
    };
    // The input mixes numeric suffixes (1, 2, 10), two names differing only in case, and two
    // identical names, so one sort exercises all three rules.
    QList<ISCSITarget> in = {target("target10", "a"), target("Target2", "b"),
                             target("same", "first"), target("target1", "c"),
                             target("target2", "d"),  target("same", "second")};
    // Each entry is recorded as "name/address" so that equal names still show which input they
    // came from.
    QStringList order;
    for (const ISCSITarget &t : sortedByName(in)) {
        order << t.name + QLatin1Char('/') + t.address;
    }
    // "Target2" and "target2" differ only in case: both orders are definite,
    // never left to the input order.
    QStringList expected = {"same/first", "same/second", "target1/c",
                            "target2/d",  "Target2/b",   "target10/a"};
    // Numeric order puts target1 before target2 before target10; lower-case "target2" comes before
    // "Target2" by a fixed rule.
    EXPECT_EQ(order, expected);
    // Reversing the input flips only the two identical "same" names, which keep their input order;
    // the case-only pair stays as it was.
    std::reverse(in.begin(), in.end());
    order.clear();
    for (const ISCSITarget &t : sortedByName(in)) {
        order << t.name + QLatin1Char('/') + t.address;
    }
    // "same/second" now comes first because it comes first in the reversed input, while target2/d
    // still precedes Target2/b.
    expected = {"same/second", "same/first", "target1/c", "target2/d", "Target2/b", "target10/a"};
    EXPECT_EQ(order, expected);
}

// The presentations read view_style colours, which need the widget application, so it is made
// first.
TEST(ConsoleRules, TargetStateDrawing) {
    widgetApplication();
    // An inactive target shows a plain circle in the secondary colour and has no tooltip.
    TargetStatePresentation inactive = targetStatePresentation(ISCSITargetState::inactive());
    EXPECT_EQ(inactive.symbol, "circle");
    EXPECT_EQ(inactive.statusText, "Inactive");
    EXPECT_EQ(inactive.statusColor, view_style::secondary());
    EXPECT_TRUE(inactive.statusToolTip.isEmpty());
    // A connected target is drawn in green, both its mark and its status text.
    TargetStatePresentation on = targetStatePresentation(ISCSITargetState::connected());
    EXPECT_EQ(on.symbol, "checkmark.circle.fill");
    EXPECT_EQ(on.symbolColor, view_style::green());
    EXPECT_EQ(on.statusText, "Logged On");
    EXPECT_EQ(on.statusColor, view_style::green());
    // A failed target carries its failure text into the status tooltip unchanged.
    TargetStatePresentation failed =
        targetStatePresentation(ISCSITargetState::failed("Mount failed: EIO"));
    EXPECT_EQ(failed.symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(failed.symbolColor, view_style::red());
    EXPECT_EQ(failed.statusText, "Failed");
    EXPECT_EQ(failed.statusColor, view_style::red());
    EXPECT_EQ(failed.statusToolTip, "Mount failed: EIO");
}

// --- The window on the stub ---

struct Model {
    // Two portals: the first holds the logged-on and the failed target, the second the favourite
    // and a plain one.
    ISCSIPortal first{QUuid::createUuid(), "10.0.0.5", 3260, {}, {}};
    ISCSIPortal second{QUuid::createUuid(), "192.168.1.20", 860, {}, {}};
    // `online` is the target that openWith marks active, so it reads "Logged On".
    ISCSITarget online{QUuid::createUuid(), first.id, "iqn.2026-01.lab:archive",
                       "10.0.0.5:3260,1",   false,    {}};
    // `failed` carries a last failure, which makes it read "Failed" with that text as its tooltip.
    ISCSITarget failed{QUuid::createUuid(),
                       first.id,
                       "iqn.2026-01.lab:scratch",
                       "10.0.0.5:3260,1",
                       false,
                       QStringLiteral("Mount failed: the volume is already open elsewhere.")};
    // The names media10 and media2 check the numeric sort in the table: media2 must come first.
    ISCSITarget favourite{QUuid::createUuid(),  second.id, "iqn.2026-01.lab:media10",
                          "192.168.1.20:860,1", true,      {}};
    ISCSITarget plain{QUuid::createUuid(),  second.id, "iqn.2026-01.lab:media2",
                      "192.168.1.20:860,1", false,     {}};
    // The saved connection of `online`; its display name "Archive" is what the log-on sheet fills
    // in.
    ISCSIConnection onlineConnection{
        QUuid::createUuid(), online.id, "Archive", "iqn.i", 0, false, 120, {}, {}, {}, {}};

    // The configuration the stub serves: both portals, all four targets in this order, the one
    // connection and the initiator settings.
    PersistentConfiguration document() const {
        PersistentConfiguration c;
        c.portals = {first, second};
        c.targets = {online, failed, favourite, plain};
        c.connections = {onlineConnection};
        // The initiator name and the number 120, which the settings sheet later reads back as the
        // reconnect window.
        c.settings = {"iqn.2026-08.local.qevfs:lab", 120};
        return c;
    }
};

// Tests of the whole window against the stub service; each opens the application through the
// StubFixture.
class Window : public StubFixture {
  protected:
    // The stub holds `model` with `online` logged on.
    ContentView *openWith(const Model &model, int pollMs = 2000) {
        // The document and the active ids are set before the window opens, so its first fetch
        // already sees the model.
        stub_->set_document(model.document().encode().toStdString());
        stub_->set_active_ids({iscsiUUIDText(model.online.id).toStdString()});
        // pollMs sets the interval at which the window asks the stub for its state again; a short
        // one lets tests see changes to the stub quickly.
        ContentView *w = openApplication(pollMs);
        // Every test built on openWith starts from a connected service.
        EXPECT_EQ(manager()->state().kind, DaemonState::Kind::connected);
        return w;
    }

    // Reads a label by object name; the names are the ones the window gives its widgets.
    static QString text(ContentView *w, const char *name) {
        return w->findChild<QLabel *>(QString::fromLatin1(name))->text();
    }
    static void choose(ContentView *w, const InitiatorNavigation &n) {
        // Clicks the sidebar row of `n` as a user would, at the centre of its rectangle in the
        // list's viewport, rather than setting the navigation directly.
        InitiatorSidebar *sidebar = w->console()->sidebar();
        // rowFor gives -1 for a navigation with no row, which stops the test here.
        int row = sidebar->model()->rowFor(n);
        ASSERT_GE(row, 0);
        QRect r = sidebar->list()->visualRect(sidebar->model()->index(row, 0));
        QTest::mouseClick(sidebar->list()->viewport(), Qt::LeftButton, {}, r.center());
        // The click must have changed the console's navigation to `n`.
        ASSERT_EQ(w->console()->navigation(), n);
    }
};

TEST_F(Window, FirstStartShowsNoPortalsAndDisablesTheButtonsThatWouldActOnNothing) {
    // No document was set on the stub, so this is a first start with no portals.
    ContentView *w = openApplication();
    // The window opens at its default size of 880 by 600.
    EXPECT_EQ(w->size(), QSize(880, 600));
    EXPECT_EQ(manager()->state().kind, DaemonState::Kind::connected);
    EXPECT_EQ(text(w, "statusCaption"), "Initiator Online");
    EXPECT_EQ(text(w, "targetListTitle"), "All Targets");
    EXPECT_EQ(text(w, "targetCount"), "0 targets");
    EXPECT_EQ(text(w, "emptyStateTitle"), "No discovery portals");
    EXPECT_EQ(text(w, "emptyStateDescription"),
              "Add a portal to discover available iSCSI targets.");
    // With nothing to list, the table is hidden and only the placeholder shows.
    EXPECT_FALSE(w->findChild<QTableView *>("targetTable")->isVisible());
    struct Row {
        const char *symbol;
        const char *help;
        bool enabled;
    };
    // With no portal and no target selected, removing, connecting and disconnecting have nothing
    // to act on, so only add, discover and settings are enabled.
    const Row rows[] = {
        {"plus.circle.fill", "Add a discovery portal", true},
        {"minus.circle.fill", "Remove the selected portal", false},
        {"arrow.trianglehead.2.clockwise.rotate.90.circle.fill", "Discover targets", true},
        {"link.circle.fill", "Connect selected target", false},
        {"eject.circle.fill", "Disconnect selected target", false},
        {"gearshape.circle.fill", "Configure initiator settings", true},
    };
    // The toolbar's actions are taken once; the last one is checked to be the badge.
    QList<QAction *> actions = w->console()->toolbar()->actions();
    for (const Row &row : rows) {
        QToolButton *b = tool(w, row.symbol);
        ASSERT_NE(b, nullptr) << row.symbol;
        EXPECT_EQ(b->toolTip(), row.help);
        EXPECT_EQ(b->isEnabled(), row.enabled) << row.symbol;
        // A button may carry text only when it is set to show its icon alone.
        EXPECT_TRUE(b->text().isEmpty() || b->toolButtonStyle() == Qt::ToolButtonIconOnly);
    }
    // The badge is the last item.
    EXPECT_EQ(w->console()->toolbar()->widgetForAction(actions.last())->objectName(),
              "DaemonStatusView");
    // Sidebar: the sections, "All Targets" and the three categories.
    SidebarModel *side = w->console()->sidebar()->model();
    // Collects the display text of every sidebar row, headers included.
    QStringList rowsText;
    for (int r = 0; r < side->rowCount(); ++r) {
        rowsText << side->index(r, 0).data().toString();
    }
    // Headers "ALL PORTALS" and "SPECIAL" sit at rows 0 and 2, and neither can be selected.
    EXPECT_EQ(rowsText, (QStringList{"ALL PORTALS", "All Targets", "SPECIAL", "Favorites",
                                     "Connected", "Failed"}));
    EXPECT_FALSE(side->flags(side->index(0, 0)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(side->flags(side->index(2, 0)) & Qt::ItemIsSelectable);
    // The sidebar's window title is "Discovery".
    EXPECT_EQ(w->console()->sidebar()->windowTitle(), "Discovery");
}

TEST_F(Window, ToolbarFollowsNavigationAndTargetState) {
    Model m;
    ContentView *w = openWith(m);
    // All four model targets show under "All Targets".
    EXPECT_EQ(text(w, "targetCount"), "4 targets");
    // Order by name: media2 before media10.
    EXPECT_EQ(column(w, TargetTableModel::nameColumn),
              (QStringList{"iqn.2026-01.lab:archive", "iqn.2026-01.lab:media2",
                           "iqn.2026-01.lab:media10", "iqn.2026-01.lab:scratch"}));
    // Status, tooltip, symbol, portal and favourite columns are read in the same name order as the
    // name column.
    EXPECT_EQ(column(w, TargetTableModel::statusColumn),
              (QStringList{"Logged On", "Inactive", "Inactive", "Failed"}));
    // Only the failed target has a status tooltip, and it is that target's lastFailure.
    EXPECT_EQ(column(w, TargetTableModel::statusColumn, Qt::ToolTipRole),
              (QStringList{"", "", "", *m.failed.lastFailure}));
    EXPECT_EQ(column(w, TargetTableModel::nameColumn, TargetTableModel::SymbolRole),
              (QStringList{"checkmark.circle.fill", "circle", "circle",
                           "exclamationmark.triangle.fill"}));
    EXPECT_EQ(
        column(w, TargetTableModel::portalColumn),
        (QStringList{"10.0.0.5:3260", "192.168.1.20:860", "192.168.1.20:860", "10.0.0.5:3260"}));
    // The favourite's star offers to remove it, every other one to add.
    EXPECT_EQ(column(w, TargetTableModel::favoriteColumn, Qt::ToolTipRole),
              (QStringList{"Add to Favorites", "Add to Favorites", "Remove from Favorites",
                           "Add to Favorites"}));

    struct Row {
        InitiatorNavigation navigation;
        std::optional<QUuid> select;
        const char *title;
        bool remove, logOn, logOff;
    };
    // Removing is enabled only for the second portal, whose targets are not logged on; the first
    // holds the logged-on `online`, and "All Targets" and the special lists are no portal at all;
    // log-on is enabled for a selected target that is not logged on, log-off only for `online`.
    const Row rows[] = {
        {InitiatorNavigation::allPortals(), std::nullopt, "All Targets", false, false, false},
        {InitiatorNavigation::allPortals(), m.online.id, "All Targets", false, false, true},
        {InitiatorNavigation::allPortals(), m.failed.id, "All Targets", false, true, false},
        {InitiatorNavigation::portal(m.first.id), std::nullopt, "10.0.0.5:3260", false, false,
         false},
        {InitiatorNavigation::portal(m.second.id), std::nullopt, "192.168.1.20:860", true, false,
         false},
        {InitiatorNavigation::portal(m.second.id), m.plain.id, "192.168.1.20:860", true, true,
         false},
        {InitiatorNavigation::favorites(), std::nullopt, "Favorites", false, false, false},
        {InitiatorNavigation::connected(), m.online.id, "Connected Targets", false, false, true},
        {InitiatorNavigation::failed(), m.failed.id, "Failed Targets", false, true, false},
    };
    // Rows are applied in order, so each starts from the navigation and selection the previous one
    // left.
    for (const Row &row : rows) {
        choose(w, row.navigation);
        if (row.select) {
            // A row with a target clicks it and checks that the console now reports it as
            // selected.
            clickRow(w, *row.select);
            EXPECT_EQ(w->console()->selectedTargetID(), row.select) << row.title;
        }
        EXPECT_EQ(text(w, "targetListTitle"), row.title);
        EXPECT_EQ(tool(w, "minus.circle.fill")->isEnabled(), row.remove) << row.title;
        EXPECT_EQ(tool(w, "link.circle.fill")->isEnabled(), row.logOn) << row.title;
        EXPECT_EQ(tool(w, "eject.circle.fill")->isEnabled(), row.logOff) << row.title;
    }
    // Changing the navigation clears the selection; the same row clears nothing.
    choose(w, InitiatorNavigation::failed());
    EXPECT_EQ(w->console()->selectedTargetID(), m.failed.id);
    // Moving to another navigation clears the selection; "Favorites" lists only media10.
    choose(w, InitiatorNavigation::favorites());
    EXPECT_FALSE(w->console()->selectedTargetID());
    EXPECT_EQ(column(w, TargetTableModel::nameColumn), (QStringList{"iqn.2026-01.lab:media10"}));
}

TEST_F(Window, SelectionSurvivesStateChangesAndLeavingTheList) {
    Model m;
    // A poll of 50 ms lets the window pick up each change made to the stub within a short wait.
    ContentView *w = openWith(m, 50);
    choose(w, InitiatorNavigation::connected());
    clickRow(w, m.online.id);
    // The service drops the volume: the target leaves "Connected" but stays
    // selected, so "Connect selected target" now acts on it.
    stub_->set_active_ids({});
    ASSERT_TRUE(spinUntil([&] { return manager()->activeTargetIDs().isEmpty(); }));
    // The "Connected" list is now empty, but the selection still holds the target, so log-on is
    // offered and log-off is not.
    EXPECT_EQ(text(w, "targetCount"), "0 targets");
    EXPECT_EQ(w->console()->selectedTargetID(), m.online.id);
    EXPECT_TRUE(tool(w, "link.circle.fill")->isEnabled());
    EXPECT_FALSE(tool(w, "eject.circle.fill")->isEnabled());

    // Back in "All Targets" the same target is selected again, now as a visible row.
    choose(w, InitiatorNavigation::allPortals());
    clickRow(w, m.online.id);
    QTableView *table = w->findChild<QTableView *>("targetTable");
    // Marking it active again refreshes its row; the row must stay the single selected one and
    // read "Logged On".
    stub_->set_active_ids({iscsiUUIDText(m.online.id).toStdString()});
    ASSERT_TRUE(spinUntil([&] { return !manager()->activeTargetIDs().isEmpty(); }));
    QModelIndexList chosen = table->selectionModel()->selectedRows();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].data(TargetTableModel::TargetIDRole).toUuid(), m.online.id);
    EXPECT_EQ(chosen[0].siblingAtColumn(TargetTableModel::statusColumn).data().toString(),
              "Logged On");
    // A new target sorted in above it moves the row, not the selection.
    ISCSITarget early{QUuid::createUuid(), m.first.id, "iqn.2026-01.lab:aaa", "x", false, {}};
    QList<ISCSITarget> grown = manager()->targets();
    grown.append(early);
    PersistentConfiguration doc = m.document();
    doc.targets = grown;
    // The stub's discovery of the first portal answers with the new target and the two existing
    // ones of that portal.
    scriptTargets({{"iqn.2026-01.lab:aaa", "10.0.0.5:3260,1"},
                   {"iqn.2026-01.lab:archive", "10.0.0.5:3260,1"},
                   {"iqn.2026-01.lab:scratch", "10.0.0.5:3260,1"}});
    bool done = false;
    // The callback sets `done` whether or not discovery failed; the check after it looks at the
    // table instead.
    manager()->discoverPortal(m.first.id, [&](QEVFSFailure) { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // The new target now heads the table, yet the selection has stayed with `online`, not with the
    // row index it had.
    ASSERT_EQ(column(w, TargetTableModel::nameColumn).first(), "iqn.2026-01.lab:aaa");
    chosen = table->selectionModel()->selectedRows();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].data(TargetTableModel::TargetIDRole).toUuid(), m.online.id);
}

TEST_F(Window, FavouriteStarTogglesAndLeavesTheFavouritesList) {
    Model m;
    ContentView *w = openWith(m);
    // Clicking the star of `plain` makes it a favourite; the wait covers the round trip through
    // the manager.
    clickRow(w, m.plain.id, TargetTableModel::favoriteColumn);
    ASSERT_TRUE(spinUntil(
        [&] { return manager()->targetsFor(InitiatorNavigation::favorites()).size() == 2; }));
    choose(w, InitiatorNavigation::favorites());
    // Both favourites show a filled star.
    EXPECT_EQ(column(w, TargetTableModel::favoriteColumn, TargetTableModel::SymbolRole),
              (QStringList{"star.fill", "star.fill"}));
    // Clicking the favourite's star removes it, and it leaves the list at once, leaving only
    // media2.
    clickRow(w, m.favourite.id, TargetTableModel::favoriteColumn);
    EXPECT_EQ(column(w, TargetTableModel::nameColumn), (QStringList{"iqn.2026-01.lab:media2"}));
    // Waits until the stub's saved document holds some favourite, decodes (the variant's first
    // alternative is the configuration), and has `favourite`, third in the model's order, no
    // longer marked.
    EXPECT_TRUE(spinUntil([&] {
        return stub_->document().find("\"isFavorite\":true") != std::string::npos &&
               PersistentConfiguration::decode(QByteArray::fromStdString(stub_->document()))
                       .index() == 0 &&
               std::get<0>(
                   PersistentConfiguration::decode(QByteArray::fromStdString(stub_->document())))
                       .targets[2]
                       .isFavorite == false;
    })) << "the toggle is saved";
}

TEST_F(Window, ErrorLineSitsBetweenTwoDividersAboveThePlaceholder) {
    // The runner's unmount fails with umount's "busy" line, so the log-off below stops at the
    // unmount.
    runner_->umountFailure =
        QEVFSError::make(kQEVFSMountDomain, 1, QStringLiteral("umount: target is busy."));
    Model m;
    // The connection and the mount table agree on the mount point, so log-off has a mount to undo.
    m.onlineConnection.mountPoint = media_ + "/iSCSI-Archive";
    runner_->addMount(requests_ + "/req", media_ + "/iSCSI-Archive", "fuse.dodararu");
    ContentView *w = openWith(m);
    // A favourite is selected first; choosing "Connected" then clears that selection before
    // `online` is picked.
    choose(w, InitiatorNavigation::favorites());
    clickRow(w, m.favourite.id);
    choose(w, InitiatorNavigation::connected());
    clickRow(w, m.online.id);
    // Log-off fails on the busy unmount, which brings up the error alert.
    QTest::mouseClick(tool(w, "eject.circle.fill"), Qt::LeftButton);
    auto *alert = waitForChild<QMessageBox>(w, "errorAlert");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), "Talmoric Ferrow Initiator");
    QString described = alert->text();
    // The unmount's "busy" is told as the folder in use, not as umount's line.
    EXPECT_EQ(described, "The target stays logged on: a program is using its folder " + media_ +
                             "/iSCSI-Archive. Close the files open there and leave the folder (or "
                             "quit it), then log off again.");
    // The console keeps the same text as its error message; that text drives the error line
    // checked below.
    EXPECT_EQ(w->console()->errorMessage(), described);
    // Header, divider, error line, divider, then the rows (or placeholder).
    choose(w, InitiatorNavigation::failed());
    clickRow(w, m.failed.id);
    stub_->set_active_ids({});  // nothing for the placeholder in "Connected"
    choose(w, InitiatorNavigation::connected());
    auto *line = w->findChild<QWidget *>("errorLine");
    auto *lower = w->findChild<QWidget *>("errorDivider");
    auto *placeholder = w->findChild<QWidget *>("emptyState");
    ASSERT_TRUE(line->isVisible());
    EXPECT_EQ(w->findChild<QLabel *>("errorText")->text(), described);
    EXPECT_TRUE(lower->isVisible());
    // The error line ends above the lower divider, and that divider lies above the placeholder in
    // window coordinates.
    EXPECT_LT(line->geometry().bottom(), lower->geometry().top());
    EXPECT_LT(lower->mapTo(w, QPoint(0, 0)).y(), placeholder->mapTo(w, QPoint(0, 0)).y());
    // "OK" removes the alert and the error line with it.
    QTest::mouseClick(button(alert, "okButton"), Qt::LeftButton);
    // The error message is cleared asynchronously after "OK", so the wait comes before the
    // visibility checks.
    EXPECT_TRUE(spinUntil([&] { return !w->console()->errorMessage(); }));
    EXPECT_FALSE(line->isVisible());
    EXPECT_FALSE(lower->isVisible());
}

TEST_F(Window, SidebarRowsRefreshAndRemove) {
    Model m;
    ContentView *w = openWith(m);
    SidebarModel *side = w->console()->sidebar()->model();
    // Portal rows follow "ALL PORTALS" and "All Targets", at rows 2 and 3, labelled address:port
    // with a server-rack symbol.
    int firstRow = side->rowFor(InitiatorNavigation::portal(m.first.id));
    int secondRow = side->rowFor(InitiatorNavigation::portal(m.second.id));
    EXPECT_EQ(firstRow, 2);
    EXPECT_EQ(secondRow, 3);
    EXPECT_EQ(side->index(firstRow, 0).data().toString(), "10.0.0.5:3260");
    EXPECT_EQ(side->index(secondRow, 0).data().toString(), "192.168.1.20:860");
    EXPECT_EQ(side->index(secondRow, 0).data(SidebarModel::SymbolRole).toString(), "server.rack");

    // Both portals discovering at once: both rows spin, each ends on its own.
    scriptTargets({{"iqn.2026-01.lab:archive", "10.0.0.5:3260,1"}}, 400);
    InitiatorSidebar *sidebar = w->console()->sidebar();
    for (int row : {firstRow, secondRow}) {
        // The caller owns the returned menu; each portal row's menu holds "Refresh" and "Remove
        // Portal".
        std::unique_ptr<QMenu> menu(sidebar->contextMenuFor(side->index(row, 0), w));
        ASSERT_TRUE(menu);
        QStringList items;
        for (QAction *a : menu->actions()) {
            items << a->text();
        }
        EXPECT_EQ(items, (QStringList{"Refresh", "Remove Portal"}));
        // Triggering "Refresh" on both rows starts two discoveries before either has ended.
        menu->findChild<QAction *>("refreshAction")->trigger();
    }
    // Only the two portal rows report refreshing; "All Targets" at row 1 does not.
    EXPECT_TRUE(side->index(firstRow, 0).data(SidebarModel::RefreshingRole).toBool());
    EXPECT_TRUE(side->index(secondRow, 0).data(SidebarModel::RefreshingRole).toBool());
    EXPECT_FALSE(side->index(1, 0).data(SidebarModel::RefreshingRole).toBool());
    // "Refresh" stays available while its portal is discovering.
    std::unique_ptr<QMenu> busy(sidebar->contextMenuFor(side->index(firstRow, 0), w));
    EXPECT_TRUE(busy->findChild<QAction *>("refreshAction")->isEnabled());
    // Each portal's refreshing flag ends with its own discovery, and the stub saw exactly two
    // requests.
    EXPECT_TRUE(spinUntil([&] { return manager()->refreshingPortalIDs().isEmpty(); }));
    EXPECT_FALSE(side->index(firstRow, 0).data(SidebarModel::RefreshingRole).toBool());
    EXPECT_FALSE(side->index(secondRow, 0).data(SidebarModel::RefreshingRole).toBool());
    EXPECT_EQ(stub_->count("discover_targets"), 2u);
    // No context menu on other rows.
    EXPECT_EQ(sidebar->contextMenuFor(side->index(1, 0), w), nullptr);

    // The portal with a logged-on target cannot go; the other one can, from
    // any selection, and "All Targets" is selected afterwards.
    std::unique_ptr<QMenu> firstMenu(sidebar->contextMenuFor(side->index(firstRow, 0), w));
    // The first portal holds the logged-on target, so its menu disables removal.
    EXPECT_FALSE(firstMenu->findChild<QAction *>("removePortalAction")->isEnabled());
    // Choosing "Failed" first shows that removal does not depend on the sidebar's current
    // selection.
    choose(w, InitiatorNavigation::failed());
    std::unique_ptr<QMenu> secondMenu(sidebar->contextMenuFor(side->index(secondRow, 0), w));
    ASSERT_TRUE(secondMenu->findChild<QAction *>("removePortalAction")->isEnabled());
    secondMenu->findChild<QAction *>("removePortalAction")->trigger();
    // The second portal is gone, the console falls back to "All Targets", the sidebar selects its
    // row 1, and rowFor no longer finds the portal.
    EXPECT_EQ(manager()->portals().size(), 1);
    EXPECT_EQ(w->console()->navigation(), InitiatorNavigation::allPortals());
    EXPECT_EQ(sidebar->list()->selectionModel()->selectedRows().value(0).row(), 1);
    EXPECT_EQ(side->rowFor(InitiatorNavigation::portal(m.second.id)), -1);
}

TEST_F(Window, VanishedPortalReadsPortalAndDiscoverGoesToEveryPortal) {
    Model m;
    // Discovery answers with no targets, so the refreshes below change nothing in the model.
    scriptTargets({});
    ContentView *w = openWith(m);
    choose(w, InitiatorNavigation::portal(m.second.id));
    EXPECT_EQ(text(w, "targetListTitle"), "192.168.1.20:860");
    // With a portal chosen, discovery goes only to that portal: one request, to 192.168.1.20.
    QTest::mouseClick(tool(w, "arrow.trianglehead.2.clockwise.rotate.90.circle.fill"),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return stub_->count("discover_targets") == 1; }));
    EXPECT_EQ(stub_->received("discover_targets")[0]->get_string_or("target_address", ""),
              "192.168.1.20");
    // The first discovery must have ended before the portal is removed.
    ASSERT_TRUE(spinUntil([&] { return manager()->refreshingPortalIDs().isEmpty(); }));

    // Removing the portal under the current navigation leaves it pointing at nothing: the title
    // reads "Portal", the empty state is a portal's, and removal is disabled.
    manager()->removePortal(m.second.id);
    EXPECT_EQ(text(w, "targetListTitle"), "Portal");
    EXPECT_EQ(text(w, "emptyStateTitle"), "No targets discovered");
    EXPECT_EQ(text(w, "emptyStateDescription"),
              "Refresh this portal to discover available iSCSI targets.");
    EXPECT_FALSE(tool(w, "minus.circle.fill")->isEnabled());
    QTest::mouseClick(tool(w, "arrow.trianglehead.2.clockwise.rotate.90.circle.fill"),
                      Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return stub_->count("discover_targets") == 2; }));
    EXPECT_EQ(stub_->received("discover_targets")[1]->get_string_or("target_address", ""),
              "10.0.0.5");
}

TEST_F(Window, RemoveConfirmationNamesThePortal) {
    Model m;
    ContentView *w = openWith(m);
    // The confirmation is asked from the second portal's navigation and names it by address and
    // port.
    choose(w, InitiatorNavigation::portal(m.second.id));
    QTest::mouseClick(tool(w, "minus.circle.fill"), Qt::LeftButton);
    auto *box = waitForChild<QMessageBox>(w, "removePortalConfirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Remove 192.168.1.20:860?");
    EXPECT_EQ(box->informativeText(),
              "Saved target settings for this portal will be removed. Log out connected targets "
              "before removing the portal.");
    // Cancelling closes the box asynchronously; both portals remain.
    QTest::mouseClick(button(box, "cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(
        spinUntil([&] { return !w->findChild<QMessageBox *>("removePortalConfirmation"); }));
    EXPECT_EQ(manager()->portals().size(), 2) << "cancelling changes nothing";

    // A selected target of that portal; after confirming, the portal is removed, the navigation
    // falls back to "All Targets" and the selection is cleared.
    clickRow(w, m.plain.id);
    QTest::mouseClick(tool(w, "minus.circle.fill"), Qt::LeftButton);
    box = waitForChild<QMessageBox>(w, "removePortalConfirmation");
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(button(box, "removePortalButton"), Qt::LeftButton);
    EXPECT_EQ(manager()->portals().size(), 1);
    EXPECT_EQ(w->console()->navigation(), InitiatorNavigation::allPortals());
    EXPECT_FALSE(w->console()->selectedTargetID());
}

TEST_F(Window, DiscoverWithTheServiceDownOnlyConnects) {
    // /bin/true exits at once, so any attempt to start the service again yields nothing that
    // answers.
    backend_ = QStringLiteral("/bin/true");  // a service that never answers
    ContentView *w = openApplication();
    // Stopping the stub takes the service away after the window has connected.
    stub_->stop();
    ASSERT_TRUE(spinUntil([&] { return manager()->state().kind == DaemonState::Kind::error; }));
    QList<DaemonState::Kind> seen;
    // Every state change from here on is recorded, with the window as the connection's context.
    QObject::connect(manager(), &BackendDaemonManager::stateChanged, w,
                     [&] { seen.append(manager()->state().kind); });
    QTest::mouseClick(tool(w, "arrow.trianglehead.2.clockwise.rotate.90.circle.fill"),
                      Qt::LeftButton);
    // Discovery while the service is down only tries to connect: the first recorded state is
    // connecting, the last error.
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen.first(), DaemonState::Kind::connecting);
    EXPECT_EQ(seen.last(), DaemonState::Kind::error);
    // A short pause gives a late alert time to appear before its absence is checked.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(w->findChild<QMessageBox *>(), nullptr) << "no alert";
    EXPECT_FALSE(w->console()->errorMessage());
    // The failed attempt leaves the badge at "Backend Unavailable", with no alert and no error
    // message.
    EXPECT_EQ(text(w, "statusCaption"), "Backend Unavailable");
}

TEST_F(Window, FailedAddShowsInTheSheetAndTheAlert) {
    // Every discovery request is answered with ECONNREFUSED and a message, so adding a portal
    // fails at its discovery.
    stub_->on("discover_targets", [](const ipc_dict &, ipc_dict *reply) {
        reply->set_int64("error_code", ECONNREFUSED);
        reply->set_string("error_message", "The portal refused the connection.");
        return true;
    });
    ContentView *w = openApplication();
    QTest::mouseClick(tool(w, "plus.circle.fill"), Qt::LeftButton);
    auto *sheet = waitForChild<AddPortalSheet>(w);
    ASSERT_NE(sheet, nullptr);
    // Typing the address and pressing Return submits the sheet with its default port.
    QTest::keyClicks(sheet->findChild<QLineEdit *>("address"), "127.0.0.1");
    QTest::keyClick(sheet->findChild<QLineEdit *>("address"), Qt::Key_Return);
    auto *alert = waitForChild<QMessageBox>(w, "errorAlert");
    ASSERT_NE(alert, nullptr);
    // The sheet shows the error in its own error line, and the alert repeats the same text.
    ASSERT_TRUE(spinUntil([&] { return sheet->findChild<QWidget *>("errorLine")->isVisible(); }));
    QString inSheet = sheet->findChild<QLabel *>("errorText")->text();
    EXPECT_FALSE(inSheet.isEmpty());
    EXPECT_EQ(alert->text(), inSheet);
    // The portal is still added although its discovery failed, and the sheet stays open.
    EXPECT_EQ(manager()->portals().size(), 1) << "the portal is kept";
    EXPECT_TRUE(sheet->isVisible());

    // Closed and opened again at once: a fresh sheet.
    QTest::mouseClick(button(alert, "okButton"), Qt::LeftButton);
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTest::mouseClick(tool(w, "plus.circle.fill"), Qt::LeftButton);
    auto *again = waitForChild<AddPortalSheet>(w);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->findChild<QLineEdit *>("address")->text(), "");
    EXPECT_EQ(again->findChild<QLineEdit *>("port")->text(), "3260");
    EXPECT_FALSE(again->findChild<QWidget *>("errorLine")->isVisible());
}

TEST_F(Window, SettingsSaveSendsTheStateEvenWhenUnchanged) {
    ContentView *w = openApplication();
    // Saves are counted from here, since opening the window may already have sent some.
    size_t before = stub_->count("initiator_save_state");
    QTest::mouseClick(tool(w, "gearshape.circle.fill"), Qt::LeftButton);
    auto *sheet = waitForChild<InitiatorSettingsSheet>(w);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit *>("initiatorName")->text(),
              manager()->settings().initiatorName);
    // Return with the name unchanged still sends one save of the state.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return stub_->count("initiator_save_state") == before + 1; }));

    QTest::mouseClick(tool(w, "gearshape.circle.fill"), Qt::LeftButton);
    sheet = waitForChild<InitiatorSettingsSheet>(w);
    ASSERT_NE(sheet, nullptr);
    // The reconnect window field is replaced by 300; Return applies it to the settings and sends a
    // second save.
    QLineEdit *window = sheet->findChild<QLineEdit *>("reconnectWindow");
    window->selectAll();
    QTest::keyClicks(window, "300");
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(manager()->settings().reconnectWindowSeconds, 300u);
    EXPECT_TRUE(spinUntil([&] { return stub_->count("initiator_save_state") == before + 2; }));
}

TEST_F(Window, LogOnAndLogOffThroughTheSheetAndToolbar) {
    Model m;
    // A stored CHAP secret for the connection makes the sheet label it "(saved)".
    secrets_->items[m.onlineConnection.id] = QStringLiteral("stored");
    // The mount point and the mount entry match, so log-off finds and unmounts the volume.
    m.onlineConnection.mountPoint = media_ + "/iSCSI-Archive";
    runner_->addMount(requests_ + "/req", media_ + "/iSCSI-Archive", "fuse.dodararu");
    // No poll: the stub's list of active targets is set by hand below.
    ContentView *w = openWith(m, 600000);
    // The logged-on target first goes off, then comes back through the sheet.
    clickRow(w, m.online.id);
    // Log-off takes the target out of the active set and unmounts its volume, leaving the mount
    // table empty.
    QTest::mouseClick(tool(w, "eject.circle.fill"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return manager()->activeTargetIDs().isEmpty(); }));
    EXPECT_TRUE(MountTable(mountInfo_).entries().isEmpty()) << "the volume is still mounted";
    EXPECT_EQ(column(w, TargetTableModel::statusColumn).first(), "Inactive");
    EXPECT_TRUE(tool(w, "link.circle.fill")->isEnabled());
    // The stub is brought into line with the unmount so that it does not report the target active
    // again.
    stub_->set_active_ids({});  // its volume unmounted, the service closed it

    QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
    auto *sheet = waitForChild<TargetLoginSheet>(w);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>("chapSecretLabel")->text(), "CHAP secret (saved)");
    // The sheet is filled from the saved connection, display name "Archive" included.
    EXPECT_EQ(sheet->form().displayName, "Archive") << "from the saved connection";
    // Return in the display name field submits the log-on.
    QTest::keyClick(sheet->findChild<QLineEdit *>("displayName"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return manager()->activeTargetIDs().contains(m.online.id); }));
    EXPECT_EQ(column(w, TargetTableModel::statusColumn).first(), "Logged On");
    // A successful log-on closes the sheet, and log-off becomes available again.
    EXPECT_TRUE(spinUntil([&] { return !w->findChild<TargetLoginSheet *>(); }));
    EXPECT_TRUE(tool(w, "eject.circle.fill")->isEnabled());
}

// A log-on whose mount command runs on (it does not end by itself) through
// the sheet of a target that is not logged on; returns the sheet and the
// command's pid.
class LogOnWindow : public Window {
  protected:
    // Each log-on runs a mount command that never ends and writes its pid to pidFile_.
    void SetUp() override {
        Window::SetUp();
        pidFile_ = QString::fromStdString(dir_->file("mount.pid"));
        commandRunner_ = std::make_shared<app_test::ScriptedMountRunner>(
            QString::fromLatin1(app_test::kEndlessMount), pidFile_);
    }

    // Any mount command still alive after the fixture is torn down is killed.
    void TearDown() override {
        Window::TearDown();
        // Should a check have failed with the command still running.
        if (pid_t pid = app_test::pidIn(pidFile_); pid > 0) {
            kill(pid, SIGKILL);
        }
    }

    std::pair<TargetLoginSheet *, pid_t> startLogOn(ContentView *w, const Model &m) {
        // The old pid file is removed first, so its presence below means a new command has
        // started.
        QFile::remove(pidFile_);
        // The failed target is not logged on, so its row's log-on opens the sheet.
        clickRow(w, m.failed.id);
        QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
        auto *sheet = waitForChild<TargetLoginSheet>(w);
        if (sheet == nullptr) {
            ADD_FAILURE() << "no log-on sheet";
            return {nullptr, 0};
        }
        QTest::keyClick(sheet->findChild<QLineEdit *>("displayName"), Qt::Key_Return);
        // The command may take long to start; up to 60 s are allowed before reading its pid.
        EXPECT_TRUE(spinUntil([&] { return QFile::exists(pidFile_); }, 60000));
        return {sheet, app_test::pidIn(pidFile_)};
    }

    // Each running log-on holds one folder under requests_; these are its names.
    QStringList requestFolders() const {
        return QDir(requests_).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QString pidFile_;
};

TEST_F(LogOnWindow, CancelInTheSheetEndsTheRunningMountAndRemovesItsRequest) {
    Model m;
    ContentView *w = openWith(m);
    auto [sheet, pid] = startLogOn(w, m);
    ASSERT_NE(sheet, nullptr);
    ASSERT_GT(pid, 0);
    // One log-on in flight holds one request folder.
    EXPECT_EQ(requestFolders().size(), 1);
    QTest::mouseClick(button(sheet, "cancelButton"), Qt::LeftButton);
    // kill(pid, 0) fails once the process is gone; Cancel must end it and remove its request
    // folder.
    EXPECT_TRUE(spinUntil([&] { return kill(pid, 0) != 0; }, 60000))
        << "the mount command still runs after Cancel";
    EXPECT_TRUE(spinUntil([&] { return requestFolders().isEmpty(); }))
        << requestFolders().join(' ').toStdString();
    // A cancelled log-on leaves the target out of the active set and raises no alert.
    EXPECT_FALSE(manager()->activeTargetIDs().contains(m.failed.id));
    EXPECT_FALSE(w->findChild<QMessageBox *>()) << "a cancel is no failure";
}

// Opens the log-on sheet of the target's row in `w`, sends it and returns
// what its error line says once it says something.
QString logOnSheetError(ContentView *w, const QUuid &target) {
    // Selects the row and opens its log-on sheet from the toolbar, as a user would.
    clickRow(w, target);
    QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
    auto *sheet = waitForChild<TargetLoginSheet>(w);
    if (sheet == nullptr) {
        ADD_FAILURE() << "no log-on sheet";
        return {};
    }
    QTest::keyClick(sheet->findChild<QLineEdit *>("displayName"), Qt::Key_Return);
    // A log-on that wrongly succeeds closes the sheet and deletes the label.
    QPointer<QLabel> said = sheet->findChild<QLabel *>("errorText");
    if (said.isNull()) {
        ADD_FAILURE() << "the sheet has no error line";
        return {};
    }
    // Returns as soon as the label shows any text, or stops if the sheet closed first.
    EXPECT_TRUE(spinUntil([&] { return said.isNull() || !said->text().isEmpty(); }));
    if (said.isNull()) {
        ADD_FAILURE() << "the sheet closed without saying anything";
        return {};
    }
    return said->text();
}

// A second window shares the controller: its log-on of a target whose
// log-on runs in the first window is refused, and its sheet says why; the
// first one's Cancel still ends the running mount.
TEST_F(LogOnWindow, ASecondWindowsLogOnOfTheSameTargetIsRefusedInItsSheet) {
    Model m;
    ContentView *w = openWith(m);
    auto [sheet, pid] = startLogOn(w, m);
    ASSERT_NE(sheet, nullptr);
    ASSERT_GT(pid, 0);
    // The second window's log-on of the same target is refused in its sheet while the first one's
    // mount runs.
    ContentView *second = openSecondWindow(w);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(logOnSheetError(second, m.failed.id),
              "This target is already being logged on, in this window or another. Wait for that "
              "log-on to finish.");
    // The refusal created no second request folder.
    EXPECT_EQ(requestFolders().size(), 1);

    // Cancel in the first window still ends the running mount and removes its folder.
    QTest::mouseClick(button(sheet, "cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return kill(pid, 0) != 0; }, 60000))
        << "the mount command still runs after Cancel";
    EXPECT_TRUE(spinUntil([&] { return requestFolders().isEmpty(); }))
        << requestFolders().join(' ').toStdString();
}

// Without the file-system module the log-on sheet names it and says what to
// install.
// A user runs the module the application finds; root mounts through mount(8),
// whose FUSE helper runs only a module on its own search path.
TEST_F(Window, ALogOnWithoutTheModuleSaysWhatToInstall) {
    // The module path names a file that does not exist, and the helper folder is created empty.
    const QString module = QString::fromStdString(dir_->file("no-dodararu"));
    const QString helperPath = QString::fromStdString(dir_->file("no-module-here"));
    ASSERT_TRUE(QDir().mkpath(helperPath));
    // The options turn on the module check and point it at these two paths before the window
    // opens.
    adjustOptions_ = [module, helperPath](BackendDaemonManager::Options &o) {
        o.checkFileSystemModule = true;
        o.dodararuExecutable = module;
        o.mountHelperPath = {helperPath};
    };
    Model m;
    ContentView *w = openWith(m);
    const QString said = logOnSheetError(w, m.failed.id);
    // As root the message names the helper folders mount(8) searches; otherwise it names the
    // missing module file.
    const QString missing =
        geteuid() == 0
            ? "The file-system module dodararu is not installed where mount(8) looks for it (" +
                  helperPath + "). Install it in one of those folders"
            : "The file-system module " + module + " is missing or cannot be run. Install it again";
    EXPECT_TRUE(said.contains(missing + " (reinstall Talmoric Ferrow Initiator) before opening or "
                                        "formatting a LUN."))
        << said.toStdString();
    // The message points to no system settings.
    EXPECT_FALSE(said.contains("System Settings")) << said.toStdString();
    // The refusal comes before anything is run: the runner saw no calls.
    EXPECT_TRUE(runner_->calls().isEmpty());
}

// While the log-on sheet is open and its mount runs, the window's Quit
// command (its menu item and its key) and its close button quit, and the
// mount command ends.
TEST_F(LogOnWindow, QuitWorksWhileTheLogOnSheetIsOpen) {
    enum class Way { menu, key, closeButton };
    // Each way of quitting runs in a fresh window with its own log-on.
    for (Way way : {Way::menu, Way::key, Way::closeButton}) {
        SCOPED_TRACE(static_cast<int>(way));
        // A runner ends for good with its controller.
        commandRunner_ = std::make_shared<app_test::ScriptedMountRunner>(
            QString::fromLatin1(app_test::kEndlessMount), pidFile_);
        Model m;
        ContentView *w = openWith(m);
        auto [sheet, pid] = startLogOn(w, m);
        ASSERT_NE(sheet, nullptr);
        ASSERT_GT(pid, 0);
        // Tracks the window so its deletion can be seen without touching a freed object.
        QPointer<ContentView> window(w);
        switch (way) {
            case Way::menu: {
                QMenuBar *bar = w->menuBar();
                auto *menu = w->findChild<QMenu *>("applicationMenu");
                // Opens the application menu by clicking its title in the menu bar; it must open
                // although the sheet is showing.
                QTest::mouseClick(bar, Qt::LeftButton, {},
                                  bar->actionGeometry(menu->menuAction()).center());
                ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }, 5000))
                    << "the menu does not open while the sheet is open";
                QAction *quit = nullptr;
                // Quit is found by its text among the menu's actions.
                for (QAction *a : menu->actions()) {
                    if (a->text() == "Quit") {
                        quit = a;
                    }
                }
                ASSERT_NE(quit, nullptr);
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());
                break;
            }
            case Way::key:
                // The sheet must be the active window for Ctrl+Q typed into its field to reach the
                // shortcut.
                sheet->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
                QTest::keySequence(sheet->findChild<QLineEdit *>("displayName"),
                                   QKeySequence(Qt::CTRL | Qt::Key_Q));
                break;
            case Way::closeButton:
                // The platform drops a close request for a window that a
                // modal one blocks.
                ASSERT_EQ(QGuiApplication::modalWindow(), nullptr)
                    << "the sheet blocks the window's close button";
                w->close();
                break;
        }
        EXPECT_TRUE(spinUntil([&] { return window.isNull(); }, 5000)) << "the window stays";
        // What follows the main loop's end: the controller goes, and with it
        // the mount command.
        app_.reset();
        EXPECT_TRUE(spinUntil([&] { return kill(pid, 0) != 0; }, 60000))
            << "the mount command outlived the application";
    }
}

TEST_F(Window, LogOnSheetIsFilledAfreshAndAKeychainErrorHidesTheSavedSecret) {
    Model m;
    secrets_->items[m.onlineConnection.id] = QStringLiteral("stored");
    // Reading the secret fails, so the sheet must not claim a saved secret.
    secrets_->readFailure = QEVFSError::make(kQEVFSKeychainDomain, 5, QStringLiteral("locked"));
    ContentView *w = openWith(m);
    // The stub drops the target so that after eject nothing brings it back as active.
    stub_->set_active_ids({});
    clickRow(w, m.online.id);
    QTest::mouseClick(tool(w, "eject.circle.fill"), Qt::LeftButton);
    // Log-on is offered once log-off has finished.
    ASSERT_TRUE(spinUntil([&] { return tool(w, "link.circle.fill")->isEnabled(); }));
    QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
    auto *sheet = waitForChild<TargetLoginSheet>(w);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>("chapSecretLabel")->text(), "CHAP secret");
    // Edits made to this sheet are thrown away with Escape.
    QTest::keyClicks(sheet->findChild<QLineEdit *>("displayName"), " changed");
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(w->findChild<QMessageBox *>()) << "a keychain error is not reported";

    // Without the read failure the reopened sheet is filled afresh from the saved connection:
    // "Archive", not the edited name, and the secret reads saved.
    secrets_->readFailure.reset();
    QTest::mouseClick(tool(w, "link.circle.fill"), Qt::LeftButton);
    auto *again = waitForChild<TargetLoginSheet>(w);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->form().displayName, "Archive");
    EXPECT_EQ(again->findChild<QLabel *>("chapSecretLabel")->text(), "CHAP secret (saved)");
}

TEST_F(Window, PollRefreshesUntilTheWindowCloses) {
    // A 30 ms poll; three more fetches show it runs.
    ContentView *w = openApplication(30);
    size_t start = stub_->count("initiator_get_state");
    ASSERT_TRUE(spinUntil([&] { return stub_->count("initiator_get_state") >= start + 3; }));
    QPointer<ContentView> closing(w);
    w->close();
    ASSERT_TRUE(spinUntil([&] { return closing.isNull(); }));
    // The first wait lets any request already under way arrive; the count must then stay put for
    // 200 ms.
    spinUntil([] { return false; }, 100);
    size_t after = stub_->count("initiator_get_state");
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(stub_->count("initiator_get_state"), after) << "the poll stops with the window";
}

TEST_F(Window, AboutCommandShowsOneSheetAndASecondWindowSharesTheController) {
    ContentView *w = openApplication();
    QAction *about = w->findChild<QAction *>("aboutAction");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "About Talmoric Ferrow Initiator");
    // Two triggers still make only one About sheet.
    about->trigger();
    about->trigger();
    ASSERT_NE(waitForChild<AboutInitiatorSheet>(w), nullptr);
    EXPECT_EQ(w->findChildren<AboutInitiatorSheet *>().size(), 1);
    EXPECT_TRUE(app_->showingAbout());
    // Return closes the sheet, and the application no longer reports it shown.
    QTest::keyClick(app_->aboutSheet(), Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !app_->showingAbout(); }));

    scriptTargets({{"iqn.2026-01.lab:one", "127.0.0.1:3260,1"}});
    bool added = false;
    // The callback sets `added` whether or not adding failed; the portal count is checked later.
    manager()->addPortal("127.0.0.1", 3260, [&](QEVFSFailure) { added = true; });
    ASSERT_TRUE(spinUntil([&] { return added; }));
    // Fetches are counted before the second window opens, to see that it makes one of its own.
    size_t fetches = stub_->count("initiator_get_state");
    ContentView *second = openSecondWindow(w);
    ASSERT_NE(second, nullptr);
    // The second window's table already holds the one target from the shared model.
    EXPECT_EQ(second->console()->targetTable()->model()->rowCount(), 1);
    EXPECT_TRUE(spinUntil([&] { return stub_->count("initiator_get_state") > fetches; }))
        << "the second console connects again";
    EXPECT_TRUE(spinUntil([&] { return manager()->state().kind == DaemonState::Kind::connected; }));
    // After the second window's fetch there is still one portal: both windows share one model.
    EXPECT_EQ(manager()->portals().size(), 1) << "one controller, one model";
}

TEST_F(Window, EmptyStateShowsItsWholeDescription) {
    ContentView *w = openApplication();
    auto *label = w->findChild<QLabel *>("emptyStateDescription");
    ASSERT_NE(label, nullptr);
    // The description must fit both at the default width and at a narrower 700.
    for (int width : {880, 700}) {
        w->resize(width, 600);
        // Posted resize events are delivered and the layout is activated so the label's geometry
        // is current.
        QCoreApplication::sendPostedEvents();
        w->layout()->activate();
        ASSERT_TRUE(label->isVisible());
        QRect room = label->contentsRect();
        // Word-wrapping the text in the label's width with unbounded height gives the size it
        // needs.
        QRect needed = QFontMetrics(label->font())
                           .boundingRect(QRect(0, 0, room.width(), 10000),
                                         Qt::TextWordWrap | Qt::AlignHCenter, label->text());
        EXPECT_LE(needed.height(), room.height())
            << "window " << width << ": the label cuts lines of \"" << label->text().toStdString()
            << "\"";
        EXPECT_LE(needed.width(), room.width()) << "window " << width;
    }
}

TEST_F(Window, ToolbarButtonsStayPutWhenTheBadgeChanges) {
    // /bin/true exits at once, so the service stays unavailable after the stub stops.
    backend_ = QStringLiteral("/bin/true");  // a service that never comes back
    ContentView *w = openApplication();
    const char *const symbols[] = {"plus.circle.fill",
                                   "minus.circle.fill",
                                   "arrow.trianglehead.2.clockwise.rotate.90.circle.fill",
                                   "link.circle.fill",
                                   "eject.circle.fill",
                                   "gearshape.circle.fill"};
    // Each button's rectangle in window coordinates, after the toolbar's layout is brought up to
    // date.
    auto places = [&] {
        QCoreApplication::sendPostedEvents();
        w->console()->toolbar()->layout()->activate();
        QList<QRect> out;
        for (const char *symbol : symbols) {
            QToolButton *b = tool(w, symbol);
            out.append(QRect(b->mapTo(w, QPoint(0, 0)), b->size()));
        }
        return out;
    };
    ASSERT_EQ(text(w, "statusCaption"), "Initiator Online");
    // The places while the badge reads "Initiator Online" are the reference for the two captions
    // that follow.
    const QList<QRect> online = places();
    stub_->stop();
    ASSERT_TRUE(spinUntil([&] { return text(w, "statusCaption") == "Backend Unavailable"; }));
    EXPECT_EQ(places(), online) << "Backend Unavailable";
    // Discovery starts a reconnect attempt, which puts "Connecting..." on the badge.
    QTest::mouseClick(tool(w, "arrow.trianglehead.2.clockwise.rotate.90.circle.fill"),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return text(w, "statusCaption") == "Connecting..."; }));
    EXPECT_EQ(places(), online) << "Connecting...";
}

// WCAG contrast ratio of two colours.
double contrast(const QColor &a, const QColor &b) {
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) {
            // Linearises one sRGB channel in 0..1: values up to 0.03928 are scaled down by 12.92,
            // the rest go through the 2.4 power curve.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        // Relative luminance weights the linear channels 0.2126, 0.7152 and 0.0722, so white gives
        // 1 and black 0.
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    double la = luminance(a), lb = luminance(b);
    // The ratio is (lighter + 0.05) / (darker + 0.05), from 1 for equal colours up to 21: white on
    // black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(Window, TheStatusMarkOfASelectedRowStandsOutFromTheHighlight) {
    Model m;
    ContentView *w = openWith(m);
    choose(w, InitiatorNavigation::allPortals());
    clickRow(w, m.online.id);
    QTableView *table = w->console()->targetTable()->table();
    QModelIndex index;
    // Finds the row of `online` by its id, wherever the sort put it.
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        QModelIndex i = table->model()->index(row, TargetTableModel::nameColumn);
        if (i.data(TargetTableModel::TargetIDRole).toUuid() == m.online.id) {
            index = i;
        }
    }
    ASSERT_TRUE(index.isValid());
    ASSERT_TRUE(table->selectionModel()->isRowSelected(index.row(), {}));
    // The viewport is grabbed, so visualRect coordinates match pixels in the picture.
    QImage picture = table->viewport()->grab().toImage();
    QRect cell = table->visualRect(index);
    // The highlight behind the row, at the end of the name cell.
    QColor highlight = picture.pixelColor(cell.right() - 2, cell.top() + 2);
    // The mark sits at the start of the cell, before the name.
    double best = 0;
    bool green = false;
    // Scans a 21 by 15 pixel box at the left of the cell, around its vertical centre, for the
    // strongest contrast against the highlight.
    for (int y = cell.center().y() - 7; y <= cell.center().y() + 7; ++y) {
        for (int x = cell.left(); x < cell.left() + 21; ++x) {
            QColor c = picture.pixelColor(x, y);
            best = std::max(best, contrast(c, highlight));
            QColor g = view_style::green();
            // A pixel within 2 of view_style::green() in each channel counts as the mark's own
            // colour.
            green = green ||
                    (std::abs(c.red() - g.red()) <= 2 && std::abs(c.green() - g.green()) <= 2 &&
                     std::abs(c.blue() - g.blue()) <= 2);
        }
    }
    // The most contrasting pixel must reach a ratio of at least 3 against the highlight.
    EXPECT_GE(best, 3.0) << "highlight " << highlight.name().toStdString();
    EXPECT_TRUE(green) << "the mark keeps its colour";
}

// Not a check of behaviour: the picture of the window for the README, made
// against the stub with two portals and a logged-on, a failed and a
// favourite target.
TEST_F(Window, Screenshot) {
    Model m;
    ContentView *w = openWith(m);
    choose(w, InitiatorNavigation::allPortals());
    clickRow(w, m.online.id);
    // A short wait lets pending paints finish before the window is grabbed.
    spinUntil([] { return false; }, 100);
    QImage picture = w->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(880, 600));
    QSet<QRgb> colours;
    // Every seventh pixel in each direction is sampled; more than 20 distinct colours rule out a
    // blank picture.
    for (int y = 0; y < picture.height(); y += 7) {
        for (int x = 0; x < picture.width(); x += 7) {
            colours.insert(picture.pixel(x, y));
        }
    }
    EXPECT_GT(colours.size(), 20) << "not a blank picture";
    // The picture is written to the path given by QEVFS_SCREENSHOT_PATH.
    EXPECT_TRUE(picture.save(QStringLiteral(QEVFS_SCREENSHOT_PATH)));
}

}  // namespace
