/*
 * Builds the main page: a rules banner on top, a scrolling column of cards, and a message banner
 * at the bottom. The profile, subscription and debug cards follow one pattern: a build function
 * makes the widgets and connects change signals to a refresh function, which reads the current
 * state again and sets the widgets from it. User actions go the other way, from a widget into the
 * model, and the model's signals bring the result back. Failures are thrown as exceptions, turned
 * into text by describe() and shown in the banner, or just logged for a remote update. Exports and
 * remote updates run as detached coroutines, so they must not rely on the view still being there
 * when they finish.
 */
#include "app/Views/MainWindow/ContentView.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/FileDialogFolder.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/ExtensionStatusView.hpp"
#include "app/Views/MainWindow/LogViewerPanel.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include <QDateTime>
#include <QDoubleValidator>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace kv::app::views {
namespace {

// The date part follows the user's locale and the time is always 24-hour, both in local time. With
// the short format M/d/yy this gives, for example, "3/7/25 14:05:09"; parts of a second are
// dropped.
QString formatted(kv::Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    return local.toString(QLocale().dateFormat(QLocale::ShortFormat) + QStringLiteral(" HH:mm:ss"));
}

// What a person is shown for a failure: the model's sentence where it has one, the text
// an invalidData carries, else the error's own text.
QString describe(const std::exception& e) {
    // The pointer form of dynamic_cast gives null for other exception types, which then fall
    // through to what(). An empty sentence or text falls through as well, so a blank message is
    // not preferred over what().
    if (const auto* profile = dynamic_cast<const ViewModel::ProfileError*>(&e)) {
        if (!profile->sentence().empty()) return QString::fromStdString(profile->sentence());
        if (profile->kind() == ViewModel::ProfileError::Case::invalidData && !profile->text().empty())
            return QString::fromStdString(profile->text());
    }
    return QString::fromUtf8(e.what());
}

// The muted colour comes from the palette's placeholder role, not from a fixed grey, so that it
// suits light and dark themes.
QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    return label;
}

}  // namespace

// ---------------------------------------------------------------- profile selector

namespace {
// Shared by the selector's own width and by the cut of the menu entries in refreshProfiles();
// change both uses together.
constexpr int kSelectorWidth = 500;
constexpr int kSelectorMargin = 10;
constexpr int kChevronSize = 12;
}  // namespace

ProfileSelector::ProfileSelector(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("profileSelector"));
    // A press opens the menu at once. The menu itself is attached by
    // ContentView::buildProfileCard() and filled by refreshProfiles().
    setPopupMode(QToolButton::InstantPopup);
    setFixedWidth(kSelectorWidth);
    setSymbol(this, QStringLiteral("chevron.up.chevron.down"));
    setProfileName(std::nullopt);
}

void ProfileSelector::setProfileName(const std::optional<QString>& name) {
    // Absence is kept apart from the text, so a profile that happens to be called "No Profile
    // Selected" is still drawn as a real name.
    placeholder_ = !name.has_value();
    setText(name.value_or(QStringLiteral("No Profile Selected")));
    // The tooltip carries the whole name because the drawn one may be cut; it is empty when there
    // is no profile.
    setToolTip(plainToolTip(name.value_or(QString())));
    // The text can stay the same while placeholder_ changes, and the colour depends on both, so a
    // repaint is asked for explicitly.
    update();
}

QRect ProfileSelector::textRect() const {
    // Leaves the left margin, and on the right the margin, the chevron and a gap of 8. At a width
    // of 500 the text gets 500 - 10 - 30 = 460 pixels.
    return rect().adjusted(kSelectorMargin, 0, -(kSelectorMargin + kChevronSize + 8), 0);
}

QString ProfileSelector::shownText() const {
    // Cut in the middle so that both the start and the ending of a long name stay readable.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width());
}

QSize ProfileSelector::sizeHint() const { return {kSelectorWidth, fontMetrics().height() + 2 * kSelectorMargin}; }

