/*
 * Builds the remote DNS runtime panel out of small widgets and keeps it in step with
 * DNSRuntimeEventManager. Clicks go to the manager; its change signals come back to the panel's
 * three refresh methods, which read the manager's current state again and hand it down to the
 * child views. Labels and headers are updated in place, while event rows and route chips are
 * deleted and built anew. The child lists come from the widget tree, so the parent given to a row
 * or chip decides both who owns it and whether it is found again. Texts and colour names come from
 * the DNSRuntimeTexts functions.
 */
#include "app/Views/MainWindow/DNSRuntimeViews.hpp"

#include "app/Views/MainWindow/DNSRuntimeTexts.hpp"
#include "app/Views/MainWindow/FlowLayout.hpp"
#include "app/Views/MainWindow/SectionCard.hpp"
#include "app/Views/MainWindow/Symbols.hpp"
#include "app/Views/MainWindow/TextStyle.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace kv::app::views {
namespace {

// The label belongs to `parent`, whose font and colours are read once, here. Without `secondary`
// the label keeps its own default colour, which callers may replace afterwards.
ElidedLabel* elided(QWidget* parent, Qt::TextElideMode mode, double points, bool secondary) {
    auto* label = new ElidedLabel(mode, parent);
    label->setFont(sized(parent, points));
    if (secondary) label->setColour(secondaryColour(parent));
    return label;
}

/// The button's symbol, or the spinner while `running`.
void setBusySymbol(QToolButton* button, const QString& symbol, bool running) {
    setSymbol(button, running ? QStringLiteral("progress") : symbol);
    // The spinner is drawn smaller than the symbol, but the button stays 20 by 20 in both states,
    // so the row does not shift when a run starts or ends.
    button->setIconSize(running ? QSize(9, 9) : QSize(16, 16));
    button->setFixedSize(20, 20);
}

}  // namespace

// ---- EventMarker

EventMarker::EventMarker(const QString& colourName, const QString& badge, QWidget* parent)
    : QWidget(parent), colour_(colourName), badge_(badge) {
    // One size for the dot and the badge, so that text beside the marker starts at the same place
    // in either case.
    setFixedSize(18, 14);
}

void EventMarker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The colour is kept as a name and looked up at each paint.
    const QColor colour = colourOf(this, colour_);
    if (badge_.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        // An 8 by 8 dot centred in the 18 by 14 widget: (18 - 8) / 2 = 5 across and (14 - 8) / 2 =
        // 3 down. A change of the fixed size needs new numbers here.
        painter.drawEllipse(QRectF(5, 3, 8, 8));
        return;
    }
    // The capsule uses the same colour at 12 percent opacity, so the badge text in full colour
    // stands out against it.
    QColor tint = colour;
    tint.setAlphaF(0.12f);
    QPainterPath capsule;
    // The radius is half the height of 14, which makes the ends fully round.
    capsule.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(capsule, tint);
    painter.setFont(sized(this, 7, QFont::DemiBold));
    painter.setPen(colour);
    painter.drawText(rect(), Qt::AlignCenter, badge_);
}

// ---- DNSRuntimeEventRow

