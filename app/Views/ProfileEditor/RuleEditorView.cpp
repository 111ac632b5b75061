/*
 * Builds the form for one rule and binds it to an editor model. Edits go to the model's setters;
 * its changed signal calls refresh, which updates validation messages, notes, combo boxes and the
 * confirm button, then fits the height to the new content. Text flows only from field to model,
 * except that the application picker merges its names in the model and then writes the result into
 * the editor. Saving either shows the model's error and keeps the form open, or hands the rule to
 * the callback and closes. Help alerts and the file dialog open without blocking.
 */
#include "app/Views/ProfileEditor/RuleEditorView.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/LineIcons.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace kv::app {

namespace {

// Shared by the button and the applications help, which quotes the button's text, so the two
// cannot drift apart.
constexpr auto kPickerTitle = "Click me to choose applications";
// Examples of the implementer's choosing: a vendor's prefix pattern, an infix pattern,
// a domain and a wildcard domain.
constexpr auto kVendorPrefixPattern = "org.mozilla.*";
constexpr auto kVendorInfixPattern = "*.google.*";
constexpr auto kExampleDomain = "example.com";
constexpr auto kExampleWildcardDomain = "*.example.org";

QLabel* headline(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(style::headlineFont());
    return label;
}

using style::caption;

// A message as its label shows it: a run of text without a blank (an invalid target the
// user typed) may break after any of its characters, so that it wraps within the sheet's
// width instead of running past it.
QString wrappable(const QString& message) {
    // Breaks begin with the 24th UTF-16 unit of a run. A run of 30 plain letters gets a zero-width
    // space after letters 24 to 29, six in all, and none after the last; a run of 23 is left
    // unchanged.
    constexpr qsizetype kLongRun = 24;
    QString out;
    // At most one break is added per input unit, so twice the length is enough and the string does
    // not have to grow again.
    out.reserve(message.size() * 2);
    qsizetype run = 0;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message[i];
        // A blank resets the count, since the label can already wrap there.
        run = c.isSpace() ? 0 : run + 1;
        out += c;
        // Inside the run only, and never between the halves of a surrogate pair.
        const bool inside = i + 1 < message.size() && !message[i + 1].isSpace();
        // After a high surrogate the break is held back; it can follow the low surrogate on the
        // next turn, when the character is complete.
        if (run >= kLongRun && inside && !c.isHighSurrogate()) out += QChar(0x200B);
    }
    return out;
}

// Hidden until refresh finds the field invalid. The negative top margin pulls the text closer to
// the field it belongs to.
QLabel* redMessage() {
    auto* label = caption({}, false);
    label->setStyleSheet(QStringLiteral("color: red;"));
    label->setContentsMargins(0, -4, 0, 0);
    label->setTextFormat(Qt::PlainText);  // shown verbatim
    label->setVisible(false);
    return label;
}

QToolButton* helpButton(const QString& tooltip) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbolIcon("info.circle", QColor(Qt::blue)));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(20, 20);
    button->setToolTip(tooltip);
    return button;
}

QHBoxLayout* sectionHeader(const QString& title, QToolButton* help) {
    auto* row = new QHBoxLayout;
    row->addWidget(headline(title));
    row->addSpacing(4);
    row->addWidget(help);
    row->addStretch();
    return row;
}

// Tab moves to the next field instead of inserting a tab into the list. The fixed height keeps
// long lists from stretching the sheet; the editor scrolls instead. The placeholder tells the user
// that an empty list matches anything.
QPlainTextEdit* listEditor() {
    auto* editor = new QPlainTextEdit;
    editor->setFont(style::monospacedBodyFont());
    editor->setFixedHeight(80);
    editor->setPlaceholderText(QStringLiteral("Any"));
    editor->setTabChangesFocus(true);
    return editor;
}