// Drawn whole here: the style's tool button puts its menu arrow over the text.
void ProfileSelector::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(palette());
    QColor fill = dark ? QColor::fromRgbF(0.2f, 0.2f, 0.2f) : QColor::fromRgbF(0.95f, 0.95f, 0.95f);
    // Pressed is tested before hover, since a pressed button is normally under the mouse too and
    // must get the darker shade.
    if (isDown())
        fill = fill.darker(110);
    else if (underMouse() && isEnabled())
        fill = fill.darker(104);
    QPainterPath panel;
    // The half-pixel inset centres the outline on the edge pixels, so the focus stroke drawn along
    // the same path stays mostly inside the widget.
    panel.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(panel, fill);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawPath(panel);
    }
    // The group is named explicitly so that a disabled selector takes both its text colours from
    // the disabled set.
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Normal : QPalette::Disabled;
    const QColor secondary = palette().color(group, QPalette::PlaceholderText);
    painter.setPen(placeholder_ ? secondary : palette().color(group, QPalette::ButtonText));
    painter.drawText(textRect(), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, shownText());
    // At a width of 500 the chevron starts at 500 - 10 - 12 = 478, which is 8 pixels after the end
    // of textRect() at 470.
    const QRect chevron(width() - kSelectorMargin - kChevronSize, (height() - kChevronSize) / 2, kChevronSize,
                        kChevronSize);
    icon().paint(&painter, chevron, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

// ---------------------------------------------------------------- New Profile sheet

NewProfileDialog::NewProfileDialog(ProfileManager& profiles, QWidget* parent) : QDialog(parent), profiles_(profiles) {
    setWindowTitle(QStringLiteral("Create New Profile"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(20);
    auto* title = new QLabel(QStringLiteral("Create New Profile"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(QStringLiteral("Profile Name"));
    name_->setFixedWidth(300);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("profileNameError"));
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(255, 59, 48));
    error_->setPalette(red);
    // The message quotes the name as typed: it wraps under the field.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setFixedWidth(300);
    // A hidden label takes no room in the layout; create() shows it when the store refuses the
    // name.
    error_->hide();
    auto* field = new QVBoxLayout;
    field->setSpacing(4);
    field->addWidget(name_);
    field->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape));
    create_ = new QPushButton(QStringLiteral("Create"), this);
    create_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    // Must be set by hand: textChanged does not fire for the empty text the field starts with.
    create_->setEnabled(false);
    // Return in the name field creates (when the name is not empty); a focused Cancel
    // still takes Return as its own.
    create_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(create_);
    column->addWidget(title);
    column->addLayout(field);
    column->addLayout(buttons);
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& text) { create_->setEnabled(!text.isEmpty()); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, &NewProfileDialog::create);
}

// The dialog closes only when the file was created. On failure it stays open with the typed name
// in place and the reason under the field, so the user can correct it and try again.
void NewProfileDialog::create() {
    // Repeats the rule of the disabled button, so the slot keeps it however it is called.
    if (name_->text().isEmpty()) return;
    const std::string typed = name_->text().toStdString();
    try {
        // The store keeps the name to one file inside its folder.
        profiles_.createNewProfileFile(typed);
        accept();
    } catch (const ProfileManager::ProfileError& e) {
        // This handler has to stand before the std::exception one, which would otherwise take this
        // type as well. An existing name gets its own sentence, with the name as typed; other
        // kinds go through describe().
        error_->setText(e.kind() == ProfileManager::ProfileError::Case::profileAlreadyExists
                            ? QStringLiteral("Profile '") + name_->text() + QStringLiteral("' already exists")
                            : describe(e));
        error_->show();
    } catch (const std::exception& e) {
        error_->setText(describe(e));
        error_->show();
    }
}

// ---------------------------------------------------------------- root view