DNSRuntimeEventRow::DNSRuntimeEventRow(const kv::DNSRuntimeTimelineItem& item, QWidget* parent) : QWidget(parent) {
    // The row takes its texts from the item here and has no later update; the panel replaces the
    // rows when the events change.
    const auto& event = item.event;
    const QString colour = kindColourName(event.kind);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* markerBox = new QVBoxLayout;
    // The top margin lowers the marker towards the middle of the first text line.
    markerBox->setContentsMargins(0, 5, 0, 0);
    marker_ = new EventMarker(colour, eventRowBadge(item.count), this);
    markerBox->addWidget(marker_);
    // Takes up the spare height, so the marker stays at the top beside the three lines of text.
    markerBox->addStretch(1);
    row->addLayout(markerBox);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    // The length is passed along with the pointer, so the name need not end in a null character.
    kind_ = new QLabel(QString::fromUtf8(kv::displayName(event.kind).data(),
                                         static_cast<qsizetype>(kv::displayName(event.kind).size())),
                       this);
    kind_->setFont(sized(this, 8.5, QFont::DemiBold));
    // A fixed width makes the titles line up from row to row, whatever the kind's name.
    kind_->setFixedWidth(72);
    setTextColour(kind_, colourOf(this, colour));
    // Cut in the middle, because both ends of a host name tell something; the detail below is cut
    // at the right, as it reads from the start.
    title_ = elided(this, Qt::ElideMiddle, 8.5, false);
    title_->setText(eventRowTitle(event));
    header->addWidget(kind_);
    header->addWidget(title_, 1);
    metadata_ = elided(this, Qt::ElideMiddle, 7.5, true);
    metadata_->setText(eventRowMetadata(event));
    detail_ = elided(this, Qt::ElideRight, 7.5, true);
    detail_->setText(QString::fromStdString(event.detail));
    column->addLayout(header);
    column->addWidget(metadata_);
    column->addWidget(detail_);
    // The text column takes the spare width, which pushes the time to the right edge.
    row->addLayout(column, 1);
    row->addSpacing(8);

    auto* time = new QLabel(timeOfDay(event.timestamp), this);
    // The time label has no member to reach it by, so the object name is the way to find it among
    // the children.
    time->setObjectName(QStringLiteral("time"));
    QFont digits = sized(this, 7.5);
    digits.setStyleHint(QFont::Monospace);
    time->setFont(digits);
    setTextColour(time, secondaryColour(this));
    row->addWidget(time, 0, Qt::AlignTop);
    // The detail label may be cut short, so the tooltip holds the whole text.
    setToolTip(QString::fromStdString(event.detail));
}

// ---- DNSRuntimeHealthView

DNSRuntimeHealthView::DNSRuntimeHealthView(QWidget* parent) : QWidget(parent) {
    // The outer margins are not set here, because setSnapshot picks them according to whether
    // there are events.
    auto* row = new QHBoxLayout(this);
    row->setSpacing(8);
    auto* dotBox = new QVBoxLayout;
    dotBox->setContentsMargins(0, 2, 0, 0);
    // An empty badge makes the marker draw its dot; setSnapshot replaces the neutral colour.
    dot_ = new EventMarker(QStringLiteral("secondary"), {}, this);
    dotBox->addWidget(dot_);
    dotBox->addStretch(1);
    row->addLayout(dotBox);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    name_ = new QLabel(this);
    name_->setFont(sized(this, 8.5, QFont::DemiBold));
    summary_ = elided(this, Qt::ElideMiddle, 7.5, true);
    first->addWidget(name_);
    first->addWidget(summary_, 1);
    detail_ = elided(this, Qt::ElideRight, 7.5, true);
    nextStep_ = elided(this, Qt::ElideRight, 7.5, false);
    // Replaces the font that elided() has just set, to give the next step a little more weight
    // than the detail.
    nextStep_->setFont(sized(this, 7.5, QFont::Medium));
    column->addLayout(first);
    column->addWidget(detail_);
    column->addWidget(nextStep_);
    row->addLayout(column, 1);
    row->addSpacing(8);
    // An empty event list gives the view its texts, colours and margins before the first real
    // snapshot. This must stay last, because setSnapshot uses the labels and the layout made
    // above.
    setSnapshot(kv::DNSRuntimeHealthSnapshot(std::span<const kv::DNSRuntimeEvent>{}));
}

