/*
 * Runs the profile settings window from opening to closing: a header with two tabs, the proxy and
 * rule tables, and the Cancel and Save buttons. show() is a coroutine that creates the controller
 * and the view, waits for the modal session to end and then destroys both. The view passes user
 * actions to model_ and redraws from the model's signals. Closing by Cancel, Escape or a finished
 * save goes through closeVia(), which leaves a log line for the onClose callback in show() to pick
 * up. That callback refuses to close while a save runs.
 */
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Views/ModalWindowController.hpp"
#include "app/Views/ProfileEditor/ProxyTableView.hpp"
#include "app/Views/ProfileEditor/RuleTableView.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/ElidedLabel.hpp"
#include "app/Views/LineIcons.hpp"

#include <QClipboard>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace kv::app {

namespace {

// A person may keep a window or an alert open for any time: waits for them run in
// bounded slices until the window or alert has gone.
constexpr std::chrono::hours kUserWaitSlice{1};

// Room for the profile's name in the header, beside "Profile: " and the tab buttons.
constexpr int kHeaderNameWidth = 620;

// Each way of closing the window logs its own line.
constexpr const char* kClosedByTitleBar = "Profile Setting window is being closed via X button";
constexpr const char* kClosedByCancel = "Profile Setting window is being closed via Cancel button";
constexpr const char* kClosedByEscape = "Profile Setting window is being closed via Escape key";
constexpr const char* kClosedAfterSave = "Profile Setting window is being closed after Save Profile";

QToolButton* makeTabButton(const QString& caption) {
    auto* button = new QToolButton;
    button->setText(caption);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    button->setFont(style::captionFont());
    return button;
}

QString joinedNames(const std::vector<std::string>& names) {
    QStringList quoted;
    for (const auto& name : names) quoted.push_back(QStringLiteral("\"%1\"").arg(QString::fromStdString(name)));
    return quoted.join(QStringLiteral(", "));
}

}  // namespace

// The clipboard is looked up on each call, not when the function is made, so the QGuiApplication
// has to exist only when something is copied.
std::function<void(const std::string&)> clipboardPasteboard() {
    return [](const std::string& text) {
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    };
}

// The dependencies are taken by value, so the coroutine keeps its own copy while it is suspended.
kv::task::Task ProfileSettingsView::show(ProfileEditorDependencies dependencies, std::function<void()> ended) {
    struct Handles {
        QPointer<ModalWindowController> controller;
        QPointer<ProfileSettingsView> view;
    };
    // The onClose callback is made before the controller and the view exist, so it reaches them
    // through this shared block, which is filled in below. The QPointers turn null when their
    // objects are destroyed.
    auto handles = std::make_shared<Handles>();
    auto controller = std::make_unique<ModalWindowController>(
        QStringLiteral("Profile Setting"), QSize(1000, 600),
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint, [handles] {
            // A save in flight decides whether the window closes.
            if (handles->view && handles->view->model().isSaving()) return false;
            // takeClosingLine() also clears the line. An empty one means that nothing is to be
            // logged for this close.
            const std::string line = handles->view ? handles->view->takeClosingLine() : std::string(kClosedByTitleBar);
            if (!line.empty()) KV_INFO(appLog(), line);
            // The session is stopped on a later turn of the event loop, because its end lets
            // show() destroy the controller, and that must not begin inside this callback. With
            // the controller as the timer's context, the call is dropped if the controller goes
            // first.
            if (auto running = handles->controller)
                QTimer::singleShot(0, running.data(), [running] { running->stopModal(); });
            return true;
        });
    handles->controller = controller.get();
    controller->window()->setFixedSize(1000, 600);
    handles->view = new ProfileSettingsView(*controller, dependencies);  // owned by the window
    controller->runModal();
    // A wait that runs out only leads back to the loop test. A window open for two and a half
    // hours passes two slices and ends in the third, by the signal.
    while (controller->isModalSessionRunning()) {
        auto sessionEnd = kv::task::nextSignal(controller.get(), &ModalWindowController::modalSessionEnded,
                                               kUserWaitSlice, {}, dependencies.scheduler);
        co_await sessionEnd;
    }
    // The window and the view in it are destroyed before ended() is called, so the callback must
    // not count on either.
    controller.reset();
    if (ended) ended();
}

