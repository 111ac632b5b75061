#include "app/Shell/MainWindow.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace kv::app {

MainWindow::MainWindow(ViewModel& model, QWidget* parent) : QMainWindow(parent), model_(model) {
    setWindowTitle(QStringLiteral("Kestrelvane"));
    setObjectName(QStringLiteral("main"));
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    auto* heading = new QLabel(QStringLiteral("当前配置"), content);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    active_ = new QLabel(content);
    profiles_ = new QListWidget(content);
    profiles_->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(heading);
    layout->addWidget(active_);
    layout->addWidget(profiles_);
    setCentralWidget(content);

    connect(&model_, &ViewModel::selectedConfigChanged, this, &MainWindow::refresh);
    connect(&model_, &ViewModel::availableConfigsChanged, this, &MainWindow::refresh);
    connect(&model_, &ViewModel::isLoadingProfilesChanged, this, &MainWindow::refresh);
    refresh();
    setFixedWidth(kWidth);
    setMinimumHeight(360);
}

void MainWindow::refresh() {
    if (model_.isLoadingProfiles() && model_.availableConfigs().empty()) {
        active_->setText(QStringLiteral("正在加载配置…"));
    } else {
        active_->setText(QString::fromStdString(model_.selectedConfig().value_or("—")));
    }
    profiles_->clear();
    for (const auto& name : model_.availableConfigs()) {
        auto* item = new QListWidgetItem(QString::fromStdString(name), profiles_);
        if (model_.selectedConfig() == name) {
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
        }
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit closeRequested();
}

}  // namespace kv::app
