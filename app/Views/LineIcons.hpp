#pragma once
// Small line-drawn icons for the symbol names the views use, so that they look the
// same on every desktop, with or without an icon theme.

#include <QColor>
#include <QIcon>

#include <string_view>

namespace kv::app {

/// "plus.square", "square.and.pencil", "trash", "chevron.up", "chevron.down",
/// "info.circle", "doc.on.clipboard", "network", "list.bullet.rectangle",
/// "checkmark.circle.fill", "pause.circle.fill", "xmark.circle.fill". Unknown names
/// give an empty icon.
QIcon symbolIcon(std::string_view name, const QColor& color, int size = 32);

}  // namespace kv::app