ContentView::ContentView(ViewModel& model, ConnectionManager& connections, LifecycleStatus& lifecycle,
                         LifecycleJournal& journal, QWidget* parent)
    : QWidget(parent), model_(model), connections_(connections), lifecycle_(lifecycle), journal_(journal) {
    setObjectName(QStringLiteral("contentView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Above the scroll area: in sight whatever part of the content is shown.
    rulesBanner_ = new RulesBanner(lifecycle_, this);
    outer->addWidget(rulesBanner_);
    scroll_ = new QScrollArea(this);
    // The body follows the width of the viewport, which is needed here because the horizontal
    // scroll bar is switched off.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll_);
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(10);
    // The cards and the connection panel must all exist before sections() is read below, since it
    // hands out the member pointers as they are at that moment.
    buildProfileCard();
    buildSubscriptionCard();
    connectionPanel_ = new ConnectionPanel(connections_, true, body);
    buildDebugCard();
    // The cards were made as children of the view; here they move into the scrolled body, from top
    // to bottom in the order of sections().
    for (QWidget* part : sections()) {
        part->setParent(body);
        stack->addWidget(part);
    }
    // Takes up spare height, so the cards stay together at the top in a tall window.
    stack->addStretch(1);
    scroll_->setWidget(body);
    outer->addWidget(scroll_, 1);
    // Made after the cards, so nothing that runs while they are being built may call reportError()
    // or reportWarning(), which need this banner.
    banner_ = new MessageBanner(this);
    banner_->hide();
    outer->addWidget(banner_);
    // Closing goes through setShowError() so that showError_ and the banner's visibility stay in
    // step.
    connect(banner_, &MessageBanner::closeRequested, this, [this] { setShowError(false); });
}

// The order here is the order on the page.
QList<QWidget*> ContentView::sections() const {
    return {profileCard_, subscriptionCard_, connectionPanel_, debugCard_};
}

QSize ContentView::sizeHint() const {
    // Asks the content itself, because a scroll area limits its own size hint. A content height of
    // 700 with a visible message banner of 40 gives 740; the width comes from the content alone.
    QSize content = scroll_->widget()->sizeHint();
    // The window keeps itself within the screen (MainWindow::fitToScreen).
    const int height = content.height() + (banner_->isVisible() ? banner_->sizeHint().height() : 0) +
                       (rulesBanner_->isVisibleTo(this) ? rulesBanner_->sizeHint().height() : 0);
    return {content.width(), height};
}

// There is one message at a time: a new error or warning replaces the one shown. The banner's
// two-argument show() sets text and type, and setShowError() then records and applies the
// visibility.
void ContentView::reportError(const QString& message) {
    errorMessage_ = message;
    banner_->show(errorMessage_, MessageBanner::MessageType::error);
    setShowError(true);
}

void ContentView::reportWarning(const QString& message) {
    errorMessage_ = message;
    banner_->show(errorMessage_, MessageBanner::MessageType::warning);
    setShowError(true);
}

void ContentView::setShowError(bool show) {
    showError_ = show;
    banner_->setVisible(show);
}

// ---- active profile

void ContentView::buildProfileCard() {
    profileCard_ = new SectionCard(QStringLiteral("Active Profile"), QStringLiteral("gearshape.fill"), this);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    profileMenu_ = new ProfileSelector(profileCard_);
    // Made once and owned by the selector; refreshProfiles() empties and refills this same menu.
    auto* menu = new QMenu(profileMenu_);
    // Menus do not show the tooltips of their entries by default, and here the tooltip is where a
    // cut name can be read whole.
    menu->setToolTipsVisible(true);
    profileMenu_->setMenu(menu);
    settingsButton_ = new QPushButton(QStringLiteral("Profile Setting"), profileCard_);
    setSymbol(settingsButton_, QStringLiteral("doc.text.fill"));
    settingsButton_->setMinimumWidth(130);
    settingsButton_->setObjectName(QStringLiteral("profileSetting"));
    connect(settingsButton_, &QPushButton::clicked, this, &ContentView::profileSettingsRequested);
    deleteButton_ = new QPushButton(profileCard_);
    deleteButton_->setObjectName(QStringLiteral("deleteProfile"));
    setSymbol(deleteButton_, QStringLiteral("trash"));
    row->addWidget(profileMenu_);
    row->addWidget(settingsButton_);
    row->addWidget(deleteButton_);
    row->addStretch(1);
    profileCard_->contentLayout()->addLayout(row);
    connect(deleteButton_, &QPushButton::clicked, this, &ContentView::deleteProfile);
    // The three signals lead to one complete refresh, so it does not matter in which order they
    // arrive.
    connect(&model_, &ViewModel::availableConfigsChanged, this, &ContentView::refreshProfiles);
    connect(&model_, &ViewModel::selectedConfigChanged, this, &ContentView::refreshProfiles);
    connect(&model_, &ViewModel::isLoadingProfilesChanged, this, &ContentView::refreshProfiles);
    // The signals only report later changes, so the first fill is done by hand.
    refreshProfiles();
}

void ContentView::refreshProfiles() {
    const auto& active = model_.profileManager().activeProfileName();
    const auto& names = model_.availableConfigs();
    profileMenu_->setProfileName(active ? std::optional(QString::fromStdString(*active)) : std::nullopt);
    QMenu* menu = profileMenu_->menu();
    // Also deletes the old entries along with their connections, so repeated refreshes do not pile
    // up handlers.
    menu->clear();
    if (names.empty()) {
        menu->addAction(QStringLiteral("No configurations"))->setEnabled(false);
    } else {
        for (const auto& name : names) {
            // A long name is cut to the selector's width (the menu would outgrow the
            // screen); an '&' is a letter, not a shortcut marker.
            const QString full = QString::fromStdString(name);
            // 500 - 40 = 460, the same text width as the selector. The name is cut before '&' is
            // doubled: the width is measured on the letters as drawn, and the cut cannot split a
            // pair. "R&D" becomes "R&&D" and is drawn as "R&D".
            QString shown = menu->fontMetrics().elidedText(full, Qt::ElideMiddle, kSelectorWidth - 40);
            QAction* entry = menu->addAction(shown.replace(QLatin1Char('&'), QStringLiteral("&&")));
            entry->setToolTip(plainToolTip(full));
            // Keeps the exact name, since the entry's text may be cut and has its '&' doubled.
            entry->setData(full);
            if (active == name) entry->setIcon(symbolIcon(QStringLiteral("checkmark")));
            // The name is captured by value: `names` refers to the model's own list, which can
            // change before the entry is chosen.
            connect(entry, &QAction::triggered, this, [this, name] {
                try {
                    model_.switchProfile(name);
                } catch (const std::exception& e) {
                    reportError(describe(e));
                }
            });
        }
    }
    menu->addSeparator();
    connect(menu->addAction(symbolIcon(QStringLiteral("plus")), QStringLiteral("New Profile...")), &QAction::triggered,
            this, &ContentView::openNewProfileSheet);
    connect(menu->addAction(symbolIcon(QStringLiteral("square.and.arrow.down")), QStringLiteral("Import Profile...")),
            &QAction::triggered, this, &ContentView::importProfile);
    if (active)
        connect(menu->addAction(symbolIcon(QStringLiteral("square.and.arrow.up")), QStringLiteral("Export Profile...")),
                &QAction::triggered, this, &ContentView::exportProfile);
    profileMenu_->setEnabled(!names.empty());
    // Settings and deletion act on the active profile, so they need one, and they wait until
    // loading is over.
    const bool actions = active.has_value() && !model_.isLoadingProfiles();
    settingsButton_->setEnabled(actions);
    deleteButton_->setEnabled(actions);
}

void ContentView::openNewProfileSheet() {
    auto* sheet = new NewProfileDialog(model_.profileManager(), this);
    // The sheet deletes itself when closed, and show() returns at once, so no pointer to it is
    // kept here.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
}

void ContentView::importProfile() {
    // A further request while an import dialog is open is ignored.
    if (importPanel_) return;
    FileDialogFolder folder(model_.defaults());
    importPanel_ = new QFileDialog(this, QStringLiteral("Import Profile..."),
                                   QString::fromStdString(folder.start().string()), QStringLiteral("Profiles (*.ppx)"));
    importPanel_->setFileMode(QFileDialog::ExistingFile);
    importPanel_->setAcceptMode(QFileDialog::AcceptOpen);
    importPanel_->setAttribute(Qt::WA_DeleteOnClose);
    importPanel_->setWindowModality(Qt::WindowModal);
    connect(importPanel_, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (file.isEmpty()) return;
        // Remembered before the import starts, so the folder is kept even when the chosen file
        // turns out to be bad.
        FileDialogFolder(model_.defaults()).remember(std::filesystem::path(file.toStdString()));
        importProfileFile(file);
    });
    // Returns at once; the chosen file arrives through fileSelected, and a cancelled dialog
    // imports nothing.
    importPanel_->open();
}

void ContentView::importProfileFile(const QString& file) {
    // The name includes the extension: "/home/u/work.ppx" is looked up as "work.ppx" and has to
    // match a listed name exactly.
    const std::string name = std::filesystem::path(file.toStdString()).filename().string();
    // A reference into the model, not used after the question below: that dialog runs an event
    // loop, during which the list may change.
    const auto& listed = model_.availableConfigs();
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
        // A listed name is replaced only when the user agrees.
        auto answer = QMessageBox::question(this, QStringLiteral("Import Profile..."),
                                            QStringLiteral("Profile '") + QString::fromStdString(name) +
                                                QStringLiteral("' already exists. Overwrite it?"));
        // No, Escape and closing the box all leave the stored profile alone.
        if (answer != QMessageBox::Yes) return;
        try {
            // Checked and stored as any import: a broken file never replaces a good profile.
            const auto warning = model_.importProfile(file.toStdString(), true);
            // Reached only when the import did not throw. The warning follows, as it comes with an
            // import that went through.
            model_.loadAvailableConfigs();
            if (warning) reportWarning(QString::fromStdString(*warning));
        } catch (const std::exception& e) {
            reportError(describe(e));
        }
        return;
    }
    try {
        // Called without the overwrite argument, as the name was not in the list; a refusal
        // arrives as an exception and is shown.
        if (const auto warning = model_.importProfile(file.toStdString()))
            reportWarning(QString::fromStdString(*warning));
    } catch (const std::exception& e) {
        reportError(describe(e));
    }
}

