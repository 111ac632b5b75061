#include "app/Shell/MainWindow.hpp"

#include <QCloseEvent>
#include <QLayout>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace kv::app {

MainWindow::MainWindow(ViewModel& model, ConnectionManager& connections, LifecycleStatus& lifecycle,
                       LifecycleJournal& journal, std::function<void()> openProfileSettings, QWidget* parent)
    : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Kestrelvane"));
    setObjectName(QStringLiteral("main"));
    content_ = new views::ContentView(model, connections, lifecycle, journal, this);
    setCentralWidget(content_);
    connect(content_, &views::ContentView::profileSettingsRequested, this, [open = std::move(openProfileSettings)] {
        if (open) open();
    });
    setFixedWidth(kWidth);
}

int MainWindow::fittedHeight(int contentHeight, int availableHeight, int frameHeight) {
    const int frame = frameHeight < 0 ? kAssumedFrameHeight : frameHeight;
    return std::max(1, std::min(contentHeight, availableHeight - frame));
}

int MainWindow::knownFrameHeight() const {
    const QWindow* native = windowHandle();
    if (!native || !isVisible()) return -1;
    const QMargins margins = native->frameMargins();
    // Without a frame there is nothing to know; with a window manager the margins come
    // after the first show.
    return margins.top() + margins.bottom() > 0 ? margins.top() + margins.bottom() : -1;
}

// Not adjustSize(): it holds a window to two thirds of the screen.
void MainWindow::fitToScreen() {
    ensurePolished();
    if (layout()) layout()->activate();
    int height = sizeHint().height();
    if (const QScreen* where = screen())
        height = fittedHeight(height, where->availableGeometry().height(), knownFrameHeight());
    resize(kWidth, height);
    refitPending_ = knownFrameHeight() < 0;
}

// The frame is known: the window is fitted again with it, and moved up where its frame's
// bottom would leave the free area.
void MainWindow::refitOnceFramed() {
    const int frame = knownFrameHeight();
    if (!refitPending_ || frame < 0) return;
    refitPending_ = false;
    const QScreen* where = screen();
    if (!where) return;
    const QRect free = where->availableGeometry();
    const int height = fittedHeight(sizeHint().height(), free.height(), frame);
    if (height != this->height()) resize(kWidth, height);
    const QRect outer = frameGeometry();
    const int overhang = outer.top() + frame + height - 1 - free.bottom();
    if (overhang > 0) move(x(), std::max(free.top(), outer.top() - overhang));
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // The window manager's frame shows in the moves and resizes after the first show.
    if (refitPending_ &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show))
        refitOnceFramed();
    return handled;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit closeRequested();
}

}  // namespace kv::app

#include "moc_MainWindow.cpp"