void DNSRuntimeHealthView::setSnapshot(const kv::DNSRuntimeHealthSnapshot& snapshot) {
    // The name is passed to the dot, which looks it up when painting; the labels below need the
    // actual colour now.
    colour_ = healthColourName(snapshot.status);
    const QColor colour = colourOf(this, colour_);
    dot_->setColourName(colour_);
    const auto name = kv::displayName(snapshot.status);
    name_->setText(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    setTextColour(name_, colour);
    summary_->setText(QString::fromStdString(snapshot.summaryText()));
    detail_->setText(QString::fromStdString(snapshot.detailText()));
    const auto next = snapshot.nextStepText();
    nextStep_->setText(QString::fromUtf8(next.data(), static_cast<qsizetype>(next.size())));
    // The next step has the status colour at 85 percent opacity, so it belongs to the status but
    // sits behind the name.
    QColor faded = colour;
    faded.setAlphaF(0.85f);
    nextStep_->setColour(faded);
    // With no retained events the line gets 8 of space above and below; once there are events it
    // closes up.
    const int padding = snapshot.retainedCount == 0 ? 8 : 0;
    layout()->setContentsMargins(0, padding, 0, padding);
    // Read back from the two labels, so it has to come after both have been set.
    setToolTip(detail_->text() + QLatin1Char('\n') + nextStep_->text());
}

// ---- DNSRuntimeDiagnosticHeader

DNSRuntimeDiagnosticHeader::DNSRuntimeDiagnosticHeader(const QString& symbol, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    // The symbol is fixed for the header's life, and the rest changes through set(). The call at
    // the end gives it blank texts, the neutral colour and no time until real values arrive.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon_ = new QLabel(this);
    title_ = new QLabel(this);
    title_->setFont(sized(this, 7.5, QFont::DemiBold));
    detail_ = elided(this, Qt::ElideMiddle, 7.5, true);
    time_ = new QLabel(this);
    QFont digits = sized(this, 7.5);
    digits.setStyleHint(QFont::Monospace);
    time_->setFont(digits);
    setTextColour(time_, secondaryColour(this));
    row->addWidget(icon_);
    row->addWidget(title_);
    // The detail takes the spare width and is shortened first; the title and the time keep their
    // size.
    row->addWidget(detail_, 1);
    row->addSpacing(8);
    row->addWidget(time_);
    set(QString(), QString(), QStringLiteral("secondary"), std::nullopt);
}

void DNSRuntimeDiagnosticHeader::set(const QString& title, const QString& detail, const QString& colourName,
                                     std::optional<kv::Date> time) {
    colour_ = colourName;
    const QColor colour = colourOf(this, colourName);
    // The icon is made again on each call because its colour is part of the picture.
    setSymbol(icon_, symbol_, 12, colour);
    // A little wider than the 12 of the symbol, so titles start at the same place whatever the
    // symbol's shape.
    icon_->setFixedWidth(14);
    title_->setText(title);
    setTextColour(title_, colour);
    detail_->setText(detail);
    // Without a time the label is hidden, and its old text may stay in it, since it is set again
    // before it is next shown.
    time_->setVisible(time.has_value());
    if (time) time_->setText(timeOfDay(*time));
}

// ---- DNSRuntimeSelfCheckView

DNSRuntimeSelfCheckView::DNSRuntimeSelfCheckView(QWidget* parent) : QWidget(parent) {
    // The view adds no drawing of its own: it holds one header and gives it the self-check's
    // symbol.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    header_ = new DNSRuntimeDiagnosticHeader(QStringLiteral("stethoscope"), this);
    row->addWidget(header_);
}

void DNSRuntimeSelfCheckView::set(const std::optional<kv::DNSForwarderSelfCheckResult>& result,
                                  const std::optional<std::string>& error) {
    // selfCheckTexts settles the error, no-result and result cases, so this method passes the
    // texts on without looking at either argument.
    const DiagnosticTexts texts = selfCheckTexts(result, error);
    header_->set(texts.title, texts.detail, texts.colour, texts.time);
    setToolTip(texts.tooltip);
}

// ---- DNSRuntimeDiagnosticChip

DNSRuntimeDiagnosticChip::DNSRuntimeDiagnosticChip(const QString& label, const QString& value, QWidget* parent)
    : QFrame(parent), label_(label) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(5, 2, 5, 2);
    row->setSpacing(3);
    auto* name = new QLabel(label, this);
    name->setFont(sized(this, 7, QFont::DemiBold));
    setTextColour(name, secondaryColour(this));
    // The value gives way when the chip is too narrow; the label in front of it is a plain QLabel
    // and is not elided.
    value_ = new ElidedLabel(Qt::ElideMiddle, this);
    value_->setFont(sized(this, 7));
    QColor primary = palette().color(QPalette::WindowText);
    primary.setAlphaF(0.85f);
    value_->setColour(primary);
    value_->setText(value);
    row->addWidget(name);
    row->addWidget(value_, 1);
    // The label becomes part of the object name, as in "chip:Rule", so one chip can be found by
    // its label.
    setObjectName(QStringLiteral("chip:") + label);
    // One adaptive column: 92 to 160 wide.
    setMinimumWidth(92);
    setMaximumWidth(160);
}

