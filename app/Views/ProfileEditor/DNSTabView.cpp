/*
 * Shows a profile's DNS settings and turns each control into an edit of one Settings copy,
 * settings_. The constructor builds the widgets and wires their signals to change(), which applies
 * the edit, hands the whole settings to onChange_ and then calls refresh(). refresh() brings the
 * toggles, mode buttons and captions in line with settings_ and has the capability panel rebuilt
 * from dnsCapabilities(). The exclusion editor is the exception: it is filled once in the
 * constructor and refresh() leaves its text alone, so typing is not disturbed.
 */
#include "app/Views/ProfileEditor/DNSTabView.hpp"

#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/LineIcons.hpp"
#include "public/ProxyProfile/ProfileText.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv::app {

namespace {

using style::caption;

// The switch has no default case, and the return after it covers a value outside the enumeration,
// which gets an invalid QColor.
QColor statusColor(DNSCapabilityStatus status) {
    switch (status) {
        case DNSCapabilityStatus::supported: return QColor(52, 199, 89);
        case DNSCapabilityStatus::inactive: return style::secondaryColor();
        case DNSCapabilityStatus::unsupported: return QColor(255, 149, 0);
    }
    return {};
}

const char* statusSymbol(DNSCapabilityStatus status) {
    switch (status) {
        case DNSCapabilityStatus::supported: return "checkmark.circle.fill";
        case DNSCapabilityStatus::inactive: return "pause.circle.fill";
        case DNSCapabilityStatus::unsupported: return "xmark.circle.fill";
    }
    return "";
}

}  // namespace

// The first three entries share one status, taken from usesRemoteDNS(): supported when it holds,
// inactive otherwise. The fourth is unsupported whatever the settings say. The order matters,
// because rebuildPanel() places the entries by index.
std::vector<DNSCapability> dnsCapabilities(const ProxyProfile::DNSSettings& settings) {
    const auto remote = settings.usesRemoteDNS() ? DNSCapabilityStatus::supported : DNSCapabilityStatus::inactive;
    return {
        {QStringLiteral("Plain DNS A records"), QStringLiteral("UDP/53 and TCP/53 can use fake-IP mapping."), remote},
        {QStringLiteral("SOCKS5 hostname connect"), QStringLiteral("Mapped hosts are sent to SOCKS5 by name."), remote},
        {QStringLiteral("AAAA and non-A records"), QStringLiteral("Managed names return empty DNS answers."), remote},
        {QStringLiteral("DoH, DoT, private DNS"), QStringLiteral("Encrypted in-app DNS is not intercepted."),
         DNSCapabilityStatus::unsupported},
    };
}

QString helpText(DNSCapabilityStatus status) {
    switch (status) {
        case DNSCapabilityStatus::supported: return QStringLiteral("Enabled for this profile.");
        case DNSCapabilityStatus::inactive: return QStringLiteral("Enable Remote DNS mode to activate this path.");
        case DNSCapabilityStatus::unsupported:
            return QStringLiteral("Not supported by the current transparent proxy runtime.");
    }
    return {};
}

// refresh() looks the mode up in this map. A caller may pass a map without one of the modes, and
// the description line is then blank.
DNSTabView::ModeDescriptions DNSTabView::defaultModeDescriptions() {
    return {
        {Settings::Mode::local, QStringLiteral("Host names are resolved on this computer; rules see the addresses.")},
        {Settings::Mode::remote,
         QStringLiteral("Host names that proxy or block rules target get fake addresses and reach the proxy by name.")},
    };
}