ProfileSettingsView::ProfileSettingsView(ModalWindowController& controller,
                                         const ProfileEditorDependencies& dependencies)
    : QWidget(controller.window()),
      controller_(controller),
      scheduler_(dependencies.scheduler),
      model_(dependencies.store, dependencies.scheduler, dependencies.pasteboard, dependencies.echoHost),
      places_(dependencies.places) {
    auto* windowLayout = new QVBoxLayout(controller.window());
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->addWidget(this);

    // Header: the profile's name and the tab bar.
    header_ = new QLabel;
    header_->setFont(style::titleFont(2));
    header_->setTextFormat(Qt::RichText);
    if (auto name = model_.selectedConfig()) {
        // A long name is cut in the middle so that the tab buttons keep their place.
        const QString full = QString::fromStdString(*name);
        // The name is cut before it is escaped: cutting escaped text could split an entity such as
        // "&lt;" and show its remains. The tooltip keeps the full name.
        const QString shown = QFontMetrics(header_->font()).elidedText(full, Qt::ElideMiddle, kHeaderNameWidth);
        header_->setText(QStringLiteral("Profile: <span style=\"color: %1;\">%2</span>")
                             .arg(style::accentColor().name(), shown.toHtmlEscaped()));
        header_->setToolTip(views::plainToolTip(full));
    } else {
        header_->setText(QStringLiteral("<span style=\"color: %1;\">No Profile Selected</span>")
                             .arg(style::secondaryColor().name()));
    }
    proxiesButton_ = makeTabButton(QStringLiteral("Proxies"));
    rulesButton_ = makeTabButton(QStringLiteral("Rules"));
    connect(proxiesButton_, &QToolButton::clicked, this, [this] { model_.setSelectedTab(SettingsTab::proxies); });
    connect(rulesButton_, &QToolButton::clicked, this, [this] { model_.setSelectedTab(SettingsTab::rules); });
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(11, 11, 11, 11);
    headerRow->setSpacing(20);
    headerRow->addWidget(header_);
    headerRow->addStretch();
    headerRow->addWidget(proxiesButton_);
    headerRow->addWidget(rulesButton_);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    proxyTab_ = new ProxyTableView(model_.proxyTable());
    ruleTab_ = new RuleTableView(model_.ruleTable(), places_);
    content_ = new QStackedWidget;
    content_->addWidget(proxyTab_);
    content_->addWidget(ruleTab_);

    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    // Push buttons in a dialog are auto-default, so a focused Cancel would take over the Return
    // key from Save Profile.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save Profile"));
    save_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &ProfileSettingsView::cancel);
    connect(save_, &QPushButton::clicked, this, [this] { saveProfile(); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->addLayout(headerRow);
    layout->addWidget(divider);
    layout->addSpacing(12);
    layout->addWidget(content_, 1);
    layout->addSpacing(16);
    layout->addLayout(buttons);

    connect(&model_, &ProfileEditorModel::selectedTabChanged, this, &ProfileSettingsView::refreshTabs);
    connect(&model_, &ProfileEditorModel::canSaveChanged, this, &ProfileSettingsView::refreshSave);
    connect(&model_, &ProfileEditorModel::saveFinished, this, &ProfileSettingsView::saveFinished);
    connect(&controller_, &ModalWindowController::escapePressed, this, &ProfileSettingsView::escape);
    // The signals report only later changes, so the first state is drawn by hand.
    refreshTabs();
    refreshSave();
}

// Gives null for a tab that has no button, so callers have to check the result.
QToolButton* ProfileSettingsView::tabButton(SettingsTab tab) const {
    return tab == SettingsTab::rules ? rulesButton_ : tab == SettingsTab::proxies ? proxiesButton_ : nullptr;
}

QWidget* ProfileSettingsView::currentContent() const { return content_->currentWidget(); }

void ProfileSettingsView::refreshTabs() {
    const auto tab = model_.selectedTab();
    // Every value other than the rules shows the proxies.
    content_->setCurrentWidget(tab == SettingsTab::rules ? static_cast<QWidget*>(ruleTab_) : proxyTab_);
    // A button is highlighted only for its own tab. With a tab value that is neither of the two,
    // the proxies are shown and both buttons stay in the secondary colour.
    for (auto [button, symbol, own] : {std::tuple{proxiesButton_, "network", SettingsTab::proxies},
                                       std::tuple{rulesButton_, "list.bullet.rectangle", SettingsTab::rules}}) {
        const QColor color = tab == own ? style::accentColor() : style::secondaryColor();
        button->setIcon(symbolIcon(symbol, color, 20));
        button->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(color.name()));
    }
}

// escape() reads Cancel's enabled state to tell whether a save runs, so a change to that rule here
// also changes what Escape does.
void ProfileSettingsView::refreshSave() {
    save_->setEnabled(model_.canSave());
    cancel_->setEnabled(!model_.isSaving());
    save_->setToolTip(model_.openedWhileLoading() ? ProfileEditorModel::loadingMessage() : QString());
}

// Closes without asking about unsaved changes, unlike escape().
void ProfileSettingsView::cancel() { closeVia(kClosedByCancel); }

