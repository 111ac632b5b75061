/*
 * Presents the proxy list as a Qt table and edits that list in place. The selection is a set of
 * proxy ids, not rows, so it stays correct when rows move; editing, deleting and the confirmation
 * text look the ids up in the list. Each change to the list is announced twice, to the views
 * through the Qt model calls and to other listeners through proxiesChanged. The test command shown
 * as available and the one copied come from the same builder.
 */
#include "app/Models/ProfileEditor/ProxyTableModel.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"
#include "app/Models/ProfileEditor/TestCommand.hpp"
#include "public/ProxyProfile/ProfileText.hpp"

#include <algorithm>
#include <cstdio>

namespace kv::app {

ProxyTableModel::ProxyTableModel(std::vector<Proxy>& proxies, std::function<void(const std::string&)> pasteboard,
                                 std::string echoHost, QObject* parent)
    : QAbstractTableModel(parent),
      proxies_(proxies),
      pasteboard_(std::move(pasteboard)),
      echoHost_(std::move(echoHost)) {}

int ProxyTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell is asked for its children; a flat table has none.
    return parent.isValid() ? 0 : static_cast<int>(proxies_.size());
}

int ProxyTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant ProxyTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& proxy = proxies_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case address: return QString::fromStdString(proxy.address);
            case port: return QString::number(proxy.port);
            case type: return QString::fromStdString(proxy.type);
            case authentication:
                // Credentials that are present but switched off read the same as none at all.
                if (proxy.authentication && proxy.authentication->enabled)
                    return QStringLiteral("enabled: ") + QString::fromStdString(proxy.authentication->username);
                return QStringLiteral("disabled");
            default: return {};
        }
    }
    // The type is tested before a command is built, so other proxy types get their own
    // explanation.
    if (index.column() == operation && (role == copyEnabledRole || role == Qt::ToolTipRole)) {
        if (!isSOCKS5(proxy))
            return role == copyEnabledRole ? QVariant(false)
                                           : QVariant(QStringLiteral("Runtime currently supports SOCKS5 proxies only"));
        // A command the shell check refuses is never copied: the button says why.
        std::string refusal;
        // The command is built just to learn whether it can be, with the same arguments as in
        // copyTestCurlCommand, so the button and the copying agree.
        const bool copyable = makeTestCurlCommand(proxy, echoHost_, &refusal).has_value();
        if (role == copyEnabledRole) return copyable;
        if (!copyable) return QStringLiteral("No test command: ") + QString::fromStdString(refusal);
        return QStringLiteral("Copy SOCKS5 curl test command");
    }
    if (index.column() == address && role == Qt::ToolTipRole) return QString::fromStdString(proxy.address);
    return {};
}

QVariant ProxyTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case address: return QStringLiteral("Address");
        case port: return QStringLiteral("Port");
        case type: return QStringLiteral("Type");
        case authentication: return QStringLiteral("Authentication");
        case operation: return QStringLiteral("Operation");
        default: return {};
    }
}

void ProxyTableModel::setSelection(std::set<std::string> ids) {
    // Setting an equal selection stays silent, which keeps a view and the model from triggering
    // each other in a loop.
    if (ids == selection_) return;
    selection_ = std::move(ids);
    emit selectionChanged();
}

std::optional<std::pair<std::size_t, ProxyTableModel::Proxy>> ProxyTableModel::firstSelected() const {
    // Goes by list order, not by the order of selecting. The result is a copy with its position,
    // and that position holds only until the list changes.
    for (std::size_t i = 0; i < proxies_.size(); ++i)
        if (selection_.contains(proxies_[i].id)) return std::pair{i, proxies_[i]};
    return std::nullopt;
}

std::optional<std::pair<std::size_t, ProxyTableModel::Proxy>> ProxyTableModel::proxyToEdit() const {
    // Gives no value for none or several selected, and also when the one selected id is no longer
    // in the list.
    return selection_.size() == 1 ? firstSelected() : std::nullopt;
}