// The widgets are made without a parent and get one when the layouts holding them are installed.
// The members must all be set before the closing refresh(), which uses nearly all of them.
DNSTabView::DNSTabView(const Settings& settings, ModeDescriptions modeDescriptions,
                       std::function<void(const Settings&)> onChange, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      modeDescriptions_(std::move(modeDescriptions)),
      onChange_(std::move(onChange)) {
    enabled_ = new QCheckBox(QStringLiteral("Resolve hostnames through proxy when available"));
    // toggled() also fires when code calls setChecked(), which is why refresh() blocks this box's
    // signals while it sets the state.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { change([on](Settings& s) { s.enabled = on; }); });

    auto* modeLabel = new QLabel(QStringLiteral("Mode"));
    modeLabel->setFixedWidth(120);
    modeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    local_ = new QPushButton(QStringLiteral("Local"));
    remote_ = new QPushButton(QStringLiteral("Remote"));
    auto* segments = new QWidget;
    segments->setFixedWidth(360);
    auto* segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    // A QButtonGroup is exclusive by default, so checking one segment unchecks the other, and a
    // click on the checked segment leaves it checked.
    auto* group = new QButtonGroup(segments);
    for (auto* button : {local_, remote_}) {
        button->setCheckable(true);
        group->addButton(button);
        segmentLayout->addWidget(button);
    }
    // clicked() comes from the user's action and not from setChecked(), so refresh() can set both
    // mode buttons without blocking their signals.
    connect(local_, &QPushButton::clicked, this,
            [this] { change([](Settings& s) { s.mode = Settings::Mode::local; }); });
    connect(remote_, &QPushButton::clicked, this,
            [this] { change([](Settings& s) { s.mode = Settings::Mode::remote; }); });
    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(12);
    modeRow->addWidget(modeLabel);
    modeRow->addWidget(segments);
    modeRow->addStretch();

    description_ = caption({});
    // Lines the text up with the segments: 120 for the fixed label width plus 12 for the row's
    // spacing gives 132.
    description_->setContentsMargins(132, 0, 0, 0);

    panel_ = new QFrame;
    panel_->setObjectName(QStringLiteral("capabilityPanel"));
    const QColor border = style::secondaryColor();
    // The selector names the panel's object, so the border and background stay off the labels and
    // rows inside it. Renaming the object means changing the selector too.
    panel_->setStyleSheet(QStringLiteral("#capabilityPanel { background: palette(base); border: 1px solid rgba(%1, %2, "
                                         "%3, 0.16); border-radius: 8px; }")
                              .arg(border.red())
                              .arg(border.green())
                              .arg(border.blue()));
    auto* panelLayout = new QVBoxLayout(panel_);
    panelLayout->setContentsMargins(12, 12, 12, 12);
    panelLayout->setSpacing(10);
    auto* panelTitle = new QLabel(QStringLiteral("Runtime Capabilities"));
    panelTitle->setFont(style::headlineFont());
    panelLayout->addWidget(panelTitle);
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    panelLayout->addLayout(grid);

    auto* exclusionTitle = new QLabel(QStringLiteral("Exclusion List"));
    exclusionTitle->setFont(style::headlineFont());
    allowList_ = new QCheckBox(QStringLiteral("Treat the list as a Remote DNS allow list"));
    connect(allowList_, &QCheckBox::toggled, this,
            [this](bool on) { change([on](Settings& s) { s.onlyFromListMode = on; }); });
    allowListCaption_ = caption({});
    exclusions_ = new QPlainTextEdit;
    exclusions_->setFont(style::monospacedBodyFont());
    exclusions_->setMinimumHeight(140);
    exclusions_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(%1, %2, %3, 0.2); "
                                              "border-radius: 6px; }")
                                   .arg(border.red())
                                   .arg(border.green())
                                   .arg(border.blue()));
    // Filled before textChanged is connected, so opening the tab does not report an edit through
    // onChange_.
    exclusions_->setPlainText(QString::fromStdString(settings_.exclusionList.value_or("")));
    connect(exclusions_, &QPlainTextEdit::textChanged, this, [this] {
        // Items are read trimmed; blanks and line breaks around the whole list carry nothing
        // and would not survive a save.
        const std::string full = exclusions_->toPlainText().toStdString();
        const std::string text(kv::profiletext::trimWhitespace(full));
        // An empty result is stored as no list at all. For example, " a;b " followed by a line
        // break is stored as "a;b", while a text of blanks alone becomes nullopt. The editor keeps
        // the text as typed.
        change([&text](Settings& s) { s.exclusionList = text.empty() ? std::nullopt : std::optional(text); });
    });
    auto* exclusion = new QVBoxLayout;
    exclusion->setSpacing(8);
    exclusion->addWidget(exclusionTitle);
    exclusion->addWidget(allowList_);
    exclusion->addWidget(allowListCaption_);
    exclusion->addWidget(exclusions_);
    exclusion->addWidget(
        caption(QStringLiteral("Use semicolon-separated patterns, for example: "
                               "localhost;%ComputerName%;%SimpleHostnames%;*.local;*.lan")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(18);
    layout->addWidget(enabled_);
    layout->addLayout(modeRow);
    layout->addWidget(description_);
    layout->addWidget(panel_);
    layout->addLayout(exclusion);
    layout->addStretch();
    refresh();
}

QPushButton* DNSTabView::modeButton(Settings::Mode mode) const {
    return mode == Settings::Mode::local ? local_ : remote_;
}

// Reads the tooltips from the rows now in the panel, not from the settings, so it reports what the
// last rebuildPanel() put there.
QStringList DNSTabView::capabilityHelpTexts() const {
    QStringList texts;
    for (auto* row : panel_->findChildren<QWidget*>(QStringLiteral("capabilityRow"))) texts.push_back(row->toolTip());
    return texts;
}

// The edit is applied first, so onChange_ receives the complete new settings, and the widgets
// follow after it returns. An empty onChange_ is skipped.
void DNSTabView::change(const std::function<void(Settings&)>& edit) {
    edit(settings_);
    if (onChange_) onChange_(settings_);
    refresh();
}

void DNSTabView::refresh() {
    {
        // Without the blockers, setChecked() would emit toggled() and lead back through change(),
        // reporting an edit nobody made. They end with this scope.
        const QSignalBlocker a(enabled_), b(allowList_);
        enabled_->setChecked(settings_.enabled);
        allowList_->setChecked(settings_.onlyFromListMode);
    }
    // An exclusive group ignores unchecking its checked button. Going from Local to Remote, the
    // first call therefore does nothing, and the second checks Remote and makes the group uncheck
    // Local.
    local_->setChecked(settings_.mode == Settings::Mode::local);
    remote_->setChecked(settings_.mode == Settings::Mode::remote);
    auto found = modeDescriptions_.find(settings_.mode);
    description_->setText(found == modeDescriptions_.end() ? QString() : found->second);
    allowListCaption_->setText(
        settings_.onlyFromListMode
            ? QStringLiteral("Only matching hostnames can use Remote DNS; all others resolve locally.")
            : QStringLiteral("Matching hostnames resolve locally and will not use fake-IP runtime mapping."));
    rebuildPanel();
}

// Runs on each refresh(), even for a character typed in the exclusion list, so pointers to rows
// must not be kept across a change.
void DNSTabView::rebuildPanel() {
    auto* grid = panel_->findChild<QGridLayout*>();
    while (auto* item = grid->takeAt(0)) {
        // A layout item does not own its widget, so both are deleted here. Index 0 is taken until
        // takeAt() returns null, because the remaining items move up.
        delete item->widget();
        delete item;
    }
    const auto entries = dnsCapabilities(settings_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("capabilityRow"));
        row->setToolTip(helpText(entry.status));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        auto* icon = new QLabel;
        icon->setFixedWidth(16);
        icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        icon->setPixmap(symbolIcon(statusSymbol(entry.status), statusColor(entry.status), 16).pixmap(16, 16));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new QLabel(entry.title));
        auto* detail = caption(entry.detail);
        detail->setWordWrap(false);
        texts->addWidget(detail);
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        rowLayout->addLayout(texts, 1);
        // Two columns, filled row by row: entries 0 and 1 go to row 0, entries 2 and 3 to row 1.
        grid->addWidget(row, static_cast<int>(i / 2), static_cast<int>(i % 2), Qt::AlignLeft | Qt::AlignTop);
    }
}

}  // namespace kv::app

#include "moc_DNSTabView.cpp"
