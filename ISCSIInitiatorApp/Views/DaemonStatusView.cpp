/*
 * Draws the service status badge. A pure mapping turns a connection state into a dot colour or
 * spinner plus a caption. A hand-painted eight-spoke spinner is shared with the sidebar's rows.
 * The badge widget applies the mapping on each of the controller's state changes. It measures
 * every caption once in its constructor and fixes its width, so a change of state alters only
 * colours and text.
 */
#include "DaemonStatusView.h"

#include "ViewStyle.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

DaemonStatusPresentation daemonStatusPresentation(const DaemonState &state) {
    // Each non-error kind maps to a fixed presentation; only errors fall through to the text test
    // below.
    switch (state.kind) {
        case DaemonState::Kind::disconnected:
            return {false, view_style::red(), QStringLiteral("Initiator Offline"), false};
        case DaemonState::Kind::connecting:
            return {true, {}, QStringLiteral("Connecting..."), false};
        case DaemonState::Kind::connected:
            return {false, view_style::green(), QStringLiteral("Initiator Online"), false};
        case DaemonState::Kind::error:
            break;
    }
    // The same containment test as the connection's own error filter.
    if (state.text.contains(QLatin1String("no such file"), Qt::CaseInsensitive)) {
        return {false, view_style::orange(), QStringLiteral("Backend Online"), true};
    }
    return {false, view_style::orange(), QStringLiteral("Backend Unavailable"), true};
}

void paintMiniSpinner(QPainter &p, const QRectF &rect, int frame, const QColor &color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPointF c = rect.center();
    qreal outer = qMin(rect.width(), rect.height()) / 2.0;
    qreal inner = outer * 0.45;
    for (int i = 0; i < 8; ++i) {
        QColor col = color;
        // Spoke i's opacity factor runs from 0.2 to 1.0 as ((i + 8 - frame) mod 8) / 7. At frame 0
        // spoke 7 is full and spoke 0 faintest, and each later frame moves the full spoke on by
        // one, 45 degrees.
        col.setAlphaF(color.alphaF() * (0.2 + 0.8 * ((i + 8 - frame % 8) % 8) / 7.0));
        qreal a = i * M_PI / 4;
        // Spokes run from 45% to 85% of the radius. For the 12-pixel default, radius 6 gives a
        // 1.68-pixel pen; the 1.2 floor applies only to smaller rects.
        QPen pen(col, qMax(1.2, outer * 0.28));
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(c.x() + inner * qCos(a), c.y() + inner * qSin(a)),
                   QPointF(c.x() + outer * 0.85 * qCos(a), c.y() + outer * 0.85 * qSin(a)));
    }
    p.restore();
}

MiniSpinner::MiniSpinner(QWidget *parent, int size) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    // Ten frames a second. The timer runs only between the show and hide events.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The frame wraps at 8, matching the eight spokes.
        frame_ = (frame_ + 1) % 8;
        update();
    });
}

void MiniSpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    paintMiniSpinner(p, rect(), frame_, view_style::secondary());
}

void MiniSpinner::showEvent(QShowEvent *) {
    timer_.start();
}
void MiniSpinner::hideEvent(QHideEvent *) {
    timer_.stop();
}

namespace {

// A filled circle in the state's colour. The badge sets the colour, and it takes effect on the
// next repaint.
class Dot : public QWidget {
  public:
    explicit Dot(QWidget *parent) : QWidget(parent) { setFixedSize(8, 8); }
    QColor color;

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(rect()));
    }
};

}  // namespace

DaemonStatusView::DaemonStatusView(BackendDaemonManager *manager, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("DaemonStatusView"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(6);
    dot_ = new Dot(this);
    dot_->setObjectName(QStringLiteral("statusDot"));
    spinner_ = new MiniSpinner(this);
    spinner_->setObjectName(QStringLiteral("statusSpinner"));
    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("statusCaption"));
    caption_->setFont(view_style::font(view_style::TextStyle::caption));
    QPalette pal = caption_->palette();
    pal.setColor(QPalette::WindowText, view_style::secondary());
    caption_->setPalette(pal);
    row->addStretch(1);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addWidget(caption_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // As wide as its widest caption in every state, so the toolbar buttons
    // beside it never move (and their click targets with them).
    QFontMetrics metrics(caption_->font());
    int widest = 0;
    // One state for each caption path of the mapping; both error captions are reached through the
    // "no such file" test.
    for (const DaemonState &state :
         {DaemonState{}, DaemonState::connecting(), DaemonState::connected(),
          DaemonState::error(QStringLiteral("no such file")), DaemonState::error(QString())}) {
        widest = qMax(widest, metrics.horizontalAdvance(daemonStatusPresentation(state).caption));
    }
    QMargins margins = row->contentsMargins();
    // Only one of dot and spinner is visible, so one indicator width and one spacing count: 10 +
    // 12 + 6 + widest + 10 + 2 pixels.
    setFixedWidth(margins.left() + qMax(dot_->width(), spinner_->width()) + row->spacing() +
                  widest + margins.right() + 2);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (manager != nullptr) {
        QPointer<BackendDaemonManager> m(manager);
        // The guarded pointer turns a signal arriving after the manager's deletion into a no-op.
        connect(manager, &BackendDaemonManager::stateChanged, this, [this, m] {
            if (m) {
                showState(m->state());
            }
        });
        showState(manager->state());
    } else {
        showState(DaemonState{});
    }
}

void DaemonStatusView::showState(const DaemonState &state) {
    DaemonStatusPresentation shown = daemonStatusPresentation(state);
    // dot_ is always the Dot made in the constructor, so the cast holds.
    static_cast<Dot *>(dot_)->color = shown.dotColor;
    // Dot and spinner swap visibility; the spinner's show and hide handlers start and stop its
    // timer.
    dot_->setVisible(!shown.spinner);
    spinner_->setVisible(shown.spinner);
    caption_->setWordWrap(false);
    caption_->setText(shown.caption);
    dot_->update();
    updateGeometry();
}

void DaemonStatusView::paintEvent(QPaintEvent *) {
    // A translucent capsule behind the row.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor material = palette().color(QPalette::Base);
    material.setAlphaF(0.6f);
    QColor edge = view_style::secondary();
    edge.setAlphaF(0.18f);
    p.setPen(QPen(edge, 1));
    p.setBrush(material);
    // The rect is inset by half a pixel so the 1-pixel edge falls on whole pixels. A corner radius
    // of half the height rounds the ends fully.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}