void ContentView::exportProfile() {
    // A copy rather than a reference, because the name is handed to work that can outlast this
    // call.
    const auto active = model_.profileManager().activeProfileName();
    if (!active) return;
    QPointer<ContentView> self(this);
    // The lambda captures nothing on purpose. Captures live in the lambda object, which is gone
    // when this function returns, while parameters are kept in the coroutine's frame. The model is
    // passed by reference and so must outlive the export.
    auto work = [](QPointer<ContentView> view, ViewModel& model, std::string name) -> kv::task::Async<void> {
        try {
            auto exporting = model.exportConfig(std::move(name));
            co_await exporting;
        } catch (const std::exception& e) {
            // The view may have been destroyed during the wait; the QPointer is then null and the
            // message is dropped.
            if (view) view->reportError(describe(e));
        }
    };
    kv::task::detach(work(self, model_, *active));
}

void ContentView::deleteProfile() {
    // One question at a time; a second press while it is open does nothing.
    if (deleteAlert_) return;
    const auto& active = model_.profileManager().activeProfileName();
    if (!active) return;
    // The name the question is about, whole (the dialog wraps it), as plain text.
    deleteAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete"),
                                   QStringLiteral("Are you sure you want to delete the profile \u201C%1\u201D?")
                                       .arg(QString::fromStdString(*active)),
                                   QMessageBox::NoButton, this);
    deleteAlert_->setTextFormat(Qt::PlainText);
    deleteAlert_->setInformativeText(QStringLiteral("Its file is removed from the profile folder."));
    QPushButton* confirm = deleteAlert_->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = deleteAlert_->addButton(QMessageBox::Cancel);
    // Enter keeps the profile; only a deliberate press of Delete removes it.
    confirm->setAutoDefault(false);
    deleteAlert_->setDefaultButton(cancel);
    // Escape and closing the box count as Cancel, so neither can delete.
    deleteAlert_->setEscapeButton(cancel);
    deleteAlert_->setAttribute(Qt::WA_DeleteOnClose);
    deleteAlert_->setWindowModality(Qt::WindowModal);
    // The name is copied into the handler because `active` refers to the manager's current value,
    // which may change while the box is open.
    connect(deleteAlert_, &QMessageBox::buttonClicked, this, [this, confirm, asked = *active](QAbstractButton* button) {
        if (button != confirm) return;
        // Only the profile the question named.
        if (model_.profileManager().activeProfileName() != asked) {
            // deleteProfile() takes no name and acts on whatever is active, so a mismatch has to
            // stop here. Asked about "work.ppx" with "home.ppx" now active, nothing is deleted;
            // having no active profile counts as a mismatch too.
            reportError(
                QStringLiteral("The active profile changed while deleting was asked about; nothing was deleted."));
            return;
        }
        try {
            model_.deleteProfile();
        } catch (const std::exception& e) {
            reportError(describe(e));
        }
    });
    // Does not block; the answer is handled in the buttonClicked handler above.
    deleteAlert_->open();
}

