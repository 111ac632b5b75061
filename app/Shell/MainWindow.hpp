#pragma once
// The application's one window, 900 wide and as tall as its content. Until the main
// window's views exist it shows the active profile, the "Profile Setting" button and the
// profile list. Closing it
// is a quit request (there is no dock to keep the application).

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/ViewModel.hpp"
#include <functional>
#endif

#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>

namespace kv::app {

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 900;

    /// `openProfileSettings` is what the "Profile Setting" button runs.
    MainWindow(ViewModel& model, std::function<void()> openProfileSettings, QWidget* parent = nullptr);

    QPushButton* profileSettingButton() const { return profileSetting_; }

signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    ViewModel& model_;
    QLabel* active_ = nullptr;
    QListWidget* profiles_ = nullptr;
    QPushButton* profileSetting_ = nullptr;
};

}  // namespace kv::app
