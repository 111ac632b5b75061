/*
 * Shows a rule list owned elsewhere as a table and carries out the edits made on it. Rules and
 * proxies are held by reference and read live, so a change in length or order has to be wrapped in
 * Qt's begin and end calls for views to keep step. The selection is a set of ids, not rows, and so
 * survives moves. Edits send Qt's row or data signals first and rulesChanged() last. Proxy details
 * are looked up on reading, so proxiesChanged() must be called after the proxy list changes.
 */
#include "app/Models/ProfileEditor/RuleTableModel.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"

#include <algorithm>

namespace kv::app {

// No value means "Any". Otherwise empty pieces are dropped, so "a;;b" gives two segments; blanks
// inside a piece are kept.
SegmentedText SegmentedText::of(const std::optional<std::string>& text) {
    SegmentedText cell;
    if (!text) return cell;
    cell.isAny = false;
    for (const auto& piece : QString::fromStdString(*text).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        cell.segments.push_back(piece);
    return cell;
}

RuleTableModel::RuleTableModel(std::vector<Rule>& rules, const std::vector<Proxy>& proxies, QObject* parent)
    : QAbstractTableModel(parent), rules_(rules), proxies_(proxies) {}

// A valid parent has no children in a flat table. The other methods also use this count as their
// row bound.
int RuleTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

int RuleTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

// An unknown action type or a proxy id that is not in the list gives an empty text, which the tool
// tip in data() turns into no tip at all.
QString RuleTableModel::actionText(const Rule& rule) const {
    if (rule.action.type == "Direct") return QStringLiteral("Direct");
    if (rule.action.type == "Block") return QStringLiteral("Block");
    if (rule.action.type != "Proxy") return {};
    auto found =
        std::find_if(proxies_.begin(), proxies_.end(), [&](const Proxy& p) { return p.id == rule.action.value; });
    if (found == proxies_.end()) return {};
    return QStringLiteral("Proxy: %1\n%2:%3")
        .arg(QString::fromStdString(found->type), QString::fromStdString(found->address))
        .arg(found->port);
}

QVariant RuleTableModel::data(const QModelIndex& index, int role) const {
    // An index can outlive the row it was made for, so the row is checked against the current list
    // before it is used.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const auto& rule = rules_[row];
    // The three list columns only point this at their field and share the rendering below the
    // switch. The other columns return inside it, so the pointer is set when it is dereferenced.
    const std::optional<std::string>* list = nullptr;
    switch (index.column()) {
        case enabled:
            if (role == Qt::CheckStateRole) return rule.enabled ? Qt::Checked : Qt::Unchecked;
            return {};
        case name:
            if (role == Qt::DisplayRole) return QString::fromStdString(rule.name);
            return {};
        case applications: list = &rule.applications; break;
        case targets: list = &rule.targets; break;
        case ports: list = &rule.ports; break;
        case action: {
            if (role == Qt::DisplayRole) return actionText(rule);
            if (role == Qt::ToolTipRole) {
                if (rule.action.type == "Direct") return QStringLiteral("Direct connection");
                if (rule.action.type == "Block") return QStringLiteral("Block connection");
                auto text = actionText(rule);
                return text.isEmpty() ? QVariant() : QVariant(text);
            }
            return {};
        }
        case move:
            // With three rows, row 0 can only move down and row 2 only up. These answers depend on
            // position, which is why edits that shift rows refresh this column.
            if (role == canMoveUpRole) return row > 0;
            if (role == canMoveDownRole) return row + 1 < rules_.size();
            return {};
        default: return {};
    }
    const auto cell = SegmentedText::of(*list);
    switch (role) {
        case Qt::DisplayRole: return cell.isAny ? QStringLiteral("Any") : cell.joined();
        case Qt::ToolTipRole: return cell.isAny ? QVariant() : QVariant(cell.joined());
        case isAnyRole: return cell.isAny;
        case Qt::TextAlignmentRole:
            // "Any" or a single segment is centred vertically; two or more start at the top.
            return static_cast<int>(Qt::AlignLeading | (cell.segments.size() < 2 ? Qt::AlignVCenter : Qt::AlignTop));
        default: return {};
    }
}

// Only the check box can be written through the model; other fields change through replace().
bool RuleTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != enabled || role != Qt::CheckStateRole) return false;
    setRuleEnabled(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags RuleTableModel::flags(const QModelIndex& index) const {
    auto flags = QAbstractTableModel::flags(index);
    // Without this flag a view would not let the user toggle the box, and setData() would not be
    // reached from it.
    if (index.isValid() && index.column() == enabled) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant RuleTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case enabled: return QString();
        case name: return QStringLiteral("Name");
        case applications: return QStringLiteral("Applications");
        case targets: return QStringLiteral("Target Hosts");
        case ports: return QStringLiteral("Target Ports");
        case action: return QStringLiteral("Action");
        case move: return QStringLiteral("Move");
        default: return {};
    }
}

void RuleTableModel::setSelection(std::set<std::string> ids) {
    // Stops an echo: a view that writes its selection back in answer to selectionChanged() ends
    // here instead of looping.
    if (ids == selection_) return;
    selection_ = std::move(ids);
    emit selectionChanged();
}

std::optional<std::size_t> RuleTableModel::indexOfId(const std::string& id) const {
    auto found = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id; });
    if (found == rules_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - rules_.begin());
}

