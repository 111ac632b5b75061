#pragma once
// The Rules tab's table over the window's working list of rules, in the order the
// rule engine tries them: enable toggles, moves, add / edit / delete by selection.

#ifndef Q_MOC_RUN
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QAbstractTableModel>
#include <QStringList>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kv::app {

/// A ';'-list as a cell shows it: absent is "Any", otherwise the non-empty pieces
/// (untrimmed) joined with "; ".
struct SegmentedText {
    bool isAny = true;
    QStringList segments;
    QString joined() const { return segments.join(QStringLiteral("; ")); }
    static SegmentedText of(const std::optional<std::string>& text);
};

class RuleTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using Rule = ProxyProfile::RuleList::Rule;
    using Proxy = ProxyProfile::ProxyList::Proxy;
    enum Column { enabled, name, applications, targets, ports, action, move, columnCount_ };
    enum Role {
        isAnyRole = Qt::UserRole + 1,  // a list cell without a value ("Any")
        canMoveUpRole,
        canMoveDownRole,
    };

    /// Both lists are the window's working copies and outlive the model.
    RuleTableModel(std::vector<Rule>& rules, const std::vector<Proxy>& proxies, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const std::vector<Rule>& rules() const { return rules_; }
    const std::vector<Proxy>& proxies() const { return proxies_; }

    /// Text of the Action cell; empty for an unknown type or a missing proxy.
    QString actionText(const Rule& rule) const;

    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> ids);
    bool canEdit() const { return selection_.size() == 1; }
    bool canDelete() const { return !selection_.empty(); }
    /// The rule the edit sheet opens, with its position (only with one selected id).
    std::optional<std::pair<std::size_t, Rule>> ruleToEdit() const;
    QString deleteMessage() const;

    /// The row's rule's enabled flag; the row is found by the rule's id.
    void setRuleEnabled(int row, bool value);
    /// Swaps the rule with its neighbour; false at the ends.
    bool moveUp(int row);
    bool moveDown(int row);
    void append(const Rule& rule);
    void replace(std::size_t position, const Rule& rule);
    /// Removes every rule whose id is selected, keeping the others' order; removed
    /// ids leave the selection.
    void deleteSelected();

    /// The proxy list changed: Action cells are drawn again.
    void proxiesChanged();

    /// Names of Proxy rules whose proxy id names no proxy of the list.
    std::vector<std::string> rulesWithMissingProxy() const;

signals:
    void selectionChanged();
    void rulesChanged();

private:
    std::optional<std::size_t> indexOfId(const std::string& id) const;
    bool swapWithNext(std::size_t first);

    std::vector<Rule>& rules_;
    const std::vector<Proxy>& proxies_;
    std::set<std::string> selection_;
};

}  // namespace kv::app
