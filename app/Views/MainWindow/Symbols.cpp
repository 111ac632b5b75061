/*
 * Turns symbolic names into icons and colour names into colours. Both setSymbol() forms get their
 * icon from symbolIcon(), which looks the name up in one constant table, and leave the name on the
 * widget for symbolOf() to read back. The label form renders a pixmap and can tint it, while the
 * button form hands over the icon itself. An unknown name gives a file icon or grey, not an error.
 */
#include "app/Views/MainWindow/Symbols.hpp"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include <map>

namespace kv::app::views {
namespace {

struct Mapping {
    const char* theme;
    QStyle::StandardPixmap fallback;
};

const std::map<QString, Mapping>& mappings() {
    // Built on the first call and shared from then on. Keys match exactly, case included.
    static const std::map<QString, Mapping> table{
        {"gearshape.fill", {"preferences-system", QStyle::SP_FileDialogDetailedView}},
        {"clock.arrow.circlepath", {"view-refresh", QStyle::SP_BrowserReload}},
        {"network", {"network-wired", QStyle::SP_DriveNetIcon}},
        {"ant.circle", {"tools-report-bug", QStyle::SP_MessageBoxInformation}},
        {"arrow.clockwise", {"view-refresh", QStyle::SP_BrowserReload}},
        {"doc.text.magnifyingglass", {"edit-find", QStyle::SP_FileDialogContentsView}},
        {"doc.text.fill", {"document-properties", QStyle::SP_FileIcon}},
        {"chevron.down", {"go-down", QStyle::SP_ArrowDown}},
        {"chevron.up", {"go-up", QStyle::SP_ArrowUp}},
        {"chevron.up.chevron.down", {"go-down", QStyle::SP_ArrowDown}},
        {"square.and.arrow.up", {"document-export", QStyle::SP_DialogSaveButton}},
        {"square.and.arrow.down", {"document-import", QStyle::SP_DialogOpenButton}},
        {"stethoscope", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"trash", {"edit-delete", QStyle::SP_TrashIcon}},
        {"plus", {"list-add", QStyle::SP_FileDialogNewFolder}},
        {"checkmark", {"object-select", QStyle::SP_DialogApplyButton}},
        {"magnifyingglass", {"edit-find", QStyle::SP_FileDialogContentsView}},
        {"arrow.up", {"go-up", QStyle::SP_ArrowUp}},
        {"arrow.down", {"go-down", QStyle::SP_ArrowDown}},
        {"arrow.up.arrow.down", {"view-sort", QStyle::SP_ArrowRight}},
        {"xmark", {"window-close", QStyle::SP_TitleBarCloseButton}},
        {"xmark.circle.fill", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        {"exclamationmark.triangle.fill", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"checkmark.circle.fill", {"dialog-ok", QStyle::SP_DialogApplyButton}},
        {"arrow.triangle.2.circlepath", {"view-refresh", QStyle::SP_BrowserReload}},
        {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"globe.badge.chevron.backward", {"network-workgroup", QStyle::SP_DriveNetIcon}},
        {"point.3.connected.trianglepath.dotted", {"network-wired", QStyle::SP_DriveNetIcon}},
        {"arrow.triangle.branch", {"go-next", QStyle::SP_ArrowRight}},
        {"progress", {"process-working", QStyle::SP_BrowserReload}},
        {"ant", {"tools-report-bug", QStyle::SP_MessageBoxInformation}},
        {"bell", {"preferences-desktop-notification", QStyle::SP_MessageBoxInformation}},
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"xmark.circle", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        {"flame", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        {"arrow.down.to.line", {"go-bottom", QStyle::SP_ArrowDown}},
    };
    return table;
}

QPixmap tinted(const QPixmap& source, const QColor& tint) {
    QPixmap out(source.size());
    // size() counts device pixels, so the copy needs the same ratio. A 32 by 32 pixmap at ratio 2
    // draws as 16 by 16 and would fill only a quarter of a copy at ratio 1.
    out.setDevicePixelRatio(source.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, source);
    // SourceIn keeps the fill only where the symbol was drawn, in proportion to its alpha. This is
    // why the copy has to start out transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), tint);
    return out;
}

}  // namespace

QIcon symbolIcon(const QString& symbol) {
    const auto& table = mappings();
    auto it = table.find(symbol);
    if (it == table.end()) return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->second.theme));
    // For "trash" this is the theme's "edit-delete"; a theme without it leads to the style's
    // SP_TrashIcon below.
    if (!themed.isNull()) return themed;
    return QApplication::style()->standardIcon(it->second.fallback);
}

void setSymbol(QLabel* label, const QString& symbol, int size, QColor tint) {
    label->setProperty(kSymbolProperty, symbol);
    QPixmap pixmap = symbolIcon(symbol).pixmap(size, size);
    // Theme symbols are monochrome shapes and take the tint; style icons keep their colours.
    auto it = mappings().find(symbol);
    // Asks the theme again, since the icon does not tell where it came from. A name outside the
    // table got the style's file icon and stays untinted.
    const bool themed = it != mappings().end() && QIcon::hasThemeIcon(QString::fromLatin1(it->second.theme));
    label->setPixmap(tint.isValid() && themed ? tinted(pixmap, tint) : pixmap);
    // An icon can come back smaller than asked for; the fixed square keeps the label's room the
    // same whichever icon was found.
    label->setFixedSize(size, size);
}

// Takes no size or tint: the button draws the icon at its own iconSize(), which callers set
// themselves.
void setSymbol(QAbstractButton* button, const QString& symbol) {
    button->setProperty(kSymbolProperty, symbol);
    button->setIcon(symbolIcon(symbol));
}

// Empty for a widget that was never given a symbol.
QString symbolOf(const QObject* widget) { return widget->property(kSymbolProperty).toString(); }

// Names match exactly, so "Green" ends in the grey at the bottom. The banners and SectionCard
// write some of these colours out themselves, so a change here does not reach them.
QColor namedStatusColour(const QString& name) {
    if (name == QLatin1String("green")) return QColor(52, 199, 89);
    if (name == QLatin1String("blue")) return QColor(0, 122, 255);
    if (name == QLatin1String("red")) return QColor(255, 59, 48);
    if (name == QLatin1String("orange")) return QColor(255, 149, 0);
    if (name == QLatin1String("yellow")) return QColor(255, 204, 0);
    if (name == QLatin1String("purple")) return QColor(175, 82, 222);
    if (name == QLatin1String("cyan")) return QColor(50, 173, 230);
    if (name == QLatin1String("indigo")) return QColor(88, 86, 214);
    if (name == QLatin1String("teal")) return QColor(48, 176, 199);
    return QColor(142, 142, 147);
}

}  // namespace kv::app::views