// Returns a copy together with its position. replace() later writes by that position without
// comparing ids, so rows must not move or vanish while the editor is open.
std::optional<std::pair<std::size_t, RuleTableModel::Rule>> RuleTableModel::ruleToEdit() const {
    if (selection_.size() != 1) return std::nullopt;
    auto position = indexOfId(*selection_.begin());
    if (!position) return std::nullopt;
    return std::pair{*position, rules_[*position]};
}

QString RuleTableModel::deleteMessage() const {
    if (selection_.size() == 1) {
        for (const auto& rule : rules_)
            if (selection_.contains(rule.id))
                return QStringLiteral("Are you sure you want to remove rule %1?")
                    .arg(QString::fromStdString(rule.name));
        // Reached when the selected id has no rule in the list; setSelection() does not check ids
        // against it.
        return QStringLiteral("Are you sure you want to remove the selected rule?");
    }
    return QStringLiteral("Are you sure you want to remove %1 rules?").arg(selection_.size());
}

void RuleTableModel::setRuleEnabled(int row, bool value) {
    if (row < 0 || row >= rowCount()) return;
    // The row is turned into an id and back into a position, and the signal below names that
    // position.
    auto position = indexOfId(rules_[static_cast<std::size_t>(row)].id);
    if (!position) return;
    auto& rule = rules_[*position];
    KV_INFO(appLog(), "Updating rule enabled state: " + rule.name + " to " + (value ? "true" : "false"));
    rule.enabled = value;
    const int changed = static_cast<int>(*position);
    emit dataChanged(index(changed, enabled), index(changed, enabled), {Qt::CheckStateRole});
    emit rulesChanged();
}

bool RuleTableModel::swapWithNext(std::size_t first) {
    // Refuses the last row, which has no neighbour below, as well as an empty list.
    if (first + 1 >= rules_.size()) return false;
    const int row = static_cast<int>(first);
    // Moving the lower row above the upper one is the swap of two neighbours.
    beginMoveRows({}, row + 1, row + 1, {}, row);
    // The swap has to sit between the begin and end calls, which let views and persistent indexes
    // follow the two rows. With `first` 1, row 2 is announced as moving to before row 1.
    std::swap(rules_[first], rules_[first + 1]);
    endMoveRows();
    // Either row may have become the first or last, so the move buttons of both are read again.
    emit dataChanged(index(row, move), index(row + 1, move));
    emit rulesChanged();
    return true;
}

bool RuleTableModel::moveUp(int row) {
    if (row <= 0 || row >= rowCount()) return false;
    auto position = indexOfId(rules_[static_cast<std::size_t>(row)].id);
    // Moving row 3 up is swapping row 2 with its successor, so both directions share one routine.
    return position && *position > 0 && swapWithNext(*position - 1);
}

bool RuleTableModel::moveDown(int row) {
    if (row < 0 || row >= rowCount()) return false;
    auto position = indexOfId(rules_[static_cast<std::size_t>(row)].id);
    return position && swapWithNext(*position);
}

void RuleTableModel::append(const Rule& rule) {
    KV_INFO(appLog(), "add new rule: " + describe(rule));
    // Taken before the insertion: the old count is the index of the new row.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    rules_.push_back(rule);
    endInsertRows();
    // The former last row can now move down, so its move cell is refreshed. The first rule ever
    // added has no such neighbour.
    if (row > 0) emit dataChanged(index(row - 1, move), index(row - 1, move));
    emit rulesChanged();
}

void RuleTableModel::replace(std::size_t position, const Rule& rule) {
    KV_INFO(appLog(), "update rule: " + describe(rule));
    // A position past the end, as after the list has shrunk, changes nothing and sends no signal.
    if (position >= rules_.size()) return;
    rules_[position] = rule;
    const int row = static_cast<int>(position);
    emit dataChanged(index(row, 0), index(row, columnCount_ - 1));
    emit rulesChanged();
}

void RuleTableModel::deleteSelected() {
    bool removed = false;
    // Goes from the bottom up so that an erase does not shift rows still to be visited: with rows
    // 1 and 3 selected, 3 goes first and 1 keeps its index. Removing rows singly also copes with
    // gaps in the selection.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (!selection_.contains(rules_[static_cast<std::size_t>(row)].id)) continue;
        beginRemoveRows({}, row, row);
        rules_.erase(rules_.begin() + row);
        endRemoveRows();
        removed = true;
    }
    // The whole set is cleared, including ids that matched no rule, so nothing stale stays
    // selected.
    if (!selection_.empty()) {
        selection_.clear();
        emit selectionChanged();
    }
    if (removed) {
        // Any remaining row may now be first or last, so the whole move column is refreshed.
        if (rowCount() > 0) emit dataChanged(index(0, move), index(rowCount() - 1, move));
        emit rulesChanged();
    }
}

void RuleTableModel::proxiesChanged() {
    // The guard matters because an empty table has no valid index to name as the changed range.
    if (rowCount() > 0) emit dataChanged(index(0, action), index(rowCount() - 1, action));
}

// Finds "Proxy" rules whose id matches no listed proxy, the same rules for which actionText() is
// empty. Names come back in list order, and rules with equal names are each listed.
std::vector<std::string> RuleTableModel::rulesWithMissingProxy() const {
    std::vector<std::string> names;
    for (const auto& rule : rules_) {
        if (rule.action.type != "Proxy") continue;
        bool known =
            std::any_of(proxies_.begin(), proxies_.end(), [&](const Proxy& p) { return p.id == rule.action.value; });
        if (!known) names.push_back(rule.name);
    }
    return names;
}

}  // namespace kv::app

#include "moc_RuleTableModel.cpp"
