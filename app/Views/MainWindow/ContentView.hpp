#pragma once
// The main window's root view: the strip that says whether the rules hold above, the active
// profile, remote subscription, connections and debug sections in one scroll area, and the
// one error banner beneath it.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#include "app/Models/ViewModel.hpp"
#endif

#include "app/Views/MainWindow/ConnectionPanel.hpp"
#include "app/Views/MainWindow/ExtensionStatusView.hpp"
#include "app/Views/MainWindow/MessageBanner.hpp"
#include "app/Views/MainWindow/RulesBanner.hpp"
#include "app/Views/MainWindow/SectionCard.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>

namespace kv::app {
class ConnectionManager;
}  // namespace kv::app

namespace kv::app::views {

class ContentView;

/// The New Profile sheet: the name as typed goes to the profile store, which checks it.
class NewProfileDialog final : public QDialog {
    Q_OBJECT
public:
    NewProfileDialog(ProfileManager& profiles, QWidget* parent = nullptr);
    QLineEdit* nameField() const { return name_; }
    QPushButton* createButton() const { return create_; }
    QString errorText() const { return error_->isVisibleTo(this) ? error_->text() : QString(); }
    void create();

private:
    ProfileManager& profiles_;
    QLineEdit* name_;
    QLabel* error_;
    QPushButton* create_;
};

/// The active profile's menu button: the name (cut in the middle when long, whole in the
/// tooltip) and the up-down chevron on a rounded grey panel, 500 wide.
class ProfileSelector final : public QToolButton {
    Q_OBJECT
public:
    explicit ProfileSelector(QWidget* parent = nullptr);
    /// The name, or "No Profile Selected" (drawn in the secondary colour).
    void setProfileName(const std::optional<QString>& name);
    /// The label as drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
    bool placeholder_ = true;
};

class ContentView final : public QWidget {
    Q_OBJECT
public:
    ContentView(ViewModel& model, ConnectionManager& connections, LifecycleStatus& lifecycle, LifecycleJournal& journal,
                QWidget* parent = nullptr);

    /// The banner's state: shown while showError() is true; the text stays after close.
    bool showError() const { return showError_; }
    const QString& errorMessage() const { return errorMessage_; }
    void reportError(const QString& message);
    /// The same banner in its warning style: something worked but needs the user's eye.
    void reportWarning(const QString& message);
    /// Imports the file the import panel gave: asks before replacing a listed profile, and
    /// shows a failure, or a warning about the stored profile, in the banner.
    void importProfileFile(const QString& file);
    void setShowError(bool show);

    bool showLogViewer() const { return showLogViewer_; }
    void setShowLogViewer(bool show);

    /// The four parts, in order.
    QList<QWidget*> sections() const;
    /// As tall as the content.
    QSize sizeHint() const override;
    SectionCard* activeProfileCard() const { return profileCard_; }
    SectionCard* subscriptionCard() const { return subscriptionCard_; }
    ConnectionPanel* connectionPanel() const { return connectionPanel_; }
    SectionCard* debugCard() const { return debugCard_; }
    MessageBanner* banner() const { return banner_; }
    RulesBanner* rulesBanner() const { return rulesBanner_; }
    QWidget* logViewerPlace() const { return logViewer_; }
    ExtensionStatusView* statusView() const { return statusView_; }
    QPushButton* profileSettingButton() const { return settingsButton_; }
    ProfileSelector* profileSelector() const { return profileMenu_; }
    QPushButton* deleteProfileButton() const { return deleteButton_; }

    /// Opens the profile file picker (window-modal), in the last folder used or home.
    void importProfile();
    QFileDialog* importPanel() const { return importPanel_; }
    /// Asks before deleting the active profile; Cancel is the default answer.
    void deleteProfile();
    QMessageBox* deleteAlert() const { return deleteAlert_; }

    /// The subscription card's texts for a status (pure).
    static std::pair<std::optional<QString>, std::optional<QString>> subscriptionStatus(
        const std::optional<ViewModel::UpdateStatus>& status);

signals:
    /// "Profile Setting" was pressed: open the active profile's settings window.
    void profileSettingsRequested();

private:
    void buildProfileCard();
    void buildSubscriptionCard();
    void buildDebugCard();
    void refreshProfiles();
    void refreshSubscription();
    void refreshDebug();
    void openNewProfileSheet();
    void exportProfile();

    ViewModel& model_;
    ConnectionManager& connections_;
    LifecycleStatus& lifecycle_;
    LifecycleJournal& journal_;
    bool showError_ = false;
    QString errorMessage_;
    bool showLogViewer_ = false;

    QScrollArea* scroll_;
    SectionCard* profileCard_ = nullptr;
    SectionCard* subscriptionCard_ = nullptr;
    ConnectionPanel* connectionPanel_ = nullptr;
    SectionCard* debugCard_ = nullptr;
    MessageBanner* banner_ = nullptr;
    RulesBanner* rulesBanner_ = nullptr;

    ProfileSelector* profileMenu_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QLineEdit* urlField_ = nullptr;
    QCheckBox* autoUpdate_ = nullptr;
    QWidget* intervalGroup_ = nullptr;
    QLineEdit* intervalField_ = nullptr;
    QLabel* nextUpdate_ = nullptr;
    QPushButton* logButton_ = nullptr;
    QWidget* statusCard_ = nullptr;
    ExtensionStatusView* statusView_ = nullptr;
    QWidget* logViewer_ = nullptr;
    QPointer<QFileDialog> importPanel_;
    QPointer<QMessageBox> deleteAlert_;
};

}  // namespace kv::app::views
