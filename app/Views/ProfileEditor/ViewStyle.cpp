/*
 * Supplies the fonts, colours, caption labels and delete warning used by the editor's views. Fonts
 * and colours are worked out from the application's current font and palette on each call, so a
 * widget keeps what it was given until it asks again. The warning does not wait for an answer but
 * reports it through a callback.
 */
#include "app/Views/ProfileEditor/ViewStyle.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QPushButton>

#include <algorithm>

namespace kv::app::style {

namespace {

// Starts from the application's font, so the family and other traits stay and only size and weight
// change.
QFont sized(double points, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

}  // namespace

QFont titleFont(int level) {
    switch (level) {
        case 1: return sized(20);
        case 2: return sized(17);
        default: return sized(15);
    }
}

QFont headlineFont() { return sized(QApplication::font().pointSizeF(), QFont::Bold); }

// A 10-point application font gives 8.5; an 8-point one would give 6.5 and is held at 7.
QFont captionFont() { return sized(std::max(7.0, QApplication::font().pointSizeF() - 1.5)); }

QFont monospacedBodyFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(QApplication::font().pointSizeF());
    return font;
}

QColor accentColor() { return QApplication::palette().color(QPalette::Highlight); }

QColor secondaryColor() { return QApplication::palette().color(QPalette::PlaceholderText); }

// Style sheets take the alpha as 0 to 255 here, as QColor::alpha returns it: half-transparent
// black becomes "color: rgba(0, 0, 0, 128);".
QString secondaryTextStyle() {
    const QColor c = secondaryColor();
    return QStringLiteral("color: rgba(%1, %2, %3, %4);").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QLabel* caption(const QString& text, bool secondary) {
    auto* label = new QLabel(text);
    label->setFont(captionFont());
    label->setWordWrap(true);
    if (secondary) label->setStyleSheet(secondaryTextStyle());
    return label;
}

QMessageBox* openDeleteAlert(QWidget* parent, const QString& title, const QString& message,
                             std::function<void()> onDelete) {
    auto* alert = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, parent);
    auto* remove = alert->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter keeps the rows; only a deliberate press of Delete removes them.
    remove->setAutoDefault(false);
    alert->setDefaultButton(cancel);
    // Escape and closing the window both count as Cancel.
    alert->setEscapeButton(cancel);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda owns `onDelete` and lives as long as the alert. Comparing with `remove` means any
    // other answer leaves the rows alone.
    QObject::connect(alert, &QMessageBox::buttonClicked, alert,
                     [remove, onDelete = std::move(onDelete)](QAbstractButton* button) {
                         if (button == remove) onDelete();
                     });
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    // The pointer is valid only until the alert closes, so callers should hold it in a QPointer.
    return alert;
}

}  // namespace kv::app::style
