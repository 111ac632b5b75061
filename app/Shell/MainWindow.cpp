#include "app/Shell/MainWindow.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace kv::app {

MainWindow::MainWindow(ViewModel& model, std::function<void()> openProfileSettings, QWidget* parent)
    : QMainWindow(parent), model_(model) {
    setWindowTitle(QStringLiteral("Kestrelvane"));
    setObjectName(QStringLiteral("main"));
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    auto* heading = new QLabel(QStringLiteral("当前配置"), content);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    active_ = new QLabel(content);
    profileSetting_ = new QPushButton(QStringLiteral("Profile Setting"), content);
    profileSetting_->setObjectName(QStringLiteral("profileSetting"));
    connect(profileSetting_, &QPushButton::clicked, this, [open = std::move(openProfileSettings)] {
        if (open) open();
    });
    profiles_ = new QListWidget(content);
    profiles_->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(heading);
    layout->addWidget(active_);
    layout->addWidget(profileSetting_, 0, Qt::AlignLeft);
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
    // Editing needs a loaded, active profile.
    profileSetting_->setEnabled(!model_.isLoadingProfiles() && model_.selectedConfig().has_value());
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