// Picks one of three border colours. Invalid gives red in either mode; valid gives palette(mid)
// with clearWhenValid, as the ports field uses it, and otherwise a faint grey. A secondary colour
// of 128, 128, 128 would yield "rgba(128, 128, 128, 0.2)".
QString frameStyle(const char* widget, bool valid, bool clearWhenValid) {
    const QColor gray = style::secondaryColor();
    const QString color =
        !valid           ? QStringLiteral("red")
        : clearWhenValid ? QStringLiteral("palette(mid)")
                         : QStringLiteral("rgba(%1, %2, %3, 0.2)").arg(gray.red()).arg(gray.green()).arg(gray.blue());
    // The widget's class name serves as the style sheet selector, so it must match the type of the
    // widget that receives the sheet.
    return QStringLiteral("%1 { border: 1px solid %2; border-radius: 6px; }").arg(QLatin1String(widget), color);
}

}  // namespace

// The patterns come from the constants above. The prefix pattern also appears in the example line
// under the editor, so changing the constant changes both.
QString RuleEditorView::applicationsHelpText() {
    return QStringLiteral(
               "1. 应用程序名称\n   示例: Safari; Mail; Microsoft Edge\n   说明: 使用应用程序名称（不含.app扩展名）\n\n"
               "2. 通配符匹配\n   示例: ") +
           QLatin1String(kVendorPrefixPattern) + QStringLiteral("; ") + QLatin1String(kVendorInfixPattern) +
           QStringLiteral(
               "\n   说明: 支持前缀匹配、后缀匹配和中间匹配\n\n3. 浏览器辅助进程自动添加\n"
               "   说明: 当从系统选择浏览器应用时，会自动添加其辅助进程，如：\n"
               "   - Microsoft Edge + Microsoft Edge Helper\n   - Chrome + Chrome Helper\n"
               "   - Chromium + Chromium "
               "Helper\n多个应用程序使用分号(;)分隔。\n空白值表示匹配任何应用程序。\n\n提示：使用\"") +
           QLatin1String(kPickerTitle) + QStringLiteral("\"按钮选择系统应用。");
}

// Uses the same two domain constants as the example line in the form. The text describes the
// accepted syntax to the user; the checking itself is done by the model, so the two have to be
// kept in agreement.
QString RuleEditorView::targetHostsHelpText() {
    return QStringLiteral(
               "1. 完整的IPv4地址格式\n   示例: 192.168.1.1; 10.0.0.1\n\n2. 使用星号(*)作为完整段的通配符\n"
               "   示例: 192.168.*; 10.*.*.* (表示10.0.0.0/8)\n   注意: *必须是整个段，不支持192.168.1*这样的格式\n"
               "   工作原理: 当遇到*时，该段及其后的所有段都被视为匹配\n\n3. IP范围 (使用连字符-)\n"
               "   示例: 192.168.1.1-192.168.1.100\n   注意: 必须是两个完整的4段式IP地址\n\n4. CIDR格式 (使用斜杠/)\n"
               "   示例: 192.168.1.0/24; 10.0.0.0/8\n   注意: 前缀长度必须在0-32之间\n\n5. 域名格式\n   示例: ") +
           QLatin1String(kExampleDomain) + QStringLiteral("; ") + QLatin1String(kExampleWildcardDomain) +
           QStringLiteral(
               "\n   说明: 精确域名会生成 hostname 规则；通配域名在运行时匹配生效\n\n多个地址使用分号(;)分隔。\n"
               "空白值表示匹配任何地址。");
}

QString RuleEditorView::targetPortsHelpText() {
    return QStringLiteral(
        "1. 单个端口\n   示例: 80; 443; 8080\n   注意: 有效范围为1-65535\n\n2. 端口范围 (使用连字符-)\n"
        "   示例: 8000-9000; 1024-2048\n   注意: 起始端口必须小于结束端口，且都在1-65535范围内\n\n"
        "多个端口或端口范围使用分号(;)分隔。\n空白值表示匹配任何端口。\n\n特殊端口参考:\n- 80: HTTP\n"
        "- 443: HTTPS\n- 22: SSH\n- 21: FTP\n- 3306: MySQL\n- 5432: PostgreSQL\n- 6379: Redis\n"
        "- 1080, 1081: 常见SOCKS5代理端口");
}

