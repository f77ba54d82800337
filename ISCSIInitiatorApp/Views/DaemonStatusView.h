// The service status badge at the end of the console's toolbar: a coloured dot
// or a spinner, then a fixed caption for the controller's connection state.
// The state's own error text is never shown, so the badge keeps its size
// whatever the text.
#pragma once

#include "BackendDaemonManager.h"

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QPainter;

// What the badge shows for one state: a spinner, or a dot of `dotColor`.
struct DaemonStatusPresentation {
    bool spinner = false;
    QColor dotColor;
    QString caption;
    bool singleLine = false;  // the error captions are limited to one line
};
DaemonStatusPresentation daemonStatusPresentation(const DaemonState &state);

// The platform's indeterminate progress indicator in its smallest size.
class MiniSpinner : public QWidget {
    Q_OBJECT
  public:
    explicit MiniSpinner(QWidget *parent = nullptr, int size = 12);
    QSize sizeHint() const override { return {size_, size_}; }
    // The spin angle step; the drawing advances only while shown.
    int frame() const { return frame_; }

  protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    int size_;
    int frame_ = 0;
    QTimer timer_;
};

// Draws one frame of a mini spinner in `rect` (also used inside list rows).
void paintMiniSpinner(QPainter &painter, const QRectF &rect, int frame, const QColor &color);

class DaemonStatusView : public QWidget {
    Q_OBJECT
  public:
    explicit DaemonStatusView(BackendDaemonManager *manager, QWidget *parent = nullptr);

    // Shows `state` (the controller's changes arrive here too).
    void showState(const DaemonState &state);

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QWidget *dot_;
    MiniSpinner *spinner_;
    QLabel *caption_;
};