QString ProxyTableModel::deleteMessage() const {
    // Zero takes the plural text as well.
    if (selection_.size() != 1)
        return QStringLiteral("Are you sure you want to remove %1 proxies?").arg(selection_.size());
    if (auto found = firstSelected())
        return QStringLiteral("Are you sure you want to remove proxy %1:%2?")
            .arg(QString::fromStdString(found->second.address))
            .arg(found->second.port);
    // Reached when one id is selected but no proxy in the list has it.
    return QStringLiteral("Are you sure you want to remove the selected proxy?");
}

void ProxyTableModel::append(const Proxy& proxy) {
    KV_LOG_FN(appLog(), kv::log::Level::info, "body", "try add proxy: " + describe(proxy));
    const int row = rowCount();
    // Qt requires this call before the list changes, with the row the new item will have: a list
    // of three gets row 3.
    beginInsertRows({}, row, row);
    proxies_.push_back(proxy);
    endInsertRows();
    emit proxiesChanged();
}

void ProxyTableModel::replace(std::size_t position, const Proxy& proxy) {
    KV_LOG_FN(appLog(), kv::log::Level::info, "body", "try update proxy: " + describe(proxy));
    // The list may have become shorter since the position was taken, so a position past the end
    // changes nothing and emits nothing.
    if (position >= proxies_.size()) return;
    proxies_[position] = proxy;
    const int row = static_cast<int>(position);
    // The whole row is reported, since the operation column depends on the other fields too.
    emit dataChanged(index(row, 0), index(row, columnCount_ - 1));
    emit proxiesChanged();
}

void ProxyTableModel::deleteSelected() {
    bool removed = false;
    // Runs from the bottom up so that an erase does not shift rows still to be visited: with rows
    // 1 and 3 selected, 3 goes first and 1 keeps its place. Each row has its own begin and end
    // call because selected rows need not be adjacent.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (!selection_.contains(proxies_[static_cast<std::size_t>(row)].id)) continue;
        beginRemoveRows({}, row, row);
        proxies_.erase(proxies_.begin() + row);
        endRemoveRows();
        removed = true;
    }
    // Every selected id is gone from the list (or never was in it).
    if (!selection_.empty()) {
        // Cleared before proxiesChanged, so its listeners do not meet a selection of deleted ids.
        selection_.clear();
        emit selectionChanged();
    }
    if (removed) emit proxiesChanged();
}

bool ProxyTableModel::isSOCKS5(const Proxy& proxy) {
    // Case and outer blanks do not matter: " socks5 " counts as SOCKS5.
    return kv::profiletext::uppercased(kv::profiletext::trimWhitespace(proxy.type)) == "SOCKS5";
}

bool ProxyTableModel::copyTestCurlCommand(int row) {
    if (row < 0 || row >= rowCount()) return false;
    const auto& proxy = proxies_[static_cast<std::size_t>(row)];
    // Repeats the test behind the button's state, since the call may come for any row.
    if (!isSOCKS5(proxy)) return false;
    std::string refusal;
    auto command = makeTestCurlCommand(proxy, echoHost_, &refusal);
    if (!command) {
        KV_LOG_FN(appLog(), kv::log::Level::warning, "copyTestCurlCommand(proxy:)",
                  "Test command not copied: " + refusal);
        return false;
    }
    // An empty std::function would throw when called.
    if (pasteboard_) pasteboard_(command->command);
    // The log takes the separate logText; the command itself goes only to the pasteboard.
    KV_LOG_FN(appLog(), kv::log::Level::info, "copyTestCurlCommand(proxy:)",
              "Copied test command: " + command->logText);
    return true;
}

void ProxyTableModel::traceSheet(bool isAdd) const {
    std::printf("Debug: isAdd = %s, selection count = %zu\n", isAdd ? "true" : "false", selection_.size());
    // Standard output may be buffered; the flush makes the line appear at once.
    std::fflush(stdout);
}

}  // namespace kv::app

#include "moc_ProxyTableModel.cpp"
