#pragma once
// Text sizes and colours the main window's panels share.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace kv::app::views {

/// The widget's font at `points`, with `weight`.
QFont sized(const QWidget* widget, double points, QFont::Weight weight = QFont::Normal);
/// The grey of secondary text in the widget's palette.
QColor secondaryColour(const QWidget* widget);
/// A colour by name: "secondary" and "primary" from the widget's palette, the rest as
/// `namedStatusColour` gives them.
QColor colourOf(const QWidget* widget, const QString& name);
void setTextColour(QWidget* widget, const QColor& colour);

}  // namespace kv::app::views