void DNSRuntimeDiagnosticChip::paintEvent(QPaintEvent*) {
    // Paints the background and leaves the text to the child labels, which draw on top. QFrame's
    // own painting is not called, so no frame appears.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    // Slightly see-through, so the panel's base colour comes through the chip.
    fill.setAlphaF(0.7f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(shape, fill);
}

// ---- DNSRuntimeRouteDiagnosticView

DNSRuntimeRouteDiagnosticView::DNSRuntimeRouteDiagnosticView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    header_ = new DNSRuntimeDiagnosticHeader(QStringLiteral("arrow.triangle.branch"), this);
    grid_ = new QWidget(this);
    // The layout is owned by grid_ and is reached later through grid_->layout(), so no member
    // keeps it.
    new FlowLayout(grid_, 5, 4);
    column->addWidget(header_);
    column->addWidget(grid_);
}

QList<DNSRuntimeDiagnosticChip*> DNSRuntimeRouteDiagnosticView::chips() const {
    // Reads the live children instead of a stored list, so a deleted chip drops out by itself.
    // Chips must therefore be direct children of grid_.
    return grid_->findChildren<DNSRuntimeDiagnosticChip*>(Qt::FindDirectChildrenOnly);
}

void DNSRuntimeRouteDiagnosticView::set(const std::optional<kv::RemoteDNSRouteDiagnosticResult>& result,
                                        const std::optional<std::string>& error) {
    const DiagnosticTexts texts = routeDiagnosticTexts(result, error);
    header_->set(texts.title, texts.detail, texts.colour, texts.time);
    setToolTip(texts.tooltip);
    // chips() returns a list of its own, so deleting while looping does not disturb it. Plain
    // delete removes the old chips at once, before the new ones join the same grid.
    for (auto* chip : chips()) delete chip;
    // Depends on the result alone: when an error comes with a result, the header shows the error
    // and the chips still show the result.
    grid_->setVisible(result.has_value());
    if (!result) return;
    // Reached with a result, which routeDiagnosticChips needs, as it takes a plain reference.
    for (const auto& [label, value] : routeDiagnosticChips(*result)) {
        auto* chip = new DNSRuntimeDiagnosticChip(label, value, grid_);
        chip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The starting width follows the text within the chip's own limits: a hint of 70 becomes
        // 92, 120 stays, and 200 becomes 160. Change these numbers together with the chip's
        // minimum and maximum.
        chip->resize(std::clamp(chip->sizeHint().width(), 92, 160), chip->sizeHint().height());
        grid_->layout()->addWidget(chip);
    }
}

// ---- DNSRuntimeRouteDiagnosticInput

DNSRuntimeRouteDiagnosticInput::DNSRuntimeRouteDiagnosticInput(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* icon = new QLabel(this);
    setSymbol(icon, QStringLiteral("point.3.connected.trianglepath.dotted"), 12, secondaryColour(this));
    icon->setFixedWidth(14);
    hostname_ = new QLineEdit(this);
    hostname_->setPlaceholderText(QStringLiteral("Hostname"));
    hostname_->setMinimumWidth(120);
    port_ = new QLineEdit(this);
    port_->setPlaceholderText(QStringLiteral("Port"));
    port_->setFixedWidth(54);
    probe_ = new QCheckBox(QStringLiteral("Probe"), this);
    probe_->setToolTip(QStringLiteral("Run a live SOCKS5 connect probe"));
    run_ = new QToolButton(this);
    run_->setAutoRaise(true);
    // The list type is spelled out because the three pointers have different types. The
    // application field is made later and gets the same font there.
    for (QWidget* w : std::initializer_list<QWidget*>{hostname_, port_, probe_}) w->setFont(sized(this, 7.5));
    row->addWidget(icon);
    // The host name takes the spare width, while the port keeps its fixed 54.
    row->addWidget(hostname_, 1);
    row->addWidget(port_);
    row->addWidget(probe_);
    row->addWidget(run_);
    column->addLayout(row);

    advanced_ = new QToolButton(this);
    advanced_->setText(QStringLiteral("Advanced"));
    advanced_->setCheckable(true);
    advanced_->setAutoRaise(true);
    advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A right arrow stands for closed, which matches the unchecked button and the hidden row at
    // the start.
    advanced_->setArrowType(Qt::RightArrow);
    advanced_->setFont(sized(this, 7.5));
    setTextColour(advanced_, secondaryColour(this));
    column->addWidget(advanced_);
    advancedRow_ = new QWidget(this);
    auto* advanced = new QHBoxLayout(advancedRow_);
    advanced->setContentsMargins(0, 2, 0, 0);
    advanced->setSpacing(6);
    // The 20 equals the icon's width of 14 plus the spacing of 6 in the row above, so this field
    // starts under the host name field.
    advanced->addSpacing(20);
    appName_ = new QLineEdit(advancedRow_);
    appName_->setPlaceholderText(QStringLiteral("App context for TCP rematch"));
    appName_->setMinimumWidth(150);
    appName_->setFont(sized(this, 7.5));
    appName_->setToolTip(
        QStringLiteral("Empty = diagnose TCP rematch without app context; app-scoped rules are skipped."));
    advanced->addWidget(appName_, 1);
    advancedRow_->hide();
    column->addWidget(advancedRow_);
    // The button's checked state drives both the arrow and the row. Closing the row hides the
    // field but keeps its text, so a typed application name is still sent with the next run.
    connect(advanced_, &QToolButton::toggled, this, [this](bool open) {
        advanced_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advancedRow_->setVisible(open);
    });
    // The click is passed on as a signal without values; whoever handles it reads the fields
    // through the accessors.
    connect(run_, &QToolButton::clicked, this, &DNSRuntimeRouteDiagnosticInput::runRequested);
    // Gives the run button its first symbol, size and tooltip, which nothing above sets.
    setRunning(false);
}

