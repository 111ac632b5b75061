#pragma once
// The Proxies tab's table over the window's working list of proxies: rows in list
// order, a selection of ids, add / edit / delete and the copy of a test command.

#ifndef Q_MOC_RUN
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QAbstractTableModel>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kv::app {

class ProxyTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using Proxy = ProxyProfile::ProxyList::Proxy;
    enum Column { address, port, type, authentication, operation, columnCount_ };
    enum Role { copyEnabledRole = Qt::UserRole + 1 };
    /// The add button is disabled from this many proxies on.
    static constexpr std::size_t kAddLimit = 13;

    /// `proxies` is the window's working list and outlives the model; `pasteboard`
    /// receives the copied command; `echoHost` ends the command.
    ProxyTableModel(std::vector<Proxy>& proxies, std::function<void(const std::string&)> pasteboard,
                    std::string echoHost, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const std::vector<Proxy>& proxies() const { return proxies_; }

    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> ids);

    bool canAdd() const { return proxies_.size() < kAddLimit; }
    bool canEdit() const { return selection_.size() == 1; }
    bool canDelete() const { return !selection_.empty(); }
    /// The first proxy in list order whose id is selected, with its position.
    std::optional<std::pair<std::size_t, Proxy>> firstSelected() const;
    /// The proxy the edit sheet opens: only with exactly one selected id.
    std::optional<std::pair<std::size_t, Proxy>> proxyToEdit() const;
    QString deleteMessage() const;

    void append(const Proxy& proxy);
    /// Replaces the proxy at `position` (as found when the edit sheet opened).
    void replace(std::size_t position, const Proxy& proxy);
    /// Removes every proxy whose id is selected; removed ids leave the selection.
    void deleteSelected();

    static bool isSOCKS5(const Proxy& proxy);
    /// Puts the test command of the proxy in `row` on the pasteboard; a proxy that is
    /// not SOCKS5, or whose address or echo host is not shell-safe, copies nothing.
    bool copyTestCurlCommand(int row);

    /// "Debug: isAdd = ..." on standard output when an editor sheet is shown.
    void traceSheet(bool isAdd) const;

signals:
    void selectionChanged();
    /// The list changed in content or length.
    void proxiesChanged();

private:
    std::vector<Proxy>& proxies_;
    std::function<void(const std::string&)> pasteboard_;
    std::string echoHost_;
    std::set<std::string> selection_;
};

}  // namespace kv::app