// ---- remote subscription

std::pair<std::optional<QString>, std::optional<QString>> ContentView::subscriptionStatus(
    const std::optional<ViewModel::UpdateStatus>& status) {
    // The pair is the plain status and the warning part. Success gives "Last Update: ... -
    // Success" and no warning; a failure with the message "timeout" gives "Last Update: ... - "
    // and "Failed: timeout". With no update yet both are empty.
    if (!status) return {std::nullopt, std::nullopt};
    const QString head = QStringLiteral("Last Update: ") + formatted(status->timestamp);
    if (status->success) return {head + QStringLiteral(" - Success"), std::nullopt};
    return {head + QStringLiteral(" - "), QStringLiteral("Failed: ") + QString::fromStdString(status->message)};
}

void ContentView::buildSubscriptionCard() {
    subscriptionCard_ =
        new SectionCard(QStringLiteral("Remote Profile Subscription"), QStringLiteral("clock.arrow.circlepath"), this);
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(4);
    urlField_ = new QLineEdit(subscriptionCard_);
    urlField_->setObjectName(QStringLiteral("remoteURL"));
    urlField_->setPlaceholderText(QStringLiteral("https://example.com/default.ppx"));
    urlField_->setText(QString::fromStdString(model_.profileRemoteURL()));
    auto* update = new QPushButton(QStringLiteral("Update Now"), subscriptionCard_);
    setSymbol(update, QStringLiteral("arrow.clockwise"));
    row1->addWidget(urlField_, 1);
    row1->addWidget(update);
    auto* row2 = new QHBoxLayout;
    autoUpdate_ = new QCheckBox(QStringLiteral("Enable automatic update"), subscriptionCard_);
    // One widget around the field and its two labels, so refreshSubscription() can hide them
    // together.
    intervalGroup_ = new QWidget(subscriptionCard_);
    auto* interval = new QHBoxLayout(intervalGroup_);
    interval->setContentsMargins(0, 0, 0, 0);
    intervalField_ = new QLineEdit(intervalGroup_);
    intervalField_->setFixedWidth(50);
    intervalField_->setAlignment(Qt::AlignCenter);
    intervalField_->setValidator(new QDoubleValidator(intervalField_));
    interval->addWidget(secondaryLabel(QStringLiteral("Update every"), intervalGroup_));
    interval->addWidget(intervalField_);
    interval->addWidget(secondaryLabel(QStringLiteral("minutes"), intervalGroup_));
    nextUpdate_ = secondaryLabel(QString(), subscriptionCard_);
    row2->addWidget(autoUpdate_);
    row2->addStretch(1);
    row2->addWidget(intervalGroup_);
    row2->addStretch(1);
    row2->addWidget(nextUpdate_);
    subscriptionCard_->contentLayout()->addLayout(row1);
    subscriptionCard_->contentLayout()->addLayout(row2);

    // textEdited reports only the user's typing, so the setText() in refreshSubscription() does
    // not come back here as an edit.
    connect(urlField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Editing the URL clears the last outcome (the model does it on every change).
        model_.setProfileRemoteURL(text.toStdString());
        model_.clearLastUpdateStatus();
    });
    connect(update, &QPushButton::clicked, this, [this] {
        // Captures nothing, for the same reason as in exportProfile(). A failure is logged and not
        // put in the banner; the card takes its outcome from lastUpdateStatus().
        auto work = [](ViewModel& model) -> kv::task::Async<void> {
            try {
                auto updating = model.updateProfileFromRemote();
                co_await updating;
            } catch (const std::exception& e) {
                KV_ERROR(appLog(), std::string("Update failed: ") + e.what());
            }
        };
        kv::task::detach(work(model_));
    });
    connect(autoUpdate_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when refreshSubscription() sets the box, so the comparison keeps that
        // from being written back to the model.
        if (on != model_.enableAutoUpdate()) model_.setEnableAutoUpdate(on);
    });
    connect(intervalField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        // Read in the user's locale, as refreshSubscription() writes it: "1,5" is 1.5 where the
        // comma is the decimal sign. Text that is not a number leaves the model's interval as it
        // was.
        const double minutes = QLocale().toDouble(text, &ok);
        if (ok) model_.setUpdateInterval(minutes);
    });
    // With a validator set, returnPressed comes only when the text is acceptable, so Enter on an
    // empty field applies nothing.
    connect(intervalField_, &QLineEdit::returnPressed, this, [this] { model_.applyUpdateInterval(); });
    // The braced list compiles only while these signals share one signature; one with other
    // parameters needs its own connect().
    for (auto signal :
         {&ViewModel::profileRemoteURLChanged, &ViewModel::enableAutoUpdateChanged, &ViewModel::updateIntervalChanged,
          &ViewModel::nextUpdateTimeChanged, &ViewModel::lastUpdateStatusChanged})
        connect(&model_, signal, this, &ContentView::refreshSubscription);
    refreshSubscription();
}