void DNSRuntimeRouteDiagnosticInput::setRunning(bool running) {
    // The inputs are locked during a run, so they keep the values it was started with, and the
    // button cannot start a second one. The Advanced button stays usable, as it changes only what
    // is visible.
    for (QWidget* w : std::initializer_list<QWidget*>{hostname_, port_, appName_, probe_, run_})
        w->setEnabled(!running);
    setBusySymbol(run_, QStringLiteral("arrow.triangle.branch"), running);
    run_->setToolTip(running ? QStringLiteral("Running route diagnostic")
                             : QStringLiteral("Run Remote DNS route diagnostic"));
}

// ---- DNSRuntimeEventPanel

DNSRuntimeEventPanel::DNSRuntimeEventPanel(DNSRuntimeEventManager& eventManager, QWidget* parent)
    : QFrame(parent), eventManager_(eventManager) {
    // The panel keeps a reference to the manager and uses it in its handlers and refreshes, so the
    // manager must outlive the panel.
    setObjectName(QStringLiteral("dnsRuntimePanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* globe = new QLabel(this);
    setSymbol(globe, QStringLiteral("globe.badge.chevron.backward"), 16, palette().color(QPalette::WindowText));
    auto* title = new QLabel(QStringLiteral("Remote DNS Runtime"), this);
    QFont headline = font();
    headline.setBold(true);
    title->setFont(headline);
    selfCheck_ = new QToolButton(this);
    selfCheck_->setAutoRaise(true);
    clear_ = new QToolButton(this);
    clear_->setText(QStringLiteral("Clear"));
    clear_->setAutoRaise(true);
    clear_->setFont(sized(this, 8));
    header->addWidget(globe);
    header->addWidget(title);
    // The stretch keeps the icon and title at the left and the two buttons at the right.
    header->addStretch(1);
    header->addWidget(selfCheck_);
    header->addWidget(clear_);
    column->addLayout(header);

    health_ = new DNSRuntimeHealthView(this);
    selfCheckView_ = new DNSRuntimeSelfCheckView(this);
    routeInput_ = new DNSRuntimeRouteDiagnosticInput(this);
    routeView_ = new DNSRuntimeRouteDiagnosticView(this);
    // The rows get a widget of their own, so that rows() finds them as direct children and the
    // whole list can be hidden at once.
    timeline_ = new QWidget(this);
    timelineLayout_ = new QVBoxLayout(timeline_);
    timelineLayout_->setContentsMargins(0, 0, 0, 0);
    timelineLayout_->setSpacing(6);
    for (QWidget* part : std::initializer_list<QWidget*>{health_, selfCheckView_, routeInput_, routeView_, timeline_})
        column->addWidget(part);

    connect(selfCheck_, &QToolButton::clicked, this, [this] { eventManager_.runSelfCheck(); });
    // Clear changes the manager's list and not the rows; they follow when eventsChanged reaches
    // refreshEvents.
    connect(clear_, &QToolButton::clicked, this, [this] { eventManager_.setEvents({}); });
    connect(routeInput_, &DNSRuntimeRouteDiagnosticInput::runRequested, this, [this] {
        // The fields go over as typed, the port as text too, so checking and converting them is
        // left to the manager.
        eventManager_.runRouteDiagnostic(routeInput_->hostname()->text(), routeInput_->port()->text(),
                                         routeInput_->appName()->text(), routeInput_->probe()->isChecked());
    });
    connect(&eventManager_, &DNSRuntimeEventManager::eventsChanged, this, &DNSRuntimeEventPanel::refreshEvents);
    // Three signals lead to one refresh. A run may change several of these values and so refresh
    // more than once, which gives the same picture because the method reads the full state again.
    for (auto signal :
         {&DNSRuntimeEventManager::isRunningSelfCheckChanged, &DNSRuntimeEventManager::latestSelfCheckChanged,
          &DNSRuntimeEventManager::selfCheckErrorChanged})
        connect(&eventManager_, signal, this, &DNSRuntimeEventPanel::refreshSelfCheck);
    for (auto signal :
         {&DNSRuntimeEventManager::isRunningRouteDiagnosticChanged,
          &DNSRuntimeEventManager::latestRouteDiagnosticChanged, &DNSRuntimeEventManager::routeDiagnosticErrorChanged})
        connect(&eventManager_, signal, this, &DNSRuntimeEventPanel::refreshRoute);
    // The signals report later changes, so these calls show what the manager already holds. They
    // need the child views above to exist.
    refreshEvents();
    refreshSelfCheck();
    refreshRoute();
}

QList<DNSRuntimeEventRow*> DNSRuntimeEventPanel::rows() const {
    // The order is that of the children, which is the order in which refreshEvents creates them.
    return timeline_->findChildren<DNSRuntimeEventRow*>(Qt::FindDirectChildrenOnly);
}

void DNSRuntimeEventPanel::refreshEvents() {
    const auto& events = eventManager_.events();
    clear_->setVisible(!events.empty());
    // Health is worked out from the full event list, while the rows below come from a list built
    // with limits. The status can therefore reflect events that have no row.
    health_->setSnapshot(kv::DNSRuntimeHealthSnapshot(events));
    // rows() gives a separate list, so it is not changed by the deletions. The old rows must be
    // gone before the new ones are added, or both would show.
    for (auto* row : rows()) delete row;
    const auto items = kv::DNSRuntimeTimelineItem::makeItems(events, kTimelineLimit, kPinnedErrorLimit);
    // The parent makes timeline_ the owner and lets rows() find the row on the next refresh.
    for (const auto& item : items) timelineLayout_->addWidget(new DNSRuntimeEventRow(item, timeline_));
    // Hidden when empty, so the column leaves no gap for it.
    timeline_->setVisible(!items.empty());
}

void DNSRuntimeEventPanel::refreshSelfCheck() {
    const bool running = eventManager_.isRunningSelfCheck();
    setBusySymbol(selfCheck_, QStringLiteral("stethoscope"), running);
    selfCheck_->setToolTip(running ? QStringLiteral("Running Remote DNS self-check")
                                   : QStringLiteral("Run Remote DNS self-check"));
    // Disabled while a check runs, so a click cannot ask for a second one.
    selfCheck_->setEnabled(!running);
    const auto& result = eventManager_.latestSelfCheck();
    const auto& error = eventManager_.selfCheckError();
    // With neither a result nor an error the view takes no space; either one is enough to show it.
    selfCheckView_->setVisible(result || error);
    selfCheckView_->set(result, error);
}

void DNSRuntimeEventPanel::refreshRoute() {
    // The input disables its own fields and swaps its button's symbol, unlike the self-check
    // button, which the panel handles itself.
    routeInput_->setRunning(eventManager_.isRunningRouteDiagnostic());
    const auto& result = eventManager_.latestRouteDiagnostic();
    const auto& error = eventManager_.routeDiagnosticError();
    routeView_->setVisible(result || error);
    // Called even when the view has just been hidden, which clears out chips left from an earlier
    // result.
    routeView_->set(result, error);
}

void DNSRuntimeEventPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Moved in by half a unit, because a pen of width 1 paints half on either side of the line: a
    // path at 0.5 covers 0 to 1, so the border stays inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // Filled before the outline is drawn, so the thin border lies on top of the background.
    painter.fillPath(shape, palette().color(QPalette::Base));
    QColor stroke = secondaryColour(this);
    // The border is the secondary colour at 16 percent opacity, enough to mark the edge without a
    // hard line.
    stroke.setAlphaF(0.16f);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(shape);
}

}  // namespace kv::app::views

#include "moc_DNSRuntimeViews.cpp"
