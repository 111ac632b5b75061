/*
 * Draws the rounded panel and lays out a section on it. CardFrame paints the shadow and the panel,
 * while SectionCard stacks a header over an empty column that callers fill through
 * contentLayout(). The header's trailing texts change through setStatus(), which the constructor
 * calls once so that both start hidden.
 */
#include "app/Views/MainWindow/SectionCard.hpp"

#include "app/Views/MainWindow/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace kv::app::views {

// Lightness runs from 0 to 255, so 128 splits it in the middle.
bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

CardFrame::CardFrame(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_StyledBackground, false); }

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the shadow: in a widget 100 high the panel ends at 98 and the
    // shadow at 99. Drawn without it, the shadow's lower edge would be clipped.
    QRectF body = QRectF(rect()).adjusted(1, 0, -1, -2);
    // Shadow: black at 0.1, one point down.
    QPainterPath shadow;
    shadow.addRoundedRect(body.translated(0, 1), 12, 12);
    painter.fillPath(shadow, QColor(0, 0, 0, 26));
    QPainterPath panel;
    panel.addRoundedRect(body, 12, 12);
    painter.fillPath(panel, isDarkPalette(palette()) ? QColor::fromRgbF(0.2f, 0.2f, 0.2f) : QColor(Qt::white));
}

SectionCard::SectionCard(const QString& title, const QString& systemImage, QWidget* parent) : CardFrame(parent) {
    // The name is made from the title, so two sections with the same title cannot be told apart by
    // it.
    setObjectName(QStringLiteral("section:") + title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* icon = new QLabel(this);
    setSymbol(icon, systemImage, 16, QColor(0, 122, 255));
    title_ = new QLabel(title, this);
    QFont headline = title_->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    title_->setFont(headline);
    // The status is the section's own text and shows whole; the warning (an outside
    // error, say) takes what room is left and is cut at its end.
    status_ = new ElidedLabel(Qt::ElideRight, this);
    status_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    warning_ = new ElidedLabel(Qt::ElideRight, this);
    warning_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont footnote = status_->font();
    footnote.setPointSizeF(footnote.pointSizeF() - 1);
    status_->setFont(footnote);
    warning_->setFont(footnote);
    status_->setColour(status_->palette().color(QPalette::PlaceholderText));
    warning_->setColour(QColor(255, 59, 48));
    status_->setObjectName(QStringLiteral("statusText"));
    warning_->setObjectName(QStringLiteral("statusWarning"));
    header->addWidget(icon);
    header->addWidget(title_);
    header->addStretch(1);
    auto* statusRow = new QHBoxLayout;
    // Status and warning touch and read as one line, so a separator has to come with the texts.
    statusRow->setSpacing(0);
    statusRow->addWidget(status_);
    statusRow->addWidget(warning_);
    header->addLayout(statusRow);
    column->addLayout(header);
    content_ = new QVBoxLayout;
    content_->setSpacing(12);
    column->addLayout(content_);
    setStatus(std::nullopt);
}

// An absent status hides both labels, even when a warning is given. An empty string still counts
// as a status, so a warning shows beside it. Hidden labels are cleared too, which leaves no old
// text behind.
void SectionCard::setStatus(std::optional<QString> statusText, std::optional<QString> statusWarning) {
    status_->setVisible(statusText.has_value());
    status_->setText(statusText.value_or(QString()));
    // A warning shows only together with a status text.
    const bool warn = statusText.has_value() && statusWarning.has_value();
    warning_->setVisible(warn);
    warning_->setText(warn ? *statusWarning : QString());
}

}  // namespace kv::app::views

#include "moc_SectionCard.cpp"