void ContentView::refreshSubscription() {
    const QString url = QString::fromStdString(model_.profileRemoteURL());
    // Written only when different, because setText() moves the cursor to the end and would disturb
    // someone typing in the middle of the URL.
    if (urlField_->text() != url) urlField_->setText(url);
    const bool on = model_.enableAutoUpdate();
    if (autoUpdate_->isChecked() != on) autoUpdate_->setChecked(on);
    intervalGroup_->setVisible(on);
    // Up to ten significant digits without trailing zeros: 30 is shown as "30" and 0.5 as "0.5".
    const QString minutes = QLocale().toString(model_.updateInterval(), 'g', 10);
    // While the user is typing, text that already means the model's value is left alone: "1.0" on
    // the way to "1.05" would otherwise be rewritten as "1". Unreadable text counts as 0, so it is
    // replaced unless the interval is 0.
    if (!intervalField_->hasFocus() || QLocale().toDouble(intervalField_->text()) != model_.updateInterval())
        intervalField_->setText(minutes);
    const auto& next = model_.nextUpdateTime();
    // Hidden when automatic update is off, even if the model still holds a time.
    nextUpdate_->setVisible(on && next.has_value());
    nextUpdate_->setText(next ? QStringLiteral("Next update: ") + formatted(*next) : QString());
    auto [status, warning] = subscriptionStatus(model_.lastUpdateStatus());
    subscriptionCard_->setStatus(status, warning);
}

