#pragma once
// The application's one window, 900 wide, holding the root view. Closing it is a quit
// request (there is no dock to keep the application).

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#include "app/Models/ViewModel.hpp"
#include <functional>
#endif

#include "app/Views/MainWindow/ContentView.hpp"

#include <QMainWindow>
#include <QPushButton>

namespace kv::app {

class ConnectionManager;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 900;

    /// `openProfileSettings` is what the active profile's "Profile Setting" button runs.
    MainWindow(ViewModel& model, ConnectionManager& connections, LifecycleStatus& lifecycle, LifecycleJournal& journal,
               std::function<void()> openProfileSettings, QWidget* parent = nullptr);

    views::ContentView* contentView() const { return content_; }

    /// Room left for the window manager's frame while it is not known yet (before the
    /// window is first shown): a title bar and borders.
    static constexpr int kAssumedFrameHeight = 40;

    /// Gives the window its first size: 900 wide and as tall as its content, within the
    /// free area of its screen less the window manager's frame (assumed until it is known;
    /// once it is, after the first show, the window is fitted again, moved up if need be).
    void fitToScreen();
    /// The height fitToScreen() picks (pure); a negative `frameHeight` is not known yet.
    static int fittedHeight(int contentHeight, int availableHeight, int frameHeight);
    QPushButton* profileSettingButton() const { return content_->profileSettingButton(); }

signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    /// The frame's height, or -1 while the window manager has not told it.
    int knownFrameHeight() const;
    void refitOnceFramed();

    views::ContentView* content_ = nullptr;
    bool refitPending_ = false;
};

}  // namespace kv::app