// The fields are filled from the model first, the signals are connected next, and refresh runs
// last. In that order the initial texts are not sent back to the model as if the user had typed
// them, and refresh finds its controls in place.
RuleEditorView::RuleEditorView(const std::vector<Proxy>& settingProxies, const std::optional<Rule>& selectedRule,
                               std::function<void(const Rule&)> onSave, const ApplicationPickerPlaces& places,
                               QWidget* parent)
    : QDialog(parent), model_(settingProxies, selectedRule), onSave_(std::move(onSave)), places_(places) {
    setWindowTitle(model_.title());
    setFixedWidth(500);
    const auto& rule = model_.editableRule();

    auto* title = new QLabel(model_.title());
    title->setFont(style::titleFont(3));
    title->setAlignment(Qt::AlignCenter);

    name_ = new QLineEdit(QString::fromStdString(rule.name));
    enabled_ = new QCheckBox(QStringLiteral("Enabled"));
    enabled_->setChecked(rule.enabled);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(12);
    nameRow->setContentsMargins(0, 0, 0, 8);
    nameRow->addWidget(new QLabel(QStringLiteral("Name:")));
    nameRow->addWidget(name_, 1);
    nameRow->addWidget(enabled_);

    auto* appsHelp = helpButton(QStringLiteral("点击查看应用程序匹配规则说明"));
    applications_ = listEditor();
    // A rule without an application list shows an empty editor, in which the placeholder "Any"
    // appears.
    applications_->setPlainText(QString::fromStdString(rule.applications.value_or("")));
    // Set once, because refresh does not restyle this editor: unlike targets and ports,
    // applications have a note but no invalid state in the form.
    applications_->setStyleSheet(frameStyle("QPlainTextEdit", true, false));
    applicationsNote_ = caption({});
    applicationsNote_->setContentsMargins(0, -4, 0, 0);
    applicationsNote_->setTextFormat(Qt::PlainText);
    applicationsNote_->setVisible(false);
    picker_ = new QPushButton(QLatin1String(kPickerTitle));
    auto* appsFoot = new QHBoxLayout;
    appsFoot->addWidget(caption(QStringLiteral("Example: Safari; Mail; ") + QLatin1String(kVendorPrefixPattern)), 1);
    appsFoot->addWidget(picker_);
    auto* appsSection = new QVBoxLayout;
    appsSection->setSpacing(8);
    appsSection->addLayout(sectionHeader(QStringLiteral("Applications"), appsHelp));
    appsSection->addWidget(applications_);
    appsSection->addWidget(applicationsNote_);
    appsSection->addLayout(appsFoot);

    auto* targetsHelp = helpButton(QStringLiteral("点击查看支持的目标主机格式说明"));
    targets_ = listEditor();
    targets_->setPlainText(QString::fromStdString(rule.targets.value_or("")));
    targetsMessage_ = redMessage();
    targetsNote_ = caption({});
    targetsNote_->setContentsMargins(0, -4, 0, 0);
    targetsNote_->setTextFormat(Qt::PlainText);
    targetsNote_->setVisible(false);
    // The text is fixed, so refresh only switches its visibility, depending on whether the targets
    // contain domains.
    domainNote_ = caption(QStringLiteral("Domain targets are supported, including wildcard domains."));
    domainNote_->setContentsMargins(0, -4, 0, 0);
    domainNote_->setVisible(false);
    auto* targetsSection = new QVBoxLayout;
    targetsSection->setSpacing(8);
    targetsSection->addLayout(sectionHeader(QStringLiteral("Target Hosts"), targetsHelp));
    targetsSection->addWidget(targets_);
    targetsSection->addWidget(targetsMessage_);
    targetsSection->addWidget(targetsNote_);
    targetsSection->addWidget(domainNote_);
    targetsSection->addWidget(caption(QStringLiteral("Example: 127.0.0.1; 192.168.1.*; 10.1.0.0-10.5.255.255; ") +
                                      QLatin1String(kExampleDomain) + QStringLiteral("; ") +
                                      QLatin1String(kExampleWildcardDomain)));

    auto* portsHelp = helpButton(QStringLiteral("点击查看支持的目标端口格式说明"));
    ports_ = new QLineEdit(QString::fromStdString(rule.ports.value_or("")));
    ports_->setPlaceholderText(QStringLiteral("Any"));
    ports_->setFont(style::monospacedBodyFont());
    portsMessage_ = redMessage();
    auto* portsSection = new QVBoxLayout;
    portsSection->setSpacing(8);
    portsSection->addLayout(sectionHeader(QStringLiteral("Target Ports"), portsHelp));
    portsSection->addWidget(ports_);
    portsSection->addWidget(portsMessage_);
    portsSection->addWidget(caption(QStringLiteral("Example: 80; 443; 8000-9000 (支持单个端口和端口范围)")));

    action_ = new QComboBox;
    // The type is stored as item data as well as shown. The activated handler reads it from there
    // and refresh searches it with findData, so the visible label could change without affecting
    // the rule.
    for (const char* type : {"Direct", "Block", "Proxy"}) action_->addItem(QLatin1String(type), QLatin1String(type));
    proxy_ = new QComboBox;
    proxy_->addItem(QStringLiteral("Select Proxy"), QString());
    // Entries are keyed by proxy id, so two proxies with the same address and port remain distinct
    // choices.
    for (const auto& proxy : model_.proxies())
        proxy_->addItem(QStringLiteral("%1: %2:%3")
                            .arg(QString::fromStdString(proxy.type), QString::fromStdString(proxy.address))
                            .arg(proxy.port),
                        QString::fromStdString(proxy.id));
    // With no proxies there is nothing to choose, so the box is greyed out even when the action is
    // "Proxy".
    proxy_->setEnabled(!model_.proxies().empty());
    auto* actionSection = new QVBoxLayout;
    actionSection->setSpacing(8);
    actionSection->addWidget(headline(QStringLiteral("Action")));
    actionSection->addWidget(action_, 0, Qt::AlignLeft);
    actionSection->addWidget(proxy_, 0, Qt::AlignLeft);

    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    // Keeps Return from triggering Cancel when it has the focus; the confirm button stays the
    // default.
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(model_.confirmTitle());
    confirm_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(title);
    layout->addLayout(nameRow);
    layout->addLayout(appsSection);
    layout->addLayout(targetsSection);
    layout->addLayout(portsSection);
    layout->addLayout(actionSection);
    // Takes up spare height, so the sections keep their spacing and the buttons stay at the
    // bottom.
    layout->addStretch();
    layout->addLayout(buttons);

    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setName(text.toStdString()); });
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { model_.setEnabled(on); });
    // QPlainTextEdit::textChanged carries no text, unlike the QLineEdit signal, so the handler
    // reads the whole document from the widget.
    connect(applications_, &QPlainTextEdit::textChanged, this,
            [this] { model_.setApplications(applications_->toPlainText().toStdString()); });
    connect(targets_, &QPlainTextEdit::textChanged, this,
            [this] { model_.setTargets(targets_->toPlainText().toStdString()); });
    connect(ports_, &QLineEdit::textChanged, this,
            [this](const QString& text) { model_.setPorts(text.toStdString()); });
    // activated is emitted for a choice by the user, not for setCurrentIndex. With
    // currentIndexChanged, the index set by refresh would be sent back to the model as an edit.
    connect(action_, &QComboBox::activated, this,
            [this](int index) { model_.setActionType(action_->itemData(index).toString().toStdString()); });
    connect(proxy_, &QComboBox::activated, this,
            [this](int index) { model_.setActionValue(proxy_->itemData(index).toString().toStdString()); });
    connect(picker_, &QPushButton::clicked, this, [this] {
        KV_INFO(appLog(), "应用选择按钮被点击");
        showAppPicker();
    });
    connect(appsHelp, &QToolButton::clicked, this, [this] { showHelp(QStringLiteral("Applications")); });
    connect(targetsHelp, &QToolButton::clicked, this, [this] { showHelp(QStringLiteral("Target Hosts")); });
    connect(portsHelp, &QToolButton::clicked, this, [this] { showHelp(QStringLiteral("Target Ports")); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, &RuleEditorView::saveRule);
    connect(&model_, &RuleEditorModel::changed, this, &RuleEditorView::refresh);
    // Shows the state of the rule as opened, including errors it already has, without waiting for
    // a first edit.
    refresh();
}