// ---- debug and diagnostics

void ContentView::buildDebugCard() {
    debugCard_ = new SectionCard(QStringLiteral("Debug & Diagnostics"), QStringLiteral("ant.circle"), this);
    statusCard_ = new QWidget(debugCard_);
    statusCard_->setObjectName(QStringLiteral("extensionStatusPlace"));
    auto* statusBox = new QVBoxLayout(statusCard_);
    statusBox->setContentsMargins(0, 0, 0, 0);
    statusView_ = new ExtensionStatusView(lifecycle_, journal_, statusCard_);
    statusBox->addWidget(statusView_);
    // The remote DNS diagnostics place stays empty.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    logButton_ = new QPushButton(QStringLiteral("查看日志"), debugCard_);
    logButton_->setToolTip(QStringLiteral("查看实时应用日志"));
    auto* exportButton = new QPushButton(QStringLiteral("导出日志"), debugCard_);
    setSymbol(exportButton, QStringLiteral("square.and.arrow.up"));
    exportButton->setToolTip(QStringLiteral("导出日志文件用于问题排查"));
    auto* diagnose = new QPushButton(QStringLiteral("系统诊断"), debugCard_);
    setSymbol(diagnose, QStringLiteral("stethoscope"));
    diagnose->setToolTip(QStringLiteral("运行系统诊断检查"));
    for (auto* b : {logButton_, exportButton, diagnose}) {
        // An expanding width and equal stretch share the row evenly among the three buttons,
        // whatever the length of their labels.
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons->addWidget(b, 1);
    }
    logViewer_ = new QWidget(debugCard_);
    logViewer_->setObjectName(QStringLiteral("logViewerPlace"));
    logViewer_->setFixedHeight(300);
    // The constructor installs the layout on logViewer_, which owns it; setShowLogViewer() reaches
    // it through layout().
    new QVBoxLayout(logViewer_);
    logViewer_->layout()->setContentsMargins(0, 0, 0, 0);
    logViewer_->hide();
    debugCard_->contentLayout()->addWidget(statusCard_);
    debugCard_->contentLayout()->addLayout(buttons);
    debugCard_->contentLayout()->addWidget(logViewer_);

    connect(logButton_, &QPushButton::clicked, this, [this] { setShowLogViewer(!showLogViewer_); });
    connect(exportButton, &QPushButton::clicked, this, [this] {
        auto work = [](QPointer<ContentView> view, ViewModel& model) -> kv::task::Async<void> {
            try {
                auto exporting = model.exportLogs();
                std::string path = co_await exporting;
                // An empty path is not treated as an error: nothing is logged and no banner
                // appears.
                if (!path.empty()) KV_INFO(appLog(), "日志导出成功: " + path);
            } catch (const std::exception& e) {
                if (view) view->reportError(QStringLiteral("导出失败: ") + describe(e));
            }
        };
        kv::task::detach(work(QPointer<ContentView>(this), model_));
    });
    connect(diagnose, &QPushButton::clicked, this, [this] {
        KV_INFO(appLog(), "系统诊断开始");
        KV_INFO(appLog(), "扩展状态: " + std::string(rawValue(lifecycle_.extensionState())));
        KV_INFO(appLog(), "生命周期管理器状态正常");
        lifecycle_.recordSystemDiagnosis();
    });
    connect(&lifecycle_, &LifecycleStatus::extensionStateChanged, this, &ContentView::refreshDebug);
    // Sets the flag, the button's symbol and the visibility together; it needs logButton_ and
    // logViewer_ to exist already.
    setShowLogViewer(false);
    refreshDebug();
}

void ContentView::setShowLogViewer(bool show) {
    showLogViewer_ = show;
    setSymbol(logButton_, show ? QStringLiteral("chevron.down") : QStringLiteral("doc.text.magnifyingglass"));
    // The panel starts afresh each time it is shown.
    for (auto* panel : logViewer_->findChildren<LogViewerPanel*>(Qt::FindDirectChildrenOnly)) delete panel;
    // A panel exists only while the viewer is shown: the old one is deleted above in either case,
    // so hiding leaves just the empty place.
    if (show) logViewer_->layout()->addWidget(new LogViewerPanel(journal_, logViewer_));
    logViewer_->setVisible(show);
}

void ContentView::refreshDebug() {
    const ExtensionState state = lifecycle_.extensionState();
    // An unknown state shows no status at all rather than the word for it.
    if (state == ExtensionState::unknown)
        debugCard_->setStatus(std::nullopt);
    else
        debugCard_->setStatus(QStringLiteral("Extension: ") +
                              QString::fromUtf8(rawValue(state).data(), static_cast<int>(rawValue(state).size())));
}

}  // namespace kv::app::views

#include "moc_ContentView.cpp"
