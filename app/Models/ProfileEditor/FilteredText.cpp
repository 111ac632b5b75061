/*
 * Cuts both the text and the allowed list into grapheme clusters, then rebuilds the text from the
 * clusters found in the set and works out the cursor in the same pass.
 */
#include "app/Models/ProfileEditor/FilteredText.hpp"

#include <QSet>
#include <QTextBoundaryFinder>

#include <vector>

namespace kv::app {

namespace {

// The text cut into grapheme clusters, each with its start.
std::vector<std::pair<int, QString>> clusters(const QString& text) {
    std::vector<std::pair<int, QString>> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        finder.setPosition(start);
        qsizetype end = finder.toNextBoundary();
        // toNextBoundary gives -1 when it finds no further boundary; taking the rest of the text
        // then keeps the loop moving forward.
        if (end <= start) end = text.size();
        result.emplace_back(static_cast<int>(start), text.mid(start, end - start));
        start = end;
    }
    return result;
}

}  // namespace

FilteredText filterToAllowed(const QString& text, int cursor, const QString& allowed) {
    if (allowed.isEmpty()) return {text, cursor};
    QSet<QString> permitted;
    for (auto& [start, cluster] : clusters(allowed)) permitted.insert(cluster);
    FilteredText out;
    for (auto& [start, cluster] : clusters(text)) {
        if (!permitted.contains(cluster)) continue;
        out.text += cluster;
        // With digits allowed, "a1b2" and cursor 3 give "12" and cursor 1: the 1 starts before the
        // cursor, the 2 starts at it.
        if (start < cursor) out.cursor = static_cast<int>(out.text.size());
    }
    return out;
}

}  // namespace kv::app
