#pragma once
// Save panels and alerts as window-modal Qt dialogs on the main window (the sheet of
// the desktop this was designed for), awaited by the task layer.

#include "app/Ext/Lifecycle/AlertPresenter.hpp"
#include "app/Models/FileDialogFolder.hpp"
#include "app/Models/ViewModelServices.hpp"
#include "app/Shell/ShellServices.hpp"

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

namespace kv::app {

class DialogFilePanels final : public FilePanels {
public:
    /// Panels start in the last folder chosen in a file dialog, kept in `defaults`, else in
    /// the home folder. `window`: the parent of the panels; none gives application-modal panels.
    /// `scheduler` bounds the wait for the panel's answer.
    DialogFilePanels(UserDefaults& defaults, kv::task::Scheduler& scheduler, QWidget* window = nullptr)
        : folder_(defaults), scheduler_(scheduler), window_(window) {}
    void setWindow(QWidget* window) { window_ = window; }
    kv::task::Async<std::optional<std::filesystem::path>> chooseSaveLocation(std::string suggestedName,
                                                                             std::string extension) override;
    /// The panel on screen while chooseSaveLocation() waits.
    QFileDialog* openPanel() const { return panel_; }

private:
    FileDialogFolder folder_;
    kv::task::Scheduler& scheduler_;
    QPointer<QWidget> window_;
    QPointer<QFileDialog> panel_;
};

class MessageAlerts final : public Alerts {
public:
    /// `scheduler` bounds the wait for the box's close.
    explicit MessageAlerts(kv::task::Scheduler& scheduler, QWidget* window = nullptr)
        : scheduler_(scheduler), window_(window) {}
    void setWindow(QWidget* window) { window_ = window; }
    kv::task::Async<void> critical(std::string message) override;
    kv::task::Async<void> information(std::string title, std::string message) override;

private:
    kv::task::Scheduler& scheduler_;
    QPointer<QWidget> window_;
};

/// The lifecycle's alerts as application-modal message boxes: the buttons in the given order,
/// the answer of the one pressed, or kAlertClosed when the box was closed without one.
class MessageBoxAlertPresenter final : public AlertPresenter {
public:
    static constexpr int kAlertClosed = 0;
    /// `window`: the parent of the boxes; none leaves them without one.
    explicit MessageBoxAlertPresenter(QWidget* window = nullptr) : window_(window) {}
    void setWindow(QWidget* window) { window_ = window; }
    int runModal(const Alert& alert) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace kv::app
