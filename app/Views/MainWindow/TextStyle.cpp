/*
 * Derives fonts and colours from a widget's current font and palette; only setTextColour() changes
 * the widget.
 */
#include "app/Views/MainWindow/TextStyle.hpp"

#include "app/Views/MainWindow/Symbols.hpp"

#include <QPalette>

namespace kv::app::views {

// Returns a changed copy, so the caller still has to set it.
QFont sized(const QWidget* widget, double points, QFont::Weight weight) {
    QFont font = widget->font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

QColor secondaryColour(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

QColor colourOf(const QWidget* widget, const QString& name) {
    // Both palette names are caught first, because namedStatusColour() would turn them into its
    // fixed grey.
    if (name == QLatin1String("secondary")) return secondaryColour(widget);
    if (name == QLatin1String("primary")) return widget->palette().color(QPalette::WindowText);
    return namedStatusColour(name);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    widget->setPalette(p);
}

}  // namespace kv::app::views