// A dialog can be shown more than once, so the height is fitted on each show while the model is
// told of the appearance just the first time. The flag is set before the call, so a show event
// arriving during it would not repeat it.
void RuleEditorView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitHeight();
    if (appeared_) return;
    appeared_ = true;
    model_.appeared();
}

void RuleEditorView::refresh() {
    // The name, list and port texts are not written back here. Doing so on each keystroke would
    // move the cursor while the user types.
    const auto& rule = model_.editableRule();
    const auto& targets = model_.targetsValidation();
    const auto& ports = model_.portsValidation();
    targets_->setStyleSheet(frameStyle("QPlainTextEdit", targets.isValid, false));
    targetsMessage_->setText(wrappable(QString::fromStdString(targets.message)));
    // The red message needs an invalid result and the note a valid one, so the two labels are not
    // visible together.
    targetsMessage_->setVisible(!targets.isValid);
    targetsNote_->setText(wrappable(QString::fromStdString(targets.note)));
    targetsNote_->setVisible(targets.isValid && !targets.note.empty());
    domainNote_->setVisible(model_.containsDomains());
    const auto applicationsNote = model_.applicationsNote();
    applicationsNote_->setText(applicationsNote);  // Chinese wraps between any two characters
    applicationsNote_->setVisible(!applicationsNote.isEmpty());
    ports_->setStyleSheet(frameStyle("QLineEdit", ports.isValid, true));
    portsMessage_->setText(wrappable(QString::fromStdString(ports.message)));
    portsMessage_->setVisible(!ports.isValid);

    const QString type = QString::fromStdString(rule.action.type);
    action_->setCurrentIndex(action_->findData(type));  // -1 for a type outside the three
    // The proxy box matters for the "Proxy" action alone and leaves the layout for other types.
    proxy_->setVisible(rule.action.type == "Proxy");
    // An id that is not among the listed proxies gives index -1, which leaves the box without a
    // selection instead of pointing at the wrong proxy.
    proxy_->setCurrentIndex(proxy_->findData(QString::fromStdString(rule.action.value)));
    confirm_->setEnabled(model_.isFormValid());
    // Must come after the labels have changed, since showing, hiding or rewrapping them alters the
    // height the form needs.
    fitHeight();
}

