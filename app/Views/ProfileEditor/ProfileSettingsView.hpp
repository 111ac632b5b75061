#pragma once
// The application-modal "Profile Setting" window: working copies of the active
// profile's proxies and rules in two tabs, saved through the profile store. The
// window stays open until a save has succeeded; a failed or refused save shows why.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Models/ProfileEditor/ProfileEditorModel.hpp"
#include "platform/qt/Task.hpp"
#endif

#include <QPointer>
#include <QMessageBox>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kv::app {

class ModalWindowController;
class ProxyTableView;
class RuleTableView;

/// What the window needs from the application; all of it outlives the window.
struct ProfileEditorDependencies {
    ProfileEditingStore& store;
    kv::task::Scheduler& scheduler;
    /// Receives the copied test command (the clipboard in the application).
    std::function<void(const std::string&)> pasteboard;
    /// The host of the IP-echo service that ends the test command.
    std::string echoHost;
    ApplicationPickerPlaces places;
};

/// Puts text on the CLIPBOARD selection (never the primary selection), clearing it first.
std::function<void(const std::string&)> clipboardPasteboard();

class ProfileSettingsView final : public QWidget {
    Q_OBJECT
public:
    using SettingsTab = ProfileEditorModel::SettingsTab;

    /// Opens the window and returns (ends) when its modal session has ended;
    /// `ended` then runs, if given. Call on the GUI thread.
    static kv::task::Task show(ProfileEditorDependencies dependencies, std::function<void()> ended = {});

    /// Builds the window's content into `controller`'s window.
    ProfileSettingsView(ModalWindowController& controller, const ProfileEditorDependencies& dependencies);

    ProfileEditorModel& model() { return model_; }
    ModalWindowController& windowController() { return controller_; }

    // The controls, for tests.
    QLabel* header() const { return header_; }
    QToolButton* tabButton(SettingsTab tab) const;
    ProxyTableView* proxyTab() const { return proxyTab_; }
    RuleTableView* ruleTab() const { return ruleTab_; }
    QWidget* currentContent() const;
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }
    QMessageBox* errorAlert() const { return errorAlert_; }
    QMessageBox* missingProxyAlert() const { return missingProxyAlert_; }
    QMessageBox* unsavedChangesAlert() const { return unsavedChangesAlert_; }

    /// "Save Profile": asks first when rules use proxies that are gone, then saves.
    kv::task::Task saveProfile();
    void cancel();
    /// Escape: closes at once without changes; with changes, asks whether to save them,
    /// discard them or keep editing.
    void escape();

    /// The log line of the way the window is being closed, once; the title bar's close
    /// button when no other way is under way ("" when the way logs nothing more).
    std::string takeClosingLine();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refreshTabs();
    void refreshSave();
    void saveFinished(const ProfileEditorModel::SaveResult& result);
    void showError(const QString& message);
    void closeVia(std::string line);

    ModalWindowController& controller_;
    kv::task::Scheduler& scheduler_;
    ProfileEditorModel model_;
    ApplicationPickerPlaces places_;
    QLabel* header_;
    QToolButton* proxiesButton_;
    QToolButton* rulesButton_;
    QStackedWidget* content_;
    ProxyTableView* proxyTab_;
    RuleTableView* ruleTab_;
    QPushButton* cancel_;
    QPushButton* save_;
    QPointer<QMessageBox> errorAlert_;
    QPointer<QMessageBox> missingProxyAlert_;
    QPointer<QMessageBox> unsavedChangesAlert_;
    std::optional<std::string> closingLine_;
};

}  // namespace kv::app
