#include "app/Shell/MainWindow.hpp"

#include <QCloseEvent>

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

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit closeRequested();
}

}  // namespace kv::app