// Wrapped labels make the needed height depend on the width, and an open dialog does not follow
// that by itself. Without a layout of this kind there is nothing to compute.
void RuleEditorView::fitHeight() {
    auto* column = this->layout();
    if (!column || !column->hasHeightForWidth()) return;
    // Applies pending layout changes first; otherwise the height below could be computed from
    // labels as they were before the refresh.
    column->activate();
    // The larger of two limits wins: a minimum of 600 and a need of 640 give 640, while a need of
    // 560 gives 600. The window can shrink as well as grow, so the room of a message that has gone
    // is given back.
    const int needed = std::max(minimumHeight(), column->totalHeightForWidth(width()));
    if (needed != height()) resize(width(), needed);
}

void RuleEditorView::saveRule() {
    if (!model_.isFormValid()) return;  // Return while the button is disabled
    // The result holds either an error message as a string or the finished rule.
    auto result = model_.saveRule();
    if (auto* message = std::get_if<std::string>(&result)) {
        // The alert is a child of this form, which stays open behind it so that the user can
        // correct the rule and save again.
        errorAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), QString::fromStdString(*message),
                                      QMessageBox::NoButton, this);
        errorAlert_->setTextFormat(Qt::PlainText);
        errorAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        errorAlert_->setAttribute(Qt::WA_DeleteOnClose);
        errorAlert_->setWindowModality(Qt::WindowModal);
        // open() returns at once, so the early return below is what keeps an error from reaching
        // the callback and accept().
        errorAlert_->open();
        return;
    }
    // The string case has already returned, so the rule is present here. An empty callback is
    // skipped, and the receiver gets the rule before the dialog closes.
    if (onSave_) onSave_(std::get<Rule>(result));
    accept();
}