void ProfileSettingsView::escape() {
    // Not while a save runs, nor while a question stands over the window.
    if (!cancel_->isEnabled() || unsavedChangesAlert_ || missingProxyAlert_ || errorAlert_) return;
    if (!model_.hasUnsavedChanges()) return closeVia(kClosedByEscape);
    auto* box =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Unsaved Changes"),
                        QStringLiteral("This profile has changes that are not saved. Save them before closing?"),
                        QMessageBox::NoButton, this);
    // Stays null when the model cannot save. Keep Editing is then the default button, and the
    // handler below skips its save branch.
    QPushButton* save = nullptr;
    if (model_.canSave()) save = box->addButton(QStringLiteral("Save Profile"), QMessageBox::AcceptRole);
    auto* discard = box->addButton(QStringLiteral("Discard Changes"), QMessageBox::DestructiveRole);
    auto* keep = box->addButton(QStringLiteral("Keep Editing"), QMessageBox::RejectRole);
    // Return saves; Escape again keeps the window and the changes.
    box->setDefaultButton(save ? save : keep);
    box->setEscapeButton(keep);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Both actions wait for a later turn of the event loop, so the box finishes handling its click
    // before another alert opens or the window closes. Keep Editing needs no branch, as closing
    // the box is all it does.
    connect(box, &QMessageBox::buttonClicked, this, [this, save, discard](QAbstractButton* button) {
        if (save && button == save) {
            QTimer::singleShot(0, this, [this] { saveProfile(); });
        } else if (button == discard) {
            QTimer::singleShot(0, this, [this] { closeVia(kClosedByEscape); });
        }
    });
    unsavedChangesAlert_ = box;
    box->open();
}

// The line is meant for this one close. If onClose refuses because a save runs, nobody takes the
// line, and the reset keeps it from being logged for a later close through the title bar.
void ProfileSettingsView::closeVia(std::string line) {
    closingLine_ = std::move(line);
    controller_.closeWindow();
    closingLine_.reset();
}

// No line set means the title bar was used. A line that is set but empty is returned as it is,
// which differs from none and keeps the log quiet.
std::string ProfileSettingsView::takeClosingLine() {
    std::string line = closingLine_.value_or(kClosedByTitleBar);
    closingLine_.reset();
    return line;
}

// A coroutine that may be suspended at the alert while the view is destroyed, so self is tested
// before any member is used again.
kv::task::Task ProfileSettingsView::saveProfile() {
    if (!model_.canSave()) co_return;
    QPointer<ProfileSettingsView> self(this);
    if (auto missing = model_.rulesWithMissingProxy(); !missing.empty()) {
        QPointer<QMessageBox> box = new QMessageBox(
            QMessageBox::Warning, QStringLiteral("Missing Proxy"),
            QStringLiteral("These rules use a proxy that is no longer in the proxy list: %1. Connections they match "
                           "will not be proxied. Save anyway?")
                .arg(joinedNames(missing)),
            QMessageBox::NoButton, this);
        // Rule names go into this text, and plain format shows any markup in them as typed.
        box->setTextFormat(Qt::PlainText);
        auto* saveAnyway = box->addButton(QStringLiteral("Save Anyway"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box->setWindowModality(Qt::WindowModal);
        missingProxyAlert_ = box;
        box->open();
        while (box && box->isVisible()) {
            auto answer = kv::task::nextSignal(static_cast<QDialog*>(box.data()), &QDialog::finished, kUserWaitSlice,
                                               {}, scheduler_);
            co_await answer;
        }
        // The box is a child of the view and goes with it, so in that case neither may be touched.
        if (!self || !box) co_return;
        // The answer is read after the box has closed, so this box does not set WA_DeleteOnClose
        // as the other alerts do, and is released by hand on the next line.
        const bool confirmed = box->clickedButton() == saveAnyway;
        box->deleteLater();
        if (!confirmed) co_return;
    }
    model_.save();
}

// A successful save closes the window, which works only if isSaving() is already false when
// onClose is asked. After a failure the window stays open with the edits and shows the message.
void ProfileSettingsView::saveFinished(const ProfileEditorModel::SaveResult& result) {
    if (result.saved) {
        closeVia(kClosedAfterSave);
        return;
    }
    showError(result.errorMessage);
}

void ProfileSettingsView::showError(const QString& message) {
    // While this alert stands, escape() does nothing, because it tests errorAlert_.
    errorAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), message, QMessageBox::NoButton, this);
    errorAlert_->setTextFormat(Qt::PlainText);
    errorAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    errorAlert_->setAttribute(Qt::WA_DeleteOnClose);
    errorAlert_->setWindowModality(Qt::WindowModal);
    errorAlert_->open();
}

void ProfileSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    KV_INFO(appLog(), "ProfileSettingsView disappeared");
    QPointer<ModalWindowController> controller(&controller_);
    // The check waits for a later turn, when a close already under way can be told from a view
    // hidden by itself. After a normal close the session is over and the window hidden, or the
    // controller is gone, so nothing follows. If the view is destroyed first, the timer is
    // dropped.
    QTimer::singleShot(0, this, [this, controller] {
        // A window already closed (by any other way) has nothing left to close; the line
        // above is this way's own.
        if (!controller || (!controller->isModalSessionRunning() && !controller->window()->isVisible())) return;
        closeVia(std::string());
    });
}

}  // namespace kv::app

#include "moc_ProfileSettingsView.cpp"
