#pragma once
// Filtering of typed or pasted text to a list of allowed characters. Characters are
// whole grapheme clusters: one made of several code points passes only when the same
// cluster is in the list.

#include <QString>

namespace kv::app {

struct FilteredText {
    QString text;
    int cursor = 0;
    bool operator==(const FilteredText&) const = default;
};

/// Keeps the clusters of `text` that occur in `allowed`, in their order; an empty
/// `allowed` keeps everything. `cursor` (a position in `text`) moves to the same place
/// in the result: after the kept clusters that stood before it.
FilteredText filterToAllowed(const QString& text, int cursor, const QString& allowed);

}  // namespace kv::app
