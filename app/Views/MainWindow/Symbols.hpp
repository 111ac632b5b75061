#pragma once
// Symbols by their symbolic names ("gearshape.fill"): a desktop theme icon where the
// theme has one, else a style icon. The name stays readable on the widget as the
// property "symbol".

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

namespace kv::app::views {

inline constexpr const char* kSymbolProperty = "symbol";

QIcon symbolIcon(const QString& symbol);
/// Shows the symbol on the label at `size` pixels, tinted with `tint` when it is valid.
void setSymbol(QLabel* label, const QString& symbol, int size = 16, QColor tint = {});
void setSymbol(QAbstractButton* button, const QString& symbol);
QString symbolOf(const QObject* widget);
/// The standard named colours: "green", "blue", "orange", "red", "yellow", "purple",
/// "cyan", "indigo", "teal"; any other
/// name ("secondary", "gray") is the grey of secondary content.
QColor namedStatusColour(const QString& name);

}  // namespace kv::app::views
