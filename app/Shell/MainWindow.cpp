#include "app/Shell/MainWindow.hpp"

#include <QCloseEvent>
#include <QLayout>
#include <QScreen>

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
    return std::max(1, std::min(contentHeight, availableHeight - std::max(0, frameHeight)));
}

// Not adjustSize(): it holds a window to two thirds of the screen.
void MainWindow::fitToScreen() {
    ensurePolished();
    if (layout()) layout()->activate();
    int height = sizeHint().height();
    if (const QScreen* where = screen())
        height = fittedHeight(height, where->availableGeometry().height(), frameGeometry().height() - this->height());
    resize(kWidth, height);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit closeRequested();
}

}  // namespace kv::app