// The section names must match those passed by the help buttons. A name that is neither of the
// first two falls through to the ports help.
void RuleEditorView::showHelp(const QString& section) {
    if (section == QStringLiteral("Applications"))
        showHelpAlert(QStringLiteral("应用程序匹配规则说明"), applicationsHelpText());
    else if (section == QStringLiteral("Target Hosts"))
        showHelpAlert(QStringLiteral("支持的目标主机格式"), targetHostsHelpText());
    else
        showHelpAlert(QStringLiteral("支持的目标端口格式"), targetPortsHelpText());
}

void RuleEditorView::showHelpAlert(const QString& title, const QString& message) {
    // The title serves as both the window title and the headline; the long explanation goes into
    // the informative text below it.
    helpAlert_ = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::NoButton, this);
    helpAlert_->setTextFormat(Qt::PlainText);
    helpAlert_->setInformativeText(message);
    helpAlert_->addButton(QStringLiteral("了解了"), QMessageBox::AcceptRole);
    helpAlert_->setAttribute(Qt::WA_DeleteOnClose);
    // Blocks input to the whole application while it is open, whereas the error alert above blocks
    // only the windows it belongs to.
    helpAlert_->setWindowModality(Qt::ApplicationModal);
    helpAlert_->open();
}

void RuleEditorView::showAppPicker() {
    // The file dialog is attached to the window that is active now. If the application has no
    // active window, the request is dropped.
    QWidget* keyWindow = QApplication::activeWindow();
    if (!keyWindow) return;
    filePanel_ = new QFileDialog(keyWindow, QStringLiteral("Choose Applications"));
    QList<QUrl> sidebar;
    for (const auto& folder : places_.folders) {
        // Passing an error_code keeps is_directory from throwing; a folder that is missing or
        // cannot be examined is simply skipped.
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;
        // The sidebar is still empty only at the first usable folder, which becomes the starting
        // directory. With folders A, B and C where A does not exist, the dialog opens in B and
        // lists B and C.
        if (sidebar.isEmpty()) filePanel_->setDirectory(QString::fromStdString(folder.string()));
        sidebar.push_back(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    }
    // Has to come before setSidebarUrls, because a native dialog would not take the sidebar
    // entries.
    filePanel_->setOption(QFileDialog::DontUseNativeDialog);  // the sidebar lists the application folders
    filePanel_->setSidebarUrls(sidebar);
    filePanel_->setFileMode(QFileDialog::ExistingFiles);
    // The first filter is the one in effect at the start; the second lets the user pick programs
    // that have no desktop entry.
    filePanel_->setNameFilters({QStringLiteral("Applications (*.desktop)"), QStringLiteral("All files (*)")});
    filePanel_->setAttribute(Qt::WA_DeleteOnClose);
    filePanel_->setWindowModality(Qt::WindowModal);
    // filesSelected is emitted when the choice is accepted, so cancelling the dialog leaves the
    // rule as it was.
    connect(filePanel_, &QFileDialog::filesSelected, this, &RuleEditorView::applyPickedFiles);
    filePanel_->open();
}

void RuleEditorView::applyPickedFiles(const QStringList& files) {
    // Files for which no application name is found are left out without a message, so the list can
    // be shorter than the selection, or empty.
    std::vector<std::string> names;
    for (const auto& file : files)
        if (auto name = applicationNameForFile(std::filesystem::path(file.toStdString()), places_.searchPath))
            names.push_back(*name);
    // The model does the merging with the names already in the rule. Its text is then read back,
    // because refresh does not update this editor.
    model_.addPickedApplications(names);
    const QString text = QString::fromStdString(model_.editableRule().applications.value_or(""));
    // setPlainText resets the cursor and the undo history, so an unchanged text is not written
    // again. A changed one also fires textChanged, which passes the same text back to the model.
    if (applications_->toPlainText() != text) applications_->setPlainText(text);
}

}  // namespace kv::app

#include "moc_RuleEditorView.cpp"
